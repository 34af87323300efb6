// The shared styles of the terminal UI, built once.
#pragma once

#include "internal/tui/term/style.hpp"

namespace quarn::tui::app {

struct Styles {
  term::Style user, assistant, tool, overlayBox, error, dim, think, queuedLabel, queuedText,
      footerBlock, footerFaint, footerDim, warning, dialogBox;
};

const Styles& styles();

}  // namespace quarn::tui::app
