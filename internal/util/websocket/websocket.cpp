/*
 * Runs WebSocket connections with blocking calls on the caller's thread, by laying Beast's
 * protocol stream over a small socket class that tries each transfer first and polls only when it
 * would block. Dial parses the URL, connects through a short-lived io_context, gives the
 * descriptor to the stream and then runs the TLS and opening handshakes under one deadline. After
 * that a single mutex guards the stream: a Read holds it except while it polls for bytes, and
 * RunWrite takes it for one write at a time. Listener waits for connections on an io_context of
 * its own and produces the same Conn for the server side.
 */
#include "internal/util/websocket/websocket.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>  // Asio of Boost 1.74 needs it first under C++23
#include <variant>

#include "internal/util/sprintf.hpp"

namespace quarn::websocket {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace wsdetail {

// What a connection's socket needs to know of the thread that reads it: the reader gives up
// the connection's lock while it waits for bytes, so that writers on other threads go
// straight to the socket in the meantime instead of handing their frames to a thread of
// the connection.
struct ReaderState {
  std::unique_lock<std::timed_mutex>* lock = nullptr;  // set while a Read is under way
  // Keeps the last reader's id after a Read ends, so it means something only while lock is set.
  std::thread::id thread;
};

// The socket under the protocol stream, driven by blocking calls on the calling thread.
// Waits end at the current operation's deadline; a shut-down socket ends every wait.
class SocketStream {
 public:
  using executor_type = asio::io_context::executor_type;
  using lowest_layer_type = SocketStream;

  // Packed into one argument because the TLS stream's constructor passes a single argument on to
  // the layer beneath it.
  struct Parts {
    asio::io_context* ioc;
    int fd;
    ReaderState* reader;
  };
  // Takes over the descriptor: from here on only the destructor closes it.
  explicit SocketStream(Parts parts) : ioc_(parts.ioc), fd_(parts.fd), reader_(parts.reader) {}
  ~SocketStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  executor_type get_executor() { return ioc_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  int fd() const { return fd_; }
  // The limit of a writer's waits (and of the opening's reads); the reader's own waits for
  // bytes have none. Set by the holder of the connection's lock.
  void set_deadline(SteadyClock::time_point at) { deadline_ = at; }
  // Never reset, so it still tells a timeout from other failures after the error code has come up
  // through the protocol layers.
  bool timed_out() const { return timed_out_; }

  // Wakes every wait on the socket; safe from any thread.
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    // Only the first buffer of the sequence is filled. A short read is within the contract of
    // read_some, and the layers above call again for the rest.
    asio::mutable_buffer b = beast::buffers_front(buffers);
    // A zero-length recv would return 0, which the code below takes for the end of the stream.
    if (b.size() == 0) return 0;
    for (;;) {
      // MSG_DONTWAIT keeps this call from blocking whatever mode the descriptor is in, so all
      // waiting happens in Wait, where the deadline and the lock are handled.
      ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      // Reached after the peer's orderly end, and also after our own Shutdown; Read tells the two
      // apart by closed_here.
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!Wait(POLLIN, ec)) return 0;
    }
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = {};
    // At most 16 non-empty buffers go out in one call. Of a sequence of 20, the first 16 are
    // offered and the count returned covers only those, so the caller comes back with the
    // remainder.
    std::array<iovec, 16> iov{};
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    for (;;) {
      // Without MSG_NOSIGNAL, sending to a connection that has gone would raise SIGPIPE, whose
      // default action ends the process, instead of giving EPIPE.
      ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!Wait(POLLOUT, ec)) return 0;
    }
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
    return n;
  }

