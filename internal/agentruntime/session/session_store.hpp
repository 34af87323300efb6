// What the hub needs of the session catalogue beyond the session log: the persisted expert
// binding, the capabilities row and deletion under a mutation lease. The composition root fills
// them from the session catalogue (CatalogSessionStoreOps).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {
class Manager;
namespace lease {
class RuntimeLeaseGuard;
}
}  // namespace quarn::session

namespace quarn::agentruntime::session {

/// The stored capability choices of a session.
struct SessionCapabilities {
  std::string SessionID;
  std::string Mode;
  std::string DisplayMode;
  bool Browser = false;
  bool WebSearch = false;
  bool Delegate = false;
  bool MultiAgent = false;
  bool Workflows = false;
  bool A2AMaster = false;
  Time UpdatedAt;
};

struct SessionStoreOps {
  /// Writes the session's expert id into the sessions table and its header.
  std::function<Status(quarn::session::Manager& manager, const std::string& expert_id)>
      SetExpertBinding;
  std::function<Result<std::optional<SessionCapabilities>>(const std::string& session_dir,
                                                           const std::string& session_id)>
      LoadSessionCapabilities;
  std::function<Status(const std::string& session_dir, const SessionCapabilities& row)>
      SaveSessionCapabilities;
  /// Deletes the session of `handle_path` while the caller holds `guard`.
  std::function<Status(const std::string& session_dir, const std::string& handle_path,
                       const quarn::session::lease::RuntimeLeaseGuard& guard)>
      DeleteSessionWithMutation;
};

/// The operations over the session catalogue in the sessions database, every member filled.
SessionStoreOps CatalogSessionStoreOps();

}  // namespace quarn::agentruntime::session
