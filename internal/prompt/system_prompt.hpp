// The system prompt of an agent: identity and environment, what the execution mode allows,
// the tools and how to call them, the guidelines, the optional sub-agent, delegation and
// workflow sections, the project rules, the expert's persona and roster, the project context
// and the commit trailer. Built once per agent and kept unchanged for its whole life.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::prompt {

struct SystemPromptOptions {
  /// The agent's context text: the project context files, the available skills and active
  /// skill texts, then (for sub-agents) the operating contract and any extra prompt text.
  std::string ExtraContext{};
  /// One-line tool descriptions by tool name; tools without one are listed by name alone.
  std::map<std::string, std::string> ToolSnippets{};
  /// The tools' prompt guidelines, duplicates already removed, in tool order.
  std::vector<std::string> ToolGuidelines{};
  bool MultiAgent = false;
  bool DelegateMode = false;
  bool Workflows = false;
  /// "sequential" (any case, blanks around ignored) or anything else for parallel.
  std::string ToolExecutionMode{};
  /// Below 1 means 10.
  int64_t MaxToolConcurrency = 0;
  /// Add the commit-trailer instruction.
  bool Authored = false;
  std::string ExpertIdentity{};
  std::string ExpertRoster{};
};

/// The machine the prompt describes: operating system and processor architecture as the
/// platform names them ("linux", "amd64"), and the default shell.
struct Environment {
  std::string os;
  std::string arch;
  std::string shell;
};

/// This machine, with the shell from platform::DefaultShell.
Environment CurrentEnvironment();

/// The e-mail address of the commit trailer "Co-Authored-By: Quarn <...>".
inline constexpr std::string_view kCommitTrailerEmail = "agent@quarn.dev";

/// The prompt for an agent in `mode` ("plan", "agent", "yolo", "os", or any other text, which
/// gets a bare heading) offered `tool_names` (registry order) in `work_dir`, with the project
/// rule file's text (empty: no rules section). Pure apart from reading the environment;
/// safe from any thread.
std::string BuildSystemPromptWithOptions(std::string_view mode,
                                         const std::vector<std::string>& tool_names,
                                         std::string_view work_dir, std::string_view rule_text,
                                         const SystemPromptOptions& options);

/// The same for the given machine.
std::string BuildSystemPromptFor(const Environment& env, std::string_view mode,
                                 const std::vector<std::string>& tool_names,
                                 std::string_view work_dir, std::string_view rule_text,
                                 const SystemPromptOptions& options);

/// One "- name: snippet" (or "- name") line per tool; "(none)" without tools.
std::string formatToolListWithSnippets(const std::vector<std::string>& tool_names,
                                       const std::map<std::string, std::string>& snippets);

/// The tools' guidelines followed by the eleven fixed ones, one "- " line each.
std::string buildGuidelines(const std::vector<std::string>& tool_guidelines);

}  // namespace quarn::prompt
