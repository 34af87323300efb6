// Splitting text into words at Unicode white space (beside the trimming of strings.hpp).
#pragma once

#include <string_view>
#include <vector>

namespace quarn {

/// The words of `text`: the pieces between runs of Unicode white space, none when `text` is
/// blank. Views into `text`.
std::vector<std::string_view> Fields(std::string_view text);

}  // namespace quarn
