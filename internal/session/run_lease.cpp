/*
 * Guards run writes by looking for a lease row of the session inside the caller's transaction. The
 * plain check passes when the session has no such row and fails with the one shared lease-lost
 * error when it has. Binding requires both ids, runs the same check and, on success, hands back an
 * empty binding, which marking accepts without doing anything.
 */
#include "internal/session/run_lease.hpp"

namespace quarn::session {
namespace {

// This process holds no runtime leases yet: any lease row belongs to someone else.
const ErrorKind kLeaseLost{"session runtime lease was lost"};

// Step() tells whether a row came back, so this is a pure existence test: the row's state and
// owner are not read.
Result<bool> LeaseRowExists(const Context& ctx, db::Tx& tx, std::string_view session_id) {
  db::Statement st = QUARN_TRY(tx.Query(
      ctx, "SELECT 1 FROM session_runtime_leases WHERE session_id = ? LIMIT 1", {session_id}));
  return QUARN_TRY(st.Step());
}

}  // namespace

const ErrorKind& RunLeaseLostError() { return kLeaseLost; }

Status checkRunLeaseTx(const Context& ctx, db::Tx& tx, std::string_view /*session_dir*/,
                       std::string_view session_id) {
  if (QUARN_TRY(LeaseRowExists(ctx, tx, session_id))) return Fail(kLeaseLost);
  return Ok();
}

Result<BoundRunLease> bindRunLeaseTx(const Context& ctx, db::Tx& tx, std::string_view session_dir,
                                     std::string_view session_id, std::string_view run_id) {
  if (session_id.empty() || run_id.empty()) {
    return Fail("runtime lease binding requires transaction, session ID, and run ID");
  }
  QUARN_TRY(checkRunLeaseTx(ctx, tx, session_dir, session_id));
  return BoundRunLease{};
}

void markRunLeaseBound(const BoundRunLease& /*bound*/, std::string_view /*run_id*/) {}

Status checkRunLeaseBindingTx(const Context& ctx, db::Tx& tx, std::string_view session_dir,
                              std::string_view session_id, std::string_view /*run_id*/,
                              std::string_view /*purpose*/) {
  QUARN_TRY(checkRunLeaseTx(ctx, tx, session_dir, session_id));
  return Fail(kLeaseLost);
}

}  // namespace quarn::session
