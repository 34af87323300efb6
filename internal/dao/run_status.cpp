#include "internal/dao/run_status.hpp"

namespace quarn::dao {
namespace {
constexpr std::string_view kNonTerminal[] = {
    "created",    "queued",       "running", "waiting_for_approval", "waiting_for_question",
    "cancelling", "terminalizing"};
}  // namespace

std::vector<std::string> NonTerminalSessionRunStatuses() {
  return {std::begin(kNonTerminal), std::end(kNonTerminal)};
}

const std::string& nonTerminalSessionRunStatusSQL() {
  static const std::string* text = [] {
    auto* out = new std::string();
    for (std::string_view status : kNonTerminal) {
      if (!out->empty()) out->append(", ");
      out->append("'").append(status).append("'");
    }
    return out;
  }();
  return *text;
}

}  // namespace quarn::dao
