/*
 * Converts tasks, messages, artifacts and events to JSON and back, makes task IDs, and keeps tasks
 * in a locked in-memory store. The readers take a missing or null member as empty but refuse one
 * of the wrong type, and the first such error ends the whole read. The writers leave out most
 * empty members, which the readers then restore as empty. The store hands out copies, so a
 * caller's changes count only once passed back through a store method. Every change that can leave
 * a task finished also trims the oldest finished ones.
 */
#include "internal/a2a/task.hpp"

#include <atomic>
#include <mutex>

#include "internal/util/id.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::a2a {
namespace {

// Shared by all threads; being atomic, it gives each fallback ID its own number.
std::atomic<uint64_t> fallback_counter{0};

// Starts from an explicit array so that no parts are written as [] and not as null.
ordered_json PartsJSON(const std::vector<MessagePart>& parts) {
  ordered_json out = ordered_json::array();
  for (const MessagePart& part : parts) out.push_back(ToJSON(part));
  return out;
}

ordered_json MetadataJSON(const Metadata& metadata) {
  ordered_json out = ordered_json::object();
  for (const auto& [key, value] : metadata) out[key] = value;
  return out;
}

// Reads an optional string. Missing, null and "" all give an empty string, so callers cannot tell
// them apart. Any other type is an error naming the key: {"role": 5} gives "role: expected a
// string, got " and the type's name.
Result<std::string> TaskString(const ordered_json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return Fail(Sprintf("%s: expected a string, got %s", key, JSONTypeName(*it)));
  return it->get<std::string>();
}

// Values are taken over without a type check; only the container must be an object.
Result<Metadata> MetadataFromJSON(const ordered_json& object) {
  Metadata out;
  auto it = object.find("metadata");
  if (it == object.end() || it->is_null()) return out;
  if (!it->is_object())
    return Fail(Sprintf("metadata: expected an object, got %s", JSONTypeName(*it)));
  for (const auto& [key, value] : it->items()) out[key] = value;
  return out;
}

// One bad entry fails the whole list. A part without "type" is accepted with an empty Type, so
// {"kind": "text", "text": "hi"} loads but is not marked as text.
Result<std::vector<MessagePart>> PartsFromJSON(const ordered_json& object) {
  std::vector<MessagePart> parts;
  auto it = object.find("parts");
  if (it == object.end() || it->is_null()) return parts;
  if (!it->is_array()) return Fail(Sprintf("parts: expected a list, got %s", JSONTypeName(*it)));
  for (const auto& part : *it) {
    if (!part.is_object()) return Fail("parts: expected objects");
    parts.push_back({QUARN_TRY(TaskString(part, "type")), QUARN_TRY(TaskString(part, "text"))});
  }
  return parts;
}

// Null is refused here. TaskEventFromJSON skips a null "artifact" before calling, but a null
// inside a task's "artifacts" list is an error.
Result<Artifact> ArtifactFromJSON(const ordered_json& value) {
  if (!value.is_object()) return Fail("artifact: expected an object");
  Artifact artifact;
  artifact.Name = QUARN_TRY(TaskString(value, "name"));
  artifact.Description = QUARN_TRY(TaskString(value, "description"));
  artifact.Parts = QUARN_TRY(PartsFromJSON(value));
  artifact.Metadata = QUARN_TRY(MetadataFromJSON(value));
  return artifact;
}

// An empty optional means no error was sent. An empty object still counts as an error, with the
// default code and an empty message.
Result<std::optional<TaskError>> ErrorFromJSON(const ordered_json& object) {
  auto it = object.find("error");
  if (it == object.end() || it->is_null()) return std::optional<TaskError>();
  if (!it->is_object()) return Fail("error: expected an object");
  TaskError error;
  if (auto code = it->find("code"); code != it->end() && !code->is_null()) {
    auto n = GetInt(*code);
    if (!n) return Fail(Errorf("error: code: %w", n.error()));
    error.Code = static_cast<int>(*n);
  }
  error.Message = QUARN_TRY(TaskString(*it, "message"));
  return std::optional<TaskError>(error);
}

// A missing or empty time gives a default Time; text that is not RFC 3339 is an error prefixed
// with the key.
Result<Time> TimeFromJSON(const ordered_json& object, std::string_view key) {
  auto text = QUARN_TRY(TaskString(object, key));
  if (text.empty()) return Time();
  auto t = ParseRFC3339(text);
  if (!t) return Fail(Errorf("%s: %w", key, t.error()));
  return *t;
}

Result<std::optional<Message>> OptionalMessage(const ordered_json& object) {
  auto it = object.find("message");
  if (it == object.end() || it->is_null()) return std::optional<Message>();
  return std::optional<Message>(QUARN_TRY(MessageFromJSON(*it)));
}

}  // namespace

