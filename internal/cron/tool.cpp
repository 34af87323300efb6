/*
 * Turns a JSON argument object from an agent into changes to stored cron jobs and a plain text
 * reply. Execute reads the action and picks one execute method; those that act on an existing job
 * first resolve it through findJob, by ID or by name, then write the changed record back or delete
 * it. Creation passes a mode check against the calling agent and a schedule parse before anything
 * is stored. No job is run here: triggering resets fields of the record so that the scheduler can
 * pick it up later. Failures travel back as Result errors.
 */
#include "internal/cron/tool.hpp"

#include <utf8proc.h>

#include "internal/agent/event.hpp"
#include "internal/agent/manager.hpp"
#include "internal/cron/schedule.hpp"
#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::cron {
namespace {

// An absent key, a value of another type and arguments that are no object all give "", so callers
// have one case to check. For example, {"action":7} is treated as if no action were given.
std::string stringArg(const tools::ToolArgs& args, std::string_view key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// True needs a JSON boolean; the string "yes" or the number 1 counts as false.
bool boolArg(const tools::ToolArgs& args, std::string_view key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Equal under simple Unicode case folding, rune by rune.
bool equalFold(std::string_view a, std::string_view b) {
  // The two views advance by the size of their own rune, because the two cases of a letter can
  // differ in their number of bytes.
  while (!a.empty() && !b.empty()) {
    const DecodedRune ra = DecodeRune(a);
    const DecodedRune rb = DecodeRune(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    if (ra.rune == rb.rune) continue;
    const auto ca = static_cast<utf8proc_int32_t>(ra.rune);
    const auto cb = static_cast<utf8proc_int32_t>(rb.rune);
    // Both directions are tried because some letters meet in just one of them: "ς" and "σ" are
    // both lower case already, yet share the capital "Σ".
    if (utf8proc_tolower(ca) == utf8proc_tolower(cb)) continue;
    if (utf8proc_toupper(ca) == utf8proc_toupper(cb)) continue;
    return false;
  }
  // Bytes left over on one side mean that the other was just a prefix, as with "back" and
  // "backup".
  return a.empty() && b.empty();
}

// A failed or running last run takes precedence over the Enabled flag, so a disabled job whose
// last run failed still shows as failed. Other states, such as "success" or an empty one, fall
// through to the flag.
std::string statusLabel(const CronJob& job) {
  if (job.LastStatus == kStatusFailed) return "❌ failed";
  if (job.LastStatus == kStatusRunning) return "🔄 running";
  return job.Enabled ? "✅ enabled" : "⏸ disabled";
}

// A one-shot job can still carry schedule text, which is hidden here because the flag overrides
// it.
std::string scheduleLabel(const CronJob& job) {
  if (job.OneShot || job.Schedule.empty()) return "(one-shot)";
  return job.Schedule;
}

std::string parametersSchema() {
  auto prop = [](std::string_view type, std::string_view description) {
    ordered_json p = ordered_json::object();
    p["type"] = type;
    p["description"] = description;
    return p;
  };
  ordered_json props = ordered_json::object();
  ordered_json action = ordered_json::object();
  action["type"] = "string";
  action["enum"] =
      ordered_json::array({"list", "create", "enable", "disable", "remove", "delete", "run"});
  action["description"] = "Action: list, create, enable, disable, remove/delete, run";
  props["action"] = action;
  props["id"] = prop("string",
                     "Job ID for enable, disable, delete/remove, or run. If omitted, name must "
                     "uniquely identify the task.");
  props["name"] = prop("string",
                       "Short task name. Required for create; can identify an existing task for "
                       "enable, disable, delete/remove, or run.");
  props["prompt"] = prop("string", "Task prompt for the sub-agent (required for create)");
  props["schedule"] = prop("string",
                           "Schedule: @daily, @weekly, @monthly, @hourly, @every 30m, @every 2h, "
                           "or empty/omit for one-shot");
  props["oneshot"] = prop("boolean",
                          "If true, run once then auto-disable (default: false). Same as omitting "
                          "schedule.");
  ordered_json mode = ordered_json::object();
  mode["type"] = "string";
  mode["enum"] = ordered_json::array({"agent", "yolo"});
  mode["description"] = "Agent mode for the task: agent, yolo (default: yolo)";
  props["mode"] = mode;
  ordered_json schema = ordered_json::object();
  schema["type"] = "object";
  schema["properties"] = props;
  // The other arguments depend on the action, so the schema can't require them; the execute
  // methods and findJob report what is missing.
  schema["required"] = ordered_json::array({"action"});
  return WriteJSON(schema);
}

// Jobs run unattended later, so a job may not run with fewer checks than the agent that
// creates it: under an "agent" or "plan" agent the default becomes "agent" and a more
// permissive mode is refused. Calls from no agent, or from a "yolo" or "os" one, keep the
// mode as asked ("yolo" by default).
Result<std::string> jobModeFor(const Context& ctx, const std::string& requested) {
  // Without a caller mode an empty request stays empty, and executeCreate later turns it into
  // "yolo".
  const std::optional<std::string> caller = agent::ParentModeFromContext(ctx);
  if (!caller || (*caller != "agent" && *caller != "plan")) return requested;
  // The default is filled in before the check, so it is checked too: a "plan" caller that names no
  // mode is treated as asking for "agent".
  const std::string mode = requested.empty() ? "agent" : requested;
  if (!agent::ModeAllowedUnder(*caller, mode)) {
    return Fail(Sprintf("mode %q exceeds the calling agent's mode %q", mode, *caller));
  }
  return mode;
}

}  // namespace

// The limit counts the bytes kept, without the dots, so a shortened result can be up to three
// bytes longer than the limit.
std::string shortenPrompt(std::string_view prompt, size_t limit) {
  if (prompt.size() <= limit) return std::string(prompt);
  // The last character start at or below the limit: the kept part never splits a character.
  size_t cut = 0;
  // With 79 one-byte characters, then a three-byte one and a limit of 80, the starts visited are 0
  // to 79; the next position is 82, which ends the loop with cut at 79. The prompt is longer than
  // the limit here, so the positions visited lie inside it.
  for (size_t pos = 0; pos <= limit;) {
    cut = pos;
    const DecodedRune r = DecodeRune(prompt.substr(pos));
    // A decoded size of zero still moves on by one byte, otherwise the loop would not end.
    pos += r.size == 0 ? 1 : r.size;
  }
  return std::string(prompt.substr(0, cut)) + "...";
}

CronTool::CronTool(std::shared_ptr<CronStore> store, std::shared_ptr<Scheduler> scheduler,
                   std::function<Time()> clock)
    : store_(std::move(store)), scheduler_(std::move(scheduler)), clock_(std::move(clock)) {}

std::string CronTool::Name() const { return "cron"; }

std::string CronTool::Description() const {
  return "Manage scheduled tasks (cron jobs) for the current session. Create one-time or "
         "periodic background tasks, list them, and delete or update them by ID or unique name.";
}

std::string CronTool::Parameters() const { return parametersSchema(); }

std::vector<std::string> CronTool::PromptGuidelines() const {
  return {
      "The `cron` tool manages scheduled background tasks bound to the current session.",
      "Created tasks inherit the current session's working directory unless a work directory "
      "is set by the runtime.",
      "Use `cron(action=\"list\")` to see this session's tasks.",
      "Use `cron(action=\"create\", name=\"...\", prompt=\"...\", schedule=\"@daily\")` for "
      "periodic tasks in this session.",
      "Use `cron(action=\"create\", name=\"...\", prompt=\"...\", oneshot=true)` for one-time "
      "tasks in this session.",
      "Use `cron(action=\"delete\", id=\"...\")` or `cron(action=\"delete\", name=\"...\")` to "
      "delete a task.",
      "Schedule formats: `@daily`, `@weekly`, `@monthly`, `@hourly`, `@every 30m`, `@every 2h`, "
      "or empty for one-shot.",
      "Use `cron(action=\"run\", id=\"...\")` to trigger a task immediately.",
  };
}

std::string CronTool::PromptSnippet() const {
  return "Manage scheduled background tasks (one-time or periodic)";
}

// Action names match exactly, so "LIST" is unknown. The branches leave their outcome in one Result
// that is unwrapped at the end; a refused mode and an unknown action return earlier.
Result<tools::ToolResult> CronTool::Execute(const Context& ctx, const tools::ToolArgs& args) {
  const std::string action = stringArg(args, "action");
  const std::string id = stringArg(args, "id");
  const std::string name = stringArg(args, "name");
  Result<std::string> reply;
  if (action == "list") {
    reply = executeList();
  } else if (action == "create") {
    const std::string prompt = stringArg(args, "prompt");
    std::string mode = stringArg(args, "mode");
    // The missing name or prompt is reported first.
    if (!name.empty() && !prompt.empty()) mode = QUARN_TRY(jobModeFor(ctx, mode));
    reply =
        executeCreate(name, prompt, stringArg(args, "schedule"), boolArg(args, "oneshot"), mode);
  } else if (action == "enable" || action == "disable") {
    reply = executeSetEnabled(id, name, action == "enable");
  } else if (action == "remove" || action == "delete") {
    reply = executeRemove(id, name);
  } else if (action == "run") {
    reply = executeRun(id, name);
  } else {
    return Fail(Sprintf(
        "unknown action: %s (use: list, create, enable, disable, remove/delete, run)", action));
  }
  if (!reply) return Fail(reply.error());
  tools::ToolResult result;
  result.Text = std::move(*reply);
  return result;
}

// An ID wins over a name: when both are given the name is ignored, even if the ID is not found.
// Both are trimmed, so blanks count as missing. A name must match exactly one visible job, because
// callers go on to change or delete the result.
Result<CronJob> CronTool::findJob(const std::string& id, const std::string& name) {
  const std::string_view wanted_id = TrimSpace(id);
  if (!wanted_id.empty()) return store_->Get(std::string(wanted_id));
  const std::string_view wanted_name = TrimSpace(name);
  if (wanted_name.empty()) return Fail("id or name is required");
  Result<std::vector<CronJob>> listed = store_->List();
  if (!listed) return Fail(Errorf("list cron jobs: %w", listed.error()));
  std::vector<CronJob> matches;
  // The search goes on after the first match, so that "Backup" and "backup" are reported as
  // ambiguous instead of one being picked by list order.
  for (CronJob& job : UserVisibleJobs(std::move(*listed))) {
    if (equalFold(job.Name, wanted_name)) matches.push_back(std::move(job));
  }
  if (matches.empty()) return Fail(Sprintf("cron job named %q not found", wanted_name));
  if (matches.size() > 1)
    return Fail(Sprintf("cron job name %q is ambiguous; use id", wanted_name));
  return std::move(matches.front());
}

// Applies the same UserVisibleJobs filter as the name search in findJob, so the names shown are
// the ones that search can match.
Result<std::string> CronTool::executeList() {
  Result<std::vector<CronJob>> listed = store_->List();
  if (!listed) return Fail(Errorf("list cron jobs: %w", listed.error()));
  const std::vector<CronJob> jobs = UserVisibleJobs(std::move(*listed));
  if (jobs.empty()) return std::string("No cron jobs configured.");
  std::string out = Sprintf("Cron jobs (%d):\n\n", jobs.size());
  for (const CronJob& job : jobs) {
    out += Sprintf("- [%s] %s\n  Status: %s | Mode: %s | Schedule: %s | Runs: %d\n  Prompt: %s\n",
                   job.ID, job.Name, statusLabel(job), job.Mode, scheduleLabel(job), job.RunCount,
                   shortenPrompt(job.Prompt, 80));
    // A zero LastRun means there is no run to show, which is also the state executeRun leaves. The
    // error line depends on its text alone, so it can appear beside a status other than failed.
    if (!job.LastRun.IsZero()) out += Sprintf("  Last run: %s\n", FormatRFC3339(job.LastRun));
    if (!job.LastError.empty()) out += Sprintf("  Error: %s\n", job.LastError);
    out += "\n";
  }
  return out;
}

// The checks come before the store is touched, so a missing argument or a bad schedule leaves no
// record behind. The reply is built from the record the store returns, since the ID is not set
// here.
Result<std::string> CronTool::executeCreate(const std::string& name, const std::string& prompt,
                                            const std::string& schedule, bool oneshot,
                                            const std::string& mode) {
  if (name.empty()) return Fail("name is required for create");
  if (prompt.empty()) return Fail("prompt is required for create");
  // The flag overrides a given schedule, which is then stored without being parsed.
  const bool one_shot = oneshot || schedule.empty();
  // Stays zero for a one-shot job, which also keeps the "Next run" line out of the reply.
  Time next;
  if (!one_shot) {
    const Time now = clock_ ? clock_() : Time::Now();
    Result<ScheduleOutcome> parsed = ParseSchedule(schedule, now);
    if (!parsed) return Fail(Errorf("invalid schedule: %w", parsed.error()));
    next = parsed->Next;
  }
  CronJob job;
  job.Name = name;
  job.Prompt = prompt;
  job.Schedule = schedule;
  job.OneShot = one_shot;
  job.Mode = mode.empty() ? "yolo" : mode;
  job.NextRun = next;
  job.Enabled = true;
  Result<CronJob> created = store_->Create(job);
  if (!created) return Fail(Errorf("create cron job: %w", created.error()));
  const std::string next_line =
      next.IsZero() ? "" : Sprintf("\n  Next run: %s", FormatRFC3339(next.Local()));
  return Sprintf(
      "✅ Cron job created (%s):\n  ID: %s\n  Name: %s\n  Schedule: %s\n  Mode: %s%s\n  Prompt: %s",
      one_shot ? "one-shot" : "periodic", created->ID, created->Name, scheduleLabel(*created),
      created->Mode, next_line, shortenPrompt(created->Prompt, 100));
}

// Writes the record back with one field changed. LastRun and LastStatus stay as they are, so
// enabling a one-shot job that has already run does not make it due again; executeRun does that.
Result<std::string> CronTool::executeSetEnabled(const std::string& id, const std::string& name,
                                                bool enabled) {
  CronJob job = QUARN_TRY(findJob(id, name));
  job.Enabled = enabled;
  if (Status st = store_->Update(job); !st) return Fail(Errorf("update cron job: %w", st.error()));
  return Sprintf("✅ Cron job %s %s: %s", job.ID, enabled ? "enabled" : "disabled", job.Name);
}

// The record is fetched first because a name has to be resolved to an ID, and the reply still
// needs the job's name once the record is gone.
Result<std::string> CronTool::executeRemove(const std::string& id, const std::string& name) {
  CronJob job = QUARN_TRY(findJob(id, name));
  if (Status st = store_->Delete(job.ID); !st) {
    return Fail(Errorf("delete cron job: %w", st.error()));
  }
  return Sprintf("🗑 Cron job removed: %s (%s)", job.ID, job.Name);
}

// Marks the job as due instead of running it, so a successful reply says nothing about how the run
// will end.
Result<std::string> CronTool::executeRun(const std::string& id, const std::string& name) {
  CronJob job = QUARN_TRY(findJob(id, name));
  // Tested before the status is cleared below, since clearing it would erase the mark of a run in
  // progress.
  if (job.LastStatus == kStatusRunning) {
    return Fail(Sprintf("cron job %s is already running", job.ID));
  }
  // A finished one-shot job can be disabled and carry a LastRun, so enabling it is not enough:
  // both times go back to zero and the status is emptied. RunCount and LastError are kept.
  job.Enabled = true;
  job.LastRun = Time();
  job.NextRun = Time();
  job.LastStatus.clear();
  if (Status st = store_->Update(job); !st) return Fail(Errorf("update cron job: %w", st.error()));
  return Sprintf("▶ Cron job %s triggered: %s (will run on next scheduler tick)", job.ID, job.Name);
}

}  // namespace quarn::cron
