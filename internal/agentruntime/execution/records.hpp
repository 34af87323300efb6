// The records a durable run carries between the execution runtime, its run store and the
// session layer: run states, the runtime's own run record, run events and the outbound
// delivery plan of an IM run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/provider/message.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agentruntime::execution {

/// The runtime's states: a subset of the session run statuses.
using RunState = std::string;

inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateWaitingForApproval = "waiting_for_approval";
inline constexpr std::string_view kStateWaitingForQuestion = "waiting_for_question";
inline constexpr std::string_view kStateCancelling = "cancelling";
inline constexpr std::string_view kStateTerminalizing = "terminalizing";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateCancelled = "cancelled";
inline constexpr std::string_view kStateTimedOut = "timed_out";
inline constexpr std::string_view kStateIncomplete = "incomplete";
inline constexpr std::string_view kStateFailed = "failed";

/// True for exactly "completed", "cancelled", "timed_out", "incomplete" and "failed"
/// ("canceled" with one l is not a run state).
bool isTerminalRunState(std::string_view state);

struct DeliveryIntentPlan {
  std::string ID{};
  std::string SessionID{};
  std::string RunID{};
  std::string Platform{};
  std::string TargetID{};
  std::string ReplyMessageID{};
  /// Raw JSON bytes for the platform adapter.
  std::string TransportContext{};
  std::string Status{};
  Time CreatedAt{};
  friend bool operator==(const DeliveryIntentPlan&, const DeliveryIntentPlan&) = default;
};

struct OrderedDeliveryOperationPlan {
  std::string ID{};
  std::string OperationKey{};
  std::string ArtifactID{};
  std::string OperationKind{};
  std::int64_t Sequence = 0;
  std::string DependsOn{};
  std::string IdempotencyKey{};
  std::string PayloadDigest{};
  std::string Status{};
  Time CreatedAt{};
  friend bool operator==(const OrderedDeliveryOperationPlan&,
                         const OrderedDeliveryOperationPlan&) = default;
};

struct DeliveryPlan {
  DeliveryIntentPlan Intent;
  /// In sequence order.
  std::vector<OrderedDeliveryOperationPlan> Operations;
  friend bool operator==(const DeliveryPlan&, const DeliveryPlan&) = default;
};

/// The runtime's own record of a durable run, passed by value; stores map it onto the session
/// run row.
struct DurableRun {
  std::string ID{};
  std::string SessionID{};
  std::string IntentID{};
  std::string RetryOf{};
  std::int64_t Attempt = 0;
  std::string WorkDir{};
  std::string Source{};
  std::string Model{};
  std::string Mode{};
  std::string Status{};
  Time StartedAt{};
  std::optional<Time> FinishedAt{};
  std::string Error{};
  execution::ErrorInfo ErrorInfo{};
  RetryInfo Progress{};
  /// Raw JSON texts.
  std::string Usage{};
  std::string ContextUsage{};
  std::vector<std::string> InputResourceIDs{};
  std::string SubmissionKeyHash{};
  std::string SubmissionScope{};
  std::string SubmissionFingerprint{};
  std::string UserEntryID{};
  std::optional<provider::Message> UserMessage{};
  std::string AssistantEntryID{};
  std::optional<provider::Message> AssistantMessage{};
  std::optional<execution::DeliveryPlan> DeliveryPlan{};
  std::string ConversationTurnID{};
  /// The run opens a conversation turn with its creation and closes it with its end.
  bool ConversationTurn = false;
};

/// One run event handed to a sink. An empty ID lets the session layer choose one; a zero
/// Timestamp becomes the storage time; Data is a JSON object (empty or invalid: "{}").
struct RunEvent {
  std::string ID{};
  std::string SessionID{};
  std::string RunID{};
  std::string EventType{};
  std::string Source{};
  std::string Status{};
  std::string Model{};
  std::string Mode{};
  Time Timestamp{};
  std::string Data{};
  /// Only inside the runtime (terminal events): the final assistant entry and message.
  std::string AssistantEntryID{};
  provider::Message AssistantMessage{};
};

/// The stored form: the first ten fields; the assistant fields are dropped.
quarn::session::SessionRunEvent sessionRunEventFromRuntime(const RunEvent& event);
/// The runtime form of a stored event (assistant fields empty).
RunEvent runEventFromSession(const quarn::session::SessionRunEvent& event);

}  // namespace quarn::agentruntime::execution
