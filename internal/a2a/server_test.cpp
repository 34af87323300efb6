// The A2A server over loopback: its JSON-RPC and REST errors, the bearer, Host and body
// checks, and runs through the default executor on agents of a scripted provider.
#include "internal/a2a/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "internal/a2a/client.hpp"
#include "internal/a2a/manager.hpp"
#include "internal/agent/agent_test_support.hpp"
#include "internal/util/http.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::a2a {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace at = agent::testing;
using namespace std::chrono_literals;

// The fixture configures this token and its clients send it; Listen fails without one. The 401
// rows in RESTStatusesAndChecks are built by altering it.
constexpr std::string_view kToken = "tok-0123456789";

// Each task's agent answers with the next script.
class ScriptedFactory final : public AgentFactory {
 public:
  // `dir` goes to the tool registry of each agent the factory creates.
  explicit ScriptedFactory(std::string dir) : dir_(std::move(dir)) {}
  // Queues a script behind those already waiting. Push it before the send that needs it, since
  // CreateForA2A does not wait for one. The lock is needed because the server asks for agents
  // while the test thread pushes.
  void Push(at::Script script) {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(script));
  }
  // Takes the front script and builds an agent that knows only that one, so scripts are used in
  // push order, one per agent. The expectations pin what the executor passes: an empty work
  // directory and the mode "yolo".
  Result<std::shared_ptr<agent::Agent>> CreateForA2A(const std::string& work_dir,
                                                     const std::string& mode) override {
    EXPECT_EQ(work_dir, "");
    EXPECT_EQ(mode, "yolo");
    std::vector<at::Script> scripts;
    {
      std::lock_guard lock(mu_);
      // An empty queue is a usable case: a test that pushes nothing gets a failed run, and this
      // text comes back behind "create agent: ".
      if (scripts_.empty()) return Fail("no agent for this task");
      scripts.push_back(std::move(scripts_.front()));
      scripts_.pop_front();
    }
    agent::AgentLoopConfig cfg;
    cfg.Provider = std::make_shared<at::ScriptedProvider>(std::move(scripts));
    cfg.Mode = mode;
    cfg.Model = std::make_shared<provider::Model>();
    cfg.Model->ID = "test-model";
    cfg.Model->ContextWindow = 128000;
    return agent::Agent::NewWithLoopConfig(tools::NewRegistry(dir_, sandbox::NewNoneSandbox()),
                                           std::move(cfg));
  }

 private:
  std::string dir_;
  std::mutex mu_;
  std::deque<at::Script> scripts_;
};

// Turns each delta into its own text event and closes with Done. Says({"Hel", "lo"}) sends three
// events: "Hel", "lo", Done.
at::Script Says(std::vector<std::string> deltas) {
  std::vector<provider::StreamEvent> events;
  for (auto& d : deltas) events.push_back(at::Text(d));
  events.push_back(at::Done());
  return at::Answer(std::move(events));
}

// Says "Hel", then waits until the run is cancelled.
at::Script Hangs() {
  return [](const Context& ctx, Channel<provider::StreamEvent>& out) {
    out.Send(at::Text("Hel"));
    // No Done is ever sent, so the run stays in progress until its context is cancelled. That
    // gives a test time to act on a working task.
    ctx.Wait();
  };
}

