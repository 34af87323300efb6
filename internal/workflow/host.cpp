/*
 * Runs a workflow task as a real sub-agent and turns its event stream into one AgentResult.
 * FromContext captures the calling agent's id, mode, event channel and run context; RunAgent then
 * uses them to create a worker, relay its events to the parent and stop it when either context
 * ends. While reading the stream it keeps the agent manager's status for the worker in step with
 * the outcome. The worker is destroyed on leaving RunAgent, so its last response is read before
 * that.
 */
#include "internal/workflow/host.hpp"

#include "internal/agent/factory.hpp"
#include "internal/agent/subagent_relay.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::workflow {

// Name "fix" with key "k1" gives "agent-fix[k1]"; without a key it is "agent-fix". A blank name
// gives an empty id.
std::string workflowAgentID(const std::string& name, const std::string& instance_key) {
  const std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return "";
  std::string id = "agent-" + std::string(trimmed);
  const std::string_view key = TrimSpace(instance_key);
  if (!key.empty()) id += "[" + std::string(key) + "]";
  return id;
}

// The instance key line appears only when the task has a key; apart from that both forms carry the
// same text.
std::string buildTaskPrompt(const AgentTask& task) {
  const std::string prompt(TrimSpace(task.Prompt));
  if (!task.InstanceKey.empty()) {
    return Sprintf(
        "Workflow task: %s\nInstance key: %s\nPhase: %s\n\n%s\n\nReturn a concise final result "
        "with evidence and risks.",
        task.Name, task.InstanceKey, task.Phase, prompt);
  }
  return Sprintf(
      "Workflow task: %s\nPhase: %s\n\n%s\n\nReturn a concise final result with evidence and "
      "risks.",
      task.Name, task.Phase, prompt);
}

// Values absent from the context become empty or null, and the other methods allow for that: no
// mode leads to the fallback in workerMode, and no event channel means approval requests are not
// sent.
std::shared_ptr<AgentHost> AgentHost::FromContext(std::shared_ptr<agent::AgentManager> manager,
                                                  const Context& ctx) {
  auto host = std::make_shared<AgentHost>();
  host->Manager = std::move(manager);
  host->ParentID = agent::AgentIDFromContext(ctx).value_or("");
  host->ParentMode = agent::ParentModeFromContext(ctx).value_or("");
  host->ParentEventCh = agent::EventChanFromContext(ctx);
  host->ParentRunCtx = agent::ParentRunContextFromContext(ctx);
  return host;
}

// The task's mode is used only if it is permitted under the parent's; otherwise the parent's mode
// applies without an error. With parent "plan" and no task mode the result is "plan"; with no
// parent mode the fallback is "yolo".
std::string AgentHost::workerMode(const std::string& task_mode) const {
  const std::string fallback = ParentMode.empty() ? "yolo" : ParentMode;
  if (task_mode.empty()) return fallback;
  if (agent::ModeAllowedUnder(ParentMode, task_mode)) return task_mode;
  return fallback;
}

