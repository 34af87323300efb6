// The update stream of a running prompt: every agent event becomes zero or more
// `session/update` or `_quarn/session_event` notifications, with the message ids of the
// current stream segment and one terminal event per prompt.
#include "internal/acp/server/update_stream.hpp"

#include <any>
#include <set>

#include "internal/acp/server/failure.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/provider/usage.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::server {

namespace execution = agentruntime::execution;
using sdk::EventType;

// An empty reason counts as a normal end. A reason not listed here becomes "refusal", so a new one
// has to be added above the last line to be shown as anything else.
std::string acpStopReason(std::string_view r) {
  if (r.empty() || r == "stop" || r == "end_turn" || r == "tool_use") return "end_turn";
  if (r == "length" || r == "max_tokens") return "max_tokens";
  if (r == "aborted" || r == "cancelled") return "cancelled";
  if (r == "max_turn_requests") return "max_turn_requests";
  return "refusal";
}

// States of waiting and of winding down still count as running, because the run has not ended yet.
// An unlisted state is reported as failed, so a new run state needs a place in this mapping.
std::string acpRunStatus(std::string_view s) {
  if (s == "created" || s == "queued" || s == "running" || s == "waiting_for_approval" ||
      s == "waiting_for_question" || s == "cancelling" || s == "terminalizing") {
    return "running";
  }
  if (s == "completed") return "completed";
  if (s == "cancelled" || s == "canceled") return "cancelled";
  if (s == "incomplete") return "incomplete";
  return "failed";
}

std::string acpRetryDelay(int64_t ms) { return FormatDuration(std::chrono::milliseconds(ms)); }

// Attempt 2 of 5 without a wait gives "Retrying (attempt 2/5)...". If either number is missing,
// the wait is dropped too and the plain text is used.
std::string acpRetryMessage(const sdk::Event& ev) {
  if (ev.RetryAttempt <= 0 || ev.RetryMaxAttempts <= 0) return "Retrying...";
  std::string text = Sprintf("Retrying (attempt %d/%d)", ev.RetryAttempt, ev.RetryMaxAttempts);
  if (ev.RetryAfterMS > 0) text += "; waiting " + acpRetryDelay(ev.RetryAfterMS);
  return text + "...";
}

// The steps are mapped one to one and keep their order. Each entry gets the same medium priority,
// and a plan without steps leaves the entries key out instead of sending an empty list.
ordered_json planUpdate(const sdk::TaskPlan& plan) {
  ordered_json entries = ordered_json::array();
  for (const auto& step : plan.Steps) {
    ordered_json entry = {{"content", step.Title}, {"priority", "medium"}};
    if (step.Status == "done") {
      entry["status"] = "completed";
    } else if (step.Status == "running") {
      entry["status"] = "in_progress";
    } else {
      // Any status other than done or running lands here, including failed, which is marked
      // further below.
      entry["status"] = "pending";
    }
    // A failed step is not done: it stays open for the editor and says why in its meta.
    if (step.Status == "failed") {
      entry["_meta"] = {{std::string(kDomainMetaKey), {{"status", "failed"}}}};
    }
    entries.push_back(std::move(entry));
  }
  ordered_json update = {{"sessionUpdate", "plan"}};
  if (!entries.empty()) update["entries"] = std::move(entries);
  if (!plan.Title.empty() || !plan.Note.empty()) {
    update["_meta"] = {{std::string(kDomainMetaKey), {{"title", plan.Title}, {"note", plan.Note}}}};
  }
  return update;
}

// The title shows the item's own status while the status field is limited to a known set. An item
// of type "job" with status "queued" gets the title "job: queued" and the status in_progress.
ordered_json hostedItemUpdate(const sdk::HostedItem& item) {
  const std::string type = item.Type.empty() ? "hosted item" : item.Type;
  const std::string status = item.Status.empty() ? "updated" : item.Status;
  static const std::set<std::string, std::less<>> kept = {"completed", "failed",    "expired",
                                                          "canceled",  "cancelled", "incomplete"};
  ordered_json update = {{"sessionUpdate", "tool_call_update"}};
  SetUnlessEmpty(update, "toolCallId", item.ID);
  update["title"] = type + ": " + status;
  update["kind"] = "other";
  // The test uses the raw status, so an empty one, shown as "updated" in the title, also becomes
  // in_progress.
  update["status"] = kept.contains(item.Status) ? item.Status : std::string("in_progress");
  return update;
}

