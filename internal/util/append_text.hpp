// Appending forms of text helpers, for writers that build one long text and would otherwise
// pay a temporary string per value.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn {

/// Appends QuoteJSON(text, options) to `out`.
void AppendQuotedJSON(std::string& out, std::string_view text,
                      const JSONWriteOptions& options = {});
/// Appends FormatRFC3339Nano(t) to `out`.
void AppendRFC3339Nano(std::string& out, const Time& t);

}  // namespace quarn
