/*
 * Runs the terminal UI from the inputs the start-up gathered, and handles the questions and
 * notices around it. runInteractive copies the inputs into the app's options, lends the app a
 * Program for as long as the UI runs, and then either returns or reloads. A reload runs the
 * set-up's clean-up, closes the databases, and only then starts the executable again as a child
 * whose status becomes this process's own. askProjectTrust runs a separate dialog and has to come
 * before the settings are read, since its answer decides which project keys count.
 */
#include "cmd/quarn/interactive.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "cmd/quarn/command_tree.hpp"
#include "cmd/quarn/print_run.hpp"
#include "cmd/quarn/tree_hooks.hpp"
#include "internal/config/trust.hpp"
#include "internal/db/cache.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/sandbox/sandbox.hpp"
#include "internal/serve/config/project_trust.hpp"
#include "internal/session/rebuild_notices.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/trust_dialog.hpp"
#include "internal/tui/term/program.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::cli {

namespace {

// The arguments this process was started with, after the program name.
std::vector<std::string> processArguments() {
  // The kernel lists the arguments with a NUL after each, so "quarn\0-P\0hi\0" gives "-P" and "hi"
  // once the program name is skipped. An empty argument is kept as an empty string, and an
  // unreadable file gives an empty list.
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  bool first = true;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) args.push_back(all.substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return args;
}

// Any missing link, from the set-up down to an active sandbox, gives an empty description and not
// an error.
std::string sandboxDescription(const runtimeSetup* setup) {
  if (!setup || !setup->runtime) return "";
  auto manager = setup->runtime->SandboxMgr();
  if (!manager) return "";
  auto active = manager->GetActive();
  return active ? sandbox::FormatSandboxInfo(active.get()) : "";
}

}  // namespace

std::string buildInitialMessage(const interactiveInputs& in) {
  std::vector<std::string> parts;
  if (!in.maintenanceNotice.empty()) parts.push_back(in.maintenanceNotice);
  if (!in.contextFiles.empty()) parts.push_back(in.contextFiles);
  if (!in.sessionNotice.empty()) parts.push_back(in.sessionNotice);
  // The same flag makes runInteractive open the auth dialog, which is what this text announces.
  if (in.createdDefaultConfig) {
    parts.push_back(Sprintf(
        "Created default config: %s\nOpening /auth to configure or confirm your provider token "
        "and model.",
        in.globalSettingsPath));
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "\n";
    out += parts[i];
  }
  return out;
}

void startUpdateCheck(const config::Settings& settings, std::function<void(std::string)> notify) {
  // An unset option counts as on; only an explicit false turns the check off.
  if (settings.updateCheck && !*settings.updateCheck) return;
  // The hook is filled by the program's entry code; where it was not installed, no check is
  // started and nothing is reported.
  if (hooks().checkInBackground) hooks().checkInBackground(settings, buildVersion(), notify);
}

Status reexecFresh() {
  char self[4096];
  // readlink does not terminate its result, so one byte of the buffer is held back for the NUL
  // written at self[n].
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return Fail(Errorf("reload: locate executable: %w", Error(std::strerror(errno))));
  self[n] = '\0';
  std::vector<std::string> args = filterReloadArgs(processArguments());
  // These pointers refer into arg0 and args, so neither may be changed or go out of scope before
  // execv has used them. execv also needs the null pointer at the end.
  std::vector<char*> argv;
  std::string arg0 = self;
  argv.push_back(arg0.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Errorf("reload: %w", Error(std::strerror(errno))));
  if (pid == 0) {
    ::execv(self, argv.data());
    // Reached only if execv failed. _exit skips the exit handlers and buffered output the child
    // inherited from the parent, which would otherwise run or be written twice; 127 is the shell's
    // usual code for a command that could not be run.
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait while the child is still running, so EINTR means waiting
  // again; giving up there would leave two processes on one terminal.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Errorf("reload: %w", Error(std::strerror(errno))));
  }
  // The parent takes over the child's code and leaves from here, so nothing further up the call
  // chain resumes. A child ended by a signal has no exit code and is reported as 255.
  if (WIFEXITED(status)) std::exit(WEXITSTATUS(status));
  std::exit(255);
}