// The kind depends on the exact tool name alone, and a name not listed is "other". Live events and
// replayed messages both come through here, so a call keeps its kind after a reload.
std::string toolKind(std::string_view name) {
  if (name == "read" || name == "ls") return "read";
  if (name == "edit" || name == "write") return "edit";
  if (name == "grep" || name == "find") return "search";
  if (name == "bash") return "execute";
  if (name == "plan") return "think";
  return "other";
}

// The limit counts bytes, not characters. "abé" has four bytes, and a cut at 3 would split the
// last letter, so the result is "ab". The returned view points into the given text and must not
// outlive it.
std::string_view cutAtCodePoint(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // The text is longer than max at this point, so reading text[n] stays inside it.
  size_t n = max;
  // Back off continuation bytes so the cut lands before a sequence's lead byte.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string truncateTitle(std::string_view text) {
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\n') c = ' ';
  }
  // Line breaks were turned into spaces first, so those at either end are trimmed away here. The
  // limit of 160 bytes includes the dots: 157 bytes of text plus three.
  std::string trimmed(TrimSpace(flat));
  if (trimmed.size() <= 160) return trimmed;
  return std::string(cutAtCodePoint(trimmed, 157)) + "...";
}

namespace {

// Returns whether a part was added, which lets toolTitle stop at the first usable key. A missing,
// non-string or blank argument adds nothing.
bool appendStringArg(std::vector<std::string>& parts, std::string_view key,
                     const ordered_json& args) {
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return false;
  const std::string value = it->get<std::string>();
  if (TrimSpace(value).empty()) return false;
  // A command speaks for itself and is shown bare, while other keys are named, as in
  // "path=src/a.cpp".
  parts.push_back(key == "command" ? value : std::string(key) + "=" + value);
  return true;
}

std::string diffPathOf(const sdk::Event& ev) { return ev.ToolDiff ? ev.ToolDiff->Path : ""; }

}  // namespace

std::string toolTitle(std::string_view name, const ordered_json* args) {
  if (!args || !args->is_object()) return std::string(name);
  std::vector<std::string> parts;
  if (name == "ls" || name == "read" || name == "edit" || name == "write") {
    appendStringArg(parts, "path", *args);
  } else if (name == "find" || name == "grep") {
    appendStringArg(parts, "pattern", *args);
    appendStringArg(parts, "path", *args);
  } else if (name == "bash") {
    appendStringArg(parts, "command", *args);
  } else {
    // For other tools the order of this list decides: the first key with a usable value is shown
    // and the rest are ignored.
    for (std::string_view key : {"command", "path", "pattern", "query", "name"}) {
      if (appendStringArg(parts, key, *args)) break;
    }
  }
  if (parts.empty()) return std::string(name);
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += " ";
    joined += part;
  }
  return std::string(name) + ": " + truncateTitle(joined);
}

// The arguments appear twice, whole under "args" and again key by key at the top level. {"path":
// "a"} becomes {"args": {"path": "a"}, "path": "a"}. Arguments that are not an object appear only
// under "args".
ordered_json toolRawInput(const ordered_json* args) {
  ordered_json raw = ordered_json::object();
  if (!args || args->is_null()) {
    raw["args"] = nullptr;
    return raw;
  }
  raw["args"] = *args;
  if (args->is_object()) {
    for (auto it = args->begin(); it != args->end(); ++it) raw[it.key()] = it.value();
  }
  return raw;
}

// any_cast matches the exact stored type, so a value of a type not tried here gives an empty text.
// A JSON string is returned without quotes, and other JSON except null is written out as JSON.
std::string partialResultText(const std::any& partial) {
  if (!partial.has_value()) return "";
  if (const auto* s = std::any_cast<std::string>(&partial)) return *s;
  if (const auto* s = std::any_cast<const char*>(&partial)) return *s ? *s : "";
  if (const auto* j = std::any_cast<ordered_json>(&partial)) {
    if (j->is_string()) return j->get<std::string>();
    return j->is_null() ? "" : WriteJSON(*j);
  }
  return "";
}

