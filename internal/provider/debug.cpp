/*
 * Writes debug records to a log file and standard error, with credentials masked first.
 * DebugCompleteResponse encodes a finished response, or its plain dump when it cannot be encoded,
 * and passes it to DebugJSON, the one place that writes. DebugJSON runs the text through
 * RedactSecrets, which walks parsed JSON by member name and searches strings for Bearer tokens.
 * The lock is taken only around the writing, and write errors are dropped.
 */
#include "internal/provider/debug.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "internal/util/strings.hpp"

namespace quarn::provider {
namespace {

// A function-local static is built on first use, under the language's own guard, so logging works
// even during static initialisation.
std::mutex& DebugMutex() {
  static std::mutex mu;
  return mu;
}

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

void WriteAll(int fd, std::string_view text) {
  // write may take only part of the text, so the loop drops what was written and goes on with the
  // rest; an interrupted call is repeated, any other error gives up silently.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool IsSecretKey(std::string_view key) {
  std::string k = ToLowerASCII(key);
  static constexpr std::string_view kExact[] = {"authorization",  "proxy-authorization",
                                                "api_key",        "apikey",
                                                "api-key",        "x-api-key",
                                                "x-goog-api-key", "token",
                                                "access_token",   "refresh_token",
                                                "id_token",       "secret",
                                                "client_secret",  "password",
                                                "cookie",         "set-cookie",
                                                "private_key"};
  for (auto e : kExact) {
    if (k == e) return true;
  }
  // Endings catch vendor-specific names: "my_api_key" and "auth_token" match, while "max_tokens"
  // does not, as it ends in "_tokens".
  static constexpr std::string_view kSuffixes[] = {"_token",    "-token",   "_secret",  "-secret",
                                                   "_password", "_api_key", "-api-key", "apikey"};
  for (auto s : kSuffixes) {
    if (k.ends_with(s)) return true;
  }
  return false;
}

constexpr std::string_view kRedacted = "[REDACTED]";

// "Bearer <token>" becomes "Bearer [REDACTED]"; true when something changed.
bool RedactBearer(std::string& text) {
  bool changed = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t found = std::string::npos;
    // The first letter is compared before seven characters are lowered, which spares a string per
    // position; i + 7 keeps the slice inside the text.
    for (size_t i = pos; i + 7 <= text.size(); ++i) {
      if ((text[i] == 'b' || text[i] == 'B') &&
          ToLowerASCII(std::string_view(text).substr(i, 7)) == "bearer ") {
        found = i;
        break;
      }
    }
    if (found == std::string::npos) break;
    size_t start = found + 7;
    size_t end = start;
    while (end < text.size() && text[end] != ' ' && text[end] != '"' && text[end] != '\'' &&
           text[end] != '\n' && text[end] != '\r' && text[end] != ',' && text[end] != '\\') {
      ++end;
    }
    // A token already masked is passed over, so changed stays false and RedactSecrets can return
    // the document's own bytes.
    if (end > start && std::string_view(text).substr(start, end - start) != kRedacted) {
      text.replace(start, end - start, kRedacted);
      changed = true;
      // The replacement has its own length, so the old end no longer fits: for "Bearer abc" the
      // token spans 7 to 10, and after masking the search goes on at 17.
      end = start + kRedacted.size();
    }
    pos = end;
  }
  return changed;
}

bool RedactValue(ordered_json& value) {
  bool changed = false;
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (IsSecretKey(key) && member.is_string() && !member.get_ref<const std::string&>().empty()) {
        member = std::string(kRedacted);
        changed = true;
        continue;
      }
      // The call stands on the right of |= so it runs whatever changed already holds; a
      // short-circuiting || would stop masking after the first change.
      changed |= RedactValue(member);
    }
  } else if (value.is_array()) {
    for (auto& item : value) changed |= RedactValue(item);
  } else if (value.is_string()) {
    std::string& s = value.get_ref<std::string&>();
    changed |= RedactBearer(s);
  }
  return changed;
}

}  // namespace

