#include "internal/agentruntime/session/runtime.hpp"

#include <mutex>

#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::session {

SessionRuntime::SessionRuntime(std::string id, RuntimeSource source, std::string work_dir,
                               std::shared_ptr<agent::SessionLog> manager,
                               std::shared_ptr<RuntimeLeaseValidator> leases)
    : id_(std::move(id)),
      policy_{std::move(source), ""},
      work_dir_(std::move(work_dir)),
      manager_(std::move(manager)),
      leases_(std::move(leases)) {}

Status SessionRuntime::ensureOpen() const {
  std::shared_lock lock(mu_);
  if (closed_) return Fail(kRuntimeClosed);
  return Ok();
}

Status ensureOpen(const SessionRuntime* runtime) {
  if (!runtime) return Fail(kRuntimeNil);
  return runtime->ensureOpen();
}

void SessionRuntime::SetExecution(std::shared_ptr<ExecutionRuntime> execution) {
  std::unique_lock lock(mu_);
  execution_ = std::move(execution);
}

void SessionRuntime::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
}

ExecutionPolicy SessionRuntime::PolicySnapshot() const {
  std::shared_lock lock(mu_);
  return policy_;
}

agent::ToolCallBlockResult blockToolExecutionFence(std::string_view reason) {
  std::string_view text = TrimSpace(reason).empty()
                              ? std::string_view("the execution lease could not be revalidated")
                              : reason;
  return {true, Sprintf("tool execution blocked by Runtime ownership fence: %s", text)};
}

agent::BeforeToolCallFunc beforeToolCallForPolicy(ExecutionPolicy policy,
                                                  agent::BeforeToolCallFunc inner) {
  return [policy = std::move(policy), inner = std::move(inner)](
             const agent::BeforeToolCallContext& ctx) -> std::optional<agent::ToolCallBlockResult> {
    const ordered_json* args = ctx.Args.is_object() ? &ctx.Args : nullptr;
    ToolCallPolicyDecision decision = policy.EvaluateToolCall(ctx.ToolCall.Name, args);
    if (decision.Block) return agent::ToolCallBlockResult{true, decision.Reason};
    if (inner) return inner(ctx);
    return std::nullopt;
  };
}

agent::BeforeToolExecuteFunc beforeToolExecuteForRuntime(std::shared_ptr<SessionRuntime> runtime) {
  return
      [runtime = std::move(runtime)](
          const agent::BeforeToolExecuteContext& ctx) -> std::optional<agent::ToolCallBlockResult> {
        if (!runtime || !ctx.SideEffecting) return std::nullopt;
        std::shared_ptr<ExecutionRuntime> execution;
        std::shared_ptr<agent::SessionLog> manager;
        std::string session_id;
        {
          std::shared_lock lock(runtime->mu_);
          execution = runtime->execution_;
          manager = runtime->manager_;
          session_id = runtime->id_;
        }
        if (!execution || !manager || TrimSpace(ctx.RunID).empty()) return std::nullopt;
        if (auto err = ctx.ExecutionContext.Err()) return blockToolExecutionFence(err->message());
        auto [active_run, active] = execution->Active();
        if (!active || active_run != ctx.RunID) {
          return blockToolExecutionFence("the local execution is no longer active");
        }
        if (session_id.empty()) {
          if (auto header = manager->GetHeader()) session_id = header->ID;
        }
        if (session_id.empty())
          return blockToolExecutionFence("the session identity is unavailable");
        // Without a lease layer nothing can vouch for the lease: refuse rather than run.
        if (!runtime->leases_) return blockToolExecutionFence("session runtime lease was lost");
        auto valid = runtime->leases_->ValidateRuntimeLeaseContext(
            ctx.ExecutionContext, manager->GetSessionDir(), session_id, ctx.RunID, "execution");
        if (!valid) return blockToolExecutionFence(valid.error().message());
        return std::nullopt;
      };
}

agent::BeforeToolExecuteFunc composeBeforeToolExecute(agent::BeforeToolExecuteFunc first,
                                                      agent::BeforeToolExecuteFunc second) {
  return
      [first = std::move(first), second = std::move(second)](
          const agent::BeforeToolExecuteContext& ctx) -> std::optional<agent::ToolCallBlockResult> {
        if (first) {
          auto result = first(ctx);
          if (result && result->Block) return result;
        }
        if (second) return second(ctx);
        return std::nullopt;
      };
}

}  // namespace quarn::agentruntime::session
