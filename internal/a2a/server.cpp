/*
 * Serves A2A tasks over HTTP, as JSON-RPC and as REST routes, with live events over SSE. A request
 * passes a Host check and, except for the agent card, a token and content-type guard before it
 * reaches the handler. A send stores the task as working, drains the executor's events on the
 * request's thread, passes them to subscribers and records the outcome. One shared mutex guards
 * the subscriber and run maps, through which a cancel finds its run by task id. Listening must
 * come before serving, and a stop that comes first makes listening fail. The command-line entry
 * waits on a pipe for a signal or the server's end.
 */
#include "internal/a2a/server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "internal/util/crypto.hpp"
#include "internal/util/httpserver/server.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::a2a {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// Replies are written whole; a run may go on for hours, so no response deadline applies
// (the read and idle limits still do).
constexpr auto kNoWriteDeadline = std::chrono::hours(24 * 365);
// 16 MiB (16777216 bytes), handed to the HTTP server as its body limit in Listen.
constexpr size_t kMaxA2ABodyBytes = 16 * 1024 * 1024;

void SrvPlainError(ResponseWriter& w, int status, std::string_view message) {
  // Headers are set before WriteHeader, which fixes the status line and headers of the reply.
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(message) + "\n");
}

void SrvJSONReply(ResponseWriter& w, const ordered_json& body) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(WriteJSON(body, {.trailing_newline = true}));
}

void SrvRPCResult(ResponseWriter& w, const ordered_json& id, ordered_json result) {
  ordered_json body = {{"jsonrpc", "2.0"}, {"result", std::move(result)}, {"id", id}};
  SrvJSONReply(w, body);
}

// JSON-RPC errors travel with HTTP status 200 like results; a client tells them apart by the
// `error` member.
void SrvRPCError(ResponseWriter& w, const ordered_json& id, int code, std::string_view message) {
  ordered_json body = {{"jsonrpc", "2.0"},
                       {"error", {{"code", code}, {"message", std::string(message)}}},
                       {"id", id}};
  SrvJSONReply(w, body);
}

// The blank line ends an SSE event. The JSON has to stay on one line, because a raw line break
// would split the data field.
std::string SrvSSEFrame(const TaskEvent& event) {
  return "data: " + WriteJSON(ToJSON(event)) + "\n\n";
}

