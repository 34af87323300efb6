// The operations that change which session a chat identity belongs to, or remove a session,
// while runs may be going on here or in another process: each takes the runtime mutation
// leases of the sessions involved, then the identity lock it shares with the channel
// dispatcher, then (for a deletion) the session-data lock, and gives them back in reverse.
// A refusal the client can act on is a lifecycle conflict; a refused operation changes,
// refreshes and publishes nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/serve/channels/channels.hpp"
#include "internal/session/bindings.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/lease/named_locks.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/httpserver/server.hpp"
#include "internal/util/json.hpp"

namespace quarn::serve::manage {

/// Sentinel of every lifecycle conflict; the code and message travel as the payload.
inline const ErrorKind ErrLifecycleConflict{"session lifecycle conflict"};

/// A binding operation on a session the database does not hold.
inline const ErrorKind ErrLifecycleSessionNotFound{"session not found"};

struct lifecycleConflict {
  std::string Code;
  std::string Message;
};
/// The conflict as an error whose text is the message.
Error newLifecycleConflict(std::string code, std::string message);

/// True when the lease was refused because the session is busy (or unknown to the database).
bool lifecycleMutationBusy(const Error& err);

/// The dispatcher's rotation step: the bound session's mutation lease, stopping its run first
/// when forced; returns the release.
using RotateLeaseFunc = std::function<Result<std::function<void()>>(
    const Context& ctx, const std::string& session_dir, const std::string& session_id, bool force)>;

class SessionLifecycleService {
 public:
  /// Deletes the session; `held` is the mutation lease taken for it (null: none was needed).
  using Remover = std::function<Result<bool>(const std::string& id,
                                             const quarn::session::lease::RuntimeLeaseGuard* held)>;
  using Publisher = std::function<void(const std::string& type, const ordered_json& payload)>;

  Remover sessions;  // absent: no deletion
  std::shared_ptr<channels::ChannelDispatcher> dispatcher;
  RotateLeaseFunc acquireForRotate;  // the dispatcher's; absent: the lease is taken here
  std::string sessionDir;
  std::shared_ptr<session::lease::IdentityLocks> identityMux;

  void SetEventPublisher(Publisher publisher);

  [[nodiscard]] Result<bool> Delete(const Context& ctx, const std::string& id);
  [[nodiscard]] Status Bind(const Context& ctx, const std::string& id,
                            const std::string& channel_type, const std::string& channel_id);
  [[nodiscard]] Result<std::optional<session::Binding>> Unbind(const Context& ctx,
                                                               const std::string& id);
  [[nodiscard]] Status Transfer(const Context& ctx, const std::string& channel_type,
                                const std::string& channel_id, const std::string& from,
                                const std::string& to);
  [[nodiscard]] Status Rotate(const Context& ctx, const std::string& channel_type,
                              const std::string& channel_id, bool force);

 private:
  void publishEvent(const std::string& type, const ordered_json& payload);
  std::function<void()> lockIdentity(const std::string& channel_type,
                                     const std::string& channel_id);

  std::shared_mutex eventMu_;
  Publisher publish_;  // eventMu_
};

/// The HTTP answer of a failed operation: 409 {"error": {"code", "message"}} for a conflict
/// itself, 404 for ErrLifecycleSessionNotFound, 408 for a cancelled or expired request, else 500;
/// nothing without an error.
void writeLifecycleError(httpserver::ResponseWriter& w, const std::optional<Error>& err);

}  // namespace quarn::serve::manage