bool DebugEnabled() { return EnvSet("LOOMCRAFTS_DEBUG"); }

std::string RedactSecrets(std::string_view data) {
  if (auto doc = ParseJSON(data, {.keep_number_text = true}); doc) {
    // Unchanged documents keep their exact bytes.
    if (!RedactValue(*doc)) return std::string(data);
    return WriteJSON(*doc, {.escape_html = false});
  }
  std::string text(data);
  RedactBearer(text);
  return text;
}

void DebugJSON(std::string_view label, std::string_view data) {
  if (!DebugEnabled()) return;
  std::string line = "[DEBUG] ";
  line.append(label).append(": ").append(RedactSecrets(data)).append("\n");
  std::lock_guard lock(DebugMutex());
  // The file is opened anew for each record and appended to, so it may be removed between calls;
  // if it cannot be opened, the standard error copy still goes out.
  int fd = ::open("debug.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    WriteAll(fd, line);
    ::close(fd);
  }
  if (!EnvSet("LOOMCRAFTS_DEBUG_LOG_ONLY")) WriteAll(STDERR_FILENO, line);
}

void to_json(ordered_json& j, const DebugResponse& v) {
  j = ordered_json::object();
  j["provider"] = v.Provider;
  j["api"] = v.API;
  SetUnlessEmpty(j, "content", v.Content);
  SetUnlessEmpty(j, "reasoning", v.Reasoning);
  if (!v.ToolCalls.empty()) j["toolCalls"] = v.ToolCalls;
  SetUnlessEmpty(j, "stopReason", v.StopReason);
  if (v.Usage) j["usage"] = *v.Usage;
  SetUnlessEmpty(j, "error", v.Error);
}

std::string debugResponseDump(const DebugResponse& r) {
  std::string usage = "<nil>";
  if (r.Usage) {
    const Usage& u = *r.Usage;
    usage = Sprintf(
        "&{Input:%d Output:%d Reasoning:%d CacheRead:%d CacheWrite:%d TotalTokens:%d "
        "Cost:{Input:%v Output:%v CacheRead:%v CacheWrite:%v Total:%v}}",
        u.Input, u.Output, u.Reasoning, u.CacheRead, u.CacheWrite, u.TotalTokens, u.Cost.Input,
        u.Cost.Output, u.Cost.CacheRead, u.Cost.CacheWrite, u.Cost.Total);
  }
  std::string out =
      Sprintf("provider=%q api=%q content=%q reasoning=%q stopReason=%q usage=%s error=%q",
              r.Provider, r.API, r.Content, r.Reasoning, r.StopReason, usage, r.Error);
  for (size_t i = 0; i < r.ToolCalls.size(); ++i) {
    const ToolCallBlock& c = r.ToolCalls[i];
    out += Sprintf(
        " toolCall[%d]={id=%q name=%q arguments=%q invalidArguments=%q thoughtSignature=%q}", i,
        c.ID, c.Name, c.Arguments.value_or(""), c.InvalidArguments, c.ThoughtSignature);
  }
  return out;
}

void DebugCompleteResponse(const DebugResponse& response) {
  if (!DebugEnabled()) return;
  // Raw arguments that are not JSON make the record unencodable; the dump stands in.
  std::optional<Error> encode_error;
  // Arguments are raw text set into the record as JSON, so they are parsed before encoding; the
  // first that fails selects the dump, and absent ones are skipped.
  for (const auto& call : response.ToolCalls) {
    if (!call.Arguments) continue;
    auto parsed = ParseJSON(*call.Arguments);
    if (!parsed) {
      encode_error = Wrap(parsed.error(), "json: tool call arguments are not valid JSON");
      break;
    }
  }
  if (!encode_error) {
    DebugJSON("Response JSON", EncodeJSON(response));
    return;
  }
  ordered_json fallback = ordered_json::object();
  fallback["error"] = encode_error->message();
  fallback["response"] = debugResponseDump(response);
  DebugJSON("Response JSON marshal error", WriteJSON(fallback));
}

}  // namespace quarn::provider