// The steps are powers of 1024: 1000 gives "1000B", 1536 gives "1.5KB" and 2097152 gives "2.0MB".
std::string acpByteSize(int64_t n) {
  if (n < 1024) return Sprintf("%dB", n);
  if (n >= 1048576) return Sprintf("%.1fMB", static_cast<double>(n) / 1048576.0);
  return Sprintf("%.1fKB", static_cast<double>(n) / 1024.0);
}

// Images come first and the notes about those left out follow. An image over the size limit does
// not use up one of the four places.
ordered_json acpToolImageContents(const std::vector<sdk::ToolImage>& images) {
  constexpr int64_t kMaxImageBytes = 2097152;
  constexpr int kMaxImages = 4;
  ordered_json out = ordered_json::array();
  std::vector<std::string> notes;
  int sent = 0;
  int number = 0;
  for (const auto& image : images) {
    // Blank images are counted too, so a note names the position in the tool's own list. With a
    // blank first image and five usable ones, the note speaks of image 6.
    ++number;
    if (TrimSpace(image.Data).empty()) continue;
    std::string mime(TrimSpace(image.MimeType));
    if (mime.empty()) mime = "image/png";
    // The base64 length bounds the decoded size closely enough to refuse before decoding.
    const int64_t estimate = static_cast<int64_t>(image.Data.size() / 4) * 3;
    // Only whole groups of four characters count, three bytes each. 2796200 characters give
    // 2097150 bytes and pass, while 2796204 give 2097153 and are refused.
    if (estimate > kMaxImageBytes) {
      notes.push_back(Sprintf("image %d not projected: %s (%s) exceeds the %s per-image limit",
                              number, mime, acpByteSize(estimate), acpByteSize(kMaxImageBytes)));
    } else if (sent < kMaxImages) {
      out.push_back({{"type", "content"},
                     {"content", {{"type", "image"}, {"mimeType", mime}, {"data", image.Data}}}});
      ++sent;
    } else {
      notes.push_back(
          Sprintf("image %d not projected: a single tool_call_update carries at most %d images",
                  number, kMaxImages));
    }
  }
  for (auto& note : notes) {
    out.push_back({{"type", "content"}, {"content", {{"type", "text"}, {"text", note}}}});
  }
  return out;
}

// Builds the part of the final update that depends on the outcome. The call id, title and kind are
// missing here and are added by handleAgentEvent.
ordered_json toolEndUpdate(const sdk::Event& ev) {
  std::string text = ev.ToolResult;
  std::optional<execution::ErrorInfo> info;
  if (ev.ToolError) {
    info = acpFailureInfo(*ev.ToolError, std::nullopt, "tool");
    // On failure the error message takes the place of the tool's own result, both in the visible
    // content and in rawOutput.
    text = execution::DisplayErrorMessage(*info);
  }
  ordered_json raw = {{"content", text}};
  if (info) raw["errorInfo"] = *info;
  ordered_json content = ordered_json::array();
  // The visible text is trimmed and left out when blank, while rawOutput keeps it unchanged.
  if (const auto trimmed = TrimSpace(text); !trimmed.empty()) {
    content.push_back({{"type", "content"}, {"content", {{"type", "text"}, {"text", trimmed}}}});
  }
  for (auto& item : acpToolImageContents(ev.ToolImages)) content.push_back(std::move(item));
  ordered_json update = ordered_json::object();
  if (ev.ToolDiff) {
    const sdk::FileDiff& d = *ev.ToolDiff;
    // The raw form carries the counts and the unified text as well, and the content item below
    // holds just what the editor needs to draw the diff. A missing old text is sent as null, which
    // keeps it apart from an old text that was empty.
    raw["diff"] = {{"Path", d.Path},
                   {"Added", d.Added},
                   {"Deleted", d.Deleted},
                   {"AddedLines", d.AddedLines},
                   {"DeletedLines", d.DeletedLines},
                   {"Unified", d.Unified},
                   {"OldText", d.OldText ? ordered_json(*d.OldText) : ordered_json(nullptr)},
                   {"NewText", d.NewText},
                   {"Truncated", d.Truncated}};
    content.push_back({{"type", "diff"},
                       {"path", d.Path},
                       {"oldText", d.OldText ? ordered_json(*d.OldText) : ordered_json(nullptr)},
                       {"newText", d.NewText}});
  }
  update["status"] = ev.ToolError ? "failed" : "completed";
  // An empty list is sent as null so the editor clears what it showed.
  update["content"] = content.empty() ? ordered_json(nullptr) : std::move(content);
  // Only a path starting with a slash is offered as a location. A relative one still appears in
  // the diff itself.
  if (const std::string path = diffPathOf(ev); !path.empty() && path.front() == '/') {
    update["locations"] = ordered_json::array({{{"path", path}}});
  }
  update["rawOutput"] = std::move(raw);
  return update;
}