// Starts a fresh server, executor and script queue for each test, so tasks and unused scripts do
// not pass from one test to the next. Requests travel over a real loopback connection.
class A2AServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_ = std::make_shared<ScriptedFactory>(dir_.path().string());
    executor_ = std::make_shared<DefaultExecutor>(factory_);
    Config cfg = DefaultConfig();
    // Port 0 lets the system pick a free port, so tests can run side by side; the real one is read
    // back through Address.
    cfg.Port = 0;
    cfg.AuthToken = std::string(kToken);
    // Only the name is set. RESTStatusesAndChecks relies on the empty fields leaving the default
    // description in place.
    cfg.AgentCard = AgentCardCfg{"Reviewer", "", ""};
    server_ = std::make_unique<Server>(cfg, "9.9.9", executor_);
    // Must come before the thread and before Address, which has the bound port only after Listen.
    // If it fails, SetUp returns here and serving_ is never started.
    ASSERT_TRUE(server_->Listen());
    // Serve blocks until Stop, so it needs its own thread. A graceful stop counts as success
    // there.
    serving_ = std::thread([this] { EXPECT_TRUE(server_->Serve()); });
    base_ = "http://" + server_->Address();
  }
  void TearDown() override {
    // The order matters: Stop lets Serve return, the join waits for that, and only then may the
    // server be destroyed, because the thread still uses server_. The joinable check covers a
    // SetUp that ended before the thread began.
    EXPECT_TRUE(server_->Stop(10s));
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }

  // Sends one request and returns the whole response. A `headers` argument replaces the defaults
  // instead of adding to them, so passing {} sends neither a token nor a content type. A transport
  // failure is recorded and gives an empty response, which then fails the caller's own checks.
  HttpResponse Call(std::string method, std::string path, std::string body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {
                        {"Authorization", "Bearer " + std::string(kToken)},
                        {"Content-Type", "application/json"}}) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = base_ + path;
    req.body = std::move(body);
    req.timeouts.total = 60s;
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    auto resp = HttpClient::Default().Do(Context::Background(), req);
    // The message is evaluated only when the expectation fails, so error() is not touched on a
    // good result.
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : HttpResponse{};
  }
  // Posts a JSON-RPC body and returns the parsed reply. Status 200 is expected for error replies
  // too, because the failure is told in the body's "error" member and not by HTTP. An unreadable
  // body records a failure and gives a null value.
  ordered_json RPC(std::string body) {
    auto resp = Call("POST", "/a2a", std::move(body));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
    auto doc = ParseJSON(resp.body);
    EXPECT_TRUE(doc) << resp.body;
    return doc ? *doc : ordered_json();
  }
  // Runs a new task to its end with `text` as the agent's answer. Tests use the returned ID where
  // they need a task that has already finished.
  Task Completed(std::string text) {
    // Queued first, because the send below has the agent created and run before it returns.
    factory_->Push(Says({std::move(text)}));
    auto task = Client(base_, std::string(kToken))
                    .SendMessage(Context::Background(), "", Message{"user", {{"text", "go"}}, {}});
    EXPECT_TRUE(task) << task.error().message();
    return task ? *task : Task{};
  }

  // Declared first and so destroyed last: the directory outlives the factory and executor that use
  // its path.
  testsupport::TempDir dir_;
  std::shared_ptr<ScriptedFactory> factory_;
  std::shared_ptr<DefaultExecutor> executor_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::string base_;
};

// A complete send without a task_id, so each post starts a new task. The line break inside the raw
// string falls between JSON members, where whitespace is allowed.
const std::string kSend =
    R"({"jsonrpc":"2.0","id":3,"method":"message/send","params":{"message":{"role":"user",
        "parts":[{"type":"text","text":"hi"}]}}})";

// Sends one faulty request per row and checks the code, the echoed id and the start of the
// message, then checks that the finished task is unchanged.
TEST_F(A2AServerTest, JSONRPCErrors) {
  const std::string done = Completed("ok").ID;
  struct Case {
    std::string body;
    ordered_json id;
    int code;
    std::string message;  // a prefix
  };
  // The id is echoed with its own type, 7 as a number and "a" as a string. A body that cannot be
  // read as a request gets a null id, even the second row, which has id 1 but a number as its
  // method. Task-level failures such as an unknown task share -32000.
  const std::vector<Case> cases = {
      {"{", nullptr, -32700, "Parse error"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", nullptr, -32700, "Parse error"},
      {R"({"jsonrpc":"1.0","id":7,"method":"task/get"})", 7, -32600,
       R"(Invalid Request: jsonrpc must be "2.0")"},
      {R"({"jsonrpc":"2.0","id":"a","method":"tasks/get"})", "a", -32601,
       "Method not found: tasks/get"},
      {R"({"jsonrpc":"2.0","id":1,"method":"message/send"})", 1, -32602, "Invalid params: "},
      {R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{}})", 1, -32602,
       "Invalid params: message is required"},
      {R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{"message":{"parts":"x"}}})", 1,
       -32602, "Invalid params: parts: expected a list"},
      {R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{"task_id":"x",
          "message":{"role":"user","parts":[{"type":"text","text":"hi"}]}}})",
       1, -32000, "Task not found: x"},
      // Parts that carry their kind under another key hold no text this server reads.
      {R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{"message":{"role":"user",
          "parts":[{"kind":"text","text":"hi"}],"messageId":"m1"}}})",
       1, -32000, "no text content in message"},
      {R"({"jsonrpc":"2.0","id":1,"method":"task/get","params":{"task_id":"nope"}})", 1, -32000,
       "Task not found: nope"},
      {R"({"jsonrpc":"2.0","id":1,"method":"task/get","params":{"task_id":3}})", 1, -32602,
       "Invalid params: task_id: expected a string"},
      {R"({"jsonrpc":"2.0","id":1,"method":"task/cancel","params":{"task_id":")" + done + R"("}})",
       1, -32000, "Task cannot be canceled in state: completed"},
  };
  for (const auto& c : cases) {
    ordered_json reply = RPC(c.body);
    SCOPED_TRACE(c.body);
    EXPECT_EQ(reply["jsonrpc"], "2.0");
    EXPECT_EQ(reply["id"], c.id);
    // Uses contains because operator[] on a non-const value would add a missing member as null.
    EXPECT_FALSE(reply.contains("result"));
    EXPECT_EQ(reply["error"]["code"], c.code);
    // Only the start is compared, so rows such as "Parse error" leave the parser's detail open.
    EXPECT_THAT(reply["error"]["message"].get<std::string>(), StartsWith(c.message));
  }
  // None of the errors touched the finished task.
  ordered_json got =
      RPC(R"({"jsonrpc":"2.0","id":1,"method":"task/get","params":{"task_id":")" + done + R"("}})");
  EXPECT_EQ(got["result"]["state"], "completed");
}

