// The local tool round of a background run: the calls a remote response stopped at, run in
// parallel with their start order kept, reported live, and answered in call order.
#include <mutex>

#include "internal/agent/agent.hpp"
#include "internal/agent/parallel.hpp"
#include "internal/agent/tool_launch.hpp"
#include "internal/serve/channels/managers.hpp"
#include "internal/serve/openaiapi/background/background.hpp"
#include "internal/serve/openaiapi/transcript.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi::background {

namespace {

constexpr std::string_view kInterruptedSummary =
    "Execution interrupted; recovery requires explicit confirmation.";

// Interruption is tested first, so an event that is interrupted and also carries a ToolError reads
// as "interrupted", not "failed".
std::string endedToolStatus(const agent::Event& ev) {
  if (ev.ToolExecutionState == "interrupted") return "interrupted";
  if (ev.ToolError) return "failed";
  return "completed";
}

// The one-line result of a tool; empty for an empty result.
std::string toolResultLine(const agent::Event& ev) {
  return toolStatusSummary(ev.ToolResult, std::nullopt);
}

// Swaps in kInterruptedSummary only when an interrupted tool left nothing to show, that is an
// empty summary or the "(empty result)" placeholder; partial output is kept as it is.
std::string endedToolSummary(const agent::Event& ev, const std::string& status) {
  std::string summary = toolStatusSummary(ev.ToolResult, ev.ToolError);
  if (status == "interrupted" && (summary.empty() || summary == "(empty result)")) {
    return std::string(kInterruptedSummary);
  }
  return summary;
}

// IDs and names in the event win, and the call fills in what the event leaves empty, so the answer
// can still be matched to its call. The kind comes from the call alone.
provider::Message toolOutputMessage(const agent::Event& ev, const provider::ToolCallBlock& call) {
  provider::Message m;
  m.Role = "toolResult";
  m.Content = ev.ToolResult;
  m.ToolCallID = ev.ToolCallID.empty() ? call.ID : ev.ToolCallID;
  m.ToolName = ev.ToolName.empty() ? call.Name : ev.ToolName;
  m.IsError = ev.ToolError.has_value();
  m.ToolKind = call.Kind;
  m.Timestamp = Time::Now();
  return m;
}

// Without settings, a session or a run ID nothing is recorded, and a failed write is ignored, so
// it does not stop the tool round.
void persistToolProgress(Server& server, const APISessionPtr& session, const std::string& run_id,
                         const std::string& tool, const std::string& call_id,
                         const std::string& status, const std::string& summary) {
  if (!server.Settings() || !session || run_id.empty()) return;
  std::string source(kBackgroundSource);
  // A run whose stored source is a channel keeps that source on its progress events; a failed
  // lookup, a missing row or another sort of source leaves kBackgroundSource.
  if (auto row =
          quarn::session::GetSessionRunContext(Context::Background(), server.SessionDir(), run_id);
      row && *row && channels::isChannelRunSource((**row).Source)) {
    source = (**row).Source;
  }
  (void)server.recordSessionRunEvent(
      session, run_id, "tool_progress", status,
      {{"tool", tool}, {"toolCallId", call_id}, {"status", status}, {"summary", summary}}, source,
      "", "");
}

// Start and end events go to the session's stream first and then into the run's record; an
// approval request is registered together with its agent. Whatever its type, the event then goes
// on to the run manager.
void publishToolEventOf(Server& server, const APISessionPtr& session,
                        const std::shared_ptr<agent::Agent>& agent, const std::string& run_id,
                        const agent::Event& ev) {
  if (!session) return;
  ordered_json args = ev.ToolArgs ? *ev.ToolArgs : ordered_json(nullptr);
  if (ev.Type == agent::EventType::kToolExecutionStart) {
    ordered_json status = {{"tool", ev.ToolName},
                           {"toolCallId", ev.ToolCallID},
                           {"status", "running"},
                           {"args", args}};
    server.publishToolEvent(session->ID, status);
    persistToolProgress(server, session, run_id, ev.ToolName, ev.ToolCallID, "running", "");
  } else if (ev.Type == agent::EventType::kToolExecutionEnd) {
    const std::string st = endedToolStatus(ev);
    const std::string summary = endedToolSummary(ev, st);
    ordered_json status = {{"tool", ev.ToolName},
                           {"toolCallId", ev.ToolCallID},
                           {"status", st},
                           {"args", args},
                           {"summary", summary},
                           {"isError", ev.ToolError.has_value()},
                           {"hasDetail", !ev.ToolCallID.empty()}};
    server.publishToolEvent(session->ID, status);
    persistToolProgress(server, session, run_id, ev.ToolName, ev.ToolCallID, st, summary);
  } else if (ev.Type == agent::EventType::kApprovalRequest) {
    (void)server.registerSessionApproval(session, agent, ev);
  }
  server.runManager().Publish(run_id, ev);
}

struct toolCallOutcome {
  std::optional<provider::Message> output;
  bool interrupted = false;
};

}  // namespace

