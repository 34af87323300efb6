// A knowledge base's re-index schedule, mirrored into one cron job per base, the method that
// reports and switches it, and the publishing of a base to agents as an MCP server.
#include <filesystem>
#include <system_error>

#include "internal/acp/manage/knowledge_bases.hpp"
#include "internal/agentruntime/knowledge/cron_entry.hpp"
#include "internal/config/mcp.hpp"
#include "internal/cron/schedule.hpp"
#include "internal/cron/store.hpp"
#include "internal/util/files.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

namespace kb = agentruntime::knowledge;

// Recognises a missing job by the words in its error, with case respected. Deletion, sync and the
// schedule report all depend on it, so a store that worded this differently would turn an ordinary
// absence into a failure.
bool MentionsNotFound(const Error& err) {
  return err.message().find("not found") != std::string::npos;
}

// Deletes the job; a job that is already gone counts as deleted.
Status DeleteKnowledgeJob(cron::CronStore* store, const std::string& job_id,
                          std::string_view context) {
  if (Status st = store->Delete(job_id); !st && !MentionsNotFound(st.error())) {
    return Fail(Errorf("%s: %w", context, st.error()));
  }
  return Ok();
}

// The text of the executable the MCP entry starts: this program, else "quarn" on the PATH.
std::string knowledgeBaseMCPCommand() {
  std::error_code ec;
  // The error_code overload reports failure without throwing. Where /proc does not exist, ec is
  // set and the plain command name is used instead.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || TrimSpace(self.string()).empty() || !self.is_absolute()) return "quarn";
  return self.string();
}

}  // namespace

// Turns a base's schedule text into what the cron job stores. An inactive result means that the
// base should have no job; an error means the text was meant as a schedule but does not parse.
// Text is trimmed and lowercased first, so " Daily " gives "@daily" and "@EVERY 5M" gives "@every
// 5m".
Result<KnowledgeBaseSchedule> normalizeKnowledgeBaseSchedule(std::string_view schedule,
                                                             bool enabled) {
  const std::string text(TrimSpace(ToLowerASCII(schedule)));
  // The enabled test comes first, so a disabled base with unparsable text is simply inactive
  // instead of an error, and switching such a base off still works.
  if (!enabled || text.empty() || text == "manual" || text == "off" || text == "disabled") {
    return KnowledgeBaseSchedule{};
  }
  if (text == "hourly" || text == "daily" || text == "weekly" || text == "monthly") {
    return KnowledgeBaseSchedule{"@" + text, true};
  }
  // Parsing serves only as a check here; the lowercased text itself is returned and stored, not
  // the parsed form.
  if (auto parsed = cron::ParseSchedule(text, Time::Now()); !parsed) {
    return Fail(Errorf("invalid knowledge base schedule: %w", parsed.error()));
  }
  return KnowledgeBaseSchedule{text, true};
}

// False for a blank path, a missing one, a plain file, or one whose status cannot be read; the
// error_code keeps such failures from throwing.
bool knowledgeBaseRootAvailable(std::string_view path) {
  const std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_directory(std::string(trimmed), ec);
}

// The job id is derived from the base id alone, which is how sync, the sweep and the schedule
// report find the same job without storing a link. For base kb-1 it is the prefix followed by
// "kb-1".
std::string knowledgeBaseCronJobID(std::string_view base_id) {
  return std::string(kb::kKnowledgeBaseCronJobPrefix) + std::string(TrimSpace(base_id));
}

