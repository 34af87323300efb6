/*
 * Turns raw JSON into the form that is stored, and cuts credentials out of plain text. Control
 * runs from archiveJSON, which parses the input, through redactArchiveValue, which rebuilds the
 * tree with sensitive members replaced, to the writer and the size check. With redact_secret_text
 * set, string values also pass through RedactSecretText, a single left-to-right scan that can be
 * called on its own as well. The functions share no mutable state, and parsing keeps number texts
 * so that the writer can repeat them unchanged.
 */
#include "internal/session/archive_json.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session {
namespace {

// The leading '[' is not an IsTokenChar, so a second pass over "Bearer [REDACTED]" finds no token
// and leaves it as it is.
constexpr std::string_view kRedacted = "[REDACTED]";

// Folds spellings together so that one word list serves them all: "X-Api-Key" and "x api key" both
// become "x_api_key". The cast to unsigned char is needed because std::tolower is undefined for
// negative char values.
std::string NormaliseKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c == '-' || c == ' ') c = '_';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Matches anywhere in the name, so "cookies" and "client_secret" count too. This also catches
// "input_tokens", which is why the caller asks isArchiveUsageCounter as well.
bool IsSensitiveKey(const std::string& normalised) {
  constexpr std::array<std::string_view, 6> kWords = {"authorization", "api_key",  "token",
                                                      "secret",        "password", "cookie"};
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view word) {
    return normalised.find(word) != std::string::npos;
  });
}

// Exempts token counts from redaction, but only when the value is a number: "prompt_tokens": 12
// stays, while "prompt_tokens": "12" is cut. Underscores are dropped before the lookup, so
// "input_tokens" and "inputTokens" both compare as "inputtokens". The match is on the whole name,
// unlike the substring match of IsSensitiveKey.
bool isArchiveUsageCounter(const std::string& normalised, const ordered_json& value) {
  if (JSONTypeName(value) != "number") return false;
  std::string compact;
  for (char c : normalised) {
    if (c != '_') compact.push_back(c);
  }
  constexpr std::array<std::string_view, 9> kCounters = {
      "inputtokens",     "totaltokens",     "cachedtokens",     "outputtokens",    "prompttokens",
      "cachereadtokens", "reasoningtokens", "cachewritetokens", "completiontokens"};
  return std::find(kCounters.begin(), kCounters.end(), compact) != kCounters.end();
}

ordered_json redactArchiveValue(const ordered_json& value, const ArchiveOptions& options) {
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, member] : value.items()) {
      const std::string normalised = NormaliseKey(key);
      // Tested before descending, so a sensitive key loses its whole subtree: {"X-Api-Key":
      // {"nested": 1}} becomes {"X-Api-Key": "[REDACTED]"}. The key itself keeps its original
      // spelling.
      if (IsSensitiveKey(normalised) && !isArchiveUsageCounter(normalised, member)) {
        out[key] = kRedacted;
        continue;
      }
      out[key] = redactArchiveValue(member, options);
    }
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& element : value) out.push_back(redactArchiveValue(element, options));
    return out;
  }
  if (options.redact_secret_text && value.is_string()) {
    return RedactSecretText(value.get_ref<const std::string&>());
  }
  return value;
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
         c == '~' || c == '+' || c == '/' || c == '=';
}

bool IsKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// Only `text` is folded, so `word` must be given in lower case. `at` must not exceed text.size(),
// or the unsigned subtraction would wrap.
bool StartsWithFold(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  }
  return true;
}

// Accepts a suffix alone or after a separator: "key", "api_key" and "api-key" match, but "monkey"
// does not, since the character before "key" is 'n' and not '_'.
bool IsSecretParamName(std::string_view name) {
  const std::string lower = NormaliseKey(name);
  for (std::string_view suffix : {"key", "token", "sig", "signature"}) {
    if (lower == suffix) return true;
    if (lower.size() > suffix.size() && lower.ends_with(suffix) &&
        lower[lower.size() - suffix.size() - 1] == '_') {
      return true;
    }
  }
  return false;
}

// Length of a key shape starting at `at` ("sk-" + 16 or more, "AIza" + 30 or more), else 0.
std::size_t KeyShapeLength(std::string_view text, std::size_t at) {
  auto run = [&](std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && IsKeyChar(text[end])) ++end;
    return end - from;
  };
  // A shape must start a word; otherwise the "sk-" inside "task-" followed by a long name would be
  // taken for a key.
  if (at > 0 && IsKeyChar(text[at - 1])) return 0;
  if (text.substr(at).starts_with("sk-")) {
    const std::size_t n = run(at + 3);
    return n >= 16 ? 3 + n : 0;
  }
  if (text.substr(at).starts_with("AIza")) {
    const std::size_t n = run(at + 4);
    return n >= 30 ? 4 + n : 0;
  }
  return 0;
}

}  // namespace

