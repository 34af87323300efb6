/*
 * Checks the log hub end to end: the fixture tests publish straight into the hub and read the
 * events back as JSON through a WebSocket on a loopback server, so handler, origin check and
 * stream are all in the path. The last test drives a hub alone, without a connection. The fixture
 * uses the default options, a history of 200 and a bound of 32 per client, and the event counts in
 * its tests are chosen around those two numbers. Reading "connected" proves that the client is
 * attached.
 */
#include "internal/serve/runtime/log_hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/util/websocket/websocket.hpp"

namespace quarn::serve::runtime {
namespace {

using namespace std::chrono_literals;

// The hub's handler on a real loopback HTTP server.
class LogsOverWebSocket : public ::testing::Test {
 protected:
  // The route is registered and the socket is listening before the serving thread starts, so a
  // test can dial the address as soon as this returns.
  void SetUp() override {
    hub_ = std::make_shared<logHub>();
    mux_.Handle("/ws/logs", handleLogs(
                                hub_,
                                [] {
                                  return ordered_json{{"status", "ok"}};
                                },
                                [] { return std::vector<std::string>{"http://listed.example"}; }));
    server_ = std::make_unique<httpserver::Server>(httpserver::Options{},
                                                   [this](auto& w, auto& r) { mux_.Serve(w, r); });
    ASSERT_TRUE(server_->Listen());
    serving_ = std::jthread([this] { (void)server_->Serve(); });
  }
  // The hub closes first, which ends the log streams before the server is asked to shut down
  // within five seconds. Tests that already closed the hub are fine: a second Close finds it
  // closed and its waker joined.
  void TearDown() override {
    hub_->Close();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    (void)server_->Shutdown(ctx);
    cancel();
  }
  // An empty origin sends no Origin header at all, which the check treats differently from an
  // origin that does not match.
  Result<std::unique_ptr<websocket::Conn>> Dial(std::string origin) {
    websocket::DialOptions o;
    if (!origin.empty()) o.headers.push_back({"Origin", origin});
    return websocket::Conn::Dial(Context::Background(), "ws://" + server_->Address() + "/ws/logs",
                                 o);
  }
  // The address is the one Dial connects to, port included, so it equals the Host header of the
  // handshake.
  std::string SameOrigin() const { return "http://" + server_->Address(); }

