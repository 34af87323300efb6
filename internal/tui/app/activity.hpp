// What the other agents of a run (sub-agents, workflow agents, team members) are doing: one
// record per agent, a short summary under the transcript and a tab bar of the managed agents.
#pragma once

#include <string>
#include <vector>

#include "internal/agent/event.hpp"
#include "internal/agent/manager.hpp"
#include "internal/tools/args.hpp"
#include "internal/tui/i18n/i18n.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::tui::app {

struct activityLine {
  Time time;
  std::string text;
};

struct agentActivity {
  std::string AgentID;
  std::string MemberID, MemberDisplayName, MemberEmoji;
  std::string Kind;   // "subagent" or "workflow"
  std::string State;  // "running", "done", "incomplete", "error", "canceled"
  std::string LastThink, LastText, LastTool, LastResult;
  std::string FullThink, FullText, FullResult;
  std::string LastToolName;
  std::optional<tools::ToolArgs> LastToolArgs;
  Time UpdatedAt;
  std::vector<activityLine> Events;
};

/// White space collapsed to single blanks and trimmed; more than `n` code points (n > 0)
/// keep their first n-3 and "...", or just the first n for n of 3 or less.
std::string truncatePlain(std::string_view text, int n);
/// The timeline with the trimmed text added (unless empty), the newest 200 lines kept.
std::vector<activityLine> appendActivityLine(std::vector<activityLine> lines, Time at,
                                             std::string_view text);
/// "name(path=\"…\", cmd=\"…\")" over the arguments that say the most.
std::string formatActivityTool(const std::string& name, const std::optional<tools::ToolArgs>& args);
/// The display text of an agent's error.
std::string activityFailureMessage(const std::optional<Error>& err);
/// The tabs of the managed agents and a blank line below, or "" with fewer than two agents.
std::string renderAgentTabBar(const i18n::Translator& tr, const agent::AgentManager* manager,
                              const std::string& active, int width);

}  // namespace quarn::tui::app
