// The model's view of the objective: get_esm reads it, update_esm proposes completion or
// reports a blocker; and the plain-text status block both the tool and the hosts show.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/esm/objective.hpp"
#include "internal/tools/tool.hpp"

namespace quarn::esm {

/// The current session id; empty when there is none.
using sessionIDFunc = std::function<std::string()>;
/// The id of the supervisor run in progress; empty when there is none.
using runIDFunc = std::function<std::string()>;

std::shared_ptr<tools::Tool> NewGetTool(std::shared_ptr<Store> store, sessionIDFunc session_id);
std::shared_ptr<tools::Tool> NewUpdateTool(std::shared_ptr<Store> store, sessionIDFunc session_id,
                                           runIDFunc run_id = {});

std::string FormatObjective(const std::optional<Objective>& objective);
/// "999ms", "59s", "1m", "1h30m".
std::string formatDurationMS(std::int64_t ms);
/// The text of a string argument, or the plain text of another non-null value.
std::string stringParam(const tools::ToolArgs& args, std::string_view key);

}  // namespace quarn::esm