 private:
  // Waits until the socket is ready for `events`. The reader waits for bytes without a
  // limit and without the connection's lock; its own replies (pong, close) get a limit of
  // their own.
  bool Wait(short events, error_code& ec) {
    // Both tests are needed: while a Read polls, a writer on another thread also finds lock set,
    // but must keep its own deadline and must not release the reader's lock.
    bool is_reader = reader_->lock != nullptr && reader_->thread == std::this_thread::get_id();
    SteadyClock::time_point until = deadline_;
    if (is_reader) {
      until = events == POLLIN ? SteadyClock::time_point::max()
                               : SteadyClock::now() + std::chrono::seconds(10);
    }
    for (;;) {
      int ms = -1;
      if (until != SteadyClock::time_point::max()) {
        // Rounded up so that a remainder of 0.4 ms becomes a 1 ms poll; rounding down would give 0
        // and report the timeout too early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
        if (left.count() <= 0) {
          timed_out_ = true;
          // An abandoned write may have left part of a frame on the wire, after which no further
          // frame could be understood. Shutting down also wakes a reader polling the same socket.
          Shutdown();
          ec = asio::error::timed_out;
          return false;
        }
        // poll takes an int. A limit cut to INT_MAX is harmless to the deadline, because the loop
        // works out the remaining time again after each poll.
        ms = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
      }
      pollfd pfd{fd_, events, 0};
      // Only a wait for bytes gives up the lock. While the reader sends a pong or a close it keeps
      // it, or another thread's frame could land in the middle of the reply.
      bool release = is_reader && events == POLLIN;
      if (release) reader_->lock->unlock();
      int rc = ::poll(&pfd, 1, ms);
      // Taking the lock again may change errno, so poll's value is kept first.
      int saved = errno;
      // The protocol stream's state is touched as soon as this returns, so the lock must be held
      // again by then, even if that means waiting for a writer to finish.
      if (release) reader_->lock->lock();
      // A hang-up or socket error also counts as ready; the recv or sendmsg that follows reports
      // what it was. A result of 0 or EINTR goes round again, and the check at the top decides
      // whether time is up.
      if (rc > 0) return true;
      if (rc < 0 && saved != EINTR) {
        ec = error_code(saved, boost::system::system_category());
        return false;
      }
    }
  }

  asio::io_context* ioc_;
  int fd_;
  ReaderState* reader_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  bool timed_out_ = false;
};

// The protocol stream closes its transport through these after a close handshake or a
// failure; the descriptor itself lives until the stream goes.
inline void teardown(beast::role_type, SocketStream& s, error_code& ec) {
  ec = {};
  // Only a shutdown, because closing here would free the descriptor number for reuse while another
  // thread may still be polling it.
  s.Shutdown();
}
inline void beast_close_socket(SocketStream& s) { s.Shutdown(); }

}  // namespace wsdetail

namespace {

using wsdetail::SocketStream;
using PlainStream = ws::stream<SocketStream>;
using TlsStream = ws::stream<beast::ssl_stream<SocketStream>>;

// Gives the common failures fixed texts that callers can compare, whatever the platform's wording;
// other codes keep their own message. Call it only with a code that is set, since success would
// become an error as well.
Error TransportError(const error_code& ec) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return Error(std::string("EOF"));
  if (ec == asio::error::connection_reset) return Error(std::string("connection reset by peer"));
  if (ec == asio::error::connection_refused) return Error(std::string("connection refused"));
  if (ec == asio::error::broken_pipe) return Error(std::string("broken pipe"));
  if (ec == ws::error::message_too_big || ec == ws::error::buffer_overflow) {
    return Error(std::string("message too big"));
  }
  return Error(ec.message());
}

// After a successful parse host has no IPv6 brackets, port is not empty and target starts with a
// slash.
struct ParsedURL {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

Result<ParsedURL> ParseWebSocketURL(std::string_view url) {
  ParsedURL out;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else {
    return Fail(Errorf("unsupported scheme in %q", url));
  }
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.target.starts_with("?")) out.target.insert(0, "/");
  // User information before the host is refused rather than dropped.
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return Fail(Errorf("bad URL %q", url));
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("bad URL %q", url));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(":")) port = after.substr(1);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Fail(Errorf("bad URL %q", url));
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  return out;
}

