/*
 * Turns a failed operation's error into the reply an editor receives. The error is first tested
 * for the typed cases, which are answered from their own fields; an error that matches neither
 * goes through `acpFailureInfo`, whose record supplies both the message and the `data` object.
 */
#include "internal/acp/server/failure.hpp"

#include "internal/acp/server/server.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::server {

namespace execution = agentruntime::execution;

execution::ErrorInfo acpFailureInfo(const std::optional<Error>& err,
                                    const std::optional<execution::ErrorInfo>& prior,
                                    std::string_view phase) {
  // A prior record is returned unchanged, so its own phase stays and `phase` is ignored. One whose
  // display message is only whitespace counts as absent.
  if (prior && !TrimSpace(execution::DisplayErrorMessage(*prior)).empty()) return *prior;
  execution::ErrorClassificationOptions opts;
  opts.Phase = std::string(phase);
  return execution::ClassifyError(err, opts);
}

rpc::RPCError acpFailureRPCError(const Error& err, const std::optional<execution::ErrorInfo>& prior,
                                 std::string_view phase) {
  // The typed checks come before classification, because the classified path would replace their
  // specific code and fields with the general record.
  if (const auto* startup = err.As<startupError>()) {
    ordered_json data = {{"code", startup->Code}};
    // `fix` is left out when there is none, so a reader of `data` has to treat the key as
    // optional.
    if (!startup->Fix.empty()) data["fix"] = startup->Fix;
    return {rpc::kServerError, startup->Message, std::move(data)};
  }
  if (const auto* mismatch = err.As<sessionProviderMismatchError>()) {
    return {rpc::kSessionProviderMismatch,
            "session provider mismatch",
            {{"sessionProvider", mismatch->SessionProvider},
             {"sessionModel", mismatch->SessionModel},
             {"currentProvider", mismatch->CurrentProvider}}};
  }
  const execution::ErrorInfo info = acpFailureInfo(err, prior, phase);
  std::string message(TrimSpace(execution::DisplayErrorMessage(info)));
  // A record can classify the error and still have a blank display message; the editor then gets
  // this sentence instead of an empty one.
  if (message.empty()) message = "The run could not be completed.";
  ordered_json data = {{"code", info.Code},
                       {"type", info.Type},
                       {"failureClass", info.FailureClass},
                       {"phase", info.Phase},
                       {"messageKey", info.MessageKey},
                       {"detail", info.Detail},
                       {"retryMode", info.RetryMode},
                       {"retryable", info.Retryable},
                       {"retryAfterMs", info.RetryAfterMS},
                       {"attempt", info.Attempt},
                       {"maxAttempts", info.MaxAttempts},
                       {"sideEffectState", info.SideEffectState},
                       {"partialOutput", info.PartialOutput},
                       {"runId", info.RunID},
                       {"intentId", info.IntentID},
                       {"requestId", info.RequestID}};
  return {rpc::kServerError, std::move(message), std::move(data)};
}

}  // namespace quarn::acp::server