// Adds up cost and token totals over the stored messages. Without a manager both are zero, and
// messages without usage are skipped.
std::pair<usageCacheTotals, double> persistedSessionUsage(quarn::session::Manager* mgr,
                                                          const provider::Model* model) {
  usageCacheTotals totals;
  double cost = 0;
  if (!mgr) return {totals, cost};
  // Visited rather than copied: only the usage of each message is read.
  mgr->VisitMessages([&](std::string_view, const provider::Message& m) {
    if (!m.Usage) return;
    // Pricing changes the usage record, so it works on a copy and the stored message stays as it
    // was. A recorded cost is kept, and a zero cost is computed only if a model is given.
    provider::Usage u = *m.Usage;
    if (u.Cost.Total == 0 && model) u.CalculateCost(model);
    cost += u.Cost.Total;
    totals.cacheRead += u.CacheRead;
    totals.cacheWrite += u.CacheWrite;
    totals.totalInput += u.TotalInputTokens();
  });
  return {totals, cost};
}

// ---- the server's side: ids, segments, titles, usage and terminal events ----

sessionRecordPtr server::sessionForPrompt(std::string_view session_id) {
  // The lock covers the lookup alone. Callers take the record's own locks afterwards, without
  // holding mu.
  std::lock_guard lock(mu);
  auto it = sessions.find(std::string(session_id));
  return it == sessions.end() ? nullptr : it->second;
}

// Starts a new pair of message ids, so chunks after this point form new messages in the editor.
// With session "s1", prompt "p2" and segment 0, the next ids are "acp_s1_p2_message_1" and
// "acp_s1_p2_thought_1". Outside a prompt nothing changes.
void server::advanceStreamSegment(std::string_view session_id) {
  auto rec = sessionForPrompt(session_id);
  if (!rec) return;
  // The counter and both ids change under one lock, so streamMessageID cannot read an id that is
  // half replaced.
  std::lock_guard lock(rec->cancelMu);
  if (rec->promptID.empty() || rec->messageID.empty()) return;
  ++rec->streamSegment;
  rec->messageID =
      Sprintf("acp_%s_%s_%s_%d", rec->id, rec->promptID, "message", rec->streamSegment);
  rec->thoughtMessageID =
      Sprintf("acp_%s_%s_%s_%d", rec->id, rec->promptID, "thought", rec->streamSegment);
}

std::string server::streamMessageID(std::string_view session_id, bool thought) {
  if (auto rec = sessionForPrompt(session_id)) {
    std::lock_guard lock(rec->cancelMu);
    const std::string& id = thought ? rec->thoughtMessageID : rec->messageID;
    if (!id.empty()) return id;
  }
  // Without a current id the result is a hash of session and kind. Such chunks therefore share one
  // stable id per session, and thoughts stay apart from messages.
  const std::string kind = thought ? "thought" : "message";
  std::string seed(session_id);
  seed.push_back('\0');
  seed += kind;
  return "acp_" + kind + "_" + Sha256Hex(seed).substr(0, 16);
}

