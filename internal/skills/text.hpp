// Line reading for skill files.
#pragma once

#include <functional>
#include <string_view>

namespace quarn::skills {

/// Calls `fn` for each line of `content` (line feeds removed, a carriage return before one
/// too) until it returns false. Stops at the first line of 64 KiB or more, as a line reader
/// with a 64 KiB buffer does, so nothing behind such a line is seen.
void ForEachLine(std::string_view content, const std::function<bool(std::string_view)>& fn);

}  // namespace quarn::skills
