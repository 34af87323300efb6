// The records of a workflow run: tasks handed to a worker host, their results, phases, log
// lines and the run record that the run files hold.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::workflow {

/// One worker task; the prompt is never empty when a host receives it.
struct AgentTask {
  std::string Name;
  std::string Phase;
  std::string InstanceKey;
  std::string Prompt;
  std::string Mode;
  std::string WorkDir;
  std::vector<std::string> Tools;
  int64_t MaxIterations = 0;
  std::string SystemPromptExtra;
};

struct AgentResult {
  std::string Key;
  std::string Name;
  std::string Phase;
  std::string InstanceKey;
  std::string Status;
  std::string Result;
  std::string Error;
  Time StartedAt;
  Time FinishedAt;
  std::string Duration;
};

struct PhaseState {
  std::string Name;
  std::string Status;
  Time StartedAt{};
  Time FinishedAt{};
  std::vector<std::string> Tasks{};
  std::string Error{};
};

struct WorkflowLog {
  quarn::Time Time;
  std::string Message;
};

/// The record of one run; also the content of its run file.
struct RunState {
  std::string ID;
  std::string Name;
  std::string Status;
  Time StartedAt;
  Time UpdatedAt;
  Time FinishedAt;
  std::vector<PhaseState> Phases;
  std::map<std::string, AgentResult> Results;
  std::vector<WorkflowLog> Logs;
  std::string Error;
};

/// Passed to a run's progress callback; never stored.
struct ProgressEvent {
  std::string RunID{};
  std::string Name{};
  std::string Phase{};
  std::string Task{};
  std::string Status;
  std::string Message;
  quarn::Time Time{};
};

/// The JSON documents, keys in field order, results by key in byte order, empty members
/// left out as the run file format has them.
ordered_json AgentTaskJSON(const AgentTask& task);
ordered_json AgentResultJSON(const AgentResult& result);
ordered_json RunStateJSON(const RunState& state);
/// Reads a run record; a member of the wrong type is an error.
Result<RunState> RunStateFromJSON(const ordered_json& doc);

/// The label of a task (phase "." name, or the name alone) and its storage key (the label,
/// then "[key]" for a non-empty instance key).
std::string TaskLabel(const std::string& phase, const std::string& name);
std::string StorageKey(const std::string& phase, const std::string& name,
                       const std::string& instance_key);

/// Carries out agent tasks for the run engine. RunAgent is called from several threads at
/// once, up to the run's concurrency. The result comes back also with an error; the engine
/// fills Key, Status and the times when the host leaves them unset.
class Host {
 public:
  virtual ~Host() = default;
  struct Outcome {
    AgentResult result;
    std::optional<Error> error;
  };
  virtual Outcome RunAgent(const Context& ctx, const AgentTask& task) = 0;
};

/// Keeps run records. Save may be called from several threads with snapshots of one run.
class Store {
 public:
  virtual ~Store() = default;
  virtual Status Save(const Context& ctx, const RunState& state) = 0;
  virtual Result<RunState> Load(const Context& ctx, std::string_view id) = 0;
  /// Newest first.
  virtual Result<std::vector<RunState>> List(const Context& ctx) = 0;
};

}  // namespace quarn::workflow
