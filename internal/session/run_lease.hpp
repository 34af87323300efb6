// How the run stores fence their writes with the session's runtime lease: the check inside
// a write transaction, the binding of the lease to a new run, and the binding check of
// recovery writes. One narrow seam over the lease layer, so that every store asks the same
// questions in the same way.
#pragma once

#include <memory>
#include <string_view>

#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::session {

/// The error every fenced write fails with when this process no longer holds the lease
/// ("session runtime lease was lost"); compared by identity.
const ErrorKind& RunLeaseLostError();

/// Inside `tx`: a session without a lease row passes; otherwise the row must be "active" and
/// held by this process with the same owner, token hash and epoch, else the lease-lost error.
[[nodiscard]] Status checkRunLeaseTx(const Context& ctx, db::Tx& tx, std::string_view session_dir,
                                     std::string_view session_id);

/// The lease a creation transaction bound to its run (empty when none was held). Marked on
/// the in-memory lease only after the transaction committed.
struct BoundRunLease {
  std::shared_ptr<void> lease;
};

/// Inside `tx`: binds this process's lease of the session to `run_id` (purpose "execution").
/// Errors: the lease layer's (lost, purpose denied, run mismatch, missing arguments).
[[nodiscard]] Result<BoundRunLease> bindRunLeaseTx(const Context& ctx, db::Tx& tx,
                                                   std::string_view session_dir,
                                                   std::string_view session_id,
                                                   std::string_view run_id);
/// After the commit: records the binding in the in-memory lease (nothing for an empty one).
void markRunLeaseBound(const BoundRunLease& bound, std::string_view run_id);

/// Inside `tx`: the plain check, then this process's binding of the session's lease must
/// exist with `purpose` and `run_id`, in memory and in the row.
[[nodiscard]] Status checkRunLeaseBindingTx(const Context& ctx, db::Tx& tx,
                                            std::string_view session_dir,
                                            std::string_view session_id, std::string_view run_id,
                                            std::string_view purpose);

}  // namespace quarn::session
