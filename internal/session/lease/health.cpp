/*
 * Keeps heartbeat counters per sessions folder in one process-wide table and turns them into JSON
 * for the debug counters. The record functions update a folder's entry under the table's mutex,
 * creating it on first use. LeaseHeartbeatHealthStats copies the entries out under the same mutex,
 * and leaseHealthSnapshot adds the total of lost leases, an atomic that is read without it.
 */
#include "internal/session/lease/health.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "internal/debugpprof/debugpprof.hpp"
#include "internal/util/paths.hpp"

namespace quarn::session::lease {
namespace {

struct Entry {
  Time last_attempt;
  Time last_success;
  std::int64_t consecutive_failures = 0;
  std::uint64_t attempts = 0;
  std::uint64_t failures = 0;
  std::uint64_t fence_losses = 0;
  std::chrono::nanoseconds max_duration{0};
};

struct HealthTable {
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> entries;  // guarded by mu
  std::atomic<std::uint64_t> lost{0};
};

HealthTable& TheHealthTable() {
  // Allocated once and never freed, so a heartbeat thread still running at process exit does not
  // meet a destroyed mutex.
  static auto* table = new HealthTable();
  return *table;
}

// The caller must hold t.mu, also while it uses the returned reference. The transparent comparator
// lets find take the view directly, so a string is built only for a new folder.
Entry& EntryLocked(HealthTable& t, std::string_view dir_key) {
  auto it = t.entries.find(dir_key);
  if (it == t.entries.end()) it = t.entries.emplace(std::string(dir_key), Entry{}).first;
  return it->second;
}

}  // namespace

void to_json(ordered_json& j, const LeaseHeartbeatHealth& h) {
  j = ordered_json::object();
  j["databaseIdentity"] = h.DatabaseIdentity;
  j["lastAttemptAt"] = h.LastAttemptAt;
  j["lastSuccessAt"] = h.LastSuccessAt;
  j["consecutiveFailures"] = h.ConsecutiveFailures;
  j["attempts"] = h.Attempts;
  j["failures"] = h.Failures;
  j["fenceLosses"] = h.FenceLosses;
  j["maxRenewDurationNs"] = h.MaxRenewDurationNs;
}

void recordHeartbeatSuccess(std::string_view dir_key, std::chrono::nanoseconds took) {
  HealthTable& t = TheHealthTable();
  std::lock_guard lock(t.mu);
  Entry& e = EntryLocked(t, dir_key);
  e.last_attempt = e.last_success = Time::Now().UTC();
  e.consecutive_failures = 0;
  ++e.attempts;
  e.max_duration = std::max(e.max_duration, took);
}

// Leaves last_success alone, so the gap between the two times shows how long renewals have been
// failing. A success resets consecutive_failures but not the failures total.
void recordHeartbeatFailure(std::string_view dir_key, std::chrono::nanoseconds took) {
  HealthTable& t = TheHealthTable();
  std::lock_guard lock(t.mu);
  Entry& e = EntryLocked(t, dir_key);
  e.last_attempt = Time::Now().UTC();
  ++e.consecutive_failures;
  ++e.attempts;
  ++e.failures;
  e.max_duration = std::max(e.max_duration, took);
}

void recordLeaseFenceLoss(std::string_view dir_key) {
  HealthTable& t = TheHealthTable();
  // Raised before the mutex is taken, so a concurrent snapshot can show the total ahead of the
  // folder's own count.
  ++t.lost;
  std::lock_guard lock(t.mu);
  ++EntryLocked(t, dir_key).fence_losses;
}

std::vector<LeaseHeartbeatHealth> LeaseHeartbeatHealthStats() {
  HealthTable& t = TheHealthTable();
  std::lock_guard lock(t.mu);
  std::vector<LeaseHeartbeatHealth> out;
  for (const auto& [key, e] : t.entries) {
    LeaseHeartbeatHealth h;
    h.DatabaseIdentity = Base(key);
    h.LastAttemptAt = e.last_attempt;
    h.LastSuccessAt = e.last_success;
    h.ConsecutiveFailures = e.consecutive_failures;
    h.Attempts = e.attempts;
    h.Failures = e.failures;
    h.FenceLosses = e.fence_losses;
    h.MaxRenewDurationNs = e.max_duration.count();
    out.push_back(std::move(h));
  }
  // Two folders can share a last element, as /a/s and /b/s do. Both records then carry "s", and
  // the stable sort keeps them in the map's order of full keys.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.DatabaseIdentity < b.DatabaseIdentity;
  });
  return out;
}

ordered_json leaseHealthSnapshot() {
  ordered_json out = ordered_json::object();
  out["leaseLostCount"] = TheHealthTable().lost.load();
  ordered_json list = ordered_json::array();
  for (const auto& h : LeaseHeartbeatHealthStats()) list.push_back(h);
  out["heartbeat"] = std::move(list);
  return out;
}

void PublishLeaseHealth() { debugpprof::Publish("quarn_runtime_lease", leaseHealthSnapshot); }

namespace detail {
void ResetLeaseHealthForTest() {
  HealthTable& t = TheHealthTable();
  std::lock_guard lock(t.mu);
  t.entries.clear();
  t.lost = 0;
}
}  // namespace detail

}  // namespace quarn::session::lease
