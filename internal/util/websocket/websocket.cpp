#include "internal/util/websocket/websocket.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <mutex>
#include <optional>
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

namespace {

using PlainStream = ws::stream<beast::tcp_stream>;
using TlsStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

// The one thread that runs every handler of a connection (or of a listener and the
// connections it accepted), so that no two operations touch a stream at once.
struct IoThread {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::thread thread{[this] { ioc.run(); }};

  ~IoThread() {
    work.reset();
    ioc.stop();
    thread.join();
  }

  // Runs `fn` on the I/O thread and waits for it.
  template <class Fn>
  auto Call(Fn fn) -> decltype(fn()) {
    if (std::this_thread::get_id() == thread.get_id()) return fn();
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(ioc, [&task] { task(); });
    return result.get();
  }
};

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

}  // namespace

struct Conn::Impl {
  std::shared_ptr<IoThread> io;
  std::unique_ptr<asio::ssl::context> tls_context;
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
  std::timed_mutex write_mu;  // one write-type frame at a time
  std::atomic<bool> closed_here{false};
  beast::flat_buffer read_buffer;  // touched by the one reader only
  std::string request_target;
  HeaderList request_headers;

  template <class Fn>
  decltype(auto) Visit(Fn&& fn) {
    return std::visit([&](auto& s) -> decltype(auto) { return fn(*s); }, stream);
  }

