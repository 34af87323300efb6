#include "internal/util/httpserver/server.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>  // Asio of Boost 1.74 needs it first under C++23

#include "internal/util/crypto.hpp"
#include "internal/util/httpserver/streams.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::httpserver {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

bool NameIs(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// A member of the server's implementation, so not of a file-local namespace.
namespace detail {

// Handlers run here: a fixed set of threads and a bounded queue, so a burst of slow requests
// costs neither unbounded threads nor unbounded memory.
class WorkerPool {
 public:
  WorkerPool(size_t workers, size_t capacity) : capacity_(capacity) {
    for (size_t i = 0; i < workers; ++i) {
      threads_.emplace_back([this] { Loop(); });
    }
  }
  ~WorkerPool() { Stop(); }

  // False when the queue is full or the pool stopped.
  bool TrySubmit(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      if (queue_.size() >= capacity_ && idle_ == 0) return false;
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return true;
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
    }
    cv_.notify_all();
    threads_.clear();  // joins; queued tasks still run first
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  const size_t capacity_;
  std::mutex mu_;  // guards queue_, idle_, stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace detail

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  std::string ip = ep.address().to_string();
  if (ep.address().is_v6()) return "[" + ip + "]:" + std::to_string(ep.port());
  return ip + ":" + std::to_string(ep.port());
}

std::string LowerMessage(const beast::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (NameIs(h.name, name)) return h.value;
  }
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HeaderField& h) { return NameIs(h.name, name); });
}

