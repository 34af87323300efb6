#include <string_view>

#include "agent/bootstrap/install.hpp"
#include "cmd/quarn/command_tree.hpp"
#include "cmd/quarn/spine.hpp"
#include "internal/config/resolve.hpp"
#include "internal/provider/discovery.hpp"
#include "internal/session/lease/health.hpp"
#include "internal/session/lease/leases.hpp"
#include "internal/session/rebuild_notices.hpp"
#include "internal/ua/ua.hpp"

namespace quarn::cli {

namespace {

Status acpUnavailable(const acpRunOptions&) {
  return Fail("the ACP server is not available in this build");
}

void installStartupServices() {
  provider::SetModelPresetLookup([](std::string_view model_id) {
    config::ModelConfig m = config::PresetModelConfig("", model_id, nullptr);
    return provider::ModelPreset{m.name, m.input, m.contextWindow, m.maxTokens, m.reasoning};
  });
  ua::Install();
  session::lease::PublishLeaseHealth();
  session::ensureDatabaseRecoveryHook();
  sdk::bootstrap::Install();
}

void stopBackgroundThreads() {
  session::lease::StopRuntimeLeaseThreads();
  session::StopDatabaseNoticeThreads();
}

}  // namespace

int Main(int argc, char** argv) {
  installStartupServices();
  // The auxiliary commands plug in here (cmd/quarn/aux_commands.hpp):
  //   hooks().addAuxiliaryCommands = AddAuxiliaryCommands;
  //   hooks().listRecentSessions = [](int n, const std::string& cwd) {
  //     return printRecentSessions(n, cwd); };
  //   SetSystemInitRunner([](const std::string& guidance, const cliFlags& flags) {
  //     return run({}, systemInitRunOptions(flags, guidance)); });
  // plus the friendly flag errors, the project-guide prompt and the update check (tree_hooks.hpp).
  const int code = executeRoot(argc, argv, run, acpUnavailable);
  stopBackgroundThreads();
  return code;
}

}  // namespace quarn::cli
