// A loopback provider of background Responses: POST /v1/responses creates a response from the
// next step of a script, GET /v1/responses/{id} walks it through its states one poll at a
// time, POST /v1/responses/{id}/cancel cancels it. For tests and benchmarks of `quarn serve`.
//
// A step (JSON), all keys optional:
//   "polls": N          GETs answered "in_progress" before the final state (default 0: the
//                       first GET settles it)
//   "status": "completed" | "incomplete" | "failed" | "expired" | ...   the final state
//   "output": [items]   output items of the settled response ("message", "function_call",
//                       "custom_tool_call" in their wire shapes); see Message/FunctionCall
//   "incompleteReason": text of incomplete_details.reason
//   "createError": {"status": 404, "message": "..."}   the POST is refused
//   "pollError":   {"status": 404, "message": "..."}   every GET is refused
//   "stallAfterPolls": N   GETs after the first N are never answered (until the client goes)
// Steps are taken one per POST in order; the last one repeats.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/util/json.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::testsupport {

/// Output items in the shapes of the Responses API.
ordered_json ResponsesMessage(std::string_view text);
ordered_json ResponsesFunctionCall(std::string_view call_id, std::string_view name,
                                   const ordered_json& args);
/// A 404 that a client takes for a lost previous response.
ordered_json LostStateError();

class ResponsesScript {
 public:
  /// Mounts the routes on `server` under `prefix` ("/v1").
  ResponsesScript(HttpTestServer& server, std::vector<ordered_json> steps,
                  std::string prefix = "/v1");

  /// Replaces the steps; responses made earlier keep theirs.
  void SetSteps(std::vector<ordered_json> steps);

  /// What the provider saw, in order.
  struct Created {
    std::string id;
    ordered_json body;  // the request body
  };
  std::vector<Created> created() const;
  std::vector<std::string> cancelled() const;
  size_t polls() const;

 private:
  struct response {
    std::string id;
    ordered_json step;
    std::string previous;
    int64_t polled = 0;
    bool cancelled = false;
  };
  ordered_json objectOf(const response& r, bool settled) const;
  void onCreate(const RecordedRequest& req, ResponseWriter& w);
  void onResponse(const RecordedRequest& req, ResponseWriter& w);

  mutable std::mutex mu_;
  std::vector<ordered_json> steps_;
  size_t next_ = 0;
  std::map<std::string, response> responses_;
  std::vector<Created> created_;
  std::vector<std::string> cancelled_;
  size_t polls_ = 0;
  std::string prefix_;
};

}  // namespace quarn::testsupport
