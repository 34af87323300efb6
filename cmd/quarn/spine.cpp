/*
 * Takes the root command from parsed flags to a finished print run or interactive session. Flags
 * are merged over settings into one choice of provider, model, mode and thinking level; then the
 * provider, the session and the agent runtime are built in that order, each failure returning
 * before the next step starts. The options are changed along the way, because a systeminit request
 * turns print mode on and the chosen session's id is stored in them, so later steps depend on
 * earlier ones having run. Notices are built as text here and shown by whichever front end is
 * launched.
 */
#include "cmd/quarn/spine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cmd/quarn/command_tree.hpp"
#include "cmd/quarn/interactive.hpp"
#include "cmd/quarn/print_run.hpp"
#include "cmd/quarn/runtime_setup.hpp"
#include "cmd/quarn/tree_hooks.hpp"
#include "internal/agentruntime/session/source.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/contextfiles/rule_file.hpp"
#include "internal/db/integrity.hpp"
#include "internal/debugpprof/debugpprof.hpp"
#include "internal/platform/platform.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/rebuild_notices.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/http.hpp"
#include "internal/util/phase_timing.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::cli {

namespace {

// The error_code overload keeps a deleted or unreadable working directory from throwing; the
// failure becomes an ordinary error result.
Result<std::string> workingDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Errorf("get working directory: %s", ec.message()));
  return cwd.string();
}

}  // namespace

// Writes by length, so embedded zero bytes survive, and adds no newline: callers supply their own.
void writeStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

void initRunEnvironment(const runOptions& opts) {
  if (opts.debug && opts.print) writeStderr("[DEBUG] Debug logging enabled\n");
  config::SetVerbose(opts.verbose || opts.debug);
  if (opts.debug) {
    ::setenv("LOOMCRAFTS_DEBUG", "1", 1);
    // Set before the debug endpoint starts, since setenv must not race with another thread reading
    // the environment.
    if (!opts.print) ::setenv("LOOMCRAFTS_DEBUG_LOG_ONLY", "1", 1);
    debugpprof::StartForDebug(stderr);
  }
}

// A flag beats the settings for each field. An empty thinking level is passed on as it is, while
// the mode falls back to "yolo" last.
resolvedChoice resolveChoice(const runOptions& opts, const config::Settings& s) {
  resolvedChoice c;
  c.provider = !opts.provider.empty() ? opts.provider : s.defaultProvider;
  if (!opts.model.empty()) {
    // The default model belongs to the default provider, so it is used only when the provider was
    // not given by flag. With defaults fast/m1 and the flag provider slow, the result is slow with
    // an empty model, not slow/m1.
    c.model = opts.model;
  } else if (opts.provider.empty()) {
    c.model = s.defaultModel;
  }
  c.mode = !opts.mode.empty() ? opts.mode : (!s.defaultMode.empty() ? s.defaultMode : "yolo");
  c.thinking = !opts.thinking.empty() ? opts.thinking : s.defaultThinkingLevel;
  return c;
}

// Must run after resolveChoice, because it overwrites the mode picked there, even one given by
// flag. It must also precede setupSession, which reads the print switch set here to decide whether
// a session is created. Any arguments the user passed are replaced by the single prompt.
void applySystemInit(std::vector<std::string>& args, runOptions& opts, resolvedChoice& choice) {
  if (!opts.systemInit) return;
  choice.mode = "yolo";
  opts.print = true;
  std::string prompt;
  if (hooks().projectGuidePrompt) {
    prompt = hooks().projectGuidePrompt(opts.systemInitExtra);
  } else {
    prompt = "Analyze the current project and write an AGENTS.md guide for AI agents.";
    if (!opts.systemInitExtra.empty()) prompt += "\n\nExtra guidance: " + opts.systemInitExtra;
  }
  args = {prompt};
}

// Gives an empty string when the session has no header, and leaves out the count for a session
// without messages. A session "abc" with 12 messages ends in "abc (12 messages)".
std::string continuingSessionInfo(const session::Manager& manager) {
  auto header = manager.GetHeader();
  if (!header) return "";
  std::string text = Sprintf("📂 Continuing session: %s", header->ID);
  // Counted without a replay copy: copying a long session only to count it costs as much as
  // loading it.
  if (size_t n = manager.MessageCount(); n != 0) text += Sprintf(" (%d messages)", n);
  return text;
}

