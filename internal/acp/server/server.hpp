// The one record of the editor server and the operations the handlers share. Start-up fills
// the fields marked fixed before the read loop and only reads them afterwards; the others
// name their lock.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/acp/rpc/framing.hpp"
#include "internal/acp/rpc/lanes.hpp"
#include "internal/acp/rpc/message.hpp"
#include "internal/acp/rpc/pending.hpp"
#include "internal/acp/server/acp.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/config/allow.hpp"
#include "internal/config/settings.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"

namespace quarn::cron {
class Scheduler;
class SQLiteCronStore;
}  // namespace quarn::cron
namespace quarn::agent {
class AgentManager;
}
namespace quarn::sandbox {
class Manager;
}
namespace quarn::skills {
class Manager;
}
namespace quarn::agentruntime::session {
class WorktreeManager;
}

namespace quarn::acp::server {

namespace hub = agentruntime::session;

/// The meta key named after the product's domain, read after `quarn`.
inline constexpr std::string_view kDomainMetaKey = "quarn.dev";

using ProviderMap = std::map<std::string, std::shared_ptr<provider::Provider>>;

/// What catalogSnapshot copies out.
struct catalogView {
  std::shared_ptr<const config::Settings> settings;
  std::shared_ptr<provider::Provider> p;
  std::string providerName;
  provider::ModelPtr m;
  std::shared_ptr<const ProviderMap> providers;
  std::optional<startupError> providerStartup;
};

/// A provider with the model chosen for it.
struct providerChoice {
  std::shared_ptr<provider::Provider> provider;
  provider::ModelPtr model;
};

class server {
 public:
  server(int in_fd, int out_fd) : r(in_fd), w(out_fd) {}
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // ---- transport (acp.cpp) ----
  /// One line: validation, reply routing, the initialize gate, then the method table.
  void handleLine(const rpc::rpcRequest& req);
  void dispatchRequest(const rpc::rpcRequest& req);
  /// Nothing for a blank id (a notification).
  Status writeResponse(std::string_view raw_id, const ordered_json& result,
                       const std::optional<rpc::RPCError>& err = std::nullopt);
  Status writeError(std::string_view raw_id, int code, std::string message,
                    ordered_json data = nullptr);
  bool acpInitialized();
  /// The notification `session/update` with {sessionId, update}.
  Status notify(std::string_view session_id, const ordered_json& update);

  // ---- lanes (session_ops.cpp) ----
  void dispatchSessionOp(const std::string& key, rpc::sessionOpLanes::Job job,
                         const rpc::rpcRequest& req);
  void runSessionOp(const std::string& key, rpc::sessionOpLanes::Job job,
                    const rpc::rpcRequest& req);
  void dispatchPrompt(const rpc::rpcRequest& req);
  /// Runs `fn` on a thread of its own, joined at shutdown.
  void runOnThread(std::function<void()> fn);
  void joinThreads();

  // ---- handshake and extensions (extensions.cpp) ----
  void handleInitialize(const rpc::rpcRequest& req);
  void handleDoctor(const rpc::rpcRequest& req);
  void handleManageRequest(const rpc::rpcRequest& req);
  std::string productVersion() const;
  ordered_json initializeResult();
  /// The workspace rules for a request's two meta objects (either may be null), a requested
  /// work directory (may be empty) and an optional list of additional directories.
  Result<std::pair<std::string, std::vector<std::string>>> resolveWorkspace(
      const ordered_json* quarn_meta, const ordered_json* domain_meta, std::string_view cwd,
      const std::vector<std::string>* additional);
  bool workspaceRootAuthorized(const std::string& path, const std::vector<std::string>& roots);

  // ---- catalogue (catalog.cpp) ----
  catalogView catalogSnapshot();
  void publishCatalog(catalogView view);
  void publishSettings(std::shared_ptr<const config::Settings> settings);
  void cacheProvider(const std::string& id, std::shared_ptr<provider::Provider> p);
  void refreshProviderCatalog();
  Result<providerChoice> providerFor(std::string_view provider_id, std::string_view model_id);
  bool providerUnavailable();
  rpc::RPCError providerGateError();
  /// Builds the catalogue from `settings` with the default provider `default_id` and model
  /// `default_model`; `startup` selects the start-up log lines and the warning.
  catalogView buildCatalog(std::shared_ptr<const config::Settings> settings,
                           const std::string& default_id, const std::string& default_model,
                           bool startup);

  // ---- management cron (extensions.cpp) ----
  Status ensureManageCron();
  void stopManageCron();
  std::string manageWorkDir();

  bool artifactEnabled();
  void applyACPArtifactSetting(bool enabled);

  std::mutex mu;

  // catalogue, guarded by catalogMu
  std::shared_mutex catalogMu;
  std::shared_ptr<const config::Settings> settings;
  std::shared_ptr<provider::Provider> p;
  std::string providerName;
  provider::ModelPtr m;
  std::shared_ptr<const ProviderMap> providers = std::make_shared<const ProviderMap>();
  std::optional<startupError> providerStartup;

  // fixed after start-up
  std::shared_ptr<config::AllowConfig> allow;
  std::string cwd;
  std::string version;
  std::string mode;
  std::string thinkingLevel;
  std::shared_ptr<const hub::RuntimeServices> services;
  std::shared_ptr<sandbox::Manager> sbMgr;
  std::shared_ptr<skills::Manager> skillsMgr;
  std::string extraContext;
  std::string ruleContent;
  std::string contextFiles;
  bool multiAgent = false;
  bool delegate = false;
  bool workflows = false;
  bool browser = false;
  bool artifactOverride = false;
  std::shared_ptr<hub::SessionRuntime> runtime;
  std::shared_ptr<agent::AgentManager> agentMgr;
  std::shared_ptr<hub::WorktreeManager> worktrees;
  std::chrono::nanoseconds permissionTimeout{0};
  std::chrono::nanoseconds questionTimeout{0};
  /// Whether the management cron is started at all (tests of the transport turn it off).
  bool cronEnabled = true;

  // guarded by mu
  bool artifact = false;
  bool initialized = false;
  ordered_json clientCaps = ordered_json::object();
  std::string workspaceCwd;
  std::vector<std::string> workspaceAdditionalDirectories;
  std::map<std::string, std::shared_ptr<hub::SessionRuntime>> sessions;

  rpc::PendingReplies pending;
  rpc::promptInflightTable inflight;
  rpc::sessionOpLanes ops;

  rpc::LineReader r;  // reader thread only
  rpc::LineWriter w;

  std::mutex cronMu;
  std::shared_ptr<cron::Scheduler> cronScheduler;     // guarded by cronMu
  std::shared_ptr<cron::SQLiteCronStore> cronStore;   // guarded by cronMu
  std::shared_ptr<agent::AgentManager> cronAgentMgr;  // guarded by cronMu

 private:
  struct worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threads_mu_;
  std::vector<worker> threads_;  // guarded by threads_mu_
};

}  // namespace quarn::acp::server
