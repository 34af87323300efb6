// The jobs of the server's cron scheduler as an editor lists, creates, changes, removes and
// starts them. Every method obtains the scheduler first, so the first call also starts it.
#include <algorithm>

#include "internal/acp/manage/manage.hpp"
#include "internal/cron/schedule.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/cron/store.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

using KeySet = std::set<std::string, std::less<>>;

// There is no "id" here, so a create request that tries to choose its own is refused as a field
// that is not allowed.
const KeySet& CronCreateKeys() {
  static const KeySet keys = {"name", "schedule", "prompt", "mode", "enabled"};
  return keys;
}
// The "id" picks the job and is not itself a change; the other keys are optional, and those left
// out keep their stored values.
const KeySet& CronUpdateKeys() {
  static const KeySet keys = {"id", "name", "schedule", "prompt", "mode", "enabled"};
  return keys;
}
const KeySet& CronIDKeys() {
  static const KeySet keys = {"id"};
  return keys;
}

constexpr std::string_view kCronFieldNotAllowed = "cron_field_not_allowed";

// For faults in one named field: the data carries the field so that an editor can mark the right
// input.
rpc::RPCError CronFieldError(std::string_view code, std::string_view field, std::string message) {
  return manageRPCError(rpc::kInvalidParams, std::move(message), code,
                        {{"field", std::string(field)}});
}

// Used when the runtime cannot be obtained and also when the store fails, so a client sees the
// same code for both and must read the message to tell them apart.
rpc::RPCError CronUnavailable(std::string message) {
  return manageRPCError(rpc::kServerError, std::move(message), "cron_unavailable");
}

// Converted to UTC first, so the text does not depend on the time zone the stored time was held
// in.
std::string CronTimeText(const Time& t) { return FormatRFC3339(t.UTC()); }

// The trimmed id of an update, remove or run request.
std::expected<std::string, rpc::RPCError> CronRequestID(const RawObject& fields) {
  // An id that is missing, is not a string or is blank leaves this empty, so all three get the one
  // answer "id is required".
  std::string id;
  if (auto it = fields.find("id"); it != fields.end()) {
    if (auto decoded = manageDecodeOptionalString(RawText(it->second))) {
      id = std::string(TrimSpace(decoded->value));
    }
  }
  if (id.empty()) {
    return std::unexpected(manageRPCError(rpc::kInvalidParams, "id is required", "invalid_params"));
  }
  return id;
}

// A request naming one job: its fields (of `keys`), its trimmed id and the cron runtime.
struct CronJobRequest {
  // Still includes "id"; manageCronJobFromFields does not look at that key, so it cannot alter the
  // job.
  RawObject fields;
  std::string id;
  ManageCron cron;
};

// The shared start of update, remove and run. The allowed keys and the id are checked before the
// host is asked for the cron runtime, so a malformed request is refused without causing the
// scheduler to start.
std::expected<CronJobRequest, rpc::RPCError> CronJobRequestOf(Host& host,
                                                              const rpc::rpcRequest& req,
                                                              const KeySet& keys) {
  auto fields = manageDecodeWhitelist(req.Params, keys, kCronFieldNotAllowed);
  if (!fields) return std::unexpected(fields.error());
  auto id = CronRequestID(*fields);
  if (!id) return std::unexpected(id.error());
  auto cron_runtime = host.ensureManageCron();
  if (!cron_runtime) return std::unexpected(CronUnavailable(cron_runtime.error().message()));
  return CronJobRequest{std::move(*fields), std::move(*id), std::move(*cron_runtime)};
}

}  // namespace

// Text and times that are not set are left out instead of being sent as "" or a zero date: a job
// that has never run has no "lastRun". The members in the first list are present for every job,
// even when empty or 0.
ordered_json manageCronJobView(const cron::CronJob& job) {
  ordered_json view = {{"id", job.ID},
                       {"name", job.Name},
                       {"prompt", job.Prompt},
                       {"schedule", job.Schedule},
                       {"oneshot", job.OneShot},
                       {"mode", job.Mode},
                       {"enabled", job.Enabled},
                       {"runCount", job.RunCount},
                       {"lastStatus", job.LastStatus}};
  if (!job.SessionID.empty()) view["sessionId"] = job.SessionID;
  if (!job.WorkDir.empty()) view["workDir"] = job.WorkDir;
  if (!job.A2ATarget.empty()) view["a2aTarget"] = job.A2ATarget;
  if (!job.CreatedAt.IsZero()) view["createdAt"] = CronTimeText(job.CreatedAt);
  if (!job.LastRun.IsZero()) view["lastRun"] = CronTimeText(job.LastRun);
  if (!job.NextRun.IsZero()) view["nextRun"] = CronTimeText(job.NextRun);
  if (!job.LastError.empty()) view["lastError"] = job.LastError;
  return view;
}