// Checks status and exact body for refused REST and JSON-RPC calls, then the card and the plain
// lookups that must succeed.
TEST_F(A2AServerTest, RESTStatusesAndChecks) {
  const std::string done = Completed("ok").ID;
  // A bare member without outer braces, so a row can wrap it alone or put a task_id in front of
  // it.
  const std::string msg = R"("message":{"role":"user","parts":[{"type":"text","text":"hi"}]})";
  // Holds the right token but no content type. That is enough for GET, while a POST with it must
  // get 415.
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", "Bearer " + std::string(kToken)}};
  struct Case {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string text;
  };
  // The charset parameter is there on purpose: these rows must get past the content-type check and
  // reach 400, 404, 405 or 409.
  auto json = auth;
  json.emplace_back("Content-Type", "application/json; charset=utf-8");
  // The token is right here, so the 415 can come only from the content type.
  auto plain = auth;
  plain.emplace_back("Content-Type", "text/plain");
  // The rows with a bad Authorization header carry no JSON content type either, yet expect 401 and
  // not 415, so the token has to be checked before the body type. The scheme is matched exactly
  // ("bearer" is refused), and a token with one extra character fails.
  const std::vector<Case> cases = {
      {"GET", "/a2a", "", auth, 405, "method not allowed"},
      {"POST", "/a2a/task", "", json, 405, "method not allowed"},
      {"POST", "/a2a/send", "x", json, 400, "invalid request body"},
      {"POST", "/a2a/send", "{}", json, 400, "message is required"},
      {"POST", "/a2a/send", R"({"task_id":"nope",)" + msg + "}", json, 404, "task not found"},
      {"GET", "/a2a/task", "", auth, 400, "task_id required"},
      {"GET", "/a2a/task?task_id=nope", "", auth, 404, "task not found"},
      {"POST", "/a2a/task/cancel", "[", json, 400, "invalid request body"},
      {"POST", "/a2a/task/cancel", R"({"task_id":"nope"})", json, 404, "task not found"},
      {"POST", "/a2a/task/cancel", R"({"task_id":")" + done + R"("})", json, 409,
       "cannot cancel task in state: completed"},
      {"GET", "/a2a/events", "", auth, 400, "task_id is required"},
      {"GET", "/a2a/events?task_id=nope", "", auth, 404, "task not found"},
      // A browser's form post cannot reach the agent.
      {"POST", "/a2a", kSend, plain, 415, "unsupported media type"},
      {"POST", "/a2a/send", "{" + msg + "}", auth, 415, "unsupported media type"},
      // A rebound name is refused on a loopback address, card included.
      {"GET", "/.well-known/agent.json", "", {{"Host", "evil.example:80"}}, 403, "forbidden host"},
      {"POST", "/a2a", kSend, {{"Content-Type", "application/json"}}, 401, "unauthorized"},
      {"POST",
       "/a2a",
       kSend,
       {{"Authorization", "bearer " + std::string(kToken)}},
       401,
       "unauthorized"},
      {"POST",
       "/a2a",
       kSend,
       {{"Authorization", "Bearer " + std::string(kToken) + "x"}},
       401,
       "unauthorized"},
      {"POST", "/a2a", kSend, {{"Authorization", "Bearer"}}, 401, "unauthorized"},
      {"GET", "/a2a/task?task_id=" + done, "", {}, 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto resp = Call(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(resp.status, c.status);
    // REST errors are plain text closed by a newline, not JSON, so the whole body can be compared.
    EXPECT_EQ(resp.body, c.text + "\n");
  }

  // The card needs no header and carries the configured name.
  auto card = Call("GET", "/.well-known/agent.json", "", {});
  // Stops the test on a bad status, because the next line dereferences the parse result unchecked.
  ASSERT_EQ(card.status, 200);
  AgentCard parsed = AgentCardFromJSON(*ParseJSON(card.body));
  EXPECT_EQ(parsed.Name, "Reviewer");
  // The description does not come from the fixture's configuration, so it must equal the built-in
  // card's, whatever address and version that is made with.
  EXPECT_EQ(parsed.Description, DefaultAgentCard("", "").Description);
  EXPECT_EQ(parsed.Version, "9.9.9");
  EXPECT_EQ(parsed.Skills.size(), 3u);
  // The client has an empty token, which shows that the card can be read before any credentials
  // are set up.
  auto read = Client(base_, "").GetAgentCard(Context::Background());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Name, "Reviewer");

  auto task = Call("GET", "/a2a/task?task_id=" + done, "", auth);
  EXPECT_EQ(task.status, 200);
  EXPECT_EQ((*ParseJSON(task.body))["state"], "completed");
  // An unknown path gives 404 when the token is right.
  EXPECT_EQ(Call("GET", "/nothing", "", auth).status, 404);
}

// Sends to one task three times: two runs succeed and add artifacts, the third finds no script and
// fails.
TEST_F(A2AServerTest, RunsEndAsOneArtifactAndASecondSendAddsOne) {
  factory_->Push(Says({"Hel", "lo"}));
  Client client(base_, std::string(kToken));
  auto task = client.SendMessage(Context::Background(), "", Message{"user", {{"text", "hi"}}, {}});
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_THAT(task->ID, StartsWith("task_"));
  EXPECT_EQ(task->State, "completed");
  ASSERT_EQ(task->Artifacts.size(), 1u);
  EXPECT_EQ(task->Artifacts[0].Name, "response");
  // The two deltas are joined into one text part, not kept as separate parts.
  EXPECT_EQ(task->Artifacts[0].Parts, (std::vector<MessagePart>{{"text", "Hello"}}));
  EXPECT_EQ(task->Message->Parts[0].Text, "hi");

  factory_->Push(Says({"again"}));
  // Passing the earlier ID continues that task, although it is already completed.
  auto second =
      client.SendMessage(Context::Background(), task->ID, Message{"user", {{"text", "more"}}, {}});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->ID, task->ID);
  // Artifacts add up over runs, oldest first, while the stored message is replaced by the latest
  // one.
  ASSERT_EQ(second->Artifacts.size(), 2u);
  EXPECT_EQ(second->Artifacts[1].Parts[0].Text, "again");
  EXPECT_EQ(second->Message->Parts[0].Text, "more");

  // A factory failure fails the task; the reply is the JSON-RPC error.
  auto failed =
      client.SendMessage(Context::Background(), task->ID, Message{"user", {{"text", "x"}}, {}});
  ASSERT_FALSE(failed);
  // Each layer adds its prefix: the client "a2a error -32000: ", then "create agent: ", then the
  // factory's own text.
  EXPECT_EQ(failed.error().message(), "a2a error -32000: create agent: no agent for this task");
  // The error reply carries no task, so the state is read from the store directly.
  auto stored = server_->GetHandler().GetTaskStore().Get(task->ID);
  EXPECT_EQ(stored->State, "failed");
  EXPECT_EQ(stored->Error->Message, "create agent: no agent for this task");
}

