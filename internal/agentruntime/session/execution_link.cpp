/*
 * Adapts the execution package's runtime and decision service to the narrow session interfaces the
 * hub holds. ExecutionOf and DecisionsOf wrap a non-null object in a view; each call on the view
 * is forwarded to the wrapped object. The views keep no state besides that shared pointer.
 */
#include "internal/agentruntime/session/execution_link.hpp"

#include "internal/agentruntime/execution/decision.hpp"
#include "internal/agentruntime/execution/runtime.hpp"

namespace quarn::agentruntime::session {

namespace {

class executionView final : public ExecutionRuntime {
 public:
  explicit executionView(std::shared_ptr<execution::ExecutionRuntime> runtime)
      : runtime_(std::move(runtime)) {}
  std::pair<std::string, bool> Active() const override { return runtime_->Active(); }
  Status ShutdownContext(const Context& ctx, const std::string& reason) override {
    return runtime_->ShutdownContext(ctx, reason);
  }

 private:
  // Shared ownership keeps the wrapped runtime alive as long as the view. The methods call it
  // unchecked, relying on ExecutionOf having turned null away.
  const std::shared_ptr<execution::ExecutionRuntime> runtime_;
};

class decisionsView final : public DecisionService {
 public:
  explicit decisionsView(std::shared_ptr<execution::DecisionService> decisions)
      : decisions_(std::move(decisions)) {}
  std::vector<PendingDecision> Pending() const override {
    std::vector<PendingDecision> out;
    // Only the two ids cross over; the rest of the request stays behind.
    for (const auto& request : decisions_->Pending()) out.push_back({request.RunID, request.ID});
    return out;
  }
  void ClearRunWithValue(const std::string& run_id, const std::string& value) override {
    (void)decisions_->ClearRunWithValue(run_id, value);
  }

 private:
  const std::shared_ptr<execution::DecisionService> decisions_;
};

}  // namespace

std::shared_ptr<ExecutionRuntime> ExecutionOf(
    std::shared_ptr<execution::ExecutionRuntime> runtime) {
  // Without this a null runtime would become a non-null view that crashes on first use.
  if (!runtime) return nullptr;
  return std::make_shared<executionView>(std::move(runtime));
}

std::shared_ptr<DecisionService> DecisionsOf(
    std::shared_ptr<execution::DecisionService> decisions) {
  if (!decisions) return nullptr;
  return std::make_shared<decisionsView>(std::move(decisions));
}

}  // namespace quarn::agentruntime::session
