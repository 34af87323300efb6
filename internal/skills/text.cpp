/*
 * Cuts text into lines and hands them to a callback one by one, as views into the text.
 */
#include "internal/skills/text.hpp"

namespace quarn::skills {

namespace {
constexpr std::size_t kMaxLine = 64 * 1024;
}  // namespace

void ForEachLine(std::string_view content, const std::function<bool(std::string_view)>& fn) {
  while (!content.empty()) {
    const std::size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    // Measured before the carriage return is removed, so that byte counts towards the limit.
    if (line.size() >= kMaxLine) return;
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!fn(line)) return;
  }
}

}  // namespace quarn::skills