// The "data:" payloads of an event stream, read until it ends.
std::vector<TaskEvent> ReadEvents(HttpStream& stream, size_t stop_after = SIZE_MAX) {
  std::vector<TaskEvent> events;
  std::string line;
  // `stop_after` lets a caller take the first event of a run that is still going and read the rest
  // later from the same stream. The default reads to the end.
  while (events.size() < stop_after) {
    auto more = stream.ReadLine(line);
    // A read error and a normal end both finish the loop, so callers check the events they got.
    if (!more || !*more) break;
    // Skips the blank lines between events and any other field.
    if (!line.starts_with("data: ")) continue;
    // 6 is the length of "data: ".
    auto ev = TaskEventFromJSON(*ParseJSON(line.substr(6)));
    EXPECT_TRUE(ev);
    if (ev) events.push_back(*ev);
  }
  return events;
}

// Opens a response that is read line by line. An empty `accept` sets no Accept header. A failure
// is recorded and returns null; otherwise the caller owns the stream, and dropping it hangs up.
std::unique_ptr<HttpStream> OpenStream(const std::string& url, std::string method, std::string body,
                                       std::string accept) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = url;
  req.body = std::move(body);
  // Bounds a stream that never ends, so a missing terminal event fails the test instead of hanging
  // it.
  req.timeouts.total = 60s;
  req.headers.Set("Authorization", "Bearer " + std::string(kToken));
  req.headers.Set("Content-Type", "application/json");
  if (!accept.empty()) req.headers.Set("Accept", accept);
  auto stream = HttpClient::Default().Stream(Context::Background(), req);
  EXPECT_TRUE(stream) << stream.error().message();
  return stream ? std::move(*stream) : nullptr;
}

