// Requests the server sends to the editor and the replies that come back: ids "acp-1",
// "acp-2", ... over the life of the process, and one reply slot per waiting request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/util/channel.hpp"

namespace quarn::acp::rpc {

/// Safe from any thread. A slot holds at most one value, and the entry leaves the table
/// before the value is put, so routing never blocks on a waiter that already left.
class PendingReplies {
 public:
  using Slot = std::shared_ptr<Channel<std::string>>;

  /// "acp-%d" from a counter that starts at 1.
  std::string nextRequestID();
  /// A slot for `id`, registered before the request is written.
  Slot Register(const std::string& id);
  /// The slot of `id`, registered when there is none (a request sent again keeps the slot
  /// its first copy waits on).
  Slot Ensure(const std::string& id);
  /// Removes the entry (a waiter that stops waiting).
  void deletePending(const std::string& id);
  /// Routes an editor's reply by the request key of its raw id: the raw error when present
  /// and not empty, else the raw result. False when nothing waits (the reply is dropped).
  bool deliverResponse(std::string_view raw_id, std::string_view raw_result,
                       std::string_view raw_error);
  /// Hands `value` to the waiter of `key` (a cancelled request); false when none waits.
  bool Resolve(const std::string& key, std::string value);
  std::size_t size();

 private:
  std::mutex mu_;
  int64_t nextID_ = 0;                   // guarded by mu_
  std::map<std::string, Slot> pending_;  // guarded by mu_
};

}  // namespace quarn::acp::rpc