// The first match wins: continue, then session, then resume, then a new session. A null manager
// with a success status is a valid result meaning that no session exists yet, so callers must test
// the pointer as well as the status.
Result<sessionSelection> setupSession(const std::string& work_dir, const config::Settings& s,
                                      const runOptions& opts) {
  const std::string dir = s.GetSessionDir();
  sessionSelection out;
  if (opts.continue_) {
    if (!opts.print) {
      // An interactive start with nothing to continue returns no manager instead of an error.
      // Print mode skips this check and leaves the case to ContinueRecent.
      auto list = session::ListForDir(work_dir, dir);
      if (!list) return Fail(Wrap(list.error(), "continue session"));
      if (list->empty()) return out;
    }
    auto m = session::ContinueRecent(work_dir, dir);
    if (!m) return Fail(Wrap(m.error(), "continue session"));
    out.manager = std::shared_ptr<session::Manager>(std::move(*m));
    out.notice = continuingSessionInfo(*out.manager);
    return out;
  }
  if (!opts.session.empty() || !opts.resume.empty()) {
    // When both flags are set, session wins over resume, and this also picks the wording of the
    // error and the notice.
    const bool by_session = !opts.session.empty();
    auto m = session::OpenByPathOrID(work_dir, dir, by_session ? opts.session : opts.resume);
    if (!m) return Fail(Wrap(m.error(), by_session ? "open session" : "resume session"));
    out.manager = std::shared_ptr<session::Manager>(std::move(*m));
    auto header = out.manager->GetHeader();
    const std::string id = header ? header->ID : std::string();
    out.notice = Sprintf(by_session ? "📂 Opened session: %s" : "📂 Resumed session: %s", id);
    return out;
  }
  // A plain interactive start creates no session here. Print, cron and expert runs do need one; an
  // expert name of only spaces counts as unset.
  if (!opts.print && !opts.cron && TrimSpace(opts.expert).empty()) return out;
  if (TrimSpace(work_dir).empty()) {
    return Fail(Wrap(Error("session work directory is required"), "init session"));
  }
  std::shared_ptr<session::Manager> m = session::Manager::New(work_dir, dir);
  // The manager is handed out only after Init succeeds, so a caller never receives one that is
  // half set up.
  if (Status st = m->Init(); !st) return Fail(Wrap(st.error(), "init session"));
  out.manager = std::move(m);
  return out;
}

std::string loadContextFiles(const std::string& work_dir, const config::Settings& s,
                             const std::string& rule_content) {
  contextfiles::LoadResult result;
  // With context files disabled the result stays empty, but the notice is still built and reports
  // the state of the rule file.
  if (s.contextFiles.enabled) {
    result =
        contextfiles::LoadContextFiles(work_dir, platform::ConfigDir(), s.contextFiles.extraFiles);
  }
  return formatContextFilesInfo(result, work_dir, rule_content);
}

std::string formatContextFilesInfo(const contextfiles::LoadResult& result,
                                   const std::string& work_dir, const std::string& rule_content) {
  std::string text = "📄 Loaded context files:\n";
  for (const auto& f : result.GlobalFiles) text += Sprintf("  ✓ %s (global)\n", f.Name);
  for (const auto& f : result.ParentFiles) {
    // Parent files can share a name, so the directory tells them apart: /src/AGENTS.md is listed
    // as "AGENTS.md (parent: /src)".
    text += Sprintf("  ✓ %s (parent: %s)\n", f.Name,
                    std::filesystem::path(f.Path).parent_path().string());
  }
  for (const auto& f : result.ProjectFiles) text += Sprintf("  ✓ %s (project)\n", f.Name);
  appendRuleFileInfo(text, work_dir, rule_content);
  return text;
}

void appendRuleFileInfo(std::string& text, const std::string& work_dir,
                        const std::string& rule_content) {
  constexpr std::string_view kShown = ".quarn/rule.md";
  const std::string path = config::ProjectPathFor(work_dir, {"rule.md"});
  struct stat st {};
  // The content alone cannot tell a missing file from an empty one, so the path is checked on
  // disk. ENOTDIR, where a part of the path is a plain file, also counts as not found; other
  // errors, such as a denied permission, are reported with their system text.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      text += Sprintf("  ! %s not found (run /rule to create default project rules)\n", kShown);
    } else {
      text += Sprintf("  ! %s unavailable: %s\n", kShown, std::strerror(errno));
    }
    return;
  }
  if (!TrimSpace(rule_content).empty()) {
    text += Sprintf("  ✓ %s (project rules)\n", kShown);
  } else {
    text += Sprintf("  ⚠ %s (project rules, empty)\n", kShown);
  }
}

