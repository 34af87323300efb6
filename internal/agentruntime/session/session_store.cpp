#include "internal/agentruntime/session/session_store.hpp"

#include <mutex>

#include "internal/dao/session_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/manager.hpp"

namespace quarn::agentruntime::session {
namespace {

std::mutex& opsMutex() {
  static std::mutex mu;
  return mu;
}

SessionStoreOps& installedOps() {
  static SessionStoreOps ops;
  return ops;
}

}  // namespace

void SetSessionStoreOps(SessionStoreOps ops) {
  std::lock_guard lock(opsMutex());
  installedOps() = std::move(ops);
}

SessionStoreOps GetSessionStoreOps() {
  SessionStoreOps ops;
  {
    std::lock_guard lock(opsMutex());
    ops = installedOps();
  }
  if (!ops.SetExpertBinding) {
    // The header is read from the sessions row, so a reload brings it up to date.
    ops.SetExpertBinding = [](quarn::session::Manager& manager,
                              const std::string& expert_id) -> Status {
      auto header = manager.GetHeader();
      if (!header) return Fail("initialized session manager is required");
      auto db = QUARN_TRY(dao::OpenRootDB(manager.GetSessionDir()));
      QUARN_TRY(dao::SessionDAO::UpdateSessionExpertID(db, manager.sessionTable(), header->ID,
                                                       expert_id));
      return manager.Reload();
    };
  }
  if (!ops.LoadSessionCapabilities) {
    ops.LoadSessionCapabilities = [](const std::string&, const std::string&)
        -> Result<std::optional<SessionCapabilities>> { return std::nullopt; };
  }
  if (!ops.SaveSessionCapabilities) {
    ops.SaveSessionCapabilities = [](const std::string&, const SessionCapabilities&) -> Status {
      return Fail("session capabilities store is not available");
    };
  }
  if (!ops.DeleteSessionWithMutation) {
    ops.DeleteSessionWithMutation = [](const std::string&, const std::string&,
                                       const quarn::session::lease::RuntimeLeaseGuard&) -> Status {
      return Fail("session deletion is not available");
    };
  }
  return ops;
}

}  // namespace quarn::agentruntime::session
