// The end of a lease whose session is deleted under it: the deletion removes the lease's own
// row, which is the lease ending, not a loss.
#pragma once

#include <memory>
#include <string_view>

#include "internal/session/lease/guards.hpp"
#include "internal/session/lease/leases.hpp"

namespace quarn::session::lease {

/// Call before committing the deletion of the binding's session in `session_dir`: until
/// endSessionDeletion, a renewal that finds the row gone does not mark the lease lost. The
/// held lease of the binding, or null when this process holds none.
std::shared_ptr<runtimeLease> beginSessionDeletion(std::string_view session_dir,
                                                   const RuntimeLeaseBinding& binding);
/// After the commit (or its failure): a deleted session's lease is released, forgotten and
/// announced "released", never "lost"; otherwise the lease goes on as before.
void endSessionDeletion(const std::shared_ptr<runtimeLease>& lease, bool deleted);

}  // namespace quarn::session::lease
