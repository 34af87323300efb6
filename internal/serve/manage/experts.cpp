/*
 * Answers HTTP requests for the list of experts, the detail of one expert and the expert bound to
 * a session. Both entry points refuse a null server with 503, take the id from the path or body,
 * and leave the work to openaiapi::Server. Failures from the server go through
 * writeExpertHTTPError, which turns them into a status and a short code, so the error's own text
 * is not sent.
 */
#include "internal/serve/manage/experts.hpp"

#include "internal/agentruntime/session/runtime.hpp"
#include "internal/serve/manage/request_input.hpp"
#include "internal/serve/openaiapi/session_experts.hpp"
#include "internal/session/fork.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::manage {

using httpserver::Request;
using httpserver::ResponseWriter;
using runtime::writeJSON;
using runtime::writeJSONError;

namespace {

// A longer body is cut at this size before decoding, not refused for its length.
constexpr size_t kExpertBodyLimit = 1048576;
constexpr std::string_view kExpertsPrefix = "/api/experts";

void WriteExpertCode(ResponseWriter& w, int status, std::string_view code) {
  writeJSON(w, status, {{"error", code}, {"code", code}});
}

// The detail of one expert; an unknown id is refused like any other bad expert.
void WriteExpertDetail(ResponseWriter& w, openaiapi::Server& server, const std::string& session_id,
                       const std::string& expert_id) {
  auto detail = server.InspectExpert(session_id, expert_id);
  if (!detail) return writeExpertHTTPError(w, detail.error());
  // The inspection can succeed and still hold no expert. This text serves inside the program only,
  // as the client is sent a code.
  if (!*detail) return writeExpertHTTPError(w, Error(Sprintf("expert %q not found", expert_id)));
  writeJSON(w, 200, ordered_json(**detail));
}

// "sessionId" wins; "session_id" is read when the first is missing or blank, so
// "sessionId=&session_id=s1" gives "s1". With neither, the empty id is passed on to the server.
std::string ExpertSessionQuery(const Request& r) {
  std::string id(TrimSpace(firstQueryValue(r.query, "sessionId")));
  if (id.empty()) id = std::string(TrimSpace(firstQueryValue(r.query, "session_id")));
  return id;
}

}  // namespace

void writeExpertHTTPError(ResponseWriter& w, const Error& err) {
  if (IsError(err, openaiapi::ErrSessionNotFound) ||
      IsError(err, quarn::session::ErrForkSourceNotFound)) {
    return WriteExpertCode(w, 404, "session_not_found");
  }
  if (IsError(err, agentruntime::session::kExpertSwitchRequiresFork)) {
    return WriteExpertCode(w, 409, "expert_switch_requires_fork");
  }
  if (openaiapi::IsSessionExpertMutationBusy(err) ||
      IsError(err, quarn::session::ErrForkSourceActive)) {
    return WriteExpertCode(w, 409, "session_active");
  }
  // Whatever was not recognised above ends here, so a new kind of error is a 400 until it gets its
  // own branch.
  WriteExpertCode(w, 400, "expert_invalid");
}

httpserver::Handler handleExperts(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    if (r.method != "GET") return w.WriteHeader(405);
    // Read on each request, not once when the handler is built, so the handler uses the server the
    // context holds at that moment.
    openaiapi::Server* server = ctx->server;
    if (!server) return writeJSONError(w, 503, "server not ready");
    const std::string session_id = ExpertSessionQuery(r);
    std::string_view rest = r.path;
    // "/api/experts/" becomes empty and means the list; "/api/experts/abc/" becomes "abc".
    if (rest.starts_with(kExpertsPrefix)) rest.remove_prefix(kExpertsPrefix.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.empty()) {
      auto experts = server->ListExperts(session_id);
      if (!experts) return writeExpertHTTPError(w, experts.error());
      ordered_json list = ordered_json::array();
      for (const auto& e : *experts) list.push_back(e);
      return writeJSON(w, 200, {{"experts", std::move(list)}});
    }
    // The slashes are trimmed before decoding, so an escaped one survives until here: "a%2Fb"
    // decodes to "a/b" and is refused.
    auto expert_id = unescapePathSegment(rest);
    if (!expert_id || expert_id->find('/') != std::string::npos) {
      return writeJSONError(w, 400, "invalid expert ID");
    }
    WriteExpertDetail(w, *server, session_id, *expert_id);
  };
}

void handleSessionExpert(openaiapi::Server* server, const std::string& session_id,
                         const std::vector<std::string>& segments, ResponseWriter& w,
                         const Request& r) {
  // Two segments, as in "s1/expert", mean the binding itself; three, as in "s1/expert/e1", mean
  // the detail of one expert.
  if (!server) return writeJSONError(w, 503, "server not ready");
  if (segments.size() == 2 && r.method == "GET") {
    auto state = server->GetSessionExpert(session_id);
    if (!state) return writeExpertHTTPError(w, state.error());
    return writeJSON(w, 200, ordered_json(*state));
  }
  if (segments.size() == 2 && r.method == "PATCH") {
    // The cut is made on a view, so the body is not copied; a shorter body is taken whole.
    auto body = decodeBodyObject(std::string_view(r.body).substr(0, kExpertBodyLimit));
    std::optional<std::string> expert_id;
    if (body) {
      if (auto member = stringMember(*body, "expertId")) expert_id = *member;
    }
    // A body that does not decode and one without a usable "expertId" get the same answer.
    if (!expert_id) return writeJSONError(w, 400, "expertId is required");
    auto state = server->SetSessionExpert(r.ctx, session_id, *expert_id);
    if (!state) return writeExpertHTTPError(w, state.error());
    return writeJSON(w, 200, ordered_json(*state));
  }
  if (segments.size() == 3 && r.method == "GET") {
    auto expert_id = unescapePathSegment(segments[2]);
    // "/" is refused as on "/api/experts/": an id names one bundle folder, never a path.
    if (!expert_id || expert_id->empty() || expert_id->find('/') != std::string::npos) {
      return writeJSONError(w, 400, "invalid expert ID");
    }
    return WriteExpertDetail(w, *server, session_id, *expert_id);
  }
  // Reached by other methods and by other segment counts alike.
  w.WriteHeader(405);
}

}  // namespace quarn::serve::manage
