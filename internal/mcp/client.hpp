// One connection to one MCP server over stdio, streamable HTTP or SSE: the handshake, JSON-RPC
// requests matched to their responses, paged listings, and the requests the server sends on
// its own.
//
// Threads per client: the inbound thread (server requests, one at a time), and for stdio the
// child's I/O thread (which feeds the line reader) and a waiter, for SSE the event-stream
// reader. All of them end when the client is closed; the destructor joins them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/config/mcp.hpp"
#include "internal/imageproc/policy.hpp"
#include "internal/mcp/callbacks.hpp"
#include "internal/mcp/rpc.hpp"
#include "internal/util/channel.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/http.hpp"
#include "internal/util/process.hpp"
#include "internal/util/sse.hpp"

namespace quarn::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-11-25";
/// Longest message (a stdio line, an HTTP body, one event).
inline constexpr size_t kMaxMessageBytes = 16777216;

/// Time limits of the handshake and of one whole listing (all its pages).
struct Limits {
  std::chrono::steady_clock::duration Initialize = std::chrono::seconds(15);
  std::chrono::steady_clock::duration Listing = std::chrono::seconds(15);
};

struct ToolInfo {
  std::string Name;
  std::string Description;
  std::string InputSchema;  // raw JSON; empty when absent
};

struct ResourceInfo {
  std::string URI;
  std::string Name;
  std::string Description;
  std::string MimeType;
};

struct PromptInfo {
  std::string Name;
  std::string Description;
};

/// One content block of a tool result, a resource read or a prompt message.
struct ContentBlock {
  std::string Type;
  std::string Text;
  std::string Data;
  std::string Blob;
  std::string URI;
  std::string MimeType;
  std::string JSON;  // raw JSON of `json`; empty when absent
};

struct CallToolResult {
  std::vector<ContentBlock> Content;
  bool IsError = false;
};

struct PromptMessage {
  std::string Role;
  ContentBlock Content;
};

struct PromptResult {
  std::string Description;
  std::vector<PromptMessage> Messages;
};

