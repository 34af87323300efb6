// A JSON-RPC client of one remote A2A server: "message/send" and the agent card.
#pragma once

#include <string>

#include "internal/a2a/server.hpp"
#include "internal/a2a/task.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::a2a {

/// Holds only its configuration; safe from any thread.
class Client {
 public:
  /// `base_url` is used as given (the paths are appended); an empty token sends no
  /// Authorization header. Each request may take 300 seconds in all.
  Client(std::string base_url, std::string token);

  /// Sends "message/send" (a new task when `task_id` is empty) and returns the task of the
  /// reply (an empty task when the reply has neither result nor error). Errors: "a2a rpc:
  /// %w" (transport, time-out), "decode response: %w" (whatever the HTTP status), "a2a
  /// error <code>: <message>", and the task's decoding error.
  Result<Task> SendMessage(const Context& ctx, const std::string& task_id,
                           const Message& message) const;

  /// GET of "/.well-known/agent.json", never with a token. Errors: "get agent card: %w",
  /// "get agent card: status %d", "decode agent card: %w".
  Result<AgentCard> GetAgentCard(const Context& ctx) const;

 private:
  /// Posts `request` to "/a2a" and returns the reply's `result` (null when absent).
  Result<ordered_json> doRPC(const Context& ctx, const ordered_json& request) const;

  std::string base_url_;
  std::string token_;
};

}  // namespace quarn::a2a
