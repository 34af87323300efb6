/*
 * Keeps the unfinished run statuses in one array and derives from it the vector, the quoted SQL
 * list and the test that picks literals or placeholders, so that the three stay in step.
 */
#include "internal/dao/run_status.hpp"

#include <algorithm>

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
  // Built once on the first call and never freed, so the returned reference stays valid until the
  // process ends.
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

std::string SessionRunStatusList(const std::vector<std::string>& statuses,
                                 std::vector<std::string>* bind) {
  bind->clear();
  // Length and order both count: the same statuses in another order, or only some of them, take
  // the placeholder branch below.
  if (std::equal(statuses.begin(), statuses.end(), std::begin(kNonTerminal),
                 std::end(kNonTerminal))) {
    return nonTerminalSessionRunStatusSQL();
  }
  std::string out;
  for (const std::string& status : statuses) {
    out += out.empty() ? "?" : ", ?";
    bind->push_back(status);
  }
  return out;
}

}  // namespace quarn::dao
