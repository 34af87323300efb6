// Helpers shared by the tests of this folder (included by *_test.cpp files only).
#pragma once

#include <string>
#include <vector>

#include "internal/tui/term/ansi.hpp"

namespace quarn::tui::app {

/// The entries waiting for the print loop, one by one, without styling: `buffer` and `ends`
/// are the App's print buffer and where each entry ends in it.
inline std::vector<std::string> PrintedLines(const std::string& buffer,
                                             const std::vector<std::size_t>& ends) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end : ends) {
    out.push_back(term::Strip(buffer.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

}  // namespace quarn::tui::app