namespace {

bool HeaderListHasToken(const std::vector<HeaderField>& headers, std::string_view name,
                        std::string_view token) {
  for (const auto& h : headers) {
    if (!NameIs(h.name, name)) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (NameIs(TrimSpace(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

bool IsWebSocketUpgrade(const Request& r) {
  return r.method == "GET" && HeaderListHasToken(r.headers, "Upgrade", "websocket") &&
         HeaderListHasToken(r.headers, "Connection", "upgrade") &&
         !TrimSpace(r.Header("Sec-WebSocket-Key")).empty() &&
         TrimSpace(r.Header("Sec-WebSocket-Version")) == "13";
}

void ResponseRecorder::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers_, [&](const HeaderField& h) { return NameIs(h.name, name); });
  headers_.push_back({std::string(name), std::move(value)});
}
void ResponseRecorder::AddHeader(std::string_view name, std::string value) {
  headers_.push_back({std::string(name), std::move(value)});
}
std::string ResponseRecorder::GetHeader(std::string_view name) const {
  for (const auto& h : headers_) {
    if (NameIs(h.name, name)) return h.value;
  }
  return "";
}
void ResponseRecorder::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}
void ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

std::string_view StatusText(int status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  return std::string_view(text.data(), text.size());
}

// ---- connections ----

class Conn;

struct Server::Impl {
  Options options;
  Handler handler;
  asio::io_context io;
  // The acceptor, its completions, its retry timer and its closes all run here: with several
  // I/O threads a close could otherwise race an accept being re-armed.
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(io)};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::string bound;
  std::unique_ptr<detail::WorkerPool> pool;
  Context server_ctx;
  CancelFunc cancel_server;

  std::mutex mu;  // guards conns, stopping; cv tells Shutdown that a connection ended
  std::condition_variable cv;
  std::map<Conn*, std::weak_ptr<Conn>> conns;
  bool stopping = false;
  std::atomic<bool> stopping_flag{false};

  // Body bytes the connections hold, against options.max_body_bytes_in_flight.
  std::atomic<size_t> body_bytes{0};
  bool ReserveBody(size_t n) {
    size_t limit = options.max_body_bytes_in_flight;
    size_t cur = body_bytes.load();
    do {
      if (limit != 0 && (n > limit || cur > limit - n)) return false;
    } while (!body_bytes.compare_exchange_weak(cur, cur + n));
    return true;
  }
  void ReleaseBody(size_t n) { body_bytes.fetch_sub(n); }

  void Accept();
  void Forget(Conn* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  }
};

class StreamImpl;

constexpr size_t kDefaultWebSocketMessage = 32 * 1024 * 1024;
// How long, and for how many bytes, a connection closing after an early reply keeps reading.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 16 * 1024 * 1024;
constexpr size_t kLingerReadSize = 64 * 1024;
// Input a stream keeps for a reader not registered yet; more is dropped.
constexpr size_t kMaxEarlyInput = 1024 * 1024;
// The kernel's send buffer of a stream that pulls from a source.
constexpr int kPullSocketBuffer = 64 * 1024;
// Queued buffers written by one system call at most.
constexpr size_t kMaxGather = 64;
// Pieces below this size join the last queued buffer (up to kJoinedMax), so a burst of small
// messages costs a few large writes rather than one write each.
constexpr size_t kJoinBelow = 16 * 1024;
constexpr size_t kJoinedMax = 256 * 1024;
// How long a WebSocket that sent its close frame waits for the peer's before it cuts.
constexpr auto kCloseWait = 5s;

namespace {

enum WSOpcode : uint8_t {
  kWSContinuation = 0,
  kWSText = 1,
  kWSBinary = 2,
  kWSClose = 8,
  kWSPing = 9,
  kWSPong = 10
};
enum WSCloseCode : uint16_t {
  kWSNormal = 1000,
  kWSProtocolError = 1002,
  kWSInvalidData = 1007,
  kWSTooBig = 1009
};

// A server frame's head (FIN set, never masked); returns its length.
size_t WSFrameHead(char* out, uint8_t opcode, size_t len) {
  out[0] = static_cast<char>(0x80 | opcode);
  if (len < 126) {
    out[1] = static_cast<char>(len);
    return 2;
  }
  if (len <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<char>(len >> 8);
    out[3] = static_cast<char>(len);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>(uint64_t(len) >> (56 - 8 * i));
  return 10;
}

std::string WSAcceptKey(std::string_view key) {
  return Base64Encode(Sha1(std::string(TrimSpace(key)) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

}  // namespace

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class State { kIdle, kReading, kHandling, kWriting, kStream, kClosed };

  // The server outlives every handler that can run (it joins its threads first), so a plain
  // pointer keeps the I/O queue free of cycles.
  Conn(Server::Impl* server, tcp::socket socket)
      : server_(server),
        stream_(std::move(socket)),
        timer_(stream_.get_executor()),
        stall_timer_(stream_.get_executor()) {}

  void Start() {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = ep.address().to_string();
      remote_addr_ = EndpointText(ep);
    }
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
  }

  // Called on the strand by Shutdown: idle and reading connections close now, streams too;
  // the others close after their response.
  void Stop(bool force) {
    stop_requested_ = true;
    // A stream told to close once written is closing already: cutting it now would lose
    // its last messages. The shutdown forces it when its limit runs out.
    if (!force && state_ == State::kStream && close_after_flush_) return;
    if (force || state_ == State::kIdle || state_ == State::kReading || state_ == State::kStream) {
      if (cancel_request_) cancel_request_();
      CloseNow();
    }
  }

  auto executor() { return stream_.get_executor(); }
  State state() const { return state_; }

  // ---- taken-over streams (called through StreamImpl, any thread) ----
  void StreamSend(std::string data);
  // Queues one message of Send; false when nothing may be sent any longer.
  bool QueueSent(std::string data);
  // Bytes other threads handed over since the last turn of the strand, taken in one go.
  void StreamSendHanded();
  // Sends from other threads gather here: one hop to the strand carries all that waits, so a
  // fast writer does not pay a wake-up of the I/O thread per message.
  std::mutex handed_mu_;
  std::vector<std::string> handed_;  // guarded by handed_mu_
  bool handed_posted_ = false;       // guarded by handed_mu_
  void StreamClose();
  void StreamPullFrom(std::function<StreamSource(std::deque<std::string>&)> next) {
    if (closed_) return;
    // What waits belongs at the source: a small socket buffer keeps a reader that stops from
    // taking megabytes of kernel memory (and thousands of writes) before it blocks.
    beast::error_code ec;
    stream_.socket().set_option(asio::socket_base::send_buffer_size(kPullSocketBuffer), ec);
    pull_ = std::move(next);
    FlushStream();
  }
  void StreamWake() {
    if (!closed_) FlushStream();
  }
  // Whether the caller runs on this connection's strand.
  bool OnStrand() {
    auto* strand = stream_.get_executor().target<asio::strand<asio::io_context::executor_type>>();
    return strand && strand->running_in_this_thread();
  }
  void StreamAbort() {
    if (cancel_request_) cancel_request_();
    CloseNow();
  }
  void StreamEvery(std::chrono::milliseconds period, std::function<bool()> tick);
  bool closed() const { return closed_; }
  std::shared_ptr<StreamImpl> stream_handle_;
  // Bytes queued by Send and not yet written; read by any thread.
  std::atomic<size_t> queued_bytes_{0};
  size_t queue_limit() const { return limits_.queue_bytes.load(); }
  // Per stream, so that a handler may tighten them; read on any thread.
  struct atomicLimits {
    std::atomic<size_t> queue_bytes{StreamLimits{}.queue_bytes};
    std::atomic<int64_t> stall_ms{StreamLimits{}.stall.count()};
  } limits_;
  std::chrono::milliseconds stall_limit() const {
    return std::chrono::milliseconds(limits_.stall_ms.load());
  }
  bool offload(std::function<void()> task) {
    return server_->pool && server_->pool->TrySubmit(std::move(task));
  }

 private:
  friend class StreamImpl;
  friend class ConnWriter;

  void WaitForRequest() {
    if (closed_) return;
    state_ = State::kIdle;
    if (stop_requested_) return CloseNow();
    if (buffer_.size() > 0) return ReadRequest();
    // Idle until the first byte; the read time-out starts with the request.
    stream_.expires_after(server_->options.idle_timeout);
    auto space = buffer_.prepare(512);
    stream_.async_read_some(space, [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->buffer_.commit(n);
      if (ec) return self->CloseNow();
      self->ReadRequest();
    });
  }

  void ReadRequest() {
    state_ = State::kReading;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->options.max_header_bytes));
    parser_->body_limit(server_->options.max_body_bytes);
    stream_.expires_after(server_->options.read_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  // The headers are in: the request may be refused before a byte of its body is read, and
  // its body must fit what the server lets all connections hold at once.
  void OnHeader(beast::error_code ec) {
    if (ec) return OnRead(ec);
    auto head = std::make_shared<Request>();
    FillHead(*head, parser_->get());
    head->remote_ip = remote_ip_;
    head->remote_addr = remote_addr_;
    if (server_->options.admit) {
      std::optional<EarlyReply> reply;
      try {
        reply = server_->options.admit(*head);
      } catch (const std::exception&) {
        reply = EarlyReply{500, {}, "internal server error\n"};
      }
      if (reply) {
        request_ = head;  // for the reply's version
        return WriteEarly(std::move(*reply));
      }
    }
    if (auto length = parser_->content_length(); length && !ReserveBody(*length)) {
      request_ = head;
      return WriteEarly({503, {{"Retry-After", "1"}}, "server is busy, please retry\n"});
    }
    if (!parser_->is_done() && head->version >= 11 &&
        ToLowerASCII(TrimSpace(head->Header("Expect"))) == "100-continue") {
      auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                         head->version);
      return http::async_write(stream_, *interim,
                               [self = shared_from_this(), interim](beast::error_code ec, size_t) {
                                 if (ec) return self->CloseNow();
                                 self->ReadBody();
                               });
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return OnRead({});
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) return self->OnRead(ec);
                            // A body of unknown length is counted as it grows.
                            if (!self->ReserveBody(self->parser_->get().body().size())) {
                              return self->WriteEarly(
                                  {503, {{"Retry-After", "1"}}, "server is busy, please retry\n"});
                            }
                            self->ReadBody();
                          });
  }

  // Holds `total` body bytes against the server's bound (more only; never less).
  bool ReserveBody(size_t total) {
    if (total <= body_reserved_) return true;
    if (!server_->ReserveBody(total - body_reserved_)) return false;
    body_reserved_ = total;
    return true;
  }
  void ReleaseBody() {
    if (body_reserved_ == 0) return;
    server_->ReleaseBody(body_reserved_);
    body_reserved_ = 0;
  }

  // A reply to a request whose body stays unread: the connection closes after it, gently, so
  // that the client reads the reply before it learns that the rest of its body was not taken.
  void WriteEarly(EarlyReply reply) {
    keep_alive_ = false;
    head_only_ = false;
    linger_ = true;
    parser_.reset();
    bool has_type = std::any_of(reply.headers.begin(), reply.headers.end(),
                                [](const HeaderField& h) { return NameIs(h.name, "Content-Type"); });
    if (!has_type && !reply.body.empty()) {
      reply.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    }
    deadline_ = Context::Clock::now() + server_->options.write_timeout;
    WriteResponse(reply.status, std::move(reply.headers), std::move(reply.body));
  }

  // Half-closes and reads (and drops) what the client still sends, for a short while, then
  // closes: closing with unread input would reset the connection and could lose the reply.
  void LingerClose() {
    if (closed_) return;
    ReleaseBody();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return CloseNow();
    state_ = State::kIdle;
    buffer_.consume(buffer_.size());
    linger_left_ = kLingerBytes;
    // Large reads: every read is an operation the event loop allocates and frees, and a
    // client that keeps sending should cost a few hundred of them, not thousands.
    drain_buf_.resize(kLingerReadSize);
    stream_.expires_after(kLingerTime);
    DrainLinger();
  }
  void DrainLinger() {
    stream_.async_read_some(asio::buffer(drain_buf_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec || n >= self->linger_left_) return self->CloseNow();
                              self->linger_left_ -= n;
                              self->DrainLinger();
                            });
  }