// Resolves and connects under `ctx` and `timeout`, running the resolver on this thread.
// Returns the connected descriptor.
Result<int> ConnectTCP(const Context& ctx, const ParsedURL& url, std::chrono::milliseconds timeout,
                       bool& timed_out, bool& canceled) {
  asio::io_context ioc{1};
  tcp::resolver resolver(ioc);
  tcp::socket socket(ioc);
  asio::steady_timer timer(ioc, timeout);
  // would_block marks the operation as pending; the loop below runs until a handler puts the real
  // outcome here.
  error_code result = asio::error::would_block;
  // Cancelling the timer also calls this handler, but with an error, so only a real expiry goes
  // on. Closing the socket makes the pending connect finish with an error, which ends the loop.
  timer.async_wait([&](const error_code& ec) {
    if (ec) return;
    timed_out = true;
    resolver.cancel();
    error_code ignored;
    socket.close(ignored);
  });
  resolver.async_resolve(
      url.host, url.port, [&](const error_code& ec, const tcp::resolver::results_type& endpoints) {
        if (ec) {
          result = ec;
          timer.cancel();
          return;
        }
        // Tries the resolved endpoints in turn, so result changes only once one has connected or
        // the last has failed.
        asio::async_connect(socket, endpoints, [&](const error_code& ec, const auto&) {
          result = ec;
          timer.cancel();
        });
      });
  std::atomic<bool> cancel_seen{false};
  {
    // The cancel can come from another thread, while the resolver and socket belong to this one.
    // The callback therefore only sets a flag and posts the work, which also wakes run_one.
    CancelRegistration on_cancel = ctx.OnCancel([&] {
      cancel_seen = true;
      asio::post(ioc, [&] {
        resolver.cancel();
        error_code ignored;
        socket.close(ignored);
      });
    });
    while (result == asio::error::would_block && !ioc.stopped()) ioc.run_one();
  }
  // A context that ran out of work is stopped, and poll would return at once without this.
  ioc.restart();
  ioc.poll();  // a cancellation posted late touches the socket before it goes
  if (cancel_seen) canceled = true;
  // A cancel or timeout counts even if the connect succeeded at the same moment; the socket's
  // destructor then closes the descriptor. In that case result holds no error, so one is filled
  // in.
  if (canceled || timed_out || result) {
    if (!result) result = asio::error::operation_aborted;
    return Fail(TransportError(result));
  }
  error_code ec;
  // Lets small frames leave without waiting for earlier data to be acknowledged. A failure costs
  // only latency and is ignored.
  socket.set_option(tcp::no_delay(true), ec);
  // The caller now owns the descriptor; the socket object and its io_context end with this
  // function.
  return socket.release();
}

}  // namespace

struct Conn::Impl {
  // Holds only the executor the protocol stream asks for; nothing runs on it.
  asio::io_context ioc{1};
  std::unique_ptr<asio::ssl::context> tls_context;
  wsdetail::ReaderState reader;
  // Declared after ioc, tls_context and reader because the stream points to them: members are
  // destroyed in reverse order, so it goes first. It holds a null pointer until Dial or Accept
  // fills it, and Visit dereferences without a check.
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
  std::timed_mutex mu;  // one frame at a time; the reader lets go while it waits for bytes
  // Set only by CloseTransport, so errors caused by this side's close can be told from a broken
  // connection.
  std::atomic<bool> closed_here{false};
  beast::flat_buffer read_buffer;  // touched by the one reader only
  // Decides whether the close frame built in WriteClose is masked: the protocol demands it of
  // clients and forbids it to servers.
  bool client = true;
  std::string request_target;
  HeaderList request_headers;

  // The callable is compiled for both stream types and has to return the same type for each.
  template <class Fn>
  decltype(auto) Visit(Fn&& fn) {
    return std::visit([&](auto& s) -> decltype(auto) { return fn(*s); }, stream);
  }

  SocketStream& Socket() {
    return Visit([](auto& s) -> SocketStream& { return beast::get_lowest_layer(s); });
  }

