// The built-in durable run store: the runtime's records written as the session layer's rows
// (intent, run, run event, conversation turn, delivery plan) in one sessions folder, and the
// runtime lease questions answered by the lease layer. Holds only the folder; safe from any
// thread. Every write is one session-layer transaction fenced by the session's runtime lease
// ("session runtime lease was lost" once this process no longer owns it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/agentruntime/execution/store.hpp"
#include "internal/session/delivery_plan.hpp"
#include "internal/session/run.hpp"

namespace quarn::agentruntime::execution {

class RunStore : public DurableRunStore,
                 public DurableRunMetadataStore,
                 public DurableRunUsageStore,
                 public DurableTerminalPersistenceStore,
                 public DurableIntentEventStore,
                 public DurableIntentEventTurnStore,
                 public DurableRunEventStore,
                 public DurableRunEventTurnStore,
                 public DurableConversationTurnFinisher,
                 public DurableConversationTurnEventFinisher,
                 public durableExecutionOwnershipStore,
                 public durableExecutionLeaseRetentionStore,
                 public DurableLeaseLossStore {
 public:
  explicit RunStore(std::string session_dir = "") : SessionDir(std::move(session_dir)) {}

  /// The sessions folder (empty: the default one).
  std::string SessionDir;

  /// "durable run ID and session ID are required"; an empty status is stored as "running".
  Status Create(const DurableRun& run) override;
  /// Only the five terminal states ("durable run terminal state is invalid: %s"); also writes
  /// the finish time.
  Status Finish(std::string_view run_id, std::string_view state, std::string_view message) override;
  /// "durable run ID and state are required".
  Status Update(std::string_view run_id, std::string_view state, std::string_view message) override;
  Status MarkTerminalizing(std::string_view run_id, std::string_view message) override;
  Status UpdateErrorInfo(std::string_view run_id, const ErrorInfo& info) override;
  Status UpdateProgress(std::string_view run_id, const RetryInfo& info) override;
  Status UpdateUsage(std::string_view run_id, std::string_view usage,
                     std::string_view context_usage) override;
  Status CreateIntentAndRun(const ExecutionIntent& intent, const DurableRun& run) override;
  Result<std::optional<ExecutionIntent>> GetIntent(std::string_view intent_id) override;
  Result<std::string> CreateIntentAndRunWithEvent(const ExecutionIntent& intent,
                                                  const DurableRun& run,
                                                  const RunEvent& start) override;
  Result<std::string> CreateIntentAndRunWithEventAndTurn(const ExecutionIntent& intent,
                                                         const DurableRun& run,
                                                         const RunEvent& start) override;
  Result<std::string> CreateRunWithEvent(const DurableRun& run, const RunEvent& start) override;
  Result<std::string> CreateRunWithEventAndTurn(const DurableRun& run,
                                                const RunEvent& start) override;
  /// Nothing unless the run owns a turn with an id and a session.
  Status FinishConversationTurn(const DurableRun& run, std::string_view state,
                                std::string_view message) override;
  /// "conversation turn is not configured" unless the run owns a turn with an id.
  Result<std::string> FinishRunAndConversationTurn(const DurableRun& run, std::string_view state,
                                                   std::string_view message,
                                                   const RunEvent& terminal) override;
  Result<BindingResult> ExecutionBinding(std::string_view session_id,
                                         std::string_view run_id) override;
  Status PrepareExistingExecution(std::string_view session_id, std::string_view run_id) override;
  Result<Retention> RetainExecutionLease(std::string_view session_id,
                                         std::string_view run_id) override;
  std::optional<Context> LeaseLost(std::string_view session_id) override;
};

/// "{}" for a zero record, else its JSON object.
std::string marshalErrorInfo(const ErrorInfo& info);
std::string marshalRetryInfo(const RetryInfo& info);
/// The session layer's plan of a runtime plan (none for none).
std::optional<quarn::session::DeliveryPlan> sessionDeliveryPlan(
    const std::optional<DeliveryPlan>& plan);
/// The runtime's plan of a planned session delivery (the planned fields only).
DeliveryPlan executionDeliveryPlan(const quarn::session::DeliveryPlan& plan);
/// The session run row of a durable run (no status default, no intent default).
quarn::session::SessionRun sessionRunFromDurable(const DurableRun& run);

}  // namespace quarn::agentruntime::execution