  static void FillHead(Request& r, const http::request_header<>& msg) {
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    r.version = static_cast<int>(msg.version());
    for (const auto& f : msg) {
      r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return WriteSimple(431, "request header fields too large\n", {}, false);
    }
    if (ec == http::error::body_limit) {
      linger_ = true;
      return WriteSimple(413, "request body too large\n", {}, false);
    }
    if (ec) {
      // A request that cannot be parsed gets a 400; a connection that just ended, nothing.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return WriteSimple(400, "bad request\n", {}, false);
      }
      return CloseNow();
    }
    stream_.expires_never();
    auto msg = parser_->release();
    parser_.reset();
    request_ = std::make_shared<Request>();
    Request& r = *request_;
    FillHead(r, msg.base());
    r.body = std::move(msg.body());
    ws_upgrade_ = IsWebSocketUpgrade(r);
    r.remote_ip = remote_ip_;
    r.remote_addr = remote_addr_;
    keep_alive_ = msg.keep_alive();
    head_only_ = msg.method() == http::verb::head;
    deadline_ = Context::Clock::now() + server_->options.write_timeout;
    // The response deadline is this connection's timer rather than a context deadline: a
    // context deadline stays queued until it passes, one per request.
    auto [ctx, cancel] = Context::WithCancel(server_->server_ctx);
    r.ctx = ctx;
    cancel_request_ = cancel;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      if (self->cancel_request_) self->cancel_request_();
      if (self->state_ == State::kHandling) self->CloseNow();
    });
    state_ = State::kHandling;
    Dispatch();
  }

  void Dispatch();
  void OnHandled(int status, std::vector<HeaderField> headers, std::string body);

  // Watches for the client closing its side while a handler runs: a readable socket with
  // nothing to read means the peer is gone. Bytes of a next request stop the watch.
  void Watch() {
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
          if (ec || self->state_ != State::kHandling) return;
          char c;
          ssize_t n =
              ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            if (self->cancel_request_) self->cancel_request_();
            return;
          }
          if (n < 0) self->Watch();
        });
  }

  void WriteSimple(int status, std::string body, std::vector<HeaderField> extra, bool keep) {
    keep_alive_ = keep;
    head_only_ = false;
    extra.push_back({"Content-Type", "text/plain; charset=utf-8"});
    extra.push_back({"X-Content-Type-Options", "nosniff"});
    deadline_ = Context::Clock::now() + server_->options.write_timeout;
    WriteResponse(status, std::move(extra), std::move(body));
  }

  void WriteResponse(int status, std::vector<HeaderField> headers, std::string body) {
    if (closed_) return;
    state_ = State::kWriting;
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(status), request_ ? request_->version : 11);
    for (auto& h : headers) res->insert(h.name, h.value);
    bool keep = keep_alive_ && !stop_requested_;
    res->keep_alive(keep);
    if (head_only_) {
      res->content_length(body.size());
    } else {
      res->body() = std::move(body);
      res->prepare_payload();
    }
    if (Context::Clock::now() >= deadline_) return CloseNow();
    stream_.expires_at(deadline_);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
                        self->stream_.expires_never();
                        self->timer_.cancel();
                        if (self->cancel_request_) self->cancel_request_();
                        self->request_.reset();
                        self->ReleaseBody();
                        if (ec) return self->CloseNow();
                        if (!keep) return self->linger_ ? self->LingerClose() : self->CloseNow();
                        // A large body may have grown the buffer; an idle connection keeps
                        // only what a small request needs.
                        if (self->buffer_.capacity() > 16 * 1024 && self->buffer_.size() == 0) {
                          self->buffer_.shrink_to_fit();
                        }
                        self->WaitForRequest();
                      });
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    state_ = State::kClosed;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    timer_.cancel();
    stall_timer_.cancel();
    for (auto& t : tickers_) t->cancel();
    tickers_.clear();
    queued_bytes_.store(0);
    ReleaseBody();
    if (cancel_request_) cancel_request_();
    if (stream_cancel_) stream_cancel_();
    server_->Forget(this);
  }

  Server::Impl* server_;
  beast::tcp_stream stream_;
  asio::steady_timer timer_;  // the response deadline of the request in hand
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Request> request_;
  std::string remote_ip_, remote_addr_;
  CancelFunc cancel_request_;
  Context::Clock::time_point deadline_{};
  bool keep_alive_ = false;
  bool head_only_ = false;
  bool linger_ = false;      // the reply leaves input unread: close gently
  size_t linger_left_ = 0;   // bytes still dropped before the close
  size_t body_reserved_ = 0;  // held against the server's bound of body bytes
  bool closed_ = false;
  bool stop_requested_ = false;
  State state_ = State::kIdle;

  // Taken-over streams: bytes queued for writing, on the strand.
  std::deque<std::string> out_;
  size_t out_offset_ = 0;  // of out_.front(), written already (raw streams)
  // A source the stream draws from when out_ runs dry (StreamPullFrom); gone once it ended.
  std::function<StreamSource(std::deque<std::string>&)> pull_;
  bool writing_ = false;
  bool close_after_flush_ = false;
  std::function<void(std::string_view)> on_data_;
  // Input that arrived before the handler registered its reader (the reader is set through
  // the strand after the take-over, so a fast client's first message can come first).
  std::deque<std::string> early_in_;
  size_t early_bytes_ = 0;
  void TakeInput(std::string_view data) {
    if (on_data_) return on_data_(data);
    if (early_bytes_ + data.size() > kMaxEarlyInput) return;
    early_bytes_ += data.size();
    early_in_.emplace_back(data);
  }
  void SetReader(std::function<void(std::string_view)> fn) {
    on_data_ = std::move(fn);
    auto early = std::move(early_in_);
    early_in_.clear();
    early_bytes_ = 0;
    if (!on_data_) return;
    for (const auto& d : early) on_data_(d);
  }
  CancelFunc stream_cancel_;
  std::array<char, 4096> read_buf_{};
  std::vector<char> drain_buf_;  // only while lingering
  // The no-progress rule: armed while bytes wait, re-armed by every write that completes.
  asio::steady_timer stall_timer_;
  bool stall_armed_ = false;
  Context::Clock::time_point last_progress_{};
  std::vector<std::shared_ptr<asio::steady_timer>> tickers_;
  // Entries at the front of out_ the write under way holds; later ones may still grow.
  size_t inflight_ = 0;
  // A WebSocket: frames are made here, so that queued messages and control frames leave
  // through the one writer, in order, several per write.
  bool ws_upgrade_ = false;  // the request in hand asks for it
  bool ws_ = false;
  size_t ws_max_ = kDefaultWebSocketMessage;
  std::string ws_in_;   // received bytes not yet a whole frame
  std::string ws_msg_;  // a fragmented message so far
  bool ws_in_msg_ = false;
  uint8_t ws_msg_op_ = 0;
  bool ws_close_sent_ = false;
  bool ws_peer_closed_ = false;
  bool ws_failed_ = false;
  bool ws_awaiting_close_ = false;

  void StartStream(std::string head);
  void Enqueue(std::string data);
  void QueueFrame(uint8_t opcode, std::string payload);
  void QueueClose(uint16_t code);
  void DropUnsent();
  void FailWebSocket(uint16_t code);
  bool TakeFrames();
  void AwaitPeerClose();
  void FlushStream();
  // Drops what a write took from the queue.
  void Written(size_t n);
  void ArmStall();
  void ReadStream();
};

