/*
 * Lists, creates, changes and deletes cron jobs over HTTP, on a SQLite store that is set up at
 * first use. Handlers get the store from `ensureCronStore`, which gives null while the feature is
 * off: changes are then refused with 403, and the listing is empty. Updates and deletions work
 * through a view limited to one session, so they need a session id. Creation and update share the
 * body decoder, the work directory check and the schedule normalization, all of which run before
 * anything is written. The runtime's `cronMu` guards the store, its path and the scheduler.
 */
#include <algorithm>
#include <optional>

#include "internal/cron/schedule.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/cron/scoped_store.hpp"
#include "internal/serve/manage/request_values.hpp"
#include "internal/serve/manage/services_api.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/symlinks.hpp"

namespace quarn::serve::manage {

using httpserver::Request;
using httpserver::ResponseWriter;
using runtime::channelRuntime;
using runtime::writeJSON;
using runtime::writeJSONError;

namespace {

constexpr std::string_view kCronPrefix = "/api/cron/";

// Each key of a job body, with whether it was sent at all.
struct cronJobRequest {
  std::optional<std::string> sessionId, name, prompt, schedule, mode, workDir, a2aTarget, a2aToken;
  std::optional<bool> oneshot, enabled;
};

// Looks up the known keys and ignores others, unlike the strict decoder for channel tools. One
// value of the wrong type refuses the whole body.
Result<cronJobRequest> DecodeCronJobRequest(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc || !doc->is_object()) return Fail("invalid JSON body");
  cronJobRequest req;
  // False means a wrong type. A missing key and a null both return true and leave `out` unset, so
  // null cannot clear a field in an update; an empty string can.
  auto text = [&](std::string_view key, std::optional<std::string>& out) -> bool {
    const ordered_json* v = FindKeyFold(*doc, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  auto flag = [&](std::string_view key, std::optional<bool>& out) -> bool {
    const ordered_json* v = FindKeyFold(*doc, key);
    if (!v || v->is_null()) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
  };
  bool ok = text("sessionId", req.sessionId) && text("name", req.name) &&
            text("prompt", req.prompt) && text("schedule", req.schedule) &&
            text("mode", req.mode) && text("workDir", req.workDir) &&
            text("a2aTarget", req.a2aTarget) && text("a2aToken", req.a2aToken) &&
            flag("oneshot", req.oneshot) && flag("enabled", req.enabled);
  if (!ok) return Fail("invalid JSON body");
  return req;
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The body's session id when it names one (even blank), else the query's.
std::string CronSessionID(const Request& r, const cronJobRequest* body) {
  // A body with " " beside a query of sessionId=s1 gives an empty id, which the callers refuse,
  // and not s1.
  if (body && body->sessionId) return Trimmed(*body->sessionId);
  return Trimmed(queryValueOr(r, "sessionId"));
}

// Reads the configuration on each call, so a change of the setting shows at the next request. No
// configuration counts as off.
bool CronEnabled(const channelRuntime* rt) {
  if (!rt) return false;
  auto cfg = rt->configSnapshot();
  return cfg && cfg->Features.cron;
}

// Gives the recorded path once a store has been set up, else the path one would get. The inner
// block releases `cronMu` before the configuration is read.
std::string CronPath(channelRuntime* rt) {
  if (!rt) return "";
  {
    std::lock_guard lock(rt->cronMu);
    if (!rt->cronStorePath.empty()) return rt->cronStorePath;
  }
  if (!rt->configSnapshot()) return "";
  return JoinPath(rt->sessionDir, "sessions.db");
}

bool CronRunning(channelRuntime* rt) {
  if (!rt) return false;
  std::lock_guard lock(rt->cronMu);
  return rt->cronScheduler && rt->cronScheduler->IsRunning();
}

// An empty session lists the jobs of all sessions. With cron off the result is an empty list, not
// an error, so the status page still works.
Result<std::vector<cron::CronJob>> ListCronJobs(channelRuntime* rt, const std::string& session) {
  auto store = ensureCronStore(rt);
  if (!store) return std::vector<cron::CronJob>{};
  std::shared_ptr<cron::CronStore> view = store;
  if (!session.empty()) view = std::make_shared<cron::sessionScopedStore>(store, session, "");
  auto jobs = QUARN_TRY(view->List());
  jobs = cron::UserVisibleJobs(std::move(jobs));
  // Newest first, with ties broken by id so that repeated calls agree: a at 10, c at 20 and b at
  // 20 come out as b, c, a.
  std::stable_sort(jobs.begin(), jobs.end(), [](const cron::CronJob& a, const cron::CronJob& b) {
    if (a.CreatedAt.UnixNano() != b.CreatedAt.UnixNano()) {
      return a.CreatedAt.UnixNano() > b.CreatedAt.UnixNano();
    }
    return a.ID < b.ID;
  });
  return jobs;
}

// The token can be set and replaced through the API, never read back.
ordered_json JobView(cron::CronJob job) {
  // `job` is a by-value parameter, so clearing the token here does not touch the stored one.
  job.A2AToken.clear();
  ordered_json j;
  to_json(j, job);
  return j;
}

// Prefers the directory recorded in the session's header. If the session cannot be opened, or its
// header is unreadable or names none, the configured work directory is used without an error.
std::string CronWorkDirForSession(const channelRuntime* rt, const std::string& session) {
  if (!rt) return "";
  auto cfg = rt->configSnapshot();
  if (!session.empty() && !rt->sessionDir.empty()) {
    if (auto m = ::quarn::session::OpenByIDExact(rt->sessionDir, session); m && *m) {
      if (auto h = (*m)->GetHeader(); h && !h->Cwd.empty()) return h->Cwd;
    }
  }
  return cfg ? cfg->API.GetWorkDir() : "";
}

void WriteCronStatus(channelRuntime* rt, ResponseWriter& w, const Request& r) {
  auto jobs = ListCronJobs(rt, Trimmed(queryValueOr(r, "sessionId")));
  if (!jobs) return writeJSONError(w, 500, jobs.error());
  ordered_json list = ordered_json::array();
  for (auto& job : *jobs) list.push_back(JobView(std::move(job)));
  ordered_json reply = {{"enabled", CronEnabled(rt)}, {"running", CronRunning(rt)}};
  // The key is left out when no path is known, instead of being sent empty.
  if (std::string path = CronPath(rt); !path.empty()) reply["path"] = path;
  reply["jobs"] = std::move(list);
  writeJSON(w, 200, reply);
}

// Defaults go in first and the fields sent override them. A blank mode or workDir keeps the
// default here, whereas in an update it replaces the stored value.
void HandleCronCreate(channelRuntime* rt, ResponseWriter& w, const Request& r) {
  auto store = ensureCronStore(rt);
  if (!store) return writeJSONError(w, 403, "cron is disabled");
  auto req = DecodeCronJobRequest(r.body);
  if (!req) return writeJSONError(w, 400, req.error().message());
  if (!req->name || TrimSpace(*req->name).empty()) {
    return writeJSONError(w, 400, "name is required");
  }
  if (!req->prompt || TrimSpace(*req->prompt).empty()) {
    return writeJSONError(w, 400, "prompt is required");
  }
  std::string session = CronSessionID(r, &*req);
  if (session.empty()) return writeJSONError(w, 400, "sessionId is required");
  cron::CronJob job;
  job.Mode = "yolo";
  job.Enabled = true;
  job.SessionID = session;
  job.Name = Trimmed(*req->name);
  // Stored untrimmed, so leading and trailing white space in a prompt survives; the test above
  // just rules out a blank one.
  job.Prompt = *req->prompt;
  job.WorkDir = CronWorkDirForSession(rt, session);
  if (req->enabled) job.Enabled = *req->enabled;
  if (req->mode && !TrimSpace(*req->mode).empty()) job.Mode = Trimmed(*req->mode);
  if (req->workDir && !TrimSpace(*req->workDir).empty()) job.WorkDir = Trimmed(*req->workDir);
  // Runs after the default is merged, so a directory taken from the session is checked like one
  // that was sent.
  if (Status st = validateCronWorkDir(rt, job.WorkDir); !st) {
    return writeJSONError(w, 403, st.error().message());
  }
  if (req->schedule) job.Schedule = Trimmed(*req->schedule);
  if (req->oneshot) job.OneShot = *req->oneshot;
  if (req->a2aTarget) job.A2ATarget = Trimmed(*req->a2aTarget);
  if (req->a2aToken) job.A2AToken = Trimmed(*req->a2aToken);
  // Takes the job by pointer and may change it, so it has to come after the schedule fields are
  // set and before the job is stored.
  if (Status st = cron::NormalizeJobSchedule(&job); !st) {
    return writeJSONError(w, 400, st.error().message());
  }
  auto created = store->Create(job);
  if (!created) return writeJSONError(w, 500, created.error());
  // The reply shows the job as the store returned it; no id is set in this function.
  writeJSON(w, 201, {{"job", JobView(std::move(*created))}});
}

// Loads the job, lays the sent fields over it and writes it back: {"enabled": false} changes that
// one field. The session id selects where to look and does not move the job to another session.
void HandleCronUpdate(channelRuntime* rt, ResponseWriter& w, const Request& r,
                      const std::string& id) {
  auto store = ensureCronStore(rt);
  if (!store) return writeJSONError(w, 403, "cron is disabled");
  auto req = DecodeCronJobRequest(r.body);
  if (!req) return writeJSONError(w, 400, req.error().message());
  std::string session = CronSessionID(r, &*req);
  if (session.empty()) return writeJSONError(w, 400, "sessionId is required");
  cron::sessionScopedStore view(store, session, "");
  auto stored = view.Get(id);
  // Any failure to load the job is answered as 404.
  if (!stored) return writeJSONError(w, 404, stored.error().message());
  cron::CronJob job = std::move(*stored);
  if (req->name) job.Name = Trimmed(*req->name);
  if (req->prompt) job.Prompt = *req->prompt;
  if (req->schedule) job.Schedule = Trimmed(*req->schedule);
  if (req->oneshot) job.OneShot = *req->oneshot;
  if (req->mode) job.Mode = Trimmed(*req->mode);
  if (req->workDir) job.WorkDir = Trimmed(*req->workDir);
  // Checked even when no workDir was sent. A job whose stored directory has since left the allowed
  // list cannot be changed, not even disabled, until an allowed one is sent with the change.
  if (Status st = validateCronWorkDir(rt, job.WorkDir); !st) {
    return writeJSONError(w, 403, st.error().message());
  }
  if (req->a2aTarget) job.A2ATarget = Trimmed(*req->a2aTarget);
  if (req->a2aToken) job.A2AToken = Trimmed(*req->a2aToken);
  if (req->enabled) job.Enabled = *req->enabled;
  // Tested after the merge: leaving the name out keeps the stored one, while sending a blank one
  // is refused.
  if (TrimSpace(job.Name).empty()) return writeJSONError(w, 400, "name is required");
  if (TrimSpace(job.Prompt).empty()) return writeJSONError(w, 400, "prompt is required");
  if (Status st = cron::NormalizeJobSchedule(&job); !st) {
    return writeJSONError(w, 400, st.error());
  }
  if (Status st = view.Update(job); !st) return writeJSONError(w, 500, st.error());
  writeJSON(w, 200, {{"job", JobView(std::move(job))}});
}

void HandleCronDelete(channelRuntime* rt, ResponseWriter& w, const Request& r,
                      const std::string& id) {
  auto store = ensureCronStore(rt);
  if (!store) return writeJSONError(w, 403, "cron is disabled");
  // The body is not read for a deletion, so the session id has to come from the query.
  std::string session = CronSessionID(r, nullptr);
  if (session.empty()) return writeJSONError(w, 400, "sessionId is required");
  cron::sessionScopedStore view(store, session, "");
  if (Status st = view.Delete(id); !st) return writeJSONError(w, 404, st.error());
  writeJSON(w, 200, {{"deleted", true}, {"id", id}});
}

}  // namespace

// Returns the existing store while the session directory is unchanged, else sets up a new one.
// Requests that still hold the old store keep it alive through their shared pointer. A null
// runtime already returns at the first test.
std::shared_ptr<cron::CronStore> ensureCronStore(channelRuntime* rt) {
  if (!CronEnabled(rt)) return nullptr;
  std::string path = JoinPath(rt->sessionDir, "sessions.db");
  std::lock_guard lock(rt->cronMu);
  if (rt->cronStore && rt->cronStorePath == path) return rt->cronStore;
  // Stops the scheduler while the old store is still in place, and needs `cronMu`, which is held
  // from above.
  rt->stopCronSchedulerLocked();
  rt->cronStorePath = path;
  rt->cronStore = std::make_shared<cron::SQLiteCronStore>(rt->sessionDir);
  return rt->cronStore;
}

// The API list decides alone when present, even if empty. Otherwise the security list applies, and
// there a missing or empty list allows every directory. A blank directory or a missing
// configuration passes too.
Status validateCronWorkDir(const channelRuntime* rt, const std::string& dir) {
  if (TrimSpace(dir).empty() || !rt) return Ok();
  auto cfg = rt->configSnapshot();
  if (!cfg) return Ok();
  if (cfg->API.allowedWorkDirs) return cfg->API.ValidateWorkDir(dir);
  const auto& allowed = cfg->Security.AllowedWorkDirs;
  if (!allowed || allowed->empty()) return Ok();
  for (const std::string& entry : *allowed) {
    // An entry that cannot be compared counts as not matching, and the next one is tried.
    if (auto inside = IsWithinPath(entry, dir); inside && *inside) return Ok();
  }
  return Fail(Sprintf("working directory %s not in allowed_work_dirs", dir));
}

httpserver::Handler handleCron(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    if (r.method == "GET") return WriteCronStatus(ctx->rt.get(), w, r);
    if (r.method == "POST") return HandleCronCreate(ctx->rt.get(), w, r);
    w.WriteHeader(405);
  };
}

httpserver::Handler handleCronByID(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    // Takes the id from the path: "/api/cron//abc/" gives "abc". Slashes inside the id stay.
    std::string_view rest = r.path;
    if (rest.starts_with(kCronPrefix)) rest.remove_prefix(kCronPrefix.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    std::string id(rest);
    if (id.empty()) return writeJSONError(w, 400, "cron job ID required");
    // PUT behaves like PATCH: fields left out keep their stored values.
    if (r.method == "PUT" || r.method == "PATCH") return HandleCronUpdate(ctx->rt.get(), w, r, id);
    if (r.method == "DELETE") return HandleCronDelete(ctx->rt.get(), w, r, id);
    w.WriteHeader(405);
  };
}

}  // namespace quarn::serve::manage