// Strips port and brackets and lowers the case: "[::1]:8093" gives "::1" and "LocalHost:80" gives
// "localhost". A bare "::1" has more than one colon, so none of it is taken for a port.
std::string SrvHostOnly(std::string_view host) {
  host = TrimSpace(host);
  if (host.starts_with('[')) {
    auto close = host.find(']');
    host = host.substr(1, close == std::string_view::npos ? close : close - 1);
  } else if (auto colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  return ToLowerASCII(host);
}

// Expects the form SrvHostOnly returns: no port, no brackets, lower case.
bool SrvIsLoopbackName(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// Returns -1 for a character that is no hex digit, so callers can test before they compute; 'f'
// gives 15.
int SrvHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" becomes a space and "%2F" becomes 2 * 16 + 15 = 47, a slash. An escape that
// is cut short or has a bad digit, such as "%4" or "%zz", stays as it is.
std::string SrvUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && SrvHexDigit(text[i + 1]) >= 0 &&
               SrvHexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(SrvHexDigit(text[i + 1]) * 16 + SrvHexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The first value of `key` in a query string.
std::string SrvQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The rest is cut off before the key is compared, so the `continue` below moves on to the next
    // pair instead of looping on the same one.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    // Keys are compared after decoding. A pair without "=" is a key with an empty value, which
    // callers can't tell from a missing key; both handlers here answer either with 400.
    if (SrvUnescape(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? "" : SrvUnescape(pair.substr(eq + 1));
  }
  return "";
}

// "application/json", parameters allowed.
bool SrvIsJSONBody(const Request& r) {
  std::string type = r.Header("Content-Type");
  // Kept in a named string because `media` is a view into it. "Application/JSON; charset=utf-8"
  // passes: the parameters are cut off and the case is ignored.
  std::string_view media = type;
  media = TrimSpace(media.substr(0, media.find(';')));
  return ToLowerASCII(media) == "application/json";
}

// An empty TaskID asks for a new task. A missing Msg is not an error at this level; HandleSend
// refuses it in the form its caller expects.
struct SendParams {
  std::string TaskID;
  std::optional<Message> Msg;
};

// Reads the parameters of a send; the error text follows "Invalid params: ".
Result<SendParams> SrvReadSendParams(const ordered_json* params) {
  // A null pointer stands for parameters that are missing or null, hence the word "nothing" in the
  // error.
  if (params == nullptr || !params->is_object()) {
    return Fail(Sprintf("expected an object, got %s",
                        params == nullptr ? "nothing" : JSONTypeName(*params)));
  }
  SendParams out;
  if (auto it = params->find("task_id"); it != params->end() && !it->is_null()) {
    if (!it->is_string())
      return Fail(Sprintf("task_id: expected a string, got %s", JSONTypeName(*it)));
    out.TaskID = it->get<std::string>();
  }
  if (auto it = params->find("message"); it != params->end() && !it->is_null()) {
    out.Msg = QUARN_TRY(MessageFromJSON(*it));
  }
  return out;
}

// A missing or null id comes back as an empty string and not as an error; the callers look it up
// like any other id.
Result<std::string> SrvReadTaskID(const ordered_json* params) {
  if (params == nullptr || !params->is_object()) {
    return Fail(Sprintf("expected an object, got %s",
                        params == nullptr ? "nothing" : JSONTypeName(*params)));
  }
  auto it = params->find("task_id");
  if (it == params->end() || it->is_null()) return std::string();
  if (!it->is_string())
    return Fail(Sprintf("task_id: expected a string, got %s", JSONTypeName(*it)));
  return it->get<std::string>();
}

// Only a task that has not ended can be canceled; this check keeps a cancel from replacing a
// recorded outcome.
bool SrvCancelable(std::string_view state) {
  return state == kStateWorking || state == kStateSubmitted;
}

}  // namespace

// ---- agent card ----

ordered_json ToJSON(const AgentCard& card) {
  // Made an array explicitly, so that a card without skills is written with [] and not null.
  ordered_json skills = ordered_json::array();
  for (const Skill& s : card.Skills) {
    ordered_json skill = {{"id", s.ID}, {"name", s.Name}, {"description", s.Description}};
    if (!s.Tags.empty()) skill["tags"] = s.Tags;
    skills.push_back(std::move(skill));
  }
  ordered_json out = {
      {"name", card.Name},
      {"description", card.Description},
      {"url", card.URL},
      {"version", card.Version},
      {"capabilities",
       {{"streaming", card.Streaming}, {"pushNotifications", card.PushNotifications}}},
      {"skills", std::move(skills)}};
  if (!card.InputModes.empty()) out["defaultInputModes"] = card.InputModes;
  if (!card.OutputModes.empty()) out["defaultOutputModes"] = card.OutputModes;
  return out;
}

// Reads leniently: a missing field or one of the wrong type becomes empty or false, and a value
// that is no object gives a blank card. Callers that need a field have to check it themselves.
AgentCard AgentCardFromJSON(const ordered_json& value) {
  auto text = [](const ordered_json& obj, std::string_view key) {
    if (!obj.is_object()) return std::string();
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [](const ordered_json& obj, std::string_view key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
  };
  auto texts = [](const ordered_json& obj, std::string_view key) {
    std::vector<std::string> out;
    if (!obj.is_object()) return out;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return out;
    for (const auto& v : *it) {
      // Items that are not strings are dropped, and the rest keep their order.
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
    return out;
  };
  AgentCard card;
  card.Name = text(value, "name");
  card.Description = text(value, "description");
  card.URL = text(value, "url");
  card.Version = text(value, "version");
  if (!value.is_object()) return card;
  if (auto caps = value.find("capabilities"); caps != value.end()) {
    card.Streaming = flag(*caps, "streaming");
    card.PushNotifications = flag(*caps, "pushNotifications");
  }
  if (auto skills = value.find("skills"); skills != value.end() && skills->is_array()) {
    // An entry that is no object still adds a skill, with its fields empty.
    for (const auto& s : *skills) {
      card.Skills.push_back(
          {text(s, "id"), text(s, "name"), text(s, "description"), texts(s, "tags")});
    }
  }
  card.InputModes = texts(value, "defaultInputModes");
  card.OutputModes = texts(value, "defaultOutputModes");
  return card;
}

AgentCard DefaultAgentCard(const std::string& listen_addr, const std::string& version) {
  AgentCard card;
  card.Name = "LoomCrafts";
  card.Description = "AI coding assistant with file editing, terminal, and search capabilities";
  // The path has to match the "/a2a" route the server registers, since peers take the address from
  // the card.
  card.URL = "http://" + listen_addr + "/a2a";
  card.Version = version;
  card.Streaming = true;
  card.Skills = {
      {"code-edit",
       "Code Editing",
       "Read, write, and edit code files with precise text replacement",
       {"code-edit"}},
      {"terminal",
       "Terminal Execution",
       "Execute shell commands, run tests, build projects",
       {"terminal"}},
      {"code-search", "Code Search", "Search codebases with ripgrep and fd", {"code-search"}}};
  // Peers of the published protocol refuse a card without these; this system ignores them.
  card.InputModes = card.OutputModes = {"text/plain"};
  return card;
}

// ---- handler ----

Handler::Handler(std::shared_ptr<TaskStore> store, std::shared_ptr<AgentExecutor> executor)
    : store_(std::move(store)), executor_(std::move(executor)) {}

// The queue is shared between the map and the reader. Each call needs an Unsubscribe with the same
// queue, or the map keeps it after the reader has gone.
TaskEventChannel Handler::Subscribe(const std::string& task_id) {
  auto queue = MakeChannel<TaskEvent>(kSubscriberQueue);
  std::unique_lock lock(mu_);
  subscribers_[task_id].push_back(queue);
  return queue;
}

// The queue is found by identity, so other readers of the task are untouched and a second call for
// the same queue does nothing. Closing it under the exclusive lock means no Broadcast can be
// sending to it at that moment.
void Handler::Unsubscribe(const std::string& task_id, const TaskEventChannel& queue) {
  std::unique_lock lock(mu_);
  auto it = subscribers_.find(task_id);
  if (it == subscribers_.end()) return;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), queue);
  if (pos == list.end()) return;
  list.erase(pos);
  queue->Close();
  // No empty lists are kept: a long-running server would collect one per task.
  if (list.empty()) subscribers_.erase(it);
}

void Handler::Broadcast(const TaskEvent& event) {
  std::shared_lock lock(mu_);
  auto it = subscribers_.find(event.TaskID);
  if (it == subscribers_.end()) return;
  // The lock is held here, so the send must not block: one slow reader would stall the run and
  // anyone waiting to subscribe. A reader whose queue is full misses the event.
  for (const auto& queue : it->second) (void)queue->TrySend(event);
}

size_t Handler::SubscriberCount(const std::string& task_id) const {
  std::shared_lock lock(mu_);
  auto it = subscribers_.find(task_id);
  return it == subscribers_.end() ? 0 : it->second.size();
}

// A second run of the same task takes over the map entry; the first one is then out of CancelRun's
// reach but still holds its own pointer for UnregisterRun.
std::shared_ptr<Handler::Run> Handler::RegisterRun(const std::string& task_id, CancelFunc cancel) {
  auto run = std::make_shared<Run>(Run{std::move(cancel)});
  std::unique_lock lock(mu_);
  runs_[task_id] = run;
  return run;
}

void Handler::UnregisterRun(const std::string& task_id, const std::shared_ptr<Run>& run) {
  {
    std::unique_lock lock(mu_);
    auto it = runs_.find(task_id);
    // The pointers are compared because a newer run may have taken the entry; a run that ends late
    // must not remove its successor.
    if (it != runs_.end() && it->second == run) runs_.erase(it);
  }
  // Called after a normal end too, to release the run's context, and outside the lock, so that
  // whatever the cancel sets off may take the lock itself.
  run->cancel();
}

// The function is copied under the lock and called after it, so the run may be unregistered in
// between without harm. Without a run for the task nothing happens.
void Handler::CancelRun(const std::string& task_id) {
  CancelFunc cancel;
  {
    std::shared_lock lock(mu_);
    auto it = runs_.find(task_id);
    if (it != runs_.end()) cancel = it->second->cancel;
  }
  if (cancel) cancel();
}

void Handler::ServeHTTP(ResponseWriter& w, const Request& r) {
  if (r.method != "POST") return SrvPlainError(w, 405, "method not allowed");
  auto doc = ParseJSON(r.body);
  ordered_json null_id = nullptr;
  if (!doc || !doc->is_object()) return SrvRPCError(w, null_id, -32700, "Parse error");
  // Treats a null member like a missing one, so the code below has a single case to check.
  auto member = [&](std::string_view key) -> const ordered_json* {
    auto it = doc->find(key);
    return it == doc->end() || it->is_null() ? nullptr : &*it;
  };
  const ordered_json* version = member("jsonrpc");
  const ordered_json* method = member("method");
  // A wrong type here is answered as a parse error with a null id, before the request's own id is
  // read.
  if ((version && !version->is_string()) || (method && !method->is_string())) {
    return SrvRPCError(w, null_id, -32700, "Parse error");
  }
  // The id goes back just as it came, whatever its JSON type. A request without one still gets an
  // answer, with a null id.
  ordered_json id = doc->contains("id") ? (*doc)["id"] : ordered_json(nullptr);
  if (!version || version->get<std::string>() != "2.0") {
    return SrvRPCError(w, id, -32600, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  const std::string name = method ? method->get<std::string>() : "";
  const ordered_json* params = member("params");
  // A substring search, so "application/json, text/event-stream" selects streaming. RestSend
  // compares the whole header instead and answers that same value without a stream.
  const bool stream = r.Header("Accept").find("text/event-stream") != std::string::npos;
  if (name == "message/send") return HandleSend(w, r, id, params, stream, false);
  if (name == "task/get" || name == "task/cancel") {
    auto task_id = SrvReadTaskID(params);
    if (!task_id) return SrvRPCError(w, id, -32602, "Invalid params: " + task_id.error().message());
    auto task = store_->Get(*task_id);
    if (!task) return SrvRPCError(w, id, kTaskErrorCode, "Task not found: " + *task_id);
    if (name == "task/get") return SrvRPCResult(w, id, ToJSON(*task));
    if (!SrvCancelable(task->State)) {
      return SrvRPCError(w, id, kTaskErrorCode, "Task cannot be canceled in state: " + task->State);
    }
    // The run is told to stop before the store is marked. The task was read earlier without a lock
    // spanning these steps, so the result of Cancel is checked again.
    CancelRun(*task_id);
    auto canceled = store_->Cancel(*task_id);
    if (!canceled) return SrvRPCError(w, id, kTaskErrorCode, "Task not found: " + *task_id);
    // Subscribers learn of the cancel from this event, even if the stopped run sends none. It
    // carries only the state, without artifact or error.
    TaskEvent ev{canceled->ID, canceled->State, std::nullopt,
                 std::nullopt, std::nullopt,    Time::Now()};
    Broadcast(ev);
    return SrvRPCResult(w, id, ToJSON(*canceled));
  }
  SrvRPCError(w, id, -32601, "Method not found: " + name);
}

// Shared by the JSON-RPC and REST sends. `rest` changes only the form of the errors found here; a
// REST send that gets as far as running is answered like a JSON-RPC one, with a null id.
void Handler::HandleSend(ResponseWriter& w, const Request& r, const ordered_json& id,
                         const ordered_json* params, bool stream, bool rest) {
  auto read = SrvReadSendParams(params);
  if (!read) {
    if (rest) return SrvPlainError(w, 400, "invalid request body");
    return SrvRPCError(w, id, -32602, "Invalid params: " + read.error().message());
  }
  if (!read->Msg) {
    if (rest) return SrvPlainError(w, 400, "message is required");
    return SrvRPCError(w, id, -32602, "Invalid params: message is required");
  }
  Task task;
  // A given id continues a stored task with the new message. An unknown id is an error and does
  // not create a task under that name.
  if (!read->TaskID.empty()) {
    auto found = store_->Get(read->TaskID);
    if (!found) {
      if (rest) return SrvPlainError(w, 404, "task not found");
      return SrvRPCError(w, id, kTaskErrorCode, "Task not found: " + read->TaskID);
    }
    task = std::move(*found);
  } else {
    task = store_->Create(NewTaskID());
  }
  // Stored before the run starts, so a lookup during the run already sees the new message and the
  // "working" state.
  task.Message = *read->Msg;
  task.State = std::string(kStateWorking);
  store_->Update(task);

  // The run's context is a child of the request's, so it ends with the request or through
  // CancelRun, whichever comes first.
  auto [run_ctx, cancel] = Context::WithCancel(r.ctx);
  auto run = RegisterRun(task.ID, cancel);
  if (stream) {
    StreamResponse(w, run_ctx, cancel, task, *read->Msg);
  } else {
    SyncResponse(w, run_ctx, task, *read->Msg, id);
  }
  // Both branches return only when they are done with the run's events, so the run stays
  // cancelable by task id until then.
  UnregisterRun(task.ID, run);
}

// Waits for the whole run and replies once. The state, artifact and error of the last event become
// the outcome; earlier events only reach subscribers.
void Handler::SyncResponse(ResponseWriter& w, const Context& ctx, const Task& task,
                           const Message& message, const ordered_json& id) {
  auto events = executor_->ExecuteTask(ctx, task, message);
  if (!events) {
    // A run that could not start is recorded as failed too, otherwise the task would stay
    // "working" in the store.
    const std::string text = events.error().message();
    store_->Finish(task.ID, kStateFailed, std::nullopt, TaskError{kTaskErrorCode, text});
    return SrvRPCError(w, id, kTaskErrorCode, text);
  }
  std::optional<TaskEvent> last;
  // Blocks for the next event and ends when the executor closes the channel.
  while (auto ev = (*events)->Recv()) {
    // Broadcast comes first, because the move below empties the event.
    Broadcast(*ev);
    last = std::move(ev);
  }
  std::optional<Task> finished;
  if (!last) {
    finished = store_->Finish(task.ID, kStateFailed, std::nullopt,
                              TaskError{kTaskErrorCode, "task ended without a terminal event"});
  } else {
    finished = store_->Finish(task.ID, last->State, last->Artifact, last->Error);
  }
  // If Finish returned no task, the reply shows what the store holds now; if that is nothing
  // either, the result is null.
  if (!finished) finished = store_->Get(task.ID);
  SrvRPCResult(w, id, finished ? ToJSON(*finished) : ordered_json(nullptr));
}

// The status and headers go out before the executor starts, so a failed start can no longer change
// the HTTP status and is sent as a "failed" event instead.
void Handler::StreamResponse(ResponseWriter& w, const Context& parent, const CancelFunc&,
                             const Task& task, const Message& message) {
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.WriteHeader(200);
  // Takes the connection over from the writer; from here on frames go through `out`, which each
  // later path closes.
  auto out = w.TakeOver();
  if (!out) {
    // A writer without a connection: nothing can be streamed (the task stays "working").
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.Write("streaming not supported\n");
    return;
  }
  auto events = executor_->ExecuteTask(parent, task, message);
  if (!events) {
    const std::string text = events.error().message();
    auto finished =
        store_->Finish(task.ID, kStateFailed, std::nullopt, TaskError{kTaskErrorCode, text});
    TaskEvent ev;
    ev.TaskID = task.ID;
    // The state and error come from the stored task when there is one, so the stream and a later
    // lookup agree.
    ev.State = finished ? finished->State : std::string(kStateFailed);
    ev.Error = finished && finished->Error ? finished->Error : TaskError{kTaskErrorCode, text};
    ev.Timestamp = Time::Now();
    out->Send(SrvSSEFrame(ev));
    out->Close();
    return;
  }
  bool terminal = false;
  // Reads on past a terminal event until the channel closes. The executor's sends may block, so a
  // queue left undrained could hold up its thread.
  while (auto ev = (*events)->Recv()) {
    out->Send(SrvSSEFrame(*ev));
    Broadcast(*ev);
    if (IsTerminalState(ev->State)) {
      terminal = true;
      store_->Finish(task.ID, ev->State, ev->Artifact, ev->Error);
    }
  }
  if (!terminal) {
    // An executor that ends without an outcome must not leave the task "working" forever.
    store_->Finish(task.ID, kStateFailed, std::nullopt,
                   TaskError{kTaskErrorCode, "task ended without a terminal event"});
  }
  out->Close();
}

void Handler::RestSend(ResponseWriter& w, const Request& r) {
  if (r.method != "POST") return SrvPlainError(w, 405, "method not allowed");
  auto doc = ParseJSON(r.body);
  if (!doc || !doc->is_object()) return SrvPlainError(w, 400, "invalid request body");
  // Streams only when this is the whole header value, surrounding blanks aside.
  const bool stream = TrimSpace(r.Header("Accept")) == "text/event-stream";
  // In REST the body itself is the parameter object, with `task_id` and `message` at its top
  // level.
  HandleSend(w, r, ordered_json(nullptr), &*doc, stream, true);
}

// A missing or empty id gives 400, an unknown one 404.
void Handler::RestGetTask(ResponseWriter& w, const Request& r) {
  if (r.method != "GET") return SrvPlainError(w, 405, "method not allowed");
  std::string task_id = SrvQueryValue(r.query, "task_id");
  if (task_id.empty()) return SrvPlainError(w, 400, "task_id required");
  auto task = store_->Get(task_id);
  if (!task) return SrvPlainError(w, 404, "task not found");
  SrvJSONReply(w, ToJSON(*task));
}

// The REST twin of "task/cancel": the same steps in the same order, with HTTP status codes in
// place of RPC errors, such as 409 for a task that has already ended.
void Handler::RestCancel(ResponseWriter& w, const Request& r) {
  if (r.method != "POST") return SrvPlainError(w, 405, "method not allowed");
  auto doc = ParseJSON(r.body);
  if (!doc || !doc->is_object()) return SrvPlainError(w, 400, "invalid request body");
  auto task_id = SrvReadTaskID(&*doc);
  if (!task_id) return SrvPlainError(w, 400, "invalid request body");
  auto task = store_->Get(*task_id);
  if (!task) return SrvPlainError(w, 404, "task not found");
  if (!SrvCancelable(task->State)) {
    return SrvPlainError(w, 409, "cannot cancel task in state: " + task->State);
  }
  CancelRun(*task_id);
  auto canceled = store_->Cancel(*task_id);
  if (!canceled) return SrvPlainError(w, 404, "task not found");
  Broadcast(TaskEvent{canceled->ID, canceled->State, std::nullopt, std::nullopt, std::nullopt,
                      Time::Now()});
  SrvJSONReply(w, ToJSON(*canceled));
}

// Follows a task that some other request runs. After Subscribe, each way out has to call
// Unsubscribe, or the queue stays in the map.
void Handler::SubscribeSSE(ResponseWriter& w, const Request& r) {
  if (r.method != "GET") return SrvPlainError(w, 405, "method not allowed");
  std::string task_id = SrvQueryValue(r.query, "task_id");
  if (task_id.empty()) return SrvPlainError(w, 400, "task_id is required");
  // Subscribed before the state is read, so no event between the two is lost.
  auto queue = Subscribe(task_id);
  auto task = store_->Get(task_id);
  if (!task) {
    Unsubscribe(task_id, queue);
    return SrvPlainError(w, 404, "task not found");
  }
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.WriteHeader(200);
  auto out = w.TakeOver();
  if (!out) {
    Unsubscribe(task_id, queue);
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.Write("streaming not supported\n");
    return;
  }
  if (IsTerminalState(task->State)) {
    // Nothing more will happen: the current state once, then the end.
    TaskEvent ev{task->ID, task->State, std::nullopt, std::nullopt, task->Error, Time::Now()};
    // Only the newest artifact is sent; the complete list is available from a task lookup.
    if (!task->Artifacts.empty()) ev.Artifact = task->Artifacts.back();
    out->Send(SrvSSEFrame(ev));
  } else {
    // The wait also watches `out->Done()`, so a client that has left does not hold this thread
    // until the next event.
    while (auto ev = queue->Recv(out->Done())) {
      out->Send(SrvSSEFrame(*ev));
      // The end of a run does not close subscriber queues, so the reader has to stop by itself at
      // the terminal event.
      if (IsTerminalState(ev->State)) break;
    }
  }
  Unsubscribe(task_id, queue);
  out->Close();
}

// ---- server ----

struct Server::Impl {
  httpserver::Mux mux;
  // Null until Listen has succeeded, and again once the destructor has taken it out.
  std::unique_ptr<httpserver::Server> http;
  mutable std::mutex mu;  // guards http and stopped
  // Set by Stop and not set back, so a stopped server can't listen again.
  bool stopped = false;
  // Set in the constructor and only read afterwards, so it needs no lock.
  bool loopback = false;
};

Server::Server(Config config, std::string version, std::shared_ptr<AgentExecutor> executor)
    : config_(std::move(config)),
      version_(std::move(version)),
      card_(DefaultAgentCard(config_.GetListenAddr(), version_)),
      handler_(std::make_shared<Handler>(std::make_shared<TaskStore>(), std::move(executor))),
      impl_(std::make_unique<Impl>()) {
  // Only non-empty fields replace the defaults. The address, skills and capabilities of the
  // default card stay.
  if (config_.AgentCard) {
    if (!config_.AgentCard->Name.empty()) card_.Name = config_.AgentCard->Name;
    if (!config_.AgentCard->Description.empty()) card_.Description = config_.AgentCard->Description;
    if (!config_.AgentCard->Version.empty()) card_.Version = config_.AgentCard->Version;
  }
  impl_->loopback = SrvIsLoopbackName(SrvHostOnly(config_.Host));
  // The routes hold a plain pointer, so the handler must outlive the request threads; the
  // destructor sees to that order.
  Handler* h = handler_.get();
  const std::string token = config_.AuthToken;
  // Wraps a route: first the token, then for POST the content type, then the handler itself.
  // Requests without the token thus learn nothing but 401.
  auto guarded = [token](auto fn, bool json_post) {
    return [token, fn, json_post](ResponseWriter& w, const Request& r) {
      std::string header = r.Header("Authorization");
      std::string_view rest = header;
      // Eight is the seven characters of "Bearer " plus at least one of the token. With an empty
      // configured token no request passes.
      bool ok = !token.empty() && rest.size() >= 8 && rest.starts_with("Bearer ");
      if (ok) {
        rest.remove_prefix(7);
        // Compares in constant time, so the response time doesn't reveal how many leading
        // characters matched.
        ok = rest.size() == token.size() && ConstantTimeEquals(rest, token);
      }
      if (!ok) return SrvPlainError(w, 401, "unauthorized");
      // A web page can't send application/json to another origin without a preflight request,
      // which plain form types don't need. Methods other than POST pass on, so that the handler
      // can answer 405.
      if (json_post && r.method == "POST" && !SrvIsJSONBody(r)) {
        return SrvPlainError(w, 415, "unsupported media type");
      }
      fn(w, r);
    };
  };
  const std::string card_json = WriteJSON(ToJSON(card_), {.trailing_newline = true});
  // Registered without the guard, so a peer can read the card before it has a token. The text is
  // built once and copied into the route.
  impl_->mux.Handle("/.well-known/agent.json", [card_json](ResponseWriter& w, const Request& r) {
    if (r.method != "GET" && r.method != "HEAD") return SrvPlainError(w, 405, "method not allowed");
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(card_json);
  });
  impl_->mux.Handle("/a2a", guarded([h](auto& w, auto& r) { h->ServeHTTP(w, r); }, true));
  impl_->mux.Handle("/a2a/send", guarded([h](auto& w, auto& r) { h->RestSend(w, r); }, true));
  impl_->mux.Handle("/a2a/task", guarded([h](auto& w, auto& r) { h->RestGetTask(w, r); }, false));
  impl_->mux.Handle("/a2a/task/cancel",
                    guarded([h](auto& w, auto& r) { h->RestCancel(w, r); }, true));
  impl_->mux.Handle("/a2a/events",
                    guarded([h](auto& w, auto& r) { h->SubscribeSSE(w, r); }, false));
}

Server::~Server() {
  std::unique_ptr<httpserver::Server> http;
  {
    std::lock_guard lock(impl_->mu);
    // Only the pointer is taken under the lock. Joining threads while holding it would hang if one
    // of them were waiting for `mu`.
    http = std::move(impl_->http);
  }
  http.reset();  // stops and joins the request threads before the handler goes
}

void Server::Route(ResponseWriter& w, const Request& r) {
  if (impl_->loopback && !SrvIsLoopbackName(SrvHostOnly(r.Header("Host")))) {
    return SrvPlainError(w, 403, "forbidden host");
  }
  impl_->mux.Serve(w, r);
}

Status Server::Listen() {
  if (config_.AuthToken.empty()) return Fail("a2a server requires an auth token");
  if (IsPlaceholderToken(config_.AuthToken)) {
    return Fail("auth token is a template placeholder; choose a secret of your own");
  }
  std::string host = config_.Host.empty() ? std::string(kDefaultHost) : config_.Host;
  // An IPv6 address needs brackets before the port is added: "::1" with port 8093 becomes
  // "[::1]:8093".
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  httpserver::Options options;
  options.addr = Sprintf("%s:%d", host, config_.Port);
  options.read_timeout = std::chrono::seconds(30);
  options.write_timeout = kNoWriteDeadline;
  options.idle_timeout = std::chrono::seconds(120);
  options.max_body_bytes = kMaxA2ABodyBytes;
  auto http = std::make_unique<httpserver::Server>(
      options, [this](ResponseWriter& w, const Request& r) { Route(w, r); });
  // Held across the bind, so a Stop from another thread comes either before it and is seen below,
  // or after it and finds the server to shut down.
  std::lock_guard lock(impl_->mu);
  // A stop that came first wins: nothing would ever end a server bound after it.
  if (impl_->stopped) return Fail("a2a server stopped");
  if (Status st = http->Listen(); !st) return st;
  // Stored only after a successful bind, so Address and Serve never meet a server that isn't
  // listening.
  impl_->http = std::move(http);
  return Ok();
}

std::string Server::Address() const {
  std::lock_guard lock(impl_->mu);
  return impl_->http ? impl_->http->Address() : "";
}

// Blocks while serving, so the lock is dropped first; otherwise Stop could not get it. The pointer
// stays valid because only the destructor takes the server out, so this object must not be
// destroyed during the call.
Status Server::Serve() {
  httpserver::Server* http = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    http = impl_->http.get();
  }
  if (!http) return Fail("a2a server is not listening");
  log::Info("a2a", "A2A server listening on " + http->Address());
  return http->Serve();
}

Status Server::Start() {
  QUARN_TRY(Listen());
  return Serve();
}

Status Server::Stop(std::chrono::milliseconds limit) {
  httpserver::Server* http = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    // Recorded even when nothing is listening yet, so that a Listen still under way in another
    // thread fails.
    impl_->stopped = true;
    http = impl_->http.get();
  }
  if (!http) return Ok();
  // The context bounds how long the shutdown may wait; cancelling it afterwards releases its
  // timer.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  Status st = http->Shutdown(ctx);
  cancel();
  return st;
}

// ---- Run ----

namespace {

// Read end and write end, -1 until InstallA2ASignals has run. Signals arrive here as their number
// and the end of the serving thread as 0, so Run can wait for both with one read.
int g_a2a_pipe[2] = {-1, -1};

// A signal handler may call only async-signal-safe functions, so it writes one byte and leaves
// logging and shutdown to Run.
void OnA2ASignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_a2a_pipe[1], &b, 1);
  (void)ignored;
}

bool InstallA2ASignals() {
  static std::once_flag once;
  static bool ok = false;
  // Runs once per process. If the pipe can't be made, `ok` stays false and later calls fail as
  // well, since the block completed and is not repeated.
  std::call_once(once, [] {
    // Close-on-exec keeps the pipe out of programs this process starts.
    if (::pipe2(g_a2a_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnA2ASignal;
    sigemptyset(&sa.sa_mask);
    // System calls interrupted by these signals are restarted where the system allows it, so other
    // threads see fewer EINTR failures.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ok = true;
  });
  return ok;
}

std::string A2ASignalName(int sig) {
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  return "signal " + std::to_string(sig);
}

}  // namespace

Status Run(Config config, const std::string& version, std::shared_ptr<AgentExecutor> executor,
           std::ostream& err) {
  // Stays empty when a token was configured; the output below prints only a token made for this
  // run, not the user's own.
  std::string generated;
  if (config.AuthToken.empty()) {
    auto token = GenerateToken();
    if (!token) return Fail(Errorf("generate auth token: %w", token.error()));
    config.AuthToken = generated = *token;
  }
  // Listen checks this too; failing here comes before the signal handlers are installed and
  // anything is printed.
  if (IsPlaceholderToken(config.AuthToken)) {
    return Fail("auth token is a template placeholder; choose a secret of your own");
  }
  if (!InstallA2ASignals()) return Fail("a2a server error: cannot watch signals");
  Server server(config, version, std::move(executor));

  std::mutex mu;
  std::optional<Status> served;
  // Serves on its own thread so that this one can wait on the pipe. The thread uses locals by
  // reference, so it is joined on each path below before the function returns.
  std::thread serve_thread([&] {
    Status st = server.Start();
    {
      std::lock_guard lock(mu);
      // Stored before the byte is written, so the loop that reads the 0 finds the status set.
      served = st;
    }
    unsigned char zero = 0;
    ssize_t ignored = ::write(g_a2a_pipe[1], &zero, 1);
    (void)ignored;
  });

  const std::string addr = config.GetListenAddr();
  err << Sprintf("LoomCrafts A2A Server %s starting\n", version);
  err << Sprintf("  Endpoint: http://%s/a2a\n", addr);
  err << Sprintf("  Agent Card: http://%s/.well-known/agent.json\n", addr);
  err << Sprintf("  WorkDir: %s\n", config.GetWorkDir());
  if (!generated.empty()) {
    err << Sprintf("  Auth token (generated for this run; send it as \"Bearer <token>\"): %s\n",
                   generated);
  }
  err << "\nReady to serve.\n";
  err.flush();

  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(g_a2a_pipe[0], &b, 1);
    // A read interrupted by a signal is tried again; the signal's own byte is then in the pipe.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (b == 0) {
      std::optional<Status> st;
      {
        std::lock_guard lock(mu);
        st = served;
      }
      // After a shutdown by signal the serving thread still writes its 0, which nobody reads. The
      // next run in the same process meets that byte before its own server has ended, and must not
      // take it for the end.
      if (!st) continue;  // a byte of an earlier run
      serve_thread.join();
      if (!*st) return Fail(Errorf("a2a server error: %w", st->error()));
      return Ok();
    }
    err << Sprintf("\nReceived %s, shutting down...\n", A2ASignalName(b));
    err.flush();
    // Works even if the signal came before the server was bound: the stop is recorded, Listen
    // fails and the thread ends. A shutdown error is only logged, and the run still counts as
    // successful.
    if (Status st = server.Stop(std::chrono::seconds(10)); !st) {
      log::Error("a2a", "A2A server shutdown error: " + st.error().message());
    }
    serve_thread.join();
    return Ok();
  }
  (void)server.Stop(std::chrono::seconds(10));
  // The watch is lost, so the server is stopped first; without that this join would wait for as
  // long as it serves.
  serve_thread.join();
  return Fail("a2a server error: signal watch failed");
}

}  // namespace quarn::a2a
