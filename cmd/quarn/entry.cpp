/*
 * Connects the command tree to the code that does the work, runs it, and shuts the process down in
 * order. Main first installs process-wide services and hooks, because executeRoot may call any of
 * them while it runs a command. The background update check sits in one shared slot: a hook fills
 * it during the run and Main empties it afterwards. Background threads stop after that, and a
 * signal that ended a print run has the last word on the exit code.
 */
#include <string_view>

#include "agent/bootstrap/install.hpp"
#include "cmd/quarn/aux_commands.hpp"
#include "cmd/quarn/command_tree.hpp"
#include "cmd/quarn/print_signals.hpp"
#include "cmd/quarn/run_options.hpp"
#include "cmd/quarn/serve_cmd.hpp"
#include "cmd/quarn/spine.hpp"
#include "internal/systeminit/prompt.hpp"
#include "cmd/quarn/tree_hooks.hpp"
#include "cmd/quarn/update_check.hpp"
#include "internal/acp/server/acp.hpp"
#include "internal/config/resolve.hpp"
#include "internal/db/stats.hpp"
#include "internal/provider/discovery.hpp"
#include "internal/session/lease/health.hpp"
#include "internal/session/lease/leases.hpp"
#include "internal/session/rebuild_notices.hpp"
#include "internal/ua/ua.hpp"

namespace quarn::cli {

namespace {

// The editor server; a start-up failure it already reported is not printed again.
Status runACP(const acpRunOptions& opts) {
  Status st = acp::server::Run(opts);
  // Changes the server's error kind into the command layer's own and keeps the message, so the
  // caller can recognise a failure that was already reported. Other errors pass through unchanged.
  if (!st && IsError(st.error(), acp::server::kStartupError)) {
    return Fail(Error(kACPStartupError, st.error().message()));
  }
  return st;
}

void installStartupServices() {
  // The provider code gets model presets through this callback; it is set before any command runs,
  // so a lookup during the run finds it in place.
  provider::SetModelPresetLookup([](std::string_view model_id) {
    config::ModelConfig m = config::PresetModelConfig("", model_id, nullptr);
    return provider::ModelPreset{m.name, m.input, m.contextWindow, m.maxTokens, m.reasoning};
  });
  ua::Install();
  session::lease::PublishLeaseHealth();
  db::PublishSQLiteStats();
  session::ensureDatabaseRecoveryHook();
  sdk::bootstrap::Install();
}

void stopBackgroundThreads() {
  session::lease::StopRuntimeLeaseThreads();
  session::StopDatabaseNoticeThreads();
}

// Holds null until a check is started. Returning a reference lets the hook store into the same
// slot that Main later resets.
std::unique_ptr<BackgroundUpdateCheck>& updateCheck() {
  static std::unique_ptr<BackgroundUpdateCheck> check;
  return check;
}

// The runners the auxiliary commands hand work to.
CommandServices commandServices() {
  CommandServices services;
  services.SystemInit = [](const std::string& guidance, const cliFlags& flags) {
    // Goes through the same run function as the root command, with an empty first argument and
    // options built from the flags plus the guidance.
    return run({}, systemInitRunOptions(flags, guidance));
  };
  services.Serve = ServeRuntime();
  services.KnowledgeMCP = KnowledgeMCPServer();
  return services;
}

void installAuxiliaryCommands() {
  hooks().addAuxiliaryCommands = [](CLI::App& root, cliFlags& flags) {
    AddAuxiliaryCommands(root, flags, commandServices());
  };
  hooks().listRecentSessions = [](int limit, const std::string& cwd) {
    return printRecentSessions(limit, cwd);
  };
  hooks().projectGuidePrompt = [](std::string_view extra) {
    return systeminit::systemInitPrompt(false, extra);
  };
  hooks().checkInBackground = [](const config::Settings&, std::string version,
                                 std::function<void(std::string)> notify) {
    // Storing a new check destroys the one held before, so at most one stays in the slot.
    updateCheck() =
        CheckInBackground(std::move(version), [notify](const std::string& text) { notify(text); });
  };
}

}  // namespace

int Main(int argc, char** argv) {
  installStartupServices();
  installAuxiliaryCommands();
  const int code = executeRoot(argc, argv, run, runACP);
  // Resetting does nothing when no check was started, as with commands that never reach the hook.
  updateCheck().reset();  // cancels a check still in flight and joins its thread
  stopBackgroundThreads();
  // A run stopped by SIGINT or SIGTERM ends as the signal would have ended it.
  if (const int signaled = printSignalExitCode(); signaled != 0) return signaled;
  return code;
}

}  // namespace quarn::cli
