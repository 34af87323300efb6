/*
 * Matches replies to waiting requests through a map from request key to a one-value channel,
 * guarded by one mutex. A caller takes an id, registers its slot and waits on it while another
 * thread delivers. Whichever of Resolve and deletePending reaches the entry first removes it.
 */
#include "internal/acp/rpc/pending.hpp"

#include "internal/acp/rpc/message.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::rpc {

std::string PendingReplies::nextRequestID() {
  std::lock_guard lock(mu_);
  return "acp-" + std::to_string(++nextID_);
}

// Replaces a slot already stored under this id, so a waiter on the old one is no longer reached.
PendingReplies::Slot PendingReplies::Register(const std::string& id) {
  auto slot = std::make_shared<Channel<std::string>>(1);
  std::lock_guard lock(mu_);
  pending_[id] = slot;
  return slot;
}

PendingReplies::Slot PendingReplies::Ensure(const std::string& id) {
  std::lock_guard lock(mu_);
  auto& slot = pending_[id];
  if (!slot) slot = std::make_shared<Channel<std::string>>(1);
  return slot;
}

void PendingReplies::deletePending(const std::string& id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

bool PendingReplies::Resolve(const std::string& key, std::string value) {
  Slot slot;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return false;
    // Taking the entry out under the lock makes a second reply find nothing.
    slot = std::move(it->second);
    pending_.erase(it);
  }
  slot->TrySend(std::move(value));
  return true;
}

bool PendingReplies::deliverResponse(std::string_view raw_id, std::string_view raw_result,
                                     std::string_view raw_error) {
  std::string_view error = TrimASCIISpace(raw_error);
  std::string value(!error.empty() ? raw_error : raw_result);
  return Resolve(requestKey(TrimASCIISpace(raw_id)), std::move(value));
}

std::size_t PendingReplies::size() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace quarn::acp::rpc
