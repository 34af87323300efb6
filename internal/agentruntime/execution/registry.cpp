/*
 * Keeps a process-wide map from a lease binding's key to the ExecutionRuntime that runs under it.
 * Registration reads the binding from the runtime's store, saves it with its release callback in
 * the runtime, then claims the key in the map; unregistration takes that pair back, erases the
 * entry and lets the lease go. The lookups copy entries or weak references under a shared lock and
 * question the runtime after dropping it. The runtime's mu_ and the registry lock are never held
 * together here, and release callbacks are called with neither held.
 */
#include "internal/agentruntime/execution/registry.hpp"

#include <map>
#include <shared_mutex>
#include <vector>

#include "internal/session/lease/errors.hpp"
#include "internal/session/lease/identity.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::execution {
namespace {

// `runtime` is compared with `this` and still serves for that while the runtime is being
// destroyed, when `alive` can no longer be locked. To reach the object, lock `alive`; the entry
// does not keep it in existence.
struct Registration {
  RuntimeLeaseBinding binding;
  const ExecutionRuntime* runtime = nullptr;  // identity only
  std::weak_ptr<ExecutionRuntime> alive;
};

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Registration> entries;  // guarded by mu
};

Registry& TheRegistry() {
  // Allocated once and not deleted, so a runtime destroyed during static destruction can still
  // lock the registry and erase its entry.
  static Registry* const registry = new Registry();
  return *registry;
}

}  // namespace

// The separators keep neighbouring fields apart: "ab" + "c" and "a" + "bc" would otherwise give
// one key. Owner, token hash and purpose are not in the key, so a lookup that cares about them has
// to compare them itself.
std::string localExecutionKey(const RuntimeLeaseBinding& binding) {
  std::string key = binding.DatabaseIdentity;
  key.push_back('\0');
  key += binding.SessionID;
  key.push_back('\0');
  key += binding.RunID;
  key.push_back('\0');
  key += std::to_string(binding.Epoch);
  return key;
}

// A store without the ownership capability, or a run without a binding, has nothing to register
// and counts as success.
Status ExecutionRuntime::registerLocalExecution(const DurableRun& run) {
  std::shared_ptr<DurableRunStore> store = runStore();
  auto* ownership = capability<durableExecutionOwnershipStore>(store.get());
  if (!ownership) return Ok();
  auto found = QUARN_TRY(ownership->ExecutionBinding(run.SessionID, run.ID));
  if (!found.found) return Ok();
  RuntimeLeaseBinding binding = found.binding;
  if (binding.Purpose != session::lease::kPurposeExecution || binding.SessionID != run.SessionID ||
      binding.RunID != run.ID) {
    return Fail(session::lease::ErrRuntimeLeaseRunMismatch);
  }
  std::function<void()> release;
  if (auto* retention = capability<durableExecutionLeaseRetentionStore>(store.get())) {
    auto retained = QUARN_TRY(retention->RetainExecutionLease(run.SessionID, run.ID));
    if (retained.retained) {
      // The retained binding replaces the one read before, so the key and the release callback
      // belong to the same lease.
      binding = retained.binding;
      release = retained.release;
    }
  }
  {
    std::unique_lock lock(mu_);
    // The store calls above ran without mu_, so the run may have ended meanwhile. The check shares
    // one critical section with the two assignments below.
    if (!activeLocked(run.ID)) {
      lock.unlock();
      if (release) release();
      return Fail(Sprintf("execution is not active: %s", run.ID));
    }
    lease_binding_ = binding;
    lease_release_ = release;
  }
  const std::string key = localExecutionKey(binding);
  Registry& registry = TheRegistry();
  {
    std::unique_lock lock(registry.mu);
    auto it = registry.entries.find(key);
    // The same runtime may register its key again and refresh its entry; another runtime's entry
    // is left untouched and this call fails.
    if (it == registry.entries.end() || it->second.runtime == this) {
      registry.entries[key] = Registration{binding, this, weak_from_this()};
      return Ok();
    }
  }
  std::function<void()> to_call = release;
  {
    std::lock_guard lock(mu_);
    // The saved pair is cleared only if it still gives this key, so a different binding saved in
    // the meantime stays in place.
    if (lease_binding_ && localExecutionKey(*lease_binding_) == key) {
      to_call = lease_release_;
      lease_binding_.reset();
      lease_release_ = nullptr;
    }
  }
  if (to_call) to_call();
  return Fail(Error(ErrLocalExecutionAlreadyRegistered,
                    Sprintf("local execution binding already registered: %s", run.ID)));
}

