/*
 * Turns a failed run's error, plus what the caller knows about it, into one ErrorInfo, and moves
 * that record and RetryInfo to and from JSON. ClassifyError copies the caller's options, builds
 * the redacted message and detail, then walks an ordered chain of checks whose first match
 * supplies code, type, failure class, retry mode and message key. Apart from cancellation and
 * content rejection, the retry mode depends on whether the run may already have changed something.
 * The only shared state is the compiled redaction list, built on first use.
 */
#include "internal/agentruntime/execution/error_info.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "internal/db/sqlite_error.hpp"
#include "internal/provider/retry.hpp"
#include "internal/util/context.hpp"
#include "internal/util/http.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::execution {
namespace {

constexpr std::size_t kDetailLimit = 4096;
constexpr std::string_view kCouldNotComplete = "The run could not be completed.";

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

// One compiled pattern and its substitute text. RE2 objects cannot be copied, so the list below
// holds these through unique_ptr.
struct Redaction {
  Redaction(std::string_view pattern_text, std::string replacement_text)
      : pattern(std::string(pattern_text)), replacement(std::move(replacement_text)) {}
  RE2 pattern;
  std::string replacement;
};

// Compiled once; read-only afterwards. Bearer tokens go first so that the key-word rule below
// cannot leave the token of "Authorization: Bearer <token>" behind.
const std::vector<std::unique_ptr<Redaction>>& Redactions() {
  // Initialization of a function-local static runs once even with concurrent first callers. The
  // list is never deleted, so it stays usable while other statics are being destroyed at exit.
  static const auto* const list = [] {
    auto* out = new std::vector<std::unique_ptr<Redaction>>();
    auto add = [&](std::string_view pattern, std::string replacement) {
      out->push_back(std::make_unique<Redaction>(pattern, std::move(replacement)));
    };
    add(R"((?i)(bearer)\s+[^\s,;]+)", R"(\1 [redacted])");
    // The key word and separator are put back as \1\2, while the spaces around the separator are
    // dropped: "API_KEY = abc;rest" becomes "API_KEY=[redacted];rest". The value ends at
    // whitespace, a comma or a semicolon.
    add(R"((?i)(api[-_ ]?key|authorization|access[-_ ]?token|refresh[-_ ]?token|password|secret)\s*([:=])\s*([^\s,;]+))",
        R"(\1\2[redacted])");
    // Covers names the key-word rule does not know, such as "key" and "sig", but only after "?" or
    // "&". The value ends at "&", "#" or whitespace, so later parameters survive.
    add(R"((?i)([?&](?:key|api_key|apikey|token|access_token|sig|signature)=)[^&\s#]+)",
        R"(\1[redacted])");
    // This rule and the next need no key word in front: prefix and minimum length alone decide,
    // which leaves short strings with the same prefix untouched.
    add(R"(sk-[A-Za-z0-9_-]{16,})", "[redacted]");
    add(R"(AIza[0-9A-Za-z_-]{30,})", "[redacted]");
    return out;
  }();
  return *list;
}

// Looks for a three-digit number in [from, to] directly after one of the prefixes. The text must
// already be lower case. "http 429 too many" yields 4*100 + 2*10 + 9 = 429, while "status: 503"
// yields nothing because the colon breaks the prefix "status ".
bool ContainsStatus(std::string_view lower_text, int from, int to) {
  for (std::string_view prefix : {"http ", "api error ", "status "}) {
    std::size_t pos = lower_text.find(prefix);
    while (pos != std::string_view::npos) {
      const std::size_t digits = pos + prefix.size();
      // The length test comes first so that a prefix at the very end of the text is not read past.
      // The casts are needed because std::isdigit is undefined for negative char values.
      if (digits + 3 <= lower_text.size() && std::isdigit(static_cast<unsigned char>(lower_text[digits])) &&
          std::isdigit(static_cast<unsigned char>(lower_text[digits + 1])) &&
          std::isdigit(static_cast<unsigned char>(lower_text[digits + 2]))) {
        const int n = (lower_text[digits] - '0') * 100 + (lower_text[digits + 1] - '0') * 10 +
                      (lower_text[digits + 2] - '0');
        if (n >= from && n <= to) return true;
      }
      // A prefix without a fitting number does not end the search; a later occurrence may still
      // carry one.
      pos = lower_text.find(prefix, pos + 1);
    }
  }
  return false;
}

// Plain substring search, so both the text and the phrases have to be lower case.
bool ContainsAny(std::string_view lower_text, std::initializer_list<std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view phrase) {
    return lower_text.find(phrase) != std::string_view::npos;
  });
}