class StreamImpl final : public Stream {
 public:
  StreamImpl(std::weak_ptr<Conn> conn, Context done) : conn_(std::move(conn)), done_(done) {}
  bool Send(std::string data) override {
    if (done_.IsDone()) return false;
    auto c = conn_.lock();
    if (!c) return false;
    size_t before = c->queued_bytes_.fetch_add(data.size());
    if (before + data.size() > c->queue_limit()) {
      // The client does not keep up: it loses the connection, not single messages, and
      // comes back with its cursor.
      c->queued_bytes_.fetch_sub(data.size());
      asio::post(c->executor(), [c] { c->StreamAbort(); });
      return false;
    }
    // From the strand itself (a handler's forwarder) the bytes join the queue at once: one
    // hop less, and the next write takes them together with whatever else is waiting.
    if (c->OnStrand()) {
      c->StreamSendHanded();
      c->StreamSend(std::move(data));
      return true;
    }
    bool post;
    {
      std::lock_guard lock(c->handed_mu_);
      c->handed_.push_back(std::move(data));
      post = !std::exchange(c->handed_posted_, true);
    }
    if (post) asio::post(c->executor(), [c] { c->StreamSendHanded(); });
    return true;
  }
  void PullFrom(std::function<StreamSource(std::deque<std::string>&)> next) {
    if (auto c = conn_.lock()) {
      asio::post(c->executor(),
                 [c, next = std::move(next)]() mutable { c->StreamPullFrom(std::move(next)); });
    }
  }
  void Wake() {
    if (auto c = conn_.lock()) asio::post(c->executor(), [c] { c->StreamWake(); });
  }
  size_t Queued() const {
    auto c = conn_.lock();
    return c ? c->queued_bytes_.load() : 0;
  }
  void Post(std::function<void()> fn) {
    auto c = conn_.lock();
    if (!c) return;
    asio::post(c->executor(), [c, fn = std::move(fn)] {
      if (!c->closed()) fn();
    });
  }
  void Every(std::chrono::milliseconds period, std::function<bool()> tick) {
    auto c = conn_.lock();
    if (!c) return;
    asio::post(c->executor(),
               [c, period, tick = std::move(tick)]() mutable { c->StreamEvery(period, tick); });
  }
  bool Offload(std::function<void()> task) {
    if (done_.IsDone()) return false;
    auto c = conn_.lock();
    return c && c->offload(std::move(task));
  }
  void Close() override {
    if (auto c = conn_.lock()) asio::post(c->executor(), [c] { c->StreamClose(); });
  }
  const Context& Done() const override { return done_; }
  void SetLimits(StreamLimits l) {
    if (auto c = conn_.lock()) {
      c->limits_.queue_bytes = l.queue_bytes;
      c->limits_.stall_ms = l.stall.count();
    }
  }
  // A WebSocket reads from here on, so its first message already meets the limit.
  void ReadMessages(size_t max) {
    if (auto c = conn_.lock()) {
      asio::post(c->executor(), [c, max] {
        if (c->closed()) return;
        c->ws_max_ = max;
        c->ReadStream();
      });
    }
  }
  void OnData(std::function<void(std::string_view)> fn) override {
    if (auto c = conn_.lock()) {
      asio::post(c->executor(), [c, fn = std::move(fn)]() mutable { c->SetReader(std::move(fn)); });
    }
  }

 private:
  std::weak_ptr<Conn> conn_;
  Context done_;
};

