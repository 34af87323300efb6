/*
 * Judges from an error and an HTTP status whether a failed request is sent again, how long to wait
 * and how the notice reads. IsRetryable goes through refused content, the status, cancellation or
 * time-out, transport and system errors, and last the message text. FormatRetryMessage takes its
 * reason from classifyRetryError, which prefers a JSON message inside the error text to its own
 * phrases. Only one compiled pattern outlives a call.
 */
#include "internal/provider/retry.hpp"

#include <re2/re2.h>

#include <cerrno>
#include <cmath>

#include "internal/util/context.hpp"
#include "internal/util/files.hpp"
#include "internal/util/http.hpp"
#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::provider {
namespace {

// A plain byte search in which case counts, so callers lower the text first and the words must be
// written in lower case.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Expects lower-cased text. A number counts only after "http", "api error" or "status", so "at
// most 4096" names no status.
const RE2& StatusPattern() {
  static const RE2 pattern(R"((?:http|api error|status)\s*[:=]?\s*([45][0-9]{2}))");
  return pattern;
}

// The time-out answer of the first error in the chain (each error before its causes) that
// can give one: a transport failure of the HTTP client says whether a time limit ended it,
// and the context deadline error reports a time-out itself. Nothing when no error can tell.
std::optional<bool> FirstTimeout(const Error& err) {
  if (const auto* payload = err.As<HttpTransportError>()) {
    // The payload found may belong to a cause. If a cause yields the same pointer, the answer is
    // left to the recursion below, so that this error's own kind is tested first.
    bool from_cause = false;
    for (const auto& cause : err.causes()) from_cause |= cause->As<HttpTransportError>() == payload;
    if (!from_cause) return payload->timeout;
  }
  if (err.kind() == &kDeadlineExceeded) return true;
  for (const auto& cause : err.causes()) {
    if (auto t = FirstTimeout(*cause)) return t;
  }
  return std::nullopt;
}

// Statuses that a later attempt can get past: a time-out, a conflict, too early, rate
// limiting and every server error (an overloaded vendor answers 529). Other client errors
// (a bad request, a wrong key, no such model) come back the same however often they are sent.
bool RetryableStatus(int status) {
  return status == 408 || status == 409 || status == 425 || status == 429 ||
         (status >= 500 && status <= 599);
}

bool HoldsErrno(const Error& err, std::initializer_list<int> numbers) {
  int value = 0;
  if (const auto* t = err.As<HttpTransportError>()) value = t->os_errno;
  // 0 stands for no recorded number, so a SysErrno is tried next.
  if (value == 0) {
    if (const auto* s = err.As<SysErrno>()) value = s->value;
  }
  for (int n : numbers) {
    if (value == n) return true;
  }
  return false;
}

// Cuts `text` to `limit` bytes with "..." when longer, never inside a UTF-8 character.
std::string CutDetail(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  // Leaves room for the dots, so `limit` must be at least 3. The loop then steps back to the start
  // of a character: 81 letters with limit 80 are cut at 77, giving 80 bytes in all.
  size_t cut = limit - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

}  // namespace

bool IsStreamTimeoutError(const std::optional<Error>& err) {
  if (!err) return false;
  if (IsError(*err, kDeadlineExceeded)) return true;
  // A false answer does not end the check; the text below can still report a time-out.
  if (auto t = FirstTimeout(*err); t && *t) return true;
  return ContainsAny(ToLowerASCII(err->message()), {"deadline exceeded", "timed out", "timeout"});
}

bool IsRetryable(const std::optional<Error>& err, int status) {
  // Comes before the status, so a 500 whose text mentions content_filter is not sent again.
  if (IsContentRejectionError(err)) return false;
  // A 4xx or 5xx settles it without the text: a 401 that says "overloaded" stays final. Other
  // values, 0 included, leave the decision to the error.
  if (status >= 400 && status <= 599) return RetryableStatus(status);
  if (!err) return false;
  // Must precede the transport test below: a cancelled request can carry an HttpTransportError too
  // and would be retried there.
  if (IsError(*err, kCanceled) || IsError(*err, kDeadlineExceeded)) {
    auto t = FirstTimeout(*err);
    return t.value_or(false);
  }
  if (IsError(*err, kUnexpectedEOF) || err->As<HttpTransportError>() != nullptr) return true;
  if (HoldsErrno(*err, {ECONNRESET, ECONNREFUSED, EPIPE, ETIMEDOUT})) return true;
  std::string lower = ToLowerASCII(err->message());
  // A status named in the text ("API error 401: ...") decides as the status itself would.
  int named = 0;
  if (RE2::PartialMatch(lower, StatusPattern(), &named)) return RetryableStatus(named);
  return ContainsAny(
      lower, {"connection reset", "connection refused", "broken pipe", "eof", "overloaded",
              "internal_error", "internal error", "server_error", "unavailable",
              "resource_exhausted", "stream_read_error", "responses stream failed", "rate_limit",
              "http 502", "http 503", "http 524"});
}

std::chrono::milliseconds RetryDelay(int64_t attempt, int64_t base_ms) {
  if (base_ms < 1) base_ms = 2000;
  double ms = static_cast<double>(base_ms) * std::pow(2.0, static_cast<double>(attempt));
  // Capped while still a double, so a large attempt cannot overflow the integer cast. Base 3000 at
  // attempt 4 gives 48000, cut to 30000.
  ms = std::min(ms, 30000.0);
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

std::string FormatRetryMessage(int64_t attempt, int64_t max_retries,
                               std::chrono::milliseconds delay, const std::optional<Error>& err) {
  return Sprintf("Retrying (%d/%d): %s \u2014 waiting %s...", attempt + 1, max_retries,
                 classifyRetryError(err), formatDelay(delay));
}

std::string formatDelay(std::chrono::nanoseconds delay) {
  // The cast truncates, so 999999 µs shows as "999ms" and not "1000ms".
  if (delay < std::chrono::seconds(1)) {
    return Sprintf("%dms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
  }
  return Sprintf("%.1fs", std::chrono::duration<double>(delay).count());
}

std::string sanitizeRetryDetail(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    std::string_view bytes = text.substr(0, r.size);
    text.remove_prefix(r.size);
    // Below 33 lie the space and the control characters. The blank is only noted here and written
    // before the next kept rune, which drops trailing ones; an empty `out` drops leading ones.
    if (r.rune < 33 || r.rune == 127) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    // Size 1 marks an invalid byte; a real U+FFFD in the text is longer and is copied as it
    // stands.
    if (r.rune == kRuneError && r.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(bytes);
    }
  }
  return out;
}

std::string extractJSONErrorMessage(std::string_view text) {
  size_t brace = text.find('{');
  if (brace == std::string_view::npos) return "";
  auto doc = ParseJSON(text.substr(brace));
  if (!doc || !doc->is_object()) return "";
  std::string top, nested;
  if (const ordered_json* m = FindKeyFold(*doc, "message")) {
    if (m->is_string()) {
      top = m->get<std::string>();
    } else if (!m->is_null()) {
      // A message of another type voids the whole result, while null counts as absent.
      return "";
    }
  }
  if (const ordered_json* e = FindKeyFold(*doc, "error")) {
    if (e->is_object()) {
      if (const ordered_json* m = FindKeyFold(*e, "message")) {
        if (m->is_string()) {
          nested = m->get<std::string>();
        } else if (!m->is_null()) {
          return "";
        }
      }
    } else if (!e->is_null()) {
      return "";
    }
  }
  std::string message = !nested.empty() ? nested : top;
  if (message.empty()) return "";
  return CutDetail(sanitizeRetryDetail(message), 200);
}

std::string classifyRetryError(const std::optional<Error>& err) {
  std::string text = err ? err->message() : "";
  if (std::string json = extractJSONErrorMessage(text); !json.empty()) return json;
  std::string lower = ToLowerASCII(text);
  // Case counts here, unlike in the checks on `lower`. The first match wins, so order matters:
  // "HTTP 504: gateway timeout" reads "request timed out", as "timeout" is tested before "504".
  auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  if (has("524")) return "origin timeout (HTTP 524)";
  if (lower.find("overloaded") != std::string::npos) return "server overloaded";
  if (has("timeout") || has("DeadlineExceeded")) return "request timed out";
  if (has("connection refused")) return "connection refused";
  if (has("connection reset")) return "connection reset";
  if (has("429")) return "rate limited (HTTP 429)";
  if (has("500")) return "internal server error (HTTP 500)";
  if (has("502")) return "bad gateway (HTTP 502)";
  if (has("503")) return "service unavailable (HTTP 503)";
  if (has("504")) return "gateway timeout (HTTP 504)";
  if (lower.find("stream_read_error") != std::string::npos) return "upstream stream read error";
  if (has("EOF")) return "connection closed unexpectedly";
  // The 80 bytes exclude the prefix. Without an error the text is empty and the result is just
  // "error: ".
  return "error: " + CutDetail(sanitizeRetryDetail(text), 80);
}

std::string RetryErrorDetail(const std::optional<Error>& err) { return classifyRetryError(err); }

bool IsContentRejectionError(const std::optional<Error>& err) {
  if (!err) return false;
  return ContainsAny(
      ToLowerASCII(err->message()),
      {"datainspectionfailed", "data inspection", "input image data may contain",
       "inappropriate content", "content policy", "content moderation", "content_filter",
       "content filter", "prohibited content", "flagged as sensitive"});
}

bool IsContextOverflowError(const std::optional<Error>& err) {
  if (!err) return false;
  return ContainsAny(
      ToLowerASCII(err->message()),
      {"context_length_exceeded", "context length", "context window", "context limit",
       "prompt is too long", "input is too long", "maximum length limit",
       "exceeds the maximum number of tokens", "max message tokens", "request entity too large"});
}

}  // namespace quarn::provider
