/*
 * Builds HTTP clients with checked settings and wraps streamed answers so that they can be read
 * line by line under an idle limit. Both factories check the proxy before creating a Transport,
 * which stamps its settings on its own copy of each request. On the reading side a stream becomes
 * a ReadCloser, may be wrapped in the idle guard, and is drained by BodyLineReader. Each wrapper
 * owns the body inside it, whereas BodyLineReader only borrows its body, which must outlive it.
 */
#include "internal/provider/transport.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/provider/retry.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/url.hpp"

namespace quarn::provider {
namespace {

Result<std::string> CheckProxy(std::string_view proxy) {
  std::string_view trimmed = TrimASCIISpace(proxy);
  // Blank has to pass here, because an empty URL could not meet the scheme and host test below.
  if (trimmed.empty()) return std::string();
  auto url = QUARN_TRY(ParseURL(trimmed));
  if (url.Scheme.empty() || url.Host.empty()) return Fail("proxy URL must include scheme and host");
  return std::string(trimmed);
}

class HTTPBody final : public ReadCloser {
 public:
  explicit HTTPBody(std::unique_ptr<HttpStream> stream) : stream_(std::move(stream)) {}
  Result<size_t> Read(std::span<char> buffer) override { return stream_->Read(buffer); }
  void Close() override { stream_->Close(); }

 private:
  std::unique_ptr<HttpStream> stream_;
};

class StringBody final : public ReadCloser {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buffer) override {
    if (closed_) return Fail("read body: stream closed");
    // pos_ never passes the end, so the subtraction cannot wrap. With "hello" and a 3-byte buffer
    // the reads return 3, 2 and then 0, which marks the end.
    size_t n = std::min(buffer.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }
  void Close() override { closed_ = true; }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// One timer thread per body. The timer is armed at the start and again after every read that
// returned data; a read that returns nothing leaves it stopped. It keeps running while a
// read blocks, and when it fires it closes the inner body.
class IdleBody final : public ReadCloser {
 public:
  using Clock = std::chrono::steady_clock;

  IdleBody(std::unique_ptr<ReadCloser> inner, std::chrono::nanoseconds idle)
      : inner_(std::move(inner)), idle_(idle) {
    // Set before the thread starts, so RunTimer finds the timer armed on its first pass.
    deadline_ = Clock::now() + idle_;
    timer_ = std::jthread([this](std::stop_token stop) { RunTimer(stop); });
  }
  ~IdleBody() override { Close(); }

  Result<size_t> Read(std::span<char> buffer) override {
    auto result = inner_->Read(buffer);
    bool timed_out;
    {
      // Stopping and re-arming happen under one lock, so the timer thread sees either the old
      // deadline or the final state. The inner read above runs without the lock; otherwise the
      // timer could not fire while it blocks.
      std::lock_guard lock(mu_);
      deadline_.reset();
      timed_out = timed_out_;
      if (result && *result > 0) deadline_ = Clock::now() + idle_;
    }
    cv_.notify_all();
    // Data that arrived just as the timer fired is still handed out. timed_out_ stays set, so a
    // later read that fails or comes back empty reports the time-out instead of a plain end.
    if (timed_out && (!result || *result == 0)) return Fail(Error(kDeadlineExceeded));
    return result;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    timer_.request_stop();
    cv_.notify_all();
    // Joining first keeps the timer's close of the inner body from overlapping this one, and no
    // timer is left running when the members are destroyed.
    if (timer_.joinable()) timer_.join();
    inner_->Close();
  }

 private:
  void RunTimer(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stop.stop_requested()) return;
      if (!deadline_) {
        cv_.wait(lock, stop, [&] { return deadline_.has_value(); });
        continue;
      }
      auto at = *deadline_;
      if (Clock::now() >= at) break;
      // Wakes early when the deadline is cleared or moved, and the loop then looks again. With a
      // 30 s idle limit armed at 0, data at 20 s moves the deadline to 50 s, so the wait for 30 s
      // is dropped and a new one begins.
      cv_.wait_until(lock, stop, at, [&] { return !deadline_ || *deadline_ != at; });
    }
    // Set before the close below, so the read which that close ends already finds it. The lock is
    // released first because that read needs mu_ to finish.
    timed_out_ = true;
    lock.unlock();
    // Closing ends a read blocked on the inner body.
    inner_->Close();
  }

  std::unique_ptr<ReadCloser> inner_;
  const std::chrono::nanoseconds idle_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Clock::time_point> deadline_;  // guarded by mu_; empty while stopped
  bool timed_out_ = false;                     // guarded by mu_
  bool closed_ = false;                        // owner thread only
  std::jthread timer_;
};

}  // namespace