// Logs the assistant's calls, runs them, then logs their answers and returns these with true. A
// false comes with an empty list, but the log may already hold the request or some answers, so it
// does not mean that nothing was written.
std::pair<std::vector<provider::Message>, bool> executeResponsesBackgroundToolsWithProgress(
    Server& server, const Context& ctx, const APISessionPtr& session,
    const std::shared_ptr<agent::Agent>& agent, const std::string& run_id,
    const std::string& local_turn_id, const std::vector<provider::ToolCallBlock>& calls,
    bool recovering, const std::function<void(const std::string&)>& progress) {
  if (!agent || !session || !session->Manager) return {{}, false};
  provider::Message request;
  request.Role = "assistant";
  for (const auto& call : calls) {
    provider::ContentBlock block;
    block.Type = "toolCall";
    block.ToolCall = call;
    request.Contents.push_back(std::move(block));
  }
  request.Timestamp = Time::Now();
  // Appended before any tool starts, so the answers follow their request in the log, and if the
  // log refuses the request no tool runs.
  if (!session->Manager->AppendMessage(request)) return {{}, false};

  // run_call may run on several threads at once; this lock keeps two of them from entering the
  // caller's progress function together.
  std::mutex progress_mu;
  auto report = [&](const std::string& line) {
    if (!progress || TrimSpace(line).empty()) return;
    std::lock_guard lock(progress_mu);
    progress(line);
  };

  auto order = agent::NewToolLaunchOrder(static_cast<int>(calls.size()));
  std::vector<size_t> indexes(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) indexes[i] = i;
  std::function<toolCallOutcome(const size_t&)> run_call = [&](const size_t& i) {
    toolCallOutcome outcome;
    const provider::ToolCallBlock& call = calls[i];
    std::shared_ptr<agent::ToolLaunchHandle> handle;
    // The handle carries the call's position, which lets starts keep their order while the calls
    // run in parallel; without an order the call gets a null handle.
    if (order) handle = std::shared_ptr<agent::ToolLaunchHandle>(order->Handle(i));
    agent::EventChannel events =
        agent->ExecuteBackgroundToolCallOrdered(ctx, local_turn_id, recovering, handle, call);
    while (events) {
      std::optional<agent::Event> got = events->Recv();
      if (!got) break;
      const agent::Event& ev = *got;
      publishToolEventOf(server, session, agent, run_id, ev);
      if (ev.Type == agent::EventType::kToolExecutionStart) {
        report(Sprintf("Tool %s running", ev.ToolName));
      } else if (ev.Type == agent::EventType::kToolExecutionEnd) {
        std::string line = Sprintf("Tool %s %s", ev.ToolName, endedToolStatus(ev));
        std::string summary = toolResultLine(ev);
        // With the tool name grep, the status completed and a summary of "3 matches" the line
        // becomes "Tool grep completed: 3 matches"; without a useful summary it stops after the
        // status.
        if (!summary.empty() && summary != "(empty result)") line += ": " + summary;
        report(line);
      }
      if (ev.ToolExecutionState == "interrupted") outcome.interrupted = true;
      // A tool result replaces whatever is held, while an end event only fills an empty place, so
      // the result wins whichever of the two comes first.
      if (ev.Type == agent::EventType::kToolResult) {
        outcome.output = toolOutputMessage(ev, call);
      } else if (ev.Type == agent::EventType::kToolExecutionEnd && !outcome.output) {
        outcome.output = toolOutputMessage(ev, call);
      }
    }
    return outcome;
  };
  std::vector<toolCallOutcome> outcomes = agent::BoundedParallel<size_t, toolCallOutcome>(
      static_cast<int>(agent->MaxToolConcurrency()), indexes, run_call);

  std::vector<provider::Message> outputs;
  outputs.reserve(outcomes.size());
  for (auto& outcome : outcomes) {
    // One interrupted call, or one whose channel was null or brought no result, fails the whole
    // round. All outcomes are checked before the loop below appends anything, so a round that
    // fails here logs no answers.
    if (!outcome.output || outcome.interrupted) return {{}, false};
    outputs.push_back(std::move(*outcome.output));
  }
  for (const auto& output : outputs) {
    if (!session->Manager->AppendMessage(output)) return {{}, false};
  }
  return {std::move(outputs), true};
}

}  // namespace quarn::serve::openaiapi::background