// Any other string, an unknown one included, counts as unfinished. TrimLocked removes only tasks
// in these states, so a new final state must be added here or its tasks are kept for good.
bool IsTerminalState(std::string_view state) {
  return state == kStateCompleted || state == kStateIncomplete || state == kStateFailed ||
         state == kStateCanceled;
}

// The type is written even when empty, the text only when there is some.
ordered_json ToJSON(const MessagePart& part) {
  ordered_json out = {{"type", part.Type}};
  if (!part.Text.empty()) out["text"] = part.Text;
  return out;
}

ordered_json ToJSON(const Message& message) {
  ordered_json out = {{"role", message.Role}, {"parts", PartsJSON(message.Parts)}};
  if (!message.Metadata.empty()) out["metadata"] = MetadataJSON(message.Metadata);
  return out;
}

// Begins as an empty object because name and description may both be left out; "parts" is written
// even when empty.
ordered_json ToJSON(const Artifact& artifact) {
  ordered_json out = ordered_json::object();
  if (!artifact.Name.empty()) out["name"] = artifact.Name;
  if (!artifact.Description.empty()) out["description"] = artifact.Description;
  out["parts"] = PartsJSON(artifact.Parts);
  if (!artifact.Metadata.empty()) out["metadata"] = MetadataJSON(artifact.Metadata);
  return out;
}

ordered_json ToJSON(const TaskError& error) {
  return {{"code", error.Code}, {"message", error.Message}};
}

// Optional members appear only when set, so a task without results has no "artifacts" key at all.
// The two times are written in every case.
ordered_json ToJSON(const Task& task) {
  ordered_json out = {{"id", task.ID}, {"state", task.State}};
  if (task.Message) out["message"] = ToJSON(*task.Message);
  if (!task.Artifacts.empty()) {
    ordered_json list = ordered_json::array();
    for (const Artifact& a : task.Artifacts) list.push_back(ToJSON(a));
    out["artifacts"] = std::move(list);
  }
  if (task.Error) out["error"] = ToJSON(*task.Error);
  if (!task.Metadata.empty()) out["metadata"] = MetadataJSON(task.Metadata);
  out["created_at"] = FormatRFC3339Nano(task.CreatedAt);
  out["updated_at"] = FormatRFC3339Nano(task.UpdatedAt);
  return out;
}

// Carries a single "artifact", unlike a task, which holds a list.
ordered_json ToJSON(const TaskEvent& event) {
  ordered_json out = {{"task_id", event.TaskID}, {"state", event.State}};
  if (event.Message) out["message"] = ToJSON(*event.Message);
  if (event.Artifact) out["artifact"] = ToJSON(*event.Artifact);
  if (event.Error) out["error"] = ToJSON(*event.Error);
  out["timestamp"] = FormatRFC3339Nano(event.Timestamp);
  return out;
}

Result<Message> MessageFromJSON(const ordered_json& value) {
  if (!value.is_object())
    return Fail(Sprintf("message: expected an object, got %s", JSONTypeName(value)));
  Message message;
  message.Role = QUARN_TRY(TaskString(value, "role"));
  message.Parts = QUARN_TRY(PartsFromJSON(value));
  message.Metadata = QUARN_TRY(MetadataFromJSON(value));
  return message;
}