Transport::Transport(HttpTimeouts timeouts, std::string proxy, bool force_http11)
    : client_(std::make_shared<HttpClient>()),
      timeouts_(timeouts),
      proxy_(std::move(proxy)),
      force_http11_(force_http11) {}

void Transport::Apply(HttpRequest& req) const {
  req.timeouts = timeouts_;
  req.proxy = proxy_;
  req.force_http11 = force_http11_;
}

Result<std::unique_ptr<HttpStream>> Transport::Stream(const Context& ctx, HttpRequest req) const {
  Apply(req);
  return client_->Stream(ctx, req);
}

Result<HttpResponse> Transport::Do(const Context& ctx, HttpRequest req) const {
  Apply(req);
  return client_->Do(ctx, req);
}

Result<std::shared_ptr<Transport>> NewHTTPClientWithOptions(std::chrono::milliseconds timeout,
                                                            std::string_view proxy,
                                                            bool force_http11) {
  std::string checked = QUARN_TRY(CheckProxy(proxy));
  HttpTimeouts limits;
  limits.total = timeout;
  return std::make_shared<Transport>(limits, std::move(checked), force_http11);
}

Result<std::shared_ptr<Transport>> NewStreamHTTPClientWithOptions(std::string_view proxy,
                                                                  bool force_http11) {
  std::string checked = QUARN_TRY(CheckProxy(proxy));
  HttpTimeouts limits;
  limits.connect = std::chrono::seconds(30);
  limits.header = std::chrono::seconds(120);
  // Tests of the built program shorten the header wait; nothing else sets it.
  if (const char* hook = std::getenv("QUARN_TEST_HEADER_TIMEOUT"); hook && *hook) {
    // A value that is unparsable, zero or negative leaves the 120 s in place.
    if (auto d = ParseDuration(hook); d && *d > std::chrono::nanoseconds::zero()) {
      limits.header = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    }
  }
  return std::make_shared<Transport>(limits, std::move(checked), force_http11);
}

// Names that differ only in case end up as one header, and the last in map order wins: "X-A" sorts
// before "x-a", so the value of "x-a" is sent. Values are not trimmed.
void ApplyHeaders(HttpRequest& req, const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) {
    std::string_view trimmed = TrimASCIISpace(name);
    if (trimmed.empty()) continue;
    req.headers.Set(CanonicalHeaderKey(trimmed), value);
  }
}

std::optional<Error> CheckEventStream(HttpStream& stream) {
  std::string type = stream.headers().Get("Content-Type");
  // Without a ';' the whole value is taken. "Text/Event-Stream; charset=utf-8" is cut to
  // "Text/Event-Stream" and passes once lowercased. The view points into `type`, which must stay
  // alive until the message is built.
  std::string_view media = TrimASCIISpace(std::string_view(type).substr(0, type.find(';')));
  if (media.empty() || ToLowerASCII(media) == "text/event-stream") return std::nullopt;
  auto head = stream.ReadAll(80);
  // A failed read only leaves the excerpt empty; the wrong content type is still reported.
  std::string shown = head ? sanitizeRetryDetail(*head) : std::string();
  return Error(Sprintf("expected text/event-stream, got %s: %s", media, shown));
}

std::unique_ptr<ReadCloser> NewHTTPBody(std::unique_ptr<HttpStream> stream) {
  return std::make_unique<HTTPBody>(std::move(stream));
}

std::unique_ptr<ReadCloser> NewStringBody(std::string data) {
  return std::make_unique<StringBody>(std::move(data));
}

std::unique_ptr<ReadCloser> NewIdleTimeoutReadCloser(std::unique_ptr<ReadCloser> body,
                                                     std::chrono::nanoseconds idle) {
  if (!body || idle <= std::chrono::nanoseconds::zero()) return body;
  return std::make_unique<IdleBody>(std::move(body), idle);
}

// Hands out buffered lines before reading more, so one chunk can serve many calls. For the chunks
// "da" and "ta\nx", the first call reads twice and returns "data"; the second meets the end and
// gets "x" from Finish. A failure is final: later calls return false at once, and an unfinished
// line is not returned.
bool BodyLineReader::Next(std::string_view& line) {
  while (!failure_) {
    if (lines_.Next(line)) return true;
    if (eof_) return lines_.Finish(line);
    auto n = body_.Read(chunk_);
    if (!n) {
      failure_ = n.error();
    } else if (*n == 0) {
      eof_ = true;
    } else if (auto st = lines_.Feed(std::string_view(chunk_.data(), *n)); !st) {
      failure_ = st.error();
    }
  }
  return false;
}

}  // namespace quarn::provider
