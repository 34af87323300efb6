/*
 * Turns project requests into calls on the session store's project functions, with the session
 * directory looked up from the runtime for each request. Both handlers share that lookup and the
 * reading of the name from the body. A failed store call is answered as a JSON error with the
 * store's own message.
 */
#include "internal/serve/manage/projects.hpp"

#include "internal/serve/manage/request_input.hpp"
#include "internal/session/projects.hpp"

namespace quarn::serve::manage {

using httpserver::Request;
using httpserver::ResponseWriter;
using runtime::writeJSON;
using runtime::writeJSONError;

namespace {

constexpr std::string_view kProjectPrefix = "/api/projects/";

// Without a runtime the directory is empty and is passed on as such to the project functions.
std::string ProjectSessionDir(const handlerContext& ctx) {
  return ctx.rt ? ctx.rt->sessionDir : std::string();
}

// The project body's name; nothing when the body does not decode.
std::optional<std::string> ProjectName(const Request& r) {
  auto body = decodeBodyObject(r.body);
  if (!body) return std::nullopt;
  auto name = stringMember(*body, "name");
  if (!name) return std::nullopt;
  // An absent or null name becomes an empty string, not nothing, so it goes on to the store call
  // instead of the invalid JSON answer.
  return name->value_or("");
}

}  // namespace

httpserver::Handler handleProjects(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    const std::string dir = ProjectSessionDir(*ctx);
    if (r.method == "GET") {
      auto projects = quarn::session::ListProjects(dir);
      if (!projects) return writeJSONError(w, 500, projects.error().message());
      ordered_json list = ordered_json::array();
      for (const auto& p : *projects) list.push_back(p);
      return writeJSON(w, 200, {{"projects", std::move(list)}});
    }
    if (r.method != "POST") return w.WriteHeader(405);
    auto name = ProjectName(r);
    if (!name) return writeJSONError(w, 400, "invalid JSON");
    auto created = quarn::session::CreateProject(dir, *name);
    if (!created) return writeJSONError(w, 400, created.error().message());
    writeJSON(w, 201, *created);
  };
}

httpserver::Handler handleProjectByID(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    // A view into the request's path, cut at both ends: /api/projects//p1/ gives p1, while a slash
    // in the middle, as in a/b, stays part of the ID.
    std::string_view id = r.path;
    if (id.starts_with(kProjectPrefix)) id.remove_prefix(kProjectPrefix.size());
    while (id.starts_with('/')) id.remove_prefix(1);
    while (id.ends_with('/')) id.remove_suffix(1);
    // Checked before the method, so a bare prefix is a 400 whatever the method.
    if (id.empty()) return writeJSONError(w, 400, "project ID required");
    const std::string dir = ProjectSessionDir(*ctx);
    if (r.method == "PATCH") {
      auto name = ProjectName(r);
      if (!name) return writeJSONError(w, 400, "invalid JSON");
      auto renamed = quarn::session::RenameProject(dir, id, *name);
      if (!renamed) return writeJSONError(w, 400, renamed.error().message());
      return writeJSON(w, 200, *renamed);
    }
    if (r.method != "DELETE") return w.WriteHeader(405);
    if (Status st = quarn::session::DeleteProject(dir, id); !st) {
      return writeJSONError(w, 500, st.error().message());
    }
    w.WriteHeader(204);
  };
}

}  // namespace quarn::serve::manage
