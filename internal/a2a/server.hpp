// The A2A server: the agent card, JSON-RPC on /a2a, a small REST surface beside it, event
// streams and subscriptions, each task run through an AgentExecutor. Every route but the card
// requires the configured bearer token; POST bodies must be JSON; on a loopback address only
// loopback Host names are served, so a web page cannot reach the agent through a rebound name.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/a2a/config.hpp"
#include "internal/a2a/executor.hpp"
#include "internal/a2a/task.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::httpserver {
class ResponseWriter;
struct Request;
}  // namespace quarn::httpserver

namespace quarn::a2a {

struct Skill {
  std::string ID, Name, Description;
  /// Written when not empty ("tags"); peers of the published protocol require it.
  std::vector<std::string> Tags;
};

/// The published description of an agent; the server's and every client's.
struct AgentCard {
  std::string Name, Description, URL, Version;
  bool Streaming = false;
  bool PushNotifications = false;
  std::vector<Skill> Skills;
  /// "defaultInputModes" and "defaultOutputModes", written when not empty.
  std::vector<std::string> InputModes, OutputModes;
};

ordered_json ToJSON(const AgentCard& card);
/// Reads what it can: members of the wrong type stay empty.
AgentCard AgentCardFromJSON(const ordered_json& value);
/// The built-in card served at `listen_addr` ("127.0.0.1:8093").
AgentCard DefaultAgentCard(const std::string& listen_addr, const std::string& version);

/// Room of each subscription's queue; a full queue misses events.
inline constexpr size_t kSubscriberQueue = 100;

/// The routes' logic over one task store and executor. Safe from many threads.
class Handler {
 public:
  Handler(std::shared_ptr<TaskStore> store, std::shared_ptr<AgentExecutor> executor);

  TaskStore& GetTaskStore() { return *store_; }

  /// JSON-RPC on /a2a.
  void ServeHTTP(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void RestSend(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void RestGetTask(httpserver::ResponseWriter& w, const httpserver::Request& r);
  void RestCancel(httpserver::ResponseWriter& w, const httpserver::Request& r);
  /// /a2a/events: the events of one task's runs until a terminal one.
  void SubscribeSSE(httpserver::ResponseWriter& w, const httpserver::Request& r);

  TaskEventChannel Subscribe(const std::string& task_id);
  void Unsubscribe(const std::string& task_id, const TaskEventChannel& queue);
  /// Offers `event` to every subscriber of its task without waiting.
  void Broadcast(const TaskEvent& event);
  /// Subscriptions currently open for a task.
  size_t SubscriberCount(const std::string& task_id) const;

 private:
  struct Run {
    CancelFunc cancel;
  };
  struct SendOutcome;

  void HandleSend(httpserver::ResponseWriter& w, const httpserver::Request& r,
                  const ordered_json& id, const ordered_json* params, bool stream, bool rest);
  void SyncResponse(httpserver::ResponseWriter& w, const Context& ctx, const Task& task,
                    const Message& message, const ordered_json& id);
  void StreamResponse(httpserver::ResponseWriter& w, const Context& parent,
                      const CancelFunc& cancel, const Task& task, const Message& message);
  std::shared_ptr<Run> RegisterRun(const std::string& task_id, CancelFunc cancel);
  void UnregisterRun(const std::string& task_id, const std::shared_ptr<Run>& run);
  void CancelRun(const std::string& task_id);

  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<AgentExecutor> executor_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<TaskEventChannel>> subscribers_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<Run>> runs_;                  // guarded by mu_
};

/// The HTTP side: routes, bearer, Host and content-type checks over a Handler.
class Server {
 public:
  /// Fails at Listen when the configuration has no token or a template placeholder.
  Server(Config config, std::string version, std::shared_ptr<AgentExecutor> executor);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const AgentCard& Card() const { return card_; }
  Handler& GetHandler() { return *handler_; }

  /// Binds the listen address. Errors: "a2a server requires an auth token", "auth token is
  /// a template placeholder; choose a secret of your own", or the bind's.
  Status Listen();
  /// The bound "host:port" after Listen.
  std::string Address() const;
  /// Serves until Stop; no error then.
  Status Serve();
  /// Listen, then Serve.
  Status Start();
  /// Graceful stop bounded by `limit`; nothing to do before Start. Any thread.
  Status Stop(std::chrono::milliseconds limit);

  /// Routes one request (what the HTTP server calls).
  void Route(httpserver::ResponseWriter& w, const httpserver::Request& r);

  struct Impl;

 private:
  Config config_;
  std::string version_;
  AgentCard card_;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<Impl> impl_;
};

/// Serves `config` until SIGINT or SIGTERM, printing the banner on `err` first (with the
/// token when none was configured and one was generated for the run). Errors: "a2a server
/// error: %w" when serving fails (a taken port included), the token checks of Listen.
Status Run(Config config, const std::string& version, std::shared_ptr<AgentExecutor> executor,
           std::ostream& err);

}  // namespace quarn::a2a