// Reading the records also clears them, so a second call returns nothing unless something new was
// recorded. It belongs after the session and runtime setup, which can open the database, and each
// path through run calls it once.
std::string databaseMaintenanceNotice() {
  std::vector<db::MigrationRecovery> rebuilds = session::TakeDatabaseRecoveries();
  // Both lists are taken before the early return, so neither is left over for a later call.
  std::vector<db::IndexRepair> repairs = db::TakeIndexRepairs();
  if (rebuilds.empty() && repairs.empty()) return "";
  std::vector<std::string> lines;
  if (!rebuilds.empty()) {
    lines.push_back(
        "⚠️ Database migration error: the sessions database could not be upgraded.");
    for (const auto& r : rebuilds) lines.push_back("   " + r.Describe());
    lines.push_back(
        "   Fix the migration error before relying on the previous data; it is only in the "
        "backup.");
  }
  if (!repairs.empty()) {
    lines.push_back(
        "ℹ️ SQLite reported a stale index while opening the sessions database; it was rebuilt "
        "from the table rows.");
    for (const auto& r : repairs) lines.push_back("   " + r.Describe());
    lines.push_back("   No data was changed: the notice means an earlier write was interrupted.");
  }
  std::string out;
  // Newlines go between lines only; the print path adds the final one itself.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

Status run(const std::vector<std::string>& in_args, runOptions opts) {
  std::vector<std::string> args = in_args;
  initRunEnvironment(opts);
  // Every run talks to a provider: the HTTP library loads while the settings, the session and
  // the runtime are set up.
  InitCrypto();
  PreloadHttpClient();

  // Asked before the settings are read, so that a yes counts for this start.
  if (!opts.print) {
    if (Status asked = askProjectTrust(); !asked) return asked;
  }
  auto loaded = config::LoadSettingsWithMeta();
  if (!loaded) return Fail(Wrap(loaded.error(), "load settings"));
  // Only the settings member is moved out; the created flag and the global path in loaded are
  // still read further down.
  auto settings = std::make_shared<config::Settings>(std::move(loaded->settings));
  // The flag can only switch web search on; without it the value from the settings stands.
  if (opts.webSearch) settings->webSearch.enabled = true;

  auto cwd = workingDirectory();
  if (!cwd) return Fail(cwd.error());
  const std::string work_dir = *cwd;

  const std::string rule = contextfiles::LoadRuleFile(work_dir);
  const std::string context_block = loadContextFiles(work_dir, *settings, rule);
  MarkPhase("settings");

  resolvedChoice choice = resolveChoice(opts, *settings);
  applySystemInit(args, opts, choice);
  // Refused before anything is announced or created on its account.
  if (auto mode = agentruntime::session::PolicyFor("cli").ResolveMode("", choice.mode); !mode) {
    return Fail(mode.error());
  }

  // The provider comes before the session, so a bad provider leaves no new session behind.
  auto created = createProvider(*settings, choice.provider, choice.model);
  if (!created) return Fail(created.error());
  auto model = std::make_shared<provider::Model>(created->model);
  MarkPhase("catalogue");

  auto selection = setupSession(work_dir, *settings, opts);
  if (!selection) return Fail(selection.error());
  std::shared_ptr<session::Manager> manager = selection->manager;
  if (manager) {
    // The runtime setup below receives opts, so the id has to be stored before that call. Without
    // a manager or a header the field keeps its earlier value.
    if (auto header = manager->GetHeader()) opts.sessionID = header->ID;
  }
  opts.workDir = work_dir;
  MarkPhase("session");

  auto setup = setupAgentRuntime(Context::Background(), created->provider, choice.provider, model,
                                 settings, manager, opts);
  if (!setup) return Fail(setup.error());
  // Runs the runtime's cleanup on each return from here on, including the interactive one. It is
  // declared after setup, provider, settings and manager, and locals are destroyed in reverse
  // order, so those objects still exist when the cleanup runs. An empty function is skipped.
  struct runCleanup {
    std::function<void()> fn;
    ~runCleanup() {
      if (fn) fn();
    }
  } cleanup{setup->cleanup};
  MarkPhase("runtime");

  if (!opts.print) {
    interactiveInputs ui;
    ui.provider = created->provider;
    ui.providerName = choice.provider;
    ui.model = model;
    ui.settings = settings;
    ui.createdDefaultConfig = loaded->created;
    ui.globalSettingsPath = loaded->globalPath;
    ui.manager = manager;
    ui.sessionNotice = selection->notice;
    ui.maintenanceNotice = databaseMaintenanceNotice();
    ui.contextFiles = context_block;
    ui.mode = choice.mode;
    ui.opts = opts;
    // A raw pointer to a local of this function, valid only while runInteractive is running;
    // nothing may keep it beyond that call.
    ui.setup = &*setup;
    return runInteractive(ui);
  }

  // The setting has three states: unset and true both allow the check, and only an explicit false
  // stops it.
  if (hooks().checkInBackground && !(settings->updateCheck && !*settings->updateCheck)) {
    hooks().checkInBackground(*settings, buildVersion(),
                              [](std::string notice) { writeStderr(notice + "\n"); });
  }
  if (std::string notice = databaseMaintenanceNotice(); !notice.empty()) {
    writeStderr(notice + "\n");
  }

  printRunInputs in;
  in.args = std::move(args);
  in.provider = created->provider;
  in.providerName = choice.provider;
  in.model = model;
  in.settings = settings;
  in.mode = choice.mode;
  in.thinking = choice.thinking;
  in.manager = manager;
  // Extra context and rules come from the runtime here; the rule text loaded earlier in this
  // function only feeds the notice.
  in.extraContext = setup->runtime->ExtraContext();
  in.ruleContent = setup->runtime->RuleContent();
  in.multiAgent = opts.multiAgent;
  in.delegate = opts.delegate;
  in.workflows = opts.workflows;
  in.json = opts.json;
  in.agentManager = setup->agentManager;
  in.runtime = setup->runtime;
  Status printed = runPrint(in);
  // Printed after the run even when it failed, but before the cleanup, whose time is therefore not
  // included.
  if (opts.debug) writeStderr("[DEBUG] " + PhaseTimingLine() + "\n");
  return printed;
}

}  // namespace quarn::cli
