// /cron over the session's cron store and scheduler, and /workflows over the recorded workflow
// runs. Texts that came from a model or a run file are cleaned before they reach the
// terminal.
#include "internal/tui/commands/handlers.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/timefmt.hpp"
#include "internal/workflow/engine.hpp"
#include "internal/workflow/store.hpp"

namespace quarn::tui::commands {

namespace {

using renderutil::Sanitize;

void cronOut(Host& host, bool is_error, const std::string& text) {
  host.addCommandOutput(is_error, text);
}

// Lets callers end every entry with a line break and still print no blank lines at the end:
// "a\nb\n\n" becomes "a\nb". The emptiness test comes first because back() on an empty string is
// undefined.
std::string withoutTrailingBreaks(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A job counts as run-once by its flag, by a blank schedule or by the exact text "@once". Trimming
// makes " @once " match too, but the comparison is case-sensitive, so "@Once" without the flag is
// treated as repeating.
bool runsOnce(const cron::CronJob& job) {
  const std::string_view schedule = TrimSpace(job.Schedule);
  return job.OneShot || schedule.empty() || schedule == "@once";
}

// A failed last run takes priority over the enabled state, so a disabled job that failed shows the
// failure mark and not the pause mark.
std::string cronStateMark(const cron::CronJob& job) {
  if (job.LastStatus == "failed") return "❌";
  return job.Enabled ? "✅" : "⏸";
}

// Needs at least three words, which handleCronCommand checks; with fewer, the job would be created
// with an empty name and prompt.
void addCronJob(Host& host, cron::CronStore& store, const words& args) {
  const auto& tr = host.translator();
  std::string description;
  // Words 0 and 1 are "/cron" and "add", so the description starts at 2. Rejoining with single
  // spaces loses the typed spacing: "/cron add check   mail" gives "check mail".
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (!description.empty()) description += " ";
    description += args[i];
  }
  // The whole description serves as both name and prompt, and no schedule is set here. The mode is
  // the one the host is in now, so a later mode change in the host does not reach this local job.
  cron::CronJob job;
  job.Name = description;
  job.Prompt = description;
  job.Enabled = true;
  job.Mode = host.mode();
  auto created = store.Create(job);
  if (!created) {
    cronOut(host, true, tr.Text("cron.create_failed", created.error().message()));
    return;
  }
  // Name and ID are read from the job that Create returned, because the local one was never given
  // an ID.
  cronOut(host, false, tr.Text("cron.created", Sanitize(created->Name), created->ID));
}

void listCronJobs(Host& host, cron::CronStore& store) {
  const auto& tr = host.translator();
  auto listed = store.List();
  if (!listed) {
    cronOut(host, true, tr.Text("cron.list_failed", listed.error().message()));
    return;
  }
  // Filtering comes before the empty check and the count, so a store holding nothing but jobs the
  // user may not see is reported as empty, and the title's number matches the entries below it.
  const std::vector<cron::CronJob> jobs = cron::UserVisibleJobs(std::move(*listed));
  if (jobs.empty()) {
    cronOut(host, false, tr.Text("cron.list_empty"));
    return;
  }
  std::string out = tr.Text("cron.list_title", static_cast<int64_t>(jobs.size())) + "\n";
  for (const auto& job : jobs) {
    out +=
        tr.Text("cron.entry", cronStateMark(job), job.ID, Sanitize(job.Name), job.RunCount) + "\n";
  }
  cronOut(host, false, out);
}

// Serves both enable and disable. The job is read whole, one field is changed and the whole job is
// written back, so the other fields keep the values Get returned. Enabling a job that is already
// enabled still writes it and reports the change.
void setCronJobEnabled(Host& host, cron::CronStore& store, const std::string& id, bool on) {
  const auto& tr = host.translator();
  auto job = store.Get(id);
  if (!job) {
    cronOut(host, true, job.error().message());
    return;
  }
  job->Enabled = on;
  if (Status updated = store.Update(*job); !updated) {
    cronOut(host, true, updated.error().message());
    return;
  }
  cronOut(
      host, false,
      tr.Text("cron.changed", id, tr.Text(on ? "cron.changed.enabled" : "cron.changed.disabled")));
}

void removeCronJob(Host& host, cron::CronStore& store, const std::string& id) {
  const auto& tr = host.translator();
  if (Status deleted = store.Delete(id); !deleted) {
    cronOut(host, true, deleted.error().message());
    return;
  }
  cronOut(host, false, tr.Text("cron.changed", id, tr.Text("cron.changed.removed")));
}

// The scheduler takes a job whose next-run time has passed, or one that never ran: clearing
// both times makes it due at the next check. A run-once job that already ran was disabled by
// its run, so it is enabled again (its run disables it once more); a repeating job that the
// user disabled stays disabled.
void triggerCronJob(Host& host, cron::CronStore& store, const std::string& id) {
  const auto& tr = host.translator();
  auto job = store.Get(id);
  if (!job) {
    cronOut(host, true, job.error().message());
    return;
  }
  // This command only marks the job as due and leaves the run to the scheduler. Without a
  // scheduler the mark would bring no run, so the command stops before changing the store.
  if (!host.cronScheduler()) {
    cronOut(host, true, tr.Text("cron.scheduler_unavailable"));
    return;
  }
  // A disabled "@once" job passes this test and is enabled again below, while a disabled job with
  // a repeating schedule is refused and its stored times stay as they were.
  if (!job->Enabled && !runsOnce(*job)) {
    cronOut(host, true, tr.Text("cron.run_disabled", id, id));
    return;
  }
  job->LastRun = Time{};
  job->NextRun = Time{};
  job->Enabled = true;
  // The three changes above touch just the local copy until this write. On failure the error is
  // shown and the "triggered" text is not.
  if (Status updated = store.Update(*job); !updated) {
    cronOut(host, true, updated.error().message());
    return;
  }
  cronOut(host, false, tr.Text("cron.triggered", id));
}

// Reads the recorded runs from the default store, so finished runs can appear here as well as
// active ones. A failed read and an empty store give different texts, and only the first is an
// error.
void listWorkflowRuns(Host& host) {
  const auto& tr = host.translator();
  auto runs = workflow::DefaultStore()->List(Context::Background());
  if (!runs) {
    cronOut(host, true, tr.Text("workflow.list_failed", runs.error().message()));
    return;
  }
  if (runs->empty()) {
    cronOut(host, false, tr.Text("workflow.list_empty"));
    return;
  }
  std::string out = tr.Text("workflow.list_title", static_cast<int64_t>(runs->size())) + "\n";
  for (const auto& run : *runs) {
    out += tr.Text("workflow.list_entry", Sanitize(run.Status), Sanitize(run.ID),
                   Sanitize(run.Name), FormatRFC3339(run.UpdatedAt)) +
           "\n";
  }
  cronOut(host, false, withoutTrailingBreaks(out));
}

// Builds the report in a fixed order: ID and status, optional name, phases with their task counts,
// results, and an optional error. The ID is passed to the store as typed, whereas
// cancelWorkflowRun trims it first.
void showWorkflowRun(Host& host, const std::string& id) {
  const auto& tr = host.translator();
  auto run = workflow::DefaultStore()->Load(Context::Background(), id);
  if (!run) {
    cronOut(host, true, tr.Text("workflow.show_failed", run.error().message()));
    return;
  }
  std::string out = tr.Text("workflow.title", Sanitize(run->ID), Sanitize(run->Status)) + "\n";
  if (!run->Name.empty()) out += tr.Text("workflow.name", Sanitize(run->Name)) + "\n";
  for (const auto& phase : run->Phases) {
    out += tr.Text("workflow.phase", Sanitize(phase.Status), Sanitize(phase.Name),
                   static_cast<int64_t>(phase.Tasks.size())) +
           "\n";
  }
  // Unlike the phase lines above, no line break is added after a result, so any separation between
  // two results has to come from the translated entry text itself.
  for (const auto& [key, result] : run->Results) {
    out += tr.Text("workflow.result_entry", Sanitize(key), Sanitize(result.Status),
                   Sanitize(TrimSpace(result.Result)));
  }
  // Starts with its own line break because the result entries before it do not add one. The break
  // at the end is removed again by withoutTrailingBreaks.
  if (!run->Error.empty()) out += "\n" + tr.Text("workflow.error", Sanitize(run->Error)) + "\n";
  cronOut(host, false, withoutTrailingBreaks(out));
}

// Asks the registry of active runs, not the store that the list is read from. A run that is listed
// but no longer active therefore gives "not active". Success means that cancelling was requested,
// not that the run has already ended.
void cancelWorkflowRun(Host& host, const std::string& raw_id) {
  const auto& tr = host.translator();
  const std::string id(TrimSpace(raw_id));
  if (workflow::defaultActiveRegistry().Cancel(id)) {
    cronOut(host, false, tr.Text("workflow.cancel_requested", id));
  } else {
    cronOut(host, true, tr.Text("workflow.not_active", id));
  }
}

}  // namespace

// The multi-agent and store checks come before the word count, so even a bare "/cron" reports a
// missing requirement before it shows the usage.
term::Cmd handleCronCommand(Host& host, const words& args) {
  const auto& tr = host.translator();
  if (!host.multiAgent()) {
    cronOut(host, true, tr.Text("cron.requires_multi_agent"));
    return nullptr;
  }
  // This local shared pointer keeps the store alive while the helpers below work on a plain
  // reference to it.
  std::shared_ptr<cron::CronStore> store = host.cronStore();
  if (!store) {
    cronOut(host, true, tr.Text("cron.store_unavailable"));
    return nullptr;
  }
  if (args.size() < 2) {
    cronOut(host, false, tr.Text("commands.usage", "/cron add|list|enable|disable|remove|run"));
    return nullptr;
  }
  const std::string& sub = args[1];
  // Three words are the command, the subcommand and one argument. Words after an ID are ignored,
  // so "/cron run a b" triggers "a", while "add" uses them all.
  const bool has_arg = args.size() >= 3;
  auto usage = [&](std::string_view form) {
    cronOut(host, false, tr.Text("commands.usage", form));
  };
  // Subcommands are compared exactly as typed, unlike in /workflows and /expert: "/cron List" ends
  // in the unknown-command branch.
  if (sub == "add") {
    has_arg ? addCronJob(host, *store, args) : usage("/cron add <description>");
  } else if (sub == "list") {
    listCronJobs(host, *store);
  } else if (sub == "enable") {
    has_arg ? setCronJobEnabled(host, *store, args[2], true) : usage("/cron enable <id>");
  } else if (sub == "disable") {
    has_arg ? setCronJobEnabled(host, *store, args[2], false) : usage("/cron disable <id>");
  } else if (sub == "remove") {
    has_arg ? removeCronJob(host, *store, args[2]) : usage("/cron remove <id>");
  } else if (sub == "run") {
    has_arg ? triggerCronJob(host, *store, args[2]) : usage("/cron run <id>");
  } else {
    cronOut(host, true, tr.Text("cron.unknown_command", sub));
  }
  return nullptr;
}

// Without a subcommand the runs are listed. Only the subcommand is lower-cased, so "/workflows
// SHOW Ab1" looks up "Ab1" with its case kept.
term::Cmd handleWorkflowsCommand(Host& host, const words& args) {
  const auto& tr = host.translator();
  const std::string sub = args.size() < 2 ? "list" : ToLowerASCII(args[1]);
  if (sub == "list" || sub == "ls") {
    listWorkflowRuns(host);
  } else if (sub == "show") {
    if (args.size() < 3) {
      cronOut(host, false, tr.Text("commands.usage", "/workflows show <id>"));
    } else {
      showWorkflowRun(host, args[2]);
    }
  } else if (sub == "cancel") {
    if (args.size() < 3) {
      cronOut(host, false, tr.Text("commands.usage", "/workflows cancel <id>"));
    } else {
      cancelWorkflowRun(host, args[2]);
    }
  } else {
    // An unknown subcommand is shown as an error, whereas a known one without its ID gets the
    // usage as ordinary output.
    cronOut(host, true, tr.Text("commands.usage", "/workflows [list|show <id>|cancel <id>]"));
  }
  return nullptr;
}

}  // namespace quarn::tui::commands
