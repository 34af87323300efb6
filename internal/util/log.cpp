#include "internal/util/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>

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

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing stderr
    text.remove_prefix(size_t(n));
  }
}

// The one sink of the logger: stderr (or a test capture) plus the added sinks, all under
// base_sink's mutex so that lines never interleave and sinks are never called after removal.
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

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view line(msg.payload.data(), msg.payload.size());
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    if (capturing_) {
      captured_ += text;
    } else {
      WriteStderr(text);
    }
    Level level = FromSpd(msg.level);
    for (auto& sink : extra_) sink(level, line);
  }
  void flush_() override {}

 private:
  std::list<Sink> extra_;   // guarded by mutex_
  bool capturing_ = false;  // guarded by mutex_
  std::string captured_;    // guarded by mutex_
};

struct Logger {
  std::shared_ptr<OutputSink> sink = std::make_shared<OutputSink>();
  spdlog::logger logger{"quarn", sink};
  Logger() {
    logger.set_level(spdlog::level::info);
    logger.flush_on(spdlog::level::trace);
  }
};

Logger& Get() {
  static Logger instance;
  return instance;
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