TEST_F(A2AServerTest, StreamsEventsInOrderWhereAskedTo) {
  factory_->Push(Says({"Hel", "lo"}));
  // On /a2a an Accept list that includes the event-stream type is enough to get a stream.
  auto stream = OpenStream(base_ + "/a2a", "POST", kSend, "text/event-stream, */*");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(stream->headers().Get("Content-Type"), "text/event-stream");
  auto events = ReadEvents(*stream);
  // One "working" event for each delta, then the terminal event with the joined artifact: two
  // deltas make three events.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].State, "working");
  EXPECT_EQ(events[0].Message->Parts[0].Text, "Hel");
  EXPECT_EQ(events[1].Message->Parts[0].Text, "lo");
  EXPECT_EQ(events[2].State, "completed");
  EXPECT_EQ(events[2].Artifact->Parts[0].Text, "Hello");
  EXPECT_EQ(server_->GetHandler().GetTaskStore().Get(events[0].TaskID)->State, "completed");

  // "/a2a/send" streams only for exactly "text/event-stream".
  const std::string rest_body =
      R"({"message":{"role":"user","parts":[{"type":"text","text":"x"}]}})";
  factory_->Push(Says({"sync"}));
  auto sync = Call("POST", "/a2a/send", rest_body);
  EXPECT_EQ(sync.headers.Get("Content-Type"), "application/json");
  auto reply = *ParseJSON(sync.body);
  // A REST body has no JSON-RPC id to echo, so the reply's id is null.
  EXPECT_EQ(reply["id"], nullptr);
  EXPECT_EQ(reply["result"]["artifacts"][0]["parts"][0]["text"], "sync");
  factory_->Push(Says({"streamed"}));
  auto rest_stream = OpenStream(base_ + "/a2a/send", "POST", rest_body, "text/event-stream");
  auto rest_events = ReadEvents(*rest_stream);
  // One delta, so one "working" event and the terminal one.
  ASSERT_EQ(rest_events.size(), 2u);
  EXPECT_EQ(rest_events[1].State, "completed");

  // A finished task's subscription gets its state once and ends.
  auto finished = OpenStream(base_ + "/a2a/events?task_id=" + events[0].TaskID, "GET", "", "");
  auto once = ReadEvents(*finished);
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0].State, "completed");
}

