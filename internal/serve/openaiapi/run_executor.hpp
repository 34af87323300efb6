// Consumes the agent events of one HTTP run and turns them into what the server needs:
// transcript and tool status messages for the session's followers, run events, pending
// approvals and questions, summed usage, and at the end one RunResult. It never starts, stops
// or retries the agent.
//
// Also here: the run-event sink that the session's execution runtime records through (store,
// then publish twice), and the tables that turn run statuses into web UI states.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/event.hpp"
#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/agentruntime/execution/store.hpp"
#include "internal/context/context.hpp"
#include "internal/serve/openaiapi/api_session.hpp"
#include "internal/serve/openaiapi/transcript.hpp"
#include "internal/session/run.hpp"

namespace quarn::agent {
class Agent;
}

namespace quarn::serve::openaiapi {

class Server;
namespace broker {
class EventBroker;
}

struct ToolCallSummary {
  std::string Name;
  ordered_json Args;  // null when none
  std::string Status;
};
void to_json(ordered_json& j, const ToolCallSummary& t);

struct RunResult {
  std::string RunID, SessionID;
  /// "completed", "failed", "canceled" or "incomplete".
  std::string Status;
  std::string Error;
  std::optional<agentruntime::execution::ErrorInfo> ErrorInfo;
  std::optional<CompletionUsage> Usage;
  std::optional<context::ContextUsage> ContextUsage;
  std::vector<ToolCallSummary> ToolCalls;
  std::vector<provider::Attachment> Attachments;
  std::string ModelID;
  Time StartTime;
  /// The main agent's last answer as its finish event carried it, for a runtime that owns
  /// the turn's end.
  std::string AssistantEntryID;
  std::optional<provider::Message> AssistantMessage;
};

/// One usage event's share of the sums.
void addRunUsage(CompletionUsage& sum, const provider::Usage& u);

class RunExecutor {
 public:
  std::shared_ptr<broker::EventBroker> broker;
  quarn::session::SessionRun run;
  /// Without a server the executor only builds the result.
  Server* server = nullptr;

  RunExecutor();
  /// Waits for a drain started on cancellation, which ends when the agent closes its channel.
  ~RunExecutor() = default;
  RunExecutor(const RunExecutor&) = delete;
  RunExecutor& operator=(const RunExecutor&) = delete;

  /// Reads `events` until a terminal event of the run, its end or a noticed cancellation.
  /// The only error is "run executor is nil" (for a null executor, see runExecute).
  RunResult Execute(const Context& ctx, const APISessionPtr& session,
                    const std::shared_ptr<agent::Agent>& agent, const agent::EventChannel& events,
                    const std::string& model_id, bool transcript);
  /// Ended when Execute returns.
  Context Done() const { return doneCtx_; }
  /// Once per executor: for a run that is not durable, the runtime snapshot and "done".
  void Finalize(const APISessionPtr& session, const RunResult* result);

 private:
  void publishTranscript(const APISessionPtr& session, bool transcript, ordered_json message);
  void drain(agent::EventChannel events);

  std::once_flag once_;
  Context doneCtx_;
  CancelFunc done_;
  std::jthread drain_;
};

/// Execute on a possibly null executor: "run executor is nil".
Result<RunResult> runExecute(RunExecutor* executor, const Context& ctx,
                             const APISessionPtr& session,
                             const std::shared_ptr<agent::Agent>& agent,
                             const agent::EventChannel& events, const std::string& model_id,
                             bool transcript);

/// The sink the session's execution runtime stores run events through.
class runtimeRunEventSink final : public agentruntime::execution::RunEventSink,
                                  public agentruntime::execution::RunEventProjector {
 public:
  runtimeRunEventSink(Server* server, APISessionPtr session)
      : server_(server), session_(std::move(session)) {}
  Result<std::string> Record(const agentruntime::execution::RunEvent& event) override;
  Status Project(const agentruntime::execution::RunEvent& event,
                 std::string_view event_id) override;

 private:
  void publish(const agentruntime::execution::RunEvent& event, std::string_view id);
  Server* server_;
  std::weak_ptr<APISession> session_;
};

/// The state with which a background run is reattached, for a stored non-terminal status.
std::string webUIActiveRunState(std::string_view status);
/// The stored final state of an executor's or a background run's outcome.
std::string webUIRunState(std::string_view status, std::string_view error_text);

}  // namespace quarn::serve::openaiapi
