// Runs of another process reach the followers of `quarn serve`: a stream opened on the server
// while `quarn -P --session <id>` works in a second process on the same directory and bus port
// receives that run's transcript entries and run events, then ends with "done".
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "internal/session/lease/bus.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/json.hpp"
#include "internal/util/websocket/websocket.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/scoped_env.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using namespace std::chrono_literals;

class ServeRelayE2E : public ServeE2E {
 protected:
  void SetUp() override {
    ServeE2E::SetUp();
    if (IsSkipped()) return;
    WriteTokenConfig();
  }
  // A stored session of `n` messages, user and assistant in turn, "<prefix><i>".
  void Stored(const std::string& id, int n, const std::string& prefix) {
    auto mgr = quarn::session::Manager::New((tmp_ / "work").string(),
                                            (tmp_ / "config" / "sessions").string());
    ASSERT_TRUE(mgr->InitWithID(id));
    for (int i = 0; i < n; ++i) {
      provider::Message m;
      m.Role = i % 2 == 0 ? "user" : "assistant";
      m.Content = prefix + std::to_string(i);
      ASSERT_TRUE(mgr->AppendMessage(m));
    }
  }
  // `curl -N` on a stream: its output collected as it arrives, its end when the server closes.
  ProcessOptions Curl(const std::string& path) const {
    ProcessOptions o;
    o.argv = {"curl",   "-sN", "--max-time",
              "120",    "-H",  "Authorization: Bearer " + std::string(kToken),
              URL(path)};
    o.extra_env = {"NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"};
    o.timeout = 150s;
    return o;
  }
};

TEST_F(ServeRelayE2E, AFollowerOfTheServerSeesARunOfAnotherProcess) {
  // The print run waits at its provider until the follower is in place.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  auto answer = testsupport::Answer("relayed from the other process");
  provider_.Enqueue(
      "POST", "/v1/chat/completions",
      [&, answer](const testsupport::RecordedRequest& req, testsupport::ResponseWriter& w) {
        std::unique_lock lock(gate_mu);
        gate_cv.wait_for(lock, 90s, [&] { return open; });
        lock.unlock();
        answer(req, w);
      });
  provider_.On("POST", "/v1/chat/completions", testsupport::Answer("Relay title"));
  auto release_gate = [&] {
    {
      std::lock_guard lock(gate_mu);
      open = true;
    }
    gate_cv.notify_all();
  };

  {
    auto mgr = quarn::session::Manager::New((tmp_ / "work").string(),
                                            (tmp_ / "config" / "sessions").string());
    ASSERT_TRUE(mgr->InitWithID("relay-s"));
  }
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  ServeProcess print(Options({"-P", "--session", "relay-s", "relay this please"}));
  if (!provider_.WaitForRequests(1, 60s)) {
    release_gate();
    FAIL() << print.Output();
  }

  ServeProcess follower(Curl("/api/sessions/relay-s/stream"));
  // The stored user message comes first, with the run still going in the other process.
  bool replayed = follower.WaitForOutput("relay this please", 30s);
  EXPECT_EQ(follower.Output().find("event: done"), std::string::npos) << follower.Output();
  release_gate();
  EXPECT_TRUE(replayed) << follower.Output();

  EXPECT_TRUE(follower.WaitForOutput("relayed from the other process", 60s)) << follower.Output();
  EXPECT_TRUE(follower.WaitForOutput("event: run_event", 60s)) << follower.Output();
  EXPECT_TRUE(follower.WaitForOutput("event: done", 60s)) << follower.Output() << "\n"
                                                          << serve.Output();
  auto ended = follower.Wait(30s);
  ASSERT_TRUE(ended) << "the stream ends after done";
  EXPECT_EQ(ended->exit_code, 0) << follower.Output();
  auto printed = print.Wait(60s);
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->exit_code, 0) << print.Output();

  serve.Signal(SIGTERM);
  auto status = serve.Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << serve.Output();
}

// Two lease notifications for one session sent back to back by another process: the server
// relays the session at most twice and never twice at once. Every relay publishes the runtime
// snapshot first and then what it finds stored; the first relay after the start finds all 150
// messages, so another snapshot before the 150th entry would be a relay overlapping it.
TEST_F(ServeRelayE2E, TwoNotificationsInARowGiveAtMostTwoRelaysNeverTwoAtOnce) {
  constexpr int kMessages = 150;
  const std::string sessions = (tmp_ / "config" / "sessions").string();
  Stored("relay-pair", kMessages, "pair entry ");
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  websocket::DialOptions o;
  o.headers = {{"Authorization", "Bearer " + std::string(kToken)}};
  auto ws = websocket::Conn::Dial(Context::Background(),
                                  "ws://127.0.0.1:" + std::to_string(port_) + "/ws/runs", o);
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE(
      (*ws)->WriteText(R"({"type":"subscribe","subscriptions":[{"sessionId":"relay-pair"}]})", 5s));
  for (;;) {
    auto m = (*ws)->Read();
    ASSERT_TRUE(m) << serve.Output();
    if (m->find("\"subscribed\"") != std::string::npos) break;
  }
  // What arrives live from here: "R" for a runtime snapshot, "T" for a transcript entry.
  std::mutex mu;
  std::condition_variable cv;
  std::string seen;
  auto last_arrival = std::chrono::steady_clock::now();
  std::jthread reader([&] {
    while (auto m = (*ws)->Read()) {
      auto doc = ParseJSON(*m);
      if (!doc || doc->value("type", "") != "session_event") continue;
      std::string stream = doc->value("stream", "");
      std::lock_guard lock(mu);
      if (stream == "runtime") seen += 'R';
      if (stream == "transcript") seen += 'T';
      last_arrival = std::chrono::steady_clock::now();
      cv.notify_all();
    }
  });

  {
    testsupport::ScopedEnv port("QUARN_RUNTIME_BUS_PORT", bus_port_.c_str());
    quarn::session::lease::NotifyRuntimeStateChanged(sessions, "relay-pair", "e2e-pair");
    quarn::session::lease::NotifyRuntimeStateChanged(sessions, "relay-pair", "e2e-pair");
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 60s,
                          [&] { return std::count(seen.begin(), seen.end(), 'T') >= kMessages; }))
      << seen << "\n"
      << serve.Output();
  // A relay still to come shows within a few quiet seconds.
  while (std::chrono::steady_clock::now() - last_arrival < 3s) {
    cv.wait_for(lock, 500ms);
  }
  // A snapshot is published twice (on the runtime stream and as its stream record).
  const std::string first = "RR" + std::string(kMessages, 'T');
  EXPECT_TRUE(seen == first || seen == first + "RR") << seen;
  lock.unlock();
  (*ws)->CloseTransport();
  reader.join();

  serve.Signal(SIGTERM);
  auto status = serve.Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << serve.Output();
}

