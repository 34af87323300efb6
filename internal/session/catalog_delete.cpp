/*
 * Deletes one session in a fixed order: the handle path is resolved to a session id, the guard's
 * binding is compared with that id and folder, and only then is a transaction opened. Inside it
 * the lease is checked once more against the database, the rows are deleted and the commit is
 * announced to the lease code. The handle file goes last, once the rows are durably gone. Each
 * step returns at its first error, so a refusal before the commit leaves both rows and file in
 * place.
 */
#include "internal/session/catalog_delete.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "internal/dao/sessions_db.hpp"
#include "internal/platform/platform.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/lease/identity.hpp"
#include "internal/session/lease/session_end.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::session {
namespace {

// Each name here is spliced into a DELETE that filters on session_id, so a listed table must have
// that column. The array size is written out: a size larger than the list would leave empty names
// and produce malformed SQL.
constexpr std::array<std::string_view, 26> kPerSessionTables = {
    "runtime_submissions",
    "input_resource_events",
    "session_run_recoveries",
    "delivery_intents",
    "input_resources",
    "session_attachments",
    "session_execution_intents",
    "session_run_events",
    "session_runs",
    "session_capability_events",
    "session_capabilities",
    "session_esm_objectives",
    "session_esm_guidance",
    "session_metadata",
    "conversation_turns",
    "session_runtime_leases",
    "cron_jobs",
    "response_items",
    "tool_execution_records",
    "response_runs",
    "response_session_state",
    "response_turns",
    "session_channel_tool_generations",
    "session_channel_tools",
    "api_default_sessions",
    "entries",
};

// Table names come only from kPerSessionTables; the session id is always bound.
Status DeleteSessionRows(db::Executor& ex, std::string_view session_id) {
  // The id is bound twice because the session may be either side of a fork.
  QUARN_TRY(ex.Exec(
      "DELETE FROM session_fork_requests WHERE source_session_id = ? OR child_session_id = ?",
      {session_id, session_id}));
  // Must run before the loop below: the subquery finds the operations through delivery_intents,
  // which the loop empties. Run afterwards it would match nothing and leave orphaned rows.
  QUARN_TRY(
      ex.Exec("DELETE FROM delivery_operations WHERE intent_id IN "
              "(SELECT id FROM delivery_intents WHERE session_id = ?)",
              {session_id}));
  // Same order constraint, here through session_attachments.
  QUARN_TRY(
      ex.Exec("DELETE FROM attachment_deliveries WHERE attachment_id IN "
              "(SELECT id FROM session_attachments WHERE session_id = ?)",
              {session_id}));
  for (std::string_view table : kPerSessionTables) {
    QUARN_TRY(ex.Exec("DELETE FROM " + std::string(table) + " WHERE session_id = ?", {session_id}));
  }
  QUARN_TRY(ex.Exec("DELETE FROM sessions WHERE id = ?", {session_id}));
  return Ok();
}

// The prefix covers names that would pass the extension check, such as "sessions.db-wal.db"; a
// name like "sessions.db2.db" does not match.
bool IsSharedDatabaseName(std::string_view name) {
  return name == "sessions.db" || name.starts_with("sessions.db-");
}

}  // namespace

std::span<const std::string_view> perSessionTables() { return kPerSessionTables; }

Result<deleteTarget> deleteSessionTarget(std::string_view handle_path,
                                         std::string_view session_dir) {
  // Kept as given, not resolved, since the error message below shows it.
  const std::string dir_given =
      session_dir.empty() ? platform::SessionDir() : std::string(session_dir);
  Result<std::string> handle = Abs(handle_path);
  if (!handle) return Fail(Errorf("resolve session path: %w", handle.error()));
  Result<std::string> dir = Abs(dir_given);
  if (!dir) return Fail(Errorf("resolve session dir: %w", dir.error()));
  // Compares whole path components: for folder /s, the handle /s/../x.db resolves to /x.db and
  // gives "../x.db", which is refused, while /s/sub/x.db gives "sub/x.db" and passes.
  Result<std::string> rel = Rel(*dir, *handle);
  if (!rel || *rel == ".." || rel->starts_with("../")) {
    return Fail(Sprintf("session path %s is outside session directory %s", handle_path, dir_given));
  }
  const std::string name = Base(*handle);
  if (Ext(name) != ".db") return Fail(Sprintf("session path %s is not a .db file", handle_path));
  if (IsSharedDatabaseName(name)) {
    return Fail(
        Sprintf("refusing to delete shared SQLite database %s as a session handle", handle_path));
  }
  deleteTarget target{.handle = *handle};
  // An id held in the file wins over the file name; the name is used only when the file yields
  // none. A read error ends the call instead of falling back to the name.
  std::optional<std::string> held = QUARN_TRY(readHandleFileID(*handle));
  target.session_id = held ? std::move(*held) : sessionFileID(*handle);
  return target;
}

