// The lease rows in state "active" of a sessions folder, for the database reset, which
// refuses while a run holds one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session::lease {

struct ActiveRuntimeLease {
  std::string SessionID;
  std::string OwnerID;
  std::int64_t OwnerPID = 0;
  std::string OwnerKind;
  std::string RunID;
  std::string Purpose;
  Time ExpiresAt;  // local zone

  /// "session s1 holds an active execution lease owned by process (pid 42), run r1, still
  /// renewing (expires in 14s)"; the run and expiry parts only when they apply.
  std::string Describe() const;
  /// The same at the given time (for tests).
  std::string DescribeAt(const Time& now) const;
};

/// Every "active" row (expired ones too) by session id, read through a separate read-only
/// connection; empty without a sessions.db. Errors: "inspect session leases: %w", "list
/// active session leases: %w".
[[nodiscard]] Result<std::vector<ActiveRuntimeLease>> ActiveRuntimeLeases(
    std::string_view session_dir);

}  // namespace quarn::session::lease
