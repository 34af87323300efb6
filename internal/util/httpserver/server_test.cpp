/*
 * Exercises the router in memory through ResponseRecorder, and the server over real loopback
 * sockets. The server tests build a Running, which binds an ephemeral port and serves on its own
 * thread, then talk to it through a raw socket, a frame-level WebSocket client or the project's
 * own WebSocket client. Handlers share atomics, promises and mutex-guarded values with the test
 * body; these are declared before the Running so that they outlive the server that refers to them.
 * Where a state can be observed, a test polls for it with a bound; where it cannot, such as a
 * request sitting in the queue, it sleeps briefly before the next step.
 */
#include "internal/util/httpserver/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/httpserver/streams.hpp"
#include "internal/util/websocket/websocket.hpp"
#include "testsupport/loopback.hpp"

namespace quarn::httpserver {
namespace {

using namespace std::chrono_literals;

// A raw client socket: the tests need to send malformed and oversized requests and to hang up
// in the middle of one, which a proper HTTP client would not do.
class RawClient {
 public:
  explicit RawClient(const std::string& addr) {
    // The last colon is the one before the port, which also holds for a bracketed IPv6 address:
    // "[::1]:41000" gives 41000. The host part is dropped, since the connection goes to loopback.
    auto colon = addr.rfind(':');
    int port = std::stoi(addr.substr(colon + 1));
    fd_ = testsupport::ConnectLoopback(port, {.receive_timeout = std::chrono::seconds(10)});
    connected_ = fd_ >= 0;
  }
  ~RawClient() { Close(); }
  // Resetting fd_ makes a second call harmless, so a test may hang up early and the destructor can
  // still run.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Send(std::string_view data) {
    while (!data.empty()) {
      // The kernel may take less than was offered, so the loop goes on with the rest. MSG_NOSIGNAL
      // turns a write to a closed connection into an error return instead of a SIGPIPE that would
      // end the test process; the error just stops the sending, because a server that refuses a
      // body may close while the client is still pushing.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until the head and a Content-Length body are complete, or the peer closes.
  std::string ReadResponse() {
    std::string out;
    char buf[4096];
    for (;;) {
      auto head_end = out.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        // The match is case-sensitive and counts only inside the head, so the same words in a body
        // are not taken for a length. Without the header the loop reads on until the peer closes
        // or the receive time-out expires, then returns what it has.
        auto cl = out.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) {
          // "Content-Length: " is 16 characters long, so the number starts at cl + 16. With a head
          // ending at offset 80 and a length of 5, the response is complete at 80 + 4 + 5 = 89
          // bytes.
          size_t len = std::stoul(out.substr(cl + 16));
          if (out.size() >= head_end + 4 + len) return out;
        }
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Bytes that arrived together with the marker are returned too, and a later read on this client
  // will not see them again. When the connection ends first, the result simply lacks the marker,
  // so callers search it again.
  std::string ReadUntil(std::string_view marker) {
    std::string out;
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until the peer closes; the byte count (the last bytes are kept for SawTail).
  size_t Drain() {
    size_t total = 0;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return total;
      total += static_cast<size_t>(n);
      tail_.append(buf, static_cast<size_t>(n));
      // Trimming after each append keeps the last 256 bytes across reads, so an ending split over
      // two reads is still found while tens of megabytes pass through.
      if (tail_.size() > 256) tail_.erase(0, tail_.size() - 256);
    }
  }
  bool SawTail(std::string_view end) const { return std::string_view(tail_).ends_with(end); }
  // True when the server closes the connection within the receive time-out.
  bool ClosedByPeer() {
    char buf[256];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A zero return is an orderly close. A reset or an expired time-out gives a negative value
      // and counts as failure, so this also shows that the server did not cut the connection
      // abruptly.
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string tail_;
};

// `extra` is placed directly before the blank line that ends the head, so each header line in it
// must bring its own "\r\n".
std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
         "\r\n";
}

// Owns a server and the thread that serves it. The thread's lambda uses server_ and serve_result_,
// so both are declared ahead of thread_ and exist before it starts.
class Running {
 public:
  Running(Options options, Handler handler) : server_(std::move(options), std::move(handler)) {
    // Binding happens on the constructing thread, so addr() already gives the real port when the
    // constructor returns and a client can connect even if Serve has not been scheduled yet. A
    // constructor cannot use an ASSERT, which returns from the function, hence the EXPECT.
    Status st = server_.Listen();
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    thread_ = std::jthread([this] { serve_result_ = server_.Serve(); });
  }
  ~Running() { Stop(); }
  Status Stop(std::chrono::milliseconds grace = 2s) {
    // After the first stop the thread is no longer joinable, so the destructor's call does nothing
    // for a test that has already stopped the server and checked the result.
    if (!thread_.joinable()) return Ok();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), grace);
    // Shutdown has to come before the join, because Serve blocks its thread until then. The grace
    // period bounds how long running requests may take before they are cut and an error is
    // returned.
    Status st = server_.Shutdown(ctx);
    thread_.join();
    return st;
  }
  std::string addr() const { return server_.Address(); }
  Server& server() { return server_; }

