// Projects: the named groups of sessions an editor shows as folders. Sessions join and leave
// them through quarn/session/setMeta; these methods manage the groups themselves.
#include "internal/acp/server/failure.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::server {

namespace {

// Members without a value are left out of the object, not sent as null. A zero Time drops its
// timestamp and a nullopt `count` drops sessionCount, while a count of 0 is still written, so "no
// sessions" and "not counted" stay distinct for the editor.
ordered_json acpProjectResult(std::string_view id, std::string_view name, const Time& created,
                              const Time& updated, std::optional<int64_t> count) {
  ordered_json out = {{"id", std::string(id)}, {"name", std::string(name)}};
  if (!created.IsZero()) out["createdAt"] = FormatRFC3339(created.UTC());
  if (!updated.IsZero()) out["updatedAt"] = FormatRFC3339(updated.UTC());
  if (count) out["sessionCount"] = *count;
  return out;
}

// `id` and `name` of the params, none when they are not an object of strings.
std::optional<std::pair<std::string, std::string>> projectParams(std::string_view raw) {
  auto parsed = ParseJSON(raw);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::pair<std::string, std::string> out;
  // Each slot points into `out`, so a found string lands directly in the returned pair. A missing
  // or null key leaves its slot empty, and one value of another type, such as a numeric name,
  // refuses the whole params. Callers therefore test for emptiness themselves.
  for (auto [key, slot] : {std::pair{"id", &out.first}, std::pair{"name", &out.second}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  return out;
}

// A refusal of the projects store ("projects_unavailable") or, with `code`, of the project
// named.
rpc::RPCError projectsError(std::string message, std::string_view code = "projects_unavailable") {
  return rpc::RPCError{rpc::kServerError, std::move(message), {{"code", std::string(code)}}};
}

// Params without what the method needs.
rpc::RPCError invalidProjectParams(std::string message) {
  return rpc::RPCError{rpc::kInvalidParams, std::move(message), {{"code", "invalid_params"}}};
}

}  // namespace

void server::handleProjectsList(const rpc::rpcRequest& req) {
  auto fail = [&](std::string message) {
    (void)writeResponse(req.ID, nullptr, projectsError(std::move(message)));
  };
  // One settings object serves the whole request. When there is none, the answer is a store
  // refusal and not a parameter error, because the caller sent nothing wrong.
  const auto settings = catalogSnapshot().settings;
  if (!settings) return fail("ACP settings are unavailable");
  const std::string dir = settings->GetSessionDir();
  auto projects = quarn::session::ListProjects(dir);
  if (!projects) return fail(Errorf("list projects: %v", projects.error()).message());
  auto counts = quarn::session::ProjectSessionCounts(dir);
  // Counts are secondary to the list: when they can't be read, the failure is logged and the
  // projects are still sent. The empty map assigned here also makes the lookups through `counts`
  // below valid.
  if (!counts) {
    acpLogf("[acp] project session counts: %v", counts.error());
    counts = std::map<std::string, int64_t>{};
  }
  ordered_json list = ordered_json::array();
  for (const auto& p : *projects) {
    // A project missing from the counts is reported with 0, so every listed entry carries a
    // sessionCount.
    auto it = counts->find(p.ID);
    list.push_back(acpProjectResult(p.ID, p.Name, p.CreatedAt, p.UpdatedAt,
                                    it == counts->end() ? 0 : it->second));
  }
  (void)writeResponse(req.ID, {{"projects", std::move(list)}});
}

void server::handleProjectsCreate(const rpc::rpcRequest& req) {
  auto params = projectParams(req.Params);
  // Trimming only decides whether the name is blank. The name itself is handed to the store as
  // received, so "  Work" passes this test with its spaces.
  if (!params || TrimSpace(params->second).empty()) {
    (void)writeResponse(req.ID, nullptr, invalidProjectParams("name is required"));
    return;
  }
  auto fail = [&](std::string message) {
    (void)writeResponse(req.ID, nullptr, projectsError(std::move(message)));
  };
  const auto settings = catalogSnapshot().settings;
  if (!settings) return fail("ACP settings are unavailable");
  auto made = quarn::session::CreateProject(settings->GetSessionDir(), params->second);
  if (!made) return fail(Errorf("create project: %v", made.error()).message());
  (void)writeResponse(req.ID, acpProjectResult(made->ID, made->Name, made->CreatedAt,
                                               made->UpdatedAt, std::nullopt));
}

void server::handleProjectsRename(const rpc::rpcRequest& req) {
  auto params = projectParams(req.Params);
  if (!params || TrimSpace(params->first).empty() || TrimSpace(params->second).empty()) {
    (void)writeResponse(req.ID, nullptr, invalidProjectParams("id and name are required"));
    return;
  }
  const auto settings = catalogSnapshot().settings;
  if (!settings) {
    (void)writeResponse(req.ID, nullptr, projectsError("ACP settings are unavailable"));
    return;
  }
  auto renamed =
      quarn::session::RenameProject(settings->GetSessionDir(), params->first, params->second);
  // The store reports failure only as text here, so its wording selects the code: any message
  // containing "project not found", in any letter case, becomes project_not_found. Rewording that
  // message in the store would silently turn the answer into projects_unavailable.
  if (!renamed) {
    const std::string text = renamed.error().message();
    const bool unknown = ToLowerASCII(text).find("project not found") != std::string::npos;
    (void)writeResponse(req.ID, nullptr,
                        projectsError("rename project: " + text,
                                      unknown ? "project_not_found" : "projects_unavailable"));
    return;
  }
  // A store that returns no update time still yields an updatedAt, taken from the clock now. The
  // empty Time passed below keeps createdAt out of the reply, and the id is echoed from the params
  // without surrounding spaces.
  const Time updated = renamed->UpdatedAt.IsZero() ? Time::Now() : renamed->UpdatedAt;
  (void)writeResponse(req.ID, acpProjectResult(TrimSpace(params->first), renamed->Name, Time(),
                                               updated, std::nullopt));
}

void server::handleProjectsDelete(const rpc::rpcRequest& req) {
  auto params = projectParams(req.Params);
  if (!params || TrimSpace(params->first).empty()) {
    (void)writeResponse(req.ID, nullptr, invalidProjectParams("id is required"));
    return;
  }
  auto fail = [&](std::string message) {
    (void)writeResponse(req.ID, nullptr, projectsError(std::move(message)));
  };
  const auto settings = catalogSnapshot().settings;
  if (!settings) return fail("ACP settings are unavailable");
  // Success carries no data, so the reply is an empty object. A failure of any kind, including an
  // unknown id, is reported with the default projects_unavailable code.
  if (Status deleted =
          quarn::session::DeleteProject(settings->GetSessionDir(), TrimSpace(params->first));
      !deleted) {
    return fail(Errorf("delete project: %v", deleted.error()).message());
  }
  (void)writeResponse(req.ID, ordered_json::object());
}

}  // namespace quarn::acp::server