// The writer a handler gets: buffers the response, which the strand writes after the handler
// returns, unless the handler takes the connection over.
class ConnWriter final : public ResponseWriter {
 public:
  explicit ConnWriter(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  void SetHeader(std::string_view name, std::string value) override {
    std::erase_if(headers_, [&](const HeaderField& h) { return NameIs(h.name, name); });
    headers_.push_back({std::string(name), std::move(value)});
  }
  void AddHeader(std::string_view name, std::string value) override {
    headers_.push_back({std::string(name), std::move(value)});
  }
  std::string GetHeader(std::string_view name) const override {
    for (const auto& h : headers_) {
      if (NameIs(h.name, name)) return h.value;
    }
    return "";
  }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  int Status() const override { return status_; }
  std::shared_ptr<Stream> TakeOver() override {
    if (taken_) return taken_;
    bool ws = status_ == 101 && conn_->ws_upgrade_;
    if (ws) {
      SetHeader("Upgrade", "websocket");
      SetHeader("Connection", "Upgrade");
      SetHeader("Sec-WebSocket-Accept", WSAcceptKey(conn_->request_->Header("Sec-WebSocket-Key")));
    }
    std::string head;
    if (status_ != 0) {
      http::response_header<> h;
      h.result(static_cast<unsigned>(status_));
      h.version(conn_->request_ ? conn_->request_->version : 11);
      for (auto& f : headers_) h.insert(f.name, f.value);
      // A head with a status ends the connection with the stream; a 101 hands it over.
      if (status_ != 101) h.set(http::field::connection, "close");
      std::ostringstream os;
      os << h;
      head = os.str();
    }
    auto [done, cancel] = Context::WithCancel(conn_->request_->ctx);
    auto stream = std::make_shared<StreamImpl>(conn_, done);
    taken_ = stream;
    asio::post(conn_->executor(),
               [c = conn_, cancel, stream, ws, head = std::move(head)]() mutable {
                 c->stream_cancel_ = cancel;
                 c->stream_handle_ = stream;
                 c->ws_ = ws;
                 c->StartStream(std::move(head));
               });
    return stream;
  }

  bool taken() const { return taken_ != nullptr; }
  std::vector<HeaderField>& headers() { return headers_; }
  std::string& body() { return body_; }

 private:
  std::shared_ptr<Conn> conn_;
  int status_ = 0;
  std::vector<HeaderField> headers_;
  std::string body_;
  std::shared_ptr<Stream> taken_;
};

namespace {

// Runs the handler; an exception before any status becomes a 500.
void RunHandler(const Handler& handler, ConnWriter& w, const Request& r) {
  try {
    handler(w, r);
  } catch (const std::exception&) {
    if (w.Status() == 0) {
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      w.Write("internal server error\n");
    }
  }
}

}  // namespace

void Conn::Dispatch() {
  auto self = shared_from_this();
  auto req = request_;
  if (server_->options.run_inline && server_->options.run_inline(*req)) {
    ConnWriter w(self);
    RunHandler(server_->handler, w, *req);
    if (w.taken()) return;
    return OnHandled(w.Status() == 0 ? 200 : w.Status(), std::move(w.headers()),
                     std::move(w.body()));
  }
  bool queued = server_->pool->TrySubmit([self, req] {
    ConnWriter w(self);
    RunHandler(self->server_->handler, w, *req);
    if (w.taken()) return;
    int status = w.Status() == 0 ? 200 : w.Status();
    asio::post(self->executor(), [self, status, headers = std::move(w.headers()),
                                  body = std::move(w.body())]() mutable {
      self->OnHandled(status, std::move(headers), std::move(body));
    });
  });
  if (!queued) {
    // Every worker is busy and the queue is full: tell the client to come back shortly.
    return WriteSimple(503, "server is busy, please retry\n", {{"Retry-After", "1"}}, keep_alive_);
  }
  Watch();
}

void Conn::OnHandled(int status, std::vector<HeaderField> headers, std::string body) {
  if (closed_) return;
  beast::error_code ec;
  stream_.socket().cancel(ec);  // ends the watch
  bool has_type = std::any_of(headers.begin(), headers.end(),
                              [](const HeaderField& h) { return NameIs(h.name, "Content-Type"); });
  if (!has_type && !body.empty()) headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  // The handler is done with the body: freed and uncounted before the client can read the
  // reply and send the next one.
  if (request_) std::string().swap(request_->body);
  ReleaseBody();
  if (request_ && request_->ctx.IsDone() && Context::Clock::now() >= deadline_) return CloseNow();
  WriteResponse(status, std::move(headers), std::move(body));
}

void Conn::StartStream(std::string head) {
  if (closed_) return;
  beast::error_code ec;
  stream_.socket().cancel(ec);
  state_ = State::kStream;
  ReleaseBody();
  if (stop_requested_) return CloseNow();
  // A stream has no response deadline: its own heartbeat and the no-progress rule govern it.
  timer_.cancel();
  stream_.expires_never();
  if (!head.empty()) {
    queued_bytes_.fetch_add(head.size());
    out_.push_back(std::move(head));
  }
  FlushStream();
  if (!ws_) ReadStream();
}

void Conn::StreamSend(std::string data) {
  if (closed_) return;
  if (QueueSent(std::move(data))) FlushStream();
}

bool Conn::QueueSent(std::string data) {
  if (ws_ && ws_close_sent_) {
    // Nothing may follow a close frame.
    queued_bytes_.fetch_sub(std::min(queued_bytes_.load(), data.size()));
    return false;
  }
  if (ws_) {
    QueueFrame(kWSText, std::move(data));
  } else {
    Enqueue(std::move(data));
  }
  return true;
}

void Conn::StreamSendHanded() {
  std::vector<std::string> handed;
  {
    std::lock_guard lock(handed_mu_);
    handed.swap(handed_);
    handed_posted_ = false;
  }
  if (handed.empty() || closed_) return;
  bool queued = false;
  for (auto& data : handed) queued |= QueueSent(std::move(data));
  if (queued) FlushStream();
}

void Conn::Enqueue(std::string data) {
  if (data.size() < kJoinBelow && out_.size() > inflight_ &&
      out_.back().size() + data.size() <= kJoinedMax) {
    out_.back().append(data);
    return;
  }
  out_.push_back(std::move(data));
}

// The payload's bytes are counted by whoever queued it; the head is counted here.
void Conn::QueueFrame(uint8_t opcode, std::string payload) {
  char head[10];
  size_t n = WSFrameHead(head, opcode, payload.size());
  queued_bytes_.fetch_add(n);
  if (payload.size() < kJoinBelow) {
    if (out_.size() > inflight_ && out_.back().size() + n + payload.size() <= kJoinedMax) {
      out_.back().append(head, n).append(payload);
    } else {
      std::string frame;
      frame.reserve(std::max(n + payload.size(), size_t{4096}));
      frame.append(head, n).append(payload);
      out_.push_back(std::move(frame));
    }
    return;
  }
  Enqueue(std::string(head, n));
  out_.push_back(std::move(payload));
}

void Conn::QueueClose(uint16_t code) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  queued_bytes_.fetch_add(payload.size());
  QueueFrame(kWSClose, std::move(payload));
  ws_close_sent_ = true;
  close_after_flush_ = true;
  pull_ = nullptr;
}