  beast::tcp_stream& Lowest() {
    return Visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); });
  }

  // On the I/O thread only.
  void CloseSocketOnIo() {
    error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().socket().close(ignored);
  }

  // Starts a write-type operation on the I/O thread and waits for it, closing the transport
  // when `timeout` passes first.
  template <class Start>
  Status RunWrite(std::chrono::milliseconds timeout, Start start) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(write_mu, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return Fail(Error(kTimeout));
    if (closed_here) return Fail(Error(kConnClosed));
    std::promise<error_code> done;
    auto result = done.get_future();
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    asio::post(io->ioc, [&, timed_out] {
      auto timer = std::make_shared<asio::steady_timer>(io->ioc, deadline);
      timer->async_wait([this, timed_out](const error_code& ec) {
        if (ec) return;
        *timed_out = true;
        CloseSocketOnIo();
      });
      start([&done, timer](const error_code& ec, std::size_t = 0) {
        timer->cancel();
        done.set_value(ec);
      });
    });
    error_code ec = result.get();
    if (!ec) return Ok();
    if (*timed_out) return Fail(Error(kTimeout));
    if (closed_here) return Fail(Error(kConnClosed));
    return Fail(TransportError(ec));
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {
// Streams are closed and destroyed on their I/O thread, which may still run their handlers.
void DestroyConnImpl(std::unique_ptr<Conn::Impl> impl) {
  if (!impl) return;
  auto io = impl->io;
  io->Call([&impl] {
    impl->CloseSocketOnIo();
    impl->stream = std::unique_ptr<PlainStream>();
    return 0;
  });
  impl.reset();
}
}  // namespace

Conn::~Conn() { DestroyConnImpl(std::move(impl_)); }

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, std::string_view url,
                                         const DialOptions& options) {
  ParsedURL parsed = QUARN_TRY(ParseWebSocketURL(url));
  if (auto err = ctx.Err()) return Fail(*err);
  auto impl = std::make_unique<Impl>();
  impl->io = std::make_shared<IoThread>();
  if (parsed.tls) {
    impl->tls_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    impl->tls_context->set_default_verify_paths();
    impl->tls_context->set_verify_mode(asio::ssl::verify_peer);
    auto s = std::make_unique<TlsStream>(impl->io->ioc, *impl->tls_context);
    s->next_layer().set_verify_callback(asio::ssl::host_name_verification(parsed.host));
    SSL_set_tlsext_host_name(s->next_layer().native_handle(), parsed.host.c_str());
    impl->stream = std::move(s);
  } else {
    impl->stream = std::make_unique<PlainStream>(impl->io->ioc);
  }
  Impl& conn = *impl;
  // Held until the timer and resolver below are gone, whatever becomes of the connection.
  std::shared_ptr<IoThread> io = impl->io;
  conn.Visit([&](auto& s) {
    s.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
    s.read_message_max(options.max_message_size);
    s.set_option(ws::stream_base::decorator([headers = options.headers](ws::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    return 0;
  });

  // The whole opening runs as one chain on the I/O thread; a timer or the context's end
  // closes the socket, which ends whatever step is under way.
  std::promise<error_code> done;
  auto result = done.get_future();
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto canceled = std::make_shared<std::atomic<bool>>(false);
  auto resolver = std::make_shared<tcp::resolver>(conn.io->ioc);
  auto timer = std::make_shared<asio::steady_timer>(conn.io->ioc, options.handshake_timeout);
  std::string host_header = parsed.host.find(':') != std::string::npos
                                ? "[" + parsed.host + "]:" + parsed.port
                                : parsed.host + ":" + parsed.port;
  auto finish = [&done, timer](const error_code& ec) {
    timer->cancel();
    done.set_value(ec);
  };
  asio::post(conn.io->ioc, [&] {
    timer->async_wait([&conn, resolver, timed_out](const error_code& ec) {
      if (ec) return;
      *timed_out = true;
      resolver->cancel();
      conn.CloseSocketOnIo();
    });
    resolver->async_resolve(
        parsed.host, parsed.port,
        [&, resolver](const error_code& ec, const tcp::resolver::results_type& endpoints) {
          if (ec) return finish(ec);
          conn.Lowest().async_connect(endpoints, [&](const error_code& ec, const auto&) {
            if (ec) return finish(ec);
            conn.Lowest().socket().set_option(tcp::no_delay(true));
            auto ws_handshake = [&] {
              conn.Visit([&](auto& s) {
                s.async_handshake(host_header, parsed.target,
                                  [&](const error_code& ec) { finish(ec); });
                return 0;
              });
            };
            if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&conn.stream)) {
              (*tls)->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                   [&, ws_handshake](const error_code& ec) {
                                                     if (ec) return finish(ec);
                                                     ws_handshake();
                                                   });
            } else {
              ws_handshake();
            }
          });
        });
  });
  std::optional<CancelRegistration> on_cancel;
  on_cancel.emplace(ctx.OnCancel([&conn, resolver, canceled] {
    asio::post(conn.io->ioc, [&conn, resolver, canceled] {
      *canceled = true;
      resolver->cancel();
      conn.CloseSocketOnIo();
    });
  }));
  error_code ec = result.get();
  on_cancel.reset();
  // Let the cancel callback's posted work (if any) run before the stream can go away.
  conn.io->Call([] { return 0; });
  if (!ec) return std::make_unique<Conn>(std::move(impl));
  DestroyConnImpl(std::move(impl));
  if (*canceled) return Fail(ctx.Err().value_or(Error(kCanceled)));
  if (*timed_out) return Fail(Error(kTimeout));
  if (std::string_view name = ec.category().name();
      name == "beast.http" || name == "beast.websocket") {
    return Fail(Errorf("bad handshake: %s", ec.message()));
  }
  return Fail(TransportError(ec));
}

Result<std::string> Conn::Read() {
  Impl& conn = *impl_;
  std::promise<std::pair<error_code, CloseFrame>> done;
  auto result = done.get_future();
  conn.read_buffer.clear();
  asio::post(conn.io->ioc, [&] {
    conn.Visit([&](auto& s) {
      s.async_read(conn.read_buffer, [&](const error_code& ec, std::size_t) {
        CloseFrame frame;
        if (ec == ws::error::closed) {
          frame.code = s.reason().code;
          frame.reason = std::string(s.reason().reason.c_str());
        }
        done.set_value({ec, std::move(frame)});
      });
      return 0;
    });
  });
  auto [ec, frame] = result.get();
  if (!ec) return beast::buffers_to_string(conn.read_buffer.data());
  if (ec == ws::error::closed) {
    std::string text = frame.code == 0 ? std::string("websocket: close 1005 (no status)")
                                       : Sprintf("websocket: close %d%s%s", frame.code,
                                                 frame.reason.empty() ? "" : ": ", frame.reason);
    return Fail(Error(kPeerClosed, std::move(text)).WithPayload(std::move(frame)));
  }
  if (conn.closed_here) return Fail(Error(kConnClosed));
  return Fail(TransportError(ec));
}

