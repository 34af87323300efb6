#include "internal/util/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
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
    ASSERT_EQ(line.substr(line.find(']') + 2), payload) << line;
    ASSERT_EQ(line[0], '[');
  }
  EXPECT_EQ(count, 8 * 200);
}

}  // namespace
}  // namespace quarn