// Brings the base's single cron job in line with its record: deleted when the schedule is inactive
// or the root is gone, otherwise created or updated. Running it again with the same base is
// harmless. An invalid schedule fails before the store is touched, so an existing job stays as it
// was.
Status syncKnowledgeBaseScheduleWithStore(cron::CronStore* store,
                                          const session::KnowledgeBase& base) {
  if (store == nullptr) return Fail("knowledge base cron store is unavailable");
  KnowledgeBaseSchedule normalized =
      QUARN_TRY(normalizeKnowledgeBaseSchedule(base.Spec.Schedule, base.Spec.Enabled));
  const std::string job_id = knowledgeBaseCronJobID(base.ID);
  if (!normalized.active) {
    return DeleteKnowledgeJob(store, job_id, "remove knowledge base schedule");
  }
  // A base whose directory is missing keeps its record but loses its job. A later sync, once the
  // directory is back, creates the job anew with an empty run history.
  if (!knowledgeBaseRootAvailable(base.Spec.RootDir)) {
    return DeleteKnowledgeJob(store, job_id, "invalidate knowledge base schedule");
  }
  cron::CronJob job;
  job.ID = job_id;
  job.Name = "Knowledge base: " + base.Spec.Name;
  job.Prompt = "Reindex the knowledge base " + base.ID + ".";
  job.Schedule = normalized.schedule;
  // The cron record needs a mode; the job handler never runs it as an agent.
  job.Mode = "yolo";
  job.Enabled = true;
  job.WorkDir = base.Spec.RootDir;
  // This lookup chooses between create and update. Only a "not found" error leads to create; any
  // other failure stops here, since the job may well exist.
  auto stored = store->Get(job_id);
  if (!stored) {
    if (!MentionsNotFound(stored.error())) {
      return Fail(Errorf("load knowledge base schedule: %w", stored.error()));
    }
    if (Status st = cron::NormalizeJobSchedule(&job); !st) {
      return Fail(Errorf("normalize knowledge base schedule: %w", st.error()));
    }
    if (auto created = store->Create(job); !created) {
      return Fail(Errorf("create knowledge base schedule: %w", created.error()));
    }
    return Ok();
  }
  // The job above was built from a blank record, so its history has to be carried over before the
  // update. Without these lines a mere change of schedule would reset a job with RunCount 4 to 0
  // and lose its last error.
  job.CreatedAt = stored->CreatedAt;
  job.LastRun = stored->LastRun;
  job.NextRun = stored->NextRun;
  job.RunCount = stored->RunCount;
  job.LastStatus = stored->LastStatus;
  job.LastError = stored->LastError;
  // Runs after the copies, so that it works on the complete record, including the stored NextRun,
  // together with the new schedule.
  if (Status st = cron::NormalizeJobSchedule(&job); !st) {
    return Fail(Errorf("normalize knowledge base schedule: %w", st.error()));
  }
  if (Status st = store->Update(job); !st) {
    return Fail(Errorf("update knowledge base schedule: %w", st.error()));
  }
  return Ok();
}

// Works in two passes: sync the job of each existing base, then delete base jobs whose base no
// longer exists. The first error ends the work, leaving the bases already handled in sync and, if
// it came from the first pass, the orphans in place.
Status syncAllKnowledgeBaseSchedulesWithStore(std::string_view session_dir,
                                              cron::CronStore& store) {
  auto bases = QUARN_TRY(session::ListKnowledgeBases(Context::Background(), session_dir));
  std::set<std::string, std::less<>> kept;
  for (const session::KnowledgeBase& base : bases) {
    // Disabled and manual bases are recorded too. Their jobs were already handled by the sync
    // call, so the sweep need only look for bases that are gone.
    kept.insert(knowledgeBaseCronJobID(base.ID));
    QUARN_TRY(syncKnowledgeBaseScheduleWithStore(&store, base));
  }
  auto jobs = QUARN_TRY(store.List());
  for (const cron::CronJob& job : jobs) {
    // The cron store also holds jobs that have nothing to do with knowledge bases. An id that does
    // not yield a base id is skipped, which protects those jobs from the sweep.
    if (!kb::KnowledgeBaseIDFromCronJobID(job.ID) || kept.contains(job.ID)) continue;
    if (Status st = store.Delete(job.ID); !st && !MentionsNotFound(st.error())) return st;
  }
  return Ok();
}