// Null gives an empty task and no error, so a caller that needs a real one must check the ID. The
// state is taken as any string, not checked against the known ones.
Result<Task> TaskFromJSON(const ordered_json& value) {
  Task task;
  if (value.is_null()) return task;
  if (!value.is_object())
    return Fail(Sprintf("task: expected an object, got %s", JSONTypeName(value)));
  task.ID = QUARN_TRY(TaskString(value, "id"));
  task.State = QUARN_TRY(TaskString(value, "state"));
  task.Message = QUARN_TRY(OptionalMessage(value));
  if (auto it = value.find("artifacts"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("artifacts: expected a list");
    for (const auto& a : *it) task.Artifacts.push_back(QUARN_TRY(ArtifactFromJSON(a)));
  }
  task.Error = QUARN_TRY(ErrorFromJSON(value));
  task.Metadata = QUARN_TRY(MetadataFromJSON(value));
  task.CreatedAt = QUARN_TRY(TimeFromJSON(value, "created_at"));
  task.UpdatedAt = QUARN_TRY(TimeFromJSON(value, "updated_at"));
  return task;
}

Result<TaskEvent> TaskEventFromJSON(const ordered_json& value) {
  if (!value.is_object()) return Fail("task event: expected an object");
  TaskEvent event;
  event.TaskID = QUARN_TRY(TaskString(value, "task_id"));
  event.State = QUARN_TRY(TaskString(value, "state"));
  event.Message = QUARN_TRY(OptionalMessage(value));
  if (auto it = value.find("artifact"); it != value.end() && !it->is_null()) {
    event.Artifact = QUARN_TRY(ArtifactFromJSON(*it));
  }
  event.Error = QUARN_TRY(ErrorFromJSON(value));
  event.Timestamp = QUARN_TRY(TimeFromJSON(value, "timestamp"));
  return event;
}

// Joins the clock's nanoseconds with a counter that starts at 1, so two calls at the same instant
// still get different IDs.
std::string FallbackTaskID() {
  uint64_t n = fallback_counter.fetch_add(1) + 1;
  return Sprintf("task_%d_%d", Time::Now().UnixNano(), n);
}

// Uses random hex, and falls back to clock and counter when no random data can be had. Both forms
// begin with "task_".
std::string NewTaskID() {
  auto hex = RandomHex(16);
  if (!hex) return FallbackTaskID();
  return "task_" + *hex;
}

// Stores a new submitted task, replacing one already held under the same ID. No trimming is
// needed, since a submitted task is not finished.
Task TaskStore::Create(const std::string& id) {
  Task task;
  task.ID = id;
  task.State = std::string(kStateSubmitted);
  task.CreatedAt = task.UpdatedAt = Time::Now();
  std::unique_lock lock(mu_);
  tasks_[id] = task;
  return task;
}

std::optional<Task> TaskStore::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

// Replaces the whole stored record, or adds it when the ID is unknown. The caller's UpdatedAt is
// ignored.
void TaskStore::Update(const Task& task) {
  Task copy = task;
  copy.UpdatedAt = Time::Now();
  std::unique_lock lock(mu_);
  // The move is only a cast until the assignment runs, by which time copy.ID has already been used
  // for the lookup.
  tasks_[copy.ID] = std::move(copy);
  TrimLocked();
}

// An unknown ID is silently ignored, since the task may have been trimmed.
void TaskStore::SetState(const std::string& id, std::string_view state) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  it->second.State = std::string(state);
  it->second.UpdatedAt = Time::Now();
  TrimLocked();
}

// Sets the state whatever it was before, so a caller that must refuse finished tasks checks first.
// Empty when the ID is unknown.
std::optional<Task> TaskStore::Cancel(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  it->second.State = std::string(kStateCanceled);
  it->second.UpdatedAt = Time::Now();
  // Copied before trimming, which may erase this very entry and leave `it` invalid.
  Task out = it->second;
  TrimLocked();
  return out;
}

// Ends a run: sets the state, appends the artifact and records the error in one locked step, then
// returns the task as stored. Empty when the ID is unknown.
std::optional<Task> TaskStore::Finish(const std::string& id, std::string_view state,
                                      const std::optional<Artifact>& artifact,
                                      const std::optional<TaskError>& error) {
  std::unique_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  Task& task = it->second;
  // A cancel that came first wins: the late result is dropped and the caller gets the canceled
  // task, so it can report that state instead of its own.
  if (task.State == kStateCanceled) return task;
  task.State = std::string(state);
  // Appended, so a task that is run again keeps its earlier results.
  if (artifact) task.Artifacts.push_back(*artifact);
  if (error) task.Error = *error;
  task.UpdatedAt = Time::Now();
  Task out = task;
  TrimLocked();
  return out;
}

size_t TaskStore::Size() const {
  std::shared_lock lock(mu_);
  return tasks_.size();
}

// Erases the finished tasks with the oldest UpdatedAt until at most max_finished_ remain;
// unfinished ones are never touched. With a limit of 2 and tasks finished at times 1, 2 and 3, the
// one from time 1 goes. The caller must hold mu_ exclusively and must not use its iterators or
// references afterwards.
void TaskStore::TrimLocked() {
  size_t finished = 0;
  for (const auto& [id, task] : tasks_) finished += IsTerminalState(task.State) ? 1 : 0;
  while (finished > max_finished_) {
    auto oldest = tasks_.end();
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (!IsTerminalState(it->second.State)) continue;
      if (oldest == tasks_.end() || it->second.UpdatedAt < oldest->second.UpdatedAt) oldest = it;
    }
    // `oldest` is a real entry here, because `finished` is above zero and so the scan found at
    // least one finished task.
    tasks_.erase(oldest);
    --finished;
  }
}

}  // namespace quarn::a2a