// The run WebSocket through the ws package: greetings, a subscription with a cursor (its
// replay, the runtime snapshot, "subscribed"), a second subscription that does not double the
// live events, an unknown session, an unknown type, a frame that is not JSON, and the Origin
// rules.
TEST_F(ServeRelayE2E, TheWsPackageFollowsASessionOverTheRunSocket) {
  const auto peers = testsupport::AreaSourceDir() / "../../testsupport/serve";
  ASSERT_TRUE(std::filesystem::exists(peers / "node_modules/ws")) << "run scripts/setup";
  WriteServeConfig({{"auth", {{"enabled", true}, {"tokens", {kToken}}}},
                    {"cors", {{"enabled", true}, {"allowOrigins", {"http://listed.example"}}}}});
  Stored("sock-s", 3, "socket entry ");
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  // The cursor stands after the first entry (the header is entry 1): the replay holds the two
  // after it.
  ProcessOptions o;
  o.argv = {"node",
            (peers / "run_socket.mjs").string(),
            URL(""),
            std::string(kToken),
            "sock-s",
            R"({"entrySeq":2})",
            "http://listed.example"};
  o.extra_env = {"NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"};
  o.timeout = 150s;
  auto ran = RunProcess(Context::Background(), o);
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_EQ(ran->exit_code, 0) << ran->stdout_data << ran->stderr_data;
  auto doc = ParseJSON(ran->stdout_data);
  ASSERT_TRUE(doc) << ran->stdout_data << ran->stderr_data;
  const ordered_json& got = *doc;

  EXPECT_EQ(got["origins"], ordered_json({{"same", 101},
                                          {"listed", 101},
                                          {"foreign", 403},
                                          {"missingWithToken", 101},
                                          {"missingWithoutToken", 401}}))
      << got["origins"];
  auto in_step = [&](std::string_view step) {
    std::vector<ordered_json> out;
    for (const auto& m : got["messages"]) {
      if (m.value("_step", "") == step) out.push_back(m);
    }
    return out;
  };
  auto hello = in_step("hello");
  ASSERT_EQ(hello.size(), 1u) << got;
  EXPECT_EQ(hello[0]["clientId"], "client-1");
  EXPECT_EQ(hello[0]["protocol"], 1);
  auto bare = in_step("hello-bare");
  ASSERT_EQ(bare.size(), 1u) << got;
  EXPECT_EQ(bare[0]["clientId"], "");

  // Replay after the cursor, then the snapshot, then "subscribed".
  auto sub = in_step("subscribe");
  std::vector<std::string> replayed;
  for (const auto& m : sub) {
    if (m.value("stream", "") == "transcript") {
      replayed.push_back(m["data"]["message"].dump());
    }
  }
  ASSERT_EQ(replayed.size(), 2u) << WriteJSON(ordered_json(sub));
  EXPECT_NE(replayed[0].find("socket entry 1"), std::string::npos) << replayed[0];
  EXPECT_NE(replayed[1].find("socket entry 2"), std::string::npos) << replayed[1];
  ASSERT_GE(sub.size(), 4u);
  EXPECT_EQ(sub[sub.size() - 2].value("stream", ""), "runtime") << WriteJSON(ordered_json(sub));
  EXPECT_EQ(sub.back()["type"], "subscribed");
  EXPECT_EQ(in_step("subscribe-again").back()["type"], "subscribed");

  // One live change arrives once, though the session was subscribed twice.
  EXPECT_EQ(got["patchStatus"], 200);
  std::set<int64_t> seqs;
  size_t live = 0;
  for (const auto& m : in_step("live")) {
    if (m.value("type", "") != "session_event") continue;
    ++live;
    if (m.contains("seq")) {
      EXPECT_TRUE(seqs.insert(m["seq"].get<int64_t>()).second) << "twice: " << m;
    }
  }
  EXPECT_GE(live, 1u) << got;

  auto unknown = in_step("unknown-session");
  ASSERT_FALSE(unknown.empty()) << got;
  for (const auto& m : unknown) EXPECT_NE(m.value("stream", ""), "transcript") << m;
  auto bogus = in_step("unknown-type");
  ASSERT_EQ(bogus.size(), 1u) << got;
  EXPECT_EQ(bogus[0]["error"], "unknown websocket message type");
  EXPECT_TRUE(got.value("ended", "").starts_with("closed")) << got["ended"];
  EXPECT_TRUE(in_step("not-json").empty()) << got;

  serve.Signal(SIGTERM);
  auto status = serve.Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << serve.Output();
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