void handleManageKnowledgeBasesSchedule(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  // Every params problem in this handler gets this one answer, including an "enabled" that is not
  // a boolean.
  const auto required = [] {
    return manageRPCError(rpc::kInvalidParams, "id is required", "invalid_params");
  };
  auto params = DecodeRawObject(TrimASCIISpace(req.Params));
  if (!params) return reply.Error(required());
  std::string id;
  if (const ordered_json* raw = FindRawMemberFold(*params, "id")) {
    auto decoded = manageDecodeOptionalString(RawText(*raw));
    if (!decoded) return reply.Error(required());
    id = std::string(TrimSpace(decoded->value));
  }
  if (id.empty()) return reply.Error(required());
  // Three states matter: unset only reports, while true or false also asks for that setting. A
  // null is filtered out below because the boolean decoder refuses it, so null counts as unset.
  std::optional<bool> enabled;
  if (const ordered_json* raw = FindRawMemberFold(*params, "enabled")) {
    if (TrimASCIISpace(RawText(*raw)) != "null") {
      auto decoded = manageDecodeOptionalBool(RawText(*raw));
      if (!decoded) return reply.Error(required());
      enabled = decoded->value;
    }
  }
  auto session_dir = manageKnowledgeSessionDir(host);
  if (!session_dir) return reply.Error(manageKnowledgeRuntimeUnavailable());
  auto base = session::GetKnowledgeBase(Context::Background(), *session_dir, id);
  if (!base) return reply.Error(manageKnowledgeBaseRPCError(base.error()));

  // A store opened here, not the scheduler's: switching a schedule never starts the scheduler.
  cron::SQLiteCronStore store(*session_dir);
  // A request for the value the base already has writes nothing, neither the record nor the job.
  if (enabled && *enabled != base->Spec.Enabled) {
    // Starts from the stored spec, so the update changes Enabled and carries the other settings
    // over unchanged.
    session::KnowledgeBaseSpec spec = base->Spec;
    spec.Enabled = *enabled;
    auto updated = session::UpdateKnowledgeBase(Context::Background(), *session_dir, id, spec);
    if (!updated) return reply.Error(manageKnowledgeBaseRPCError(updated.error()));
    *base = std::move(*updated);
    // The record is saved before the job is synced. If the sync fails the caller gets an error,
    // but the new Enabled value is already stored.
    if (Status st = syncKnowledgeBaseScheduleWithStore(&store, *base); !st) {
      return reply.Error(manageRPCError(rpc::kServerError,
                                        Sprintf("sync knowledge base schedule: %v", st.error()),
                                        "knowledge_base_unavailable"));
    }
  }
  // Reports the normalised form instead of the stored text: "Daily" shows as "@daily", and a
  // disabled or manual base shows an empty schedule.
  auto normalized = normalizeKnowledgeBaseSchedule(base->Spec.Schedule, base->Spec.Enabled);
  if (!normalized) {
    return reply.Error(manageRPCError(rpc::kInvalidParams, normalized.error().message(),
                                      "knowledge_base_schedule_invalid"));
  }
  ordered_json result = {{"id", base->ID},
                         {"enabled", base->Spec.Enabled},
                         {"schedule", normalized->schedule},
                         {"rootAvailable", knowledgeBaseRootAvailable(base->Spec.RootDir)},
                         {"configured", false}};
  // "configured" says whether a job really exists in the store, not whether the base asks for one.
  // When it does not exist, the run fields are left out of the answer.
  auto job = store.Get(knowledgeBaseCronJobID(id));
  if (!job) {
    if (!MentionsNotFound(job.error())) {
      return reply.Error(manageRPCError(rpc::kServerError,
                                        Sprintf("load knowledge base schedule: %v", job.error()),
                                        "knowledge_base_unavailable"));
    }
    return reply.Result(result);
  }
  result["configured"] = true;
  result["nextRun"] = job->NextRun;
  result["lastRun"] = job->LastRun;
  result["lastStatus"] = job->LastStatus;
  result["lastError"] = job->LastError;
  result["runCount"] = job->RunCount;
  reply.Result(result);
}