// Cancels a working task from a second connection and checks that both open streams end with
// "canceled" and that the state stays.
TEST_F(A2AServerTest, ACancelledTaskStaysCanceledAndEndsItsSubscribers) {
  factory_->Push(Hangs());
  auto stream = OpenStream(base_ + "/a2a", "POST", kSend, "text/event-stream");
  ASSERT_TRUE(stream);
  // Waiting for the first event proves that the run has begun, and it is the only source of the
  // task's ID here.
  auto first = ReadEvents(*stream, 1);
  ASSERT_EQ(first.size(), 1u);
  const std::string id = first[0].TaskID;
  EXPECT_EQ(server_->GetHandler().GetTaskStore().Get(id)->State, "working");

  auto watcher = OpenStream(base_ + "/a2a/events?task_id=" + id, "GET", "", "");
  ASSERT_EQ(watcher->status(), 200);
  // The subscription is made before the response head goes out.
  EXPECT_EQ(server_->GetHandler().SubscriberCount(id), 1u);

  ordered_json canceled = RPC(
      R"({"jsonrpc":"2.0","id":2,"method":"task/cancel","params":{"task_id":")" + id + R"("}})");
  EXPECT_EQ(canceled["result"]["state"], "canceled");
  auto rest = ReadEvents(*stream);
  ASSERT_FALSE(rest.empty());
  // Only the last event is checked, since others may come before it.
  EXPECT_EQ(rest.back().State, "canceled");
  auto seen = ReadEvents(*watcher);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().State, "canceled");

  ordered_json got =
      RPC(R"({"jsonrpc":"2.0","id":3,"method":"task/get","params":{"task_id":")" + id + R"("}})");
  EXPECT_EQ(got["result"]["state"], "canceled");
  // The "Hel" already streamed does not become an artifact: TaskStore::Finish leaves a canceled
  // task as it is.
  EXPECT_FALSE(got["result"].contains("artifacts"));
  // Unsubscribed on the way out.
  for (int i = 0; i < 100 && server_->GetHandler().SubscriberCount(id) != 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(server_->GetHandler().SubscriberCount(id), 0u);
}

TEST_F(A2AServerTest, AClientThatLeavesCancelsItsRun) {
  factory_->Push(Hangs());
  auto stream = OpenStream(base_ + "/a2a", "POST", kSend, "text/event-stream");
  auto first = ReadEvents(*stream, 1);
  ASSERT_EQ(first.size(), 1u);
  // Destroying the stream closes the connection in mid-run, with no cancel request sent.
  stream.reset();
  auto& store = server_->GetHandler().GetTaskStore();
  // The server needs time to notice the closed connection, so this waits up to 400 x 50 ms, or 20
  // seconds, for the state to change.
  for (int i = 0; i < 400 && store.Get(first[0].TaskID)->State == "working"; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(store.Get(first[0].TaskID)->State, "canceled");
}

// Drives a Handler without HTTP. Nothing is run, so a null executor will do.
TEST(A2AHandler, ASubscriberThatReadsNothingMissesEventsPastItsQueue) {
  Handler handler(std::make_shared<TaskStore>(), nullptr);
  auto slow = handler.Subscribe("t");
  auto other = handler.Subscribe("u");
  // 250 events against a queue of 100 that nobody reads: 100 are kept and 150 dropped. If
  // Broadcast waited for room, this loop would never end.
  for (int i = 0; i < 250; ++i) {
    handler.Broadcast(
        TaskEvent{"t", "working", std::nullopt, std::nullopt, std::nullopt, Time::Now()});
  }
  EXPECT_EQ(slow->Size(), kSubscriberQueue);  // the rest dropped, no broadcast waited
  // Events go only to subscribers of their own task.
  EXPECT_EQ(other->Size(), 0u);
  handler.Unsubscribe("t", slow);
  // Unsubscribe also closes the queue, so a reader waiting on it can finish.
  EXPECT_TRUE(slow->IsClosed());
  EXPECT_EQ(handler.SubscriberCount("t"), 0u);
  handler.Unsubscribe("t", slow);  // not in the list any more: untouched
}

TEST(A2AServer, RefusesToServeWithoutAToken) {
  // Covers both refusals, the empty token and one that counts as a template placeholder.
  for (const char* token : {"", "fill-in-your-own-long-phrase"}) {
    Config cfg = DefaultConfig();
    cfg.Port = 0;
    cfg.AuthToken = token;
    // Construction accepts the bad token; the refusal comes from Listen, before any port is bound.
    Server server(cfg, "1", nullptr);
    EXPECT_FALSE(server.Listen()) << token;
  }
  Config cfg = DefaultConfig();
  cfg.AuthToken = "secret-secret";
  Server never(cfg, "1", nullptr);
  EXPECT_TRUE(never.Stop(1s));  // before Start: nothing to do
}

}  // namespace
}  // namespace quarn::a2a
