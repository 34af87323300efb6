// The A2A task model shared by the server and the client, the in-memory task store and the
// task-id generator.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::a2a {

/// "submitted", "working", "completed", "incomplete", "failed" or "canceled".
using TaskState = std::string;
inline constexpr std::string_view kStateSubmitted = "submitted";
inline constexpr std::string_view kStateWorking = "working";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateIncomplete = "incomplete";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateCanceled = "canceled";

/// True for the four states a run ends in.
bool IsTerminalState(std::string_view state);

/// Every failure the system records carries this code.
inline constexpr int kTaskErrorCode = -32000;

using Metadata = std::map<std::string, ordered_json>;

/// One part of a message or artifact; "text" is the only type the system writes or reads.
struct MessagePart {
  std::string Type;
  std::string Text;
  friend bool operator==(const MessagePart&, const MessagePart&) = default;
};

/// An A2A message: role "user" for what clients send, "agent" for a run's progress.
struct Message {
  std::string Role;
  std::vector<MessagePart> Parts;
  a2a::Metadata Metadata;
};

struct Artifact {
  std::string Name;
  std::string Description;
  std::vector<MessagePart> Parts;
  a2a::Metadata Metadata;
};

struct TaskError {
  int Code = kTaskErrorCode;
  std::string Message;
};

struct Task {
  std::string ID;
  TaskState State;
  std::optional<a2a::Message> Message;
  std::vector<Artifact> Artifacts;
  std::optional<TaskError> Error;
  a2a::Metadata Metadata;
  Time CreatedAt;
  Time UpdatedAt;
};

/// One progress item of a run, for stream readers and subscribers.
struct TaskEvent {
  std::string TaskID;
  TaskState State;
  std::optional<a2a::Message> Message;
  std::optional<a2a::Artifact> Artifact;
  std::optional<TaskError> Error;
  Time Timestamp;
};

/// Absent members (and empty lists and maps marked optional) are left out.
ordered_json ToJSON(const MessagePart& part);
ordered_json ToJSON(const Message& message);
ordered_json ToJSON(const Artifact& artifact);
ordered_json ToJSON(const TaskError& error);
ordered_json ToJSON(const Task& task);
ordered_json ToJSON(const TaskEvent& event);

/// Strict readers: a member of the wrong type is an error naming it; absent or null members
/// stay empty.
Result<Message> MessageFromJSON(const ordered_json& value);
Result<Task> TaskFromJSON(const ordered_json& value);
Result<TaskEvent> TaskEventFromJSON(const ordered_json& value);

/// "task_" and 32 lower-case hex digits from the secure random source; when that fails,
/// "task_<unix nanoseconds>_<counter>".
std::string NewTaskID();
/// The fallback form, exposed so that its format can be checked.
std::string FallbackTaskID();

/// The tasks of one server, in memory. Every task handed in or out is a copy. At most
/// `max_finished` tasks in a terminal state are kept: beyond that the one that finished
/// longest ago goes first; a task that is not finished is never dropped. Safe from any thread.
class TaskStore {
 public:
  static constexpr size_t kDefaultMaxFinished = 1000;
  explicit TaskStore(size_t max_finished = kDefaultMaxFinished) : max_finished_(max_finished) {}

  /// A new "submitted" task under `id` (replacing any), returned as a copy.
  Task Create(const std::string& id);
  std::optional<Task> Get(const std::string& id) const;
  /// Stores a copy with `updated_at` now; an unknown id is inserted.
  void Update(const Task& task);
  /// Unknown ids are ignored.
  void SetState(const std::string& id, std::string_view state);
  /// Sets "canceled" whatever the state (callers check it); none for an unknown id.
  std::optional<Task> Cancel(const std::string& id);
  /// Ends a run: a "canceled" task is returned unchanged; otherwise the state is set, the
  /// artifact appended and the error replaced when given.
  std::optional<Task> Finish(const std::string& id, std::string_view state,
                             const std::optional<Artifact>& artifact,
                             const std::optional<TaskError>& error);
  size_t Size() const;

 private:
  void TrimLocked();

  mutable std::shared_mutex mu_;
  std::map<std::string, Task, std::less<>> tasks_;
  size_t max_finished_;
};

}  // namespace quarn::a2a
