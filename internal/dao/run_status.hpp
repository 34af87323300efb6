// The run statuses the sessions schema depends on (the runs store owns their meaning).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn::dao {

/// The statuses of a run that is still active, in order: "created", "queued", "running",
/// "waiting_for_approval", "waiting_for_question", "cancelling", "terminalizing".
std::vector<std::string> NonTerminalSessionRunStatuses();

/// The same statuses as the text of an SQL IN list: each in single quotes, joined by ", ".
/// The same text on every call.
const std::string& nonTerminalSessionRunStatusSQL();

}  // namespace quarn::dao