  // Runs one write-type operation on this thread, within `timeout` (waiting for the lock
  // included); when it passes, the transport is closed.
  template <class Op>
  Status RunWrite(std::chrono::milliseconds timeout, Op op) {
    // Fixed before the lock is sought, so both share one limit: with 300 ms given and 100 ms spent
    // waiting for another writer, 200 ms remain for the write.
    auto deadline = SteadyClock::now() + timeout;
    std::unique_lock lock(mu, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return Fail(Error(kTimeout));
    // Looked at only once the lock is held, since the connection may have been closed during the
    // wait for it.
    if (closed_here) return Fail(Error(kConnClosed));
    SocketStream& socket = Socket();
    socket.set_deadline(deadline);
    error_code ec;
    op(ec);
    socket.set_deadline(SteadyClock::time_point::max());
    if (!ec) return Ok();
    // The flag is asked before the error code, whose own text would hide the timeout. As the flag
    // stays set, later writes that fail on this connection report kTimeout too.
    if (socket.timed_out()) return Fail(Error(kTimeout));
    if (closed_here) return Fail(Error(kConnClosed));
    return Fail(TransportError(ec));
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, std::string_view url,
                                         const DialOptions& options) {
  ParsedURL parsed = QUARN_TRY(ParseWebSocketURL(url));
  if (auto err = ctx.Err()) return Fail(*err);
  // One deadline for the whole opening: if connecting takes 4 of 10 seconds, TLS and the WebSocket
  // handshake share the other 6.
  auto deadline = SteadyClock::now() + options.handshake_timeout;
  bool timed_out = false, canceled = false;
  auto fd = ConnectTCP(ctx, parsed, options.handshake_timeout, timed_out, canceled);
  if (!fd) {
    if (canceled) return Fail(ctx.Err().value_or(Error(kCanceled)));
    if (timed_out) return Fail(Error(kTimeout));
    return Fail(fd.error());
  }
  auto impl = std::make_unique<Impl>();
  if (parsed.tls) {
    impl->tls_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    impl->tls_context->set_default_verify_paths();
    impl->tls_context->set_verify_mode(asio::ssl::verify_peer);
    auto s = std::make_unique<TlsStream>(SocketStream::Parts{&impl->ioc, *fd, &impl->reader},
                                         *impl->tls_context);
    // verify_peer checks only the certificate chain; this ties the certificate to the dialled
    // host. Without it, a valid certificate for any other name would be accepted.
    s->next_layer().set_verify_callback(asio::ssl::host_name_verification(parsed.host));
    // Sends the host name in the TLS greeting, which servers with several names need to choose
    // their certificate. It must be set before the handshake.
    SSL_set_tlsext_host_name(s->next_layer().native_handle(), parsed.host.c_str());
    impl->stream = std::move(s);
  } else {
    impl->stream =
        std::make_unique<PlainStream>(SocketStream::Parts{&impl->ioc, *fd, &impl->reader});
  }
  Impl& conn = *impl;
  SocketStream& socket = conn.Socket();
  socket.set_deadline(deadline);
  // An IPv6 address gets its brackets back, so host "::1" with port 9000 becomes "[::1]:9000".
  std::string host_header = parsed.host.find(':') != std::string::npos
                                ? "[" + parsed.host + "]:" + parsed.port
                                : parsed.host + ":" + parsed.port;
  error_code ec;
  std::atomic<bool> cancel_seen{false};
  {
    // Unlike in ConnectTCP, nothing runs on an io_context here, so a cancel shuts the socket down
    // directly and the blocked handshake returns with an error.
    CancelRegistration on_cancel = ctx.OnCancel([&] {
      cancel_seen = true;
      socket.Shutdown();
    });
    conn.Visit([&](auto& s) {
      s.read_message_max(options.max_message_size);
      // A client's payload is masked in this buffer piece by piece, so a larger one means fewer
      // send calls for a long message: 3 MiB takes about 48 pieces.
      s.write_buffer_bytes(64 * 1024);
      // The stream keeps the decorator and calls it during the handshake, hence the copy of the
      // headers. set replaces a field of the same name, so of two equal names the last one wins.
      s.set_option(ws::stream_base::decorator([headers = options.headers](ws::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
      }));
      return 0;
    });
    if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&conn.stream)) {
      (*tls)->next_layer().handshake(asio::ssl::stream_base::client, ec);
    }
    if (!ec) {
      conn.Visit([&](auto& s) {
        s.handshake(host_header, parsed.target, ec);
        return 0;
      });
    }
  }
  socket.set_deadline(SteadyClock::time_point::max());
  // A cancel seen after a successful handshake still fails the dial, because its callback has
  // already shut the socket down.
  if (!ec && !cancel_seen) return std::make_unique<Conn>(std::move(impl));
  if (cancel_seen) return Fail(ctx.Err().value_or(Error(kCanceled)));
  if (socket.timed_out()) return Fail(Error(kTimeout));
  // Errors of these categories come from the protocol, not the socket, for example when the server
  // answers 404 instead of switching protocols.
  if (std::string_view name = ec.category().name();
      name == "beast.http" || name == "beast.websocket") {
    return Fail(Errorf("bad handshake: %s", ec.message()));
  }
  return Fail(TransportError(ec));
}

