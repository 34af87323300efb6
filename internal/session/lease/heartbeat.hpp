// The lease heartbeat: one thread per sessions folder that, every 3 seconds, renews all
// leases the process holds there in one transaction and marks lost those another process
// has taken over. A renewal that keeps failing for its 16-second window counts as a failure
// and leaves the leases held; the next tick tries again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/session/lease/leases.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::session::lease {

/// Starts the folder's scheduler unless one is registered. Safe from any thread.
void ensureLeaseHeartbeatScheduler(const std::string& dir_key);

/// One renewal transaction of `leases` (all of folder `dir_key`): session id to rows changed.
[[nodiscard]] Result<std::map<std::string, std::int64_t>> renewLeaseBatchOnce(
    const Context& ctx, const std::string& dir_key,
    const std::vector<std::shared_ptr<runtimeLease>>& leases);

/// Stops every scheduler and joins its thread.
void StopLeaseHeartbeats();

namespace detail {
/// True while `dir_key` has a registered scheduler (for tests).
bool HasLeaseHeartbeatScheduler(const std::string& dir_key);
}  // namespace detail

}  // namespace quarn::session::lease
