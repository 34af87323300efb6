// Wrapping of styled text for the transcript: escape sequences keep their meaning across the
// cut, widths count display cells.
#pragma once

#include <string>
#include <string_view>

namespace quarn::tui::renderutil {

/// Word-wraps every line at `width` cells (also after "/"), cutting words that are still too
/// long. Tabs count three columns; blank lines stay as empty lines, blank pieces of the wrap
/// are dropped and no line keeps visible trailing blanks. A width of 0 or less, or an empty
/// text, returns the text unchanged.
std::string WrapANSI(std::string_view text, int width);
/// The same with a hard wrap at exactly `width` cells; continuation lines lose their leading
/// blanks.
std::string WrapPlainText(std::string_view text, int width);
/// Nothing but blanks and line breaks once escape sequences are removed.
bool IsANSIBlank(std::string_view text);
/// Drops leading and trailing lines that are blank once escape sequences are removed.
std::string TrimANSIBlankLines(std::string_view text);
/// The same as a view into `text`.
std::string_view TrimANSIBlankLinesView(std::string_view text);
/// `line` without the spaces and tabs that end its visible text; its escape sequences stay.
std::string trimRightVisibleASCIIWhitespace(std::string_view line);
/// A quick test for Markdown: code fences or spans, headings, quotes, list items, table rows,
/// strong emphasis.
bool LooksLikeMarkdown(std::string_view text);
/// The width Markdown is rendered at: `width` kept within 80..160.
int MarkdownStyleWrapWidth(int width);

}  // namespace quarn::tui::renderutil
