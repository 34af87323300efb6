// The interactive launch: the terminal UI over the assembled runtime, the update notice,
// the database-rebuild notices, and the reload into a fresh process.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cmd/quarn/run_options.hpp"
#include "cmd/quarn/runtime_setup.hpp"
#include "internal/config/settings.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/error.hpp"

namespace quarn::cli {

/// What the start-up spine hands to the terminal UI.
struct interactiveInputs {
  std::shared_ptr<provider::Provider> provider;
  std::string providerName;
  provider::ModelPtr model;
  std::shared_ptr<const config::Settings> settings;
  bool createdDefaultConfig = false;
  std::string globalSettingsPath;
  /// May be null: the first prompt then makes the session.
  std::shared_ptr<session::Manager> manager;
  std::string sessionNotice;
  std::string maintenanceNotice;
  std::string contextFiles;
  std::string mode;
  runOptions opts;
  /// The runtime set-up; its clean-up runs before a reload.
  runtimeSetup* setup = nullptr;
};

/// Runs the terminal UI until it quits. Errors: "run TUI: %w", "close session databases
/// before reload: %w", and those of reexecFresh. On a reload it does not return on success.
Status runInteractive(const interactiveInputs& in);

/// The non-empty among the maintenance notice, the context-files block, the session notice
/// and the default-configuration note, joined by line feeds.
std::string buildInitialMessage(const interactiveInputs& in);

/// Runs this executable again with the session-selecting arguments dropped and exits with
/// its status. Returns only on failure.
Status reexecFresh();

/// On a start in a project whose files carry keys that count only for a trusted project and
/// are not trusted yet, asks once in a dialog; a yes records them trusted before the settings
/// are read, a no leaves them ignored (the loader warns). Nothing without a terminal.
/// Errors: "run trust dialog: %w", "trust project: %w".
Status askProjectTrust();

/// Starts the background update check unless the settings turn it off.
void startUpdateCheck(const config::Settings& settings, std::function<void(std::string)> notify);

}  // namespace quarn::cli