void ExecutionRuntime::unregisterLocalExecution() {
  std::optional<RuntimeLeaseBinding> binding;
  std::function<void()> release;
  {
    std::lock_guard lock(mu_);
    binding = std::move(lease_binding_);
    release = std::move(lease_release_);
    // A moved-from optional still holds a value, so both fields are cleared explicitly. A second
    // call then finds nothing to erase or release.
    lease_binding_.reset();
    lease_release_ = nullptr;
  }
  if (binding) {
    Registry& registry = TheRegistry();
    std::unique_lock lock(registry.mu);
    auto it = registry.entries.find(localExecutionKey(*binding));
    // The key may belong to another runtime, whose entry must survive this call.
    if (it != registry.entries.end() && it->second.runtime == this) registry.entries.erase(it);
  }
  if (release) release();
}

bool localExecutionDraining(std::string_view session_dir, std::string_view session_id) {
  if (TrimSpace(session_dir).empty() || TrimSpace(session_id).empty()) return false;
  if (!session::lease::RuntimeLeaseHeldByCurrentProcess(session_dir, session_id)) return false;
  const std::string identity = session::lease::runtimeDatabaseIdentity(session_dir);
  std::vector<std::weak_ptr<ExecutionRuntime>> candidates;
  {
    Registry& registry = TheRegistry();
    std::shared_lock lock(registry.mu);
    // A full scan, because the key also holds the run id and epoch, which the caller does not
    // supply.
    for (const auto& [key, entry] : registry.entries) {
      if (entry.binding.SessionID == session_id && entry.binding.DatabaseIdentity == identity) {
        candidates.push_back(entry.alive);
      }
    }
  }
  // Asked outside the registry lock: the last reference to a runtime may drop here, and its
  // destructor unregisters.
  for (const auto& candidate : candidates) {
    if (std::shared_ptr<ExecutionRuntime> runtime = candidate.lock();
        runtime && runtime->terminalSelected()) {
      return true;
    }
  }
  return false;
}

std::pair<std::shared_ptr<ExecutionRuntime>, bool> registeredLocalExecution(
    std::string_view database_identity, const session::SessionRun& run,
    const session::lease::RuntimeLeaseSnapshot& lease) {
  RuntimeLeaseBinding probe;
  probe.DatabaseIdentity = database_identity;
  probe.SessionID = run.SessionID;
  probe.RunID = run.ID;
  probe.OwnerInstanceID = lease.OwnerInstanceID;
  probe.TokenHash = lease.TokenHash;
  probe.Epoch = lease.Epoch;
  probe.Purpose = lease.Purpose;
  std::optional<Registration> entry;
  {
    Registry& registry = TheRegistry();
    std::shared_lock lock(registry.mu);
    auto it = registry.entries.find(localExecutionKey(probe));
    if (it != registry.entries.end()) entry = it->second;
  }
  if (!entry) return {nullptr, false};
  std::shared_ptr<ExecutionRuntime> runtime = entry->alive.lock();
  // A difference in one of the fields outside the key is answered like a missing entry.
  if (!runtime || entry->binding.OwnerInstanceID != probe.OwnerInstanceID ||
      entry->binding.TokenHash != probe.TokenHash || entry->binding.Purpose != probe.Purpose) {
    return {nullptr, false};
  }
  auto [active_id, active] = runtime->Active();
  // The runtime is returned even when the flag is false, for example when it has moved on to
  // another run.
  return {runtime, active && active_id == run.ID};
}

std::size_t localExecutionRegistrySize() {
  Registry& registry = TheRegistry();
  std::shared_lock lock(registry.mu);
  return registry.entries.size();
}

}  // namespace quarn::agentruntime::execution