// Test and set happen under one lock, so of two threads that end the same prompt only one gets
// true. An unknown session gives false, and no terminal event is sent for it.
bool server::markTerminalNotified(std::string_view session_id) {
  std::lock_guard lock(mu);
  auto it = sessions.find(std::string(session_id));
  if (it == sessions.end() || it->second->terminalNotified) return false;
  it->second->terminalNotified = true;
  return true;
}

Status server::sessionEvent(ordered_json params) {
  // The message has no id, which in JSON-RPC makes it a notification that gets no reply.
  return w.writeMessage(
      {{"jsonrpc", "2.0"}, {"method", "_quarn/session_event"}, {"params", std::move(params)}});
}

Status server::notifyRunStatus(std::string_view session_id, std::string_view run_id,
                               std::string_view status) {
  // The status goes out as given. acpRunStatus is not applied here, so a caller with an internal
  // state has to map it first.
  return sessionEvent({{"sessionId", std::string(session_id)},
                       {"event", "run_status"},
                       {"runId", std::string(run_id)},
                       {"status", std::string(status)}});
}

// Stores the best title known for a call and returns the one to show. The key joins session and
// call id with a NUL and must be built the same way in toolTitleFor.
std::string server::rememberToolTitle(std::string_view session_id, const std::string& call_id,
                                      std::string_view name, const ordered_json* args) {
  std::string title = toolTitle(name, args);
  std::string key(session_id);
  key.push_back('\0');
  key += call_id;
  std::lock_guard lock(mu);
  auto& kept = toolTitles[key];
  // A kept title gives way only while it is the bare tool name. If a bash call arrives without
  // arguments, "bash" is kept. When execution starts with the command "ls" it becomes "bash: ls",
  // and later events cannot change it.
  if (!kept.empty() && kept != name) return kept;
  kept = title;
  return title;
}

std::string server::toolTitleFor(std::string_view session_id, const std::string& call_id,
                                 std::string_view name) {
  std::string key(session_id);
  key.push_back('\0');
  key += call_id;
  std::lock_guard lock(mu);
  // find is used rather than the index operator, so asking for an unknown call leaves no empty
  // entry behind.
  auto it = toolTitles.find(key);
  if (it != toolTitles.end() && !it->second.empty()) return it->second;
  return std::string(name);
}

// Reports context use together with the session's running cost. kUsage events come with accumulate
// set and are added to the totals, while kDone comes without it, so the same tokens are not
// counted a second time.
void server::emitUsageUpdate(std::string_view session_id, bool accumulate, const sdk::Event& ev) {
  auto rec = sessionForPrompt(session_id);
  if (!rec) return;
  provider::ModelPtr model;
  {
    std::lock_guard lock(rec->cancelMu);
    model = rec->activeModel;
  }
  // The model of the active prompt is preferred, then the one the runtime is set to, then the
  // catalog's. It supplies the prices and, if the event names no window, the context size.
  if (!model && rec->runtime) model = rec->runtime->ConfigSnapshot().Model;
  if (!model) model = catalogSnapshot().m;

  int64_t used = 0, size = 0;
  if (ev.ContextUsage) {
    used =
        ev.ContextUsage->TotalTokens != 0 ? ev.ContextUsage->TotalTokens : ev.ContextUsage->Tokens;
    size = ev.ContextUsage->ContextWindow;
  }
  // The event's own usage is used only when the context figures gave nothing. A total of zero is
  // replaced by the sum of input, output and both cache counts.
  if (used == 0 && ev.Usage) {
    const sdk::Usage& u = *ev.Usage;
    used = u.TotalTokens != 0 ? u.TotalTokens
                              : u.InputTokens + u.OutputTokens + u.CacheRead + u.CacheWrite;
  }
  if (size == 0 && model) size = model->ContextWindow;

  double cost = 0;
  usageCacheTotals totals;
  {
    // Adding and reading back share one lock, so the cost and totals sent belong to the same
    // moment. The lock is released before anything is sent.
    std::lock_guard lock(rec->usageMu);
    if (accumulate && ev.Usage) {
      sdk::Usage u = *ev.Usage;
      if (model) {
        u.CalculateCost(model->Cost.Input, model->Cost.Output, model->Cost.CacheRead,
                        model->Cost.CacheWrite);
      } else {
        // Without a model there are no prices to apply, so the cost is cleared and the session's
        // cost does not grow, while the tokens are still counted.
        u.Cost = {};
      }
      rec->cost += u.Cost.Total;
      // Input is first taken as total minus output: 1200 total with 200 output gives 1000. If the
      // total is missing or the difference is not positive, the input and cache counts are added
      // up instead.
      int64_t input = u.TotalTokens - u.OutputTokens;
      if (!(u.TotalTokens > 0 && input > 0)) input = u.InputTokens + u.CacheRead + u.CacheWrite;
      rec->usageCache.cacheRead += u.CacheRead;
      rec->usageCache.cacheWrite += u.CacheWrite;
      rec->usageCache.totalInput += input;
    }
    cost = rec->cost;
    totals = rec->usageCache;
  }
  ordered_json update = {{"sessionUpdate", "usage_update"}, {"used", used}, {"size", size}};
  // A zero cost is left out, so the editor does not show a price that is not known.
  if (cost > 0) update["cost"] = {{"amount", cost}, {"currency", "USD"}};
  if (totals.totalInput > 0) {
    update["_meta"] = {{std::string(kDomainMetaKey),
                        {{"cacheRead", totals.cacheRead},
                         {"cacheWrite", totals.cacheWrite},
                         {"totalInputTokens", totals.totalInput}}}};
  }
  (void)notify(session_id, update);
}