// Drops what no write holds yet (a WebSocket that closes sends nothing more).
void Conn::DropUnsent() {
  size_t dropped = 0;
  while (out_.size() > inflight_) {
    dropped += out_.back().size();
    out_.pop_back();
  }
  if (inflight_ == 0) out_offset_ = 0;
  size_t q = queued_bytes_.load();
  while (!queued_bytes_.compare_exchange_weak(q, q - std::min(q, dropped))) {
  }
}

void Conn::FailWebSocket(uint16_t code) {
  ws_failed_ = true;
  ws_in_.clear();
  ws_msg_.clear();
  if (!ws_close_sent_) {
    DropUnsent();
    QueueClose(code);
  }
  FlushStream();
}

// Half-closes and waits a moment for the peer's close frame or its end, so that the close frame
// is read rather than lost to a reset.
void Conn::AwaitPeerClose() {
  if (ws_peer_closed_) return CloseNow();
  if (ws_awaiting_close_) return;
  ws_awaiting_close_ = true;
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  timer_.expires_after(kCloseWait);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->CloseNow();
  });
}

// Takes every whole frame received so far; false once the connection has closed.
bool Conn::TakeFrames() {
  size_t pos = 0;
  auto byte = [this](size_t i) { return static_cast<uint8_t>(ws_in_[i]); };
  while (!closed_ && !ws_failed_) {
    size_t avail = ws_in_.size() - pos;
    if (avail < 2) break;
    uint8_t b0 = byte(pos), b1 = byte(pos + 1);
    bool fin = b0 & 0x80;
    uint8_t op = b0 & 0x0f;
    uint64_t len = b1 & 0x7f;
    size_t head = 2;
    if (len == 126) {
      if (avail < 4) break;
      len = (uint64_t(byte(pos + 2)) << 8) | byte(pos + 3);
      head = 4;
    } else if (len == 127) {
      if (avail < 10) break;
      len = 0;
      for (size_t i = 0; i < 8; ++i) len = (len << 8) | byte(pos + 2 + i);
      head = 10;
    }
    bool control = op & 0x8;
    bool known = control ? (op == kWSClose || op == kWSPing || op == kWSPong) : op <= kWSBinary;
    // No extension was agreed, and a client masks every frame.
    if ((b0 & 0x70) || !(b1 & 0x80) || !known || (control && (!fin || len > 125)) ||
        (!control && (op == kWSContinuation) != ws_in_msg_)) {
      FailWebSocket(kWSProtocolError);
      return !closed_;
    }
    if (!control && len > ws_max_ - std::min(ws_max_, ws_msg_.size())) {
      FailWebSocket(kWSTooBig);
      return !closed_;
    }
    if (avail < head + 4 + len) break;
    const char* key = ws_in_.data() + pos + head;
    std::string payload(ws_in_.data() + pos + head + 4, len);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i & 3];
    pos += head + 4 + len;

    if (op == kWSClose) {
      ws_peer_closed_ = true;
      if (ws_close_sent_) {
        CloseNow();
        return false;
      }
      DropUnsent();
      uint16_t code = payload.size() >= 2
                          ? static_cast<uint16_t>((uint8_t(payload[0]) << 8) | uint8_t(payload[1]))
                          : uint16_t{kWSNormal};
      QueueClose(code);
      FlushStream();
      break;
    }
    if (op == kWSPing) {
      if (ws_close_sent_) continue;
      queued_bytes_.fetch_add(payload.size());
      QueueFrame(kWSPong, std::move(payload));
      FlushStream();
      continue;
    }
    if (op == kWSPong) continue;
    if (op != kWSContinuation) ws_msg_op_ = op;
    if (!fin || ws_in_msg_) {
      ws_msg_.append(payload);
      ws_in_msg_ = !fin;
      if (!fin) continue;
      payload = std::move(ws_msg_);
      ws_msg_.clear();
    }
    if (ws_msg_op_ == kWSText && !IsValidUTF8(payload)) {
      FailWebSocket(kWSInvalidData);
      return !closed_;
    }
    // After our close frame the peer's messages have no reader any more.
    if (!ws_close_sent_) TakeInput(payload);
  }
  if (!ws_failed_) ws_in_.erase(0, pos);
  return !closed_;
}

void Conn::StreamEvery(std::chrono::milliseconds period, std::function<bool()> tick) {
  if (closed_) return;
  auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor());
  tickers_.push_back(timer);
  auto arm = std::make_shared<std::function<void()>>();
  // The timer's handler holds the loop; the loop holds only a weak reference to itself.
  std::weak_ptr<std::function<void()>> weak_arm = arm;
  *arm = [self = shared_from_this(), timer, period, tick = std::move(tick), weak_arm] {
    timer->expires_after(period);
    timer->async_wait([self, timer, tick, strong = weak_arm.lock()](beast::error_code ec) {
      if (ec || self->closed_) return;
      if (!tick()) {
        std::erase(self->tickers_, timer);
        return;
      }
      if (strong) (*strong)();
    });
  };
  (*arm)();
}
void Conn::StreamClose() {
  if (closed_) return;
  close_after_flush_ = true;
  FlushStream();
}

