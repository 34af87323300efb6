// The one encoding of every JSON value the response store keeps: parsed with the number texts
// kept, secret-looking members redacted, written again compactly with sorted keys, capped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace quarn::session {

/// The largest archived value, in bytes of its encoding.
inline constexpr std::size_t kArchiveJSONLimit = 131072;
/// The error of a value whose encoding is larger than kArchiveJSONLimit.
inline const ErrorKind ErrArchiveJSONTooLarge{"JSON exceeds 131072 bytes"};

struct ArchiveOptions {
  /// Also cut bearer tokens, provider key shapes and secret query parameters out of string
  /// values under keys that are not sensitive. Only for values that are never sent back to
  /// a provider: replayed items and reusable tool results must keep their text.
  bool redact_secret_text = false;
};

/// The archived form of `raw`: empty for empty input; otherwise the first JSON value of the
/// input (whatever follows it is ignored) with every member whose normalised name marks a
/// credential replaced by "[REDACTED]" (token counters that hold numbers excepted), written
/// with sorted keys, no white space, numbers as written and <, >, & escaped. Errors:
/// "invalid JSON: ..." and ErrArchiveJSONTooLarge. Safe from any thread.
[[nodiscard]] Result<std::string> archiveJSON(std::string_view raw, ArchiveOptions options = {});

/// `text` with bearer tokens, "sk-"/"AIza" key shapes and the values of query parameters
/// named key, token, sig or signature (with any prefix such as api_ or access_) replaced by
/// "[REDACTED]".
std::string RedactSecretText(std::string_view text);

}  // namespace quarn::session
