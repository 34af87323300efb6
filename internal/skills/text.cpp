#include "internal/skills/text.hpp"

namespace quarn::skills {

namespace {
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr std::size_t kMaxLine = 64 * 1024;
}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

void ForEachLine(std::string_view content, const std::function<bool(std::string_view)>& fn) {
  while (!content.empty()) {
    const std::size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    if (line.size() >= kMaxLine) return;
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!fn(line)) return;
  }
}

}  // namespace quarn::skills
