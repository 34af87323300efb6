// The remote-agent list and the dispatcher over it: a text task sent to a named remote
// agent, the text of its answer returned.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/a2a/task.hpp"
#include "internal/tools/tool.hpp"
#include "internal/util/error.hpp"

namespace quarn::a2a {

/// One remote agent of a2a-list.json.
struct AgentEntry {
  std::string Name;
  /// Base URL of the agent's A2A server.
  std::string URL;
  /// Bearer token sent to that server; may be empty.
  std::string AuthToken;
};

/// The content of a2a-list.json: {"agents": [{"name", "url", "auth_token"}...]}.
struct AgentListConfig {
  std::vector<AgentEntry> Agents;
};

/// Reads the list at `path`. A file without "agents" (or with null) is an empty list.
/// Errors: "read a2a-list.json: ...", "parse a2a-list.json: ...".
Result<AgentListConfig> LoadAgentList(const std::string& path);

/// `a2a-list.json` in the configuration folder.
std::string AgentListConfigPath();
/// `a2a-list.json` in the current folder's project directory (".quarn/a2a-list.json").
std::string ProjectAgentListConfigPath();

/// Writes `config` as two-space-indented JSON, mode 0600 (it holds tokens), creating the
/// folder 0700. Errors: "create config directory: %w", or the write's.
Status SaveAgentList(const std::string& path, const AgentListConfig& config);

/// Writes the template list at AgentListConfigPath(): "code-reviewer" on the local server
/// without a token, "ci-agent" on an example host with a freshly generated one. Returns the
/// path written. Without `force` an existing file is left alone: "a2a-list.json already
/// exists: <path>".
Result<std::string> InitA2AMasterConfig(bool force);

/// The reply text of a task: the non-empty text parts of all artifacts joined with "\n";
/// when there are none, those of its message; else "(no text response from agent)".
std::string joinTexts(const Task& task);

/// The remote agents by name, fixed after construction, and the dispatcher over them.
/// Every member is safe from any thread; dispatches run in parallel, outside the lock.
class A2AManager final : public tools::A2ADispatcher {
 public:
  /// A later entry of a repeated name replaces the earlier one, at both positions.
  explicit A2AManager(const std::optional<AgentListConfig>& config);

  /// The agents (name and URL) in the file's order.
  std::vector<tools::AgentEntry> List() override;
  /// Sends `message` as a new task to the agent `agent_name` and returns joinTexts of the
  /// reply. Errors: "agent '<name>' not found in a2a-list" (nothing sent), "dispatch to
  /// '<name>': <cause>", and "dispatch to '<name>': remote task <state>: <message>" for a
  /// task that failed or was canceled (its text would be the prompt sent back).
  Result<std::string> Dispatch(const Context& ctx, const std::string& agent_name,
                               const std::string& message) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, AgentEntry, std::less<>> entries_;  // guarded by mu_
  std::vector<std::string> order_;                          // guarded by mu_
};

}  // namespace quarn::a2a
