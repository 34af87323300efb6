// The auxiliary commands hung into the command tree: doctor, systeminit, stats, pure,
// speedtest, knowledge-mcp serve, worktree, a2a and serve, with their flags and actions, and
// the root's --list-sessions printing.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cmd/quarn/flags.hpp"
#include "cmd/quarn/serve_cmd.hpp"
#include "internal/util/error.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace quarn::cli {

/// Thrown by an auxiliary command's action when it fails; the entry point prints
/// "Error: " and the message on stderr and exits with status 1.
class AuxCommandError : public std::runtime_error {
 public:
  explicit AuxCommandError(Error err) : std::runtime_error(err.message()), error_(std::move(err)) {}
  const Error& error() const { return error_; }

 private:
  Error error_;
};

/// `systeminit` hands its guidance (the positional words joined by single spaces) to the
/// start-up spine through this runner; the provider and model flags are already in the flag
/// record.
using SystemInitRunner = std::function<Status(const std::string& guidance, const cliFlags& flags)>;

/// What the auxiliary commands hand work to outside their own code, chosen by the program's
/// wiring (entry.cpp). The session services (worktrees, attachment reclaim) come from the
/// composition root, which each command calls with its loaded settings.
struct CommandServices {
  SystemInitRunner SystemInit;
  ServeRunner Serve;
  KnowledgeMCPRunner KnowledgeMCP;
};

/// Adds the subcommands in the tree's order (serve, a2a, doctor, systeminit, stats, pure,
/// speedtest, knowledge-mcp, worktree) to `root`. Flags of systeminit and serve bind to
/// `flags`, which must outlive the tree. Actions run during parsing on the main thread.
void AddAuxiliaryCommands(CLI::App& root, cliFlags& flags, CommandServices services);

/// The root's `--list-sessions` answer (to stdout).
Status printRecentSessions(std::int64_t limit, std::string_view cwd_filter);

}  // namespace quarn::cli
