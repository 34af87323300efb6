/*
 * Turns request outcomes into JSON replies on a ResponseWriter. A failure given as a status and
 * text becomes an ErrorInfo through ClassifyError, and plain client mistakes then have their code
 * and retry fields overwritten. A database-full error skips that overwrite and goes to
 * writeErrorInfo directly. Both routes end in writeErrorInfo, which settles the final status and
 * wraps the fields in an "error" object for writeJSON to send.
 */
#include "internal/serve/openaiapi/replies.hpp"

#include <string>

#include "internal/db/sqlite_error.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi {

namespace ex = agentruntime::execution;

namespace {

// Client mistakes by status: the code clients switch on.
std::string_view ClientErrorCode(int status) {
  switch (status) {
    case 400:
      return "invalid_request";
    case 401:
      return "unauthorized";
    case 403:
      return "forbidden";
    case 404:
      return "not_found";
    case 405:
      return "method_not_allowed";
    case 409:
      return "conflict";
    case 413:
      return "request_too_large";
    case 415:
      return "unsupported_media_type";
    default:
      // Other statuses share the code of 400: a 422, for example, also gives "invalid_request".
      return "invalid_request";
  }
}

// Drops each underscore and capitalises the character after it, so "request_too_large" becomes
// "requestTooLarge".
std::string LowerCamel(std::string_view snake) {
  std::string out;
  bool up = false;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    up = false;
  }
  return out;
}

bool IsClientMistake(int status) {
  // 408 and 429 are left out so that they keep the retry fields the classifier gave them.
  return status >= 400 && status < 500 && status != 408 && status != 429;
}

}  // namespace

void writeJSON(httpserver::ResponseWriter& w, int status, const ordered_json& value) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(WriteJSON(value, {.trailing_newline = true}));
}

ex::ErrorInfo httpErrorInfo(int status, std::string_view message, std::string_view type) {
  ex::ErrorClassificationOptions opts;
  opts.Type = std::string(type);
  opts.Phase = status < 500 ? "admission" : "persistence";
  // The type is compared trimmed and without regard to case. For "server_error" or a 5xx the text
  // reaches the classifier only inside the Error, not as the message option.
  if (status < 500 && ToLowerASCII(TrimSpace(type)) != "server_error") {
    opts.Message = std::string(TrimSpace(message));
  }
  opts.HTTPStatus = status;
  ex::ErrorInfo info = ClassifyError(Error(std::string(message)), opts);
  // This must follow ClassifyError, since it replaces fields of its result; Type, Phase and
  // Message stay as classified.
  if (IsClientMistake(status)) {
    // The request itself is wrong: retrying it unchanged cannot help.
    info.Code = std::string(ClientErrorCode(status));
    info.MessageKey = "run.error." + LowerCamel(info.Code);
    info.FailureClass = "validation";
    info.RetryMode = "none";
    info.Retryable = false;
    info.RetryAfterMS = 0;
  }
  return info;
}

void writeError(httpserver::ResponseWriter& w, int status, std::string_view message,
                std::string_view type) {
  writeErrorInfo(w, status, httpErrorInfo(status, message, type));
}

void writeError(httpserver::ResponseWriter& w, int status, const Error& err,
                std::string_view type) {
  // A full database must not pass through httpErrorInfo: with a status of 400, its client-mistake
  // branch would overwrite the classifier's code and retry fields.
  if (!db::isSQLiteFull(err)) return writeError(w, status, err.message(), type);
  ex::ErrorClassificationOptions opts;
  opts.Phase = status < 500 ? "admission" : "persistence";
  ex::ErrorInfo info = ClassifyError(err, opts);
  // The reason alone, as the submission gives it: the step that met it is no use to a client.
  info.Detail.clear();
  writeErrorInfo(w, kStatusInsufficientStorage, std::move(info));
}

void writeErrorInfo(httpserver::ResponseWriter& w, int status, ex::ErrorInfo info) {
  if (info.Code == ex::kStorageFullCode) status = kStatusInsufficientStorage;
  // Filled in before DisplayErrorMessage reads the info.
  if (info.Message.empty()) info.Message = "The request could not be completed.";
  std::string message = ex::DisplayErrorMessage(info);
  std::string type = info.Type.empty() ? "server_error" : info.Type;
  if (info.RetryAfterMS > 0) {
    // 1500 ms gives (1500 + 999) / 1000 = 2 seconds, and 1 ms gives 1 rather than 0. The body's
    // retryAfterMs keeps the exact value.
    w.SetHeader("Retry-After", std::to_string((info.RetryAfterMS + 999) / 1000));
  }
  ordered_json detail = ordered_json::object();
  detail["message"] = message;
  detail["type"] = type;
  SetUnlessEmpty(detail, "code", info.Code);
  SetUnlessEmpty(detail, "failureClass", info.FailureClass);
  SetUnlessEmpty(detail, "phase", info.Phase);
  SetUnlessEmpty(detail, "messageKey", info.MessageKey);
  SetUnlessEmpty(detail, "detail", info.Detail);
  SetUnlessEmpty(detail, "retryMode", info.RetryMode);
  SetUnlessEmpty(detail, "retryable", info.Retryable);
  SetUnlessEmpty(detail, "retryAfterMs", info.RetryAfterMS);
  SetUnlessEmpty(detail, "attempt", info.Attempt);
  SetUnlessEmpty(detail, "maxAttempts", info.MaxAttempts);
  SetUnlessEmpty(detail, "sideEffectState", info.SideEffectState);
  SetUnlessEmpty(detail, "partialOutput", info.PartialOutput);
  SetUnlessEmpty(detail, "runId", info.RunID);
  SetUnlessEmpty(detail, "intentId", info.IntentID);
  SetUnlessEmpty(detail, "requestId", info.RequestID);
  writeJSON(w, status, {{"error", detail}});
}

}  // namespace quarn::serve::openaiapi
