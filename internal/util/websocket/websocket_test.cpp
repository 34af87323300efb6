/*
 * Tests the client and server sides against each other in one process over loopback: a peer thread
 * accepts one connection and plays a scripted server, while the test body dials it. The cases
 * cover echoed messages, both directions of closing, the write deadline, the size limit and the
 * ways a dial can fail.
 */
#include "internal/util/websocket/websocket.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

namespace quarn::websocket {
namespace {
using namespace std::chrono_literals;

// A listener whose first connection is handled by `serve` on a thread of its own.
struct OnePeer {
  // Already listening when the constructor starts the thread, so a test may dial before Accept
  // runs; the system queues the connection.
  std::unique_ptr<Listener> listener = Listener::Listen().value();
  std::thread thread;
  template <class Fn>
  explicit OnePeer(Fn serve) {
    thread = std::thread([this, serve] {
      auto conn = listener->Accept(Context::Background());
      if (conn) serve(**conn);
    });
  }
  // Waits for serve to return, so a test has to end the connection or release the peer first. A
  // Conn declared after the OnePeer is destroyed before it, which ends a peer that waits in Read.
  ~OnePeer() { thread.join(); }
};

TEST(WebSocket, TextMessagesBothWaysWithTheDialHeaders) {
  std::string target;
  HeaderList headers;
  OnePeer peer([&](Conn& conn) {
    target = conn.request_target();
    headers = conn.request_headers();
    // Ends when the client's close frame makes Read fail.
    while (auto msg = conn.Read()) {
      if (!conn.WriteText("echo:" + *msg, 1s)) break;
    }
  });
  DialOptions options;
  options.headers = {{"User-Agent", "probe/1"}};
  auto conn = Conn::Dial(Context::Background(), peer.listener->url("/devtools/page/1"), options);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->WriteText("hello", 1s));
  // The peer's Read answers the ping by itself and the client's Read passes over the pong, so the
  // echoes below still come in order.
  ASSERT_TRUE((*conn)->WritePing(1s));
  // 3 MiB, well under the default limit of 16 MiB.
  std::string big(3 << 20, 'x');
  ASSERT_TRUE((*conn)->WriteText(big, 5s));
  EXPECT_EQ((*conn)->Read().value(), "echo:hello");
  EXPECT_EQ((*conn)->Read().value(), "echo:" + big);
  ASSERT_TRUE((*conn)->WriteClose(1000, "", 1s));
  auto after = (*conn)->Read();
  ASSERT_FALSE(after);
  (*conn)->CloseTransport();
  conn->reset();
  EXPECT_EQ(target, "/devtools/page/1");
  bool has_agent = false;
  for (const auto& [name, value] : headers) {
    EXPECT_NE(name, "Origin");
    if (name == "User-Agent") has_agent = value == "probe/1";
  }
  EXPECT_TRUE(has_agent);
}

TEST(WebSocket, PeerCloseCodeIsToldApartFromOtherEnds) {
  // The Read after the close frame keeps the transport open until the client has answered;
  // returning at once would destroy the connection.
  OnePeer peer([](Conn& conn) {
    (void)conn.WriteClose(1011, "internal", 1s);
    (void)conn.Read();
  });
  auto conn = Conn::Dial(Context::Background(), peer.listener->url()).value();
  auto msg = conn->Read();
  ASSERT_FALSE(msg);
  EXPECT_TRUE(IsError(msg.error(), kPeerClosed));
  ASSERT_NE(msg.error().As<CloseFrame>(), nullptr);
  EXPECT_EQ(msg.error().As<CloseFrame>()->code, 1011);
  EXPECT_EQ(msg.error().message(), "websocket: close 1011: internal");
}

TEST(WebSocket, LocalCloseEndsAWaitingRead) {
  // The peer sends nothing, so only the local close can end the client's Read.
  OnePeer peer([](Conn& conn) { (void)conn.Read(); });
  auto conn = Conn::Dial(Context::Background(), peer.listener->url()).value();
  std::thread closer([&] {
    // Gives Read time to start waiting.
    std::this_thread::sleep_for(50ms);
    conn->CloseTransport();
  });
  auto msg = conn->Read();
  closer.join();
  ASSERT_FALSE(msg);
  EXPECT_TRUE(IsError(msg.error(), kConnClosed));
  EXPECT_FALSE(conn->WriteText("late", 1s));
}

TEST(WebSocket, AWriteThePeerDoesNotTakeEndsAtItsDeadlineWhileAReadWaits) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // The peer holds the connection open without reading, which lets the socket buffers fill up.
  OnePeer peer([released](Conn&) { released.wait(); });
  auto conn = Conn::Dial(Context::Background(), peer.listener->url()).value();
  std::optional<Result<std::string>> read;
  // A waiting Read gives up the connection's lock; if it did not, the write below would time out
  // without sending anything.
  std::thread reader([&] { read = conn->Read(); });
  // Far more than the socket buffers hold, so the write can only end by its deadline.
  std::string big(std::size_t{64} << 20, 'z');
  auto start = std::chrono::steady_clock::now();
  auto written = conn->WriteText(big, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the peer is released, so only the timed-out write can have woken the Read.
  reader.join();
  release.set_value();
  ASSERT_FALSE(written);
  EXPECT_TRUE(IsError(written.error(), kTimeout)) << written.error().message();
  // The lower bound leaves some slack under the 300 ms limit; the upper one only has to catch a
  // hang.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(*read);  // the timed-out write closed the transport under the waiting read
  EXPECT_FALSE(conn->WriteText("late", 1s));
}

TEST(WebSocket, MessagesPastTheLimitFail) {
  OnePeer peer([](Conn& conn) {
    (void)conn.WriteText(std::string(2048, 'y'), 1s);
    (void)conn.Read();
  });
  DialOptions options;
  // Half the size of the 2048 bytes that the peer sends.
  options.max_message_size = 1024;
  auto conn = Conn::Dial(Context::Background(), peer.listener->url(), options).value();
  auto msg = conn->Read();
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().message(), "message too big");
}

TEST(WebSocket, DialFailures) {
  auto listener = Listener::Listen().value();
  std::string url = listener->url();
  // Nothing accepts the upgrade: the handshake limit ends the dial.
  DialOptions quick;
  // The system completes the TCP connection from the listen queue, so this limit runs out while
  // waiting for the handshake's answer.
  quick.handshake_timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto stalled = Conn::Dial(Context::Background(), url, quick);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(IsError(stalled.error(), kTimeout)) << stalled.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    // Long before the default handshake limit of 10 seconds, so the cancel has to be what ends
    // this dial.
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto canceled = Conn::Dial(ctx, url);
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(IsError(canceled.error(), kCanceled)) << canceled.error().message();

  // Frees the port, so the next connect is refused instead of queued.
  listener.reset();
  auto refused = Conn::Dial(Context::Background(), url);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "connection refused");

  EXPECT_EQ(Conn::Dial(Context::Background(), "http://127.0.0.1:1/").error().message(),
            "unsupported scheme in \"http://127.0.0.1:1/\"");
}

}  // namespace
}  // namespace quarn::websocket
