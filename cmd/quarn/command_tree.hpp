// The command tree: the root command with its flags, `acp`, `systeminit`, and the entry point
// that executes the tree, closes the databases and turns the outcome into an exit status.
// CLI11 stays inside the .cpp files.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quarn/flags.hpp"
#include "cmd/quarn/run_options.hpp"
#include "internal/acp/server/run_options.hpp"
#include "internal/util/error.hpp"

namespace quarn::cli {

/// The ACP server's options record.
using acpRunOptions = acp::server::RunOptions;

/// The ACP server reports failures before `initialize` itself; errors of this kind are not
/// printed again.
inline const ErrorKind kACPStartupError{"acp start-up error"};

using runAction = std::function<Status(const std::vector<std::string>& args, runOptions opts)>;
using acpRunAction = std::function<Status(const acpRunOptions& opts)>;

/// "quarn" when the base name of `argv0` starts with "quarn", else "loomcrafts" (also for an
/// empty program path).
std::string cliUseName(std::string_view argv0);

/// The first valid positive duration of the flag value, then the environment variable
/// (each trimmed); zero when neither gives one.
std::chrono::nanoseconds resolveACPTimeout(std::string_view flag_value, const char* env_name);
acpRunOptions acpOptions(const cliFlags& flags);

/// The root's action after argument validation: the one-shot flags, else the spine.
Status runCLICommand(const std::vector<std::string>& args, const cliFlags& flags,
                     const runAction& run);

/// The process's version text, read once.
const std::string& buildVersion();

/// Builds the tree, executes it with `argv` and closes the cached databases. Returns the exit
/// status: 0 on success, 1 for any error (already printed on stderr). `run` and `acp` are the
/// start-up spine and the ACP server.
int executeRoot(int argc, char** argv, const runAction& run, const acpRunAction& acp);

/// The whole process: start-up services, executeRoot with the real spine, shutdown of the
/// background threads. main() returns what this returns.
int Main(int argc, char** argv);

}  // namespace quarn::cli