void Conn::FlushStream() {
  while (!writing_ && !closed_) {
    if (out_.empty() && pull_) {
      auto next = pull_;  // the source may be dropped below while it runs
      size_t added = 0;
      StreamSource said;
      if (ws_) {
        std::deque<std::string> pulled;
        said = next(pulled);
        for (auto& m : pulled) {
          added += m.size();
          QueueFrame(kWSText, std::move(m));
        }
      } else {
        size_t before = out_.size();
        said = next(out_);
        for (size_t i = before; i < out_.size(); ++i) added += out_[i].size();
      }
      queued_bytes_.fetch_add(added);
      if (said == StreamSource::kEnd || close_after_flush_) {
        pull_ = nullptr;
        close_after_flush_ = true;
      }
    }
    if (out_.empty() && close_after_flush_) {
      if (!ws_) return CloseNow();
      if (ws_close_sent_) return AwaitPeerClose();
      QueueClose(kWSNormal);
    }
    if (out_.empty()) return;
    if (!stall_armed_) last_progress_ = Context::Clock::now();
    // What is queued leaves together, a few dozen buffers per system call, and at once while
    // the socket takes it: an asynchronous write would hand its completion to another I/O
    // thread, a wake-up per message. Only a full socket waits for the reactor.
    iovec pieces[kMaxGather];
    size_t count = 0;
    for (size_t i = 0; i < out_.size() && count < kMaxGather; ++i) {
      const size_t skip = i == 0 ? out_offset_ : 0;
      pieces[count++] = {const_cast<char*>(out_[i].data()) + skip, out_[i].size() - skip};
    }
    msghdr msg{};
    msg.msg_iov = pieces;
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(stream_.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      Written(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return CloseNow();
    writing_ = true;
    // A front the socket took in part must not be dropped or rebuilt meanwhile.
    inflight_ = out_offset_ > 0 ? 1 : 0;
    ArmStall();
    stream_.socket().async_wait(tcp::socket::wait_write,
                                [self = shared_from_this()](beast::error_code ec) {
                                  self->writing_ = false;
                                  self->inflight_ = 0;
                                  if (ec || self->closed_) return self->CloseNow();
                                  self->FlushStream();
                                });
    return;
  }
}

void Conn::Written(size_t n) {
  last_progress_ = Context::Clock::now();
  size_t q = queued_bytes_.load();
  while (!queued_bytes_.compare_exchange_weak(q, q - std::min(q, n))) {
  }
  while (n > 0 && !out_.empty()) {
    size_t left = out_.front().size() - out_offset_;
    if (n < left) {
      out_offset_ += n;
      break;
    }
    n -= left;
    out_.pop_front();
    out_offset_ = 0;
  }
}

void Conn::ArmStall() {
  if (stall_armed_ || closed_) return;
  stall_armed_ = true;
  stall_timer_.expires_at(last_progress_ + stall_limit());
  stall_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->stall_armed_ = false;
    if (ec || self->closed_ || !self->writing_) return;
    if (Context::Clock::now() - self->last_progress_ >= self->stall_limit()) {
      return self->StreamAbort();
    }
    self->ArmStall();
  });
}

void Conn::ReadStream() {
  if (closed_) return;
  if (ws_) {
    if (buffer_.size() > 0) {
      ws_in_.append(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      if (!TakeFrames()) return;
    }
    return stream_.async_read_some(asio::buffer(read_buf_),
                                   [self = shared_from_this()](beast::error_code ec, size_t n) {
                                     if (ec) return self->CloseNow();
                                     if (self->ws_failed_) return self->ReadStream();
                                     self->ws_in_.append(self->read_buf_.data(), n);
                                     if (self->TakeFrames()) self->ReadStream();
                                   });
  }
  // Bytes already buffered after the request belong to the stream's reader.
  if (buffer_.size() > 0 && on_data_) {
    std::string pending = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    on_data_(pending);
  }
  stream_.async_read_some(asio::buffer(read_buf_),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            if (ec) return self->CloseNow();
                            if (self->buffer_.size() > 0) {
                              std::string pending = beast::buffers_to_string(self->buffer_.data());
                              self->buffer_.consume(self->buffer_.size());
                              self->TakeInput(pending);
                            }
                            self->TakeInput(std::string_view(self->read_buf_.data(), n));
                            self->ReadStream();
                          });
}

void Server::Impl::Accept() {
  acceptor->async_accept(asio::make_strand(io), [self = this](beast::error_code ec, tcp::socket s) {
    if (self->stopping_flag.load()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors and the like: try again shortly rather than spin.
      auto timer = std::make_shared<asio::steady_timer>(self->accept_strand, 50ms);
      timer->async_wait([self, timer](beast::error_code) {
        if (!self->stopping_flag.load()) self->Accept();
      });
      return;
    }
    auto conn = std::make_shared<Conn>(self, std::move(s));
    {
      std::lock_guard lock(self->mu);
      self->conns[conn.get()] = conn;
    }
    conn->Start();
    self->Accept();
  });
}

Server::Server(Options options, Handler handler) : impl_(std::make_shared<Impl>()) {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (options.io_threads == 0) options.io_threads = std::min<size_t>(4, cores);
  if (options.workers == 0) options.workers = std::max<size_t>(16, 4 * cores);
  if (options.queue == 0) options.queue = 4 * options.workers;
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  impl_->server_ctx = ctx;
  impl_->cancel_server = cancel;
}

Server::~Server() {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  (void)Shutdown(ctx);
}

Status Server::Listen() {
  std::string_view addr = TrimSpace(impl_->options.addr);
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(Sprintf("listen tcp %s: missing port", addr));
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  tcp::endpoint ep;
  unsigned long port_num = 0;
  try {
    size_t used = 0;
    port_num = std::stoul(port, &used);
    if (used != port.size() || port_num > 65535) throw std::invalid_argument("port");
  } catch (...) {
    return Fail(Sprintf("listen tcp %s: unknown port", addr));
  }
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port_num));
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl_->io);
      auto results = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, ec);
      if (ec || results.empty()) {
        return Fail(Sprintf("listen tcp %s: lookup %s: %s", addr, host,
                            ec ? LowerMessage(ec) : "no such host"));
      }
      ep = results.begin()->endpoint();
    } else {
      ep = tcp::endpoint(ip, static_cast<unsigned short>(port_num));
    }
  }
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->accept_strand);
  acceptor->open(ep.protocol(), ec);
  if (ec) return Fail(Sprintf("listen tcp %s: socket: %s", addr, LowerMessage(ec)));
  if (host.empty()) acceptor->set_option(asio::ip::v6_only(false), ec);
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  acceptor->bind(ep, ec);
  if (ec) return Fail(Sprintf("listen tcp %s: bind: %s", addr, LowerMessage(ec)));
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Sprintf("listen tcp %s: listen: %s", addr, LowerMessage(ec)));
  impl_->bound = EndpointText(acceptor->local_endpoint(ec));
  impl_->acceptor = std::move(acceptor);
  return Ok();
}

std::string Server::Address() const { return impl_->bound; }