// Both views point at string literals in RetryableErrorCode, so they remain valid after it
// returns.
struct CodeAndKey {
  std::string_view code;
  std::string_view key;
};

// Names the kind of a failure that provider::IsRetryable has already accepted. The HTTP status and
// the error text are alternatives: with no error the text is empty and the status decides alone,
// with status 0 the text does.
CodeAndKey RetryableErrorCode(const std::optional<Error>& err, int status) {
  const std::string text = err ? ToLowerASCII(err->message()) : std::string();
  // Has to precede the 4xx check, which would otherwise report 429 as provider_request_failed.
  if (status == 429 || ContainsAny(text, {"429", "rate limit", "rate_limit"})) {
    return {"rate_limited", "run.error.rateLimited"};
  }
  if (status >= 500 || ContainsStatus(text, 500, 599) ||
      ContainsAny(text, {"overloaded", "server_error"})) {
    return {"provider_unavailable", "run.error.providerUnavailable"};
  }
  if ((status >= 400 && status <= 499) || ContainsStatus(text, 400, 499)) {
    return {"provider_request_failed", "run.error.providerRequestFailed"};
  }
  // Checked before the timeout words, so a transport error whose text mentions a timeout is
  // reported as network_unavailable.
  const bool transport = err && err->As<HttpTransportError>() != nullptr;
  if (transport || ContainsAny(text, {"connection", "dns", "eof"})) {
    return {"network_unavailable", "run.error.networkUnavailable"};
  }
  if (ContainsAny(text, {"timeout", "deadline"})) {
    return {"provider_timeout", "run.error.providerTimeout"};
  }
  return {"provider_interrupted", "run.error.providerInterrupted"};
}

// Picks the user-facing text in order of preference: the caller's message, a fixed sentence for
// cancellation or timeout, then the error's own text. Never returns an empty string for a missing
// or blank error, since the fixed fallback steps in.
std::string SafeMessage(const std::optional<Error>& err, const ErrorClassificationOptions& opts) {
  const std::string given = Trimmed(opts.Message);
  if (!given.empty()) return cleanDiagnosticText(given);
  if (!err) return std::string(kCouldNotComplete);
  if (IsError(*err, kCanceled)) return "The run was cancelled.";
  if (IsError(*err, kDeadlineExceeded)) return "The run timed out.";
  std::string cleaned = cleanDiagnosticText(Trimmed(err->message()));
  if (cleaned.empty()) return std::string(kCouldNotComplete);
  return cleaned;
}

// Unlike SafeMessage, keeps the error's own text even for cancellation and timeout, and returns an
// empty string when there is nothing to tell.
std::string DiagnosticMessage(const std::optional<Error>& err,
                              const ErrorClassificationOptions& opts) {
  std::string detail = Trimmed(opts.Detail);
  if (detail.empty() && err) detail = Trimmed(err->message());
  if (detail.empty()) return "";
  return cleanDiagnosticText(detail);
}

// Defaults for one kind of failure, held as views. retry_mode may point into a temporary or local
// std::string, so a Row must not outlive the call it is passed to.
struct Row {
  std::string_view code;
  std::string_view type;
  std::string_view failure_class;
  std::string_view retry_mode;
  std::string_view message_key;
};

