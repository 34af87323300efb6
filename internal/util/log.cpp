#include "internal/util/log.hpp"

#include <limits.h>
#include <poll.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace quarn::log {

namespace {

spdlog::level::level_enum ToSpd(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

Level FromSpd(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::info:
      return Level::kInfo;
    case spdlog::level::warn:
      return Level::kWarn;
    default:
      return Level::kError;
  }
}

using Clock = std::chrono::steady_clock;

// Writes `text` to stderr; false when stderr is gone. Writes at most PIPE_BUF bytes once poll
// says there is room, so that a pipe nobody reads never blocks the writing thread for good:
// it waits in poll, where `give_up` is asked every 100 ms.
template <class GiveUp>
bool WriteStderr(std::string_view text, GiveUp give_up) {
  while (!text.empty()) {
    pollfd pfd{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (pfd.revents & (POLLERR | POLLNVAL)) != 0) return false;
    if (ready == 0) {
      if (give_up()) return false;
      continue;
    }
    ssize_t n = ::write(STDERR_FILENO, text.data(), std::min<size_t>(text.size(), PIPE_BUF));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;  // nowhere left to report a failing stderr
    text.remove_prefix(size_t(n));
  }
  return true;
}

// The way to stderr: lines wait in a bounded queue that one thread writes out, so that a
// reader who stops reading costs lines, never a caller (a request, a run). When the queue is
// full a line is dropped and counted; the count is written once the output moves again.
// The thread gathers what comes within kGather of a first line and writes it at once: a busy
// server wakes it a hundred times a second, not once a line.
class StderrWriter {
 public:
  static constexpr size_t kMaxLines = 8192;
  static constexpr size_t kMaxBytes = 1 << 20;
  static constexpr auto kGather = std::chrono::milliseconds(10);
  // How long the process's exit waits for an output that does not move.
  static constexpr auto kExitFlushLimit = std::chrono::seconds(1);

  // Never blocks beyond the queue's lock. After Stop the line is written directly.
  void Push(std::string text) {
    {
      std::lock_guard lock(mu_);
      if (!stopped_) {
        if (queue_.size() >= kMaxLines || bytes_ + text.size() > kMaxBytes) {
          ++dropped_;
          return;
        }
        if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token) { Run(); });
        bytes_ += text.size();
        queue_.push_back(std::move(text));
        // Only a waiting thread needs the news, and a gathering one only when half full.
        if (idle_ || queue_.size() == kMaxLines / 2) {
          idle_ = false;
          cv_.notify_one();
        }
        return;
      }
    }
    (void)WriteStderr(text, [] { return true; });
  }

  // Waits, for at most `limit`, until every line queued so far is written.
  void Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!queue_.empty()) cv_.notify_one();
    written_cv_.wait_for(lock, limit, [&] { return stopped_ || (queue_.empty() && !writing_); });
  }

  // Writes out what is queued, for at most kExitFlushLimit, and joins the thread.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      stop_by_ = Clock::now() + kExitFlushLimit;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      idle_ = queue_.empty();
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      idle_ = false;
      if (queue_.empty()) return;  // stopped with nothing left
      cv_.wait_for(lock, kGather, [&] { return stopped_ || queue_.size() >= kMaxLines / 2; });
      std::string text;
      if (dropped_ > 0) {
        text = "[log] " + std::to_string(dropped_) +
               " log lines dropped: the output was not read fast enough\n";
        dropped_ = 0;
      }
      for (const std::string& line : queue_) text += line;
      queue_.clear();
      bytes_ = 0;
      writing_ = true;
      lock.unlock();
      const bool written = WriteStderr(text, [this] {
        std::lock_guard l(mu_);
        return stopped_ && Clock::now() >= stop_by_;
      });
      lock.lock();
      writing_ = false;
      written_cv_.notify_all();
      if (!written && stopped_) {
        queue_.clear();
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable written_cv_;  // a batch was written
  std::deque<std::string> queue_;  // guarded by mu_
  size_t bytes_ = 0;               // guarded by mu_
  uint64_t dropped_ = 0;           // guarded by mu_
  bool stopped_ = false;           // guarded by mu_
  bool idle_ = false;              // guarded by mu_: waiting for a first line
  bool writing_ = false;           // guarded by mu_: a batch is on its way out
  Clock::time_point stop_by_;      // guarded by mu_
  std::jthread thread_;            // started by the first line, joined by Stop
};