Status Server::Serve() {
  if (!impl_->acceptor) return Fail("http server is not listening");
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return Ok();
    impl_->pool =
        std::make_unique<detail::WorkerPool>(impl_->options.workers, impl_->options.queue);
    impl_->work.emplace(impl_->io.get_executor());
  }
  impl_->Accept();
  std::vector<std::jthread> threads;
  for (size_t i = 1; i < impl_->options.io_threads; ++i) {
    threads.emplace_back([impl = impl_] { impl->io.run(); });
  }
  impl_->io.run();
  threads.clear();
  return Ok();
}

void Server::StopAccepting() {
  impl_->stopping_flag.store(true);
  if (!impl_->acceptor) return;
  asio::post(impl_->accept_strand, [impl = impl_.get()] {
    beast::error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
  });
}

Status Server::Shutdown(const Context& ctx) {
  auto impl = impl_;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(impl->mu);
    if (impl->stopping) {
      // A second call only waits for the first to finish its work.
    }
    impl->stopping = true;
    impl->stopping_flag.store(true);
    for (auto& [raw, weak] : impl->conns) {
      if (auto c = weak.lock()) conns.push_back(c);
    }
  }
  if (impl->acceptor) {
    asio::post(impl->accept_strand, [impl = impl.get()] {
      beast::error_code ec;
      if (impl->acceptor) impl->acceptor->close(ec);
    });
  }
  for (auto& c : conns) asio::post(c->executor(), [c] { c->Stop(false); });
  conns.clear();

  Status result = Ok();
  {
    std::unique_lock lock(impl->mu);
    auto all_closed = [&] { return impl->conns.empty(); };
    while (!all_closed() && !ctx.IsDone()) {
      impl->cv.wait_for(lock, 10ms);
    }
    if (!all_closed()) {
      result = Fail(ContextError(ctx));
      for (auto& [raw, weak] : impl->conns) {
        if (auto c = weak.lock()) conns.push_back(c);
      }
    }
  }
  impl->cancel_server();  // ends every request context
  for (auto& c : conns) asio::post(c->executor(), [c] { c->Stop(true); });
  conns.clear();
  impl->work.reset();
  // Handlers see their contexts end; the pool joins them, then the I/O threads drain.
  if (impl->pool) impl->pool->Stop();
  if (!impl->io.stopped()) {
    // Lets the strands run the closes posted above; Serve returns when the io ends.
    std::unique_lock lock(impl->mu);
    for (int i = 0; i < 200 && !impl->conns.empty(); ++i) impl->cv.wait_for(lock, 10ms);
  }
  impl->io.stop();
  return result;
}

// ---- stream helpers ----

void SetStreamLimits(Stream& s, StreamLimits limits) {
  if (auto* impl = dynamic_cast<StreamImpl*>(&s)) impl->SetLimits(limits);
}

size_t StreamQueued(const Stream& s) {
  auto* impl = dynamic_cast<const StreamImpl*>(&s);
  return impl ? impl->Queued() : 0;
}

void StreamAwaitRoom(const Stream& s, size_t max_queued) {
  while (StreamQueued(s) > max_queued && !s.Done().WaitFor(std::chrono::milliseconds(5))) {
  }
}

void StreamPost(Stream& s, std::function<void()> fn) {
  if (auto* impl = dynamic_cast<StreamImpl*>(&s)) impl->Post(std::move(fn));
}

void StreamEvery(Stream& s, std::chrono::milliseconds period, std::function<bool()> tick) {
  if (auto* impl = dynamic_cast<StreamImpl*>(&s)) impl->Every(period, std::move(tick));
}

void StreamPullFrom(Stream& s, std::function<StreamSource(std::deque<std::string>&)> next) {
  if (auto* impl = dynamic_cast<StreamImpl*>(&s)) impl->PullFrom(std::move(next));
}

void StreamWake(Stream& s) {
  if (auto* impl = dynamic_cast<StreamImpl*>(&s)) impl->Wake();
}

bool StreamOffload(Stream& s, std::function<void()> task) {
  auto* impl = dynamic_cast<StreamImpl*>(&s);
  return impl && impl->Offload(std::move(task));
}

std::shared_ptr<Stream> UpgradeWebSocket(ResponseWriter& w, const Request& r,
                                         size_t max_message_bytes) {
  if (!IsWebSocketUpgrade(r) || w.Status() != 0) return nullptr;
  w.WriteHeader(101);
  auto s = w.TakeOver();
  if (auto* impl = dynamic_cast<StreamImpl*>(s.get())) impl->ReadMessages(max_message_bytes);
  return s;
}

// ---- the mux ----

void Mux::Handle(std::string pattern, Handler handler) {
  for (auto& r : routes_) {
    if (r.pattern == pattern) {
      r.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back({std::move(pattern), std::move(handler)});
}

const Mux::Route* Mux::find(std::string_view path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r.pattern == path) return &r;
    if (r.pattern.ends_with('/') && path.starts_with(r.pattern)) {
      if (!best || r.pattern.size() > best->pattern.size()) best = &r;
    }
  }
  return best;
}

std::string Mux::Match(std::string_view path) const {
  const Route* r = find(path);
  return r ? r->pattern : "";
}

std::vector<std::string> Mux::Patterns() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(r.pattern);
  return out;
}

void Mux::Serve(ResponseWriter& w, const Request& r) const {
  std::string clean = r.path.empty() ? "/" : CleanPath(r.path);
  if (!clean.starts_with('/')) clean = "/" + clean;
  if (r.path.size() > 1 && r.path.ends_with('/') && clean != "/") clean += "/";
  if (clean != r.path) {
    std::string location = clean;
    if (!r.query.empty()) location += "?" + r.query;
    w.SetHeader("Location", location);
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(301);
    return;
  }
  // A subtree's root asked without its final "/" goes there, unless the path has an exact
  // pattern of its own.
  if (!r.path.ends_with('/')) {
    std::string root = r.path + "/";
    bool exact = false, subtree = false;
    for (const auto& route : routes_) {
      if (route.pattern == r.path) exact = true;
      if (route.pattern == root) subtree = true;
    }
    if (subtree && !exact) {
      std::string location = root;
      if (!r.query.empty()) location += "?" + r.query;
      w.SetHeader("Location", location);
      w.SetHeader("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(301);
      return;
    }
  }
  const Route* route = find(r.path);
  if (!route) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
    return;
  }
  route->handler(w, r);
}

}  // namespace quarn::httpserver
