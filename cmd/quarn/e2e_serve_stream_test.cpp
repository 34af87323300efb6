// Following runs of the built `quarn serve`: a session's event stream over plain HTTP during a
// run (with a reconnect in the middle), the run WebSocket, and the runs API's view, cancel and
// retry, against a loopback provider whose answers the test steps through.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "cmd/quarn/e2e_fixture.hpp"
#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "internal/db/cache.hpp"
#include "internal/session/event_pages.hpp"
#include "internal/session/paging.hpp"
#include "internal/util/http.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "internal/util/websocket/websocket.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using namespace std::chrono_literals;
namespace ts = testsupport;

// A raw follower of a stream, reading what arrives as it arrives (as `curl -N` does).
class StreamFollower {
 public:
  // The request goes out in one piece with the bearer token. `extra` must hold whole header lines,
  // each ending in \r\n, because the blank line that ends the head is appended straight after it.
  // The one-second receive timeout lets WaitFor come back from a silent stream and look at its
  // deadline.
  StreamFollower(int port, const std::string& path, const std::string& extra) {
    fd_ = ConnectLoopback(port, {.receive_timeout = 1s});
    connected_ = fd_ >= 0;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      std::string(kToken) + "\r\n" + extra + "\r\n";
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~StreamFollower() { Close(); }
  void Close() {
    // Resetting the descriptor makes a second Close harmless: the tests close followers by hand
    // and the destructor closes again, by which time the number could belong to another socket.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads until `marker` shows up, the server closes, or `limit` passes.
  bool WaitFor(std::string_view marker, std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[8192];
    // The search covers everything received so far, so a marker that came in before the call
    // matches at once, and one split over two reads matches once its second part is in. A receive
    // that times out returns -1, changes nothing and goes round again, so the limit can be overrun
    // by about a second.
    while (got_.find(marker) == std::string::npos && !closed_) {
      if (std::chrono::steady_clock::now() > until) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) closed_ = true;
      if (n > 0) got_.append(buf, static_cast<size_t>(n));
    }
    // The buffer is searched once more because the last bytes and the close may both have come in;
    // a marker received before the close still counts.
    return got_.find(marker) != std::string::npos;
  }
  bool WaitClosed(std::chrono::seconds limit = 60s) {
    // The marker holds raw 0x01 bytes, which JSON text must escape, so it is not expected in a
    // stream. The wait therefore ends only at the server's close or at the limit, and closed_
    // tells the two apart.
    WaitFor("\x01never\x01", limit);
    return closed_;
  }
  const std::string& got() const { return got_; }
  bool connected() const { return connected_; }

  // (event, id, data) of each whole frame so far.
  struct Frame {
    // A field stays empty, and data stays null, when the frame has no such line or its data is not
    // valid JSON.
    std::string event, id;
    ordered_json data;
  };
  // Parses the whole buffer afresh on each call and consumes nothing, so it can be called at any
  // time. Frames start after the response head and end at an empty line; a frame still on its way
  // has no "\n\n" yet and is left out until a later call.
  std::vector<Frame> Frames() const {
    std::vector<Frame> out;
    size_t head = got_.find("\r\n\r\n");
    if (head == std::string::npos) return out;
    std::string_view rest = std::string_view(got_).substr(head + 4);
    while (true) {
      size_t end = rest.find("\n\n");
      if (end == std::string_view::npos) break;
      std::string_view block = rest.substr(0, end);
      rest.remove_prefix(end + 2);
      Frame f;
      while (!block.empty()) {
        size_t nl = block.find('\n');
        std::string_view line = block.substr(0, nl);
        // The last line of a block has no newline, so nl is npos there. npos + 1 wraps to 0, and
        // without this case the same block would be taken again for ever.
        block = nl == std::string_view::npos ? "" : block.substr(nl + 1);
        // The offsets are the prefix lengths: "event: " is 7 characters, "id: " 4 and "data: " 6.
        if (line.starts_with("event: ")) f.event = line.substr(7);
        if (line.starts_with("id: ")) f.id = line.substr(4);
        if (line.starts_with("data: ")) {
          auto d = ParseJSON(line.substr(6));
          if (d) f.data = *d;
        }
      }
      out.push_back(std::move(f));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

// Adds to the serve fixture what following a run needs: authorized POSTs, polling of a run's
// status, and the path of the session store, which the tests read directly to compare with what
// the stream delivered.
class ServeStreamE2E : public ServeE2E {
 protected:
  std::string Sessions() const { return (tmp_ / "config" / "sessions").string(); }
  // An empty key sends no Idempotency-Key header at all. A transport failure marks the test as
  // failed and hands back a default response, so the caller carries on to its own status check.
  HttpResponse Post(std::string_view path, const std::string& body, std::string key = "") {
    HttpRequest req;
    req.method = "POST";
    req.url = URL(path);
    req.proxy = "";
    req.body = body;
    req.headers.Set("Content-Type", "application/json", true);
    req.headers.Set("Authorization", "Bearer " + std::string(kToken), true);
    if (!key.empty()) req.headers.Set("Idempotency-Key", key, true);
    req.timeouts.total = 20s;
    auto res = HttpClient::Default().Do(Context::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    return res ? *res : HttpResponse{};
  }
  static ordered_json Doc(const HttpResponse& r) {
    auto d = ParseJSON(r.body);
    // A body that is not JSON becomes a null document. Looking up a key in it with [] gives null
    // again, so a comparison with an expected code fails as a plain mismatch.
    return d ? *d : ordered_json();
  }
  std::string RunStatus(const std::string& run_id) {
    return Doc(Get("/api/runs/" + run_id, std::string(kToken))).value("status", "");
  }
  // Returns the last status seen instead of a yes or no, so a failed comparison prints where the
  // run got stuck. Another final status is not recognised as final: waiting for "completed" on a
  // run that has failed takes the full 90 seconds.
  std::string WaitRun(const std::string& run_id, std::string_view want) {
    std::string last;
    for (auto until = std::chrono::steady_clock::now() + 90s;
         std::chrono::steady_clock::now() < until && last != want;
         std::this_thread::sleep_for(100ms)) {
      last = RunStatus(run_id);
    }
    return last;
  }
  // A free session after a run: its lease is given back last.
  HttpResponse PostWhenFree(std::string_view path, const std::string& body, std::string key) {
    HttpResponse r;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      // Every attempt sends the same body and key. Only a 409 with one of the two busy codes is
      // tried again; any other answer, another 409 included, goes back at once, and after 30
      // seconds the last refusal is returned for the caller to report.
      r = Post(path, body, key);
      // On an accepted run there is no "error" member; the lookup then gives null, which equals
      // neither code.
      const auto code = Doc(r)["error"]["code"];
      if (r.status != 409 || (code != "session_run_active" && code != "session_reserved")) break;
    }
    return r;
  }
};

// The provider sends "Hel" and holds the rest until `release`. The first follower connects in that
// gap, collects a cursor and leaves; the second resumes from the cursor and reads to the end. The
// records seen on both are then compared with the session store, and last a WebSocket subscribes
// to the finished session.
TEST_F(ServeStreamE2E, AStreamFollowsARunLiveResumesFromItsCursorAndAWebSocketFollowsToo) {
  WriteTokenConfig();
  // Set by the test thread and read in the provider's handler, hence atomic.
  std::atomic<bool> release{false};
  provider_.Enqueue("POST", "/v1/chat/completions",
                    [&](const ts::RecordedRequest&, ts::ResponseWriter& w) {
                      if (!w.WriteHead(200, {{"Content-Type", "text/event-stream"}})) return;
                      w.Write(ts::TextChunk("Hel"));
                      // 900 sleeps of 100 ms cap the hold at 90 seconds, so the handler ends even
                      // if the test stops before it sets `release`.
                      for (int i = 0; i < 900 && !release; ++i) w.Sleep(100ms);
                      w.Write(ts::TextChunk("lo."));
                      w.Write(ts::Finish("stop"));
                      w.Write(ts::kUsage);
                      w.Write(ts::kDoneFrame);
                      w.Finish();
                    });
  // The queued answer above is for the run's own request; this standing one serves further
  // completion requests, such as the one for the session's title.
  provider_.On("POST", "/v1/chat/completions", ts::Answer("Title"));
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  HttpResponse run = Post("/api/sessions/web-s1/runs", R"({"message":"greet"})", "k-s1");
  ASSERT_EQ(run.status, 202) << run.body;
  const std::string run_id = Doc(run).value("runId", "");

  StreamFollower first(port_, "/api/sessions/web-s1/stream", "");
  // "Hel" coming through while the rest is still held back shows that text is passed on live and
  // not collected until the answer is complete.
  ASSERT_TRUE(first.WaitFor("Hel")) << first.got() << serve.Output();
  EXPECT_NE(first.got().find("Content-Type: text/event-stream"), std::string::npos);
  // The heartbeat at its real period, while the provider holds the answer back.
  EXPECT_TRUE(first.WaitFor("event: heartbeat", 40s)) << first.got();
  std::string cursor;
  // The last id wins, as in a browser's EventSource; frames without an id do not move the cursor.
  for (const auto& f : first.Frames()) {
    if (!f.id.empty()) cursor = f.id;
  }
  ASSERT_FALSE(cursor.empty()) << first.got();
  auto received = first.Frames();
  first.Close();

  // Releasing before the reconnect lets the answer finish with no follower attached, so the second
  // connection may get it from the store, live, or as a mix of both.
  release = true;
  StreamFollower second(port_, "/api/sessions/web-s1/stream", "Last-Event-ID: " + cursor + "\r\n");
  // The server has to end the stream by itself once the run is over; only then is it certain that
  // "done" was the last frame.
  ASSERT_TRUE(second.WaitClosed(90s)) << second.got();
  auto after = second.Frames();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().event, "done") << second.got();
  EXPECT_EQ(WaitRun(run_id, "completed"), "completed");

  // Every stored record arrived with an id over the two connections, none twice after the
  // cursor.
  std::multiset<std::string> seen_after;
  std::set<std::string> seen;
  // Names a record so that stream and store can be compared: a transcript frame with message seq 3
  // becomes "m3", a run_event with seq 4 becomes "r4". Transcript frames need their own branch
  // because their seq lies inside "message" and their first letter is not the "m" used for stored
  // messages below.
  auto key = [](const StreamFollower::Frame& f) {
    if (f.event == "transcript") return "m" + std::to_string(f.data["message"].value("seq", 0));
    return f.event.substr(0, 1) + std::to_string(f.data.value("seq", int64_t{0}));
  };
  for (const auto& f : received) {
    if (!f.id.empty()) seen.insert(key(f));
  }
  for (const auto& f : after) {
    if (f.id.empty()) continue;
    // The multiset keeps repeats within the second connection, so a record delivered twice there
    // shows a count of 2. The plain set joins both connections.
    seen_after.insert(key(f));
    seen.insert(key(f));
  }
  for (const auto& k : seen_after) EXPECT_EQ(seen_after.count(k), 1u) << k;
  std::set<std::string> stored;
  auto messages = session::ListSessionMessagesAfter(Sessions(), "web-s1", 0, 500);
  ASSERT_TRUE(messages);
  for (const auto& m : *messages) stored.insert("m" + std::to_string(m.Seq));
  auto events = session::ListSessionRunEventsAfter(Sessions(), "web-s1", 0, 0);
  ASSERT_TRUE(events);
  for (const auto& e : *events) stored.insert("r" + std::to_string(e.Seq));
  auto caps = session::ListSessionCapabilityEventsAfter(Sessions(), "web-s1", 0, 0);
  ASSERT_TRUE(caps);
  for (const auto& e : *caps) stored.insert("c" + std::to_string(e.Seq));
  // Records stored after the second stream's last replay are not the stream's to show.
  for (const auto& k : seen) EXPECT_TRUE(stored.contains(k)) << k;
  // The question was stored before the first connection; the answer arrives live.
  ASSERT_FALSE(messages->empty());
  // The oldest stored message is the question. It must have come with an id on one of the two
  // connections.
  EXPECT_TRUE(seen.contains("m" + std::to_string(messages->front().Seq)));
  // The answer reaches the resumed stream live or as its stored entry. A follower can be told
  // "done" a moment before the run's final entry is stored (the web page reloads its messages
  // after "done"), so then it must be in the store, after the cursor.
  if (second.got().find("lo.") == std::string::npos) {
    // The part of the cursor before the first dot is the entry number: "12.3" gives 12. Only
    // entries after it can hold an answer that the first connection had not covered.
    const int64_t cursor_entry = std::stoll(cursor.substr(0, cursor.find('.')));
    bool answered = false;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !answered && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      // The store is read again on each pass, since `messages` was listed earlier and may not hold
      // the final entry.
      auto now_stored = session::ListSessionMessagesAfter(Sessions(), "web-s1", cursor_entry, 500);
      ASSERT_TRUE(now_stored);
      for (const auto& m : *now_stored) {
        if (m.Message.Role != "assistant") continue;
        std::string text = m.Message.Content;
        // The text may sit in the plain content or in the content blocks, so both are joined
        // before the search.
        for (const auto& b : m.Message.Contents) text += b.Text;
        if (text.find("lo.") != std::string::npos) answered = true;
      }
    }
    EXPECT_TRUE(answered) << second.got();
  }

  // One WebSocket follows this session and one that does not exist yet.
  websocket::DialOptions o;
  // The origin has to match the server's own address; the dial at the end of this test differs
  // only in this header and is refused.
  o.headers.push_back({"Origin", "http://127.0.0.1:" + std::to_string(port_)});
  o.headers.push_back({"Authorization", "Bearer " + std::string(kToken)});
  auto ws = websocket::Conn::Dial(Context::Background(),
                                  "ws://127.0.0.1:" + std::to_string(port_) + "/ws/runs", o);
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE((*ws)->WriteText(
      R"({"type":"subscribe","subscriptions":[{"sessionId":"web-s1"},{"sessionId":"web-none"}]})",
      5s));
  std::vector<ordered_json> msgs;
  // The subscriptions are answered in the order they were sent, so the acknowledgement for
  // "web-none" comes after all that "web-s1" had to replay. The comparison is with the whole
  // object, and the cap of 64 keeps the loop finite if no such message comes.
  while (msgs.size() < 64) {
    auto m = (*ws)->Read();
    ASSERT_TRUE(m);
    msgs.push_back(*ParseJSON(*m));
    if (msgs.back() == ordered_json{{"type", "subscribed"}, {"sessionId", "web-none"}}) break;
  }
  size_t transcript = 0, runtime = 0, subscribed = 0;
  for (const auto& m : msgs) {
    if (m.value("stream", "") == "transcript") ++transcript;
    if (m.value("stream", "") == "runtime") ++runtime;
    if (m.value("type", "") == "subscribed") ++subscribed;
  }
  // The replay holds one transcript message for each message listed from the store above and a
  // single runtime message; each of the two sessions is acknowledged once, the unknown one
  // included.
  EXPECT_EQ(transcript, messages->size());
  EXPECT_EQ(runtime, 1u);
  EXPECT_EQ(subscribed, 2u);

  websocket::DialOptions foreign;
  foreign.headers.push_back({"Origin", "http://evil.example"});
  foreign.headers.push_back({"Authorization", "Bearer " + std::string(kToken)});
  // The token is the one that worked above, so the refusal comes from the origin alone.
  EXPECT_FALSE(websocket::Conn::Dial(
      Context::Background(), "ws://127.0.0.1:" + std::to_string(port_) + "/ws/runs", foreign));
  (void)db::CloseAll();
}

// The page names the session the moment its stream says "done": the run's end is told before
// the run lets the session go, and the first run's automatic title may be writing too. Each
// title is stored, under the lease of work going on the session or under its own.
TEST_F(ServeStreamE2E, ATitleSetWhenTheStreamSaysDoneIsStored) {
  WriteTokenConfig();
  provider_.On("POST", "/v1/chat/completions", ts::Answer("Done here."));
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  for (int round = 1; round <= 6; ++round) {
    const std::string title = "Title " + std::to_string(round);
    // The run's status can read "completed" while its lease is still held, so from the second
    // round on the post may have to wait. Without a key, the same message starts a new run each
    // round.
    HttpResponse run = PostWhenFree("/api/sessions/web-t/runs", R"({"message":"say hello"})", "");
    ASSERT_EQ(run.status, 202) << run.body;
    StreamFollower follow(port_, "/api/sessions/web-t/stream", "");
    ASSERT_TRUE(follow.WaitFor("event: done")) << follow.got();
    // This must stay directly after "done" and before WaitRun: waiting first would let the run
    // give the session back, and the case would be gone. Plain Post is used so that a busy answer
    // fails the test instead of being tried again.
    HttpResponse set = Post("/api/sessions/web-t/title", WriteJSON({{"title", title}}));
    EXPECT_EQ(set.status, 200) << title << ": " << set.body;
    follow.Close();
    EXPECT_EQ(WaitRun(Doc(run).value("runId", ""), "completed"), "completed");
  }
  // The filter on "manual" leaves out automatic titles, and the inner ORDER BY fixes the order in
  // which the names are joined. A lost, doubled or swapped title therefore changes the string.
  EXPECT_EQ(Query("SELECT group_concat(json_extract(data, '$.name'), ',') FROM (SELECT data "
                  "FROM entries WHERE session_id = 'web-t' AND type = 'session_info' AND "
                  "json_extract(data, '$.source') = 'manual' ORDER BY seq)"),
            "Title 1,Title 2,Title 3,Title 4,Title 5,Title 6\n");
  (void)db::CloseAll();
}

// Takes one run through view and cancel, and a second through failure and retry. The provider
// stalls the first request, answers 503 while `failing` is set, and succeeds afterwards, so the
// order of the steps decides which answer each run meets.
TEST_F(ServeStreamE2E, TheRunsAPIShowsCancelsAndRetriesARun) {
  WriteTokenConfig();
  std::atomic<bool> failing{true};
  provider_.Enqueue("POST", "/v1/chat/completions", ts::Stall());
  provider_.On("POST", "/v1/chat/completions",
               [&](const ts::RecordedRequest& r, ts::ResponseWriter& w) {
                 if (failing) {
                   w.Respond(503, R"({"error":{"message":"overloaded for the test"}})",
                             {{"Content-Type", "application/json"}});
                   return;
                 }
                 ts::Answer("Retried fine.")(r, w);
               });
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  // A running run: its view, then its cancel.
  HttpResponse run = Post("/api/sessions/web-r1/runs", R"({"message":"wait"})", "k-r1");
  ASSERT_EQ(run.status, 202) << run.body;
  const std::string stalled = Doc(run).value("runId", "");
  // The stored row stays "queued" while the agent works; the stalled provider call shows it runs.
  ASSERT_TRUE(provider_.WaitForRequests(1, 30s));
  EXPECT_EQ(RunStatus(stalled), "queued");
  // The trailing slash is deliberate: the path with it gives the same view as without.
  auto view = Doc(Get("/api/runs/" + stalled + "/", std::string(kToken)));
  EXPECT_EQ(view["id"], stalled);
  EXPECT_EQ(view["sessionId"], "web-r1");
  EXPECT_EQ(view["attempt"], 1);
  HttpResponse cancel = Post("/api/runs/" + stalled + "/cancel", "");
  EXPECT_EQ(cancel.status, 202) << cancel.body;
  EXPECT_EQ(Doc(cancel)["id"], stalled);
  // The 202 only says that the cancel was accepted; the final status follows later and has to be
  // polled for.
  EXPECT_EQ(WaitRun(stalled, "cancelled"), "cancelled") << serve.Output();
  // The route exists but takes no GET, which gives 405 even for a run that is already over.
  EXPECT_EQ(Get("/api/runs/" + stalled + "/cancel", std::string(kToken)).status, 405);

  // A failed run: retried once with the same key, then no more.
  HttpResponse bad = PostWhenFree("/api/sessions/web-r2/runs", R"({"message":"fail"})", "k-r2");
  ASSERT_EQ(bad.status, 202) << bad.body;
  const std::string failed = Doc(bad).value("runId", "");
  ASSERT_EQ(WaitRun(failed, "failed"), "failed") << serve.Output();
  // A retry needs a key and, if it has a body, valid JSON. Neither refusal uses anything up: the
  // key "r-1" sent with the broken body is accepted again below.
  EXPECT_EQ(Post("/api/runs/" + failed + "/retry", "").status, 400);
  EXPECT_EQ(Doc(Post("/api/runs/" + failed + "/retry", "[", "r-1"))["error"]["code"],
            "invalid_retry_request");
  failing = false;
  HttpResponse retry = Post("/api/runs/" + failed + "/retry", "", "r-1");
  // The server may ask for confirmation before it repeats a run. The second post then confirms
  // under the same key; both paths lead to the 202 checked below.
  if (retry.status == 409) {
    EXPECT_EQ(Doc(retry)["error"]["code"], "retry_confirmation_required") << retry.body;
    retry = Post("/api/runs/" + failed + "/retry", R"({"confirmSideEffects":true})", "r-1");
  }
  ASSERT_EQ(retry.status, 202) << retry.body;
  const std::string second = Doc(retry).value("runId", "");
  EXPECT_EQ(WaitRun(second, "completed"), "completed") << serve.Output();
  auto second_view = Doc(Get("/api/runs/" + second, std::string(kToken)));
  // A retry is a run of its own: it gets a new id, counts as attempt 2 and points back to the
  // failed run, which keeps its record.
  EXPECT_EQ(second_view["attempt"], 2);
  EXPECT_EQ(second_view["retryOf"], failed);
  // The same key returns the run it already started, marked idempotent, and starts nothing new. A
  // new key on the failed run is stale, because that run has been retried, and the completed retry
  // cannot be retried at all.
  HttpResponse again =
      Post("/api/runs/" + failed + "/retry", R"({"confirmSideEffects":true})", "r-1");
  EXPECT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(Doc(again)["runId"], second);
  EXPECT_EQ(Doc(again)["idempotent"], true);
  HttpResponse stale =
      Post("/api/runs/" + failed + "/retry", R"({"confirmSideEffects":true})", "r-2");
  EXPECT_EQ(Doc(stale)["error"]["code"], "run_retry_stale") << stale.body;
  HttpResponse done = Post("/api/runs/" + second + "/retry", "", "r-3");
  EXPECT_EQ(Doc(done)["error"]["code"], "run_not_retryable") << done.body;
  (void)db::CloseAll();
}

// Follows a run with a real EventSource client in a Node process, which prints one JSON line per
// event with the number of the connection it came on. The test reads those lines afterwards and
// compares them with the stored messages.
TEST_F(ServeStreamE2E, AnEventSourceThatLosesItsConnectionMidRunResumesWithoutAGap) {
  const std::filesystem::path peers = testsupport::AreaSourceDir() / "../../testsupport/serve";
  ASSERT_TRUE(std::filesystem::exists(peers / "node_modules/eventsource"))
      << "the test peers are missing: run bash scripts/setup (npm ci in " << peers << ")";
  WriteTokenConfig();
  std::atomic<bool> release{false};
  provider_.Enqueue("POST", "/v1/chat/completions",
                    [&](const ts::RecordedRequest&, ts::ResponseWriter& w) {
                      if (!w.WriteHead(200, {{"Content-Type", "text/event-stream"}})) return;
                      w.Write(ts::TextChunk("First half"));
                      for (int i = 0; i < 900 && !release; ++i) w.Sleep(100ms);
                      w.Write(ts::TextChunk(", second half."));
                      w.Write(ts::Finish("stop"));
                      w.Write(ts::kUsage);
                      w.Write(ts::kDoneFrame);
                      w.Finish();
                    });
  provider_.On("POST", "/v1/chat/completions", ts::Answer("Title"));
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  HttpResponse run = Post("/api/sessions/web-es/runs", R"({"message":"halves"})", "k-es");
  ASSERT_EQ(run.status, 202) << run.body;
  ASSERT_TRUE(provider_.WaitForRequests(1, 30s));

  // The follower runs on its own thread because this one has to release the second half meanwhile.
  // Its 150 seconds exceed the provider's 90-second cap, and NO_PROXY keeps a proxy set in the
  // environment out of the loopback connection.
  auto follower = std::async(std::launch::async, [&] {
    ProcessOptions o;
    o.argv = {"node", (peers / "follow_stream.mjs").string(), URL("/api/sessions/web-es/stream"),
              std::string(kToken), "halves"};
    o.extra_env = {"NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"};
    o.timeout = 150s;
    return RunProcess(Context::Background(), o);
  });
  // The answer finishes while the follower is away or back; either way nothing is lost.
  std::this_thread::sleep_for(4s);
  release = true;
  auto r = follower.get();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << r->stderr_data << r->stdout_data;

  std::set<int64_t> messages_seen;
  std::multiset<std::string> stored_on_second;
  int last_conn = 0;
  std::string last_event;
  size_t start = 0;
  for (size_t nl; (nl = r->stdout_data.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto line = ParseJSON(std::string_view(r->stdout_data).substr(start, nl - start));
    ASSERT_TRUE(line);
    const ordered_json& f = *line;
    last_conn = f["conn"].get<int>();
    last_event = f["event"].get<std::string>();
    const ordered_json& d = f["data"];
    std::string key;
    // Only a positive seq counts as a stored record; a frame without one falls back to 0 and gets
    // no key.
    if (last_event == "transcript" && d.value("type", "") == "message" &&
        d["message"].value("seq", int64_t{0}) > 0) {
      messages_seen.insert(d["message"]["seq"].get<int64_t>());
      key = "m" + std::to_string(d["message"]["seq"].get<int64_t>());
    }
    if (last_event == "run_event" && d.value("seq", int64_t{0}) > 0) {
      key = "r" + std::to_string(d["seq"].get<int64_t>());
    }
    // Repeats are counted from the second connection on, and over all later ones together, since
    // each resumes after what came before.
    if (last_conn >= 2 && !key.empty()) stored_on_second.insert(key);
  }
  // Without a second connection the check for repeats would pass on an empty set, so the reconnect
  // itself has to be shown.
  EXPECT_GE(last_conn, 2) << r->stdout_data;
  EXPECT_EQ(last_event, "done");
  auto messages = session::ListSessionMessagesAfter(Sessions(), "web-es", 0, 500);
  ASSERT_TRUE(messages);
  ASSERT_GE(messages->size(), 2u);
  // The stored question arrives by its row; the answer stored during the run arrives live.
  for (const auto& m : *messages) {
    // Only the question is required by its seq. The answer may arrive as live text, so it is
    // looked for by its words in the output below.
    if (m.Message.Role == "user") {
      EXPECT_TRUE(messages_seen.contains(m.Seq)) << "message " << m.Seq << " missing\n"
                                                 << r->stdout_data;
    }
  }
  EXPECT_NE(r->stdout_data.find("second half"), std::string::npos) << r->stdout_data;
  for (const auto& k : stored_on_second) {
    EXPECT_EQ(stored_on_second.count(k), 1u) << k << " came twice after the cursor";
  }
  (void)db::CloseAll();
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
