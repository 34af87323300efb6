// Following sessions over a real loopback listener: the SSE stream, the run WebSocket, the runs
// API's answers that need no run, and the relay of sub-agents run elsewhere.
#include "internal/serve/openaiapi/session_stream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/agent/event.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/serve/openaiapi/runs_api.hpp"
#include "internal/serve/openaiapi/session_test_env.hpp"
#include "internal/serve/openaiapi/stream_state.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/paging.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/process.hpp"
#include "internal/util/websocket/websocket.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/loopback.hpp"

namespace quarn::serve::openaiapi {
namespace {

using namespace std::chrono_literals;

// A bare-socket HTTP client: tests see the response bytes as sent, head included, and can look at
// a stream that is still open. Use ReadAll or ReadUntil on one object, not both: ReadAll returns
// just what it receives itself, without the bytes an earlier ReadUntil has moved into got_.
class StreamClient {
 public:
  explicit StreamClient(const std::string& addr) {
    int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    // The time-out bounds a single recv, not the whole read, so a stream that falls silent ends
    // the read after 20 seconds and does not hang the test.
    fd_ = testsupport::ConnectLoopback(port, {.receive_timeout = std::chrono::seconds(20)});
    EXPECT_GE(fd_, 0);
  }
  ~StreamClient() { ::close(fd_); }
  // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE, which would end the whole
  // test process. The failure shows later as a missing response.
  void Send(std::string_view data) { ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
  // Everything until the server closes (or the receive time-out).
  std::string ReadAll() {
    std::string out;
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 is the server's close, -1 an error or the time-out; the caller gets the same partial
      // text for both.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Returns everything received by ReadUntil since the connection opened, not just the new part,
  // so a marker that came in earlier is found without another recv. It also returns when the
  // server closes or the time-out passes; callers therefore look for the marker in the result
  // again.
  std::string ReadUntil(std::string_view marker) {
    char buf[8192];
    // The whole buffer is searched again after a recv because a marker can be split between two of
    // them.
    while (got_.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }

 private:
  int fd_ = -1;
  std::string got_;
};

// One parsed event; `id` stays empty when the frame carried no id line.
struct SSEFrame {
  std::string event, id;
  ordered_json data;
};

// Splits a raw HTTP response into its events. Frames end at a blank line, and lines with none of
// the three known prefixes are skipped. The views point into `raw`; the event name and id are
// copied out as strings.
std::vector<SSEFrame> ParseFrames(const std::string& raw) {
  std::vector<SSEFrame> out;
  // The first empty line ends the HTTP head. Without one there is no body to parse and the result
  // is empty.
  size_t body = raw.find("\r\n\r\n");
  std::string_view rest = body == std::string::npos ? "" : std::string_view(raw).substr(body + 4);
  while (!rest.empty()) {
    size_t end = rest.find("\n\n");
    // A tail without its closing blank line is an unfinished frame and is dropped.
    if (end == std::string_view::npos) break;
    std::string_view block = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    SSEFrame f;
    while (!block.empty()) {
      size_t nl = block.find('\n');
      // For the block's last line `nl` is npos, and substr then takes the rest: the newline that
      // ended it was cut off with the frame separator.
      std::string_view line = block.substr(0, nl);
      block = nl == std::string_view::npos ? "" : block.substr(nl + 1);
      if (line.starts_with("event: ")) f.event = line.substr(7);
      if (line.starts_with("id: ")) f.id = line.substr(4);
      if (line.starts_with("data: ")) f.data = *ParseJSON(line.substr(6));
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Puts the handlers under test behind a real HTTP server on its own thread. Tests call Listen
// before they use Stream or Dial; Stored works without it, as the relay test shows.
class SessionStreamTest : public testing::ServeSessionTest {
 protected:
  void Listen(const std::function<void(config::Config&)>& edit = {}) {
    Server& srv = server(edit);
    mux_.Handle("/api/sessions/", [&srv](auto& w, auto& r) {
      std::string_view rest =
          std::string_view(r.path).substr(std::string_view("/api/sessions/").size());
      // The session id is the path segment after the prefix: "/api/sessions/idle/stream" gives
      // "idle". What follows it is not looked at here.
      StreamSession(srv, w, r, std::string(rest.substr(0, rest.find('/'))));
    });
    mux_.Handle("/api/runs/", [&srv](auto& w, auto& r) { HandleRunAPI(srv, w, r); });
    mux_.Handle("/ws/runs", RunWebSocketHandler(srv));
    http_ = std::make_unique<httpserver::Server>(httpserver::Options{},
                                                 [this](auto& w, auto& r) { mux_.Serve(w, r); });
    // The socket listens before the serving thread starts, so Address() can be used and a client
    // can connect as soon as this helper returns.
    ASSERT_TRUE(http_->Listen());
    serving_ = std::jthread([this] { (void)http_->Serve(); });
  }
  // The order matters: Shutdown lets Serve return, the join waits for that, and only then does the
  // base fixture tear down, since the route handlers hold a reference to its Server. http_ is null
  // in tests that did not call Listen.
  void TearDown() override {
    if (http_) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
      (void)http_->Shutdown(ctx);
      serving_.join();
    }
    ServeSessionTest::TearDown();
  }

  // A stored session with `n` user messages and `runs` run events.
  void Stored(const std::string& id, int n, int runs = 0) {
    // The session is created even when both counts are 0, which gives a test a session that is
    // known but empty.
    auto s = server().getOrCreateSession(id, project);
    ASSERT_TRUE(s) << s.error().message();
    for (int i = 0; i < n; ++i) {
      provider::Message m;
      m.Role = "user";
      m.Content = "message " + std::to_string(i);
      ASSERT_TRUE((*s)->Manager->AppendMessage(m));
    }
    // These rows go straight into the database under dir(). They share one run id, so `runs`
    // counts events of a single run, not runs.
    for (int i = 0; i < runs; ++i) {
      quarn::session::SessionRunEvent ev;
      ev.SessionID = id;
      ev.RunID = "run-" + id;
      ev.EventType = "started";
      ev.Status = "running";
      ASSERT_TRUE(quarn::session::SaveSessionRunEvent(dir(), ev));
    }
  }

  // "Connection: close" lets ReadAll end with the response and not with the receive time-out.
  // `extra` must consist of complete header lines, each with its own "\r\n"; the blank line that
  // ends the head is added here.
  std::string Stream(const std::string& path, const std::string& extra = "") {
    StreamClient c(http_->Address());
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
    return c.ReadAll();
  }

  // With no argument the Origin is the server's own address, so the handshake counts as
  // same-origin.
  Result<std::unique_ptr<websocket::Conn>> Dial(std::string origin = "") {
    websocket::DialOptions o;
    o.headers.push_back({"Origin", origin.empty() ? "http://" + http_->Address() : origin});
    return websocket::Conn::Dial(Context::Background(), "ws://" + http_->Address() + "/ws/runs", o);
  }
  // A failed read and a text that is no JSON both give null. Looking up a key in that null gives
  // null again, so a lost connection shows as a failed comparison in the test.
  static ordered_json ReadJSON(websocket::Conn& c) {
    auto m = c.Read();
    if (!m) return nullptr;
    auto d = ParseJSON(*m);
    return d ? *d : ordered_json(nullptr);
  }

  // Members are destroyed in reverse order: the thread goes before the server it runs, and the
  // server before the mux its handler calls. Keep this order when adding a member.
  httpserver::Mux mux_;
  std::unique_ptr<httpserver::Server> http_;
  std::jthread serving_;
};

TEST(SessionStreamCursorTest, QueryParametersAndEventIDs) {
  struct Case {
    std::string query, last_event_id;
    sessionStreamCursor want;
  };
  // The query and the header treat bad numbers differently. In the query a negative number zeroes
  // just its own field: "entrySeq=-3&runSeq=4" gives {0, 4, 0}. In the event id one bad part
  // rejects the whole text: "3.-4.5" gives {0, 0, 0}, not {3, 0, 5}. An empty parameter is passed
  // over, so afterEntrySeq=7 decides in the third row.
  const Case cases[] = {
      {"after_entry_seq=word&entrySeq=5", "", {0, 0, 0}},  // the first non-empty name decides
      {"entrySeq=-3&runSeq=4", "", {0, 4, 0}},
      {"after_entry_seq=&afterEntrySeq=7&capabilitySeq=2", "", {7, 0, 2}},
      {"", "3.4.5", {3, 4, 5}},
      {"runSeq=1", "3.4.5", {0, 1, 0}},  // a cursor parameter wins over the header
      {"", "3.4", {0, 0, 0}},
      {"", "3.-4.5", {0, 0, 0}},
      {"", "a.b.c", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    httpserver::Request r;
    r.query = c.query;
    // The header is left out, not sent empty, when a row has no event id.
    if (!c.last_event_id.empty()) r.headers.push_back({"Last-Event-ID", c.last_event_id});
    EXPECT_EQ(sessionStreamCursorFromRequest(r), c.want) << c.query << " / " << c.last_event_id;
  }
  EXPECT_EQ(formatSessionStreamCursor({12, 0, 9}), "12.0.9");
  EXPECT_EQ(sessionStreamCursorFromJSON(ordered_json{{"EntrySeq", 3}, {"runseq", 4}}),
            (sessionStreamCursor{3, 4, 0}));
}

TEST_F(SessionStreamTest, WithoutARunTheStoredRecordsComeWithCursorsThenDone) {
  Listen();
  Stored("idle", 3, 2);
  std::string raw = Stream("/api/sessions/idle/stream");
  EXPECT_NE(raw.find("Content-Type: text/event-stream"), std::string::npos) << raw;
  auto frames = ParseFrames(raw);
  // Three messages, two run events and the closing "done" make six frames; the kinds come one
  // after the other, transcript first.
  ASSERT_EQ(frames.size(), 6u) << raw;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].event, "transcript");
    EXPECT_EQ(frames[i].data["message"]["content"], "message " + std::to_string(i));
  }
  EXPECT_EQ(frames[3].event, "run_event");
  EXPECT_EQ(frames[5].event, "done");
  EXPECT_EQ(frames[5].data, (ordered_json{{"sessionId", "idle"}}));
  // "done" is no stored record and has no id, so an SSE client keeps the id of the last record as
  // its place to resume.
  EXPECT_TRUE(frames[5].id.empty());
  // The id of each stored record is the cursor after it: resuming from one gives the rest.
  auto resume =
      ParseFrames(Stream("/api/sessions/idle/stream", "Last-Event-ID: " + frames[1].id + "\r\n"));
  // frames[1] is the second message, so what is left is message 2, two run events and "done".
  ASSERT_EQ(resume.size(), 4u);
  EXPECT_EQ(resume[0].data["message"]["content"], "message 2");
  // A record's id does not depend on where the replay began: after the first run event the cursor
  // holds the last entry row and that event's row in both streams.
  EXPECT_EQ(resume[1].id, frames[3].id);
  // Numbers past the stored rows leave nothing to replay; the stream still ends properly with
  // "done".
  auto by_query = ParseFrames(Stream("/api/sessions/idle/stream?entrySeq=999999&runSeq=999999"));
  ASSERT_EQ(by_query.size(), 1u);
  EXPECT_EQ(by_query[0].event, "done");
}

TEST_F(SessionStreamTest, AReconnectAtZeroGetsEveryStoredMessage) {
  Listen();
  Stored("many", 1000);
  auto frames = ParseFrames(Stream("/api/sessions/many/stream"));
  // 1000 messages fill exactly five pages of 200. A full page means "read on", so the replay ends
  // only with a sixth, empty page; the extra frame is "done".
  ASSERT_EQ(frames.size(), 1001u);
  EXPECT_EQ(frames[999].data["message"]["content"], "message 999");
}

TEST_F(SessionStreamTest, AFollowerOfAnActiveRunGetsLiveEventsAndWhatOthersStoreThenDone) {
  Listen();
  Stored("live", 1);
  // The unfinished run in the store keeps the stream open. It has to exist before the request, or
  // the stream would end with "done" right after the replay, as in the test of an idle session.
  agentruntime::execution::DurableRun run;
  run.ID = "run-live";
  run.SessionID = "live";
  run.Status = "running";
  run.Source = "webui";
  run.StartedAt = Time::Now();
  agentruntime::execution::RunStore runs(dir());
  ASSERT_TRUE(runs.Create(run));

  StreamClient c(http_->Address());
  c.Send("GET /api/sessions/live/stream HTTP/1.1\r\nHost: x\r\n\r\n");
  auto broker = server().getEventBroker();
  // Waits up to 20 seconds for the handler to subscribe, so that the burst is not published before
  // the follower is there. If the wait runs out, the read after the burst fails the test.
  for (int i = 0; i < 2000 && broker->ActiveSubscriberCount("live") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Live events come while polls run; a burst arrives whole and in order.
  for (int i = 0; i < 50; ++i) {
    broker->PublishTranscriptEvent("live", "run-live", {{"type", "assistant_delta"}, {"n", i}});
  }
  // 49 is the last number of the burst, and the closing brace pins the end of the value. The
  // second find is needed because ReadUntil also returns on a time-out.
  ASSERT_NE(c.ReadUntil(R"("n":49})").find(R"("n":49})"), std::string::npos);
  // Once the database has been quiet for a while the polls read nothing; a record another
  // process stores then still arrives by the next poll, and so does the run's end.
  std::this_thread::sleep_for(3s);
  quarn::session::SessionRunEvent ev;
  ev.SessionID = "live";
  ev.RunID = "run-live";
  ev.EventType = "stored_elsewhere";
  ev.Status = "running";
  ASSERT_TRUE(quarn::session::SaveSessionRunEvent(dir(), ev));
  ASSERT_NE(c.ReadUntil("stored_elsewhere").find("stored_elsewhere"), std::string::npos);
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(runs.Finish("run-live", "completed", ""));
  std::string raw = c.ReadUntil("event: done");
  auto frames = ParseFrames(raw);
  ASSERT_FALSE(frames.empty()) << raw;
  EXPECT_EQ(frames.back().event, "done");
  // Live events carry "n" and the stored message does not, so the filter leaves the burst.
  // Comparing with a running count catches a gap, a repeat and a swap; the final check for 50
  // catches a missing tail.
  int next = 0;
  for (const auto& f : frames) {
    if (f.event == "transcript" && f.data.contains("n")) {
      EXPECT_EQ(f.data["n"], next++);
    }
  }
  EXPECT_EQ(next, 50);
}

TEST_F(SessionStreamTest, RequestErrorsComeBeforeTheHead) {
  Listen();
  Stored("known", 1);
  std::string post;
  {
    StreamClient c(http_->Address());
    c.Send("POST /api/sessions/known/stream HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    // This request does not ask for a close, so the read stops at the end of the head; ReadAll
    // might wait for the time-out here.
    post = c.ReadUntil("\r\n\r\n");
  }
  EXPECT_NE(post.find("405"), std::string::npos) << post;
  EXPECT_NE(post.find("Content-Length: 0"), std::string::npos) << post;
  std::string missing = Stream("/api/sessions/nobody/stream");
  EXPECT_NE(missing.find("404"), std::string::npos);
  EXPECT_NE(missing.find("session not found"), std::string::npos);
}

TEST_F(SessionStreamTest, ADatabaseReadFailureIsOneErrorFrame) {
  Listen();
  Stored("broken", 2);
  // A real fault: the table the replay reads after the transcript is gone.
  auto db = dao::OpenRootDB(dir());
  ASSERT_TRUE(db);
  // Renaming the table makes the read fail inside the database, while the transcript table stays
  // readable.
  ASSERT_TRUE(db->Exec("ALTER TABLE session_run_events RENAME TO moved_away", {}));
  auto frames = ParseFrames(Stream("/api/sessions/broken/stream"));
  // Both messages are already sent when the read of run events fails. The status line is gone by
  // then, so the failure travels as a third frame, and no "done" follows it.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].event, "error");
  EXPECT_EQ(frames[2].data["errorInfo"]["messageKey"], "run.error.persistence");
  EXPECT_EQ(frames[2].data["errorInfo"]["retryMode"], "reconcile");
  EXPECT_EQ(frames[2].data["errorInfo"]["retryable"], true);
}

TEST_F(SessionStreamTest, WebSocketGreetingSubscriptionsAndErrors) {
  Listen();
  Stored("ws", 3, 1);
  auto conn = Dial();
  ASSERT_TRUE(conn) << conn.error().message();
  auto& c = **conn;
  ASSERT_TRUE(c.WriteText(R"({"type":"hello","clientId":"tab-1"})", 5s));
  EXPECT_EQ(ReadJSON(c), (ordered_json{{"type", "ready"}, {"protocol", 1}, {"clientId", "tab-1"}}));
  ASSERT_TRUE(c.WriteText(R"({"type":"hello"})", 5s));
  // A hello without a client id is answered with an empty string, not with an error or a missing
  // key.
  EXPECT_EQ(ReadJSON(c)["clientId"], "");
  ASSERT_TRUE(c.WriteText(R"({"type":"dance"})", 5s));
  EXPECT_EQ(ReadJSON(c),
            (ordered_json{{"type", "error"}, {"error", "unknown websocket message type"}}));

  // A cursor past the first message: two transcript entries, the run event, the snapshot.
  auto first = quarn::session::ListSessionMessagesAfter(dir(), "ws", 0, 1);
  ASSERT_TRUE(first && first->size() == 1);
  // Only the transcript position is given. The other two count as 0, which is why the run event is
  // still replayed.
  ordered_json cursor = {{"entrySeq", (*first)[0].Seq}};
  ordered_json one = {{"sessionId", "ws"}, {"cursor", cursor}};
  ordered_json subscribe = {{"type", "subscribe"}, {"subscriptions", ordered_json::array({one})}};
  std::string sub = WriteJSON(subscribe);
  ASSERT_TRUE(c.WriteText(sub, 5s));
  std::vector<ordered_json> got;
  // Five replies to one subscribe: messages 1 and 2, the run event, the runtime snapshot and the
  // confirmation. The confirmation comes last, so a client knows the replay is over.
  for (int i = 0; i < 5; ++i) got.push_back(ReadJSON(c));
  EXPECT_EQ(got[0]["stream"], "transcript");
  EXPECT_EQ(got[0]["data"]["message"]["content"], "message 1");
  EXPECT_EQ(got[1]["data"]["message"]["content"], "message 2");
  EXPECT_EQ(got[2]["stream"], "run");
  EXPECT_EQ(got[2]["event"], "started");
  EXPECT_EQ(got[3]["stream"], "runtime");
  EXPECT_EQ(got[4], (ordered_json{{"type", "subscribed"}, {"sessionId", "ws"}}));

  // Subscribing again replaces the subscription: a live event arrives once. An event numbered
  // before the subscription is skipped.
  auto b = server().getEventBroker();
  // Shows that the first subscription delivers live events, and gives the session a current number
  // that the skip check below can reuse.
  b->PublishTranscriptEvent("ws", "r", {{"n", -1}});
  EXPECT_EQ(ReadJSON(c)["data"], (ordered_json{{"n", -1}}));
  // The high cursor leaves no records to replay, so only the snapshot and the confirmation come
  // before live events.
  ASSERT_TRUE(c.WriteText(
      R"({"type":"subscribe","subscriptions":[{"sessionId":"ws","cursor":{"entrySeq":999999,"runSeq":999999}}]})",
      5s));
  EXPECT_EQ(ReadJSON(c)["stream"], "runtime");
  EXPECT_EQ(ReadJSON(c)["type"], "subscribed");
  // This event is given a number that was already reached before the new subscription, so it must
  // be skipped. The next publish gets a fresh number, and "n": 1 has to be the first event read.
  b->Publish({"ws", "r", "transcript", "old", b->CurrentSeq("ws"), {{"n", 0}}});
  b->PublishTranscriptEvent("ws", "r", {{"n", 1}});
  auto live = ReadJSON(c);
  EXPECT_EQ(live["data"], (ordered_json{{"n", 1}})) << live;
  EXPECT_EQ(live["seq"], b->CurrentSeq("ws"));
  // The hello serves as a fence: if the replaced subscription were still delivering, a second copy
  // of the live event would be read here in place of the answer.
  ASSERT_TRUE(c.WriteText(R"({"type":"hello","clientId":"after"})", 5s));
  EXPECT_EQ(ReadJSON(c)["clientId"], "after") << "the live event came once";

  // An unknown session is confirmed and followed.
  ASSERT_TRUE(c.WriteText(R"({"type":"subscribe","subscriptions":[{"sessionId":"later"}]})", 5s));
  // Unlike for the stored session, no runtime snapshot comes before the confirmation.
  EXPECT_EQ(ReadJSON(c), (ordered_json{{"type", "subscribed"}, {"sessionId", "later"}}));
  b->PublishTranscriptEvent("later", "", {{"n", 2}});
  EXPECT_EQ(ReadJSON(c)["sessionId"], "later");

  // This has to stay the last step because it ends the connection. A valid JSON message of an
  // unknown type, as sent above, gets an error reply and leaves it open.
  ASSERT_TRUE(c.WriteText("not json", 5s));
  EXPECT_FALSE(c.Read()) << "a frame that is no JSON ends the connection";
}

// A follower driven through the ws package (testsupport/serve/run_socket_reader.mjs): its
// output lines as they come, its stdin for "pause" and "resume".
class NodeFollower {
 public:
  NodeFollower(const std::string& addr, const std::string& session) {
    auto peers = testsupport::AreaSourceDir() / "../../../testsupport/serve";
    EXPECT_TRUE(std::filesystem::exists(peers / "node_modules/ws")) << "run scripts/setup";
    ProcessOptions o;
    o.argv = {"node", (peers / "run_socket_reader.mjs").string(), "ws://" + addr + "/ws/runs",
              "http://" + addr, session};
    ProcessStreams streams;
    streams.stdin_mode = Stdio::kPipe;
    // Both output streams go into one buffer, so an error printed by node appears in the failure
    // messages that quote Output().
    streams.on_stdout = [this](std::string_view s) { append(s); };
    streams.on_stderr = [this](std::string_view s) { append(s); };
    auto started = Process::Start(Context::Background(), o, streams);
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    // When the start fails process_ stays null: Tell then returns false and WaitFor runs into its
    // limit.
    if (started) process_ = std::move(*started);
  }
  // The process goes first, while the mutex, the condition variable and the buffer its output
  // callbacks use still exist.
  ~NodeFollower() { process_.reset(); }
  bool Tell(std::string_view line) {
    return process_ && bool(process_->WriteStdin(std::string(line) + "\n"));
  }
  // Searches all output so far, so a text printed earlier counts at once. Wait for a text that
  // only the awaited step can have printed. False means the limit passed.
  bool WaitFor(std::string_view text, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos; });
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // The last line holding `step`, parsed.
  ordered_json Step(std::string_view step) {
    std::string want = "\"step\":\"" + std::string(step) + "\"";
    ordered_json found;
    std::istringstream lines(Output());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(want) == std::string::npos) continue;
      if (auto d = ParseJSON(line)) found = *d;
    }
    return found;
  }

 private:
  void append(std::string_view s) {
    {
      std::lock_guard lock(mu_);
      out_.append(s);
    }
    // Notifying after the lock is released lets the woken waiter take the mutex at once.
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::unique_ptr<Process> process_;
};

// Through the ws package: an event numbered before the subscription is not forwarded; a
// follower that stops reading during a stream is disconnected, while one that reads keeps
// every event.
TEST_F(SessionStreamTest, WebSocketSkipRuleAndAReaderThatStopsThroughTheWsPackage) {
  Listen();
  Stored("wsp", 1);
  auto b = server().getEventBroker();
  auto reading = Dial();
  ASSERT_TRUE(reading) << reading.error().message();
  ASSERT_TRUE(
      (*reading)->WriteText(R"({"type":"subscribe","subscriptions":[{"sessionId":"wsp"}]})", 5s));
  // The replay and the snapshot are read off here, so that the counting thread starts with live
  // events.
  for (;;) {
    auto m = ReadJSON(**reading);
    ASSERT_FALSE(m.is_null());
    if (m["type"] == "subscribed") break;
  }
  // Written by the reader thread and polled by the test thread, hence atomic.
  std::atomic<int> read_live{0};
  std::jthread reader([&] {
    while (auto m = (*reading)->Read()) {
      if (m->find("\"session_event\"") != std::string::npos) ++read_live;
    }
  });
  // A failed assertion returns early: the socket is shut first, so the reader's join ends.
  struct ShutFirst {
    websocket::Conn& conn;
    ~ShutFirst() { conn.CloseTransport(); }
  } shut_first{**reading};

  // The session has numbered events before the follower comes.
  b->PublishTranscriptEvent("wsp", "r", {{"n", "before"}});
  NodeFollower node(http_->Address(), "wsp");
  ASSERT_TRUE(node.WaitFor("\"subscribed\"")) << node.Output();
  // The number reused for "old" must be a real one that was taken before the node follower
  // subscribed.
  ASSERT_GT(b->CurrentSeq("wsp"), 0);
  b->Publish({"wsp", "r", "transcript", "old", b->CurrentSeq("wsp"), {{"n", "old"}}});
  b->PublishTranscriptEvent("wsp", "r", {{"n", "new"}});
  ASSERT_TRUE(node.WaitFor("\"n\":\"new\"")) << node.Output();
  EXPECT_EQ(node.Output().find("\"n\":\"old\""), std::string::npos) << node.Output();
  // Step returns the last matching line, which is the "new" event, and that event took the
  // session's latest number.
  EXPECT_EQ(node.Step("event")["seq"], b->CurrentSeq("wsp"));

  ASSERT_TRUE(node.Tell("pause"));
  ASSERT_TRUE(node.WaitFor("\"paused\"")) << node.Output();
  // Bursts the reading client takes whole, until the stopped one has lost its connection.
  const std::string text(4096, 'x');
  // "before", "old" and "new". The reading client subscribed before the session had numbered
  // events, so "old" is not behind its subscription and is counted, although the node follower
  // must not see it.
  int published = 3;
  // A burst carries 50 texts of 4096 bytes, about 200 KB, which piles up for the client that does
  // not read. The loop ends when only one subscriber is left, or after 2000 bursts.
  for (int burst = 0; burst < 2000 && b->ActiveSubscriberCount("wsp") > 1; ++burst) {
    for (int i = 0; i < 50; ++i) b->PublishTranscriptEvent("wsp", "r", {{"n", i}, {"text", text}});
    published += 50;
    // Waiting up to 60 seconds for the reading client before the next burst keeps it from falling
    // behind and being disconnected like the stopped one.
    for (int i = 0; i < 6000 && read_live < published; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(read_live, published) << "the reading client fell behind";
  }
  EXPECT_EQ(b->ActiveSubscriberCount("wsp"), 1u) << "the stopped reader is still subscribed";
  ASSERT_TRUE(node.Tell("resume"));
  ASSERT_TRUE(node.WaitFor("\"closed\"")) << node.Output();
  // The stopped follower must have missed events; an equal count would mean that it was not cut
  // off in mid-stream.
  EXPECT_LT(node.Step("closed")["live"].get<int>(), published);
  b->PublishTranscriptEvent("wsp", "r", {{"n", "last"}});
  // Waits for one event more than were published in the bursts, which proves that the other
  // client's disconnection left this connection alone.
  for (int i = 0; i < 6000 && read_live <= published; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_live, published + 1) << "the reading client keeps its connection";
}

TEST_F(SessionStreamTest, WebSocketOriginTable) {
  Listen([](config::Config& cfg) {
    cfg.auth.enabled = true;
    cfg.auth.tokens = {"tok-ws"};
    cfg.cors.allowOrigins = {"http://listed.example"};
  });
  // Sends exactly the given headers, whereas the fixture's Dial adds an Origin on its own. That
  // makes the row with no headers possible.
  auto dial = [&](std::vector<std::pair<std::string, std::string>> headers) {
    websocket::DialOptions o;
    o.headers = std::move(headers);
    return bool(
        websocket::Conn::Dial(Context::Background(), "ws://" + http_->Address() + "/ws/runs", o));
  };
  EXPECT_TRUE(dial({{"Origin", "http://" + http_->Address()}}));
  EXPECT_TRUE(dial({{"Origin", "http://listed.example"}}));
  EXPECT_FALSE(dial({{"Origin", "http://foreign.example"}}));
  EXPECT_FALSE(dial({{"Origin", "not a url"}}));
  // With auth on, a client without an Origin needs the token: no header and a wrong token are both
  // refused, while the right token is enough by itself.
  EXPECT_FALSE(dial({}));
  EXPECT_FALSE(dial({{"Authorization", "Bearer wrong"}}));
  EXPECT_TRUE(dial({{"Authorization", "Bearer tok-ws"}}));
}

TEST_F(SessionStreamTest, RunsAPIAnswersWithoutARun) {
  Listen();
  Stored("runs", 0);
  auto call = [&](const std::string& method, const std::string& path,
                  const std::string& extra = "") {
    StreamClient c(http_->Address());
    // The explicit zero length tells the server that no body follows, whatever the method.
    c.Send(method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra +
           "Content-Length: 0\r\n\r\n");
    return c.ReadAll();
  };
  EXPECT_NE(call("GET", "/api/runs/").find("run_id_required"), std::string::npos);
  EXPECT_NE(call("GET", "/api/runs/none").find("run_not_found"), std::string::npos);
  // The method is checked before the run is looked up: the run does not exist, yet the answer is
  // 405 and not run_not_found.
  std::string cancel_get = call("GET", "/api/runs/none/cancel");
  EXPECT_NE(cancel_get.find("405"), std::string::npos);
  EXPECT_NE(cancel_get.find("Content-Length: 0"), std::string::npos);
  EXPECT_NE(call("DELETE", "/api/runs/none").find("405"), std::string::npos);
  // The key is checked before the run as well. The same unknown run gives idempotency_key_required
  // without the header and run_not_found with it.
  EXPECT_NE(call("POST", "/api/runs/none/retry").find("idempotency_key_required"),
            std::string::npos);
  EXPECT_NE(call("POST", "/api/runs/none/retry", "Idempotency-Key: k\r\n").find("run_not_found"),
            std::string::npos);
}

TEST(RunsAPIRecordsTest, ViewAndRetryRecords) {
  quarn::session::SessionRun row;
  row.ID = "r1";
  row.SessionID = "s1";
  row.IntentID = "i1";
  row.Status = "failed";
  row.Error = "provider returned 503 service unavailable";
  auto view = runAPIResponse("", row);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["attempt"], 1) << "a stored attempt of 0 shows as 1";
  // A start time that was not set is shown as the zero time, while an unset finish time leaves its
  // key out.
  EXPECT_EQ((*view)["startedAt"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(view->contains("finishedAt"));
  EXPECT_EQ((*view)["errorInfo"]["runId"], "r1");
  EXPECT_EQ((*view)["errorInfo"]["intentId"], "i1");
  EXPECT_NE((*view)["errorInfo"]["retryMode"], "automatic");
  // The leading space and the capital in " Expired" show that the status is trimmed and compared
  // without regard to case; both spellings of "canceled" count.
  for (std::string s : {"failed", " Expired", "canceled", "cancelled", "timed_out", "incomplete"}) {
    EXPECT_TRUE(retryableRunStatus(s)) << s;
  }
  for (std::string s : {"completed", "running", ""}) EXPECT_FALSE(retryableRunStatus(s)) << s;
  auto none = retryErrorInfo(nullptr);
  EXPECT_EQ(none.Code, "retry_unavailable");
  // Stored error info takes precedence over the row's error text. It holds no run id, so that is
  // filled in from the row.
  row.ErrorInfo = R"({"code":"stored_code","retryMode":"user","retryable":true})";
  auto stored = retryErrorInfo(&row);
  EXPECT_EQ(stored.Code, "stored_code");
  EXPECT_EQ(stored.RunID, "r1");
}

TEST(ExternalRelayTest, ReconciliationTable) {
  auto assistant = [](std::string text) {
    SessionMessageEntry e;
    e.Role = "assistant";
    e.Content = std::move(text);
    return std::vector<SessionMessageEntry>{e};
  };
  struct Case {
    std::vector<SessionMessageEntry> before;
    std::string final_text, want_content, want_delta;
  };
  // The rule is by prefix. If the final text extends what was streamed, only the rest is sent:
  // "All " and "All done." give "done.". If the streamed text already begins with the final one,
  // it is kept and nothing is sent. If the two differ, the final text is the last entry and is
  // sent whole. An empty final text changes nothing.
  const Case cases[] = {
      {{}, "All done.", "All done.", "All done."},
      {assistant("All "), "All done.", "All done.", "done."},
      {assistant("All done."), "All done.", "All done.", ""},
      {assistant("All done. More"), "All done.", "All done. More", ""},
      {assistant("Something else"), "All done.", "All done.", "All done."},
      {assistant("x"), "", "x", ""},
  };
  for (const auto& c : cases) {
    auto [after, delta] = reconcileExternalAssistantResult(c.before, "a1", c.final_text);
    ASSERT_FALSE(after.empty()) << c.final_text;
    EXPECT_EQ(after.back().Content, c.want_content);
    EXPECT_EQ(delta, c.want_delta);
  }
  auto status = externalSubAgentStatusEntry("a1", "error", "boom");
  // The id is built from agent, status and message, so the same report gives the same id again.
  EXPECT_EQ(status.ID, "a1:status:error:boom");
  EXPECT_TRUE(status.IsError);
}

TEST_F(SessionStreamTest, RelayedSubAgentsArePublishedListedAndBounded) {
  Server& srv = server();
  Stored("relay", 0);
  // Subscribed before the first publish, so that the queue read below holds the events from the
  // start.
  auto sub = srv.getEventBroker()->SubscribeWithResync("relay");
  agent::Event delta;
  delta.AgentID = "a1";
  delta.Type = agent::EventType::kTextDelta;
  delta.TextDelta = "Hel";
  PublishExternalSubAgentEvent(srv, "relay", delta);
  delta.TextDelta = "lo";
  PublishExternalSubAgentEvent(srv, "relay", delta);
  agent::Event fin;
  fin.AgentID = "a1";
  fin.Type = agent::EventType::kRunFinished;
  fin.Status = "success";
  // The final text repeats what was streamed: "Hel" and "lo" are already out, so only " world" is
  // published as text.
  fin.StatusMessage = "Hello world";
  PublishExternalSubAgentEvent(srv, "relay", fin);
  PublishExternalSubAgentEvent(srv, "relay", delta);  // late: changes nothing
  // An event without an agent id belongs to no sub-agent and is dropped.
  agent::Event nobody = delta;
  nobody.AgentID = "";
  PublishExternalSubAgentEvent(srv, "relay", nobody);

  std::vector<ordered_json> published;
  while (auto ev = sub->TryRecv()) published.push_back(ev->Data);
  // Two deltas, the missing rest of the final text and the status. The late delta and the one
  // without an agent add nothing.
  ASSERT_EQ(published.size(), 4u);
  EXPECT_EQ(published[0]["message"]["content"], "Hel");
  EXPECT_EQ(published[1]["message"]["content"], "lo");
  EXPECT_EQ(published[2]["message"]["content"], " world");
  EXPECT_EQ(published[3]["type"], "subagent_status");
  EXPECT_EQ(published[3]["message"]["content"], "done");
  EXPECT_FALSE(published[3]["message"].contains("summary"));

  auto [entries, found] = externalSubAgentTranscript(srv, "relay", "a1");
  ASSERT_TRUE(found);
  // The three pieces of text were merged into one assistant entry; the second entry is the status.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ID, "a1:assistant:0");
  EXPECT_EQ(entries[0].Content, "Hello world");
  EXPECT_FALSE(externalSubAgentTranscript(srv, "relay", "nobody").second);
  auto listed = srv.GetSessionSubAgents("relay");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Status, "done");
  EXPECT_EQ((*listed)[0].LastResponse, "Hello world");

  // Caps: sub-agents per session (finished ones first) and entries per transcript.
  for (size_t i = 0; i < kExternalSubAgentsPerSession + 10; ++i) {
    agent::Event e;
    e.AgentID = "bulk-" + std::to_string(i);
    e.Type = agent::EventType::kToolCall;
    e.ToolName = "read";
    PublishExternalSubAgentEvent(srv, "relay", e);
  }
  EXPECT_EQ(externalSubAgents(srv, "relay").size(), kExternalSubAgentsPerSession);
  EXPECT_FALSE(externalSubAgentTranscript(srv, "relay", "a1").second)
      << "the finished sub-agent went first";
  // Five entries over the cap. The last name published, "t" plus the cap plus 4, must still be at
  // the end: the newest entries are kept.
  for (size_t i = 0; i < kExternalSubAgentTranscriptEntries + 5; ++i) {
    agent::Event e;
    e.AgentID = "long";
    e.Type = agent::EventType::kToolCall;
    e.ToolName = "t" + std::to_string(i);
    PublishExternalSubAgentEvent(srv, "relay", e);
  }
  auto [long_entries, long_found] = externalSubAgentTranscript(srv, "relay", "long");
  ASSERT_TRUE(long_found);
  EXPECT_EQ(long_entries.size(), kExternalSubAgentTranscriptEntries);
  EXPECT_EQ(long_entries.back().ToolName,
            "t" + std::to_string(kExternalSubAgentTranscriptEntries + 4));
  forgetExternalSubAgents(srv, "relay");
  EXPECT_TRUE(externalSubAgents(srv, "relay").empty());
  sub->Cancel();
}

}  // namespace
}  // namespace quarn::serve::openaiapi
