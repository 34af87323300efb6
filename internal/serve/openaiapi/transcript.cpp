/*
 * Builds flat transcript entries and renders them to JSON. A stored message goes through
 * providerMessageToSessionEntries, which may yield no entry, one or several, while live tool
 * events go through transcriptToolCallEntry and transcriptToolResultEntry; both paths end in
 * SessionMessageEntry and its to_json. Tool results shrink to one line on the way, and the
 * arguments of a plan call are parsed into a task plan. Arguments or event data that do not parse
 * are left out of the record instead of failing it. No state is kept between calls.
 */
#include "internal/serve/openaiapi/transcript.hpp"

#include <optional>

#include "internal/agent/event.hpp"
#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::serve::openaiapi {

namespace execution = agentruntime::execution;

namespace {

// Leaves the key out for an empty string, so a reader must treat a missing key and an empty value
// alike.
void putIf(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Counted in bytes, not characters; the "..." comes on top, so a cut summary can reach 143 bytes.
constexpr size_t kSummaryLimit = 140;

// The first line of trimmed text, cut to whole characters within the limit.
std::string firstLineSummary(std::string_view text) {
  std::string trimmed(TrimSpace(text));
  if (trimmed.empty()) return "(empty result)";
  std::string line;
  line.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size(); ++i) {
    // Drops the carriage return of a CRLF pair, so "first\r\nsecond" gives "first"; one elsewhere
    // in the line is kept.
    if (trimmed[i] == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') continue;
    if (trimmed[i] == '\n') break;
    line.push_back(trimmed[i]);
  }
  if (line.size() <= kSummaryLimit) return line;
  return std::string(TruncateUTF8(line, kSummaryLimit)) + "...";
}

// The text of one labelled section of a shell result ("[stdout]\n...\n[stderr]"): from after
// the `label` line up to the `next` label line, else the end; empty when `label` is missing.
std::string_view shellSection(std::string_view text, std::string_view label,
                              std::string_view next) {
  const std::string head = std::string(label) + "\n";
  size_t start = 0;
  // A label counts only as a whole line: at the very start of the text, or right after a newline.
  // The same word inside a line of output does not match.
  if (text.starts_with(head)) {
    start = head.size();
  } else if (size_t at = text.find("\n" + head); at != std::string_view::npos) {
    start = at + 1 + head.size();
  } else {
    return {};
  }
  // An empty `next` means the section runs to the end of the text, as for the last section of a
  // result.
  const size_t end = next.empty() ? std::string_view::npos
                                  : text.find("\n" + std::string(next) + "\n", start);
  return TrimSpace(text.substr(start, end == std::string_view::npos ? end : end - start));
}

std::string_view firstLineOf(std::string_view s) {
  s = TrimSpace(s);
  return s.substr(0, s.find('\n'));
}

// A shell result as one line: the command, how it ended and the first line it printed,
// as the terminal UI shows a finished command ("make test · exit 2 · 3 tests failed").
// Nothing for a text that is not a shell result.
std::optional<std::string> shellResultLine(std::string_view text) {
  // Both markers are required, so a text that merely begins with "[runtime]" is summarized like
  // any other result.
  if (!text.starts_with("[runtime]\n") || text.find("\n[command]\n") == std::string_view::npos) {
    return std::nullopt;
  }
  // A background result has no "[cwd]" line, so the section then runs to the end of the text;
  // taking its first line still leaves just the command.
  std::string line(firstLineOf(shellSection(text, "[command]", "[cwd]")));
  // Searches from the end, so that an "[exit_code]" line printed by the command itself is not
  // taken for the real one.
  const size_t code_at = text.rfind("\n[exit_code]\n");
  // Without an exit code the command was started in the background.
  if (code_at == std::string_view::npos) return firstLineSummary(line + " · running in the background");
  // 13 is the length of "\n[exit_code]\n": two newlines and eleven characters between them.
  const std::string_view code = TrimSpace(text.substr(code_at + 13));
  // Keeps the newline before the exit code marker. A "[stderr]" line directly in front of it would
  // otherwise lose its line end and no longer match as a label.
  const std::string_view body = text.substr(0, code_at + 1);
  auto printed = [](std::string_view s) { return !s.empty() && s != "(no output)"; };
  const std::string_view out = shellSection(body, "[stdout]", "[stderr]");
  const std::string_view err = shellSection(body, "[stderr]", "");
  // A failing command says why on stderr; a passing one what it did on stdout.
  std::string_view said = code != "0" && printed(err) ? err : printed(out) ? out : err;
  line += " · exit " + std::string(code);
  if (printed(said)) line += " · " + std::string(firstLineOf(said));
  // The parts were joined uncut, so the length limit applies to the whole line, command included.
  return firstLineSummary(line);
}

// The one line of a tool's text result.
std::string resultLine(std::string_view text) {
  if (auto shell = shellResultLine(text)) return *shell;
  return firstLineSummary(text);
}

// Gives JSON null for text that does not parse, so writing an entry does not depend on its
// arguments having been checked before.
ordered_json parsedOrNull(const std::string& raw) {
  auto doc = ParseJSON(raw);
  return doc ? *doc : ordered_json(nullptr);
}

}  // namespace

void to_json(ordered_json& j, const SessionTaskPlan& plan) {
  j = ordered_json::object();
  putIf(j, "title", plan.Title);
  if (!plan.Steps.empty()) {
    ordered_json steps = ordered_json::array();
    for (const auto& s : plan.Steps) steps.push_back({{"title", s.Title}, {"status", s.Status}});
    j["steps"] = std::move(steps);
  }
  putIf(j, "note", plan.Note);
}

// Only the role is written unconditionally. Zero, false and empty values are omitted, so a missing
// "seq" means 0 and a missing "isError" means false. The arguments are stored as raw text but go
// out as nested JSON, not as a quoted string.
void to_json(ordered_json& j, const SessionMessageEntry& e) {
  j = ordered_json::object();
  putIf(j, "id", e.ID);
  if (e.Seq != 0) j["seq"] = e.Seq;
  j["role"] = e.Role;
  putIf(j, "content", e.Content);
  if (!e.Contents.empty()) j["contents"] = e.Contents;
  putIf(j, "agentId", e.AgentID);
  putIf(j, "memberId", e.MemberID);
  putIf(j, "expertId", e.ExpertID);
  putIf(j, "memberDisplayName", e.MemberDisplayName);
  putIf(j, "memberEmoji", e.MemberEmoji);
  putIf(j, "memberRole", e.MemberRole);
  putIf(j, "toolCallId", e.ToolCallID);
  putIf(j, "toolName", e.ToolName);
  if (e.Arguments && !e.Arguments->empty()) j["arguments"] = parsedOrNull(*e.Arguments);
  putIf(j, "invalidArguments", e.InvalidArgs);
  if (e.Plan) j["plan"] = *e.Plan;
  if (e.IsError) j["isError"] = true;
  putIf(j, "summary", e.Summary);
  if (e.HasDetail) j["hasDetail"] = true;
  if (!e.Attachments.empty()) j["attachments"] = e.Attachments;
}

void to_json(ordered_json& j, const SessionToolResultDetail& d) {
  j = ordered_json::object();
  j["toolCallId"] = d.ToolCallID;
  putIf(j, "toolName", d.ToolName);
  putIf(j, "content", d.Content);
  if (!d.Contents.empty()) j["contents"] = d.Contents;
  if (d.IsError) j["isError"] = true;
}

void to_json(ordered_json& j, const SessionSubAgentInfo& s) {
  j = ordered_json::object();
  putIf(j, "id", s.ID);
  putIf(j, "parentId", s.ParentID);
  putIf(j, "memberId", s.MemberID);
  putIf(j, "expertId", s.ExpertID);
  putIf(j, "memberDisplayName", s.MemberDisplayName);
  putIf(j, "memberEmoji", s.MemberEmoji);
  putIf(j, "memberRole", s.MemberRole);
  // Status, activity and message count are written even when empty, false or 0, unlike the
  // optional strings around them.
  j["status"] = s.Status;
  j["active"] = s.Active;
  j["messageCount"] = s.MessageCount;
  putIf(j, "lastResponse", s.LastResponse);
  putIf(j, "error", s.Error);
  putIf(j, "startedAt", s.StartedAt);
  putIf(j, "updatedAt", s.UpdatedAt);
}

std::vector<provider::ContentBlock> cloneContentBlocks(
    const std::vector<provider::ContentBlock>& blocks) {
  std::vector<provider::ContentBlock> out;
  out.reserve(blocks.size());
  for (const auto& b : blocks) out.push_back(agent::cloneContentBlock(b));
  return out;
}

// Non-empty content wins outright and the blocks are then ignored. Text blocks are joined without
// a separator: "a" and "b" give "ab".
std::string sessionMessageText(const provider::Message& m) {
  if (!m.Content.empty()) return m.Content;
  std::string text;
  for (const auto& b : m.Contents) {
    if (b.Type == "text") text += b.Text;
  }
  return text;
}

// Tells three kinds of missing text apart: no text and no blocks gives an empty summary, blocks
// without text give "(rich tool result)", and text of only whitespace gives "(empty result)"
// further down in firstLineSummary.
std::string summarizeToolResult(const provider::Message& m) {
  std::string text = sessionMessageText(m);
  if (text.empty()) return m.Contents.empty() ? "" : "(rich tool result)";
  return resultLine(text);
}

std::optional<std::string> validRawMessage(const std::optional<std::string>& raw) {
  if (!raw || raw->empty() || !ParseJSON(*raw)) return std::nullopt;
  // Returns the text as it was received; parsing serves only as a check, so spacing and key order
  // survive.
  return *raw;
}

// Ignores case and surrounding whitespace. An unknown status gives an empty string, which both
// plan builders replace with "pending".
std::string normalizeSessionPlanStatus(std::string_view status) {
  std::string s = ToLowerASCII(TrimSpace(status));
  if (s == "done" || s == "failed" || s == "pending" || s == "running") return s;
  return "";
}

// Strict about types and lenient about gaps: a title, note or status that is neither a string nor
// null, or a step that is not an object, rejects the whole plan, while a missing or null one
// counts as empty.
std::optional<SessionTaskPlan> planFromToolCall(std::string_view tool_name,
                                                const std::optional<std::string>& raw_args) {
  if (tool_name != "plan" || !raw_args || raw_args->empty()) return std::nullopt;
  auto doc = ParseJSON(*raw_args);
  if (!doc || !doc->is_object()) return std::nullopt;
  // An empty string stands for a missing or null value and nullopt for a wrong type; the callers
  // rely on that difference.
  auto text = [](const ordered_json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto title = text(*doc, "title");
  auto note = text(*doc, "note");
  if (!title || !note) return std::nullopt;
  auto steps_it = doc->find("steps");
  if (steps_it == doc->end() || !steps_it->is_array() || steps_it->empty()) return std::nullopt;
  SessionTaskPlan plan;
  plan.Title = std::string(TrimSpace(*title));
  plan.Note = std::string(TrimSpace(*note));
  for (const auto& step : *steps_it) {
    if (!step.is_object()) return std::nullopt;
    auto st_title = text(step, "title");
    auto st_status = text(step, "status");
    if (!st_title || !st_status) return std::nullopt;
    std::string t(TrimSpace(*st_title));
    // Steps with a blank title are skipped, so a non-empty array can still end up without steps;
    // the check after the loop then rejects the plan.
    if (t.empty()) continue;
    std::string s = normalizeSessionPlanStatus(*st_status);
    plan.Steps.push_back({t, s.empty() ? "pending" : s});
  }
  if (plan.Steps.empty()) return std::nullopt;
  return plan;
}

std::vector<SessionMessageEntry> providerMessageToSessionEntries(int64_t seq,
                                                                 const std::string& entry_id,
                                                                 const provider::Message& m) {
  std::vector<SessionMessageEntry> out;
  if (m.SystemInjected) return out;
  // Without an entry id the derived ids stay empty too, rather than becoming bare suffixes such as
  // ":assistant" that would repeat across messages.
  auto id = [&](const std::string& suffix) { return entry_id.empty() ? "" : entry_id + suffix; };
  std::string text = sessionMessageText(m);
  if (m.Role == "user") {
    SessionMessageEntry e;
    e.ID = entry_id;
    e.Seq = seq;
    e.Role = "user";
    e.Content = text;
    e.Contents = cloneContentBlocks(m.Contents);
    out.push_back(std::move(e));
  } else if (m.Role == "assistant") {
    bool thinking = false;
    for (const auto& b : m.Contents) {
      if (b.Type == "thinking" && !b.Thinking.empty()) thinking = true;
    }
    // A message that holds just tool calls gets no assistant entry. Non-empty thinking is enough
    // for one, even though its content is then empty.
    if (!text.empty() || !m.Attachments.empty() || thinking) {
      SessionMessageEntry e;
      e.ID = id(":assistant");
      e.Seq = seq;
      e.Role = "assistant";
      e.Content = text;
      e.Contents = cloneContentBlocks(m.Contents);
      e.Attachments = m.Attachments;
      out.push_back(std::move(e));
    }
    for (size_t i = 0; i < m.Contents.size(); ++i) {
      const auto& call = m.Contents[i].ToolCall;
      if (!call) continue;
      SessionMessageEntry e;
      // A call without an id is named by its block position, not by its number among the calls: a
      // call in the third block of message "e1" becomes "e1:tool:2".
      e.ID = id(":tool:" + (call->ID.empty() ? std::to_string(i) : call->ID));
      e.Seq = seq;
      e.Role = "toolCall";
      e.ToolCallID = call->ID;
      e.ToolName = call->Name;
      // Arguments that are not valid JSON are dropped here, and the text in InvalidArguments is
      // passed on beside them.
      e.Arguments = validRawMessage(call->Arguments);
      e.InvalidArgs = call->InvalidArguments;
      e.Plan = planFromToolCall(call->Name, call->Arguments);
      out.push_back(std::move(e));
    }
  } else if (m.Role == "toolResult") {
    SessionMessageEntry e;
    e.ID = id(m.ToolCallID.empty() ? ":toolResult" : ":toolResult:" + m.ToolCallID);
    e.Seq = seq;
    e.Role = "toolResult";
    e.ToolCallID = m.ToolCallID;
    e.ToolName = m.ToolName;
    e.IsError = m.IsError;
    e.Summary = summarizeToolResult(m);
    // Set for each stored result, even an empty one, since the entry itself carries just the
    // summary line and not the content.
    e.HasDetail = true;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<SessionMessageEntry> sequencedMessagesToEntries(
    const std::vector<quarn::session::SequencedMessage>& messages) {
  std::vector<SessionMessageEntry> out;
  for (const auto& m : messages) {
    auto entries = providerMessageToSessionEntries(m.Seq, m.EntryID, m.Message);
    // Appends in message order, so entries of one message stay together and share its sequence
    // number.
    std::move(entries.begin(), entries.end(), std::back_inserter(out));
  }
  return out;
}

std::string formatEventTimestamp(Time t) {
  if (t.IsZero()) return "";
  return FormatRFC3339Nano(t.UTC());
}

// Callers test the result for null and then leave out the "data" key, so null never reaches the
// output.
ordered_json decodeEventData(std::string_view raw) {
  if (raw.empty()) return nullptr;
  auto doc = ParseJSON(raw);
  if (!doc || !doc->is_object() || doc->empty()) return nullptr;
  return *doc;
}

ordered_json sessionRunEventToEntry(int64_t seq, const quarn::session::SessionRunEvent& ev) {
  ordered_json j = ordered_json::object();
  if (seq != 0) j["seq"] = seq;
  j["id"] = ev.ID;
  j["sessionId"] = ev.SessionID;
  j["runId"] = ev.RunID;
  j["eventType"] = ev.EventType;
  putIf(j, "source", ev.Source);
  putIf(j, "status", ev.Status);
  putIf(j, "model", ev.Model);
  putIf(j, "mode", ev.Mode);
  j["timestamp"] = formatEventTimestamp(ev.Timestamp);
  if (ordered_json d = decodeEventData(ev.Data); !d.is_null()) j["data"] = std::move(d);
  return j;
}

ordered_json sessionCapabilityEventToEntry(int64_t seq,
                                           const quarn::session::SessionCapabilityEvent& ev) {
  ordered_json j = ordered_json::object();
  if (seq != 0) j["seq"] = seq;
  j["id"] = ev.ID;
  j["sessionId"] = ev.SessionID;
  putIf(j, "runId", ev.RunID);
  j["eventType"] = ev.EventType;
  putIf(j, "source", ev.Source);
  putIf(j, "actor", ev.Actor);
  j["capability"] = ev.Capability;
  // Old and new value are written even when empty, so a change from or to nothing stays visible.
  j["oldValue"] = ev.OldValue;
  j["newValue"] = ev.NewValue;
  j["timestamp"] = formatEventTimestamp(ev.Timestamp);
  if (ordered_json d = decodeEventData(ev.Data); !d.is_null()) j["data"] = std::move(d);
  return j;
}

// ---- live entries ----

void to_json(ordered_json& j, const CompletionUsage& u) {
  j = ordered_json::object();
  j["prompt_tokens"] = u.PromptTokens;
  j["completion_tokens"] = u.CompletionTokens;
  j["total_tokens"] = u.TotalTokens;
  if (u.CacheReadTokens != 0) j["cache_read_tokens"] = u.CacheReadTokens;
  if (u.CacheWriteTokens != 0) j["cache_write_tokens"] = u.CacheWriteTokens;
}

ordered_json storedUsageJSON(const CompletionUsage& u) {
  // Each inner pair starts with a string, which makes the JSON library build an object here and
  // not an array of arrays.
  return {{"prompt_tokens", u.PromptTokens},
          {"completion_tokens", u.CompletionTokens},
          {"total_tokens", u.TotalTokens},
          {"cache_read_tokens", u.CacheReadTokens},
          {"cache_write_tokens", u.CacheWriteTokens}};
}

std::string terminalRunEventType(std::string_view status) {
  if (status == "failed") return "failed";
  if (status == "canceled") return "canceled";
  // Any other status, an unknown or empty one included, counts as finished.
  return "finished";
}

void to_json(ordered_json& j, const HostedItemEvent& h) {
  j = ordered_json::object();
  putIf(j, "id", h.ID);
  putIf(j, "type", h.Type);
  putIf(j, "status", h.Status);
  if (h.OutputIndex != 0) j["outputIndex"] = h.OutputIndex;
  if (h.Metadata.is_object() && !h.Metadata.empty()) j["metadata"] = h.Metadata;
}

std::optional<HostedItemEvent> hostedItemEvent(const provider::HostedItem* item) {
  if (!item) return std::nullopt;
  // The fields are read from the output of safeHostedItemRunData and not from the item, so
  // whatever that function leaves out is missing from the event as well. The defaults cover
  // missing keys; a value of the wrong type would throw.
  ordered_json safe = safeHostedItemRunData(item);
  HostedItemEvent h;
  h.ID = safe.value("id", "");
  h.Type = safe.value("type", "");
  h.Status = safe.value("status", "");
  h.OutputIndex = safe.value("outputIndex", int64_t{0});
  if (auto it = safe.find("metadata"); it != safe.end()) h.Metadata = *it;
  return h;
}

std::string toolStatusSummary(std::string_view result, const std::optional<Error>& err) {
  // An error takes precedence: the result text is then not looked at, even if there is some.
  if (err) {
    execution::ErrorClassificationOptions opts;
    opts.Phase = "tool";
    opts.SideEffectState = "unknown";
    return execution::DisplayErrorMessage(execution::ClassifyError(err, opts));
  }
  return resultLine(result);
}

std::string safeAgentErrorMessage(const std::optional<Error>& err) {
  execution::ErrorClassificationOptions opts;
  opts.Phase = "model";
  opts.SideEffectState = "unknown";
  std::string text(TrimSpace(execution::DisplayErrorMessage(execution::ClassifyError(err, opts))));
  // The fixed sentence covers a display text that is empty or blank after trimming.
  return text.empty() ? "The run could not be completed." : text;
}

namespace {
// The member fields go together: without a member id none of them is copied, not even an expert id
// or a display name.
void copyMember(SessionMessageEntry& e, const agent::Event& ev) {
  if (ev.MemberID.empty()) return;
  e.MemberID = ev.MemberID;
  e.ExpertID = ev.ExpertID;
  e.MemberDisplayName = ev.MemberDisplayName;
  e.MemberEmoji = ev.MemberEmoji;
  e.MemberRole = ev.MemberRole;
}

// Takes the plan as it is: unlike planFromToolCall it keeps blank titles and accepts a plan
// without steps, and only the status is normalized.
std::optional<SessionTaskPlan> planFromTaskPlan(const tools::TaskPlan& p) {
  SessionTaskPlan plan;
  plan.Title = p.Title;
  plan.Note = p.Note;
  for (const auto& s : p.Steps) {
    std::string status = normalizeSessionPlanStatus(s.Status);
    plan.Steps.push_back({s.Title, status.empty() ? "pending" : status});
  }
  return plan;
}
}  // namespace

// Prefers the name and id inside the event's tool call and uses the parameters where those are
// empty. Sequence number and entry id stay unset, so the JSON of a live entry has neither "seq"
// nor "id".
SessionMessageEntry transcriptToolCallEntry(const std::string& tool_name,
                                            const std::string& tool_call_id,
                                            const agent::Event& ev) {
  SessionMessageEntry e;
  e.Role = "toolCall";
  e.AgentID = ev.AgentID;
  e.ToolName = tool_name;
  e.ToolCallID = tool_call_id;
  std::optional<std::string> raw;
  if (ev.ToolCall) {
    if (!ev.ToolCall->Name.empty()) e.ToolName = ev.ToolCall->Name;
    if (!ev.ToolCall->ID.empty()) e.ToolCallID = ev.ToolCall->ID;
    raw = ev.ToolCall->Arguments;
    e.InvalidArgs = ev.ToolCall->InvalidArguments;
  }
  // The parsed arguments are used only if the call brought no raw text at all; raw text that is
  // present but invalid is not replaced by them.
  if (!raw && ev.ToolArgs) raw = WriteJSON(*ev.ToolArgs);
  e.Arguments = validRawMessage(raw);
  if (ev.Plan) {
    e.Plan = planFromTaskPlan(*ev.Plan);
  } else {
    // Uses the name settled above, since only a call named "plan" yields a plan.
    e.Plan = planFromToolCall(e.ToolName, raw);
  }
  copyMember(e, ev);
  return e;
}

SessionMessageEntry transcriptToolResultEntry(const std::string& tool_name,
                                              const std::string& status, const agent::Event& ev) {
  SessionMessageEntry e;
  e.Role = "toolResult";
  e.AgentID = ev.AgentID;
  e.ToolCallID = ev.ToolCallID;
  e.ToolName = tool_name;
  // Either sign is enough: a tool error marks the entry as failed even under the status
  // "completed".
  e.IsError = status == "failed" || ev.ToolError.has_value();
  e.Summary = toolStatusSummary(ev.ToolResult, ev.ToolError);
  // Without a call id a client would have no key to ask for the full result.
  e.HasDetail = !ev.ToolCallID.empty();
  copyMember(e, ev);
  return e;
}

}  // namespace quarn::serve::openaiapi