namespace {

ordered_json textBlock(const std::string& text) {
  ordered_json block = {{"type", "text"}};
  // An empty text leaves the key out, so the block has only its type.
  if (!text.empty()) block["text"] = text;
  return block;
}

}  // namespace

// The slot is claimed before anything is built. An error followed by a finished run therefore
// gives one terminal event, and the first of the two decides its status.
void server::notifyTerminal(std::string_view session_id, const sdk::Event& ev) {
  if (!markTerminalNotified(session_id)) return;
  // "failed" stays in place for an error event and for a finished run whose status is not one of
  // the three below.
  std::string status = "failed";
  if (ev.Type == EventType::kRunFinished) {
    const std::string& task = ev.Status.str();
    if (task == "success")
      status = "completed";
    else if (task == "canceled")
      status = "cancelled";
    else if (task == "incomplete")
      status = "incomplete";
  }
  ordered_json params = {
      {"sessionId", std::string(session_id)}, {"event", "terminal"}, {"status", status}};
  if (status != "completed") {
    execution::ErrorInfo info = acpFailureInfo(ev.Error, std::nullopt, "model");
    if (ev.Type == EventType::kRunFinished && ev.Status.str() == "canceled") {
      execution::ErrorClassificationOptions opts;
      opts.Phase = "model";
      // A cancelled run is described by the cancellation itself, and whatever error the event
      // carried is replaced.
      info = execution::ClassifyError(Error(kCanceled), opts);
    } else if (ev.Type == EventType::kRunFinished && ev.Status.str() == "incomplete") {
      // Here single fields are overwritten, so those not named keep what acpFailureInfo derived
      // from the event's error.
      info.Code = "run_incomplete";
      info.Type = "incomplete_error";
      info.FailureClass = "incomplete";
      info.Phase = "model";
      info.MessageKey = "run.error.incomplete";
      info.Message = "The run ended before it could complete.";
      info.RetryMode = "user";
      info.Retryable = true;
    }
    params["errorInfo"] = info;
    params["error"] = execution::DisplayErrorMessage(info);
  }
  (void)sessionEvent(std::move(params));
}