Status Conn::WriteText(std::string_view data, std::chrono::milliseconds timeout) {
  return impl_->RunWrite(timeout, [this, data](auto handler) {
    impl_->Visit([&](auto& s) {
      s.text(true);
      s.async_write(asio::buffer(data.data(), data.size()), handler);
      return 0;
    });
  });
}

Status Conn::WritePing(std::chrono::milliseconds timeout) {
  return impl_->RunWrite(timeout, [this](auto handler) {
    impl_->Visit([&](auto& s) {
      s.async_ping({}, [handler](const error_code& ec) { handler(ec); });
      return 0;
    });
  });
}

Status Conn::WriteClose(int code, std::string_view reason, std::chrono::milliseconds timeout) {
  ws::close_reason why;
  why.code = static_cast<std::uint16_t>(code);
  why.reason = std::string(reason);
  return impl_->RunWrite(timeout, [this, why](auto handler) {
    impl_->Visit([&](auto& s) {
      s.async_close(why, [handler](const error_code& ec) { handler(ec); });
      return 0;
    });
  });
}

void Conn::CloseTransport() {
  impl_->closed_here = true;
  impl_->io->Call([this] {
    impl_->CloseSocketOnIo();
    return 0;
  });
}

const std::string& Conn::request_target() const { return impl_->request_target; }
const HeaderList& Conn::request_headers() const { return impl_->request_headers; }

struct Listener::Impl {
  std::shared_ptr<IoThread> io = std::make_shared<IoThread>();
  tcp::acceptor acceptor{io->ioc};
  uint16_t port = 0;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
  auto io = impl_->io;
  io->Call([this] {
    error_code ignored;
    impl_->acceptor.close(ignored);
    return 0;
  });
  impl_.reset();
}

Result<std::unique_ptr<Listener>> Listener::Listen() {
  auto impl = std::make_unique<Impl>();
  error_code ec;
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

Result<std::unique_ptr<Conn>> Listener::Accept(const Context& ctx) {
  auto impl = std::make_unique<Conn::Impl>();
  impl->io = impl_->io;
  impl->stream = std::make_unique<PlainStream>(impl_->io->ioc);
  Conn::Impl& conn = *impl;
  auto request = std::make_shared<http::request<http::string_body>>();
  auto buffer = std::make_shared<beast::flat_buffer>();
  std::promise<error_code> done;
  auto result = done.get_future();
  auto canceled = std::make_shared<std::atomic<bool>>(false);
  asio::post(impl_->io->ioc, [&] {
    impl_->acceptor.async_accept(conn.Lowest().socket(), [&](const error_code& ec) {
      if (ec) return done.set_value(ec);
      http::async_read(
          conn.Lowest(), *buffer, *request,
          [&, request, buffer](const error_code& ec, std::size_t) {
            if (ec) return done.set_value(ec);
            auto& s = *std::get<0>(conn.stream);
            s.set_option(
                ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
            s.read_message_max(0);
            s.async_accept(*request, [&](const error_code& ec) { done.set_value(ec); });
          });
    });
  });
  std::optional<CancelRegistration> on_cancel;
  on_cancel.emplace(ctx.OnCancel([this, &conn, canceled] {
    asio::post(impl_->io->ioc, [this, &conn, canceled] {
      *canceled = true;
      error_code ignored;
      impl_->acceptor.cancel(ignored);
      conn.CloseSocketOnIo();
    });
  }));
  error_code ec = result.get();
  on_cancel.reset();
  impl_->io->Call([] { return 0; });
  if (*canceled || ec) {
    DestroyConnImpl(std::move(impl));
    if (ec && !*canceled) return Fail(TransportError(ec));
    return Fail(ctx.Err().value_or(Error(kCanceled)));
  }
  conn.request_target = std::string(request->target());
  for (const auto& field : *request) {
    conn.request_headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return std::make_unique<Conn>(std::move(impl));
}

}  // namespace quarn::websocket
