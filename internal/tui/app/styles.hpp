// The shared styles of the terminal UI, built once.
#pragma once

#include <string>
#include <string_view>

#include "internal/tui/term/style.hpp"

namespace quarn::tui::app {

struct Styles {
  term::Style user, assistant, tool, overlayBox, error, dim, think, queuedLabel, queuedText,
      footerBlock, footerFaint, footerDim, warning, dialogBox;
};

const Styles& styles();

/// `text` with each line styled on its own: a style over several lines would pad every line
/// to the widest one. Empty lines stay empty.
std::string styleLines(const term::Style& style, std::string_view text);

}  // namespace quarn::tui::app