Host::Outcome AgentHost::RunAgent(const Context& ctx, const AgentTask& task) {
  if (!Manager) return {AgentResult{}, Error("agent manager is not initialized")};

  // The worker stops when the tool call ends or when the parent's whole run ends.
  auto [run_ctx, cancel_run] = Context::WithCancel(ctx);
  CancelRegistration parent_end;
  // The callback owns a copy of the cancel function. The registration is kept so that it can be
  // released once the worker is finished.
  if (ParentRunCtx) parent_end = ParentRunCtx->OnCancel([cancel = cancel_run] { cancel(); });

  agent::AgentOptions options;
  options.ID = workflowAgentID(task.Name, task.InstanceKey);
  options.ParentID = ParentID;
  options.Mode = workerMode(task.Mode);
  options.WorkDir = task.WorkDir;
  options.Tools = task.Tools;
  options.SystemPromptExtra = task.SystemPromptExtra;
  options.MaxIterations = task.MaxIterations > 0 ? task.MaxIterations : kDefaultWorkerIterations;
  // Off for each worker, whatever the task asks.
  options.MultiAgent = false;
  options.DelegateMode = false;
  options.Workflows = false;
  auto created = Manager->Create(std::move(options));
  // The cleanup object does not exist yet, so this path has to release the registration and cancel
  // the context itself.
  if (!created) {
    parent_end.Release();
    cancel_run();
    return {AgentResult{}, Wrap(created.error(), "create workflow worker")};
  }
  std::shared_ptr<sdk::Agent> worker = *created;
  const std::string worker_id = worker->ID();
  // Covers each exit from here on, including exceptions. It holds a reference to parent_end and so
  // must be declared after it. Returned results are built before the destructor runs, while the
  // worker still exists.
  struct cleanup {
    agent::AgentManager& manager;
    std::string id;
    CancelRegistration& parent_end;
    CancelFunc cancel;
    ~cleanup() {
      (void)manager.Destroy(id);
      parent_end.Release();
      cancel();
    }
  } on_exit{*Manager, worker_id, parent_end, cancel_run};

  const Time started = Time::Now();
  Manager->updateStatus(worker_id, agent::kAgentRunning, "", "");

  // kNone means that no ending has been seen yet. kDone and kError events count only in that
  // state, so the first of them wins.
  enum class outcomeKind { kNone, kDone, kError, kCanceled, kIncomplete };
  outcomeKind outcome = outcomeKind::kNone;
  std::optional<Error> run_error;
  sdk::EventQueue events = worker->Run(run_ctx, buildTaskPrompt(task));
  // Reads until the queue closes and does not stop at a terminal event, because a kRunFinished may
  // still follow a kDone.
  while (events) {
    std::optional<sdk::Event> received = events->Recv();
    if (!received) break;
    const sdk::Event& ev = *received;
    // The parent gets a separate request carrying the worker's id and the approval id, in addition
    // to the general forwarding below.
    if (ev.Type == sdk::EventType::kApprovalRequest && ParentEventCh) {
      agent::Event request;
      request.Type = agent::EventType::kApprovalRequest;
      request.AgentID = worker_id;
      request.ApprovalID = ev.ApprovalID;
      request.ApprovalTool = ev.ApprovalTool;
      request.ApprovalArgs = ev.ApprovalArgs;
      (void)agent::sendParentEvent(run_ctx, ParentEventCh, std::move(request));
    }
    (void)agent::ForwardChildAgentEvent(run_ctx, ParentEventCh, worker_id, ev, std::nullopt);
    switch (ev.Type) {
      case sdk::EventType::kDone:
        if (outcome == outcomeKind::kNone) {
          Manager->MarkDone(worker_id, agent::lastAssistantResponse(*worker));
          outcome = outcomeKind::kDone;
        }
        break;
      case sdk::EventType::kError:
        if (outcome == outcomeKind::kNone) {
          run_error = ev.Error;
          Manager->MarkError(worker_id, ev.Error);
          outcome = outcomeKind::kError;
        }
        break;
      // Applied without the kNone test, so the final status can replace an earlier outcome: kDone
      // followed by "incomplete" ends as kIncomplete.
      case sdk::EventType::kRunFinished:
        if (ev.Status == "error") {
          // The substitute text keeps run_error set even when the event carries no error; the
          // result below depends on it.
          run_error = ev.Error ? *ev.Error : Error("workflow worker failed");
          Manager->MarkError(worker_id, run_error);
          outcome = outcomeKind::kError;
        } else if (ev.Status == "canceled") {
          run_error = ev.Error ? *ev.Error : Error("workflow worker canceled");
          Manager->MarkCanceled(worker_id, run_error);
          outcome = outcomeKind::kCanceled;
        } else if (ev.Status == "incomplete") {
          run_error = ev.Error;
          Manager->MarkIncomplete(worker_id, run_error);
          outcome = outcomeKind::kIncomplete;
        } else {
          Manager->MarkDone(worker_id, agent::lastAssistantResponse(*worker));
          outcome = outcomeKind::kDone;
        }
        break;
      default:
        break;
    }
  }
  if (outcome == outcomeKind::kNone) {
    // A stream that ends without saying how is a failure, never a success.
    run_error = run_ctx.IsDone()
                    ? ContextError(run_ctx)
                    : Error("workflow worker event stream closed without a terminal result");
    Manager->MarkError(worker_id, run_error);
    outcome = outcomeKind::kError;
  }

  // Key is left unset here, so the engine forms the storage key from phase, name and instance key.
  AgentResult result;
  result.Name = task.Name;
  result.Phase = task.Phase;
  result.InstanceKey = task.InstanceKey;
  result.Result = agent::lastAssistantResponse(*worker);
  result.StartedAt = started;
  result.FinishedAt = Time::Now();
  // Tested before run_error, which may also be set for an incomplete run. The partial answer is
  // returned without an error, and the reason stays in result.Error.
  if (outcome == outcomeKind::kIncomplete) {
    result.Status = "incomplete";
    if (run_error) result.Error = run_error->message();
    return {std::move(result), std::nullopt};
  }
  if (run_error) {
    const bool canceled = outcome == outcomeKind::kCanceled;
    result.Status = canceled ? "canceled" : "error";
    result.Error = run_error->message();
    // A worker that reports itself canceled is conveyed by Status and the error text alone; only
    // the "error" status also returns an Error to the engine.
    if (canceled) return {std::move(result), std::nullopt};
    return {std::move(result), run_error};
  }
  result.Status = "done";
  return {std::move(result), std::nullopt};
}

}  // namespace quarn::workflow
