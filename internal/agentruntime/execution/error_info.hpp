// Classified run failures: the record every front end stores, sends and shows instead of a
// raw error text, and the classifier that builds it. Pure computation; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::agentruntime::execution {

/// Open value sets: front ends add values of their own ("persistence", "transport", "none",
/// "reconcile").
using FailureClass = std::string;
using RunPhase = std::string;
using RetryMode = std::string;
using SideEffectState = std::string;

inline constexpr std::string_view kPhaseModel = "model";
inline constexpr std::string_view kPhaseContext = "context";
inline constexpr std::string_view kPhaseTool = "tool";
inline constexpr std::string_view kPhaseApproval = "approval";
inline constexpr std::string_view kPhaseTransport = "transport";
inline constexpr std::string_view kPhaseTerminalization = "terminalization";

inline constexpr std::string_view kSideEffectsNone = "none";
inline constexpr std::string_view kSideEffectsReadOnly = "read_only";
inline constexpr std::string_view kSideEffectsUnknown = "unknown";
inline constexpr std::string_view kSideEffectsMutating = "mutating";

inline constexpr std::string_view kRetryAutomatic = "automatic";
inline constexpr std::string_view kRetryUser = "user";
inline constexpr std::string_view kRetryDecisionRequired = "decision_required";

/// A failure whose cause is a write the database had no room for (SQLITE_FULL): its code and
/// message stand in for the caller's, since the full disk is what the user can act on.
inline constexpr std::string_view kStorageFullCode = "storage_full";
inline constexpr std::string_view kStorageFullMessage = "database or disk is full";

/// A classified run failure. Every JSON key is left out when empty, zero or false.
struct ErrorInfo {
  std::string Code;
  std::string Type;
  std::string FailureClass;  // a FailureClass
  RunPhase Phase;
  std::string MessageKey;
  std::string Message;
  std::string Detail;
  std::string RetryMode;  // a RetryMode
  bool Retryable = false;
  std::int64_t RetryAfterMS = 0;
  std::int64_t Attempt = 0;
  std::int64_t MaxAttempts = 0;
  std::string SideEffectState;  // a SideEffectState
  bool PartialOutput = false;
  std::string RunID;
  std::string IntentID;
  std::string RequestID;
  friend bool operator==(const ErrorInfo&, const ErrorInfo&) = default;
};

/// The progress of a retry in flight. Every JSON key is left out when empty, zero or false.
struct RetryInfo {
  std::int64_t Attempt = 0;
  std::int64_t MaxAttempts = 0;
  RunPhase Phase;
  std::string ReasonCode;
  std::int64_t RetryAfterMS = 0;
  bool Continue = false;
  std::string MessageKey;
  std::string Message;
  friend bool operator==(const RetryInfo&, const RetryInfo&) = default;
};

/// What a caller knows about a failure besides the error itself. Non-empty Code, Type and
/// MessageKey win over the classifier's; Message and Detail replace the error's text (cleaned
/// the same way); HTTPStatus steers only the classification; the rest is copied.
struct ErrorClassificationOptions {
  std::string Code;
  std::string Type;
  RunPhase Phase;
  std::string Message;
  std::string Detail;
  std::string MessageKey;
  int HTTPStatus = 0;
  std::int64_t RetryAfterMS = 0;
  std::int64_t Attempt = 0;
  std::int64_t MaxAttempts = 0;
  std::string SideEffectState;  // a SideEffectState
  bool PartialOutput = false;
  std::string RunID;
  std::string IntentID;
  std::string RequestID;
};

void to_json(ordered_json& j, const ErrorInfo& info);
Status ReadJSONValue(const ordered_json& j, ErrorInfo& info);
void to_json(ordered_json& j, const RetryInfo& info);
Status ReadJSONValue(const ordered_json& j, RetryInfo& info);

/// The classified record of `err` (absent: no error). Never fails.
ErrorInfo ClassifyError(const std::optional<Error>& err, const ErrorClassificationOptions& opts);

/// One line for a user: the message, the detail, or "message: detail" when both are present
/// and differ other than in letter case.
std::string DisplayErrorMessage(const ErrorInfo& info);

/// A diagnostic text as it may be stored and shown: secrets redacted (key words followed by
/// ":" or "=", bearer tokens, secret query parameters, known provider key shapes) and cut to
/// 4096 bytes ending in "...".
std::string cleanDiagnosticText(std::string_view text);

/// Whether the run may already have changed something: output was shown, or a tool ran
/// whose side-effect state is "unknown" or "mutating".
bool runPossiblyChanged(bool partial_output, std::string_view side_effects);
/// "decision_required" when the run may have changed something, else "automatic".
std::string retryModeForSafety(bool partial_output, std::string_view side_effects);

/// The record of a run that ended incomplete: `base` (phase, side effects, attempt data, ids
/// already filled) with the incomplete code, type, class, key and retry mode.
ErrorInfo incompleteErrorInfo(ErrorInfo base);

}  // namespace quarn::agentruntime::execution
