// The run statuses that end a run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn::dao {

/// "completed", "incomplete", "expired", "failed", "cancelled", "canceled", "timed_out".
std::vector<std::string> TerminalSessionRunStatuses();

/// True exactly for one of those statuses (no trimming, no case folding).
bool IsTerminalSessionRunStatus(std::string_view status);

}  // namespace quarn::dao
