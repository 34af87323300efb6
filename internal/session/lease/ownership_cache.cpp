/*
 * Keeps one process-wide table of which instance owns which session, fed by bus notifications and
 * by database reads. A notification passes a type and key check, then the sequence check of its
 * origin, and then an epoch comparison with the cached entry before it changes anything. Doubt is
 * recorded in a separate stale map, which lookups consult before the entries. Every access takes
 * the one mutex, and helpers ending in Locked expect the caller to hold it.
 */
#include "internal/session/lease/ownership_cache.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace quarn::session::lease {
namespace {

using Key = std::pair<std::string, std::string>;  // database identity, session id

constexpr std::size_t kPruneThreshold = 512;
constexpr auto kPruneAge = std::chrono::minutes(5);
constexpr auto kFreshFor = std::chrono::seconds(30);

struct CacheState {
  std::mutex mu;
  std::map<Key, RuntimeOwnershipEntry> entries;   // guarded by mu
  std::map<std::string, std::uint64_t> last_seq;  // guarded by mu; by origin instance
  std::map<Key, Time> stale;                      // guarded by mu
  std::function<Time()> clock;                    // guarded by mu; empty: wall clock
};

CacheState& State() {
  // The state is allocated once and never freed, so threads that still run during process exit can
  // use it.
  static auto* state = new CacheState();
  return *state;
}

// A test clock runs while s.mu is held, so it must not call back into the cache.
Time NowLocked(CacheState& s) { return s.clock ? s.clock() : Time::Now(); }

std::string Trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string_view::npos) return "";
  const auto end = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(begin, end - begin + 1));
}

bool IsLeaseType(std::string_view type) {
  return type == "lost" || type == "acquired" || type == "released" || type == "state_changed" ||
         type == "ownership_snapshot";
}

void PruneLocked(CacheState& s, const Time& now) {
  // The age scan walks the whole map, so it is put off until there are 512 entries. With 511
  // entries even very old ones stay.
  if (s.entries.size() < kPruneThreshold) return;
  for (auto it = s.entries.begin(); it != s.entries.end();) {
    if (now - it->second.AppliedAt > kPruneAge) {
      // The mark goes with its entry; otherwise lookups would go on reporting a forgotten session
      // as stale.
      s.stale.erase(it->first);
      it = s.entries.erase(it);
    } else {
      ++it;
    }
  }
}

RuntimeOwnershipEntry EntryFrom(const Key& key, const RuntimeLeaseNotification& n,
                                const Time& now) {
  RuntimeOwnershipEntry e;
  e.DatabaseIdentity = key.first;
  e.SessionID = key.second;
  e.OwnerInstanceID = n.OwnerInstanceID;
  e.OwnerPID = n.OwnerPID;
  e.Epoch = n.Epoch;
  e.Purpose = n.Origin;
  e.RunID = n.RunID;
  e.State = "active";
  e.RunStatus = n.RunStatus;
  e.Phase = n.Phase;
  // Zero means that no expiry was announced, and ExpiresAt then stays unset instead of becoming
  // 1970.
  if (n.ExpiresAt != 0) e.ExpiresAt = Time::FromUnix(n.ExpiresAt);
  e.Seq = n.Seq;
  e.OriginInstanceID = n.OriginInstanceID;
  e.AppliedAt = now;
  return e;
}

}  // namespace

