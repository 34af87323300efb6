// The answers to a run's approvals and questions over HTTP, as the management routes will
// mount them: POST /api/sessions/{sessionId}/approvals/{approvalId} with {"action": ...} and
// .../questions/{questionId} with {"answer": ...}.
#include "internal/serve/openaiapi/replies.hpp"
#include "internal/serve/openaiapi/server.hpp"

namespace quarn::serve::openaiapi {

namespace {

// The limit is 1048576 bytes, and a body of exactly that size still passes. It is compared with a
// body already in memory, so it bounds what is parsed and not what is received.
constexpr size_t kDecisionBodyLimit = 1 << 20;

// Here `error` is a plain string, while the delivery routes answer with an object that holds a
// message and a type.
void writeDecisionError(httpserver::ResponseWriter& w, int status, const std::string& text) {
  writeJSON(w, status, {{"error", text}});
}

}  // namespace

// The path is judged before the method, so a malformed path gets 404 even for a GET. Size and JSON
// come next, and a refusal by the resolving call becomes 409.
void Server::handleSessionDecisionAnswer(httpserver::ResponseWriter& w,
                                         const httpserver::Request& r) {
  constexpr std::string_view kPrefix = "/api/sessions/";
  // The prefix is cut off by length without being compared, and substr throws when the path is
  // shorter, so callers must pass only paths under this prefix.
  std::string_view rest = std::string_view(r.path).substr(kPrefix.size());
  size_t first = rest.find('/');
  // For "s1/approvals/a7" the slashes are at 2 and 12, which gives "s1", "approvals" and "a7". A
  // missing first slash is carried over as npos, so one check covers both.
  size_t second = first == std::string_view::npos ? first : rest.find('/', first + 1);
  if (second == std::string_view::npos) return writeDecisionError(w, 404, "not found");
  std::string session_id(rest.substr(0, first));
  std::string_view kind = rest.substr(first + 1, second - first - 1);
  std::string id(rest.substr(second + 1));
  if (id.empty() || id.find('/') != std::string::npos) {
    return writeDecisionError(w, 404, "not found");
  }
  if (r.method != "POST") return writeDecisionError(w, 405, "method not allowed");
  if (r.body.size() > kDecisionBodyLimit) {
    return writeDecisionError(w, 413, "request body too large");
  }
  // An empty body is read as an empty object and so is not refused as invalid JSON.
  auto doc = ParseJSON(r.body.empty() ? std::string_view("{}") : std::string_view(r.body));
  if (!doc || !doc->is_object()) return writeDecisionError(w, 400, "invalid JSON body");
  if (kind == "approvals") {
    SessionApprovalResponse response;
    if (Status st = ReadField(*doc, "action", response.Action); !st) {
      return writeDecisionError(w, 400, st.error().message());
    }
    auto resolved = ResolveSessionApproval(session_id, id, response);
    if (!resolved) return writeDecisionError(w, 409, resolved.error().message());
    return writeJSON(w, 200, *resolved);
  }
  SessionQuestionResponse response;
  if (Status st = ReadField(*doc, "answer", response.Answer); !st) {
    return writeDecisionError(w, 400, st.error().message());
  }
  auto resolved = ResolveSessionQuestion(session_id, id, response);
  if (!resolved) return writeDecisionError(w, 409, resolved.error().message());
  writeJSON(w, 200, *resolved);
}

}  // namespace quarn::serve::openaiapi