Status deleteSessionDataTx(db::Tx* tx, std::string_view session_id) {
  if (tx == nullptr) return Fail("delete session transaction is nil");
  return DeleteSessionRows(*tx, session_id);
}

Status removeSessionHandle(std::string_view path) {
  const std::string file(path);
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link counts as existing even when its target is
  // gone, and unlink then removes the link and not the target.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(ErrnoError("stat", file, errno));
  }
  if (::unlink(file.c_str()) != 0) return Fail(ErrnoError("remove", file, errno));
  return Ok();
}

Status DeleteSessionWithMutation(std::string_view handle_path, std::string_view session_dir,
                                 const lease::RuntimeLeaseGuard* guard) {
  const deleteTarget target = QUARN_TRY(deleteSessionTarget(handle_path, session_dir));
  const std::string dir = session_dir.empty() ? platform::SessionDir() : std::string(session_dir);
  const std::string& id = target.session_id;

  // Precheck: only the caller's own mutation lease on this session of this database counts.
  if (guard == nullptr) return Fail(lease::ErrRuntimeLeaseLost);
  const lease::RuntimeLeaseBinding binding = guard->Binding();
  // The run id must be empty too: a lease bound to a run does not qualify, even for the right
  // session and database.
  if (binding.SessionID != id || binding.Purpose != lease::kPurposeMutation ||
      !binding.RunID.empty() || binding.DatabaseIdentity != lease::runtimeDatabaseIdentity(dir)) {
    return Fail(lease::ErrRuntimeLeaseLost);
  }

  // A handle whose log lives in another database than the lease's (a handle in a plain
  // subfolder) would delete rows the lease does not fence.
  const std::string db_path = resolveDBPath(target.handle);
  if (CleanPath(db_path) != binding.DatabaseIdentity) return Fail(lease::ErrRuntimeLeaseLost);

  db::Database database = QUARN_TRY(dao::cachedDB(db_path));
  const Context ctx = Context::Background();
  Result<db::Tx> begun = database.BeginTx(ctx);
  if (!begun) return Fail(Errorf("begin deleting session %s: %w", id, begun.error()));
  db::Tx& tx = *begun;  // rolled back by its destructor on every early return
  // The guard's binding is only this process's view; the lease row may have changed owner since.
  // This has to precede the deletes, because session_runtime_leases is among the tables they
  // clear.
  if (Result<lease::RuntimeLeaseBinding> valid = lease::validateRuntimeLeaseBindingTxContext(
          ctx, tx, dir, id, "", lease::kPurposeMutation);
      !valid) {
    return Fail(Errorf("validate deletion lease for session %s: %w", id, valid.error()));
  }
  QUARN_TRY(deleteSessionDataTx(&tx, id));
  // Opened just before the commit and closed right after it with the outcome, failure included. An
  // early return between these calls would leave the deletion begun but never ended.
  auto ending = lease::beginSessionDeletion(dir, binding);
  Status committed = tx.Commit();
  lease::endSessionDeletion(ending, committed.has_value());
  if (!committed) return Fail(Errorf("commit deleting session %s: %w", id, committed.error()));
  // Unlinking before the commit could lose the handle of a session whose rows were then rolled
  // back.
  return removeSessionHandle(target.handle);
}

}  // namespace quarn::session