void handleManageKnowledgeBasesMCPApply(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  const auto invalid = [](std::string message) {
    return manageRPCError(rpc::kInvalidParams, std::move(message),
                          "knowledge_base_invalid_request");
  };
  const std::string_view params_text = TrimASCIISpace(req.Params);
  // Absent params count as an empty object, so the caller is told that the id is required instead
  // of that the request is invalid.
  auto params =
      params_text.empty() ? std::optional<RawObject>(RawObject{}) : DecodeRawObject(params_text);
  if (!params) return reply.Error(invalid("invalid knowledge MCP request"));
  std::string id;
  if (const ordered_json* raw = FindRawMemberFold(*params, "id")) {
    auto decoded = manageDecodeOptionalString(RawText(*raw));
    if (!decoded) return reply.Error(invalid("invalid knowledge MCP request"));
    id = std::string(TrimSpace(decoded->value));
  }
  // Leaving "enabled" out, or sending null, publishes the base as enabled.
  bool enabled = true;
  if (const ordered_json* raw = FindRawMemberFold(*params, "enabled")) {
    if (TrimASCIISpace(RawText(*raw)) != "null") {
      auto decoded = manageDecodeOptionalBool(RawText(*raw));
      if (!decoded) return reply.Error(invalid("invalid knowledge MCP request"));
      enabled = decoded->value;
    }
  }
  if (id.empty()) return reply.Error(invalid("knowledge base id is required"));
  auto session_dir = manageKnowledgeSessionDir(host);
  if (!session_dir) return reply.Error(manageKnowledgeRuntimeUnavailable());
  // Only the base's existence matters here; its content is not used. The check precedes the config
  // work so that no entry is written for an id that does not resolve.
  if (auto base = session::GetKnowledgeBase(Context::Background(), *session_dir, id); !base) {
    return reply.Error(manageRPCError(
        rpc::kServerError, Sprintf("load knowledge base: %v", base.error()),
        IsError(base.error(), session::kKnowledgeBaseNotFound) ? "knowledge_base_not_found"
                                                               : "knowledge_base_unavailable"));
  }
  const std::string path = config::GlobalMCPPath();
  config::MCPConfig mcp;
  // A missing file is a normal first use and starts from an empty configuration. Any other load
  // error stops the request, because saving afterwards would replace a file whose entries could
  // not be read.
  if (auto loaded = config::LoadMCPConfig(path)) {
    mcp = std::move(*loaded);
  } else if (!IsError(loaded.error(), kNotExist)) {
    return reply.Error(manageRPCError(
        rpc::kServerError, Sprintf("load MCP config: %v", loaded.error()), "mcp_unavailable"));
  }
  config::NormalizeMCPConfig(&mcp);
  config::MCPServer entry;
  // The name is built from the id, so kb-1 gives "knowledge-kb-1". Applying the same base again
  // therefore finds its earlier entry and does not add a second one.
  entry.Name = "knowledge-" + id;
  entry.Type = "stdio";
  entry.Command = knowledgeBaseMCPCommand();
  entry.Args = {"knowledge-mcp", "serve", "--knowledge-base", id};
  entry.Enabled = enabled;
  bool replaced = false;
  // An existing entry keeps its position but is replaced whole, so settings added to it by hand
  // are lost. With enabled false the entry stays in the file, marked as disabled, and is not
  // removed.
  for (config::MCPServer& server : mcp.MCPServers) {
    if (server.Name != entry.Name) continue;
    server = entry;
    replaced = true;
    break;
  }
  if (!replaced) mcp.MCPServers.push_back(entry);
  // The second pass covers the entry just added, which the pass before the loop could not have
  // seen.
  config::NormalizeMCPConfig(&mcp);
  if (Status st = config::SaveMCPConfig(path, &mcp); !st) {
    return reply.Error(manageRPCError(rpc::kServerError, Sprintf("save MCP config: %v", st.error()),
                                      "mcp_unavailable"));
  }
  reply.Result({{"id", id}, {"name", entry.Name}, {"enabled", enabled}});
}

}  // namespace quarn::acp::manage
