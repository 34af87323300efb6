#include "internal/tui/app/styles.hpp"

namespace quarn::tui::app {

const Styles& styles() {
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

}  // namespace quarn::tui::app
