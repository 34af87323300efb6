// The agent's questions asked of the editor: a form elicitation when the editor offered one,
// else the product's question method, and the reply turned into the agent's answer. Only an
// exact option reaches the agent; the record keeps what the editor sent.
#include "internal/acp/server/failure.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/agent/agent.hpp"
#include "internal/agentruntime/execution/decision.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::server {

namespace execution = agentruntime::execution;

namespace {

// Besides being one of the two product payloads, this is the shape requestQuestion saves in the
// decision record, whichever method goes out. The explanation and protocol keys are left out when
// empty, so a reader must not expect them.
ordered_json questionRequestJSON(std::string_view session_id, std::string_view question,
                                 const std::vector<std::string>& options, std::string_view context,
                                 int64_t timeout_ms, std::string_view protocol) {
  ordered_json out = {{"sessionId", std::string(session_id)},
                      {"question", std::string(question)},
                      {"options", options}};
  if (!context.empty()) out["explanation"] = std::string(context);
  out["timeoutMs"] = timeout_ms;
  if (!protocol.empty()) out["protocol"] = std::string(protocol);
  return out;
}

}  // namespace

ordered_json requestQuestionPayloadFor(std::string_view question,
                                       const std::vector<std::string>& options,
                                       std::string_view context) {
  ordered_json out = {{"prompt", std::string(question)}};
  ordered_json list = ordered_json::array();
  for (const auto& o : options) {
    // The trimmed text serves as both id and label, and blank options are dropped: {" Yes ", "  "}
    // yields one entry, "Yes". When none is left the options key is missing, not an empty array.
    const std::string trimmed(TrimSpace(o));
    if (!trimmed.empty()) list.push_back({{"id", trimmed}, {"label", trimmed}});
  }
  if (!list.empty()) out["options"] = std::move(list);
  out["multi"] = false;
  out["title"] = "Quarn";
  if (!context.empty()) out["placeholder"] = std::string(context);
  return out;
}

ordered_json elicitationRequestForQuestion(std::string_view session_id, std::string_view question,
                                           const std::vector<std::string>& options,
                                           std::string_view context) {
  ordered_json answer = {
      {"type", "string"}, {"title", "Answer"}, {"description", std::string(context)}};
  // Without options there is no enum, so the schema lets the editor send any string.
  if (!options.empty()) answer["enum"] = options;
  // The JSON library reads a brace list of key-value pairs as an object, so "required" is built
  // with array() to make sure it stays a list of names.
  return {{"sessionId", std::string(session_id)},
          {"message", std::string(question)},
          {"mode", "form"},
          {"requestedSchema",
           {{"type", "object"},
            {"properties", {{"answer", answer}}},
            {"required", ordered_json::array({"answer"})}}}};
}

