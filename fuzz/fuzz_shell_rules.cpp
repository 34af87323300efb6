// The shell-rule matcher: lines of the input are the command, then exact rules, then
// prefix rules after an empty line.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/command_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string_view command = text.substr(0, nl);
  std::vector<std::string> exact, prefixes;
  bool in_prefixes = false;
  while (nl != std::string_view::npos) {
    text.remove_prefix(nl + 1);
    nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.empty()) {
      in_prefixes = true;
      continue;
    }
    (in_prefixes ? prefixes : exact).emplace_back(line);
  }
  (void)quarn::config::MatchCommandRules(command, exact, prefixes);
  (void)quarn::config::SplitCommandSegments(command);
  return 0;
}