/// A connected server. Created ready (handshake done) by Connect or not at all. Every member
/// is safe from any thread; requests from several threads run side by side. Failures of the
/// connection as a whole (the child's exit, the end of its output or of the event stream)
/// fail waiting requests and every later one at once with that end's message.
class Client {
 public:
  /// Starts and initialises `server` under `ctx` (the connection ends when `ctx` ends).
  /// Errors name the server: bad entries are refused before anything starts; a failed
  /// handshake is "initialize MCP server %q: …" and leaves no child or thread behind.
  [[nodiscard]] static Result<std::shared_ptr<Client>> Connect(const Context& ctx,
                                                               const Callbacks& callbacks,
                                                               const config::MCPServer& server,
                                                               const Limits& limits = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Ends the connection: cancels it, kills a child, fails pending requests with "MCP client
  /// %q closed". Idempotent; does not wait.
  void Close();

  /// After Close: waits up to `timeout` until a stdio child has ended and been reaped; true
  /// when it has (at once for HTTP transports).
  bool WaitForChildEnd(std::chrono::milliseconds timeout);

  const std::string& Name() const { return name_; }
  const std::string& Transport() const { return transport_; }
  /// The stdio child's pid; nothing for HTTP transports.
  std::optional<pid_t> ChildPID() const;
  std::string currentSessionID() const;

  /// Chooses the image limits of tool results (the registry's). Set before first use.
  void SetImagePolicy(std::function<imageproc::Policy(std::string_view mode)> policy);
  imageproc::Policy imagePolicyFor(std::string_view mode) const;

  /// One request; `params` is raw JSON (empty: none). Returns the raw result; a server error
  /// is an Error carrying its RPCError.
  [[nodiscard]] Result<std::string> call(const Context& ctx, std::string_view method,
                                         std::string_view params = {});
  /// One notification (60 s limit over HTTP, none on stdio).
  [[nodiscard]] Status notify(std::string_view method, std::string_view params = {});

  [[nodiscard]] Result<std::vector<ToolInfo>> listTools(const Context& ctx);
  [[nodiscard]] Result<std::vector<ResourceInfo>> listResources(const Context& ctx);
  [[nodiscard]] Result<std::vector<PromptInfo>> listPrompts(const Context& ctx);
  /// `arguments` is a JSON object (null counts as empty).
  [[nodiscard]] Result<CallToolResult> callTool(const Context& ctx, std::string_view name,
                                                const ordered_json& arguments);
  [[nodiscard]] Result<std::vector<ContentBlock>> readResource(const Context& ctx,
                                                               std::string_view uri);
  [[nodiscard]] Result<PromptResult> getPrompt(const Context& ctx, std::string_view name,
                                               const ordered_json& arguments);

 private:
  struct Response {
    std::string Result;
    std::optional<RPCError> Error;
  };
  using Slot = std::shared_ptr<Channel<Response>>;

  Client(std::string name, std::string transport, Callbacks callbacks, Limits limits,
         const Context& parent);

  Status startStdio(const config::MCPServer& server);
  Status startHTTP(const config::MCPServer& server, bool sse);
  Status handshake(const Context& ctx);

  Status writeMessage(const Context& ctx, const std::string& message);
  Result<std::string> callHTTPInternal(const Context& ctx, std::string_view method,
                                       std::string_view params, std::optional<int64_t> id,
                                       bool notification);
  Result<std::string> callSSE(const Context& ctx, std::string_view method, std::string_view params);
  Status postRPCMessage(const Context& ctx, const std::string& message);
  Result<std::string> waitForResponse(const Context& ctx, const std::string& key, const Slot& slot);
  Result<std::pair<std::string, Slot>> addPending();
  void removePending(const std::string& key);
  void closePending(const std::string& message);
  void markBroken(const std::string& message);

  void onStdout(std::string_view bytes);
  void handleMessage(std::string_view text);
  void deliverResponse(const RPCRequest& message);
  void dispatchInboundRequest(RPCRequest message);
  void handleInboundRequest(const RPCRequest& message);
  void reply(const std::string& message);
  void waitLoop();
  void readSSELoop();
  void waitForEndpoint(const Context& ctx);
  void setEndpoint(std::string_view data);
  std::string messageURL() const;
  void setSessionID(std::string_view id);
  HttpRequest newPost(const Context& ctx, const std::string& url, const std::string& body,
                      bool rpc_accept) const;

  template <class Item>
  Result<std::vector<Item>> listPaged(const Context& ctx, std::string_view method,
                                      std::string_view what, bool wrap);

  const std::string name_;
  const std::string transport_;
  const Callbacks callbacks_;
  const Limits limits_;
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> next_id_{0};

  mutable std::mutex mu_;
  std::map<std::string, Slot> pending_;  // guarded by mu_
  std::optional<std::string> broken_;    // guarded by mu_: why the transport ended

  // stdio
  std::unique_ptr<Process> process_;            // set once, before any thread reads it
  std::atomic<Process*> process_ptr_{nullptr};  // what the I/O thread's callback uses
  LineDecoder lines_{kMaxMessageBytes};         // only on the child's I/O thread, then the waiter
  bool reader_dead_ = false;                    // same
  std::jthread waiter_;
  std::mutex ended_mu_;
  std::condition_variable ended_cv_;
  bool child_ended_ = false;  // guarded by ended_mu_

  // HTTP and SSE
  std::unique_ptr<HttpClient> http_;
  std::string http_url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  mutable std::shared_mutex smu_;
  std::string session_id_;  // guarded by smu_
  mutable std::mutex endpoint_mu_;
  std::condition_variable endpoint_cv_;
  std::string message_url_;                                            // guarded by endpoint_mu_
  bool endpoint_done_ = false;                                         // guarded by endpoint_mu_
  std::optional<std::chrono::steady_clock::time_point> connected_at_;  // guarded by endpoint_mu_
  std::jthread sse_reader_;

  std::shared_ptr<Channel<RPCRequest>> inbound_;
  std::jthread inbound_thread_;
  std::mutex side_mu_;
  std::vector<std::jthread> side_threads_;  // guarded by side_mu_: queue-full replies (SSE)

  mutable std::mutex policy_mu_;
  std::function<imageproc::Policy(std::string_view)> image_policy_;  // guarded by policy_mu_
};

/// The client environment a stdio server starts from: only the variables that describe the
/// user's session (PATH, HOME, locale, time zone, temporary and XDG folders, proxies), so
/// that no secret of this process reaches it unless its entry's `env` names it.
std::vector<std::string> DefinedChildEnvironment(const std::vector<std::string>& environ);

/// `base` with the entry's `env` laid over it. Errors: "environment variable name is empty",
/// "invalid environment variable %q".
Result<std::vector<std::string>> mergeMCPEnvironment(std::vector<std::string> base,
                                                     const std::vector<config::MCPNameValue>& env);

}  // namespace quarn::mcp
