/*
 * Plays a scripted Responses provider on a test server. A POST takes the next step, stores a copy
 * of it under a new id and mounts the GET and cancel routes for that id; later requests look the
 * id up and answer from the stored copy. Server handlers and the test share the script, the stored
 * responses and the records through mu_, which is released before an answer is written. The
 * handlers keep a pointer to the script and to the server, so both must outlive the requests.
 */
#include "testsupport/responses_script.hpp"

#include <fmt/format.h>

namespace quarn::testsupport {

ordered_json ResponsesMessage(std::string_view text) {
  // One counter for the whole process, so message ids stay distinct across scripts and threads.
  static std::atomic<int64_t> seq{0};
  return {{"type", "message"},
          {"id", fmt::format("msg_{}", ++seq)},
          {"role", "assistant"},
          {"status", "completed"},
          {"content", ordered_json::array({{{"type", "output_text"},
                                            {"text", std::string(text)},
                                            {"annotations", ordered_json::array()}}})}};
}

ordered_json ResponsesFunctionCall(std::string_view call_id, std::string_view name,
                                   const ordered_json& args) {
  // The arguments go out as JSON text inside a string, not as a nested object: {"a":1} is sent as
  // "{\"a\":1}".
  return {{"type", "function_call"},         {"id", "fc_" + std::string(call_id)},
          {"call_id", std::string(call_id)}, {"name", std::string(name)},
          {"arguments", WriteJSON(args)},    {"status", "completed"}};
}

ordered_json LostStateError() {
  return {{"status", 404}, {"message", "previous_response_id not found"}};
}

ResponsesScript::ResponsesScript(HttpTestServer& server, std::vector<ordered_json> steps,
                                 std::string prefix)
    : steps_(std::move(steps)), prefix_(std::move(prefix)) {
  HttpTestServer* srv = &server;
  server.On(
      "POST", prefix_ + "/responses", [this, srv](const RecordedRequest& req, ResponseWriter& w) {
        onCreate(req, w);
        // Each new response gets its own routes.
        std::string id;
        {
          std::lock_guard lock(mu_);
          if (!created_.empty()) id = created_.back().id;
        }
        // A refused creation is recorded with an empty id and gets no routes.
        if (id.empty()) return;
        auto handler = [this](const RecordedRequest& r, ResponseWriter& rw) { onResponse(r, rw); };
        srv->On("GET", prefix_ + "/responses/" + id, handler);
        srv->On("POST", prefix_ + "/responses/" + id + "/cancel", handler);
      });
}

void ResponsesScript::SetSteps(std::vector<ordered_json> steps) {
  std::lock_guard lock(mu_);
  steps_ = std::move(steps);
  // Only the position starts over. created_ is kept, so ids made from its size go on counting and
  // never repeat.
  next_ = 0;
}

std::vector<ResponsesScript::Created> ResponsesScript::created() const {
  std::lock_guard lock(mu_);
  return created_;
}
std::vector<std::string> ResponsesScript::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}
size_t ResponsesScript::polls() const {
  std::lock_guard lock(mu_);
  return polls_;
}

static std::string errorBody(const ordered_json& err) {
  return WriteJSON(
      {{"error", {{"message", err.value("message", "error")}, {"type", "invalid_request_error"}}}});
}

// Callers hold mu_ while r is read. Cancellation is tested first, so it wins over a response that
// would otherwise be settled.
ordered_json ResponsesScript::objectOf(const response& r, bool settled) const {
  ordered_json o = {{"id", r.id}, {"object", "response"}, {"model", "m1"}};
  if (!r.previous.empty()) o["previous_response_id"] = r.previous;
  if (r.cancelled) {
    o["status"] = "cancelled";
    o["output"] = ordered_json::array();
    return o;
  }
  if (!settled) {
    o["status"] = "in_progress";
    o["output"] = ordered_json::array();
    return o;
  }
  o["status"] = r.step.value("status", "completed");
  o["output"] = r.step.value("output", ordered_json::array());
  if (r.step.contains("incompleteReason")) {
    o["incomplete_details"] = {{"reason", r.step["incompleteReason"]}};
  }
  o["usage"] = {{"input_tokens", 12}, {"output_tokens", 3}, {"total_tokens", 15}};
  return o;
}

