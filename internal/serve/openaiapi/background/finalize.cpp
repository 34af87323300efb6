// Readers of what the driver archived of a settled remote response, and the end of a run that
// needs no further local tools: the final assistant message, its live publication and the
// closing run event.
#include "internal/agent/event.hpp"
#include "internal/agentruntime/session/delivery_planning.hpp"
#include "internal/serve/channels/managers.hpp"
#include "internal/serve/openaiapi/background/background.hpp"
#include "internal/serve/openaiapi/transcript.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/response_store.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi::background {

namespace {

// Text that does not parse and valid JSON of another kind, such as an array, both fail with the
// item's id in the message.
Result<ordered_json> decodeArchivedItem(const quarn::session::ResponseItemArchive& item) {
  auto parsed = ParseJSON(item.SanitizedJSON);
  if (!parsed || !parsed->is_object()) {
    Error cause = parsed ? Error("not an object") : parsed.error();
    return Fail(Errorf("decode archived Responses item %q: %w", item.ItemID, cause));
  }
  return std::move(*parsed);
}

// A missing key and a value that is not a string, such as the number 5, both read as empty, so
// callers need only test for emptiness.
std::string jsonText(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// An empty list is an answer, not a failure: Settle takes it to mean that no local tools are
// wanted and finalises the response. One undecodable item or incomplete call fails the whole list,
// so a round is not run with part of its calls.
Result<std::vector<provider::ToolCallBlock>> responsesBackgroundFunctionCallsForRun(
    const std::string& session_dir, const std::string& session_id,
    const std::string& local_turn_id) {
  auto items = QUARN_TRY(quarn::session::ListResponseItems(session_dir, session_id, local_turn_id));
  std::vector<provider::ToolCallBlock> calls;
  for (const auto& item : items) {
    ordered_json obj = QUARN_TRY(decodeArchivedItem(item));
    const std::string type = jsonText(obj, "type");
    if (type != "function_call" && type != "custom_tool_call") continue;
    std::string id = jsonText(obj, "call_id");
    // An item without call_id but with id "fc_1" is called "fc_1"; the checks below therefore fail
    // on the id only when both are empty.
    if (id.empty()) id = jsonText(obj, "id");
    const std::string name = jsonText(obj, "name");
    provider::ToolCallBlock call;
    call.ID = id;
    call.Name = name;
    if (type == "function_call") {
      if (id.empty() || name.empty()) {
        return Fail(Sprintf("archived function call %q is missing call_id or name", item.ItemID));
      }
      call.Arguments = jsonText(obj, "arguments");
    } else {
      if (id.empty() || name.empty()) {
        return Fail(
            Sprintf("archived custom tool call %q is missing call_id or name", item.ItemID));
      }
      call.Kind = "custom";
      call.Input = jsonText(obj, "input");
      // Custom input is free text, so it is wrapped to give Arguments a JSON object: the input
      // "ls" becomes an object whose "input" is "ls". The bare text stays in Input.
      call.Arguments = WriteJSON(ordered_json{{"input", call.Input}});
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// Joins the text parts of all messages in item order with no separator, so "Hel" and "lo" give
// "Hello". Item types not named here, and messages without a content array, add nothing.
Result<backgroundText> responsesBackgroundText(
    const std::vector<quarn::session::ResponseItemArchive>& items) {
  backgroundText out;
  for (const auto& item : items) {
    ordered_json obj = QUARN_TRY(decodeArchivedItem(item));
    const std::string type = jsonText(obj, "type");
    if (type == "message") {
      auto content = obj.find("content");
      if (content == obj.end() || !content->is_array()) continue;
      for (const auto& part : *content) {
        if (!part.is_object()) continue;
        std::string kind = jsonText(part, "type");
        if (kind == "output_text" || kind == "text") out.text += jsonText(part, "text");
      }
    } else if (type == "function_call" || type == "custom_tool_call") {
      // Text gathered so far is dropped and later items are not read: the caller fails the run on
      // this flag and has no use for a partial answer.
      return backgroundText{"", true};
    } else if (type == "computer_call" || type == "computer_call_output") {
      return Fail("Responses computer use is not supported by this version");
    }
  }
  return out;
}

// Reads usage and attachments from the turn's stored summary. A missing turn or an empty summary
// gives empty details, while a summary that is not a JSON object is an error.
Result<backgroundDetails> responsesBackgroundDetails(const std::string& session_dir,
                                                     const std::string& session_id,
                                                     const std::string& local_turn_id) {
  auto turn = quarn::session::GetResponseTurn(session_dir, session_id, local_turn_id);
  if (!turn) return Fail(turn.error());
  if (!*turn || (**turn).ResponseSummary.empty()) return backgroundDetails{};
  auto summary = ParseJSON((**turn).ResponseSummary);
  if (!summary || !summary->is_object()) {
    Error cause = summary ? Error("not an object") : summary.error();
    return Fail(Errorf("decode Responses background summary: %w", cause));
  }
  backgroundDetails out;
  // Usage of another type is passed over, as is an attachments value that is not an array; a
  // single unreadable attachment, however, fails the whole read.
  if (auto it = summary->find("usage"); it != summary->end() && it->is_object()) out.usage = *it;
  if (auto it = summary->find("attachments"); it != summary->end() && it->is_array()) {
    for (const auto& a : *it) {
      provider::Attachment att;
      if (Status st = provider::ReadOver(a, att); !st) {
        return Fail(Errorf("decode Responses background summary: %w", st.error()));
      }
      out.attachments.push_back(std::move(att));
    }
  }
  return out;
}

// Turns a settled response into the run's final status, which Settle keeps as the chain's outcome.
// The archive is read and the message appended to the session log before anything is published, so
// the failure exits leave no live output behind. The closing event comes last.
std::string finalizeResponsesBackgroundResult(Server& server, const APISessionPtr& session,
                                              const std::string& run_id,
                                              const std::string& model_id, const std::string& mode,
                                              const provider::ResponseRun* remote,
                                              bool transcript_direct, ordered_json* closing_data) {
  if (!remote) return "failed";
  const std::string source(kBackgroundSource);
  auto record = [&](const std::string& type, const std::string& status, ordered_json data,
                    const std::string& src) {
    // Copied before data is moved into the event. The chain passes its closing_ here, so the
    // durable finish carries the same data as the event recorded last.
    if (closing_data) *closing_data = data;
    (void)server.recordSessionRunEvent(session, run_id, type, status, std::move(data), src,
                                       model_id, mode);
  };
  const std::string state = ToLowerASCII(TrimSpace(remote->State));
  if (state != "completed" && state != "incomplete") {
    // Both spellings of cancelled are accepted and recorded as a "finished" event with status
    // "cancelled". Other states, "expired" among them, become "failed".
    std::string status = state == "cancelled" || state == "canceled" ? "cancelled" : "failed";
    record(status == "failed" ? "failed" : "finished", status,
           {{"responseRunId", remote->LocalRunID},
            {"responseId", remote->ResponseID},
            {"state", remote->State}},
           source);
    return status;
  }
  const std::string dir = server.SessionDir();
  auto fail_with = [&](const Error& err) {
    record("failed", "failed", {{"error", err.message()}}, source);
    return std::string("failed");
  };
  auto items = quarn::session::ListResponseItems(dir, session->ID, remote->LocalTurnID);
  if (!items) return fail_with(items.error());
  auto details = responsesBackgroundDetails(dir, session->ID, remote->LocalTurnID);
  if (!details) return fail_with(details.error());
  auto text = responsesBackgroundText(*items);
  if (!text) return fail_with(text.error());
  // Settle has already looked for calls, but the items are read afresh here. A call that turns up
  // now has no output to answer it, so the run fails instead of passing for complete.
  if (text->unhandledCall) {
    record("failed", "failed",
           {{"responseRunId", remote->LocalRunID},
            {"responseId", remote->ResponseID},
            {"error",
             "background Responses response reached finalization with an unhandled local tool "
             "call"}},
           source);
    return "failed";
  }
  std::optional<quarn::session::SessionRun> row;
  // A failed lookup is not fatal: row stays empty and the run is treated as one that did not come
  // from a channel.
  if (auto got = quarn::session::GetSessionRunContext(Context::Background(), dir, run_id)) {
    row = *got;
  }
  const bool channel = row && channels::isChannelRunSource(row->Source);

  const std::vector<provider::Attachment>& attachments = details->attachments;
  std::string entry_id;
  // With neither text nor attachments no message is appended and entry_id stays empty, yet the run
  // still ends as completed or incomplete. Attachments alone make a message without a text block.
  if (!text->text.empty() || !attachments.empty()) {
    provider::Message final_message;
    final_message.Role = "assistant";
    if (!text->text.empty()) {
      provider::ContentBlock block;
      block.Type = "text";
      block.Text = text->text;
      final_message.Contents.push_back(std::move(block));
    }
    final_message.Attachments = attachments;
    final_message.Timestamp = Time::Now();
    if (!session->Manager) return fail_with(Error("session log is not available"));
    auto appended = session->Manager->AppendMessage(final_message);
    if (!appended) return fail_with(appended.error());
    entry_id = *appended;
  }
  // The direct way hands over the session id and the record; the broker event also names the run
  // and its stream.
  auto publish = [&](ordered_json record_data) {
    if (transcript_direct) {
      server.publishTranscriptEvent(session->ID, record_data);
    } else {
      broker::BrokerEvent ev;
      ev.SessionID = session->ID;
      ev.RunID = run_id;
      ev.Stream = "transcript";
      ev.Event = "transcript";
      ev.Data = std::move(record_data);
      server.getEventBroker()->PublishWithResync(std::move(ev));
    }
  };
  // The whole text goes out as one delta, twice: as an agent event through the run manager and as
  // a transcript record.
  if (!text->text.empty()) {
    agent::Event delta;
    delta.Type = agent::EventType::kTextDelta;
    delta.TextDelta = text->text;
    server.runManager().Publish(run_id, delta);
    publish(ordered_json{{"type", "assistant_delta"},
                         {"message", {{"role", "assistant"}, {"content", text->text}}}});
  }
  if (!attachments.empty()) {
    publish(ordered_json{{"type", "attachments"},
                         {"message", {{"role", "assistant"}, {"attachments", attachments}}}});
  }

  ordered_json data = {{"responseRunId", remote->LocalRunID},
                       {"responseId", remote->ResponseID},
                       {"state", remote->State}};
  // Marks the answer as still to be delivered and names its log entry; the id is empty when no
  // message was appended.
  if (channel) {
    data["channelDeliveryPending"] = true;
    data["assistantEntryId"] = entry_id;
  }
  if (details->usage) data["usage"] = *details->usage;
  if (state == "incomplete") {
    // The reason is optional: if the turn cannot be read or holds none, the event is still marked
    // incomplete below, only without a reason.
    if (auto turn = quarn::session::GetResponseTurn(dir, session->ID, remote->LocalTurnID);
        turn && *turn && !(**turn).IncompleteReason.empty()) {
      data["incompleteReason"] = (**turn).IncompleteReason;
    }
  }
  if (!attachments.empty()) data["attachments"] = attachments;
  std::string status = "completed";
  if (state == "incomplete") {
    status = "incomplete";
    data["incomplete"] = true;
  }
  // A channel run's closing event carries the source from its stored row; other runs use the
  // background source.
  const std::string event_source = channel ? row->Source : source;
  if (channel) {
    auto pending = agentruntime::session::NewDeliveryPendingEvent(session->ID, run_id, event_source,
                                                                  status, model_id, mode, data);
    // The pending event's data replaces the data built above, and through record it also reaches
    // closing_data. If it does not parse to an object, the data stays as built.
    if (auto normal = ParseJSON(pending.Data); normal && normal->is_object()) data = *normal;
  }
  record("finished", status, std::move(data), event_source);
  return status;
}

}  // namespace quarn::serve::openaiapi::background
