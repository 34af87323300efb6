/*
 * Builds the shared palette on the first call of styles() and returns the same const reference on
 * later calls, and applies one style to text line by line.
 */
#include "internal/tui/app/styles.hpp"

namespace quarn::tui::app {

const Styles& styles() {
  // A function-local static is initialised once even if several threads make the first call
  // together.
  static const Styles s = [] {
    Styles st;
    st.user = term::Style().Foreground(86).Bold();
    st.assistant = term::Style().Foreground(15);
    st.tool = term::Style().Foreground(243).Italic();
    st.overlayBox =
        term::Style().BorderStyle(term::RoundedBorder()).BorderForeground(63).Padding(0, 1);
    st.error = term::Style().Foreground(196).Bold();
    st.dim = term::Style().Foreground(240);
    st.think = term::Style().Foreground(240).Italic();
    st.queuedLabel = term::Style().Foreground(214).Italic();
    st.queuedText = term::Style().Foreground(245);
    st.footerBlock = term::Style().Foreground(240);
    st.footerFaint = term::Style().Foreground(237);
    st.footerDim = term::Style().Foreground(240);
    st.warning = term::Style().Foreground(214).Bold();
    st.dialogBox =
        term::Style().BorderStyle(term::RoundedBorder()).BorderForeground(63).Padding(1, 2);
    return st;
  }();
  return s;
}

std::string styleLines(const term::Style& style, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t start = 0;
  // The test is <= so that a trailing newline survives: "a\n" gives "a", then an empty last piece
  // at start 2, which adds only the newline.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (start > 0) out += '\n';
    if (nl > start) out += style.Render(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace quarn::tui::app