void ResponsesScript::onCreate(const RecordedRequest& req, ResponseWriter& w) {
  ordered_json body = ordered_json::object();
  if (auto parsed = ParseJSON(req.body); parsed && parsed->is_object()) body = *parsed;
  std::unique_lock lock(mu_);
  // The index stops at the last step: with two steps, the fifth POST has next_ at 4 and still
  // takes step 1. An empty script acts as one step without keys, which completes with no output.
  ordered_json step =
      steps_.empty() ? ordered_json::object() : steps_[std::min(next_, steps_.size() - 1)];
  ++next_;
  if (step.contains("createError")) {
    created_.push_back({"", body});
    lock.unlock();
    w.Respond(step["createError"].value("status", 500), errorBody(step["createError"]),
              {{"Content-Type", "application/json"}});
    return;
  }
  response r;
  // Refused creations count too: after one refusal the first accepted response is resp_2.
  r.id = fmt::format("resp_{}", created_.size() + 1);
  r.step = step;
  r.previous = body.value("previous_response_id", "");
  created_.push_back({r.id, body});
  // A step without polls may be settled by its creation only when it asks for it.
  ordered_json answer = objectOf(r, false);
  answer["status"] = "queued";
  responses_[r.id] = r;
  lock.unlock();
  w.Respond(200, WriteJSON(answer), {{"Content-Type", "application/json"}});
}

void ResponsesScript::onResponse(const RecordedRequest& req, ResponseWriter& w) {
  std::string rest = req.path.substr(prefix_.size() + std::string("/responses/").size());
  // "/cancel" has 7 characters, and the size test demands an id in front of it. For
  // "resp_1/cancel" the first 6 characters remain as the id.
  const bool cancel = rest.size() > 7 && rest.ends_with("/cancel");
  const std::string id = cancel ? rest.substr(0, rest.size() - 7) : rest;
  std::unique_lock lock(mu_);
  auto it = responses_.find(id);
  if (it == responses_.end()) {
    lock.unlock();
    w.Respond(404, errorBody({{"message", "response not found"}}),
              {{"Content-Type", "application/json"}});
    return;
  }
  response& r = it->second;
  if (cancel) {
    cancelled_.push_back(id);
    r.cancelled = true;
    // The cancel request itself is answered "cancelling"; the next poll finds the flag set and
    // reads "cancelled".
    ordered_json answer = objectOf(r, false);
    answer["status"] = "cancelling";
    lock.unlock();
    w.Respond(200, WriteJSON(answer), {{"Content-Type", "application/json"}});
    return;
  }
  ++polls_;
  // Refused polls raise polls_ but not r.polled, and a cancelled response is no longer refused.
  if (r.step.contains("pollError") && !r.cancelled) {
    ordered_json err = r.step["pollError"];
    lock.unlock();
    w.Respond(err.value("status", 500), errorBody(err), {{"Content-Type", "application/json"}});
    return;
  }
  // With a value of 1 the first GET sees polled at 0 and is answered; the second sees 1 and hangs.
  if (r.step.contains("stallAfterPolls") && r.polled >= r.step["stallAfterPolls"].get<int64_t>()) {
    // Stalling with mu_ held would block every other request and the test's own accessors.
    lock.unlock();
    w.StallForever();
    return;
  }
  ++r.polled;
  // With polls at 2, the first and second GET read "in_progress" and the third, with polled at 3,
  // is settled.
  const bool settled = r.polled > r.step.value("polls", int64_t{0});
  std::string text = WriteJSON(objectOf(r, settled));
  lock.unlock();
  w.Respond(200, text, {{"Content-Type", "application/json"}});
}

}  // namespace quarn::testsupport
