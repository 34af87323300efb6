// The IM platforms that serve each platform name, with the compare-and-replace operations
// that keep a restart, the end of a run and shutdown from undoing each other. Two values are
// the same platform when they are the same object; an absent entry counts as null.
//
// Threads: every operation is safe from any thread and holds the lock only inside itself.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/messaging/messaging.hpp"
#include "internal/util/error.hpp"

namespace quarn::serve::runtime {

class PlatformSupervisor {
 public:
  using PlatformPtr = std::shared_ptr<messaging::Platform>;

  PlatformPtr Get(const std::string& name) const;
  /// Stores `platform` (null removes the entry); returns the previous value.
  PlatformPtr Replace(const std::string& name, PlatformPtr platform);
  /// Stores `replacement` (null removes) only while the entry is `expected`.
  bool ReplaceIf(const std::string& name, const PlatformPtr& expected, PlatformPtr replacement);
  /// Removes the entry only while it is `expected`; false for a null `expected`.
  bool RemoveIf(const std::string& name, const PlatformPtr& expected);
  /// The platforms, in no fixed order.
  std::vector<PlatformPtr> Snapshot() const;
  /// Stops every platform (no lock held meanwhile), then empties the map; the first error.
  [[nodiscard]] Status StopAll();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, PlatformPtr> platforms_;  // mu_
};

}  // namespace quarn::serve::runtime