// Turns one agent event into notifications. A sub-agent's event first updates its own lifecycle
// record and then takes the same path as the main agent's, so its text and tool calls appear in
// the session too. Event types not listed send nothing from the switch.
void server::handleAgentEvent(std::string_view session_id, const sdk::Event& ev) {
  const bool sub_agent = !ev.AgentID.empty();
  if (sub_agent) notifySubAgent(session_id, ev);
  const std::string sid(session_id);
  auto event = [&](std::string_view name, ordered_json extra = ordered_json::object()) {
    ordered_json params = {{"sessionId", sid}, {"event", std::string(name)}};
    for (auto it = extra.begin(); it != extra.end(); ++it) params[it.key()] = it.value();
    (void)sessionEvent(std::move(params));
  };
  switch (ev.Type) {
    case EventType::kTurnStart:
      // The segment has to advance before the turn's first chunk arrives, or the new text would be
      // appended to the previous turn's message.
      advanceStreamSegment(session_id);
      event("turn_started", {{"message", ev.StatusMessage}});
      break;
    case EventType::kTurnEnd:
      event("turn_finished", {{"message", ev.StatusMessage}});
      break;
    case EventType::kCompactionStart:
      event("compaction_started", {{"message", ev.StatusMessage}});
      break;
    case EventType::kCompactionEnd:
      event("compaction_finished", {{"message", ev.StatusMessage}});
      break;
    case EventType::kTextDelta:
      (void)notify(session_id, {{"sessionUpdate", "agent_message_chunk"},
                                {"messageId", streamMessageID(session_id, false)},
                                {"content", textBlock(ev.TextDelta)}});
      break;
    case EventType::kThinkDelta:
      (void)notify(session_id, {{"sessionUpdate", "agent_thought_chunk"},
                                {"messageId", streamMessageID(session_id, true)},
                                {"content", textBlock(ev.ThinkDelta)}});
      break;
    case EventType::kHostedItem:
      if (ev.HostedItem) (void)notify(session_id, hostedItemUpdate(*ev.HostedItem));
      break;
    case EventType::kToolCall: {
      if (!ev.ToolCall) break;
      const ordered_json* args = ev.ToolArgs ? &*ev.ToolArgs : nullptr;
      ordered_json update = {{"sessionUpdate", "tool_call"}};
      SetUnlessEmpty(update, "toolCallId", ev.ToolCall->ID);
      // Stores the title even if the arguments are not known yet. The execution start below can
      // still improve it, and the end event only reads it.
      update["title"] = rememberToolTitle(session_id, ev.ToolCall->ID, ev.ToolCall->Name, args);
      update["kind"] = toolKind(ev.ToolCall->Name);
      update["status"] = "pending";
      update["rawInput"] = toolRawInput(args);
      (void)notify(session_id, update);
      break;
    }
    case EventType::kToolExecutionStart: {
      const ordered_json* args = ev.ToolArgs ? &*ev.ToolArgs : nullptr;
      ordered_json update = {{"sessionUpdate", "tool_call_update"}};
      SetUnlessEmpty(update, "toolCallId", ev.ToolCallID);
      update["title"] = rememberToolTitle(session_id, ev.ToolCallID, ev.ToolName, args);
      update["kind"] = toolKind(ev.ToolName);
      update["status"] = "in_progress";
      update["rawInput"] = toolRawInput(args);
      (void)notify(session_id, update);
      break;
    }
    case EventType::kToolExecutionUpdate: {
      // A partial result with no readable text sends null content.
      const std::string text = partialResultText(ev.PartialResult);
      ordered_json update = {{"sessionUpdate", "tool_call_update"}};
      SetUnlessEmpty(update, "toolCallId", ev.ToolCallID);
      update["content"] =
          text.empty() ? ordered_json(nullptr)
                       : ordered_json::array({{{"type", "content"}, {"content", textBlock(text)}}});
      (void)notify(session_id, update);
      break;
    }
    case EventType::kToolExecutionEnd: {
      ordered_json end = toolEndUpdate(ev);
      ordered_json update = {{"sessionUpdate", "tool_call_update"}};
      SetUnlessEmpty(update, "toolCallId", ev.ToolCallID);
      update["title"] = toolTitleFor(session_id, ev.ToolCallID, ev.ToolName);
      update["kind"] = toolKind(ev.ToolName);
      // The outcome is laid over the fields set above. toolEndUpdate does not set the call id,
      // title or kind, so those survive the copy.
      for (auto it = end.begin(); it != end.end(); ++it) update[it.key()] = it.value();
      (void)notify(session_id, update);
      break;
    }
    case EventType::kPlanUpdate:
      if (ev.Plan) (void)notify(session_id, planUpdate(*ev.Plan));
      break;
    case EventType::kStatusMessage:
      // Status messages about a retry are skipped, since kRetry reports retries with their
      // numbers.
      if (!ev.RetryStatus) event("status", {{"message", ev.StatusMessage}});
      break;
    case EventType::kDone:
      emitUsageUpdate(session_id, false, ev);
      break;
    case EventType::kUsage:
      emitUsageUpdate(session_id, true, ev);
      break;
    case EventType::kError:
    case EventType::kRunFinished:
      // The end of a sub-agent is not the end of the prompt. Passing it on would use up the single
      // terminal event while the main agent is still running.
      if (!sub_agent) notifyTerminal(session_id, ev);
      break;
    case EventType::kRetry:
      event("retrying", {{"message", acpRetryMessage(ev)},
                         {"attempt", ev.RetryAttempt},
                         {"maxAttempts", ev.RetryMaxAttempts},
                         {"retryAfterMs", ev.RetryAfterMS}});
      break;
    default:
      break;
  }
}

