// What runs an A2A task: the executor contract, the agent-factory contract the command line
// fills in, and the default executor, which runs one local agent per task and turns its
// events into task events.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/a2a/task.hpp"
#include "internal/agent/event.hpp"
#include "internal/util/channel.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::agent {
class Agent;
}

namespace quarn::a2a {

/// Room of the queue of one run's task events.
inline constexpr size_t kTaskEventQueue = 100;

using TaskEventChannel = std::shared_ptr<Channel<TaskEvent>>;

class AgentExecutor {
 public:
  virtual ~AgentExecutor() = default;
  /// Starts the run and returns its events; the queue is closed after the last one.
  virtual Result<TaskEventChannel> ExecuteTask(const Context& ctx, const Task& task,
                                               const Message& message) = 0;
};

class AgentFactory {
 public:
  virtual ~AgentFactory() = default;
  /// An agent ready to run in `work_dir` (empty: the factory's own) and `mode`. The pointer
  /// owns what the agent needs for its task (the session runtime whose fence its tools ask);
  /// the executor holds it until the task's run has ended, and letting it go closes them.
  virtual Result<std::shared_ptr<agent::Agent>> CreateForA2A(const std::string& work_dir,
                                                             const std::string& mode) = 0;
};

/// The first non-empty text part, or none.
std::optional<std::string> FirstText(const Message& message);

/// Reads the agent's events until its channel closes and sends their task events to `out`
/// (blocking sends), then closes `out`. Events of sub-agents are skipped; a stream that ends
/// without a terminal outcome gets a final "failed" event.
void TranslateAgentEvents(const std::string& task_id, const agent::EventChannel& in,
                          Channel<TaskEvent>& out);

/// Runs each task on a fresh agent of the factory, in mode "yolo". The translation threads
/// are joined when the executor is destroyed, so it must outlive the readers' drain.
class DefaultExecutor final : public AgentExecutor {
 public:
  explicit DefaultExecutor(std::shared_ptr<AgentFactory> factory);
  ~DefaultExecutor() override;

  /// Errors: "no text content in message", "create agent: %w".
  Result<TaskEventChannel> ExecuteTask(const Context& ctx, const Task& task,
                                       const Message& message) override;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked();

  std::shared_ptr<AgentFactory> factory_;
  std::mutex mu_;
  std::vector<Worker> workers_;  // guarded by mu_
};

}  // namespace quarn::a2a
