// The entry point of `quarn serve`'s HTTP server: builds the Server from the settings and the
// serve configuration, mounts the routes, listens, and blocks until SIGINT, SIGTERM, the
// caller's shutdown context or a listener failure; then stops within 10 seconds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/serve/config/config.hpp"
#include "internal/serve/openaiapi/config/config.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/httpserver/server.hpp"

namespace quarn::serve::openaiapi {

struct APIRunOptions {
  /// The serve configuration (its "api" section and features); null: the defaults.
  std::shared_ptr<const serve::config::Config> ServeConfig;
  /// `features.openaiAPI` is off: the OpenAI-compatible routes are not mounted.
  bool DisableOpenAIAPI = false;
  std::string Port;
  std::string Provider;
  std::string Model;
  std::string WorkDir;
  bool Unsafe = false;
  bool Sandbox = false, MultiAgent = false, Delegate = false, Workflows = false, WebSearch = false,
       Browser = false, Artifact = false, A2AMaster = false;
  bool Verbose = false, Debug = false;
  /// The handler of "/v1/chat/completions", made once the Server exists (the endpoint lives
  /// in a layer above this one); empty: the path is not served.
  std::function<httpserver::Handler(Server&)> ChatCompletions;
  /// The handler of "/api/responses/runs/", made once the Server exists (likewise a layer
  /// above); empty: the path is not served.
  std::function<httpserver::Handler(Server&)> ResponsesRunAPI;
  /// Recovers the kept Responses background runs after an orphan scan (on the scan's thread);
  /// empty: the Server's own.
  std::function<Status(Server&)> RecoverBackgroundRuns;
  /// Mounts the management API, the log stream and the web UI on the API mux, after the
  /// server's own routes; empty: none of them is served.
  std::function<void(Server&, httpserver::Mux&)> ExtraRoutes;
  /// Called once the Server is complete, before any route exists.
  std::function<void(Server&)> OnServerReady;
  RunCompleteFunc RunComplete;
  /// Its end stops the server without a console notice.
  std::optional<Context> Shutdown;
  /// Called with the bound address once the server accepts (tests listen on port 0).
  std::function<void(const std::string& addr)> OnListening;
  /// Shorter HTTP time-outs for tests; empty: 30 s to read, the request limit plus 10 s to
  /// answer, 120 s idle.
  std::optional<httpserver::Options> HTTPOptionsForTest;

  // ---- serve runtime (servert) ----
  /// Called once a signal or the shutdown context stops the server, after the listener
  /// closed and before the sessions and connections are shut down: long-lived streams of
  /// the caller end here, so the connections' shutdown does not wait for them.
  std::function<void()> OnShutdownBegin;
  /// The cron store and scheduler the server's own cron tools use; none: no cron tool.
  std::shared_ptr<cron::CronStore> CronStore;
  std::shared_ptr<cron::Scheduler> CronScheduler;
};

/// Runs the server for the life of the process. Errors: "load settings: %w", the listen
/// security error, "create provider: %w", "strict sandbox enabled but unavailable: %w", the
/// work-directory context's, "server error: %w", "session shutdown error: %w",
/// "shutdown error: %w". No thread it started outlives it.
[[nodiscard]] Status Run(const std::string& version, APIRunOptions options);

/// Builds the two muxes of a Server as Run does (exposed for the route tests).
httpserver::Handler BuildHandler(Server& server, const APIRunOptions& options,
                                 httpserver::Mux& api_mux, httpserver::Mux& outer_mux,
                                 WallClock clock = {});
/// The checks of BuildHandler's layers that need no body (guard, credentials, the origin of
/// a cookie write), run on a request's headers before its body is read; `outer_mux` is the
/// one BuildHandler filled.
httpserver::AdmitFunc BuildAdmission(Server& server, const APIRunOptions& options,
                                     const httpserver::Mux& outer_mux, WallClock clock = {});
/// Registers the API routes, then ExtraRoutes.
void registerRoutes(httpserver::Mux& mux, Server& server, const APIRunOptions& options);

/// The signal names the notices use: "interrupt", "terminated".
std::string SignalName(int sig);

}  // namespace quarn::serve::openaiapi
