// The session-state routes the server answers until the management API mounts its own:
// GET and PATCH of a session's capabilities and of its runtime snapshot, and the GET routes of
// its transcript and history.
#include "internal/serve/openaiapi/replies.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/serve/openaiapi/session_stream.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::openaiapi {

namespace {

// 1,048,576 bytes; a body of exactly this size is still accepted.
constexpr size_t kPatchBodyLimit = 1 << 20;

// The first matching kind decides the status, and an error of no listed kind becomes a 500.
void writeSessionStateError(httpserver::ResponseWriter& w, const Error& err) {
  if (IsError(err, ErrSessionNotFound)) return writeError(w, 404, err.message(), "not_found");
  if (IsError(err, ErrInvalidCapabilityValue) || IsError(err, ErrInvalidSessionID)) {
    return writeError(w, 400, err.message(), "invalid_request_error");
  }
  if (IsSessionCapabilityMutationBusy(err)) return writeError(w, 409, err.message(), "conflict");
  writeError(w, 500, err.message(), "server_error");
}

}  // namespace

// Dispatches on what follows the session id, first match wins. The path must start with the
// prefix: it is cut off by length without a check, and substr throws on a path shorter than its 14
// characters. For /api/sessions/s1/runtime the rest is s1/runtime, the slash is at 2 and what is
// runtime.
void Server::handleSessionState(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  constexpr std::string_view kPrefix = "/api/sessions/";
  std::string_view rest = std::string_view(r.path).substr(kPrefix.size());
  // Only the first slash splits, so s1/approvals/7 gives approvals/7, which the prefix tests below
  // rely on.
  size_t slash = rest.find('/');
  std::string_view what = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  // The run list is read with GET; every other method of the path is the submission's.
  if (slash != std::string_view::npos && what == "runs" && r.method != "GET") {
    return HandleSubmitRun(w, r);
  }
  if (slash != std::string_view::npos && what == "stream") {
    return StreamSession(*this, w, r, std::string(rest.substr(0, slash)));
  }
  if (slash != std::string_view::npos && isSessionHistoryPath(what)) {
    return handleSessionHistory(w, r);
  }
  if (slash != std::string_view::npos &&
      (what.starts_with("approvals/") || what.starts_with("questions/"))) {
    return handleSessionDecisionAnswer(w, r);
  }
  if (slash != std::string_view::npos && (what == "trajectory" || what == "export")) {
    return handleSessionTrajectoryRoute(w, r, std::string(rest.substr(0, slash)), what == "export");
  }
  // From here on what is either capabilities or runtime, so a single flag is enough to tell them
  // apart.
  if (slash == std::string_view::npos || (what != "capabilities" && what != "runtime")) {
    return writeError(w, 501, "this session route is not part of this build yet",
                      "capability_error");
  }
  auto id = std::optional<std::string>(rest.substr(0, slash));
  bool runtime = what == "runtime";
  if (r.method == "GET") {
    if (runtime) {
      auto s = GetSessionRuntime(*id);
      if (!s) return writeSessionStateError(w, s.error());
      return writeJSON(w, 200, *s);
    }
    auto c = GetSessionCapabilities(*id);
    if (!c) return writeSessionStateError(w, c.error());
    return writeJSON(w, 200, *c);
  }
  if (r.method != "PATCH") {
    return writeError(w, 405, "method not allowed", "invalid_request_error");
  }
  // Checked before parsing, so an oversized body costs no JSON work.
  if (r.body.size() > kPatchBodyLimit) {
    return writeError(w, 413, "request body too large", "invalid_request_error");
  }
  auto doc = ParseJSON(r.body);
  if (!doc) {
    return writeError(w, 400, "invalid JSON: " + doc.error().message(), "invalid_request_error");
  }
  if (runtime) {
    auto patch = ParseSessionRuntimePatch(*doc);
    // A patch that does not parse is the client's error and gets its 400 here;
    // writeSessionStateError would turn an unlisted kind into a 500.
    if (!patch) return writeError(w, 400, patch.error().message(), "invalid_request_error");
    auto s = PatchSessionRuntime(*id, *patch);
    if (!s) return writeSessionStateError(w, s.error());
    // The reply carries the state the patch call returned, in place of a second read.
    return writeJSON(w, 200, *s);
  }
  auto patch = ParseSessionCapabilityPatch(*doc);
  if (!patch) return writeError(w, 400, patch.error().message(), "invalid_request_error");
  auto c = PatchSessionCapabilities(*id, *patch);
  if (!c) return writeSessionStateError(w, c.error());
  writeJSON(w, 200, *c);
}

}  // namespace quarn::serve::openaiapi
