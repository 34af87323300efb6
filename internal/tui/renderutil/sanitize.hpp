// Text that comes from outside the program (model answers, tool output, arguments, errors)
// must not drive the terminal: escape sequences and control characters are removed before
// our own styling is applied.
#pragma once

#include <string>
#include <string_view>

namespace quarn::tui::renderutil {

/// `text` with every escape sequence (CSI, OSC, DCS, SOS, PM, APC and two-byte ESC forms,
/// in their 7-bit and C1 spellings) and every other C0 and C1 control character removed;
/// line feed and tab stay. A carriage return before a line feed is dropped, a lone one
/// becomes a line feed, so text cannot overwrite a line already shown.
std::string Sanitize(std::string_view text);
/// The same, appended to `out`.
void SanitizeInto(std::string& out, std::string_view text);

}  // namespace quarn::tui::renderutil
