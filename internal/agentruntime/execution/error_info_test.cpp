/*
 * Checks how errors and caller options turn into ErrorInfo records, how texts are redacted, cut
 * and joined for display, and how records survive a trip through JSON. The table test feeds pairs
 * of error and options to ClassifyError and compares the classification, including cases where two
 * checks compete and their order decides. The remaining tests cover the message and detail texts
 * and the helpers directly. No database or network is needed, since the errors are built in place.
 */
#include "internal/agentruntime/execution/error_info.hpp"

#include <gtest/gtest.h>

#include "internal/db/sqlite_error.hpp"
#include "internal/util/context.hpp"
#include "internal/util/http.hpp"
#include "internal/util/json.hpp"

namespace quarn::agentruntime::execution {
namespace {

// One input pair and the fields expected from it. The name is printed with a failing expectation.
struct ClassCase {
  std::string name;
  std::optional<Error> err;
  ErrorClassificationOptions opts;
  std::string code;
  std::string failure_class;
  std::string retry_mode;
  std::string phase;
  std::string message_key;
};

TEST(ClassifyErrorTest, Table) {
  ErrorClassificationOptions none;
  ErrorClassificationOptions http503;
  http503.HTTPStatus = 503;
  // Differs from http503 only in the partial output, which is enough to move the expected mode
  // from "automatic" to "decision_required".
  ErrorClassificationOptions http503_partial = http503;
  http503_partial.PartialOutput = true;
  ErrorClassificationOptions http400;
  http400.HTTPStatus = 400;
  ErrorClassificationOptions tool_phase;
  // Paired with an overflow error below to show that the classifier replaces this phase with
  // "context".
  tool_phase.Phase = "tool";
  ErrorClassificationOptions unknown_effects;
  unknown_effects.SideEffectState = "unknown";
  ErrorClassificationOptions read_only;
  read_only.SideEffectState = "read_only";
  ErrorClassificationOptions own_code;
  // The surrounding spaces check that the code is trimmed before it wins over the default.
  own_code.Code = " my_code ";
  ErrorClassificationOptions mutating;
  mutating.SideEffectState = "mutating";

  // The text avoids "connection", "dns" and "eof", so only the payload can lead to
  // network_unavailable.
  Error transport = Error("send request: something odd").WithPayload(HttpTransportError{});
  // As the database layer reports a write that found no room, under a step's own text.
  Error full = Wrap(db::SQLiteError(db::kSQLiteFull, "database or disk is full"), "insert run");
  // Rows worth knowing before a change: a 400 is not retryable, so it ends as run_failed and never
  // reaches provider_request_failed. "status: 503" is still retried but names no status, hence
  // provider_interrupted. The full-database rows beat both a caller's code and a 503, while the
  // same words in a plain error do not count, because the check needs the SQLite error itself.
  const std::vector<ClassCase> cases = {
      {"no error", std::nullopt, none, "run_failed", "internal", "user", "model",
       "run.error.failed"},
      {"no error, 503", std::nullopt, http503, "provider_unavailable", "transient", "automatic",
       "model", "run.error.providerUnavailable"},
      {"503 after output", std::nullopt, http503_partial, "provider_unavailable", "transient",
       "decision_required", "model", "run.error.providerUnavailable"},
      {"400 is final", Error("bad request"), http400, "run_failed", "internal", "user", "model",
       "run.error.failed"},
      {"429 in text", Error("HTTP 429 Too Many Requests"), none, "rate_limited", "transient",
       "automatic", "model", "run.error.rateLimited"},
      {"status: 503 names no status", Error("upstream status: 503"), none,
       "provider_interrupted", "transient", "automatic", "model",
       "run.error.providerInterrupted"},
      {"status 502 named", Error("api error 502 bad gateway"), none, "provider_unavailable",
       "transient", "automatic", "model", "run.error.providerUnavailable"},
      {"connection refused", Error("dial tcp: connection refused"), none, "network_unavailable",
       "transient", "automatic", "model", "run.error.networkUnavailable"},
      {"transport payload", transport, none, "network_unavailable", "transient", "automatic",
       "model", "run.error.networkUnavailable"},
      {"cancelled", Error(kCanceled), none, "run_cancelled", "canceled", "user", "model",
       "run.error.cancelled"},
      {"wrapped cancel keeps code", Wrap(Wrap(Error(kCanceled), "stream"), "chat"), own_code,
       "my_code", "canceled", "user", "model", "run.error.cancelled"},
      {"deadline, unknown effects", Error(kDeadlineExceeded), unknown_effects, "run_timed_out",
       "canceled", "decision_required", "model", "run.error.timedOut"},
      {"deadline, read only", Error(kDeadlineExceeded), read_only, "run_timed_out", "canceled",
       "automatic", "model", "run.error.timedOut"},
      {"overflow forces context", Error("prompt is too long for this model"), tool_phase,
       "context_overflow", "provider", "automatic", "context", "run.error.contextOverflow"},
      {"content rejected", Error("blocked by content policy"), none, "content_rejected",
       "policy", "user", "model", "run.error.contentRejected"},
      {"internal after mutation", Error("nil pointer"), mutating, "run_failed", "internal",
       "decision_required", "model", "run.error.failed"},
      {"full database over the caller's code", full, own_code, "storage_full", "persistence",
       "user", "model", "run.error.storageFull"},
      {"full database before a 503 reading", full, http503, "storage_full", "persistence",
       "user", "model", "run.error.storageFull"},
      {"full database after mutation", full, mutating, "storage_full", "persistence",
       "decision_required", "model", "run.error.storageFull"},
      {"the text alone is not a full database", Error("database or disk is full"), none,
       "run_failed", "internal", "user", "model", "run.error.failed"},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorInfo info = ClassifyError(c.err, c.opts);
    EXPECT_EQ(info.Code, c.code);
    EXPECT_EQ(info.FailureClass, c.failure_class);
    EXPECT_EQ(info.RetryMode, c.retry_mode);
    EXPECT_EQ(info.Phase, c.phase);
    EXPECT_EQ(info.MessageKey, c.message_key);
    // Holds for every row, including the "user" and "decision_required" ones, because Retryable
    // covers those modes too.
    EXPECT_TRUE(info.Retryable);
  }
}

// Covers the texts and the defaults the table leaves out, such as Type and SideEffectState.
TEST(ClassifyErrorTest, MessagesAndDefaults) {
  ErrorInfo empty = ClassifyError(std::nullopt, {});
  EXPECT_EQ(empty.Type, "server_error");
  EXPECT_EQ(empty.SideEffectState, "none");
  EXPECT_EQ(empty.Message, "The run could not be completed.");
  EXPECT_EQ(empty.Detail, "");

  ErrorInfo cancelled = ClassifyError(Error(kCanceled), {});
  EXPECT_EQ(cancelled.Message, "The run was cancelled.");
  // The message is a fixed sentence while the detail keeps the error's own text, which is why the
  // display line below can join the two.
  EXPECT_EQ(cancelled.Detail, "context canceled");
  EXPECT_EQ(DisplayErrorMessage(cancelled), "The run was cancelled: context canceled");

  EXPECT_EQ(ClassifyError(Error(kDeadlineExceeded), {}).Message, "The run timed out.");

  ErrorClassificationOptions step;
  // A caller's message normally wins; the full-disk case is the exception and must replace it.
  step.Message = "The run could not be started.";
  ErrorInfo full = ClassifyError(
      Wrap(db::SQLiteError(db::kSQLiteFull, "database or disk is full"), "insert run"), step);
  EXPECT_EQ(full.Message, "database or disk is full");
  EXPECT_EQ(full.Type, "server_error");

  ErrorClassificationOptions given;
  given.Message = "  Shown  ";
  given.Detail = "Why";
  given.RunID = "r1";
  given.RequestID = "q1";
  // With both texts given, nothing of the error's own text may appear. The padded message also
  // shows the trimming.
  ErrorInfo custom = ClassifyError(Error("ignored"), given);
  EXPECT_EQ(custom.Message, "Shown");
  EXPECT_EQ(custom.Detail, "Why");
  EXPECT_EQ(custom.RunID, "r1");
  EXPECT_EQ(custom.RequestID, "q1");
}

TEST(CleanDiagnosticTextTest, RedactsSecrets) {
  // In the Authorization row the bearer rule removes the token first, then the key-word rule takes
  // "Bearer" for the value, which gives two markers. The value in the address row is too short for
  // the bare-key pattern, so the query-parameter rule has to catch it. The "sk-" row has 21
  // characters after the prefix, above the minimum of 16.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"password: hunter2, next", "password:[redacted], next"},
      {"API_KEY = abc;rest", "API_KEY=[redacted];rest"},
      {"Secret=xyz", "Secret=[redacted]"},
      {"Authorization: Bearer tok123456", "Authorization:[redacted] [redacted]"},
      {"bearer abc.def", "bearer [redacted]"},
      {"GET https://h/x?key=AIzaSy12&alt=sse", "GET https://h/x?key=[redacted]&alt=sse"},
      {"used sk-abcdefghijklmnopqrstu now", "used [redacted] now"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanDiagnosticText(in), want) << in;

  // 5000 bytes exceed the limit, so 4093 are kept and the dots fill positions 4093 to 4095.
  const std::string big(5000, 'x');
  const std::string cut = cleanDiagnosticText(big);
  EXPECT_EQ(cut.size(), 4096u);
  EXPECT_EQ(cut.substr(4093), "...");

  // The classifier cleans both texts it takes from the error.
  ErrorInfo info = ClassifyError(Error("request failed: access_token=s3cr3t"), {});
  // No message or detail was passed in, so both fields come from the error text and have to be
  // redacted alike.
  EXPECT_EQ(info.Detail, "request failed: access_token=[redacted]");
  EXPECT_EQ(info.Message, info.Detail);
}

TEST(DisplayErrorMessageTest, JoinsDistinctTexts) {
  // Fills only the two fields DisplayErrorMessage reads.
  auto show = [](std::string message, std::string detail) {
    ErrorInfo info;
    info.Message = std::move(message);
    info.Detail = std::move(detail);
    return DisplayErrorMessage(info);
  };
  // Texts that differ only in letter case are shown once, in the message's spelling.
  EXPECT_EQ(show("Failed", "FAILED"), "Failed");
  EXPECT_EQ(show("Failed", " disk full "), "Failed: disk full");
  EXPECT_EQ(show("", "disk full"), "disk full");
  EXPECT_EQ(show(" Failed ", ""), "Failed");
  EXPECT_EQ(show("The run was cancelled.", "context canceled"),
            "The run was cancelled: context canceled")
      << "a sentence's full stop gives way to the colon";
  // Only a lone full stop is dropped before the colon, so the ellipsis stays whole.
  EXPECT_EQ(show("Wait...", "x"), "Wait...: x");
  // Without a detail there is no colon to make room for, and the sentence keeps its stop.
  EXPECT_EQ(show("The run was cancelled.", ""), "The run was cancelled.");
}

TEST(ErrorInfoJSONTest, LeavesOutEmptyMembersAndReadsBack) {
  EXPECT_EQ(WriteJSON(ordered_json(ErrorInfo{})), "{}");
  EXPECT_EQ(WriteJSON(ordered_json(RetryInfo{})), "{}");
  ErrorInfo info = ClassifyError(Error("HTTP 429 slow down"), {});
  // Set after classification so that a non-zero number takes part in the round trip.
  info.Attempt = 2;
  const std::string text = WriteJSON(ordered_json(info));
  // A false flag is left out entirely, not written as false.
  EXPECT_EQ(text.find("\"partialOutput\""), std::string::npos);
  EXPECT_NE(text.find("\"code\":\"rate_limited\""), std::string::npos);
  ErrorInfo back;
  // An assertion, not an expectation: comparing a half-read record would only add noise.
  ASSERT_TRUE(ReadJSONValue(*ParseJSON(text), back));
  // The defaulted comparison covers every member, so keys that were left out must come back as the
  // defaults of a fresh record.
  EXPECT_EQ(back, info);
}

}  // namespace
}  // namespace quarn::agentruntime::execution
