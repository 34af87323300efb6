// A2A master mode: the remote-agent list loaded at start-up and offered to the model as the
// A2A dispatch tool.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/quarn/run_options.hpp"
#include "internal/tools/tool.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::a2a {
class A2AManager;
}

namespace quarn::tools {
class Registry;
}

namespace quarn::cli {

/// The A2A dispatch tool's dispatcher over one A2A manager (shared, not null). Safe from any
/// thread, as the manager is.
class a2aDispatcherAdapter final : public tools::A2ADispatcher {
 public:
  explicit a2aDispatcherAdapter(std::shared_ptr<a2a::A2AManager> manager);

  /// The manager's agents in its order, each name and URL.
  std::vector<tools::AgentEntry> List() override;
  /// The manager's dispatch, its result unchanged.
  Result<std::string> Dispatch(const Context& ctx, const std::string& agent_name,
                               const std::string& message) override;

 private:
  std::shared_ptr<a2a::A2AManager> manager_;
};

/// Does nothing unless `opts.enableA2AMaster`. Otherwise loads the project list
/// (`.quarn/a2a-list.json` of the current directory) when it exists, else the global one,
/// and registers the A2A dispatch tool over it; with `opts.verbose` it writes "A2A master
/// mode enabled: <n> agents loaded from <path>" on stderr. Error: "load a2a-list.json:
/// <cause>" (a missing global list included); nothing is registered then. Call on the
/// thread that assembles the registry.
Status registerA2AMasterTool(tools::Registry& registry, const runOptions& opts);

}  // namespace quarn::cli
