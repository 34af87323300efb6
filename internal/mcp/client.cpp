/*
 * Speaks JSON-RPC 2.0 with one MCP server over a child's stdin and stdout, over plain HTTP posts,
 * or over posts paired with a long-lived SSE stream. Connecting starts the transport, then the
 * inbound thread, then the initialize exchange, and the listings and operations all go through
 * call(). On stdio and SSE a request first registers a slot under its id, and the reading thread
 * finds that slot when the answer arrives; plain HTTP takes the answer from the post's own
 * response. What the server sends unasked passes through a bounded queue to the inbound thread, so
 * a slow handler does not stall the reader. When the connection ends, waiting slots are filled
 * with an error.
 */
#include "internal/mcp/client.hpp"

#include <algorithm>
#include <utility>

#include "internal/tools/tool.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/url.hpp"

namespace quarn::mcp {
namespace {

// HTTP notifications run on a background context, so this is their own deadline.
constexpr auto kNotifyTimeout = std::chrono::seconds(60);
constexpr auto kHTTPWriteTimeout = std::chrono::seconds(60);
// How long the first POST of an SSE connection waits, once the stream is open, for the
// server to announce where it takes posts before falling back to `messageUrl`.
constexpr auto kEndpointGrace = std::chrono::seconds(1);
// Limits how much of a failed response's body is read into the error text.
constexpr size_t kErrorBodyBytes = 8192;
// When this many messages wait for the inbound thread, further requests are refused with an error
// and further notifications are dropped.
constexpr size_t kInboundCapacity = 128;
// Stops a listing whose server keeps handing out a next cursor; reaching it is an error, not a
// shortened list.
constexpr int kMaxPages = 100;

// An allowlist: a variable of this process that is not named here, such as one holding an API key,
// reaches the child only if the server's configuration sets it. The match is case-sensitive, hence
// both spellings of the proxy variables.
bool envNameAllowed(std::string_view name) {
  static constexpr std::string_view kNames[] = {"PATH",
                                                "HOME",
                                                "USER",
                                                "LOGNAME",
                                                "SHELL",
                                                "TERM",
                                                "LANG",
                                                "LANGUAGE",
                                                "TZ",
                                                "TMPDIR",
                                                "HTTP_PROXY",
                                                "HTTPS_PROXY",
                                                "NO_PROXY",
                                                "http_proxy",
                                                "https_proxy",
                                                "no_proxy",
                                                "XDG_CONFIG_HOME",
                                                "XDG_DATA_HOME",
                                                "XDG_STATE_HOME",
                                                "XDG_CACHE_HOME",
                                                "XDG_RUNTIME_DIR",
                                                "XDG_CONFIG_DIRS",
                                                "XDG_DATA_DIRS"};
  if (name.starts_with("LC_")) return true;
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The last matching entry wins, and a missing name gives an empty string. The length test comes
// first so that reading the character after the name stays in range; that character must be "=",
// so "PATHX=1" does not match "PATH".
std::string lastValue(const std::vector<std::string>& env, std::string_view name) {
  std::string out;
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      out = entry.substr(name.size() + 1);
    }
  }
  return out;
}

bool validHTTPURL(std::string_view raw) {
  auto url = ParseURL(raw);
  return url && (url->Scheme == "http" || url->Scheme == "https") && !url->Host.empty();
}

// scheme://host:port with the default port spelled out, for comparing origins.
std::string originOf(const URL& url) {
  std::string port = url.Port();
  if (port.empty()) port = url.Scheme == "https" ? "443" : "80";
  return url.Scheme + "://" + ToLowerASCII(url.Hostname()) + ":" + port;
}

// A member of the wrong type counts as missing, so one odd field does not fail a whole answer.
std::string stringMember(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Gives the member as JSON text whatever its type; null and missing both give an empty string.
std::string rawMember(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return WriteJSON(*it);
}

ContentBlock decodeBlock(const ordered_json& item) {
  ContentBlock block;
  // A non-object item becomes a blank block instead of being dropped, so the list keeps its
  // length.
  if (!item.is_object()) return block;
  block.Type = stringMember(item, "type");
  block.Text = stringMember(item, "text");
  block.Data = stringMember(item, "data");
  block.Blob = stringMember(item, "blob");
  block.URI = stringMember(item, "uri");
  block.MimeType = stringMember(item, "mimeType");
  block.JSON = rawMember(item, "json");
  return block;
}

Result<ordered_json> parseResult(std::string_view raw) {
  // An empty result is read as null, so it fails with the "not an object" message below and not
  // with a parse error.
  auto parsed = QUARN_TRY(ParseJSON(raw.empty() ? std::string_view("null") : raw));
  if (!parsed.is_object())
    return Fail(Errorf("JSON-RPC result is %s, not an object", JSONTypeName(parsed)));
  return parsed;
}

Result<std::vector<ContentBlock>> decodeBlocks(const ordered_json& result, const char* key) {
  std::vector<ContentBlock> out;
  auto it = result.find(key);
  // A missing or null list means no blocks; only a value of another type is an error.
  if (it == result.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(Errorf("%s is %s, not a list", key, JSONTypeName(*it)));
  for (const auto& item : *it) out.push_back(decodeBlock(item));
  return out;
}

// decodeItem and listKey are what listPaged needs per item type: how to read one entry, and which
// member of the result holds the list.
template <class Item>
Item decodeItem(const ordered_json& item);

template <>
ToolInfo decodeItem<ToolInfo>(const ordered_json& item) {
  return {stringMember(item, "name"), stringMember(item, "description"),
          rawMember(item, "inputSchema")};
}
template <>
ResourceInfo decodeItem<ResourceInfo>(const ordered_json& item) {
  return {stringMember(item, "uri"), stringMember(item, "name"), stringMember(item, "description"),
          stringMember(item, "mimeType")};
}
template <>
PromptInfo decodeItem<PromptInfo>(const ordered_json& item) {
  return {stringMember(item, "name"), stringMember(item, "description")};
}

template <class Item>
constexpr const char* listKey();
template <>
constexpr const char* listKey<ToolInfo>() {
  return "tools";
}
template <>
constexpr const char* listKey<ResourceInfo>() {
  return "resources";
}
template <>
constexpr const char* listKey<PromptInfo>() {
  return "prompts";
}

std::string errorBody(HttpStream& stream) {
  auto body = stream.ReadAll(kErrorBodyBytes);
  // A body that cannot be read gives an empty text, so the caller can still report the HTTP
  // status.
  return body ? std::string(TrimSpace(*body)) : std::string();
}

// The result of one JSON-RPC response body, checked against the request id.
Result<std::string> responseResult(const RPCRequest& message, int64_t id) {
  if (message.JSONRPC != "2.0") return Fail(Errorf("invalid JSON-RPC version %q", message.JSONRPC));
  // Ids are compared as text after trimming, so request 7 accepts " 7" but not "07".
  if (TrimSpace(message.ID) != std::to_string(id)) {
    return Fail(Errorf("JSON-RPC response id %q does not match request id %d",
                       std::string(TrimSpace(message.ID)), id));
  }
  if (!message.Error.empty()) {
    // An error object that decodes keeps its code through ToError(); one that does not is still a
    // failure, carrying its raw text.
    if (auto err = DecodeRPCError(message.Error)) return Fail(err->ToError());
    return Fail(message.Error);
  }
  return message.Result;
}

}  // namespace

std::vector<std::string> DefinedChildEnvironment(const std::vector<std::string>& environ) {
  std::vector<std::string> out;
  for (const auto& entry : environ) {
    auto eq = entry.find('=');
    // An entry without "=" has no name to check and is left out.
    if (eq == std::string::npos) continue;
    if (envNameAllowed(std::string_view(entry).substr(0, eq))) out.push_back(entry);
  }
  return out;
}

Result<std::vector<std::string>> mergeMCPEnvironment(std::vector<std::string> base,
                                                     const std::vector<config::MCPNameValue>& env) {
  // Maps each name to its position in `base`, so a configured value replaces the inherited one in
  // place: {"PATH=/bin", "HOME=/h"} with PATH set to /opt gives {"PATH=/opt", "HOME=/h"}.
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < base.size(); ++i) {
    index[base[i].substr(0, base[i].find('='))] = i;
  }
  for (const auto& entry : env) {
    std::string name(TrimSpace(entry.Name));
    if (name.empty()) return Fail("environment variable name is empty");
    // An "=" inside the name would move the split between name and value, and a NUL would end the
    // C string early.
    if (name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        entry.Value.find('\0') != std::string::npos) {
      return Fail(Errorf("invalid environment variable %q", name));
    }
    std::string text = name + "=" + entry.Value;
    if (auto it = index.find(name); it != index.end()) {
      base[it->second] = std::move(text);
    } else {
      // New names are indexed too, so a name configured twice ends up once, with the later value.
      index[name] = base.size();
      base.push_back(std::move(text));
    }
  }
  return base;
}

// ----- construction -----

Client::Client(std::string name, std::string transport, Callbacks callbacks, Limits limits,
               const Context& parent)
    : name_(std::move(name)),
      transport_(std::move(transport)),
      callbacks_(std::move(callbacks)),
      limits_(limits),
      inbound_(std::make_shared<Channel<RPCRequest>>(kInboundCapacity)) {
  // The client's lifetime context hangs off the one given to Connect, so cancelling that one later
  // also stops the inbound loop and the requests under way.
  std::tie(ctx_, cancel_) = Context::WithCancel(parent);
}

Result<std::shared_ptr<Client>> Client::Connect(const Context& ctx, const Callbacks& callbacks,
                                                const config::MCPServer& server,
                                                const Limits& limits) {
  if (TrimSpace(server.Name).empty()) return Fail("MCP server name is required");
  std::string type(TrimSpace(server.Type));
  if (type.empty()) type = "stdio";
  if (type != "stdio" && type != "http" && type != "sse") {
    return Fail(Errorf("unsupported MCP transport %q for server %q", server.Type, server.Name));
  }
  // From here on a failure calls Close(), because a child or a reader thread may already be
  // running.
  std::shared_ptr<Client> client(new Client(server.Name, type, callbacks, limits, ctx));
  Status started =
      type == "stdio" ? client->startStdio(server) : client->startHTTP(server, type == "sse");
  if (!started) {
    client->Close();
    return Fail(started.error());
  }
  // The thread borrows the client: an owning pointer would keep the client alive for as long as
  // the loop runs. It starts before the handshake so that a ping sent during initialize gets its
  // answer; messages that came in earlier are waiting in the queue.
  client->inbound_thread_ = std::jthread([raw = client.get()] {
    while (auto message = raw->inbound_->Recv(raw->ctx_)) raw->handleInboundRequest(*message);
  });
  if (auto st = client->handshake(ctx); !st) {
    client->Close();
    return Fail(Errorf("initialize MCP server %q: %w", server.Name, st.error()));
  }
  return client;
}

Status Client::startStdio(const config::MCPServer& server) {
  std::string command(TrimSpace(server.Command));
  if (command.empty()) return Fail(Errorf("MCP server %q command is required", name_));
  // Inherited variables are filtered first and the configured ones laid over them, so
  // configuration can add names the allowlist would hold back.
  auto env = mergeMCPEnvironment(DefinedChildEnvironment(CurrentEnvironment()), server.Env);
  if (!env) return Fail(Errorf("MCP server %q environment: %w", name_, env.error()));
  // The command is looked up in the child's PATH, not this process's, so a PATH set for the server
  // also decides which program is found.
  Result<std::string> program = command.find('\0') != std::string::npos
                                    ? Result<std::string>(Fail("command contains NUL byte"))
                                    : LookPath(command, lastValue(*env, "PATH"));
  if (!program) {
    return Fail(Errorf("resolve MCP server %q command %q: %w", name_, command, program.error()));
  }
  ProcessOptions options;
  options.argv.push_back(*program);
  options.argv.insert(options.argv.end(), server.Args.begin(), server.Args.end());
  options.env = std::move(*env);
  ProcessStreams streams;
  streams.stdin_mode = Stdio::kPipe;
  streams.stdout_mode = Stdio::kPipe;
  // The child's diagnostics go to this process's stderr and stay out of the protocol on stdout.
  streams.stderr_mode = Stdio::kInherit;
  streams.on_stdout = [this](std::string_view bytes) { onStdout(bytes); };
  auto process = Process::Start(ctx_, options, std::move(streams));
  if (!process) return Fail(Errorf("start MCP server %q: %w", name_, process.error()));
  process_ = std::move(*process);
  // Must be set before the waiter starts, since waitLoop uses the pointer without a null check. It
  // is atomic because writeMessage reads it from other threads.
  process_ptr_.store(process_.get());
  waiter_ = std::jthread([this] { waitLoop(); });
  return Ok();
}

// Only checks and stores settings for plain HTTP, so an unreachable server shows up in the
// handshake. For SSE it also starts the thread that opens the stream.
Status Client::startHTTP(const config::MCPServer& server, bool sse) {
  http_url_ = std::string(TrimSpace(server.URL));
  if (http_url_.empty()) {
    return Fail(Errorf("MCP server %q url is required for %s transport", name_, transport_));
  }
  if (!validHTTPURL(http_url_)) {
    return Fail(Errorf("MCP server %q url must be a valid http(s) URL", name_));
  }
  for (const auto& header : server.Headers) {
    std::string name(TrimSpace(header.Name));
    if (name.empty()) continue;
    // Header names ignore case, so a repeated one keeps its first spelling and takes the last
    // value: "X-Key: a" then "x-key: b" leaves "X-Key: b".
    auto same = std::find_if(headers_.begin(), headers_.end(), [&](const auto& h) {
      return ToLowerASCII(h.first) == ToLowerASCII(name);
    });
    if (same != headers_.end()) {
      same->second = header.Value;
    } else {
      headers_.emplace_back(name, header.Value);
    }
  }
  http_ = std::make_unique<HttpClient>();
  if (!sse) return Ok();
  std::string message_url(TrimSpace(server.MessageURL));
  if (message_url.empty()) {
    return Fail(Errorf("MCP server %q messageUrl is required for sse transport", name_));
  }
  if (!validHTTPURL(message_url)) {
    return Fail(Errorf("MCP server %q messageUrl must be a valid http(s) URL", name_));
  }
  {
    std::lock_guard lock(endpoint_mu_);
    message_url_ = std::move(message_url);
  }
  // Comes last because the thread reads http_, http_url_ and headers_ without a lock; they must
  // not change from here on.
  sse_reader_ = std::jthread([this] { readSSELoop(); });
  return Ok();
}

Status Client::handshake(const Context& ctx) {
  auto [init_ctx, cancel] = Context::WithTimeout(ctx, limits_.Initialize);
  // Sampling is announced only when there is a handler, in step with handleInboundRequest, which
  // refuses sampling requests without one.
  std::string capabilities = callbacks_.OnSamplingCreateMessage ? R"({"sampling":{}})" : "{}";
  std::string params =
      R"({"protocolVersion":)" + QuoteJSON(kProtocolVersion) + R"(,"capabilities":)" +
      capabilities + R"(,"clientInfo":{"name":"loomcrafts","title":"LoomCrafts","version":"dev"}})";
  auto result = call(init_ctx, "initialize", params);
  cancel();
  if (!result) return Fail(result.error());
  // Sent only after the server has answered initialize. Over HTTP, a session id from that answer
  // is already stored and goes out with this notification.
  return notify("notifications/initialized");
}

Client::~Client() {
  // Close() gives every thread below a reason to end, so it must precede the joins. The last
  // reference to a client must not be dropped on one of its own threads, because a thread cannot
  // join itself.
  Close();
  if (waiter_.joinable()) waiter_.join();
  if (sse_reader_.joinable()) sse_reader_.join();
  if (inbound_thread_.joinable()) inbound_thread_.join();
  {
    // Only the SSE reader adds to this list, and it has been joined above, so the list no longer
    // grows.
    std::lock_guard lock(side_mu_);
    for (auto& thread : side_threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  process_ptr_.store(nullptr);
  // Released last, because waitLoop and pending stdin writes use the process through a plain
  // pointer.
  process_.reset();
}

void Client::Close() {
  // The exchange lets exactly one caller through, so repeated calls, the destructor's included, do
  // nothing.
  if (closed_.exchange(true)) return;
  // Cancelling comes first so that HTTP streams, the inbound loop and running handlers see the
  // end. The child then gets end of input, the waiting calls get an error, and the kill follows
  // without waiting; waitLoop collects the exit.
  cancel_();
  if (process_) process_->CloseStdin();
  closePending(Sprintf("MCP client %q closed", name_));
  inbound_->Close();
  if (process_) process_->Kill();
}

std::optional<pid_t> Client::ChildPID() const {
  // Empty for the HTTP transports. A child that has exited still counts, since process_ is kept
  // until destruction.
  if (!process_) return std::nullopt;
  return process_->pid();
}

std::string Client::currentSessionID() const {
  std::shared_lock lock(smu_);
  return session_id_;
}

void Client::setSessionID(std::string_view id) {
  std::string trimmed(TrimSpace(id));
  // A response without the header must not wipe the session given earlier; a new non-empty value
  // replaces it.
  if (trimmed.empty()) return;
  std::unique_lock lock(smu_);
  session_id_ = std::move(trimmed);
}

void Client::SetImagePolicy(std::function<imageproc::Policy(std::string_view)> policy) {
  std::lock_guard lock(policy_mu_);
  image_policy_ = std::move(policy);
}

imageproc::Policy Client::imagePolicyFor(std::string_view mode) const {
  {
    std::lock_guard lock(policy_mu_);
    // The callback runs with the lock held, so it should be short and must not call back into this
    // client's policy methods.
    if (image_policy_) return image_policy_(mode);
  }
  // The base limits of each mode (NormalizePolicy fills them in from the mode).
  imageproc::Policy base;
  base.Mode = imageproc::NormalizeMode(mode);
  return imageproc::NormalizePolicy(base);
}

// ----- pending requests -----

Result<std::pair<std::string, Client::Slot>> Client::addPending() {
  // callHTTPInternal draws from the same counter, so ids stay distinct across both paths.
  std::string key = std::to_string(++next_id_);
  // Room for one answer lets the reader deliver without blocking, and keeps an answer that arrives
  // before the caller starts to wait.
  auto slot = std::make_shared<Channel<Response>>(1);
  std::lock_guard lock(mu_);
  // Checked under the same lock as the insert. markBroken sets the reason before it empties the
  // map, so a new slot is either refused here or found there, and no caller is left waiting on a
  // dead connection.
  if (broken_) return Fail(RPCError{-32000, *broken_, {}}.ToError());
  pending_[key] = slot;
  return std::pair{std::move(key), std::move(slot)};
}

void Client::removePending(const std::string& key) {
  std::lock_guard lock(mu_);
  pending_.erase(key);
}

void Client::closePending(const std::string& message) {
  std::map<std::string, Slot> old;
  {
    std::lock_guard lock(mu_);
    // The map is taken over under the lock and the slots are filled outside it, so woken callers
    // do not contend for mu_.
    old.swap(pending_);
  }
  for (auto& [key, slot] : old) slot->TrySend(Response{{}, RPCError{-32000, message, {}}});
}

void Client::markBroken(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    // The first reason stays: if an output error broke the connection, the later "exited" message
    // does not replace it for new calls.
    if (!broken_) broken_ = message;
  }
  closePending(message);
}

Result<std::string> Client::waitForResponse(const Context& ctx, const std::string& key,
                                            const Slot& slot) {
  // An empty receive means the caller's context ended first. Removing the key then makes
  // deliverResponse ignore an answer that comes late.
  auto response = slot->Recv(ctx);
  if (!response) {
    removePending(key);
    return Fail(ContextError(ctx));
  }
  if (response->Error) return Fail(response->Error->ToError());
  return std::move(response->Result);
}

// ----- requests -----

Result<std::string> Client::call(const Context& ctx, std::string_view method,
                                 std::string_view params) {
  // Plain HTTP needs no slot, because the answer is in the response to the post itself.
  if (transport_ == "http") return callHTTPInternal(ctx, method, params, std::nullopt, false);
  if (transport_ == "sse") return callSSE(ctx, method, params);
  if (closed_.load()) return Fail("MCP client is closed");
  // The slot has to exist before the request is written: the reader thread may see the answer
  // before writeMessage returns.
  auto [key, slot] = QUARN_TRY(addPending());
  if (auto st = writeMessage(ctx, EncodeRequest(std::stoll(key), method, params)); !st) {
    removePending(key);
    return Fail(st.error());
  }
  return waitForResponse(ctx, key, slot);
}

Status Client::notify(std::string_view method, std::string_view params) {
  if (transport_ == "stdio") return writeMessage(ctx_, EncodeNotification(method, params));
  // The deadline does not depend on any caller, yet closing the client still ends the post,
  // because callHTTPInternal ties every request to ctx_.
  auto [notify_ctx, cancel] = Context::WithTimeout(Context::Background(), kNotifyTimeout);
  auto result = callHTTPInternal(notify_ctx, method, params, std::nullopt, true);
  cancel();
  if (!result) return Fail(result.error());
  return Ok();
}

Status Client::writeMessage(const Context& ctx, const std::string& message) {
  if (closed_.load()) return Fail("MCP client is closed");
  // Bounded by the client's context and its own limit, not the caller's context.
  if (transport_ != "stdio") {
    auto [write_ctx, cancel] = Context::WithTimeout(ctx_, kHTTPWriteTimeout);
    auto st = postRPCMessage(write_ctx, message);
    cancel();
    return st;
  }
  (void)ctx;  // a stdio write waits for the child, whatever the caller's context
  Process* process = process_ptr_.load();
  if (process == nullptr) return Fail("MCP stdin is not available");
  // The newline ends the message, since stdio carries one message per line; the encoded text
  // itself must therefore contain none.
  return process->WriteStdin(message + "\n");
}

// `rpc_accept` is set for calls and notifications, where a JSON or an event-stream answer is
// accepted; replies to the server's own requests leave it off.
HttpRequest Client::newPost(const Context& ctx, const std::string& url, const std::string& body,
                            bool rpc_accept) const {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.timeouts.connect = std::chrono::seconds(30);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept",
                  rpc_accept ? "application/json, text/event-stream" : "application/json");
  for (const auto& [name, value] : headers_) req.headers.Set(name, value, true);
  if (rpc_accept) {
    // The operation id travels in the caller's context, so a server can recognise a repeat of the
    // same operation by this key.
    if (auto operation = tools::OperationIDFromContext(ctx)) {
      req.headers.Set("Idempotency-Key", *operation);
    }
  }
  // Absent until the server has assigned a session, so the initialize request normally goes out
  // without it.
  if (std::string session = currentSessionID(); !session.empty()) {
    req.headers.Set("Mcp-Session-Id", session);
  }
  return req;
}

namespace {

// A child of the caller's context that also ends with the client's own context.
struct RequestScope {
  Context ctx;
  CancelFunc cancel;
  CancelRegistration link;
  RequestScope(const Context& caller, const Context& client) {
    std::tie(ctx, cancel) = Context::WithCancel(caller);
    // The callback holds its own copy of the cancel function and no pointer to this object.
    link = client.OnCancel([cancel = cancel] { cancel(); });
  }
  ~RequestScope() {
    // Unlinking first keeps the long-lived client context from collecting one callback per
    // finished request.
    link.Release();
    cancel();
  }
};

}  // namespace

Result<std::string> Client::callHTTPInternal(const Context& ctx, std::string_view method,
                                             std::string_view params, std::optional<int64_t> id,
                                             bool notification) {
  RequestScope scope(ctx, ctx_);
  int64_t request_id = 0;
  std::string body;
  if (notification) {
    body = EncodeNotification(method, params);
  } else {
    // callSSE passes the id of its slot, so an answer matches whether it comes in this response or
    // on the event stream; otherwise a fresh id is drawn.
    request_id = id ? *id : ++next_id_;
    body = EncodeRequest(request_id, method, params);
  }
  std::string target = http_url_;
  if (transport_ == "sse") {
    // The server may announce another address for posts, so the target is read only after that
    // wait.
    waitForEndpoint(scope.ctx);
    target = messageURL();
  }
  auto stream = QUARN_TRY(http_->Stream(scope.ctx, newPost(ctx, target, body, true)));
  setSessionID(stream->headers().Get("Mcp-Session-Id"));
  const int status = stream->status();
  if (status < 200 || status > 299) {
    return Fail(Errorf("HTTP %d: %s", status, errorBody(*stream)));
  }
  // "{}" stands for "no answer in this response"; callSSE takes it as the sign to wait on the
  // event stream.
  if (notification || status == 202 || stream->headers().Get("Content-Length") == "0") {
    return std::string("{}");
  }
  if (ToLowerASCII(stream->headers().Get("Content-Type")).find("text/event-stream") !=
      std::string::npos) {
    // parseSSECallResponse: the first complete event that answers this id.
    SseReader reader(*stream, kMaxMessageBytes);
    SseEvent event;
    while (true) {
      auto more = reader.Next(event);
      if (!more) return Fail(more.error());
      if (!*more) break;
      // An event cut off by the end of the stream is not complete and must not be parsed as an
      // answer.
      if (!event.complete || event.data.empty()) continue;
      auto message = DecodeRPCRequest(event.data);
      if (!message || message->JSONRPC != "2.0") continue;
      // Other messages may come before the answer. One with a method is a request of the server's,
      // even if its id happens to equal ours.
      if (TrimSpace(message->ID) != std::to_string(request_id) || !message->Method.empty()) {
        continue;
      }
      return responseResult(*message, request_id);
    }
    return Fail("no RPC response found in SSE stream");
  }
  // Reading one byte past the limit tells a body of exactly the limit, which is accepted, from a
  // longer one.
  auto text = QUARN_TRY(stream->ReadAll(kMaxMessageBytes + 1));
  if (text.size() > kMaxMessageBytes) {
    return Fail(Errorf("MCP response exceeds %d bytes", kMaxMessageBytes));
  }
  auto message = QUARN_TRY(DecodeRPCRequest(text));
  return responseResult(message, request_id);
}

Result<std::string> Client::callSSE(const Context& ctx, std::string_view method,
                                    std::string_view params) {
  // Registered before the post, because the answer can arrive on the event stream while the post
  // is still open.
  auto [key, slot] = QUARN_TRY(addPending());
  auto direct = callHTTPInternal(ctx, method, params, std::stoll(key), false);
  if (!direct) {
    removePending(key);
    return Fail(direct.error());
  }
  // Servers may answer in the post's response or on the stream. An answer found here makes the
  // slot useless, so it is removed.
  if (!TrimSpace(*direct).empty() && *direct != "{}") {
    removePending(key);
    return std::move(*direct);
  }
  return waitForResponse(ctx, key, slot);
}

// Carries replies to the server's own requests: only the status matters, and the response body is
// not read on success.
Status Client::postRPCMessage(const Context& ctx, const std::string& message) {
  RequestScope scope(ctx, ctx_);
  std::string target = http_url_;
  if (transport_ == "sse") {
    waitForEndpoint(scope.ctx);
    target = messageURL();
  }
  auto stream = QUARN_TRY(http_->Stream(scope.ctx, newPost(ctx, target, message, false)));
  setSessionID(stream->headers().Get("Mcp-Session-Id"));
  const int status = stream->status();
  if (status < 200 || status > 299) {
    return Fail(Errorf("HTTP %d: %s", status, errorBody(*stream)));
  }
  return Ok();
}

// ----- listings and operations -----

template <class Item>
Result<std::vector<Item>> Client::listPaged(const Context& ctx, std::string_view method,
                                            std::string_view what, bool wrap) {
  // One time limit covers all pages together, not each page.
  auto [list_ctx, cancel] = Context::WithTimeout(ctx, limits_.Listing);
  std::vector<Item> out;
  std::string cursor;
  for (int page = 0; page < kMaxPages; ++page) {
    // The first page is asked for without a cursor. If it returns nextCursor "a", the second
    // request sends {"cursor":"a"}, and a page without a cursor ends the loop.
    std::string params = cursor.empty() ? "{}" : R"({"cursor":)" + QuoteJSON(cursor) + "}";
    auto raw = call(list_ctx, method, params);
    if (!raw) {
      // `wrap` adds the server's name to the message. Resources and prompts pass false, so their
      // callers get the error as call() returned it.
      if (wrap) return Fail(Errorf("list MCP %s for %q: %w", what, name_, raw.error()));
      return Fail(raw.error());
    }
    // Run as a lambda so that QUARN_TRY returns from here and not from listPaged, which leaves the
    // error to be wrapped below.
    auto decoded = [&]() -> Result<std::string> {
      auto result = QUARN_TRY(parseResult(*raw));
      auto items = result.find(listKey<Item>());
      if (items != result.end() && !items->is_null()) {
        if (!items->is_array()) {
          return Fail(Errorf("%s is %s, not a list", listKey<Item>(), JSONTypeName(*items)));
        }
        for (const auto& item : *items) {
          // Entries that are not objects are skipped, and the rest of the page still counts.
          if (item.is_object()) out.push_back(decodeItem<Item>(item));
        }
      }
      return stringMember(result, "nextCursor");
    }();
    if (!decoded) {
      if (wrap) return Fail(Errorf("decode MCP %s for %q: %w", what, name_, decoded.error()));
      return Fail(decoded.error());
    }
    if (decoded->empty()) return out;
    cursor = std::move(*decoded);
  }
  return Fail(Errorf("list MCP %s for %q: too many pages", what, name_));
}

Result<std::vector<ToolInfo>> Client::listTools(const Context& ctx) {
  return listPaged<ToolInfo>(ctx, "tools/list", "tools", true);
}

Result<std::vector<ResourceInfo>> Client::listResources(const Context& ctx) {
  return listPaged<ResourceInfo>(ctx, "resources/list", "resources", false);
}

Result<std::vector<PromptInfo>> Client::listPrompts(const Context& ctx) {
  return listPaged<PromptInfo>(ctx, "prompts/list", "prompts", false);
}

Result<CallToolResult> Client::callTool(const Context& ctx, std::string_view name,
                                        const ordered_json& arguments) {
  ordered_json params = ordered_json::object();
  params["name"] = std::string(name);
  // The member is always sent; arguments that are not an object, null included, go out as {}.
  params["arguments"] = arguments.is_object() ? arguments : ordered_json::object();
  auto raw = QUARN_TRY(call(ctx, "tools/call", WriteJSON(params)));
  auto result = QUARN_TRY(parseResult(raw));
  CallToolResult out;
  out.Content = QUARN_TRY(decodeBlocks(result, "content"));
  // A failure inside the tool is a successful Result with IsError set; an error Result means the
  // request itself failed. A flag that is not a boolean is ignored.
  if (auto flag = result.find("isError"); flag != result.end() && flag->is_boolean()) {
    out.IsError = flag->get<bool>();
  }
  return out;
}

Result<std::vector<ContentBlock>> Client::readResource(const Context& ctx, std::string_view uri) {
  auto raw = QUARN_TRY(call(ctx, "resources/read", R"({"uri":)" + QuoteJSON(uri) + "}"));
  auto result = QUARN_TRY(parseResult(raw));
  // Resources use "contents" where tool results use "content".
  return decodeBlocks(result, "contents");
}

Result<PromptResult> Client::getPrompt(const Context& ctx, std::string_view name,
                                       const ordered_json& arguments) {
  ordered_json params = ordered_json::object();
  params["name"] = std::string(name);
  // Unlike callTool, empty arguments are left out of the request altogether.
  if (arguments.is_object() && !arguments.empty()) params["arguments"] = arguments;
  auto raw = QUARN_TRY(call(ctx, "prompts/get", WriteJSON(params)));
  auto result = QUARN_TRY(parseResult(raw));
  PromptResult out;
  out.Description = stringMember(result, "description");
  // A missing or malformed message list gives a prompt without messages, not an error.
  if (auto messages = result.find("messages"); messages != result.end() && messages->is_array()) {
    for (const auto& item : *messages) {
      if (!item.is_object()) continue;
      PromptMessage message;
      message.Role = stringMember(item, "role");
      if (auto content = item.find("content"); content != item.end()) {
        // A prompt message holds a single content block, not a list.
        message.Content = decodeBlock(*content);
      }
      out.Messages.push_back(std::move(message));
    }
  }
  return out;
}

// ----- reading what the server sends -----

void Client::onStdout(std::string_view bytes) {
  // After a failed Feed the line boundaries can no longer be relied on, so all later output is
  // ignored.
  if (reader_dead_) return;
  if (auto st = lines_.Feed(bytes); !st) {
    reader_dead_ = true;
    markBroken(Sprintf("MCP server %q output error: %v", name_, st.error().message()));
    return;
  }
  // One chunk of output may hold several lines or only part of one; what is unfinished stays in
  // lines_ for the next call.
  std::string_view line;
  while (lines_.Next(line)) handleMessage(line);
}

void Client::waitLoop() {
  Process* process = process_ptr_.load();
  std::string message = Sprintf("MCP server %q exited", name_);
  auto status = process->Wait();
  if (!status) message = Sprintf("MCP server %q wait panic: %v", name_, status.error().message());
  // No output callback runs any more: the reader's last, unterminated line is ours to take.
  if (!reader_dead_) {
    std::string_view line;
    if (lines_.Finish(line)) handleMessage(line);
  }
  // Comes after the last line is handled, so an answer written just before exit still reaches its
  // caller; requests left over fail with the exit message.
  markBroken(message);
  std::lock_guard lock(ended_mu_);
  child_ended_ = true;
  ended_cv_.notify_all();
}

bool Client::WaitForChildEnd(std::chrono::milliseconds timeout) {
  if (!process_) return true;
  std::unique_lock lock(ended_mu_);
  // The predicate covers a child that ended before this call as well as spurious wakeups. False
  // means the time ran out.
  return ended_cv_.wait_for(lock, timeout, [this] { return child_ended_; });
}

void Client::handleMessage(std::string_view text) {
  if (TrimSpace(text).empty()) return;
  auto message = DecodeRPCRequest(text);
  // Text that is not a JSON-RPC message is dropped, so a stray log line on stdout does not end the
  // connection.
  if (!message) return;
  if (message->IsCall()) {
    dispatchInboundRequest(std::move(*message));
  } else if (message->IsResponse()) {
    deliverResponse(*message);
  }
}

void Client::deliverResponse(const RPCRequest& message) {
  Slot slot;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(std::string(TrimSpace(message.ID)));
    // No slot means the caller gave up or the id was never ours. Taking the slot out under the
    // lock means that a second answer with the same id finds nothing.
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  Response response{message.Result, std::nullopt};
  if (!message.Error.empty()) {
    response.Error = DecodeRPCError(message.Error);
    // An error that cannot be decoded must still fail the call, so its raw text becomes the
    // message.
    if (!response.Error) response.Error = RPCError{-32000, message.Error, {}};
  }
  slot->TrySend(std::move(response));
}

void Client::dispatchInboundRequest(RPCRequest message) {
  if (ctx_.IsDone()) return;
  bool is_request = !message.ID.empty();
  // Copied because the message is moved into the queue below, while a refusal still needs the id.
  std::string id = message.ID;
  if (inbound_->TrySend(std::move(message))) return;
  // A notification has no id to reply to, so it is dropped when the queue is full.
  if (!is_request) return;
  std::string reply_text =
      EncodeErrorReply(id, RPCError{-32000, "MCP inbound request queue is full", {}});
  if (transport_ == "stdio") {
    // From the child's I/O thread a stdin write only queues, so this cannot block the reader.
    reply(reply_text);
    return;
  }
  // For SSE the reply is a post that may take as long as its timeout, so it gets its own thread
  // and the stream reader keeps going. The destructor joins it.
  std::lock_guard lock(side_mu_);
  side_threads_.emplace_back([this, reply_text] { reply(reply_text); });
}

void Client::reply(const std::string& message) {
  // A reply that cannot be sent is only logged, as nobody here is waiting for its outcome.
  if (auto st = writeMessage(ctx_, message); !st) {
    log::Debug("mcp", Sprintf("reply to MCP server %q: %s", name_, st.error().message()));
  }
}

void Client::handleInboundRequest(const RPCRequest& message) {
  // JSON-RPC forbids answering a notification, so this case returns before any reply, even without
  // a handler.
  if (message.ID.empty()) {
    if (callbacks_.OnNotification) callbacks_.OnNotification(name_, message.Method, message.Params);
    return;
  }
  if (message.Method == "ping") {
    reply(EncodeResult(message.ID, "{}"));
    return;
  }
  if (message.Method == "sampling/createMessage") {
    if (!callbacks_.OnSamplingCreateMessage) {
      reply(EncodeErrorReply(
          message.ID,
          RPCError{-32601, "sampling/createMessage is not enabled in this ACP runtime yet", {}}));
      return;
    }
    // Runs on the inbound thread, so later messages queue up until the handler returns; ctx_ tells
    // it when the client closes.
    auto result = callbacks_.OnSamplingCreateMessage(ctx_, name_, message.Params);
    if (!result) {
      // An RPCError from the handler reaches the server with its own code; any other error is sent
      // as -32603, JSON-RPC's internal error.
      const RPCError* rpc = result.error().As<RPCError>();
      reply(EncodeErrorReply(message.ID,
                             rpc ? *rpc : RPCError{-32603, result.error().message(), {}}));
      return;
    }
    auto parsed = ParseJSON(*result);
    // Parsing and writing again keeps the reply well formed: a handler result that is not valid
    // JSON is replaced by {}.
    reply(EncodeResult(message.ID, parsed ? WriteJSON(*parsed) : std::string("{}")));
    return;
  }
  reply(EncodeErrorReply(message.ID, RPCError{-32601, "method not found", {}}));
}

// ----- the event stream of an SSE connection -----

std::string Client::messageURL() const {
  // Locked because the stream reader may replace the address while posts are being prepared.
  std::lock_guard lock(endpoint_mu_);
  return message_url_;
}

void Client::waitForEndpoint(const Context& ctx) {
  // Taking the lock in the callback keeps a cancellation from slipping in between the loop's test
  // and its wait. It is registered before the lock is taken below, so a callback that runs at once
  // does not block on it.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(endpoint_mu_);
    endpoint_cv_.notify_all();
  });
  std::unique_lock lock(endpoint_mu_);
  while (!endpoint_done_ && !ctx.IsDone()) {
    // Until the stream is open there is no time limit but the context's; readSSELoop wakes this
    // wait when it connects or fails.
    if (connected_at_) {
      auto until = *connected_at_ + kEndpointGrace;
      if (std::chrono::steady_clock::now() >= until) {
        // Remembered for good, so only the first posts pay for the wait. With the stream open at
        // 10.0 s and nothing announced, they go to messageUrl at 11.0 s.
        endpoint_done_ = true;
        break;
      }
      endpoint_cv_.wait_until(lock, until);
    } else {
      endpoint_cv_.wait(lock);
    }
  }
}