Result<std::string> Conn::Read() {
  Impl& conn = *impl_;
  // Held for the whole call, apart from the polls in SocketStream::Wait. Beast answers pings and
  // close frames from inside read, and those replies need the lock as much as any other write.
  std::unique_lock lock(conn.mu);
  conn.reader.lock = &lock;
  conn.reader.thread = std::this_thread::get_id();
  // read appends to the buffer, so the previous message has to go first.
  conn.read_buffer.clear();
  error_code ec;
  CloseFrame frame;
  conn.Visit([&](auto& s) {
    s.read(conn.read_buffer, ec);
    // The reason belongs to the stream and is copied while the lock is still held.
    if (ec == ws::error::closed) {
      frame.code = s.reason().code;
      frame.reason = std::string(s.reason().reason.c_str());
    }
    return 0;
  });
  // The pointer refers to a local of this call and must not outlive it. Left set, a later write on
  // this thread would also be taken for the reader's and lose its own timeout.
  conn.reader.lock = nullptr;
  if (!ec) return beast::buffers_to_string(conn.read_buffer.data());
  if (ec == ws::error::closed) {
    // A close frame without a status leaves code 0, which is worded as 1005, while the payload
    // keeps the 0. Code 1011 with reason "internal" reads "websocket: close 1011: internal".
    std::string text = frame.code == 0 ? std::string("websocket: close 1005 (no status)")
                                       : Sprintf("websocket: close %d%s%s", frame.code,
                                                 frame.reason.empty() ? "" : ": ", frame.reason);
    return Fail(Error(kPeerClosed, std::move(text)).WithPayload(std::move(frame)));
  }
  if (conn.closed_here) return Fail(Error(kConnClosed));
  return Fail(TransportError(ec));
}

Status Conn::WriteText(std::string_view data, std::chrono::milliseconds timeout) {
  return impl_->RunWrite(timeout, [this, data](error_code& ec) {
    impl_->Visit([&](auto& s) {
      // The message type is a setting of the stream that lasts until changed, so each write sets
      // it, under the lock that RunWrite holds.
      s.text(true);
      s.write(asio::buffer(data.data(), data.size()), ec);
      return 0;
    });
  });
}

Status Conn::WriteBinary(std::string_view data, std::chrono::milliseconds timeout) {
  return impl_->RunWrite(timeout, [this, data](error_code& ec) {
    impl_->Visit([&](auto& s) {
      s.binary(true);
      s.write(asio::buffer(data.data(), data.size()), ec);
      return 0;
    });
  });
}

Status Conn::WritePing(std::chrono::milliseconds timeout) {
  return impl_->RunWrite(timeout, [this](error_code& ec) {
    impl_->Visit([&](auto& s) {
      s.ping({}, ec);
      return 0;
    });
  });
}

Status Conn::WriteClose(int code, std::string_view reason, std::chrono::milliseconds timeout) {
  // The frame is built here: the stream's own close waits for the peer's answer, which is
  // the reader's to see.
  std::string payload;
  // The status goes first, high byte before low: 1000 is 0x03E8 and gives the bytes 0x03 and 0xE8.
  payload.push_back(static_cast<char>((code >> 8) & 0xff));
  payload.push_back(static_cast<char>(code & 0xff));
  // A control frame carries at most 125 bytes, two of which are the status. Staying below 126 also
  // lets the length fit the single byte written next.
  payload.append(reason.substr(0, 123));
  std::string frame;
  frame.push_back(static_cast<char>(0x88));  // FIN, close
  bool masked = impl_->client;
  // The top bit says that the payload is masked. A client's close without a reason has 2 bytes and
  // gives 0x82; a server's 1011 with "internal" has 10 and gives 0x0A.
  frame.push_back(static_cast<char>((masked ? 0x80 : 0) | payload.size()));
  if (masked) {
    std::array<unsigned char, 4> key{};
    thread_local std::mt19937 rng{std::random_device{}()};
    for (auto& k : key) k = static_cast<unsigned char>(rng());
    // The key travels in the clear before the payload; the receiver applies the same XOR to get
    // the bytes back.
    frame.append(reinterpret_cast<const char*>(key.data()), key.size());
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
  }
  frame += payload;
  return impl_->RunWrite(timeout, [this, &frame](error_code& ec) {
    asio::write(impl_->Socket(), asio::buffer(frame), ec);
  });
}

void Conn::CloseTransport() {
  // Set before the shutdown, so that a Read woken by it finds the flag and reports kConnClosed.
  // The lock is not taken, because a stalled writer may be holding it.
  impl_->closed_here = true;
  impl_->Socket().Shutdown();
}

const std::string& Conn::request_target() const { return impl_->request_target; }
const HeaderList& Conn::request_headers() const { return impl_->request_headers; }