// Tries three patterns at each position: bearer token, query parameter, key shape. A match writes
// its replacement and jumps past the secret; a failed one falls through to the next, and finally
// one character is copied. Look-behind reads `text`, not `out`, so earlier replacements do not
// affect word boundaries.
std::string RedactSecretText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // "Bearer <token>"
    if (StartsWithFold(text, i, "bearer") && (i == 0 || !IsKeyChar(text[i - 1]))) {
      std::size_t j = i + 6;
      std::size_t blanks = j;
      while (blanks < text.size() && (text[blanks] == ' ' || text[blanks] == '\t')) ++blanks;
      std::size_t end = blanks;
      while (end < text.size() && IsTokenChar(text[end])) ++end;
      // Needs at least one blank and one token character, so a sentence ending in "bearer" is left
      // alone. The word and its blanks are copied as written.
      if (blanks > j && end > blanks) {
        out.append(text.substr(i, blanks - i));
        out.append(kRedacted);
        i = end;
        continue;
      }
    }
    // "?name=value" and "&name=value" with a secret-looking name.
    if ((text[i] == '?' || text[i] == '&') && i + 1 < text.size()) {
      std::size_t eq = i + 1;
      while (eq < text.size() && IsKeyChar(text[eq])) ++eq;
      if (eq < text.size() && text[eq] == '=' && eq > i + 1 &&
          IsSecretParamName(text.substr(i + 1, eq - i - 1))) {
        std::size_t end = eq + 1;
        // Stops in front of the next '&', so the following parameter is examined by the outer
        // loop: in "&api_key=k1&sig=s2#f" both values are cut and "#f" stays.
        while (end < text.size() && text[end] != '&' && text[end] != '#' &&
               !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
               text[end] != '\'') {
          ++end;
        }
        // An empty value, as in "?key=&a=1", has nothing to hide and is copied unchanged.
        if (end > eq + 1) {
          out.append(text.substr(i, eq + 1 - i));
          out.append(kRedacted);
          i = end;
          continue;
        }
      }
    }
    if (std::size_t n = KeyShapeLength(text, i); n > 0) {
      out.append(kRedacted);
      i += n;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

Result<std::string> archiveJSON(std::string_view raw, ArchiveOptions options) {
  if (raw.empty()) return std::string();
  const JSONParseOptions parse{.keep_number_text = true};
  Result<ordered_json> parsed = ParseJSON(raw, parse);
  if (!parsed) {
    // Only the first value counts and whatever follows it is ignored. The parser takes whole
    // documents, so find where the first value ends (brackets and strings scanned) and parse
    // that much again.
    std::size_t depth = 0;
    bool in_string = false;
    std::size_t end = 0;
    std::size_t start = 0;
    while (start < raw.size() && std::isspace(static_cast<unsigned char>(raw[start]))) ++start;
    for (std::size_t i = start; i < raw.size(); ++i) {
      const char c = raw[i];
      if (in_string) {
        if (c == '\\') {
          // Skips the escaped character, so that \" does not end the string.
          ++i;
        } else if (c == '"') {
          in_string = false;
          // At depth 0 the string is itself the first value; deeper down it is only a part of one.
          if (depth == 0) {
            end = i + 1;
            break;
          }
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // A closer with nothing open leaves `end` at 0, so no second parse is tried and the first
        // error is returned. Both bracket kinds share one counter; the second parse is what
        // rejects mismatched pairs.
        if (depth == 0) break;
        if (--depth == 0) {
          end = i + 1;
          break;
        }
      } else if (depth == 0 && (std::isspace(static_cast<unsigned char>(c)) || c == ',')) {
        // Ends a bare scalar: for "null x" `end` becomes 4 and "null" is parsed.
        end = i;
        break;
      }
    }
    // With `end` equal to raw.size() the second parse would see the same text and fail again. A
    // failed second parse leaves the original error in `parsed`.
    if (end > start && end < raw.size()) {
      Result<ordered_json> first = ParseJSON(raw.substr(0, end), parse);
      if (first) parsed = std::move(first);
    }
    if (!parsed) return Fail(parsed.error());
  }
  const ordered_json redacted = redactArchiveValue(*parsed, options);
  std::string encoded = WriteJSON(redacted, JSONWriteOptions{.sort_keys = true});
  // Measured after redaction and escaping: a long secret counts only as its marker, while each '<'
  // counts as six bytes.
  if (encoded.size() > kArchiveJSONLimit) {
    return Fail(ErrArchiveJSONTooLarge);
  }
  return encoded;
}

}  // namespace quarn::session