// Returns the answer text and the status to record. A reply that does not parse, or is not an
// object, gives an empty answer and "cancelled" in both modes.
std::pair<std::string, std::string> questionAnswer(std::string_view reply, bool form) {
  auto parsed = ParseJSON(reply);
  const bool object = parsed && parsed->is_object();
  // Leaves *out untouched when the key is missing or not a string, so callers can test for an
  // empty value afterwards.
  auto str = [&](const ordered_json& o, const char* key, std::string* out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  if (form) {
    std::string action;
    // {"action":"accept","content":{"answer":"Yes"}} gives "Yes" and "resolved". An accept without
    // a string answer is still resolved, with an empty text.
    if (object && str(*parsed, "action", &action) && action == "accept") {
      std::string answer;
      if (auto c = parsed->find("content"); c != parsed->end() && c->is_object()) {
        if (str(*c, "answer", &answer)) return {answer, "resolved"};
      }
      return {"", "resolved"};
    }
    std::string answer;
    // Reached for a reply without an accept: a plain {"answer":"Yes"} still counts, while
    // {"action":"decline"} ends as cancelled.
    if (object && str(*parsed, "answer", &answer) && !answer.empty()) return {answer, "resolved"};
    return {"", "cancelled"};
  }
  if (!object) return {"", "cancelled"};
  const ordered_json& r = *parsed;
  // Checked before the answer is read, so {"cancelled":true,"answer":"Yes"} is a cancel. The type
  // test comes first because get<bool> throws on a value that is not a boolean.
  if (auto c = r.find("cancelled"); c != r.end() && c->is_boolean() && c->get<bool>()) {
    return {"", "cancelled"};
  }
  // Only an explicit false cancels; a missing ok goes on to the answer.
  if (auto ok = r.find("ok"); ok != r.end() && ok->is_boolean() && !ok->get<bool>()) {
    return {"", "cancelled"};
  }
  std::string value;
  if (str(r, "answer", &value)) value = std::string(TrimSpace(value));
  // A blank answer falls back to the first entry of answers: {"answer":" ","answers":["No"]} gives
  // "No". The emptiness test must precede front(), which is undefined on an empty array.
  if (value.empty()) {
    if (auto a = r.find("answers");
        a != r.end() && a->is_array() && !a->empty() && a->front().is_string()) {
      value = std::string(TrimSpace(a->front().get<std::string>()));
    }
  }
  if (!value.empty()) return {value, "resolved"};
  return {"", "cancelled"};
}

bool server::supportsElicitationForm() {
  std::lock_guard lock(mu);
  auto e = clientCaps.find("elicitation");
  // The presence of the form key is enough; its value is not looked at.
  return e != clientCaps.end() && e->is_object() && e->contains("form");
}

std::pair<std::string, ordered_json> server::questionProjection(
    const std::string& session_id, const std::string& question,
    const std::vector<std::string>& options, const std::string& context, int64_t timeout_ms,
    const std::string& protocol) {
  // The initialized state picks both method name and payload shape, so the two must change
  // together. Only the first shape carries the session id and the timeout.
  if (!acpInitialized()) {
    return {"_quarn/request_question",
            questionRequestJSON(session_id, question, options, context, timeout_ms, protocol)};
  }
  return {"quarn/requestQuestion", requestQuestionPayloadFor(question, options, context)};
}

void server::handleQuestion(const Context& ctx, const sessionRecordPtr& rec,
                            const std::string& run_id, const sdk::Event& ev,
                            const std::shared_ptr<agent::Agent>& agent) {
  if (!agent) return;
  auto answer_with = [&](const std::string& answer) {
    agent->HandleQuestionResponse(ev.QuestionID, answer);
  };
  // The turn lives until the function returns, so it spans the editor's reply and the Resume call.
  // If any of these steps fails, the agent still gets an empty answer.
  auto turn = rec->exchanges.Enter(ctx);
  if (!turn || !rec->execution || !rec->execution->WaitForQuestion(run_id)) {
    answer_with("");
    return;
  }
  const std::string answer =
      requestQuestion(ctx, rec->id, ev.QuestionText, ev.QuestionContext, ev.QuestionOptions);
  // The agent is given its answer, empty or not, before the run is resumed.
  answer_with(answer);
  (void)rec->execution->Resume(run_id);
}

std::string server::requestQuestion(const Context& ctx, const std::string& session_id,
                                    const std::string& question, const std::string& context,
                                    const std::vector<std::string>& options) {
  const std::string id = pending.nextRequestID();
  // The slot is registered before the request is written, so even an immediate reply finds it.
  auto slot = pending.Register(id);
  registerDecision(session_id, id, execution::kDecisionQuestion);
  const auto timeout = questionWait();
  const Time deadline = clock->Now() + timeout;
  const int64_t timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();

  std::string protocol;
  // The protocol is still empty here; a form elicitation below replaces method and params and sets
  // it.
  auto [method, params] =
      questionProjection(session_id, question, options, context, timeout_ms, protocol);
  if (supportsElicitationForm()) {
    protocol = "acp-elicitation-form";
    method = "elicitation/create";
    params = elicitationRequestForQuestion(session_id, question, options, context);
  }
  const std::string run_id = sessionRunID(session_id);
  // The record is saved as pending before anything is sent, so a question the editor sees already
  // has one. If saving fails, nothing is sent.
  if (Status s = persistDecisionRecordWithDeadline(
          session_id, run_id, id, execution::kDecisionQuestion, "pending", "",
          questionRequestJSON(session_id, question, options, context, timeout_ms, protocol),
          deadline);
      !s) {
    acpLogf("[acp] persist question request %s: %v", id, s.error());
    pending.deletePending(id);
    return "";
  }
  if (Status written = w.writeMessage(
          {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
      !written) {
    // By now the record says pending, so dropping the slot is not enough: the decision is also
    // closed as cancelled.
    pending.deletePending(id);
    (void)resolveDecision(session_id, id, execution::kDecisionQuestion, "",
                          execution::kDecisionStatusCancelled);
    return "";
  }
  stopFunc stop_notices =
      scheduleDecisionDeadline(session_id, id, execution::kDecisionQuestion, timeout, deadline);
  auto reply = awaitReply(ctx, slot, timeout);
  // Stopped before the outcome is examined, so the deadline schedule ends on the reply and error
  // paths alike.
  stop_notices();
  if (!reply) {
    pending.deletePending(id);
    // Any error other than a cancel is recorded as timed out.
    const bool expired = !IsError(reply.error(), kCanceled);
    (void)resolveDecision(
        session_id, id, execution::kDecisionQuestion, "",
        expired ? std::string_view("timed_out") : execution::kDecisionStatusCancelled);
    return "";
  }
  const auto [value, status] = questionAnswer(*reply, protocol == "acp-elicitation-form");
  // The reply is recorded before it is compared with the options, and if recording fails even a
  // valid choice is withheld from the agent.
  if (Status s = resolveDecision(session_id, id, execution::kDecisionQuestion, value, status); !s) {
    return "";
  }
  // The match is case-sensitive: with options {"Yes", "No"}, a reply of "yes" is recorded as
  // resolved but the agent gets "". With no options the result is always empty.
  for (const auto& o : options) {
    if (o == value) return o;
  }
  return "";
}

}  // namespace quarn::acp::server