void ingestRuntimeOwnership(const RuntimeLeaseNotification& n) {
  if (!IsLeaseType(n.Type)) return;
  const Key key{Trim(n.DatabaseIdentity), Trim(n.SessionID)};
  if (key.first.empty() || key.second.empty()) return;
  CacheState& s = State();
  std::lock_guard lock(s.mu);
  const Time now = NowLocked(s);
  PruneLocked(s, now);

  if (n.Seq != 0) {
    // An unseen origin starts at 0, so a first message with Seq 5 takes the gap branch and marks
    // entries that were primed from the database for that instance.
    std::uint64_t& last = s.last_seq[n.OriginInstanceID];
    if (n.Seq <= last) return;
    // With last at 6 and Seq at 9, messages 7 and 8 are missing, and one of them may have ended
    // any tenure of this origin.
    if (n.Seq > last + 1) {
      // Messages of that process were missed: nothing it announced can be trusted.
      for (const auto& [k, e] : s.entries) {
        if (e.OriginInstanceID == n.OriginInstanceID) s.stale[k] = now;
      }
    }
    last = n.Seq;
  }

  auto it = s.entries.find(key);
  const bool has = it != s.entries.end();
  // An epoch of 0 means unknown, and the epoch comparisons below are then skipped.
  const bool both_epochs = has && it->second.Epoch != 0 && n.Epoch != 0;
  if (n.Type == "lost" || n.Type == "released") {
    if (both_epochs && n.Epoch < it->second.Epoch) return;  // ends an older tenure
    if (has) s.entries.erase(it);
    s.stale.erase(key);
    return;
  }
  if (n.Type == "state_changed") {
    if (!has) return;
    // Only the age is refreshed. A stale mark stays, since this message does not settle who owns
    // the session.
    it->second.AppliedAt = now;
    if (!n.RunStatus.empty()) it->second.RunStatus = n.RunStatus;
    if (!n.Phase.empty()) it->second.Phase = n.Phase;
    return;
  }
  // "acquired" and "ownership_snapshot".
  if (has && !it->second.OriginInstanceID.empty() &&
      it->second.OriginInstanceID != n.OriginInstanceID && both_epochs &&
      it->second.Epoch == n.Epoch) {
    // The old entry is kept, but lookups hide it until a later announcement is accepted, the lease
    // ends or the database is read.
    s.stale[key] = now;  // two processes claim one tenure
    return;
  }
  // An equal epoch from the same origin passes, so a repeated snapshot renews AppliedAt.
  if (both_epochs && n.Epoch < it->second.Epoch) return;
  s.entries[key] = EntryFrom(key, n, now);
  s.stale.erase(key);
}

RuntimeOwnershipLookup LookupRuntimeOwnership(std::string_view database_identity,
                                              std::string_view session_id) {
  const Key key{Trim(database_identity), Trim(session_id)};
  if (key.first.empty() || key.second.empty()) return {};
  CacheState& s = State();
  std::lock_guard lock(s.mu);
  const Time now = NowLocked(s);
  RuntimeOwnershipLookup out;
  // A mark outranks the entry: the result has found false and stale true, with an empty entry.
  if (s.stale.contains(key)) {
    out.stale = true;
    return out;
  }
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return out;
  out.entry = it->second;
  out.found = true;
  if (now - it->second.AppliedAt <= kFreshFor) {
    out.fresh = true;
  } else {
    // An entry that is merely old is still returned, so found and stale are both true here. At
    // exactly 30 seconds it still counts as fresh.
    out.stale = true;
  }
  return out;
}

void PrimeRuntimeOwnership(std::string_view database_identity, std::string_view session_id,
                           const std::optional<RuntimeLeaseSnapshot>& snapshot,
                           std::string_view run_id, std::string_view run_status) {
  const Key key{Trim(database_identity), Trim(session_id)};
  if (key.first.empty() || key.second.empty()) return;
  CacheState& s = State();
  std::lock_guard lock(s.mu);
  const Time now = NowLocked(s);
  if (snapshot && snapshot->State == "active" && snapshot->Valid) {
    RuntimeOwnershipEntry e;
    e.DatabaseIdentity = key.first;
    e.SessionID = key.second;
    e.OwnerInstanceID = snapshot->OwnerInstanceID;
    e.OwnerPID = snapshot->OwnerPID;
    e.Epoch = snapshot->Epoch;
    e.Purpose = snapshot->Purpose;
    e.State = snapshot->State;
    e.ExpiresAt = snapshot->ExpiresAt;
    // The caller's run id wins over the one in the snapshot, which is used only when the argument
    // is empty.
    e.RunID = run_id.empty() ? snapshot->RunID : std::string(run_id);
    e.RunStatus = std::string(run_status);
    // The owner is taken as the origin, so a later sequence gap from that instance marks this
    // entry as well.
    e.OriginInstanceID = snapshot->OwnerInstanceID;
    e.AppliedAt = now;
    e.FromDatabase = true;
    s.entries[key] = std::move(e);
    s.stale.erase(key);
    return;
  }
  // The database shows no valid active lease, so entry and mark both go and the next lookup is a
  // plain miss.
  s.entries.erase(key);
  s.stale.erase(key);
}

namespace detail {
void SetOwnershipClockForTest(std::function<Time()> now) {
  CacheState& s = State();
  std::lock_guard lock(s.mu);
  s.clock = std::move(now);
}

// The clock is left as it is; SetOwnershipClockForTest restores it separately.
void ResetOwnershipCacheForTest() {
  CacheState& s = State();
  std::lock_guard lock(s.mu);
  s.entries.clear();
  s.last_seq.clear();
  s.stale.clear();
}

std::size_t OwnershipCacheSize() {
  CacheState& s = State();
  std::lock_guard lock(s.mu);
  return s.entries.size();
}
}  // namespace detail

}  // namespace quarn::session::lease
