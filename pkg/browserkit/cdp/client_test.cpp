/*
 * Exercises the DevTools client against a scripted WebSocket peer on a local listener, with no
 * browser involved. Apart from the refused connection, each test writes the peer's half as a
 * lambda run on the peer's own thread, then drives the client and checks replies, errors, log text
 * or queue state. The peer is declared before the client, so the client is destroyed first; that
 * closes the connection, unblocks the script's last read and lets the peer's destructor join.
 */
#include "pkg/browserkit/cdp/client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/util/log.hpp"
#include "internal/util/websocket/websocket.hpp"

namespace quarn::cdp {
namespace {
using namespace std::chrono_literals;

// Plays the browser's side of one connection: `script` gets the accepted connection and the
// commands it reads through `next`.
class ScriptedPeer {
 public:
  using Script = std::function<void(websocket::Conn& conn)>;
  // The listener is already open when this body runs, because its member initializer comes first;
  // a client can therefore dial before the thread reaches Accept. Only one connection is taken.
  explicit ScriptedPeer(Script script) {
    thread_ = std::thread([this, script = std::move(script)] {
      auto conn = listener_->Accept(Context::Background());
      if (!conn) return;
      conn_ = std::move(*conn);
      script(*conn_);
    });
  }
  // Waits for the script to end, so a test whose client never connects would hang here on Accept.
  ~ScriptedPeer() { thread_.join(); }
  std::string url() const { return listener_->url("/devtools/page/T1"); }

  // The next command as JSON; null once the connection ended.
  static ordered_json Next(websocket::Conn& conn) {
    auto text = conn.Read();
    if (!text) return nullptr;
    return ParseJSON(*text).value();
  }
  static void Reply(websocket::Conn& conn, std::string_view text) {
    // A failed ASSERT leaves only this helper; the script goes on with its next step.
    ASSERT_TRUE(conn.WriteText(text, 1s));
  }

 private:
  std::unique_ptr<websocket::Listener> listener_ = websocket::Listener::Listen().value();
  std::unique_ptr<websocket::Conn> conn_;
  std::thread thread_;
};

std::string ReplyTo(const ordered_json& command, std::string_view result = "{}") {
  return "{\"id\":" + std::to_string(command["id"].get<int64_t>()) +
         ",\"result\":" + std::string(result) + "}";
}

TEST(CDPClient, CommandsShareOneIdCounterAndKeepTheirShape) {
  std::vector<ordered_json> seen;
  websocket::HeaderList headers;
  ScriptedPeer peer([&](websocket::Conn& conn) {
    headers = conn.request_headers();
    for (int i = 0; i < 3; ++i) {
      ordered_json command = ScriptedPeer::Next(conn);
      seen.push_back(command);
      ScriptedPeer::Reply(conn, ReplyTo(command, "{\"frameId\":\"F\"}"));
    }
    (void)conn.Read();  // until the client closes
  });
  auto client = Client::Connect(Context::Background(), peer.url()).value();
  auto first = client->Send(Context::Background(), "Page.enable");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->ID, 1);
  EXPECT_EQ(first->Result["frameId"], "F");
  auto second = client->SendToSession(Context::Background(), "Runtime.evaluate",
                                      ordered_json{{"expression", "1"}}, "S1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, 2);
  // An empty session id is still sent, as the third expected text shows, while Send leaves the
  // member out altogether.
  ASSERT_TRUE(client->SendToSession(Context::Background(), "Page.reload", std::nullopt, ""));
  EXPECT_TRUE(client->Close());
  EXPECT_TRUE(client->Close());  // later calls do nothing
  client.reset();

  // The third command was stored before its reply was written, and the client has received that
  // reply, so the list is complete here.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(WriteJSON(seen[0]), R"({"id":1,"method":"Page.enable"})");
  EXPECT_EQ(WriteJSON(seen[1]),
            R"({"id":2,"method":"Runtime.evaluate","sessionId":"S1","params":{"expression":"1"}})");
  EXPECT_EQ(WriteJSON(seen[2]), R"({"id":3,"method":"Page.reload","sessionId":""})");
  bool agent = false;
  for (const auto& [name, value] : headers) {
    EXPECT_NE(name, "Origin");
    if (name == "User-Agent") agent = value == "kwib-browser/0.1.0";
  }
  EXPECT_TRUE(agent);
}

TEST(CDPClient, ErrorRepliesBadJSONAndLateReplies) {
  log::CaptureForTest logs;
  ScriptedPeer peer([&](websocket::Conn& conn) {
    ordered_json failing = ScriptedPeer::Next(conn);
    ScriptedPeer::Reply(conn, "{\"id\":" + std::to_string(failing["id"].get<int>()) +
                                  ",\"error\":{\"code\":-32601,\"message\":\"'Page.goBack' "
                                  "wasn't found\",\"data\":\"x\"}}");
    // Reading both commands before answering makes the first reply late for certain: After.command
    // is sent only once Slow.command has timed out on the client's side.
    ordered_json slow = ScriptedPeer::Next(conn);
    ordered_json after = ScriptedPeer::Next(conn);
    // The slow command's caller has given up by now: its reply is dropped.
    ScriptedPeer::Reply(conn, ReplyTo(slow, "{\"late\":true}"));
    ScriptedPeer::Reply(conn, "{not json");
    // Valid JSON with neither id nor method is dropped without a log entry. The reply after it
    // shows that the read loop survived both odd messages.
    ScriptedPeer::Reply(conn, "{\"neither\":1}");
    ScriptedPeer::Reply(conn, ReplyTo(after, "{\"ok\":true}"));
    (void)conn.Read();
  });
  auto client = Client::Connect(Context::Background(), peer.url()).value();

  auto failed = client->Send(Context::Background(), "Page.goBack");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "CDP error -32601: 'Page.goBack' wasn't found");
  EXPECT_TRUE(IsError(failed.error(), kProtocolError));
  ASSERT_NE(failed.error().As<cdp::Error>(), nullptr);
  EXPECT_EQ(failed.error().As<cdp::Error>()->Code, -32601);