// The one sink of the logger: stderr (or a test capture) plus the added sinks, all under
// base_sink's mutex so that lines never interleave and sinks are never called after removal.
// Lines reach stderr through the writer thread, in the order they were logged.
class OutputSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::list<Sink>::iterator Add(Sink sink) {
    std::lock_guard lock(mutex_);
    return extra_.insert(extra_.end(), std::move(sink));
  }
  void Remove(std::list<Sink>::iterator it) {
    std::lock_guard lock(mutex_);
    extra_.erase(it);
  }
  bool StartCapture() {
    std::lock_guard lock(mutex_);
    if (capturing_) return false;
    capturing_ = true;
    captured_.clear();
    return true;
  }
  void StopCapture() {
    std::lock_guard lock(mutex_);
    capturing_ = false;
    captured_.clear();
  }
  std::string Captured() {
    std::lock_guard lock(mutex_);
    return captured_;
  }
  void StopWriter() { writer_.Stop(); }
  void FlushWriter(std::chrono::milliseconds limit) { writer_.Flush(limit); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view line(msg.payload.data(), msg.payload.size());
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    if (capturing_) {
      captured_ += text;
    } else {
      writer_.Push(std::move(text));
    }
    Level level = FromSpd(msg.level);
    for (auto& sink : extra_) sink(level, line);
  }
  void flush_() override {}

 private:
  std::list<Sink> extra_;   // guarded by mutex_
  bool capturing_ = false;  // guarded by mutex_
  std::string captured_;    // guarded by mutex_
  StderrWriter writer_;
};

struct Logger {
  std::shared_ptr<OutputSink> sink = std::make_shared<OutputSink>();
  spdlog::logger logger{"quarn", sink};
  Logger() {
    logger.set_level(spdlog::level::info);
    logger.flush_on(spdlog::level::trace);
  }
};

// Never destroyed, so that a line logged late in the exit still has a logger; the writer
// thread is joined at exit (where statics made after the logger are already gone), after
// which lines go to stderr directly.
Logger& Get() {
  static Logger* instance = [] {
    auto* made = new Logger();
    std::atexit([] { Get().sink->StopWriter(); });
    return made;
  }();
  return *instance;
}

}  // namespace

void Write(Level level, std::string_view component, std::string_view message) {
  auto& log = Get();
  auto spd_level = ToSpd(level);
  if (!log.logger.should_log(spd_level)) return;
  std::string line;
  if (!component.empty()) {
    line.reserve(component.size() + 3 + message.size());
    line.append("[").append(component).append("] ");
  }
  line.append(message);
  log.logger.log(spd_level, spdlog::string_view_t(line.data(), line.size()));
}

void Warning(std::string_view text) {
  std::string line = "Warning: ";
  line.append(text);
  // Straight to the sink: a user warning is written whatever the level.
  spdlog::details::log_msg msg(spdlog::string_view_t("quarn"), spdlog::level::warn,
                               spdlog::string_view_t(line.data(), line.size()));
  Get().sink->log(msg);
}

void SetLevel(Level level) { Get().logger.set_level(ToSpd(level)); }

Level GetLevel() { return FromSpd(Get().logger.level()); }

void FlushBeforeExit() { Get().sink->StopWriter(); }

void Flush() { Get().sink->FlushWriter(std::chrono::seconds(1)); }

void SetVerbose(bool verbose) { SetLevel(verbose ? Level::kDebug : Level::kInfo); }

bool DebugEnabled() { return Get().logger.should_log(spdlog::level::debug); }

std::function<void()> AddSink(Sink sink) {
  auto shared = Get().sink;
  auto it = shared->Add(std::move(sink));
  auto once = std::make_shared<std::once_flag>();
  return [shared, it, once] { std::call_once(*once, [&] { shared->Remove(it); }); };
}

CaptureForTest::CaptureForTest() {
  if (!Get().sink->StartCapture()) std::abort();  // two captures at once: a test bug
}

CaptureForTest::~CaptureForTest() { Get().sink->StopCapture(); }

std::string CaptureForTest::Text() const { return Get().sink->Captured(); }

}  // namespace quarn::log