void Client::setEndpoint(std::string_view data) {
  std::string announced(TrimSpace(data));
  auto base = ParseURL(http_url_);
  auto ref = ParseURL(announced);
  std::string resolved;
  if (base && ref && !announced.empty()) {
    if (!ref->Scheme.empty()) {
      // An absolute address is taken only on the origin of the configured URL, because posts carry
      // the configured headers and the session id.
      if (originOf(*ref) == originOf(*base)) resolved = announced;
    } else if (announced.starts_with("//")) {
      // another host, by definition of a network-path reference
    } else {
      std::string path = announced;
      if (!path.starts_with("/")) {
        // A relative path replaces the last segment of the base path: with base path "/v1/sse",
        // "messages" becomes "/v1/messages". An empty base path gives "/messages".
        std::string dir = base->Path.substr(0, base->Path.rfind('/') + 1);
        path = (dir.empty() ? "/" : dir) + path;
      }
      resolved = base->Scheme + "://" + base->Host + path;
    }
  }
  std::lock_guard lock(endpoint_mu_);
  // A refused address leaves message_url_ as it was, so posts go on to the configured one.
  if (!resolved.empty()) {
    message_url_ = std::move(resolved);
  } else {
    log::Debug("mcp", Sprintf("MCP server %q announced endpoint %q on another origin; ignored",
                              name_, announced));
  }
  // Set in both cases, since waiting longer would bring nothing after an announcement, used or
  // not.
  endpoint_done_ = true;
  endpoint_cv_.notify_all();
}

