/*
 * Keeps a map from platform name to platform behind a shared mutex: Get and Snapshot lock it
 * shared, the changing operations exclusively. A caller acting on a platform it fetched earlier
 * passes that pointer back as the expected value, so ReplaceIf and RemoveIf leave the entry alone
 * if another thread has swapped it meanwhile.
 */
#include "internal/serve/runtime/supervisor.hpp"

#include <mutex>

namespace quarn::serve::runtime {

PlatformSupervisor::PlatformPtr PlatformSupervisor::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = platforms_.find(name);
  return it == platforms_.end() ? nullptr : it->second;
}

PlatformSupervisor::PlatformPtr PlatformSupervisor::Replace(const std::string& name,
                                                            PlatformPtr platform) {
  std::unique_lock lock(mu_);
  PlatformPtr previous;
  if (auto it = platforms_.find(name); it != platforms_.end()) {
    // The old pointer goes back to the caller, so dropping the map's entry does not destroy the
    // platform under the lock.
    previous = std::move(it->second);
    platforms_.erase(it);
  }
  if (platform) platforms_[name] = std::move(platform);
  return previous;
}

bool PlatformSupervisor::ReplaceIf(const std::string& name, const PlatformPtr& expected,
                                   PlatformPtr replacement) {
  std::unique_lock lock(mu_);
  auto it = platforms_.find(name);
  PlatformPtr current = it == platforms_.end() ? nullptr : it->second;
  // A null `expected` matches a missing entry, so passing null stores only while the name is free.
  if (current != expected) return false;
  if (replacement) {
    platforms_[name] = std::move(replacement);
  } else if (it != platforms_.end()) {
    platforms_.erase(it);
  }
  return true;
}

bool PlatformSupervisor::RemoveIf(const std::string& name, const PlatformPtr& expected) {
  if (!expected) return false;
  std::unique_lock lock(mu_);
  auto it = platforms_.find(name);
  if (it == platforms_.end() || it->second != expected) return false;
  platforms_.erase(it);
  return true;
}

std::vector<PlatformSupervisor::PlatformPtr> PlatformSupervisor::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<PlatformPtr> out;
  out.reserve(platforms_.size());
  for (const auto& [name, p] : platforms_) out.push_back(p);
  return out;
}

Status PlatformSupervisor::StopAll() {
  Status first = Ok();
  for (const auto& p : Snapshot()) {
    // `first` stays true until a failure is stored, so later errors don't overwrite it and the
    // loop still stops the rest.
    if (Status st = p->Stop(); !st && first) first = st;
  }
  std::unique_lock lock(mu_);
  platforms_.clear();
  return first;
}

}  // namespace quarn::serve::runtime
