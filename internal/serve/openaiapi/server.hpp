// The record behind every handler of the API server: the current configuration, settings,
// provider and model, the sandbox and skills of the default work directory, and the services
// of the composition root. Replaceable fields sit under one reader-writer lock; readers copy
// the pointer under the read lock and use the value after it, since values are replaced,
// never changed in place.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "internal/agentruntime/session/runtime_services.hpp"
#include "internal/config/allow.hpp"
#include "internal/config/settings.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/serve/openaiapi/auth.hpp"
#include "internal/serve/openaiapi/config/config.hpp"
#include "internal/util/httpserver/server.hpp"

namespace quarn::sandbox {
class Manager;
}
namespace quarn::skills {
class Manager;
}
namespace quarn::provider::openai {
class ResponsesRunManager;
}
namespace quarn::agentruntime::execution {
class RecoveryCoordinator;
}

namespace quarn::serve::openaiapi {

using RunCompleteFunc =
    std::function<void(const std::string& session_id, const std::string& run_id,
                       const std::string& status, const std::string& error_text)>;

/// The live API sessions. Sessions are built by a later part of the server; until then the
/// pool is empty and its shutdown has nothing to wait for.
class SessionPool {
 public:
  SessionPool(int64_t max_sessions, std::chrono::seconds idle_ttl)
      : max_sessions_(max_sessions), idle_ttl_(idle_ttl) {}
  size_t Count() const { return 0; }
  [[nodiscard]] Status Shutdown(const Context&) { return Ok(); }
  int64_t maxSessions() const { return max_sessions_; }
  std::chrono::seconds idleTTL() const { return idle_ttl_; }

 private:
  int64_t max_sessions_;
  std::chrono::seconds idle_ttl_;
};

/// The skills and prompt context of one work directory.
struct WorkDirContext {
  std::shared_ptr<skills::Manager> skills;
  std::string extraContext;
};
/// Builds it (the workflow skill first when `workflows`). Errors: "create workflow skill: %w"
/// and the loaders'.
[[nodiscard]] Result<WorkDirContext> buildWorkDirContext(
    const quarn::config::Settings& settings, const std::string& work_dir, bool workflows,
    bool browser, const agentruntime::session::RuntimeServices& services);

/// The provider and model ids to create, by the options, the API configuration and the
/// settings.
std::pair<std::string, std::string> chooseProviderAndModel(const std::string& provider_override,
                                                           const std::string& model_override,
                                                           const config::Config& cfg,
                                                           const quarn::config::Settings& settings);

/// The Responses background-run driver of an "openai-responses" provider; null for others.
std::shared_ptr<provider::openai::ResponsesRunManager> responsesRunsFor(
    const std::shared_ptr<provider::Provider>& p, const std::string& session_dir);

class Server {
 public:
  struct Parts {
    std::shared_ptr<const config::Config> cfg;
    std::shared_ptr<const quarn::config::Settings> settings;
    std::shared_ptr<quarn::config::AllowConfig> allow;
    std::string version;
    std::shared_ptr<provider::Provider> provider;
    std::string providerName;
    std::string providerOverride, modelOverride;
    provider::ModelPtr model;
    std::shared_ptr<sandbox::Manager> sandboxMgr;
    std::shared_ptr<skills::Manager> skillsMgr;
    std::string extraContext;
    std::shared_ptr<const agentruntime::session::RuntimeServices> services;
    RunCompleteFunc runComplete;
    int64_t runSlots = 0;
    std::shared_ptr<provider::openai::ResponsesRunManager> responsesRuns;
  };
  explicit Server(Parts parts);
  ~Server();

  // ---- accessors (any thread) ----
  std::shared_ptr<const config::Config> Config() const;
  std::shared_ptr<const quarn::config::Settings> Settings() const;
  std::shared_ptr<provider::Provider> Provider() const;
  std::string ProviderName() const;
  provider::ModelPtr Model() const;
  const std::string& version() const { return version_; }
  /// A copy of the current `auth` record; disabled and empty without a configuration.
  config::AuthConfig authConfig() const;
  bool IsWebSearchAvailable() const;
  quarn::config::SkillHubSettings SettingsSkillHub() const;
  std::string SessionDir() const;
  void SetRunCompleteObserver(RunCompleteFunc fn);
  SessionPool& pool() { return pool_; }
  std::shared_ptr<agentruntime::execution::RecoveryCoordinator> recoveryCoordinator() const {
    return recovery_;
  }
  void setRecoveryCoordinator(std::shared_ptr<agentruntime::execution::RecoveryCoordinator> c) {
    recovery_ = std::move(c);
  }
  bool hasResponsesRuns() const;

  /// A run slot without waiting: (release, ok). Without a bound, always ok.
  std::pair<ReleaseFunc, bool> acquireRunSlot();

  /// Replaces the configuration and the default sandbox. Errors: "apply serve sandbox: %w",
  /// "apply session sandbox: %w".
  [[nodiscard]] Status ApplyServeConfig(std::shared_ptr<const config::Config> cfg);
  /// Replaces settings, provider, model and skills. Errors: "create provider: %w" and those
  /// of buildWorkDirContext; nothing changes on an error.
  [[nodiscard]] Status ApplySettings(std::shared_ptr<const quarn::config::Settings> settings);

  /// Relays a session change made by another process to this server's streams. The streams
  /// come with a later part of the server; until then there is nobody to tell.
  void PublishExternalSessionUpdate(const std::string& session_id);

  /// Stops the supervisor-mode coordinators (none run in this build); safe to call twice.
  void shutdownESM() {}
  /// Recovers Responses background runs (none are started in this build).
  [[nodiscard]] Status recoverResponsesBackgroundRuns() { return Ok(); }
  /// False while the background-run driver is not part of this build.
  bool responsesBackgroundEnabled() const { return false; }

  // ---- handlers ----
  void handleHealth(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleModels(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleModelCatalog(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleProviderModels(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void handleProviderModelTest(httpserver::ResponseWriter& w, const httpserver::Request& r);

 private:
  mutable std::shared_mutex mu_;                             // guards the fields marked "mu"
  std::shared_ptr<const config::Config> cfg_;                // mu
  std::shared_ptr<const quarn::config::Settings> settings_;  // mu
  std::shared_ptr<quarn::config::AllowConfig> allow_;
  const std::string version_;
  std::shared_ptr<provider::Provider> provider_;  // mu
  std::string providerName_;                      // mu
  const std::string providerOverride_, modelOverride_;
  provider::ModelPtr model_;                      // mu
  std::shared_ptr<sandbox::Manager> sandboxMgr_;  // mu
  std::shared_ptr<skills::Manager> skillsMgr_;    // mu
  std::string extraContext_;                      // mu
  std::shared_ptr<const agentruntime::session::RuntimeServices> services_;
  RunCompleteFunc runComplete_;  // mu
  SessionPool pool_;
  std::unique_ptr<Semaphore> runSlots_;
  std::shared_ptr<provider::openai::ResponsesRunManager> responsesRuns_;  // mu
  std::shared_ptr<agentruntime::execution::RecoveryCoordinator> recovery_;
};

/// A handler answering 501 `capability_error` with "<what> is not part of this build yet".
httpserver::Handler NotInThisBuild(std::string what);

}  // namespace quarn::serve::openaiapi