// Lays the given fields over `job`, then checks the merged result. A create passes a nearly empty
// job, so a missing name fails; an update passes the stored one, so the name may be left out. It
// works on its own copy, and an error discards that copy, leaving the stored job as it was.
std::expected<cron::CronJob, rpc::RPCError> manageCronJobFromFields(const RawObject& fields,
                                                                    cron::CronJob job) {
  // Pairs each key with the member it fills, so the four strings share one decoding path. The
  // pointers refer to the local `job`.
  for (auto [key, target] : {std::pair{"name", &job.Name}, std::pair{"prompt", &job.Prompt},
                             std::pair{"schedule", &job.Schedule}, std::pair{"mode", &job.Mode}}) {
    auto it = fields.find(key);
    if (it == fields.end()) continue;
    // The prompt is kept exactly as sent, since its leading spaces and line breaks can matter;
    // name, schedule and mode are trimmed.
    auto decoded = manageDecodeOptionalString(RawText(it->second));
    if (!decoded) {
      return std::unexpected(
          CronFieldError("cron_field_invalid", key, Sprintf("%s must be a string", key)));
    }
    *target = std::string_view(key) == "prompt" ? std::move(decoded->value)
                                                : std::string(TrimSpace(decoded->value));
  }
  if (auto it = fields.find("enabled"); it != fields.end()) {
    auto decoded = manageDecodeOptionalBool(RawText(it->second));
    // A value that decodes without error but counts as not present is refused too, so that the
    // decoder's fallback value cannot switch a job on or off unnoticed.
    if (!decoded || !decoded->present) {
      return std::unexpected(
          CronFieldError("cron_field_invalid", "enabled", "enabled must be a boolean"));
    }
    job.Enabled = decoded->value;
  }
  // Checked on the merged job and not on the request, so this also catches an update that sends "
  // " to blank out a stored name.
  if (TrimSpace(job.Name).empty()) {
    return std::unexpected(CronFieldError("cron_field_invalid", "name", "name is required"));
  }
  if (TrimSpace(job.Prompt).empty()) {
    return std::unexpected(CronFieldError("cron_field_invalid", "prompt", "prompt is required"));
  }
  // An empty mode is allowed and stays empty. The comparison is exact after the trimming above: "
  // yolo " passes and "Yolo" does not.
  if (!job.Mode.empty() && job.Mode != "agent" && job.Mode != "yolo") {
    return std::unexpected(CronFieldError("cron_mode_invalid", "mode",
                                          Sprintf("mode %q must be agent or yolo", job.Mode)));
  }
  // A new schedule decides afresh whether the job runs once; without one the flag stays.
  if (fields.contains("schedule")) job.OneShot = false;
  // Runs even when the request has no schedule, so an update that changes just the name still
  // fails if the stored schedule is not accepted. It takes a pointer because it may rewrite the
  // job, which is why the job is returned after this step.
  if (Status normalized = cron::NormalizeJobSchedule(&job); !normalized) {
    return std::unexpected(CronFieldError("cron_schedule_invalid", "schedule",
                                          Sprintf("schedule: %v", normalized.error())));
  }
  return job;
}

// A runtime that cannot be obtained is answered with an error, not with an empty list.
void handleManageCronList(Host& host, const rpc::rpcRequest&, Reply& reply) {
  auto cron_runtime = host.ensureManageCron();
  if (!cron_runtime) return reply.Error(CronUnavailable(cron_runtime.error().message()));
  auto jobs = cron_runtime->store->List();
  if (!jobs) return reply.Error(CronUnavailable(Sprintf("list cron jobs: %v", jobs.error())));
  // Filtered before sorting and building views, so jobs not meant for users do not appear in the
  // answer.
  std::vector<cron::CronJob> visible = cron::UserVisibleJobs(std::move(*jobs));
  std::stable_sort(visible.begin(), visible.end(),
                   [](const cron::CronJob& a, const cron::CronJob& b) {
                     // Newest first, with the ID settling equal times so that the order is the
                     // same on each call: jobs b and a, both from 09:00, and c from 10:00 come out
                     // as c, a, b.
                     if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
                     return a.ID < b.ID;
                   });
  ordered_json views = ordered_json::array();
  for (const auto& job : visible) views.push_back(manageCronJobView(job));
  // "enabled" is constant, since this point is reached only with a runtime in hand; "running" is
  // asked of the scheduler at the moment of the call.
  reply.Result({{"enabled", true},
                {"running", cron_runtime->scheduler->IsRunning()},
                {"jobs", std::move(views)}});
}