void Client::readSSELoop() {
  // Every way out of the loop goes through here. Posts waiting for the endpoint must be released
  // too, as markBroken wakes only the callers waiting on a slot.
  auto finish = [this](const std::string& message) {
    {
      std::lock_guard lock(endpoint_mu_);
      endpoint_done_ = true;
      endpoint_cv_.notify_all();
    }
    markBroken(message);
  };
  HttpRequest req;
  req.method = "GET";
  req.url = http_url_;
  req.timeouts.connect = std::chrono::seconds(30);
  req.headers.Set("Accept", "text/event-stream");
  for (const auto& [name, value] : headers_) req.headers.Set(name, value, true);
  // Opened on the client's own context, so Close() ends a stream that would otherwise stay open
  // indefinitely.
  auto stream = http_->Stream(ctx_, req);
  if (!stream) {
    finish(Sprintf("MCP server %q sse connect: %v", name_, stream.error().message()));
    return;
  }
  const int status = (*stream)->status();
  if (status < 200 || status > 299) {
    finish(Sprintf("MCP server %q sse HTTP %d: %s", name_, status, errorBody(**stream)));
    return;
  }
  setSessionID((*stream)->headers().Get("Mcp-Session-Id"));
  {
    std::lock_guard lock(endpoint_mu_);
    // Starts the grace period that waitForEndpoint measures.
    connected_at_ = std::chrono::steady_clock::now();
    endpoint_cv_.notify_all();
  }
  SseReader reader(**stream, kMaxMessageBytes);
  SseEvent event;
  while (true) {
    auto more = reader.Next(event);
    if (!more) {
      finish(Sprintf("MCP server %q sse stream error: %v", name_, more.error().message()));
      return;
    }
    if (!*more) break;
    // An event without its closing blank line may be truncated, so it is not used.
    if (!event.complete) continue;
    if (event.event == "endpoint") {
      setEndpoint(event.data);
      continue;
    }
    {
      // Any other event first means the server announces nothing.
      std::lock_guard lock(endpoint_mu_);
      if (!endpoint_done_) {
        endpoint_done_ = true;
        endpoint_cv_.notify_all();
      }
    }
    // The same path as a line from a child's stdout: answers fill their slots, requests and
    // notifications go to the inbound queue.
    handleMessage(event.data);
  }
  // The stream is not reopened: once it ends, even normally, addPending refuses every later call
  // with this message.
  finish(Sprintf("MCP server %q sse stream closed", name_));
}

}  // namespace quarn::mcp