// Code, type and message key only fill gaps, so a caller's values win. Failure class and retry
// mode are overwritten regardless: a caller that supplies "my_code" for a cancelled run still gets
// class "canceled" and mode "user".
void ApplyErrorDefaults(ErrorInfo& info, const Row& row) {
  if (info.Code.empty()) info.Code = row.code;
  if (info.Type.empty()) info.Type = row.type;
  if (info.MessageKey.empty()) info.MessageKey = row.message_key;
  info.FailureClass = row.failure_class;
  info.RetryMode = row.retry_mode;
}

// True also for modes that wait for a person, so Retryable alone does not permit an automatic
// retry; RetryMode has to be consulted. An empty or unlisted mode such as "none" gives false.
bool IsRetryableMode(std::string_view mode) {
  return mode == kRetryAutomatic || mode == kRetryUser || mode == kRetryDecisionRequired;
}

// Lets a reader list its fields without checking each one: after the first failure the remaining
// calls do nothing, and that first error is what the reader returns.
template <class T>
void ReadIfPresent(const ordered_json& j, std::string_view key, T& out, Status& status) {
  if (!status) return;
  status = ReadField(j, key, out);
}

}  // namespace

// Rules run in list order, each on the result of the one before it.
std::string cleanDiagnosticText(std::string_view text) {
  std::string out(text);
  for (const auto& redaction : Redactions()) {
    RE2::GlobalReplace(&out, redaction->pattern, redaction->replacement);
  }
  // Cutting follows redaction, since a key cut short first could fall below a pattern's minimum
  // length and stay visible. A text of 4097 bytes becomes 4093 bytes plus "..."; one of exactly
  // 4096 is left whole.
  if (out.size() > kDetailLimit) {
    out.resize(kDetailLimit - 3);
    out += "...";
  }
  return out;
}

// Any other state, the empty string included, counts as unchanged.
bool runPossiblyChanged(bool partial_output, std::string_view side_effects) {
  return partial_output || side_effects == kSideEffectsMutating ||
         side_effects == kSideEffectsUnknown;
}

std::string retryModeForSafety(bool partial_output, std::string_view side_effects) {
  return std::string(runPossiblyChanged(partial_output, side_effects) ? kRetryDecisionRequired
                                                                      : kRetryAutomatic);
}

// Code, type and message key already present in the base are kept. The retry mode is always
// recomputed from the base's partial output and side-effect state, so those must be set
// beforehand.
ErrorInfo incompleteErrorInfo(ErrorInfo base) {
  ApplyErrorDefaults(base, {"run_incomplete", "incomplete_error", "incomplete",
                            retryModeForSafety(base.PartialOutput, base.SideEffectState),
                            "run.error.incomplete"});
  base.Retryable = IsRetryableMode(base.RetryMode);
  return base;
}

