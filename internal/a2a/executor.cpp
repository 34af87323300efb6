/*
 * Runs an agent for each incoming task and translates its event stream into task events.
 * ExecuteTask starts the run and returns a channel at once, while a worker thread feeds that
 * channel through TranslateAgentEvents and closes it at the end. The list of workers is the shared
 * state, guarded by a mutex; finished threads are reaped at the next task and the rest are joined
 * in the destructor.
 */
#include "internal/a2a/executor.hpp"

#include <atomic>

#include "internal/agent/agent.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::a2a {
namespace {

TaskEvent MakeEvent(const std::string& task_id, std::string_view state) {
  TaskEvent ev;
  ev.TaskID = task_id;
  ev.State = std::string(state);
  ev.Timestamp = Time::Now();
  return ev;
}

Message AgentText(std::string text) { return Message{"agent", {{"text", std::move(text)}}, {}}; }

Artifact ResponseArtifact(const std::string& text) {
  Artifact artifact;
  artifact.Name = "response";
  artifact.Parts = {{"text", text}};
  return artifact;
}

TaskError ErrorOf(const agent::Event& ev) {
  return TaskError{kTaskErrorCode, ev.Error ? ev.Error->message() : "unknown error"};
}

}  // namespace

// Skips parts of another type as well as empty texts, so the parts "" and "b" give "b". No value
// means there is nothing to prompt the agent with.
std::optional<std::string> FirstText(const Message& message) {
  for (const MessagePart& part : message.Parts) {
    if (part.Type == "text" && !part.Text.empty()) return part.Text;
  }
  return std::nullopt;
}

// Reads `in` until it is closed, then closes `out`, which tells the reader that no more events
// follow. `terminal` records that the run's outcome has been seen.
void TranslateAgentEvents(const std::string& task_id, const agent::EventChannel& in,
                          Channel<TaskEvent>& out) {
  std::string full_text;
  bool terminal = false;
  while (auto ev = in->Recv()) {
    // Events that carry an agent id are dropped, so their text never reaches the caller or the
    // final artifact.
    if (!ev->AgentID.empty()) continue;
    using T = agent::EventType;
    switch (ev->Type) {
      case T::kTextDelta: {
        // Each delta is both sent on and collected: "a" then "b" gives two working events, and a
        // final artifact with "ab".
        full_text += ev->TextDelta;
        TaskEvent te = MakeEvent(task_id, kStateWorking);
        te.Message = AgentText(ev->TextDelta);
        out.Send(std::move(te));
        break;
      }
      case T::kToolCall:
      case T::kToolExecutionStart:
      case T::kToolExecutionEnd: {
        std::string name = ev->ToolName;
        if (name.empty() && ev->ToolCall) name = ev->ToolCall->Name;
        if (name.empty()) break;
        TaskEvent te = MakeEvent(task_id, kStateWorking);
        te.Message = AgentText(Sprintf("[tool: %s]", name));
        out.Send(std::move(te));
        break;
      }
      case T::kDone: {
        if (terminal) break;
        TaskEvent te = MakeEvent(task_id, kStateCompleted);
        te.Artifact = ResponseArtifact(full_text);
        terminal = true;
        out.Send(std::move(te));
        break;
      }
      case T::kError: {
        if (terminal) break;
        TaskEvent te = MakeEvent(task_id, kStateFailed);
        te.Error = ErrorOf(*ev);
        terminal = true;
        out.Send(std::move(te));
        break;
      }
      case T::kRunFinished: {
        terminal = true;
        std::optional<TaskEvent> te;
        if (ev->Status == "success") {
          te = MakeEvent(task_id, kStateCompleted);
          te->Artifact = ResponseArtifact(full_text);
        } else if (ev->Status == "incomplete") {
          te = MakeEvent(task_id, kStateIncomplete);
          te->Artifact = ResponseArtifact(full_text);
        } else if (ev->Status == "error") {
          te = MakeEvent(task_id, kStateFailed);
          te->Error = ErrorOf(*ev);
        } else if (ev->Status == "canceled") {
          te = MakeEvent(task_id, kStateCanceled);
        }
        if (te) out.Send(std::move(*te));
        break;
      }
      default:
        break;
    }
  }
  // A stream that just ends would leave the caller without an outcome, so a failure is reported in
  // its place.
  if (!terminal) {
    TaskEvent te = MakeEvent(task_id, kStateFailed);
    te.Error = TaskError{kTaskErrorCode, "event stream closed without terminal result"};
    out.Send(std::move(te));
  }
  out.Close();
}

DefaultExecutor::DefaultExecutor(std::shared_ptr<AgentFactory> factory)
    : factory_(std::move(factory)) {}

// Takes the workers out under the lock and joins them after releasing it. Each join waits until
// that agent's event stream has closed, so destruction can take as long as the longest run.
DefaultExecutor::~DefaultExecutor() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (Worker& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

// The caller must hold mu_. A thread has to be joined before its object is destroyed, or the
// program terminates; as `done` is the worker's last step, the join hardly waits.
void DefaultExecutor::ReapLocked() {
  std::erase_if(workers_, [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
}

Result<TaskEventChannel> DefaultExecutor::ExecuteTask(const Context& ctx, const Task& task,
                                                      const Message& message) {
  auto text = FirstText(message);
  if (!text) return Fail("no text content in message");
  auto agent = factory_->CreateForA2A("", "yolo");
  if (!agent) return Fail(Errorf("create agent: %w", agent.error()));
  std::shared_ptr<agent::Agent> runner = *agent;
  agent::EventChannel events = runner->Run(ctx, *text);
  auto out = MakeChannel<TaskEvent>(kTaskEventQueue);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  ReapLocked();
  // The lambda holds shared ownership of the agent and both channels, so they outlive this call.
  // It copies the task's id because `task` is only a reference.
  workers_.push_back({std::thread([id = task.ID, runner, events, out, done] {
                        TranslateAgentEvents(id, events, *out);
                        done->store(true);
                      }),
                      done});
  return out;
}

}  // namespace quarn::a2a
