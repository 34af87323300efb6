// The remote-agent list and the dispatcher over it: a text task sent to a named remote
// agent, the text of its answer returned.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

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

/// Writes the template list of two sample agents (loopback URLs, empty tokens, so nothing
/// secret ships) at AgentListConfigPath(): file 0600, missing folders 0700, since users put
/// tokens there. Returns the path written. Without `force` an existing file is left alone:
/// "a2a-list.json already exists: <path>".
Result<std::string> InitA2AMasterConfig(bool force);

/// The remote agents by name, fixed after construction, and the dispatcher over them.
/// Every member is safe from any thread; dispatches run in parallel, outside the lock.
class A2AManager final : public tools::A2ADispatcher {
 public:
  /// A later entry of a repeated name replaces the earlier one, at both positions.
  explicit A2AManager(const std::optional<AgentListConfig>& config);

  /// The agents (name and URL) in the file's order.
  std::vector<tools::AgentEntry> List() override;
  /// Sends `message` as a new task to the agent `agent_name` and returns the text parts of
  /// the reply's artifacts joined with "\n", else those of its message, else "(no text
  /// response from agent)". Errors: "agent '<name>' not found in a2a-list" (nothing sent),
  /// "dispatch to '<name>': <cause>".
  Result<std::string> Dispatch(const Context& ctx, const std::string& agent_name,
                               const std::string& message) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, AgentEntry, std::less<>> entries_;  // guarded by mu_
  std::vector<std::string> order_;                          // guarded by mu_
};

}  // namespace quarn::a2a