struct Listener::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::mutex accept_mu;  // one Accept at a time runs the acceptor
  uint16_t port = 0;

  // Waits for one connection; `ctx` ending cancels the wait. Called under accept_mu.
  Result<tcp::socket> acceptOne(const Context& ctx) {
    tcp::socket socket(ioc);
    // As in ConnectTCP, would_block means pending. The handler writes to this local, so the
    // function must not return before the accept has finished.
    error_code result = asio::error::would_block;
    std::atomic<bool> cancel_seen{false};
    acceptor.async_accept(socket, [&](const error_code& ec) { result = ec; });
    {
      CancelRegistration on_cancel = ctx.OnCancel([&] {
        cancel_seen = true;
        asio::post(ioc, [&] {
          error_code ignored;
          acceptor.cancel(ignored);
        });
      });
      // The previous call may have left the context stopped for lack of work, and run_one would
      // then return at once.
      ioc.restart();
      while (result == asio::error::would_block && !ioc.stopped()) ioc.run_one();
    }
    ioc.restart();
    // Runs a cancel that was posted late; left in the queue, it would cancel the next call's
    // accept instead.
    ioc.poll();
    // A cancelled wait gives the context's error even if a connection came in; the local socket
    // closes it.
    if (cancel_seen) return Fail(ctx.Err().value_or(Error(kCanceled)));
    if (result) return Fail(TransportError(result));
    return socket;
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::Listen() {
  auto impl = std::make_unique<Impl>();
  error_code ec;
  // Port 0 lets the system choose a free one, which is read back from the acceptor once it
  // listens.
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen: %s", ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  return std::make_unique<Listener>(std::move(impl));
}

uint16_t Listener::port() const { return impl_->port; }

std::string Listener::url(std::string_view path) const {
  return Sprintf("ws://127.0.0.1:%d%s", impl_->port, path);
}

Result<std::string> Listener::Refuse(const Context& ctx, int status, const HeaderList& headers) {
  std::lock_guard accept_lock(impl_->accept_mu);
  tcp::socket socket = QUARN_TRY(impl_->acceptOne(ctx));
  http::request<http::string_body> request;
  beast::flat_buffer buffer;
  error_code ec;
  http::read(socket, buffer, request, ec);
  if (ec) return Fail(TransportError(ec));
  http::response<http::string_body> response{static_cast<http::status>(status), 11};
  for (const auto& [name, value] : headers) response.set(name, value);
  // Set after the caller's headers, so it overrides a Connection field among them.
  response.set(http::field::connection, "close");
  response.prepare_payload();
  http::write(socket, response, ec);
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  return std::string(request.target());
}

Result<std::unique_ptr<Conn>> Listener::Accept(const Context& ctx) {
  std::lock_guard accept_lock(impl_->accept_mu);
  tcp::socket socket = QUARN_TRY(impl_->acceptOne(ctx));

  auto impl = std::make_unique<Conn::Impl>();
  impl->client = false;
  // The descriptor leaves the listener's io_context here and belongs to the connection, which can
  // then outlive the listener.
  impl->stream = std::make_unique<PlainStream>(
      SocketStream::Parts{&impl->ioc, socket.release(), &impl->reader});
  Conn::Impl& conn = *impl;
  SocketStream& s_socket = conn.Socket();
  // The request is read here rather than by the stream, so that its target and fields can be kept;
  // accept then answers the parsed request.
  http::request<http::string_body> request;
  beast::flat_buffer buffer;
  error_code ec;
  std::atomic<bool> cancel_seen{false};
  {
    CancelRegistration on_cancel = ctx.OnCancel([&] {
      cancel_seen = true;
      // No deadline is set on this side, so a cancel is what ends the wait for a client that
      // connects and sends nothing.
      s_socket.Shutdown();
    });
    http::read(s_socket, buffer, request, ec);
    if (!ec) {
      auto& s = *std::get<0>(conn.stream);
      // 0 lifts the library's own default limit on message size.
      s.read_message_max(0);
      s.accept(request, ec);
    }
  }
  if (cancel_seen) return Fail(ctx.Err().value_or(Error(kCanceled)));
  if (ec) return Fail(TransportError(ec));
  conn.request_target = std::string(request.target());
  for (const auto& field : request) {
    // Copied because the request ends with this function; order and repeated names are kept.
    conn.request_headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return std::make_unique<Conn>(std::move(impl));
}

}  // namespace quarn::websocket