 private:
  Server server_;
  Status serve_result_ = Ok();
  std::jthread thread_;
};

TEST(MuxTest, ASubtreeRootWithoutItsSlashIsRedirectedUnlessItIsAPatternToo) {
  Mux mux;
  for (std::string p : {"/", "/api/", "/api/stats/", "/api/cron", "/api/cron/"}) {
    // Each handler writes its own pattern, so the body of a 200 tells which route was chosen.
    mux.Handle(p, [p](ResponseWriter& w, const Request&) { w.Write(p); });
  }
  // "/api/stats" also lies under "/api/", yet it is redirected because "/api/stats/" is
  // registered, and the query goes along to the new location. "/api/cron" is registered both with
  // and without its slash, so the exact pattern answers and nothing is redirected.
  struct Case {
    std::string path, query;
    int status;
    std::string location_or_body;
  } cases[] = {{"/api/stats", "range=1h", 301, "/api/stats/?range=1h"},
               {"/api", "", 301, "/api/"},
               {"/api/cron", "", 200, "/api/cron"},
               {"/api/stats/x", "", 200, "/api/stats/"}};
  for (const auto& c : cases) {
    Request r;
    r.method = "GET";
    r.path = c.path;
    r.query = c.query;
    ResponseRecorder w;
    mux.Serve(w, r);
    EXPECT_EQ(w.code(), c.status) << c.path;
    EXPECT_EQ(c.status == 301 ? w.GetHeader("Location") : w.body(), c.location_or_body) << c.path;
  }
}

TEST(MuxTest, ExactAndSubtreePatternsMostSpecificWins) {
  Mux mux;
  for (std::string p : {"/", "/api/", "/api/runs/", "/health", "/v1/models"}) {
    mux.Handle(p, [](ResponseWriter&, const Request&) {});
  }
  // The slash is part of a subtree pattern: "/api/runsx" does not begin with "/api/runs/" and
  // falls back to "/api/". An exact pattern has no subtree, so "/health/" goes to "/". Match
  // reports "/" for "/api" because it only looks patterns up; the redirect to "/api/" is made by
  // Serve.
  struct Case {
    std::string path, pattern;
  } cases[] = {
      {"/health", "/health"},
      {"/health/", "/"},
      {"/v1/models", "/v1/models"},
      {"/v1/models/x", "/"},
      {"/api", "/"},
      {"/api/", "/api/"},
      {"/api/sessions", "/api/"},
      {"/api/runs/", "/api/runs/"},
      {"/api/runs/r1", "/api/runs/"},
      {"/api/runsx", "/api/"},
      {"/assets/a.js", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(mux.Match(c.path), c.pattern) << c.path;

  // No "/" pattern is registered here, so an unknown path has nothing to fall back to.
  Mux only_exact;
  only_exact.Handle("/health", [](ResponseWriter& w, const Request&) { w.Write("ok"); });
  ResponseRecorder miss;
  Request r;
  r.path = "/nothing";
  only_exact.Serve(miss, r);
  EXPECT_EQ(miss.code(), 404);
  // An unclean path never reaches a handler under another name: it is redirected.
  ResponseRecorder redirect;
  r.path = "/assets/../health";
  only_exact.Serve(redirect, r);
  EXPECT_EQ(redirect.code(), 301);
  EXPECT_EQ(redirect.GetHeader("Location"), "/health");
}

TEST(ServerTest, AnswersKeepsAliveAndLimitsHeadAndBody) {
  Options o;
  o.max_header_bytes = 1024;
  o.max_body_bytes = 100;
  Running srv(o, [](ResponseWriter& w, const Request& r) {
    w.SetHeader("Content-Type", "text/plain");
    // The query is empty for a target without "?", which leaves two spaces in a row: "POST /b  5"
    // is path, empty query, body size.
    w.Write(r.method + " " + r.path + " " + r.query + " " + std::to_string(r.body.size()));
  });
  RawClient c(srv.addr());
  ASSERT_TRUE(c.connected());
  c.Send(Get("/a?x=1"));
  std::string first = c.ReadResponse();
  EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos) << first;
  EXPECT_NE(first.find("GET /a x=1 0"), std::string::npos) << first;
  // The same connection serves the next request.
  c.Send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_NE(c.ReadResponse().find("POST /b  5"), std::string::npos);

  RawClient big_head(srv.addr());
  big_head.Send(Get("/", "X-Big: " + std::string(2000, 'a') + "\r\n"));
  std::string r431 = big_head.ReadResponse();
  EXPECT_NE(r431.find("HTTP/1.1 431"), std::string::npos) << r431;

  RawClient big_body(srv.addr());
  // 101 is one byte over the limit and no body byte follows, so the 413 has to come from the
  // declared length alone.
  big_body.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n");
  std::string r413 = big_body.ReadResponse();
  EXPECT_NE(r413.find("HTTP/1.1 413"), std::string::npos) << r413;

  RawClient garbage(srv.addr());
  garbage.Send("NOT-HTTP\r\n\r\n");
  EXPECT_NE(garbage.ReadResponse().find("HTTP/1.1 400"), std::string::npos);
}

// The admission sees the headers only; what it refuses never has its body read, and the
// client gets the reply even while it is still sending that body.
TEST(ServerTest, TheAdmissionRefusesBeforeTheBodyAndTheClientStillReadsTheReply) {
  Options o;
  // Raised above the 100 MiB the cases declare, so that the admission's 401 is what refuses them
  // and not a 413 for size.
  o.max_body_bytes = 256 * 1024 * 1024;
  std::atomic<int> handled{0};
  // Starts at 1 so that the final check for 0 also fails if the admission never ran.
  std::atomic<size_t> admitted_body{1};
  std::mutex peers_mu;
  std::set<std::string> peers;  // as the admission saw them: rules per peer need them
  o.admit = [&](const Request& head) -> std::optional<EarlyReply> {
    admitted_body = head.body.size();
    {
      // The admission runs on I/O threads, so several connections could insert at the same time.
      std::lock_guard lock(peers_mu);
      peers.insert(head.remote_ip);
    }
    if (head.Header("Authorization") == "let me") return std::nullopt;
    return EarlyReply{401, {{"Content-Type", "application/json"}}, R"({"error":"who"})"};
  };
  Running srv(o, [&](ResponseWriter& w, const Request& r) {
    ++handled;
    w.Write(std::to_string(r.body.size()));
  });

  struct Case {
    std::string name;
    std::string head;
    size_t body;  // bytes sent after the head without waiting for any answer
    std::string want;
  } cases[] = {
      {"refused, client waits for 100-continue",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\nExpect: 100-continue\r\n\r\n",
       0, "HTTP/1.1 401"},
      {"refused, client pushes 8 MiB of a 100 MiB body",
       "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n", 8 << 20,
       "HTTP/1.1 401"},
      {"refused, chunked", "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       0, "HTTP/1.1 401"},
  };
  for (const auto& c : cases) {
    RawClient client(srv.addr());
    client.Send(c.head);
    // In the 8 MiB case the client writes without waiting for an answer. The server must still get
    // its reply through: closing with unread input would normally reset the connection, and a
    // reset can discard a reply that the client has not read yet.
    if (c.body > 0) client.Send(std::string(c.body, 'a'));
    std::string reply = client.ReadResponse();
    EXPECT_NE(reply.find(c.want), std::string::npos) << c.name << ": " << reply;
    EXPECT_NE(reply.find(R"({"error":"who"})"), std::string::npos) << c.name;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.name;
    EXPECT_TRUE(client.ClosedByPeer()) << c.name;
  }
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(admitted_body.load(), 0u) << "the admission ran before any body byte was kept";
  EXPECT_EQ(peers, std::set<std::string>{"127.0.0.1"});

  // Admitted, a client that waits is told to go on at once.
  RawClient waiting(srv.addr());
  waiting.Send(
      "POST /x HTTP/1.1\r\nHost: x\r\nAuthorization: let me\r\nContent-Length: 5\r\n"
      "Expect: 100-continue\r\n\r\n");
  // The interim answer is a head without a Content-Length, so ReadResponse would wait for more;
  // reading up to the blank line leaves the final response for the next call.
  EXPECT_NE(waiting.ReadUntil("\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
  waiting.Send("hello");
  std::string ok = waiting.ReadResponse();
  EXPECT_NE(ok.find("HTTP/1.1 200"), std::string::npos) << ok;
  EXPECT_TRUE(ok.ends_with("\r\n\r\n5")) << ok;
  EXPECT_EQ(handled.load(), 1);
}

// Bodies held at once are bounded across connections: one that would pass the bound waits
// for nothing and is told to come back; once the first is done the next fits again.
TEST(ServerTest, BodiesHeldAtOnceAreBoundedAcrossConnections) {
  Options o;
  o.max_body_bytes = 1 << 20;
  // The shared bound equals the limit for one body, so each body here would fit alone (700 KiB of
  // 1 MiB) and a refusal can only come from what another connection holds.
  o.max_body_bytes_in_flight = 1 << 20;
  std::promise<void> release;
  // A shared future lets handlers on several worker threads wait on the same gate, and one
  // set_value opens it for all of them.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  Running srv(o, [&](ResponseWriter& w, const Request& r) {
    ++started;
    if (r.path == "/hold") gate.wait();
    w.Write(std::to_string(r.body.size()));
  });
  std::string big(700 * 1024, 'b');
  auto post = [&](std::string_view path, size_t length) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  RawClient holder(srv.addr());
  holder.Send(post("/hold", big.size()) + big);
  // The handler runs once the whole body is in, so a nonzero count means the holder's 716800 bytes
  // are being held before the next client asks.
  for (int i = 0; i < 1000 && started.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(started.load(), 1);

  RawClient second(srv.addr());
  // Only the head is sent: 716800 held plus 716800 declared is 1433600, over the bound of 1048576,
  // so the refusal needs no body byte.
  second.Send(post("/next", big.size()));
  std::string busy = second.ReadResponse();
  EXPECT_NE(busy.find("HTTP/1.1 503"), std::string::npos) << busy;
  EXPECT_NE(busy.find("Retry-After: 1\r\n"), std::string::npos) << busy;

  RawClient chunked(srv.addr());
  chunked.Send("POST /next HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // A chunked body declares no total, so the server can refuse it only as the bytes come in.
  // 0xab800 is 702464, below the limit for one body, but with the 716800 held it makes 1419264.
  std::string piece = "ab800\r\n" + std::string(0xab800, 'c') + "\r\n";
  chunked.Send(piece);
  std::string busy_chunked = chunked.ReadResponse();
  EXPECT_NE(busy_chunked.find("HTTP/1.1 503"), std::string::npos) << busy_chunked.substr(0, 200);

  release.set_value();
  // The holder's answer is awaited before the third client starts, since its body counts against
  // the bound for as long as its request is in progress.
  EXPECT_NE(holder.ReadResponse().find(std::to_string(big.size())), std::string::npos);
  RawClient third(srv.addr());
  third.Send(post("/next", big.size()) + big);
  std::string fits = third.ReadResponse();
  EXPECT_NE(fits.find("HTTP/1.1 200"), std::string::npos) << fits.substr(0, 200);
}

TEST(ServerTest, AFullQueueAnswers503WithRetryAfter) {
  Options o;
  // One worker and one queue place make the outcome exact: the first request occupies the worker,
  // the second fills the queue and the third has nowhere to go.
  o.workers = 1;
  o.queue = 1;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  Running srv(o, [&](ResponseWriter& w, const Request&) {
    ++started;
    gate.wait();
    w.Write("done");
  });
  RawClient busy(srv.addr()), queued(srv.addr()), refused(srv.addr());
  busy.Send(Get("/"));
  // The first request must have left the queue for the worker before the second is sent; otherwise
  // the second could be the one refused.
  for (int i = 0; i < 500 && started.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  queued.Send(Get("/"));
  // A queued request has no visible effect to poll for, so the test gives the server time to read
  // it before sending the third.
  std::this_thread::sleep_for(100ms);
  refused.Send(Get("/"));
  std::string r = refused.ReadResponse();
  EXPECT_NE(r.find("HTTP/1.1 503"), std::string::npos) << r;
  EXPECT_NE(r.find("Retry-After: 1\r\n"), std::string::npos) << r;
  release.set_value();
  EXPECT_NE(busy.ReadResponse().find("done"), std::string::npos);
  EXPECT_NE(queued.ReadResponse().find("done"), std::string::npos);
}

TEST(ServerTest, RequestsRunInlineAreAnsweredWhileEveryWorkerIsBusy) {
  Options o;
  o.workers = 1;
  o.queue = 1;
  o.run_inline = [](const Request& r) { return r.path.starts_with("/probe"); };
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  Running srv(o, [&](ResponseWriter& w, const Request& r) {
    if (r.path == "/probe/throws") throw std::runtime_error("probe failed");
    // The probe paths return before the counter and the gate. They run on an I/O thread, where
    // waiting on the gate would block socket work.
    if (r.path == "/probe") return w.Write("alive");
    ++started;
    gate.wait();
    w.Write("done");
  });
  RawClient busy(srv.addr()), queued(srv.addr());
  busy.Send(Get("/"));
  for (int i = 0; i < 500 && started.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  queued.Send(Get("/"));
  std::this_thread::sleep_for(100ms);
  // The worker and the queue are both taken at this point. The first two paths are answered
  // although no worker is free, a throwing inline handler becomes a 500, and "/other" shows that a
  // path not chosen by run_inline still meets the full queue. The second round needs the
  // connection to survive each of these answers, the 503 included.
  struct Case {
    std::string path, status, body;
  };
  for (const Case& c : std::vector<Case>{
           {"/probe", "HTTP/1.1 200", "alive"},
           {"/probe/throws", "HTTP/1.1 500", "internal server error"},
           {"/other", "HTTP/1.1 503", "server is busy"},
       }) {
    SCOPED_TRACE(c.path);
    RawClient client(srv.addr());
    // Twice on one connection: an inline answer keeps the connection alive.
    for (int round = 0; round < 2; ++round) {
      client.Send(Get(c.path));
      std::string r = client.ReadResponse();
      EXPECT_NE(r.find(c.status), std::string::npos) << r;
      EXPECT_NE(r.find(c.body), std::string::npos) << r;
    }
  }
  release.set_value();
  EXPECT_NE(busy.ReadResponse().find("done"), std::string::npos);
  EXPECT_NE(queued.ReadResponse().find("done"), std::string::npos);
}

TEST(ServerTest, TheRequestContextEndsWhenTheClientLeaves) {
  std::promise<bool> ended;
  Running srv({}, [&](ResponseWriter& w, const Request& r) {
    // WaitFor gives true when the context ends and false when the 10 s run out, so the promise
    // carries whether the hang-up was noticed, not merely that the handler returned.
    ended.set_value(r.ctx.WaitFor(10s));
    w.Write("late");
  });
  {
    RawClient c(srv.addr());
    c.Send(Get("/"));
    std::this_thread::sleep_for(100ms);
  }  // hangs up while the handler runs
  // Taking the future after the handler may already have set the value is fine: the promise's
  // shared state keeps the result.
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(ServerTest, TimeoutsCloseIdleAndSlowConnections) {
  Options o;
  o.idle_timeout = 200ms;
  o.read_timeout = 200ms;
  o.write_timeout = 300ms;
  Running srv(o, [](ResponseWriter& w, const Request& r) {
    // The handler would wait up to 5 s, but its context ends at the 300 ms response deadline. Its
    // late "x" must not reach the client as a normal 200, and the 4 s bound below shows that the
    // deadline ended the wait, not the 5 s.
    if (r.path == "/slow") r.ctx.WaitFor(5s);
    w.Write("x");
  });
  RawClient idle(srv.addr());
  EXPECT_TRUE(idle.ClosedByPeer());
  RawClient half(srv.addr());
  half.Send("GET / HTTP/1.1\r\nHost:");  // never finishes its head
  EXPECT_TRUE(half.ClosedByPeer());
  RawClient slow(srv.addr());
  slow.Send(Get("/slow"));
  auto start = std::chrono::steady_clock::now();
  std::string r = slow.ReadResponse();
  EXPECT_EQ(r.find("200 OK"), std::string::npos) << "a response past its deadline is cut: " << r;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(ServerTest, ATakenOverStreamFreesItsWorkerAndEndsAtShutdown) {
  Options o;
  o.workers = 1;
  o.queue = 1;
  std::shared_ptr<Stream> held;
  std::mutex mu;
  Running srv(o, [&](ResponseWriter& w, const Request& r) {
    if (r.path != "/stream") {
      w.Write("plain");
      return;
    }
    w.SetHeader("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    auto s = w.TakeOver();
    s->Send("data: one\n\n");
    std::lock_guard lock(mu);
    // Keeping a reference beyond the handler lets the test look at the stream after shutdown; the
    // handler returning does not end it.
    held = s;
  });
  RawClient streaming(srv.addr());
  streaming.Send(Get("/stream"));
  std::string got = streaming.ReadUntil("data: one");
  EXPECT_NE(got.find("text/event-stream"), std::string::npos) << got;
  // The single worker is free again although the stream stays open.
  RawClient other(srv.addr());
  other.Send(Get("/"));
  EXPECT_NE(other.ReadResponse().find("plain"), std::string::npos);

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv.Stop(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "an open stream must not hold stop";
  // Declared after the server, the lock is released before the server is destroyed, so no handler
  // can be left waiting for the mutex while the server joins its threads.
  std::lock_guard lock(mu);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->Done().IsDone());
  EXPECT_FALSE(held->Send("late"));
}

TEST(ServerTest, AStreamClosedBeforeShutdownStillWritesOutWhatItQueued) {
  std::atomic<bool> queued{false};
  const std::string block(64 * 1024, 'x');
  Running srv({}, [&](ResponseWriter& w, const Request&) {
    w.WriteHeader(200);
    auto s = w.TakeOver();
    // The 512 blocks of 64 KiB come to 32 MiB, so the queue limit is set to 64 MiB to let the
    // handler queue them all without waiting for the client.
    SetStreamLimits(*s, {.queue_bytes = 64 << 20});
    s->Send("data: first\n\n");
    // Far more than the sockets hold: the writes are still going when shutdown begins.
    for (int i = 0; i < 512; ++i) s->Send(block);
    s->Send("data: last\n\n");
    s->Close();
    queued = true;
  });
  RawClient c(srv.addr());
  c.Send(Get("/stream"));
  ASSERT_NE(c.ReadUntil("data: first").find("data: first"), std::string::npos);
  for (int i = 0; i < 2000 && !queued; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(queued);
  // Stopping runs on another thread because the stream's queue empties only as this thread reads.
  // Called here directly, Shutdown would wait for a client that never gets to Drain.
  auto stopped = std::async(std::launch::async, [&] { return srv.Stop(20s); });
  std::this_thread::sleep_for(100ms);  // the shutdown reaches the connection first
  // Everything up to the last message arrives, then the close.
  EXPECT_GE(c.Drain(), block.size() * 511) << "bytes lost";
  EXPECT_TRUE(c.SawTail("data: last\n\n"));
  EXPECT_TRUE(stopped.get());
}

TEST(ServerTest, ShutdownIsBoundedByItsContext) {
  std::atomic<bool> running{false};
  Running srv({}, [&](ResponseWriter& w, const Request& r) {
    running = true;
    // The one-second sleep is far longer than the 50 ms grace, so the request is certain to be
    // still running when the shutdown's context ends.
    std::this_thread::sleep_for(1s);  // ignores its context for a while
    (void)r;
    w.Write("x");
  });
  RawClient c(srv.addr());
  c.Send(Get("/"));
  for (int i = 0; i < 2000 && !running; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(running);
  auto start = std::chrono::steady_clock::now();
  Status st = srv.Stop(50ms);
  EXPECT_FALSE(st);
  // The error may be read only from a failed Status, so the message check is guarded in case the
  // expectation above did not hold.
  if (!st) {
    EXPECT_EQ(st.error().message(), "context deadline exceeded");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Listen alone takes the port; this server never serves, and the second one still fails to bind
  // to the same address.
  Server taken({.addr = "127.0.0.1:0"}, [](ResponseWriter&, const Request&) {});
  ASSERT_TRUE(taken.Listen());
  Server second({.addr = taken.Address()}, [](ResponseWriter&, const Request&) {});
  Status bind = second.Listen();
  ASSERT_FALSE(bind);
  EXPECT_EQ(bind.error().message(),
            "listen tcp " + taken.Address() + ": bind: address already in use");
}

TEST(ServerTest, AStreamOutlivesTheResponseDeadlineButNotAStalledOrFloodedReader) {
  Options o;
  o.write_timeout = 300ms;
  // The flood adds 256 KiB and one byte every 50 ms. Once the socket buffers are full, at most 31
  // such pieces fit into 8 MiB, so the queue limit is reached after about 1.6 s more, unless the
  // one-second stall limit ends the stream first.
  const StreamLimits limits{.queue_bytes = 8 << 20, .stall = 1s};
  std::mutex mu;
  std::vector<std::shared_ptr<Stream>> streams;
  Running srv(o, [&](ResponseWriter& w, const Request& r) {
    w.WriteHeader(200);
    auto s = w.TakeOver();
    SetStreamLimits(*s, limits);
    {
      std::lock_guard lock(mu);
      // The stream is recorded before its first line is scheduled. A client that has read a line
      // therefore has its stream in the vector, which makes streams[0] the ticking one and
      // streams[1] the flood.
      streams.push_back(s);
    }
    // "/tick" sends a line now and then; "/flood" more than any socket buffer takes.
    size_t chunk = r.path == "/flood" ? (256 << 10) : 5;
    // The callback hands back Send's result, which turns false once the connection has ended.
    StreamEvery(*s, 50ms, [s, chunk] { return s->Send(std::string(chunk, 'x') + "\n"); });
  });
  RawClient ticking(srv.addr());
  ticking.Send(Get("/tick"));
  ASSERT_FALSE(ticking.ReadUntil("xxxxx").empty());
  std::this_thread::sleep_for(800ms);  // well past the response deadline
  std::string more = ticking.ReadUntil("xxxxx\nxxxxx");
  EXPECT_NE(more.find("xxxxx"), std::string::npos) << "a stream is not cut by the deadline";

  RawClient stalled(srv.addr());  // asks and never reads
  stalled.Send(Get("/flood"));
  std::shared_ptr<Stream> flood;
  for (int i = 0; i < 500 && !flood; ++i) {
    std::this_thread::sleep_for(10ms);
    // The lock lasts for one pass and is taken after the sleep, so the handler can get the mutex
    // and add its stream between two looks.
    std::lock_guard lock(mu);
    if (streams.size() == 2) flood = streams[1];
  }
  ASSERT_TRUE(flood);
  EXPECT_TRUE(flood->Done().WaitFor(20s)) << "a reader that takes nothing is closed";
  EXPECT_FALSE(flood->Send("late"));
  EXPECT_LE(StreamQueued(*flood), limits.queue_bytes);
  std::lock_guard lock(mu);
  EXPECT_FALSE(streams[0]->Done().IsDone()) << "the reading client keeps its stream";
}

TEST(ServerTest, AWebSocketCarriesWholeTextMessagesAndRefusesOversizedOnes) {
  Running srv({}, [](ResponseWriter& w, const Request& r) {
    if (!IsWebSocketUpgrade(r)) {
      w.WriteHeader(400);
      return;
    }
    auto s = UpgradeWebSocket(w, r, 1024);
    ASSERT_TRUE(s);
    // The stream keeps this callback, so a shared_ptr captured in it would make the stream own
    // itself and never be freed. Each later step locks the weak pointer again, because the
    // connection may end between the steps.
    std::weak_ptr<Stream> weak = s;
    s->OnData([weak](std::string_view msg) {
      auto self = weak.lock();
      if (!self) return;
      if (msg != "work") {
        self->Send("echo:" + std::string(msg));
        return;
      }
      // Blocking work goes to a worker; its answer comes back through the strand.
      EXPECT_TRUE(StreamOffload(*self, [weak] {
        std::this_thread::sleep_for(20ms);
        if (auto s2 = weak.lock())
          StreamPost(*s2, [weak] {
            if (auto s3 = weak.lock()) s3->Send("worked");
          });
      }));
    });
  });
  auto conn = websocket::Conn::Dial(Context::Background(), "ws://" + srv.addr() + "/ws");
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->WriteText("hello", 5s));
  auto got = (*conn)->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "echo:hello");
  ASSERT_TRUE((*conn)->WriteText("work", 5s));
  got = (*conn)->Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "worked");
  // 4096 bytes against a limit of 1024: the write itself succeeds, and the refusal shows up in the
  // following Read, which fails.
  ASSERT_TRUE((*conn)->WriteText(std::string(4096, 'a'), 5s));
  EXPECT_FALSE((*conn)->Read()) << "a message above the limit ends the connection";

  RawClient plain(srv.addr());
  plain.Send(Get("/ws"));
  EXPECT_NE(plain.ReadResponse().find("400"), std::string::npos);
}

// A WebSocket client at the frame level, to send what a library would refuse to.
class RawWebSocket {
 public:
  explicit RawWebSocket(const std::string& addr) : c_(addr) {
    c_.Send(Get("/ws",
                "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
    buf_ = c_.ReadUntil("\r\n\r\n");
    auto end = buf_.find("\r\n\r\n");
    // The first frames may arrive in the same read as the handshake answer. The text is split
    // after the blank line, and what follows stays in buf_ for Next; if the connection ended
    // without a blank line, everything counts as head.
    head_ = buf_.substr(0, end == std::string::npos ? buf_.size() : end + 4);
    buf_.erase(0, head_.size());
  }
  const std::string& head() const { return head_; }
  // One frame with the given first byte; masked unless asked otherwise.
  static std::string Frame(uint8_t first, std::string_view payload, bool mask = true) {
    std::string f(1, static_cast<char>(first));
    uint8_t m = mask ? 0x80 : 0;
    if (payload.size() < 126) {
      f += static_cast<char>(m | payload.size());
    } else {
      f += static_cast<char>(m | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    if (mask) f.append(key, 4);
    // The four key bytes repeat over the payload (i & 3), so 'h' at index 0, 0x68, is sent as 0x68
    // ^ 0x11 = 0x79.
    for (size_t i = 0; i < payload.size(); ++i) f += mask ? payload[i] ^ key[i & 3] : payload[i];
    return f;
  }
  void Send(std::string_view bytes) { c_.Send(bytes); }
  struct Got {
    int opcode = -1;  // -1: the connection ended
    std::string payload;
  };
  // The next whole frame; a server frame must be final and unmasked.
  Got Next() {
    for (;;) {
      if (buf_.size() >= 2) {
        // Going through uint8_t matters where char is signed: a byte such as 0x89 would otherwise
        // become negative and spoil the comparisons and shifts below.
        auto b = [&](size_t i) { return static_cast<uint8_t>(buf_[i]); };
        EXPECT_EQ(b(0) & 0xf0, 0x80) << "a server frame is whole";
        EXPECT_EQ(b(1) & 0x80, 0) << "a server frame is not masked";
        // A 7-bit length of 126 or 127 means that the real one follows in 2 or 8 bytes, high byte
        // first. The bytes 0x81 0x7E 0x9C 0x40 describe a text frame of 40000 bytes behind a
        // 4-byte head.
        size_t len = b(1) & 0x7f, head = 2;
        if (len == 126 && buf_.size() >= 4) len = (b(2) << 8) | b(3), head = 4;
        if (len == 127 && buf_.size() >= 10) {
          len = 0;
          for (size_t i = 0; i < 8; ++i) len = (len << 8) | b(2 + i);
          head = 10;
        }
        if ((b(1) & 0x7f) < 126 || buf_.size() >= head) {
          // If the extended length is not in yet, len is still 126 or 127 and head still 2. That
          // asks for 128 or 129 bytes while fewer than 4 or 10 are held, so the loop reads more
          // instead of cutting a wrong frame.
          if (buf_.size() >= head + len) {
            Got g{b(0) & 0x0f, buf_.substr(head, len)};
            buf_.erase(0, head + len);
            return g;
          }
        }
      }
      char tmp[65536];
      ssize_t n = ::recv(c_.fd(), tmp, sizeof tmp, 0);
      if (n <= 0) return {};
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  // A close frame's payload starts with its code, high byte first: 0x03 0xE8 is 1000. A payload
  // too short for a code gives 0.
  static int CloseCode(const Got& g) {
    return g.payload.size() < 2
               ? 0
               : (static_cast<uint8_t>(g.payload[0]) << 8) | static_cast<uint8_t>(g.payload[1]);
  }

 private:
  RawClient c_;
  std::string head_, buf_;
};

TEST(ServerTest, AWebSocketBurstLeavesWholeAndInOrderWithPongsBetweenMessages) {
  constexpr int kBurst = 600;
  std::jthread burster;
  Running srv({}, [&burster](ResponseWriter& w, const Request& r) {
    auto s = UpgradeWebSocket(w, r, 1 << 20);
    ASSERT_TRUE(s);
    std::weak_ptr<Stream> weak = s;
    // Starting the burst on its own thread lets the callback return, so the I/O thread can answer
    // the ping while messages are still being queued.
    s->OnData([weak, &burster](std::string_view msg) {
      auto self = weak.lock();
      if (!self) return;
      if (msg != "burst") {
        self->Send("echo:" + std::string(msg));
        return;
      }
      // Small messages with a few large ones among them, sent from another thread at once.
      burster = std::jthread([weak] {
        auto s2 = weak.lock();
        if (!s2) return;
        for (int i = 0; i < kBurst; ++i) {
          std::string m = "m" + std::to_string(i);
          // Indexes 0, 97, 194 and so on up to 582 get 40000 bytes or more, which need the 16-bit
          // length form, while their neighbours fit the short one. Mixing them exposes frames that
          // are torn or reordered when many are written together.
          if (i % 97 == 0) m += std::string(40000 + i, 'x');
          s2->Send(std::move(m));
        }
      });
    });
  });
  RawWebSocket ws(srv.addr());
  ASSERT_NE(ws.head().find("101"), std::string::npos) << ws.head();
  // The accept value is derived from the key that RawWebSocket sends, so the two literals must be
  // changed together.
  EXPECT_NE(ws.head().find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos)
      << ws.head();
  ws.Send(RawWebSocket::Frame(0x81, "burst") + RawWebSocket::Frame(0x89, "p1"));
  int next = 0, pongs = 0;
  while (next < kBurst) {
    auto g = ws.Next();
    ASSERT_NE(g.opcode, -1) << "ended after " << next << " messages";
    // The ping went out right behind "burst", so its pong may come between any two messages or
    // after the last one.
    if (g.opcode == 0xA) {
      EXPECT_EQ(g.payload, "p1");
      ++pongs;
      continue;
    }
    ASSERT_EQ(g.opcode, 1);
    std::string want = "m" + std::to_string(next);
    if (next % 97 == 0) want += std::string(40000 + next, 'x');
    ASSERT_TRUE(g.payload == want)
        << "message " << next << " arrived as " << g.payload.substr(0, 20);
    ++next;
  }
  // A fragmented message with a ping between its pieces: the pong, then the whole message.
  ws.Send(RawWebSocket::Frame(0x01, "fr") + RawWebSocket::Frame(0x89, "p2") +
          RawWebSocket::Frame(0x80, "ag"));
  for (std::string want : {"p2", "echo:frag"}) {
    auto g = ws.Next();
    // If the first pong did not arrive during the burst, it is still ahead of these answers and is
    // skipped here.
    if (g.opcode == 0xA && g.payload == "p1") g = ws.Next();
    EXPECT_EQ(g.payload, want);
  }
  // The client closes: the server answers with the same code and ends the connection.
  ws.Send(RawWebSocket::Frame(0x88, std::string("\x03\xe8", 2) + "bye"));
  auto g = ws.Next();
  EXPECT_EQ(g.opcode, 8);
  EXPECT_EQ(RawWebSocket::CloseCode(g), 1000);
  EXPECT_EQ(ws.Next().opcode, -1);
  EXPECT_LE(pongs, 1);
  burster.join();
}

TEST(ServerTest, AWebSocketProtocolFaultClosesWithItsCode) {
  std::mutex mu;
  std::vector<std::string> received;
  Running srv({}, [&](ResponseWriter& w, const Request& r) {
    auto s = UpgradeWebSocket(w, r, 1024);
    ASSERT_TRUE(s);
    s->OnData([&](std::string_view msg) {
      std::lock_guard lock(mu);
      received.emplace_back(msg);
    });
  });
  // Each row breaks one rule. 0xC1 sets a reserved bit, opcode 3 is undefined, 0x80 continues a
  // message that was never begun, and 0x09 is a ping without its final flag. 0xC3 opens a two-byte
  // UTF-8 sequence that 0x28 cannot finish. The limit is 1024 and applies to the joined message:
  // two pieces of 600 make 1200.
  struct Case {
    std::string name, bytes;
    int code;
  } cases[] = {
      {"unmasked", RawWebSocket::Frame(0x81, "hi", false), 1002},
      {"reserved bit", RawWebSocket::Frame(0xC1, "hi"), 1002},
      {"unknown opcode", RawWebSocket::Frame(0x83, "hi"), 1002},
      {"continuation first", RawWebSocket::Frame(0x80, "hi"), 1002},
      {"new message inside a fragmented one",
       RawWebSocket::Frame(0x01, "a") + RawWebSocket::Frame(0x81, "b"), 1002},
      {"fragmented ping", RawWebSocket::Frame(0x09, "p"), 1002},
      {"invalid UTF-8", RawWebSocket::Frame(0x81, "\xc3\x28"), 1007},
      {"above the limit", RawWebSocket::Frame(0x81, std::string(1025, 'a')), 1009},
      {"above the limit in pieces",
       RawWebSocket::Frame(0x01, std::string(600, 'a')) +
           RawWebSocket::Frame(0x80, std::string(600, 'a')),
       1009},
  };
  for (const auto& c : cases) {
    RawWebSocket ws(srv.addr());
    ASSERT_NE(ws.head().find("101"), std::string::npos) << c.name;
    // A valid message follows in the same write. If the server went on reading after the fault, it
    // would reach the reader and show up in `received`.
    ws.Send(c.bytes + RawWebSocket::Frame(0x81, "after"));
    auto g = ws.Next();
    EXPECT_EQ(g.opcode, 8) << c.name;
    EXPECT_EQ(RawWebSocket::CloseCode(g), c.code) << c.name;
    EXPECT_EQ(ws.Next().opcode, -1) << c.name << ": the connection ends";
  }
  std::lock_guard lock(mu);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(received.empty()) << "a faulty connection's messages reach no reader: "
                                << received.front();
}

TEST(ServerTest, MessagesSentBeforeTheHandlerRegistersItsReaderAreDeliveredInOrder) {
  // The handler is slow to register its reader: the client's first messages are already in.
  std::atomic<bool> client_sent{false};
  Running srv({}, [&](ResponseWriter& w, const Request& r) {
    auto s = UpgradeWebSocket(w, r, 1024);
    ASSERT_TRUE(s);
    // The handler waits here until the client has sent both messages, so the handshake answer has
    // to leave before the handler returns: the client sends only after Dial has succeeded. The
    // wait ends after about 5 s even if nothing comes.
    for (int i = 0; i < 500 && !client_sent; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);  // the server has read them by now
    std::weak_ptr<Stream> weak = s;
    s->OnData([weak](std::string_view msg) {
      if (auto self = weak.lock()) self->Send("echo:" + std::string(msg));
    });
  });
  auto conn = websocket::Conn::Dial(Context::Background(), "ws://" + srv.addr() + "/ws");
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->WriteText("first", 5s));
  ASSERT_TRUE((*conn)->WriteText("second", 5s));
  client_sent = true;
  for (std::string want : {"echo:first", "echo:second"}) {
    auto got = (*conn)->Read();
    ASSERT_TRUE(got) << "a message that came before the reader was lost";
    EXPECT_EQ(*got, want);
  }
}

TEST(ServerTest, APullingStreamTakesFromItsSourceAsTheSocketTakesAndEndsWithItsLastLines) {
  // The source numbers its lines; it is asked only when the stream has written all it held.
  struct numbered {
    std::mutex mu;
    int produced = 0;
    int available = 1 << 30;
  };
  auto src = std::make_shared<numbered>();
  std::mutex mu;
  std::shared_ptr<Stream> held;
  Running srv({}, [&](ResponseWriter& w, const Request&) {
    w.WriteHeader(200);
    auto s = w.TakeOver();
    StreamPullFrom(*s, [src](std::deque<std::string>& out) {
      // The source is called by the stream on the server's side while the test reads and changes
      // the same counters, hence its own mutex.
      std::lock_guard lock(src->mu);
      // One call adds lines until the batch holds 8, even if far more are available. kWait is
      // returned with lines and without them, so an empty batch does not end the stream.
      while (src->produced < src->available && out.size() < 8) {
        out.push_back("line " + std::to_string(src->produced++) + "\n");
      }
      return StreamSource::kWait;
    });
    std::lock_guard lock(mu);
    held = s;
  });
  RawClient c(srv.addr());
  c.Send(Get("/"));
  // Not reading: the source is asked until the socket's buffers are full, and no further.
  auto produced = [&] {
    std::lock_guard lock(src->mu);
    return src->produced;
  };
  auto taken_over = [&] {
    std::lock_guard lock(mu);
    return held != nullptr;
  };
  // Until the handler has run (a loaded machine may start it late), the stream has begun to
  // ask the source (the buffers never fill with nothing) and the source stays put.
  int last = -1;
  // The source counts as settled when two samples 50 ms apart are equal. Starting at -1, `last`
  // cannot match the first sample, and the loop gives up after 400 rounds, about 20 s.
  for (int i = 0; i < 400 && (!taken_over() || produced() == 0 || produced() != last); ++i) {
    last = produced();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(produced(), last) << "the source is drained although the client reads nothing";
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(held);
    // A number below 1 << 30 has at most 10 digits, so a line is at most 5 + 10 + 1 = 16 bytes,
    // and one batch of 8 lines is at most 128.
    EXPECT_LE(StreamQueued(*held), 8u * 16) << "the lines wait at the source, not in the stream";
  }
  // The source runs dry and gets more later: a wake-up asks it again. Then Close, with the
  // server shutting down at once: the last lines still reach the reader, then the close.
  std::string got;
  std::jthread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  {
    std::lock_guard lock(src->mu);
    src->available = src->produced + 3;
  }
  {
    std::lock_guard lock(mu);
    StreamWake(*held);
  }
  for (int i = 0; i < 1000 && produced() < last + 3; ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard lock(src->mu);
    src->available = src->produced + 5;
  }
  {
    std::lock_guard lock(mu);
    // No StreamWake announces the lines released just above, so Close itself has to draw them from
    // the source before the connection ends.
    held->Close();
  }
  EXPECT_TRUE(srv.Stop(10s));
  // `got` is written by the reader thread without a lock, so it may be looked at only after the
  // join. The reader leaves its loop when the server closes the connection.
  reader.join();
  ASSERT_EQ(produced(), last + 8);
  auto body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  std::string want;
  for (int i = 0; i < last + 8; ++i) want += "line " + std::to_string(i) + "\n";
  // Comparing inside EXPECT_TRUE keeps a failure from printing both texts, which can be very long
  // because the source fills the socket's buffers.
  EXPECT_TRUE(got.substr(body + 4) == want) << "lines lost, doubled or out of order";
}

}  // namespace
}  // namespace quarn::httpserver
