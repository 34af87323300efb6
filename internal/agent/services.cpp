#include "internal/agent/services.hpp"

namespace quarn::agent {

std::string RunUserEntryID(const std::string& run_id) {
  return run_id.empty() ? std::string() : "run-user-" + run_id;
}

std::string RunAssistantEntryID(const std::string& run_id) {
  return run_id.empty() ? std::string() : "run-assistant-" + run_id;
}

std::string BasicSystemPrompt(const std::string& mode, const std::vector<std::string>& tool_names,
                              const std::string& work_dir, const std::string& rule_content,
                              const SystemPromptOptions& options) {
  std::string out = "You are a coding assistant working in " +
                    (work_dir.empty() ? std::string("the current directory") : work_dir) +
                    " in " + (mode.empty() ? std::string("agent") : mode) + " mode.";
  if (!tool_names.empty()) {
    out += "\n\nTools:";
    for (const std::string& name : tool_names) {
      out += "\n- " + name;
      if (auto it = options.ToolSnippets.find(name); it != options.ToolSnippets.end()) {
        out += ": " + it->second;
      }
    }
  }
  if (!options.ToolGuidelines.empty()) {
    out += "\n\nGuidelines:";
    for (const std::string& line : options.ToolGuidelines) out += "\n- " + line;
  }
  if (!rule_content.empty()) out += "\n\nProject rules:\n" + rule_content;
  if (!options.ExtraContext.empty()) out += "\n\n" + options.ExtraContext;
  return out;
}

}  // namespace quarn::agent