// The order of the checks is part of the contract: an error may satisfy several, and the first one
// decides. Each branch sets one of the three modes IsRetryableMode accepts.
ErrorInfo ClassifyError(const std::optional<Error>& err, const ErrorClassificationOptions& opts) {
  ErrorInfo info;
  info.Code = Trimmed(opts.Code);
  info.Type = Trimmed(opts.Type);
  info.MessageKey = Trimmed(opts.MessageKey);
  info.Phase = opts.Phase;
  info.Message = SafeMessage(err, opts);
  info.Detail = DiagnosticMessage(err, opts);
  info.RetryAfterMS = opts.RetryAfterMS;
  info.Attempt = opts.Attempt;
  info.MaxAttempts = opts.MaxAttempts;
  info.SideEffectState = opts.SideEffectState;
  info.PartialOutput = opts.PartialOutput;
  info.RunID = opts.RunID;
  info.IntentID = opts.IntentID;
  info.RequestID = opts.RequestID;
  if (info.SideEffectState.empty()) info.SideEffectState = kSideEffectsNone;
  if (info.Phase.empty()) info.Phase = kPhaseModel;

  const std::string safety = retryModeForSafety(info.PartialOutput, info.SideEffectState);
  // Cancellation leaves the retry to the user whatever the run has done so far, so the computed
  // safety mode is not used here.
  if (err && IsError(*err, kCanceled)) {
    ApplyErrorDefaults(info, {"run_cancelled", "canceled", "canceled", kRetryUser,
                              "run.error.cancelled"});
  } else if (err && IsError(*err, kDeadlineExceeded)) {
    ApplyErrorDefaults(info,
                       {"run_timed_out", "timeout_error", "canceled", safety, "run.error.timedOut"});
  } else if (err && db::isSQLiteFull(*err)) {
    // Assigned directly instead of through ApplyErrorDefaults, because here the caller's code,
    // type, key and message must give way. Detail keeps its earlier text, and the mode is never
    // automatic.
    info.Code = kStorageFullCode;
    info.Type = "server_error";
    info.MessageKey = "run.error.storageFull";
    info.Message = kStorageFullMessage;
    info.FailureClass = "persistence";
    info.RetryMode = runPossiblyChanged(info.PartialOutput, info.SideEffectState)
                         ? kRetryDecisionRequired
                         : kRetryUser;
  } else if (provider::IsContextOverflowError(err)) {
    ApplyErrorDefaults(info, {"context_overflow", "context_error", "provider", safety,
                              "run.error.contextOverflow"});
    // Replaces even a phase the caller set; the other branches leave Phase alone.
    info.Phase = kPhaseContext;
  } else if (provider::IsContentRejectionError(err)) {
    ApplyErrorDefaults(info, {"content_rejected", "content_error", "policy", kRetryUser,
                              "run.error.contentRejected"});
  } else if (provider::IsRetryable(err, opts.HTTPStatus)) {
    const CodeAndKey code = RetryableErrorCode(err, opts.HTTPStatus);
    ApplyErrorDefaults(info, {code.code, "provider_error", "transient", safety, code.key});
  } else {
    // Differs from the safety mode for an unchanged run: an unrecognized failure is left to the
    // user and not repeated automatically.
    const bool changed = runPossiblyChanged(info.PartialOutput, info.SideEffectState);
    ApplyErrorDefaults(info, {"run_failed", "server_error", "internal",
                              changed ? kRetryDecisionRequired : kRetryUser, "run.error.failed"});
  }
  info.Retryable = IsRetryableMode(info.RetryMode);
  return info;
}

std::string DisplayErrorMessage(const ErrorInfo& info) {
  const std::string message = Trimmed(info.Message);
  const std::string detail = Trimmed(info.Detail);
  // The comparison ignores ASCII letter case and the message's spelling wins. With both texts
  // empty the result is empty.
  if (detail.empty() || ToLowerASCII(detail) == ToLowerASCII(message))
    return message.empty() ? detail : message;
  if (message.empty()) return detail;
  // "The run was cancelled." joined to its detail reads "The run was cancelled: ...".
  std::string_view head = message;
  // Removes a single full stop only; an ellipsis stays, as in "Wait...: x".
  if (head.ends_with('.') && !head.ends_with("..")) head.remove_suffix(1);
  return std::string(head) + ": " + detail;
}