void handleManageCronCreate(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto fields = manageDecodeWhitelist(req.Params, CronCreateKeys(), kCronFieldNotAllowed);
  if (!fields) return reply.Error(fields.error());
  auto cron_runtime = host.ensureManageCron();
  if (!cron_runtime) return reply.Error(CronUnavailable(cron_runtime.error().message()));
  cron::CronJob start;
  // Set before the fields are laid over it, so a new job is on unless the request says "enabled":
  // false.
  start.Enabled = true;
  // The directory comes from the host, because "workDir" is not among the keys a request may use.
  start.WorkDir = host.manageWorkDir();
  auto job = manageCronJobFromFields(*fields, std::move(start));
  if (!job) return reply.Error(job.error());
  auto created = cron_runtime->store->Create(*job);
  if (!created) {
    return reply.Error(CronUnavailable(Sprintf("create cron job: %v", created.error())));
  }
  // Shows the job the store returned and not the one passed in, for which no ID was set here.
  reply.Result({{"job", manageCronJobView(*created)}});
}

// Reads the whole job, changes the named fields and writes the whole job back. Members an editor
// cannot send, such as the run count and the session, therefore keep the values that were read.
void handleManageCronUpdate(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto call = CronJobRequestOf(host, req, CronUpdateKeys());
  if (!call) return reply.Error(call.error());
  auto stored = call->cron.store->Get(call->id);
  if (!stored) {
    return reply.Error(manageRPCError(rpc::kServerError, Sprintf("cron job %q not found", call->id),
                                      "cron_job_not_found"));
  }
  auto job = manageCronJobFromFields(call->fields, std::move(*stored));
  if (!job) return reply.Error(job.error());
  if (Status updated = call->cron.store->Update(*job); !updated) {
    return reply.Error(CronUnavailable(Sprintf("update cron job: %v", updated.error())));
  }
  // Update returns just a status, so the view is built from the job that was handed to it.
  reply.Result({{"job", manageCronJobView(*job)}});
}

void handleManageCronRemove(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto call = CronJobRequestOf(host, req, CronIDKeys());
  if (!call) return reply.Error(call.error());
  if (Status deleted = call->cron.store->Delete(call->id); !deleted) {
    // The store's failure is told apart by its wording: a message containing "not found" means an
    // unknown job, and other text means the store failed. Changing that wording in the store would
    // change the code clients receive.
    const std::string message = deleted.error().message();
    return reply.Error(manageRPCError(rpc::kServerError, Sprintf("delete cron job: %s", message),
                                      message.find("not found") != std::string::npos
                                          ? "cron_job_not_found"
                                          : "cron_unavailable"));
  }
  reply.Result({{"id", call->id}, {"deleted", true}});
}

// A successful answer says that the run was triggered and carries no outcome of it.
void handleManageCronRun(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto call = CronJobRequestOf(host, req, CronIDKeys());
  if (!call) return reply.Error(call.error());
  if (Status started = call->cron.scheduler->RunNow(call->id); !started) {
    const std::string message = started.error().message();
    std::string_view code = "cron_run_failed";
    // Tested by error identity before the message is searched, so a job that is already running
    // gets its own code whatever the text says. A failure that matches neither test keeps
    // "cron_run_failed".
    if (IsError(started.error(), cron::ErrCronJobAlreadyRunning)) {
      code = "cron_job_running";
    } else if (message.find("not found") != std::string::npos) {
      code = "cron_job_not_found";
    }
    return reply.Error(
        manageRPCError(rpc::kServerError, Sprintf("run cron job: %s", message), code));
  }
  reply.Result({{"ok", true}, {"jobId", call->id}, {"triggered", true}});
}

}  // namespace quarn::acp::manage
