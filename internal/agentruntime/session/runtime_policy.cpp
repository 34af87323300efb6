// The session runtime's view of its source and execution policy.
#include <mutex>

#include "internal/agentruntime/session/runtime.hpp"
#include "internal/agentruntime/session/session_source.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::session {
namespace {

// Snapshot of what policy resolution needs, copied under the runtime's shared lock so that
// resolving can run after the lock is released. The shared_ptr copy keeps the manager alive even
// if the runtime drops or replaces its own in the meantime.
struct PolicyView {
  SourceCandidates candidates;
  std::string default_mode;
  std::shared_ptr<quarn::session::Manager> manager;
};

}  // namespace

std::pair<PolicyResolution, std::optional<Error>> SessionRuntime::ResolvePolicy(
    std::string_view current_mode, std::string_view requested_mode,
    std::string_view default_mode) const {
  if (auto open = ensureOpen(); !open) return {{}, open.error()};
  PolicyView view;
  {
    std::shared_lock lock(mu_);
    // The runtime's own source wins and the policy's is only the fallback: with source_ "tui" and
    // policy_.Source "cli", Current is "tui".
    view.candidates.Current = source_.empty() ? policy_.Source : source_;
    view.candidates.Requested = entry_source_;
    // The caller's default counts only while the policy has no DefaultMode of its own.
    view.default_mode = policy_.DefaultMode.empty() ? std::string(default_mode) : policy_.DefaultMode;
    view.manager = manager_;
  }
  return resolveManagerPolicy(view.manager.get(), view.candidates, current_mode, requested_mode,
                              view.default_mode);
}

Result<ExecutionPolicy> SessionRuntime::resolvedExecutionPolicy(
    std::string_view fallback_default_mode) const {
  PolicyView view;
  {
    std::shared_lock lock(mu_);
    view.candidates.Current = source_.empty() ? policy_.Source : source_;
    view.candidates.Requested = entry_source_;
    view.default_mode =
        policy_.DefaultMode.empty() ? std::string(fallback_default_mode) : policy_.DefaultMode;
    view.manager = manager_;
  }
  // Blank current and requested modes leave the sources, the manager and the default mode as the
  // only inputs here.
  auto [resolved, err] =
      resolveManagerPolicy(view.manager.get(), view.candidates, "", "", view.default_mode);
  if (err) return Fail(*err);
  return PolicyFor(resolved.Resolution.Source, std::string(TrimSpace(view.default_mode)));
}

}  // namespace quarn::agentruntime::session