// Called for each sub-agent event, but it sends at most one "started" and one closing status per
// agent and session. The record is updated under mu, and the sending is done from a copy after the
// lock is released.
void server::notifySubAgent(std::string_view session_id, const sdk::Event& ev) {
  if (ev.AgentID.empty()) return;
  std::string key(session_id);
  key.push_back('\0');
  key += ev.AgentID;
  bool was_started = false;
  std::string terminal;
  subagentProjection copy;
  {
    std::lock_guard lock(mu);
    subagentProjection& p = subagents[key];
    // The old value is read before the flag is set, so just one caller sees the agent as new. Any
    // type of event can be the first.
    was_started = p.started;
    p.started = true;
    // Details may arrive spread over several events, and an empty field does not erase what an
    // earlier event supplied.
    auto keep = [](std::string& field, const std::string& value) {
      if (!value.empty()) field = value;
    };
    keep(p.memberID, ev.MemberID);
    keep(p.expertID, ev.ExpertID);
    keep(p.memberDisplayName, ev.MemberDisplayName);
    keep(p.memberEmoji, ev.MemberEmoji);
    keep(p.memberRole, ev.MemberRole);
    // Once an ending is recorded, later ones are ignored: a kDone followed by kRunFinished reports
    // "completed" once.
    if (!p.terminal) {
      if (ev.Type == EventType::kDone) {
        terminal = "completed";
      } else if (ev.Type == EventType::kError) {
        terminal = "failed";
      } else if (ev.Type == EventType::kRunFinished) {
        const std::string& task = ev.Status.str();
        // A cancelled sub-agent is reported as failed, and any status other than these two counts
        // as completed.
        terminal = (task == "error" || task == "canceled") ? "failed" : "completed";
      }
      if (!terminal.empty()) p.terminal = true;
    }
    copy = p;
  }
  if (was_started && terminal.empty()) return;
  std::string parent;
  if (agentMgr) {
    // The parent is looked up after mu has been released. If there is no manager or it knows no
    // parent, the field is left out of the event.
    if (auto [found, ok] = agentMgr->Parent(ev.AgentID); ok) parent = found;
  }
  auto send = [&](const std::string& status) {
    ordered_json params = {{"sessionId", std::string(session_id)},
                           {"event", "subagent"},
                           {"agentId", ev.AgentID},
                           {"status", status}};
    SetUnlessEmpty(params, "parentAgentId", parent);
    SetUnlessEmpty(params, "memberId", copy.memberID);
    SetUnlessEmpty(params, "expertId", copy.expertID);
    SetUnlessEmpty(params, "memberDisplayName", copy.memberDisplayName);
    SetUnlessEmpty(params, "memberEmoji", copy.memberEmoji);
    SetUnlessEmpty(params, "memberRole", copy.memberRole);
    (void)sessionEvent(std::move(params));
  };
  // If the first event seen is already an ending, both notices go out, with "started" first, so
  // the editor never gets an ending for an agent it has not heard of.
  if (!was_started) send("started");
  if (!terminal.empty()) send(terminal);
}

}  // namespace quarn::acp::server
