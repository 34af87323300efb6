// The start-up spine of the root command and of systeminit: settings, work directory,
// context-file notice, provider/model/mode/thinking resolution, session selection, the
// runtime, then print mode or the interactive launch.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/quarn/run_options.hpp"
#include "internal/config/settings.hpp"
#include "internal/contextfiles/context_files.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/error.hpp"

namespace quarn::cli {

/// Runs once per process on the main thread. Errors come back to the command layer.
Status run(const std::vector<std::string>& args, runOptions opts);

/// Applies the debug and verbose switches (environment, settings loader, debug endpoint).
void initRunEnvironment(const runOptions& opts);

/// Writes `text` to stderr as it stands, unbuffered by the logger. Any thread.
void writeStderr(const std::string& text);

/// Provider name, model id, mode and thinking level of the flags and settings.
struct resolvedChoice {
  std::string provider;
  std::string model;
  std::string mode;
  std::string thinking;
};
resolvedChoice resolveChoice(const runOptions& opts, const config::Settings& settings);

/// A systeminit request becomes a yolo print run of the project-guide prompt.
void applySystemInit(std::vector<std::string>& args, runOptions& opts, resolvedChoice& choice);

/// The session selected or created for the run, and its notice. The manager may be null.
struct sessionSelection {
  std::shared_ptr<session::Manager> manager;
  std::string notice;
};
Result<sessionSelection> setupSession(const std::string& work_dir,
                                      const config::Settings& settings, const runOptions& opts);
std::string continuingSessionInfo(const session::Manager& manager);

std::string loadContextFiles(const std::string& work_dir, const config::Settings& settings,
                             const std::string& rule_content);
std::string formatContextFilesInfo(const contextfiles::LoadResult& result,
                                   const std::string& work_dir, const std::string& rule_content);
void appendRuleFileInfo(std::string& text, const std::string& work_dir,
                        const std::string& rule_content);

/// The database rebuilds and index repairs recorded since the last call, as one notice;
/// empty when there is nothing to report.
std::string databaseMaintenanceNotice();

}  // namespace quarn::cli
