// Appending forms of text helpers, for writers that build one long text and would otherwise
// pay a temporary string per value.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn {

namespace append_text_detail {
inline std::size_t PieceSize(char) { return 1; }
inline std::size_t PieceSize(std::string_view text) { return text.size(); }
inline char* PutPiece(char* at, char c) {
  *at = c;
  return at + 1;
}
inline char* PutPiece(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}
}  // namespace append_text_detail

/// Appends `pieces` (characters and texts) to `out` in one step: one growth, no temporaries.
template <class... Pieces>
void AppendPieces(std::string& out, const Pieces&... pieces) {
  using append_text_detail::PieceSize, append_text_detail::PutPiece;
  const std::size_t at = out.size();
  const std::size_t end = at + (PieceSize(pieces) + ...);
  // The size given to the callback can be the grown capacity (libstdc++ 12): not used.
  out.resize_and_overwrite(end, [&](char* data, std::size_t) {
    char* p = data + at;
    ((p = PutPiece(p, pieces)), ...);
    return end;
  });
}

/// Appends QuoteJSON(text, options) to `out`.
void AppendQuotedJSON(std::string& out, std::string_view text,
                      const JSONWriteOptions& options = {});
/// Appends FormatRFC3339Nano(t) to `out`.
void AppendRFC3339Nano(std::string& out, const Time& t);

}  // namespace quarn
