/*
 * Fills the hub's table of session operations with lambdas over the sessions database and the
 * session catalogue. The lambdas capture nothing, so each call works purely from the directory,
 * manager or guard it is given. Capability rows pass through a converter in each direction, which
 * keeps the catalogue's struct out of the hub's interface.
 */
#include "internal/agentruntime/session/session_store.hpp"

#include "internal/dao/session_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/capabilities.hpp"
#include "internal/session/catalog_delete.hpp"
#include "internal/session/manager.hpp"

namespace quarn::agentruntime::session {
namespace {

// DelegateMode here is Delegate on the hub's side. A field added to the structs must be added to
// both converters, or it silently takes its default on a load or save.
SessionCapabilities fromCatalogCapabilities(const quarn::session::SessionCapabilities& row) {
  SessionCapabilities out;
  out.SessionID = row.SessionID;
  out.Mode = row.Mode;
  out.DisplayMode = row.DisplayMode;
  out.Browser = row.Browser;
  out.WebSearch = row.WebSearch;
  out.Delegate = row.DelegateMode;
  out.MultiAgent = row.MultiAgent;
  out.Workflows = row.Workflows;
  out.A2AMaster = row.A2AMaster;
  out.UpdatedAt = row.UpdatedAt;
  return out;
}

quarn::session::SessionCapabilities toCatalogCapabilities(const SessionCapabilities& row) {
  quarn::session::SessionCapabilities out;
  out.SessionID = row.SessionID;
  out.Mode = row.Mode;
  out.DisplayMode = row.DisplayMode;
  out.DelegateMode = row.Delegate;
  out.MultiAgent = row.MultiAgent;
  out.Workflows = row.Workflows;
  out.WebSearch = row.WebSearch;
  out.Browser = row.Browser;
  out.A2AMaster = row.A2AMaster;
  out.UpdatedAt = row.UpdatedAt;
  return out;
}

}  // namespace

SessionStoreOps CatalogSessionStoreOps() {
  SessionStoreOps ops;
  // The header is read from the sessions row, so a reload brings it up to date.
  ops.SetExpertBinding = [](quarn::session::Manager& manager,
                            const std::string& expert_id) -> Status {
    auto header = manager.GetHeader();
    // The session ID for the update comes from the header, so nothing can be written before the
    // manager has one.
    if (!header) return Fail("initialized session manager is required");
    auto db = QUARN_TRY(dao::OpenRootDB(manager.GetSessionDir()));
    QUARN_TRY(
        dao::SessionDAO::UpdateSessionExpertID(db, manager.sessionTable(), header->ID, expert_id));
    return manager.Reload();
  };
  ops.LoadSessionCapabilities =
      [](const std::string& session_dir,
         const std::string& session_id) -> Result<std::optional<SessionCapabilities>> {
    auto row = QUARN_TRY(quarn::session::LoadSessionCapabilities(session_dir, session_id));
    // A session with no stored row is a success with an empty optional, distinct from a load
    // error.
    if (!row) return std::optional<SessionCapabilities>{};
    return std::optional<SessionCapabilities>(fromCatalogCapabilities(*row));
  };
  ops.SaveSessionCapabilities = [](const std::string& session_dir,
                                   const SessionCapabilities& row) -> Status {
    return quarn::session::SaveSessionCapabilities(session_dir, toCatalogCapabilities(row));
  };
  ops.DeleteSessionWithMutation = [](const std::string& session_dir, const std::string& handle_path,
                                     const quarn::session::lease::RuntimeLeaseGuard& guard) {
    // The catalogue function takes the path before the directory, the reverse of this lambda; both
    // are strings here, so a swap would still compile.
    return quarn::session::DeleteSessionWithMutation(handle_path, session_dir, &guard);
  };
  return ops;
}

}  // namespace quarn::agentruntime::session
