// Print mode's answer to SIGINT and SIGTERM, and to a reader that went away.
//
// Tool processes run in sessions of their own, so a Ctrl-C at the terminal never reaches
// them: quarn has to stop them itself. The first signal cancels the run's context, which
// kills the tool's process group and ends the run as cancelled, so that print mode can record
// the run and release the lease before the process exits with 128 + the signal number. A
// second signal ends the process at once. SIGPIPE is ignored for the rest of the process: a
// closed stdout turns into write errors, which the writers drop.
#pragma once

#include <memory>

#include "internal/util/context.hpp"

namespace quarn::cli {

/// Installs the handlers for its lifetime (at most one scope at a time; the previous
/// dispositions come back when it ends). Create and destroy it on one thread; Bind and
/// Received are safe from any thread.
class printSignalScope {
 public:
  printSignalScope();
  ~printSignalScope();
  printSignalScope(const printSignalScope&) = delete;
  printSignalScope& operator=(const printSignalScope&) = delete;

  /// A child of `parent` that is cancelled ("context canceled") when the first signal
  /// arrives, or at once when one already has. It lives on after the scope ends.
  Context Bind(const Context& parent);

  /// The first signal received in this scope; 0 when none.
  int Received() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

/// 128 + the first signal that a print run of this process received, or 0: the exit status
/// the process should end with.
int printSignalExitCode();

}  // namespace quarn::cli
