// The agent tool "browser": one browser client per tool instance, opened on the first action
// that needs it, driving pages through 46 actions; and the service that owns every browser
// the process launched, so that none outlives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/tool.hpp"
#include "pkg/browserkit/client/client.hpp"

namespace quarn::tools {
class Registry;
}

namespace quarn::browser {

/// What the user's settings say about the browser program: the tool never takes these from
/// the model.
struct ToolConfig {
  /// The executable to start; empty: CHROME_PATH, else the kit's candidates.
  std::string ExecutablePath;
  /// Extra switches for every launch.
  std::vector<std::string> Args;
  /// Replaces the client's outside operations (tests inject faults through it).
  client::Hooks Hooks;
};

/// Every client the tools of one process opened. Tools register the clients they open and
/// release those they close; a replaced or removed tool leaves its client here, still
/// running, until Shutdown. Safe from any thread.
class ClientSet {
 public:
  /// Keeps `client` until Release or Shutdown; false (and nothing kept) after Shutdown.
  bool Adopt(std::shared_ptr<client::Client> client);
  void Release(const client::Client* client);
  /// Closes every kept client (ending the browsers they launched and removing their
  /// profiles); later Adopt calls fail.
  void Shutdown();
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  bool shut_ = false;                                     // guarded by mu_
  std::vector<std::shared_ptr<client::Client>> clients_;  // guarded by mu_
};

/// The browser tool. Execute holds the instance's lock for the whole call, so calls on one
/// instance run one at a time; instances share nothing but the ClientSet.
class Tool final : public tools::Tool, public tools::ExecutionTimeoutProvider {
 public:
  Tool(std::shared_ptr<tools::Registry> registry, ToolConfig config,
       std::shared_ptr<ClientSet> clients);

  std::string Name() const override { return "browser"; }
  std::string Description() const override;
  std::string Parameters() const override;
  std::string PromptSnippet() const override;
  std::vector<std::string> PromptGuidelines() const override;
  std::optional<std::chrono::nanoseconds> ExecutionTimeout(const tools::ToolArgs&) const override {
    return std::chrono::seconds(120);
  }
  /// Runs one action. Errors: "action is required", "unknown browser action: <name>", "<member>
  /// is required", the refusals of model-chosen programs, endpoints and URLs, the client's.
  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override;

  /// The client options a call's arguments and the environment give (read at each open).
  client::Options clientOptions(const tools::ToolArgs& args) const;

 private:
  Result<client::Client*> ensureClient(const Context& ctx, const tools::ToolArgs& args);
  Result<tools::ToolResult> dispatch(const Context& ctx, const std::string& action,
                                     const tools::ToolArgs& args);
  Result<tools::ToolResult> screenshot(const Context& ctx, const tools::ToolArgs& args);
  Status checkTarget(std::string_view url) const;

  // Weak: the registry holds this tool, and a strong reference back would keep both alive.
  std::weak_ptr<tools::Registry> registry_;
  ToolConfig config_;
  std::shared_ptr<ClientSet> clients_;
  std::mutex mu_;                           // held through every Execute
  std::shared_ptr<client::Client> client_;  // guarded by mu_
};

/// The browser service of the composition root: makes tool instances bound to a registry and
/// owns every browser they launch. Its destructor shuts them all down.
class Service {
 public:
  explicit Service(ToolConfig config);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::shared_ptr<tools::Tool> NewTool(const std::shared_ptr<tools::Registry>& registry) const;
  /// Closes every browser launched so far.
  void Shutdown();
  const std::shared_ptr<ClientSet>& Clients() const { return clients_; }

 private:
  ToolConfig config_;
  std::shared_ptr<ClientSet> clients_;
};

/// "%dB" below 1024, else "%.1fKB" below 1024 KiB, else "%.1fMB".
std::string formatBytes(std::int64_t n);
/// The text of a page value: strings as they are, booleans, "null" for none, anything else
/// as two-space indented JSON with sorted object keys and "<", ">", "&" escaped.
std::string valueResult(const std::optional<ordered_json>& value);

}  // namespace quarn::browser