  // This context has a deadline, so Roundtrip sets no limit of its own and the error comes from
  // the context.
  auto [short_ctx, release] = Context::WithTimeout(Context::Background(), 100ms);
  auto missing = client->Send(short_ctx, "Slow.command");
  release();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), kDeadlineExceeded)) << missing.error().message();

  auto ok = client->Send(Context::Background(), "After.command");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Result["ok"], true);
  EXPECT_TRUE(client->IsConnected());
  // The read thread logs the warning before it handles the reply to After.command, so the text is
  // there without further waiting.
  EXPECT_NE(logs.Text().find("cdp: unmarshal error err="), std::string::npos) << logs.Text();
  EXPECT_NE(logs.Text().find("data=\"{not json\""), std::string::npos) << logs.Text();
}

TEST(CDPClient, CloseReleasesEveryWaiter) {
  ScriptedPeer peer([&](websocket::Conn& conn) {
    while (!ScriptedPeer::Next(conn).is_null()) {
    }
  });
  auto client = Client::Connect(Context::Background(), peer.url()).value();
  std::vector<std::string> errors(2);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&, i] {
      auto reply = client->Send(Context::Background(), "Never.answered");
      // Each thread writes only its own element, so the vector needs no lock.
      errors[i] = reply ? "answered" : reply.error().message();
    });
  }
  // Gives both waiters time to write their command; one that came after Close would report a write
  // error, which the check below does not accept.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(client->Close());
  for (auto& waiter : waiters) waiter.join();
  for (const auto& err : errors) {
    // The first text comes from a slot the read loop marked as closed, the second from a command
    // registered after that sweep.
    EXPECT_TRUE(err == "cdp: connection closed waiting for response to Never.answered" ||
                err == "cdp: connection closed")
        << err;
  }
  // Close returns without waiting for the read loop, so its end is awaited here.
  EXPECT_TRUE(client->Done().WaitFor(2s));
  EXPECT_FALSE(client->IsConnected());
  auto after = client->Send(Context::Background(), "Page.enable");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().message().starts_with("cdp: write: ")) << after.error().message();
}

TEST(CDPClient, PeerCloseCodes) {
  struct Case {
    int code;
    bool logged;
  };
  for (Case c : {Case{1000, false}, Case{1001, false}, Case{1011, true}}) {
    SCOPED_TRACE(c.code);
    log::CaptureForTest logs;
    // The client logs read errors at debug level, so the 1011 case needs that level to be
    // captured.
    log::SetLevel(log::Level::kDebug);
    {
      ScriptedPeer peer([&](websocket::Conn& conn) {
        (void)ScriptedPeer::Next(conn);
        (void)conn.WriteClose(c.code, "", 1s);
        (void)conn.Read();
      });
      auto client = Client::Connect(Context::Background(), peer.url()).value();
      auto reply = client->Send(Context::Background(), "Page.enable");
      ASSERT_FALSE(reply);
      EXPECT_TRUE(client->Done().WaitFor(2s));
      // Joins the read thread, so nothing more can be logged once the level is put back.
      client.reset();
    }
    log::SetLevel(log::Level::kInfo);
    EXPECT_EQ(logs.Text().find("cdp: read error") != std::string::npos, c.logged) << logs.Text();
  }
}

TEST(CDPClient, AFullEventQueueDropsItsOldestAndRepliesStillArrive) {
  // 4096 + 10 = 4106 events, so exactly ten are pushed out, n 0 to 9, and n 10 is the oldest left.
  constexpr int kBurst = static_cast<int>(Client::kEventQueueSize) + 10;
  ScriptedPeer peer([&](websocket::Conn& conn) {
    ordered_json command = ScriptedPeer::Next(conn);
    for (int i = 0; i < kBurst; ++i) {
      ScriptedPeer::Reply(conn, "{\"method\":\"Network.dataReceived\",\"params\":{\"n\":" +
                                    std::to_string(i) + "}}");
    }
    ScriptedPeer::Reply(conn, ReplyTo(command));
    (void)conn.Read();
  });
  auto client = Client::Connect(Context::Background(), peer.url()).value();
  // Events and reply travel in order over one connection and one read thread, so the whole burst
  // has been through the queue when Send returns.
  ASSERT_TRUE(client->Send(Context::Background(), "Network.enable"));
  EXPECT_EQ(client->Events().size(), Client::kEventQueueSize);
  EXPECT_EQ(client->Events().dropped(), 10u);
  auto oldest = client->Events().TryRecv();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->Method, "Network.dataReceived");
  EXPECT_EQ(oldest->Params["n"], 10);
}

TEST(CDPClient, ConnectFailureNamesTheURL) {
  // Opening and closing a listener yields a port where nothing listens, so the dial is refused at
  // once.
  auto listener = websocket::Listener::Listen().value();
  std::string url = listener->url("/devtools/browser/x");
  listener.reset();
  auto client = Client::Connect(Context::Background(), url);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "cdp: connect " + url + ": connection refused");
}

}  // namespace
}  // namespace quarn::cdp
