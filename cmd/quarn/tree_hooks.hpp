// The seams where the auxiliary commands plug into the command tree and the spine. Each hook
// is optional: an absent one leaves the root working without that piece (see each comment).
// Set them once, before the tree runs, on the main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quarn/flags.hpp"
#include "internal/util/error.hpp"

namespace CLI {
class App;
}

namespace quarn::config {
struct Settings;
}

namespace quarn::cli {

struct treeHooks {
  /// Adds serve, a2a, doctor, systeminit, stats, pure, speedtest, knowledge-mcp and worktree.
  std::function<void(CLI::App& root, cliFlags& flags)> addAuxiliaryCommands;
  /// Prints the recent-sessions list (`--list-sessions`); absent gives a clear error.
  std::function<Status(int limit, const std::string& cwd)> listRecentSessions;
  /// The project-guide prompt of `systeminit` with the extra guidance.
  std::function<std::string(std::string_view extra)> projectGuidePrompt;
  /// Starts the background update check; `notify` takes one notice text.
  std::function<void(const config::Settings& settings, std::string version,
                     std::function<void(std::string)> notify)>
      checkInBackground;
};

/// The process's hooks (empty until someone sets them).
treeHooks& hooks();

/// A subcommand's action reports its outcome here (CLI11 callbacks return nothing); the
/// entry point prints a failure as "Error: " and the message and exits with status 1.
void reportCommandResult(Status status);
/// For a command that has already reported its failure in its own format: the entry point
/// exits with status 1 without printing it again.
void silenceErrorPrinting();

}  // namespace quarn::cli