// The keys must match those in ReadJSONValue below, so a new field has to be added to both.
void to_json(ordered_json& j, const ErrorInfo& info) {
  // Starts from an object so that a record with nothing set is written as {} and not as null.
  j = ordered_json::object();
  SetUnlessEmpty(j, "code", info.Code);
  SetUnlessEmpty(j, "type", info.Type);
  SetUnlessEmpty(j, "failureClass", info.FailureClass);
  SetUnlessEmpty(j, "phase", info.Phase);
  SetUnlessEmpty(j, "messageKey", info.MessageKey);
  SetUnlessEmpty(j, "message", info.Message);
  SetUnlessEmpty(j, "detail", info.Detail);
  SetUnlessEmpty(j, "retryMode", info.RetryMode);
  SetUnlessEmpty(j, "retryable", info.Retryable);
  SetUnlessEmpty(j, "retryAfterMs", info.RetryAfterMS);
  SetUnlessEmpty(j, "attempt", info.Attempt);
  SetUnlessEmpty(j, "maxAttempts", info.MaxAttempts);
  SetUnlessEmpty(j, "sideEffectState", info.SideEffectState);
  SetUnlessEmpty(j, "partialOutput", info.PartialOutput);
  SetUnlessEmpty(j, "runId", info.RunID);
  SetUnlessEmpty(j, "intentId", info.IntentID);
  SetUnlessEmpty(j, "requestId", info.RequestID);
}

// Stops at the first field that fails to read. Fields read before it are already stored in info,
// so its content should not be used when the status is an error.
Status ReadJSONValue(const ordered_json& j, ErrorInfo& info) {
  Status status = Ok();
  ReadIfPresent(j, "code", info.Code, status);
  ReadIfPresent(j, "type", info.Type, status);
  ReadIfPresent(j, "failureClass", info.FailureClass, status);
  ReadIfPresent(j, "phase", info.Phase, status);
  ReadIfPresent(j, "messageKey", info.MessageKey, status);
  ReadIfPresent(j, "message", info.Message, status);
  ReadIfPresent(j, "detail", info.Detail, status);
  ReadIfPresent(j, "retryMode", info.RetryMode, status);
  ReadIfPresent(j, "retryable", info.Retryable, status);
  ReadIfPresent(j, "retryAfterMs", info.RetryAfterMS, status);
  ReadIfPresent(j, "attempt", info.Attempt, status);
  ReadIfPresent(j, "maxAttempts", info.MaxAttempts, status);
  ReadIfPresent(j, "sideEffectState", info.SideEffectState, status);
  ReadIfPresent(j, "partialOutput", info.PartialOutput, status);
  ReadIfPresent(j, "runId", info.RunID, status);
  ReadIfPresent(j, "intentId", info.IntentID, status);
  ReadIfPresent(j, "requestId", info.RequestID, status);
  return status;
}

void to_json(ordered_json& j, const RetryInfo& info) {
  j = ordered_json::object();
  SetUnlessEmpty(j, "attempt", info.Attempt);
  SetUnlessEmpty(j, "maxAttempts", info.MaxAttempts);
  SetUnlessEmpty(j, "phase", info.Phase);
  SetUnlessEmpty(j, "reasonCode", info.ReasonCode);
  SetUnlessEmpty(j, "retryAfterMs", info.RetryAfterMS);
  SetUnlessEmpty(j, "continue", info.Continue);
  SetUnlessEmpty(j, "messageKey", info.MessageKey);
  SetUnlessEmpty(j, "message", info.Message);
}

// Shares the stop-at-first-error behaviour of the ErrorInfo reader, and its keys mirror the
// RetryInfo writer above.
Status ReadJSONValue(const ordered_json& j, RetryInfo& info) {
  Status status = Ok();
  ReadIfPresent(j, "attempt", info.Attempt, status);
  ReadIfPresent(j, "maxAttempts", info.MaxAttempts, status);
  ReadIfPresent(j, "phase", info.Phase, status);
  ReadIfPresent(j, "reasonCode", info.ReasonCode, status);
  ReadIfPresent(j, "retryAfterMs", info.RetryAfterMS, status);
  ReadIfPresent(j, "continue", info.Continue, status);
  ReadIfPresent(j, "messageKey", info.MessageKey, status);
  ReadIfPresent(j, "message", info.Message, status);
  return status;
}

}  // namespace quarn::agentruntime::execution
