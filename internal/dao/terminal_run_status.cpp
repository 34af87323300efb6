/*
 * Keeps the run-ending statuses in one fixed array, so that the list handed out and the membership
 * test agree.
 */
#include "internal/dao/terminal_run_status.hpp"

#include <algorithm>
#include <array>

namespace quarn::dao {
namespace {
// Both spellings of "cancelled" are needed, because the test compares exactly.
constexpr std::array<std::string_view, 7> kTerminal = {
    "completed", "incomplete", "expired", "failed", "cancelled", "canceled", "timed_out"};
}  // namespace

std::vector<std::string> TerminalSessionRunStatuses() {
  return {kTerminal.begin(), kTerminal.end()};
}

bool IsTerminalSessionRunStatus(std::string_view status) {
  return std::find(kTerminal.begin(), kTerminal.end(), status) != kTerminal.end();
}

}  // namespace quarn::dao
