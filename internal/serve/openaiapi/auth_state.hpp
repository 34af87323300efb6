// What the authentication layers remember between requests: the web UI cookies that were
// logged out before they expired, and the failed credentials of each peer, which slow that
// peer's next attempts down. Both are bounded; both are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace quarn::serve::openaiapi {

using SystemTime = std::chrono::system_clock::time_point;

/// Logged-out cookies, by the SHA-256 of their nonce, each until the cookie would have
/// expired anyway. Kept in a private file (when a path is given) so that a restart does not
/// bring a logged-out cookie back; entries past their expiry are dropped on every change, and
/// at most kMaxEntries are kept (the soonest to expire go first).
class WebUILogouts {
 public:
  static constexpr size_t kMaxEntries = 4096;

  /// Reads `path` (empty: memory only). A file that cannot be read or parsed is reported
  /// with one warning line and started over.
  explicit WebUILogouts(std::string path);

  /// Records a logged-out nonce. Errors: the file writer's (the entry stays in memory).
  [[nodiscard]] Status Revoke(const std::string& nonce_id, SystemTime expires, SystemTime now);
  bool IsRevoked(const std::string& nonce_id, SystemTime now) const;

 private:
  void PruneLocked(SystemTime now);
  const std::string path_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t> expires_;  // guarded by mu_: nonce id -> Unix seconds
};

/// Failed credentials per peer address. Four failures cost nothing; from the fifth on, the
/// peer must wait before its next attempt is looked at, twice as long after each further
/// failure (1 s, 2 s, 4 s, ... up to kMaxWait). A success does not clear the count (on
/// loopback every local client is one peer, and the user's own successes must not let a
/// guesser go on at full speed); a peer that has not failed for kForgetAfter starts afresh.
/// At most kMaxPeers are tracked; the one whose last failure is oldest goes first.
class AuthFailureThrottle {
 public:
  static constexpr int kFreeFailures = 4;
  static constexpr std::chrono::seconds kMaxWait{60};
  static constexpr std::chrono::minutes kForgetAfter{15};
  static constexpr size_t kMaxPeers = 4096;

  /// How long `peer` must still wait before an attempt is looked at; none when it may try.
  std::optional<std::chrono::seconds> Wait(const std::string& peer, SystemTime now) const;
  void Failed(const std::string& peer, SystemTime now);

 private:
  struct Peer {
    int failures = 0;
    SystemTime last{};
    SystemTime until{};
  };
  mutable std::mutex mu_;
  std::map<std::string, Peer> peers_;  // guarded by mu_
};

/// The state the authentication layers of one server share.
struct WebUIAuthState {
  std::shared_ptr<WebUILogouts> logouts;
  std::shared_ptr<AuthFailureThrottle> throttle;
  /// A fresh state; logouts kept in `logout_path` (empty: memory only).
  static std::shared_ptr<WebUIAuthState> New(std::string logout_path = {});
};

}  // namespace quarn::serve::openaiapi