  std::shared_ptr<logHub> hub_;
  httpserver::Mux mux_;
  std::unique_ptr<httpserver::Server> server_;
  // Declared last so that it is destroyed first: its destructor joins the thread while the server
  // it runs still exists.
  std::jthread serving_;
};

TEST_F(LogsOverWebSocket, ConnectedThenTheNewestHistoryThenLiveEvents) {
  // A client that never reads is attached first: it must hold up nobody.
  auto stalled = Dial(SameOrigin());
  ASSERT_TRUE(stalled) << stalled.error().message();
  for (int i = 0; i < 250; ++i) {
    hub_->publish("log", "line " + std::to_string(i), Time::Now(), nullptr, nullptr);
  }
  // A heartbeat goes only to clients attached at this moment and not into the ring, so the client
  // dialled next must not see it.
  hub_->publish("heartbeat", "", Time::Now(), nullptr, nullptr);

  auto conn = Dial(SameOrigin());
  ASSERT_TRUE(conn) << conn.error().message();
  auto first = (*conn)->Read();
  ASSERT_TRUE(first) << first.error().message();
  auto connected = ParseJSON(*first);
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["type"], "connected");
  EXPECT_EQ((*connected)["status"]["status"], "ok");
  // The new client starts at event 250 - 200 = 50. All 200 reach it although the bound is 32,
  // because the bound applies only once the history given on arrival has been read.
  for (int i = 50; i < 250; ++i) {
    auto msg = (*conn)->Read();
    ASSERT_TRUE(msg) << msg.error().message();
    EXPECT_EQ((*ParseJSON(*msg))["message"], "line " + std::to_string(i));
  }
  hub_->publish("config_changed", "", Time::Now(), nullptr, {{"scope", "serve"}});
  auto live = (*conn)->Read();
  ASSERT_TRUE(live);
  EXPECT_EQ(WriteJSON((*ParseJSON(*live))["data"]), R"({"scope":"serve"})");
}

TEST_F(LogsOverWebSocket, HandshakeNeedsTheSiteItselfOrAListedOrigin) {
  auto listed = Dial("http://listed.example");
  ASSERT_TRUE(listed) << listed.error().message();
  auto hello = (*listed)->Read();
  ASSERT_TRUE(hello);
  EXPECT_EQ((*ParseJSON(*hello))["type"], "connected");
  EXPECT_FALSE(Dial("http://evil.example")) << "a cross-site page";
  // Begins with the loopback address but is still refused: the host must equal Host as a whole.
  EXPECT_FALSE(Dial("http://127.0.0.1.evil.example"));
  EXPECT_FALSE(Dial("")) << "a handshake without Origin needs a bearer token";
}

TEST_F(LogsOverWebSocket, ClosingDeliversTheLastEventsThenEndsTheStream) {
  auto conn = Dial(SameOrigin());
  ASSERT_TRUE(conn) << conn.error().message();
  auto hello = (*conn)->Read();
  ASSERT_TRUE(hello);
  hub_->publish("channel_status_changed", "", Time::Now(), nullptr,
                {{"platform", "feishu"}, {"state", "disconnected"}, {"error", ""}});
  hub_->publish("channel_status_changed", "", Time::Now(), nullptr, {{"state", "stopped"}});
  // Both events may still be unread here. Closing lets the stream drain up to the newest event
  // before it ends.
  hub_->Close();
  auto disconnected = (*conn)->Read();
  ASSERT_TRUE(disconnected) << disconnected.error().message();
  EXPECT_EQ((*ParseJSON(*disconnected))["data"]["state"], "disconnected");
  auto stopped = (*conn)->Read();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(WriteJSON((*ParseJSON(*stopped))["data"]), R"({"state":"stopped"})");
  EXPECT_FALSE((*conn)->Read()) << "the stream ends after the last event";
  // A client that comes after the close is turned away at once.
  auto late = Dial(SameOrigin());
  // The upgrade comes before the hub's closed check, so the dial may succeed; the stream must then
  // end without even a "connected".
  if (late) {
    EXPECT_FALSE((*late)->Read());
  }
}

TEST_F(LogsOverWebSocket, AClientThatStopsReadingLosesOnlyItsOwnOldestEvents) {
  auto stalled = Dial(SameOrigin());
  ASSERT_TRUE(stalled) << stalled.error().message();
  auto reading = Dial(SameOrigin());
  ASSERT_TRUE(reading) << reading.error().message();
  // A failed read is recorded and yields null, so the caller's own comparison fails instead of an
  // error being dereferenced. ASSERT cannot be used here because the lambda returns a value.
  auto next = [&](websocket::Conn& c) {
    auto msg = c.Read();
    EXPECT_TRUE(msg) << msg.error().message();
    return msg ? *ParseJSON(*msg) : ordered_json();
  };
  ASSERT_EQ(next(**reading)["type"], "connected");
  // Large events fill the stalled client's socket buffers within a few rounds; each round
  // stays within the bound, so the client that reads keeps up and gets every one.
  const std::string filler(64 << 10, 'x');
  // 16 per round is half the bound of 32. The total of 192 events plus "stopped" also fits the
  // ring of 200, so a loss can come only from the per-client bound.
  constexpr int kRounds = 12, kPerRound = 16;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      hub_->publish("log", std::to_string(round * kPerRound + i) + " " + filler, Time::Now(),
                    nullptr, nullptr);
    }
    for (int i = 0; i < kPerRound; ++i) {
      auto ev = next(**reading);
      ASSERT_TRUE(ev["message"].get<std::string>().starts_with(
          std::to_string(round * kPerRound + i) + " "));
    }
  }
  hub_->publish("channel_status_changed", "", Time::Now(), nullptr, {{"state", "stopped"}});
  hub_->Close();
  EXPECT_EQ(next(**reading)["data"]["state"], "stopped");
  EXPECT_FALSE((*reading)->Read());

  // The stalled client now reads: what its socket held, a gap where it fell behind, the newest
  // events, the final "stopped", then the close.
  ASSERT_EQ(next(**stalled)["type"], "connected");
  std::vector<int> seen;
  ordered_json last;
  for (;;) {
    auto msg = (*stalled)->Read();
    if (!msg) break;
    last = *ParseJSON(*msg);
    // std::stoi stops at the space after the number, so the filler is ignored.
    if (last["type"] == "log") seen.push_back(std::stoi(last["message"].get<std::string>()));
  }
  // With 193 events published, a client that fell behind resumes no earlier than 193 - 32 = 161,
  // which still covers the last log lines and "stopped".
  EXPECT_EQ(last["data"]["state"], "stopped");
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::ranges::is_sorted(seen));
  EXPECT_LT(seen.size(), static_cast<size_t>(kRounds * kPerRound)) << "nothing was dropped";
  EXPECT_EQ(seen.back(), kRounds * kPerRound - 1) << "the newest events still arrive";
}

TEST(LogHub, HistoryIsBoundedAndHeartbeatsAreNotKept) {
  // The ring holds max(3, 2, 1) = 3, so events 0 and 1 are pushed out and "2" is the oldest left.
  // The heartbeat displaces nothing.
  logHub hub({.history = 3, .perClient = 2});
  for (int i = 0; i < 5; ++i) hub.publish("log", std::to_string(i), Time::Now(), nullptr, nullptr);
  hub.publish("heartbeat", "", Time::Now(), nullptr, nullptr);
  auto history = hub.history();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_NE(history[0].find(R"("message":"2")"), std::string::npos);
  hub.Close();
  hub.publish("log", "late", Time::Now(), nullptr, nullptr);
  EXPECT_EQ(hub.history().size(), 3u);
}

}  // namespace
}  // namespace quarn::serve::runtime
