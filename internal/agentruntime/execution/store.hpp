// The durable store contract of the execution runtime, cut into small interfaces. A store
// implements DurableRunStore; every other interface is an optional capability that the runtime
// looks for on the store (dynamic_cast) at the moment it needs it, falling back to simpler
// operations without it. Implementations must be safe to call from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agentruntime/execution/records.hpp"
#include "internal/session/execution_intent.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::agentruntime::execution {

using quarn::session::ExecutionIntent;
using quarn::session::lease::RuntimeLeaseBinding;

class DurableRunStore {
 public:
  virtual ~DurableRunStore() = default;
  [[nodiscard]] virtual Status Create(const DurableRun& run) = 0;
  /// Writes a terminal status, its message and the finish time.
  [[nodiscard]] virtual Status Finish(std::string_view run_id, std::string_view state,
                                      std::string_view message) = 0;
  /// Writes a status and its message; the finish time is cleared.
  [[nodiscard]] virtual Status Update(std::string_view run_id, std::string_view state,
                                      std::string_view message) = 0;
};

class DurableRunMetadataStore {
 public:
  virtual ~DurableRunMetadataStore() = default;
  [[nodiscard]] virtual Status UpdateErrorInfo(std::string_view run_id, const ErrorInfo& info) = 0;
  [[nodiscard]] virtual Status UpdateProgress(std::string_view run_id, const RetryInfo& info) = 0;
};

class DurableRunUsageStore {
 public:
  virtual ~DurableRunUsageStore() = default;
  [[nodiscard]] virtual Status UpdateUsage(std::string_view run_id, std::string_view usage,
                                           std::string_view context_usage) = 0;
};

class DurableTerminalPersistenceStore {
 public:
  virtual ~DurableTerminalPersistenceStore() = default;
  [[nodiscard]] virtual Status MarkTerminalizing(std::string_view run_id,
                                                 std::string_view message) = 0;
};

class DurableIntentStore {
 public:
  virtual ~DurableIntentStore() = default;
  [[nodiscard]] virtual Status CreateIntentAndRun(const ExecutionIntent& intent,
                                                  const DurableRun& run) = 0;
  /// None without error when no such intent exists.
  [[nodiscard]] virtual Result<std::optional<ExecutionIntent>> GetIntent(
      std::string_view intent_id) = 0;
};

class DurableIntentEventStore : public virtual DurableIntentStore {
 public:
  /// Intent, run and start event in one transaction; the stored event's id.
  [[nodiscard]] virtual Result<std::string> CreateIntentAndRunWithEvent(
      const ExecutionIntent& intent, const DurableRun& run, const RunEvent& start) = 0;
};

class DurableIntentEventTurnStore {
 public:
  virtual ~DurableIntentEventTurnStore() = default;
  /// As CreateIntentAndRunWithEvent, also opening the run's conversation turn.
  [[nodiscard]] virtual Result<std::string> CreateIntentAndRunWithEventAndTurn(
      const ExecutionIntent& intent, const DurableRun& run, const RunEvent& start) = 0;
};

class DurableRunEventStore {
 public:
  virtual ~DurableRunEventStore() = default;
  [[nodiscard]] virtual Result<std::string> CreateRunWithEvent(const DurableRun& run,
                                                               const RunEvent& start) = 0;
};

class DurableRunEventTurnStore {
 public:
  virtual ~DurableRunEventTurnStore() = default;
  [[nodiscard]] virtual Result<std::string> CreateRunWithEventAndTurn(const DurableRun& run,
                                                                      const RunEvent& start) = 0;
};

class DurableConversationTurnFinisher {
 public:
  virtual ~DurableConversationTurnFinisher() = default;
  [[nodiscard]] virtual Status FinishConversationTurn(const DurableRun& run,
                                                      std::string_view state,
                                                      std::string_view message) = 0;
};

class DurableConversationTurnEventFinisher {
 public:
  virtual ~DurableConversationTurnEventFinisher() = default;
  /// Run status, conversation turn and terminal event in one step; the event's id.
  [[nodiscard]] virtual Result<std::string> FinishRunAndConversationTurn(
      const DurableRun& run, std::string_view state, std::string_view message,
      const RunEvent& terminal) = 0;
};

class durableExecutionOwnershipStore {
 public:
  virtual ~durableExecutionOwnershipStore() = default;
  struct BindingResult {
    RuntimeLeaseBinding binding;
    bool found = false;
  };
  [[nodiscard]] virtual Result<BindingResult> ExecutionBinding(std::string_view session_id,
                                                               std::string_view run_id) = 0;
  [[nodiscard]] virtual Status PrepareExistingExecution(std::string_view session_id,
                                                        std::string_view run_id) = 0;
};

class durableExecutionLeaseRetentionStore {
 public:
  virtual ~durableExecutionLeaseRetentionStore() = default;
  struct Retention {
    RuntimeLeaseBinding binding;
    /// Drops the retained reference; safe to call more than once.
    std::function<void()> release;
    bool retained = false;
  };
  [[nodiscard]] virtual Result<Retention> RetainExecutionLease(std::string_view session_id,
                                                              std::string_view run_id) = 0;
};

class DurableLeaseLossStore {
 public:
  virtual ~DurableLeaseLossStore() = default;
  /// A context that ends when this process loses the session's runtime lease; none (never
  /// ready) when it holds none.
  virtual std::optional<Context> LeaseLost(std::string_view session_id) = 0;
};

class RunEventSink {
 public:
  virtual ~RunEventSink() = default;
  /// Stores the event; its id.
  [[nodiscard]] virtual Result<std::string> Record(const RunEvent& event) = 0;
};

/// Optional capability of a sink: publish an event the store already wrote, under its id,
/// without storing a second copy.
class RunEventProjector {
 public:
  virtual ~RunEventProjector() = default;
  [[nodiscard]] virtual Status Project(const RunEvent& event, std::string_view event_id) = 0;
};

/// The capability `T` of `store`, or null.
template <class T, class S>
T* capability(S* store) {
  return store ? dynamic_cast<T*>(store) : nullptr;
}

}  // namespace quarn::agentruntime::execution
