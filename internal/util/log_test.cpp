/*
 * Tests the logger through its public functions. Three tests collect lines with CaptureForTest,
 * which takes them inside the sink ahead of the queue, so their results do not depend on the
 * writer thread's timing. The last one swaps the process's real standard error for a pipe, which
 * sends lines through the queue and the writer thread. The level is shared by the whole process,
 * so each test holds a LevelGuard to put it back.
 */
#include "internal/util/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace quarn {
namespace {

// Restores the level a test changed.
struct LevelGuard {
  log::Level saved = log::GetLevel();
  ~LevelGuard() { log::SetLevel(saved); }
};

TEST(Log, LinesCarryTheComponentTagAndHonourTheLevel) {
  LevelGuard guard;
  log::CaptureForTest capture;
  log::SetVerbose(false);
  log::Info("serve", "listening on 127.0.0.1:7872");
  log::Debug("config", "Loading global settings: /x");
  EXPECT_FALSE(log::DebugEnabled());
  log::Warn("db", "busy");
  log::Error("acp", "bad frame");
  log::SetVerbose(true);
  EXPECT_TRUE(log::DebugEnabled());
  log::Debug("config", "Loading project settings: /y");
  log::SetLevel(log::Level::kError);
  log::Warn("db", "dropped");
  // Passes at kError because Warning hands its line to the sink directly, past the level check
  // that stopped the line before it.
  log::Warning("a corrupt settings file was skipped");
  EXPECT_EQ(capture.Text(),
            "[serve] listening on 127.0.0.1:7872\n"
            "[db] busy\n"
            "[acp] bad frame\n"
            "[config] Loading project settings: /y\n"
            "Warning: a corrupt settings file was skipped\n");
}

TEST(Log, ExtraSinksSeeEveryLineUntilRemoved) {
  LevelGuard guard;
  log::SetLevel(log::Level::kInfo);
  log::CaptureForTest capture;
  std::vector<std::pair<log::Level, std::string>> seen;
  auto remove = log::AddSink(
      [&seen](log::Level level, std::string_view line) { seen.emplace_back(level, line); });
  log::Info("cron", "tick");
  log::Warning("careful");
  log::Debug("cron", "hidden");
  remove();
  remove();  // a second call does nothing
  log::Info("cron", "after removal");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(log::Level::kInfo, std::string("[cron] tick")));
  EXPECT_EQ(seen[1], std::make_pair(log::Level::kWarn, std::string("Warning: careful")));
  EXPECT_EQ(capture.Text(), "[cron] tick\nWarning: careful\n[cron] after removal\n");
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  LevelGuard guard;
  log::SetLevel(log::Level::kInfo);
  log::CaptureForTest capture;
  const std::string payload(300, 'p');
  {
    // The threads join when this block ends, so the text is read only after all 1600 lines are
    // logged.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) log::Info("t" + std::to_string(t), payload);
      });
    }
  }
  std::istringstream lines(capture.Text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Skips the "] " after the tag; a line torn or mixed with another would not leave exactly 300
    // letters.
    ASSERT_EQ(line.substr(line.find(']') + 2), payload) << line;
    ASSERT_EQ(line[0], '[');
  }
  EXPECT_EQ(count, 8 * 200);
}

// Standard error swapped for a pipe that nobody reads until StartReading.
class UnreadStderr {
 public:
  UnreadStderr() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    saved_ = ::dup(STDERR_FILENO);
    EXPECT_EQ(::dup2(fds_[1], STDERR_FILENO), STDERR_FILENO);
  }
  // Puts the real standard error back first, then ends the reader, and closes the pipe only after
  // the join so that the reader never polls a closed descriptor.
  ~UnreadStderr() {
    ::dup2(saved_, STDERR_FILENO);
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void StartReading() {
    reader_ = std::thread([this] {
      while (!stop_) {
        pollfd pfd{fds_[0], POLLIN, 0};
        // The 50 ms limit lets the loop see stop_: the write end stays open in fds_[1], so a plain
        // read of an empty pipe would wait for ever.
        if (::poll(&pfd, 1, 50) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::read(fds_[0], buf, sizeof buf);
        std::lock_guard lock(mu_);
        if (n > 0) out_.append(buf, size_t(n));
      }
    });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;  // guarded by mu_
};

TEST(Log, AnOutputNobodyReadsCostsLinesNeverTheCaller) {
  LevelGuard guard;
  log::SetLevel(log::Level::kInfo);
  // Must exceed what can be held unread: a batch stuck in the writer and a full queue are at most
  // 8192 lines each, 16384 together, leaving 3616 that the pipe has to absorb or the logger drops.
  constexpr int kLines = 20000;
  UnreadStderr stderr_pipe;
  // Far more than the pipe holds: a writer that waited for room would never return.
  // Detached: a logger that blocks must fail the test, not hang it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> logged = done->get_future();
  // The lambda holds its own share of the promise, as the thread may outlive a test that has
  // already failed.
  std::thread([done] {
    for (int i = 0; i < kLines; ++i) log::Info("access", "GET /health " + std::to_string(i));
    done->set_value();
  }).detach();
  ASSERT_EQ(logged.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "logging waited for a reader";

  // Once read again the output moves: numbered end marks, logged until the last one arrives
  // (a mark logged while the queue is still full is itself dropped and counted).
  stderr_pipe.StartReading();
  int marks = 0;
  // The line feed is part of the mark, so that "end 1" is not found inside "end 12".
  const auto mark = [](int n) { return "[access] end " + std::to_string(n) + "\n"; };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    if (marks > 0 && stderr_pipe.Text().find(mark(marks)) != std::string::npos) break;
    log::Info("access", "end " + std::to_string(++marks));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string out = stderr_pipe.Text();
  ASSERT_NE(out.find(mark(marks)), std::string::npos) << "the output moved again";

  // Every line is either written whole, in order, or counted as dropped.
  std::istringstream lines(out);
  std::string line;
  int written = 0, last = -1, marks_seen = 0;
  long dropped = 0;
  const std::regex kept(R"(\[access\] GET /health (\d+))");
  const std::regex end(R"(\[access\] end \d+)");
  const std::regex counted(
      R"(\[log\] (\d+) log lines dropped: the output was not read fast enough)");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, kept)) {
      const int n = std::stoi(m[1]);
      // Greater, not next: dropped lines leave gaps in the numbers.
      EXPECT_GT(n, last) << "lines keep their order";
      last = n;
      ++written;
    } else if (std::regex_match(line, m, counted)) {
      dropped += std::stol(m[1]);
    } else if (std::regex_match(line, end)) {
      ++marks_seen;
    } else {
      ADD_FAILURE() << "a broken line: " << line;
    }
  }
  EXPECT_GT(dropped, 0) << "the pipe cannot have held them all";
  // The sum is exact because a batch begins with the drop count: once the last mark has arrived,
  // so has the count of each line dropped before it. Dropped marks are in that count too, hence
  // kLines + marks.
  EXPECT_EQ(written + marks_seen + dropped, kLines + marks);
}

}  // namespace
}  // namespace quarn
