// The identity locks of the IM channels: serialise the binding, unbinding, moving and
// rotation of one chat conversation inside the process. Other processes are kept apart by
// the runtime leases.
#pragma once

#include "internal/session/lease/named_locks.hpp"

namespace quarn::session {

using IdentityLocks = lease::IdentityLocks;
using lease::NewIdentityLocks;

}  // namespace quarn::session
