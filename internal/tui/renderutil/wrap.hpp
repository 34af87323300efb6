// Wrapping of styled text for the transcript: escape sequences keep their meaning across the
// cut, widths count display cells.
#pragma once

#include <string>
#include <string_view>

namespace quarn::tui::renderutil {

/// Word-wraps at `width` cells (also at "/" and "-"), then cuts words that are still too
/// long; a width of 0 or less returns the text unchanged.
std::string WrapANSI(std::string_view text, int width);
/// WrapANSI for text without styling.
std::string WrapPlainText(std::string_view text, int width);
/// Drops leading and trailing lines that are blank once escape sequences are removed.
std::string TrimANSIBlankLines(std::string_view text);

}  // namespace quarn::tui::renderutil
