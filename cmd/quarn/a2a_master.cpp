/*
 * Gives the model a tool for sending tasks to remote agents, if master mode is on. Registration
 * picks one list file, loads it, warns about the hosts when the list came with the project, and
 * wraps the manager in an adapter that the registered tool calls. A failed load returns before the
 * registry is touched.
 */
#include "cmd/quarn/a2a_master.hpp"

#include <cstdio>
#include <filesystem>

#include "internal/a2a/manager.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::cli {
namespace {

// The project's list wins over the global one when it exists.
std::pair<std::string, bool> agentListPath() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // Falls back to a relative path when the current directory cannot be read. The check below uses
  // the error_code overload, so a failed lookup counts as no project list instead of throwing.
  std::string project = config::ProjectPathFor(ec ? "." : cwd.string(), {"a2a-list.json"});
  if (std::filesystem::exists(project, ec)) return {project, true};
  return {a2a::AgentListConfigPath(), false};
}

// "http://host:port/path" -> "host:port".
std::string hostOfURL(std::string_view url) {
  if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  return std::string(url.substr(0, url.find('/')));
}

}  // namespace

a2aDispatcherAdapter::a2aDispatcherAdapter(std::shared_ptr<a2a::A2AManager> manager)
    : manager_(std::move(manager)) {}

std::vector<tools::AgentEntry> a2aDispatcherAdapter::List() {
  std::vector<tools::AgentEntry> out;
  for (const tools::AgentEntry& entry : manager_->List()) out.push_back({entry.Name, entry.URL});
  return out;
}

Result<std::string> a2aDispatcherAdapter::Dispatch(const Context& ctx,
                                                   const std::string& agent_name,
                                                   const std::string& message) {
  return manager_->Dispatch(ctx, agent_name, message);
}

Status registerA2AMasterTool(tools::Registry& registry, const runOptions& opts) {
  if (!opts.enableA2AMaster) return Ok();
  const auto [path, from_project] = agentListPath();
  auto list = a2a::LoadAgentList(path);
  if (!list) return Fail(Errorf("load a2a-list.json: %w", list.error()));
  // Printed even without verbose, and before the tool is registered. The global list gets no such
  // warning.
  if (from_project && !list->Agents.empty()) {
    // A cloned repository can name any host; prompts with code would go there.
    std::string hosts;
    for (const a2a::AgentEntry& entry : list->Agents) {
      if (!hosts.empty()) hosts += ", ";
      hosts += hostOfURL(entry.URL);
    }
    std::fprintf(stderr, "Warning: A2A dispatch uses the project's %s, which sends tasks to: %s\n",
                 path.c_str(), hosts.c_str());
  }
  auto manager = std::make_shared<a2a::A2AManager>(*list);
  // The tool and the verbose count below share this adapter, so the number printed is that of the
  // agents the tool can reach.
  auto adapter = std::make_shared<a2aDispatcherAdapter>(manager);
  registry.Register(tools::NewA2ADispatchTool(adapter));
  if (opts.verbose) {
    std::fprintf(stderr, "A2A master mode enabled: %zu agents loaded from %s\n",
                 adapter->List().size(), path.c_str());
  }
  return Ok();
}

}  // namespace quarn::cli
