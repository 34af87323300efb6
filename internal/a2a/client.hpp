// The calling side of A2A as far as dispatching a text task needs it: the task records a
// reply is read into, and a JSON-RPC client for "message/send".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/http.hpp"
#include "internal/util/json.hpp"

namespace quarn::a2a {

/// One part of a message or artifact; "text" is the only type the system reads.
struct MessagePart {
  std::string Type;
  std::string Text;
};

/// An A2A message: "user" for what a client sends, "agent" for an agent's progress.
struct Message {
  std::string Role;
  std::vector<MessagePart> Parts;
};

/// A result of a task.
struct Artifact {
  std::string Name;
  std::vector<MessagePart> Parts;
};

/// The parts of a task that a dispatch reads; other members of the reply are ignored.
struct Task {
  std::string ID;
  std::optional<a2a::Message> Message;
  std::vector<Artifact> Artifacts;
};

/// Reads a task from a reply's `result`. Errors name the member of the wrong type.
Result<Task> TaskFromJSON(const ordered_json& value);

/// A client of one remote A2A server. Holds only its configuration; safe from any thread.
class Client {
 public:
  /// `base_url` is used as given ("/a2a" is appended); an empty token sends no
  /// Authorization header. Each request may take 300 seconds in all.
  Client(std::string base_url, std::string token);

  /// Sends "message/send" (a new task when `task_id` is empty) and returns the task of the
  /// reply (an empty task when the reply has neither result nor error). Errors: "a2a rpc:
  /// ..." (transport, time-out), "decode response: ..." (whatever the HTTP status), "a2a
  /// error <code>: <message>", and the task's decoding error.
  Result<Task> SendMessage(const Context& ctx, const std::string& task_id,
                           const a2a::Message& message) const;

 private:
  std::string base_url_;
  std::string token_;
};

}  // namespace quarn::a2a