Status askProjectTrust() {
  // Without a terminal on standard output nobody can answer, so the start goes on and the
  // untrusted keys stay ignored.
  if (!::isatty(STDOUT_FILENO)) return Ok();
  // serve.json comes with the work tree like the others; its gated keys are shown here too.
  config::ProjectTrustReport report =
      config::InspectProjectTrust("", serve::config::ProjectServeGates);
  // Asked once per set of values: a "don't trust" stands until the files change.
  if (report.untrusted.empty() || config::IsProjectTrustDeclined(report)) return Ok();
  tui::app::TrustDialog dialog(report);
  {
    // The inner scope destroys the Program before the answer is handled, so the exit and the
    // printed line below come after the terminal UI has gone.
    tui::term::ProgramOptions options;
    options.input_tty = true;
    tui::term::Program program(dialog, options);
    Status ran = program.Run();
    // A killed program is not reported as an error here; the dialog then has no answer, and the
    // check below ends the process.
    if (!ran && !IsError(ran.error(), tui::term::kProgramKilled)) {
      return Fail(Wrap(ran.error(), "run trust dialog"));
    }
  }
  // 130 is 128 plus 2, the number of SIGINT, as a shell reports an interrupted command.
  if (!dialog.answered()) std::exit(130);  // interrupted: the user wants out, not a default
  if (!dialog.trusted()) {
    // The refusal is stored for this report, which is what the declined check above finds on the
    // next start with the same values.
    if (Status declined = config::DeclineProjectTrust(report); !declined) {
      return Fail(Wrap(declined.error(), "record project trust answer"));
    }
    return Ok();
  }
  // What the dialog showed is what is trusted.
  if (Status trusted = config::TrustReport(report); !trusted) {
    return Fail(Wrap(trusted.error(), "trust project"));
  }
  std::fprintf(stdout, "%s\n", Sprintf("Trusted project %s.", report.root).c_str());
  return Ok();
}

Status runInteractive(const interactiveInputs& in) {
  clearStdin();
  tui::app::AppOptions options;
  options.provider = in.provider;
  options.model = in.model;
  options.settings = in.settings;
  options.session = in.manager;
  options.sandboxInfo = sandboxDescription(in.setup);
  options.mode = in.mode;
  options.multiAgent = in.opts.multiAgent;
  options.delegateMode = in.opts.delegate;
  options.workflows = in.opts.workflows;
  options.providerName = in.providerName;
  options.version = buildVersion();
  // Both the set-up and its runtime may be null; the options that depend on them then keep their
  // defaults and the UI still starts.
  if (in.setup) {
    options.agentMgr = in.setup->agentManager;
    options.allow = in.setup->allow;
    options.cronStore = in.setup->cronStore;
    options.scheduler = in.setup->cronScheduler;
    if (in.setup->runtime) {
      options.registry = in.setup->runtime->Registry();
      options.extraContext = in.setup->runtime->ExtraContext();
      options.ruleContent = in.setup->runtime->RuleContent();
    }
  }
  tui::app::App app(std::move(options));
  if (in.setup && in.setup->runtime) app.SetRuntime(in.setup->runtime);
  if (std::string initial = buildInitialMessage(in); !initial.empty()) {
    app.SetInitialMessage(std::move(initial));
  }
  // A first start leads straight into connecting a provider.
  app.SetAutoOpenAuthDialog(in.createdDefaultConfig);

  // Declared outside the block because the result is judged only after the Program is destroyed.
  Status ran = Ok();
  {
    tui::term::ProgramOptions program_options;
    program_options.input_tty = true;
    program_options.report_focus = true;
    tui::term::Program program(app, program_options);
    // The app and the Program refer to each other, and the Program is local to this block. The app
    // therefore has to let go of the pointer through DetachProgram before the block ends.
    app.SetProgram(&program);
    // The settings are dereferenced without a check, so the caller must pass a non-null pointer.
    startUpdateCheck(*in.settings, [&app](std::string notice) { app.ShowUpdateNotice(notice); });
    std::function<void()> unwatch =
        session::WatchDatabaseRebuilds([&app](const db::MigrationRecovery& recovery) {
          app.ShowNotice("⚠️ " + recovery.Describe() +
                         "\n   The database was replaced and will be reopened; fix the migration "
                         "error before relying on the previous data.");
        });
    ran = program.Run();
    // The callback holds a reference to the local app, so the watch is ended as soon as the UI
    // stops.
    if (unwatch) unwatch();
    app.DetachProgram();
  }
  // A killed program counts as a normal end, so a reload request made before it is still honoured
  // below.
  if (!ran && !IsError(ran.error(), tui::term::kProgramKilled)) {
    return Fail(Wrap(ran.error(), "run TUI"));
  }
  if (!app.ReloadRequested()) return Ok();
  // The clean-up comes first, while the databases are still open, and the databases are closed
  // before the new process can open the same files. If closing fails, no new process is started.
  if (in.setup && in.setup->cleanup) in.setup->cleanup();
  if (Status closed = db::CloseAll(); !closed) {
    return Fail(Wrap(closed.error(), "close session databases before reload"));
  }
  return reexecFresh();
}

}  // namespace quarn::cli
