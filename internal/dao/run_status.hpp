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

/// The list of an SQL "status IN (...)" for `statuses`. For the non-terminal statuses it is
/// their literal text, the condition of the active-run index, so that the index can serve
/// the search (bound values would not let it, and a session's finished runs would be read one
/// by one); `*bind` is then empty. Otherwise one placeholder per status, `*bind` the values.
std::string SessionRunStatusList(const std::vector<std::string>& statuses,
                                 std::vector<std::string>* bind);

}  // namespace quarn::dao
