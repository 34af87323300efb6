/*
 * Each class here is one map behind one mutex, and a lookup compares a stored end time with the
 * `now` the caller passes, so no method reads the clock itself. The logout list is read from disk
 * once, in the constructor, and Revoke rewrites the whole file after each change. The throttle
 * lives in memory only: Failed sets the deadline that Wait later reads.
 */
#include "internal/serve/openaiapi/auth_state.hpp"

#include <algorithm>
#include <vector>

#include "internal/util/files.hpp"
#include "internal/util/json.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::openaiapi {

namespace {

int64_t UnixSeconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Takes no lock, since no other thread can hold the object yet. Entries already expired are loaded
// too; IsRevoked ignores them and the next Revoke prunes them.
WebUILogouts::WebUILogouts(std::string path) : path_(std::move(path)) {
  if (path_.empty()) return;
  auto text = ReadFile(path_);
  if (!text) {
    // A missing file means nothing was stored yet, so it gives no warning.
    if (!IsError(text.error(), kNotExist)) {
      log::Warn("serve", Sprintf("read web UI logouts %s: %s", path_, text.error().message()));
    }
    return;
  }
  auto doc = ParseJSON(*text);
  const ordered_json* list = doc && doc->is_object() ? FindKeyFold(*doc, "revoked") : nullptr;
  if (!list || !list->is_object()) {
    log::Warn("serve", Sprintf("web UI logouts %s are not readable; starting over", path_));
    return;
  }
  for (const auto& [id, until] : list->items()) {
    if (auto secs = GetInt(until)) expires_[id] = *secs;
  }
}

void WebUILogouts::PruneLocked(SystemTime now) {
  const int64_t now_secs = UnixSeconds(now);
  std::erase_if(expires_, [&](const auto& entry) { return entry.second <= now_secs; });
  if (expires_.size() <= kMaxEntries) return;
  // Pairs with the expiry first sort by time, then by id. With 4098 entries left, the loop erases
  // indexes 0 and 1, the two that expire soonest.
  std::vector<std::pair<int64_t, std::string>> by_expiry;
  for (const auto& [id, until] : expires_) by_expiry.emplace_back(until, id);
  std::sort(by_expiry.begin(), by_expiry.end());
  for (size_t i = 0; i + kMaxEntries < by_expiry.size(); ++i) expires_.erase(by_expiry[i].second);
}

Status WebUILogouts::Revoke(const std::string& nonce_id, SystemTime expires, SystemTime now) {
  std::lock_guard lock(mu_);
  expires_[nonce_id] = UnixSeconds(expires);
  PruneLocked(now);
  if (path_.empty()) return Ok();
  ordered_json list = ordered_json::object();
  for (const auto& [id, until] : expires_) list[id] = until;
  // Written under the lock, so that two logouts never store an older list last.
  return WritePrivateFile(path_, WriteJSON(ordered_json{{"revoked", std::move(list)}}, kIndentedJSON),
                          /*sync=*/true);
}

bool WebUILogouts::IsRevoked(const std::string& nonce_id, SystemTime now) const {
  std::lock_guard lock(mu_);
  auto it = expires_.find(nonce_id);
  // The strict comparison matches PruneLocked: an entry whose second equals now no longer counts.
  return it != expires_.end() && it->second > UnixSeconds(now);
}

std::optional<std::chrono::seconds> AuthFailureThrottle::Wait(const std::string& peer,
                                                              SystemTime now) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(peer);
  if (it == peers_.end() || now >= it->second.until) return std::nullopt;
  // Rounded up, so that 1.2 s left is reported as 2 s and a peer that waits as told is not early.
  auto left = std::chrono::ceil<std::chrono::seconds>(it->second.until - now);
  return std::max(left, std::chrono::seconds(1));
}

void AuthFailureThrottle::Failed(const std::string& peer, SystemTime now) {
  std::lock_guard lock(mu_);
  // Only an unknown peer needs room; a known one updates its own entry and evicts nobody.
  if (!peers_.contains(peer) && peers_.size() >= kMaxPeers) {
    auto idlest = std::min_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
      return a.second.last < b.second.last;
    });
    peers_.erase(idlest);
  }
  Peer& p = peers_[peer];
  if (p.failures > 0 && now - p.last >= kForgetAfter) p = Peer{};
  // The cap keeps the counter from overflowing and lies far above the count where the wait stops
  // growing.
  p.failures = std::min(p.failures + 1, 64);
  p.last = now;
  int over = p.failures - kFreeFailures;
  if (over <= 0) return;
  std::chrono::seconds wait = kMaxWait;
  // The fifth failure gives over = 1 and 1 s, the tenth 32 s; the eleventh would give 64 s and is
  // cut to 60. Beyond 16 the shift is skipped, which keeps it in range.
  if (over <= 16) wait = std::min(kMaxWait, std::chrono::seconds(int64_t{1} << (over - 1)));
  p.until = now + wait;
}

std::shared_ptr<WebUIAuthState> WebUIAuthState::New(std::string logout_path) {
  auto state = std::make_shared<WebUIAuthState>();
  state->logouts = std::make_shared<WebUILogouts>(std::move(logout_path));
  state->throttle = std::make_shared<AuthFailureThrottle>();
  return state;
}

}  // namespace quarn::serve::openaiapi
