#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/dao/sessions_db.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/session/conversation_turns.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/session/test_helpers.hpp"
#include "testsupport/child_process.hpp"

namespace quarn::session {
namespace {

using testenv::SessionDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct StatsRow {
  std::string session_id, provider, protocol, model;
  std::int64_t input, output, total, duration;
  bool operator==(const StatsRow&) const = default;
};

std::vector<StatsRow> Stats(const std::string& dir) {
  auto db = dao::OpenRootDB(dir);
  auto st = db->Query(
      "SELECT session_id, provider, protocol, model, input_tokens, output_tokens, total_tokens, "
      "duration_ms FROM request_stats ORDER BY id");
  std::vector<StatsRow> out;
  while (*st->Step()) {
    out.push_back({st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Int(4), st->Int(5),
                   st->Int(6), st->Int(7)});
  }
  return out;
}

// An active lease row of another process, far from expiring.
void HoldLeaseElsewhere(const std::string& dir, const std::string& session_id) {
  auto db = dao::OpenRootDB(dir);
  ASSERT_TRUE(db->Exec(
      "INSERT INTO session_runtime_leases VALUES (?, 'pid-1-other', 1, 'process', 'h', 1, '', "
      "'execution', 'active', 0, 0, 9999999999, 0)",
      {session_id}));
}

TEST(SessionUsage, InputTokensFollowTheTotalWhenItIsUsable) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->AppendMessage(provider::NewUserMessage("hi")));
  const std::string id = m->GetHeader()->ID;
  struct Case {
    provider::Usage usage;
    std::int64_t input, output, total;
  };
  const Case cases[] = {
      {{.Input = 5, .Output = 200, .TotalTokens = 1000}, 800, 200, 1000},
      {{.Input = 100, .Output = 20, .CacheRead = 50, .CacheWrite = 10}, 160, 20, 180},
      // A total below the output cannot be right: the parts are summed instead.
      {{.Input = 100, .Output = 200, .CacheRead = 5, .CacheWrite = 1, .TotalTokens = 150},
       106,
       200,
       306},
  };
  std::vector<StatsRow> want;
  for (const Case& c : cases) {
    ASSERT_TRUE(m->RecordUsageFromProviderUsage("p", "openai-completions", "m", &c.usage, 42));
    want.push_back({id, "p", "openai-completions", "m", c.input, c.output, c.total, 42});
  }
  ASSERT_TRUE(m->RecordUsageFromProviderUsage("p", "x", "m", nullptr, 1));  // nothing recorded
  EXPECT_EQ(Stats(dir.path()), want);

  // A manager without a session records under an empty id and creates no session.
  auto unsaved = Manager::New("/w", dir.path());
  ASSERT_TRUE(unsaved->RecordUsage("p", "x", "m", 1, 2, 3, 4));
  EXPECT_EQ(Stats(dir.path()).back(), (StatsRow{"", "p", "x", "m", 1, 2, 3, 4}));
  EXPECT_FALSE(unsaved->GetHeader());
}

TEST(SessionUsage, UsageRowsAreFencedByTheLease) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->AppendMessage(provider::NewUserMessage("hi")));
  // Another process holds the session's lease.
  HoldLeaseElsewhere(dir.path(), m->GetHeader()->ID);
  Status refused = m->RecordUsage("p", "x", "m", 1, 2, 3, 4);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsError(refused.error(), lease::ErrRuntimeLeaseLost)) << refused.error().message();
  EXPECT_TRUE(Stats(dir.path()).empty());
}

// Usage rows and title appends on one manager from two threads: the append holds the
// manager's lock across its transaction, so the recorder must never wait for that lock while
// its own transaction holds the connection.
const bool kUsageAndTitlesRole =
    testsupport::RegisterChildRole("usage-and-titles", [](const std::vector<std::string>& args) {
      auto m = Manager::New("/w", args.at(0));
      if (!m->AppendMessage(provider::NewUserMessage("hi"))) return 2;
      constexpr int kRounds = 40;
      std::atomic<int> failures = 0;
      std::jthread usage([&] {
        for (int i = 0; i < kRounds; ++i) {
          if (!m->RecordUsage("p", "x", "m", i, 1, i + 1, 5)) ++failures;
        }
      });
      std::jthread titles([&] {
        for (int i = 0; i < kRounds; ++i) {
          if (!m->AppendSessionTitle("title " + std::to_string(i), "auto")) ++failures;
        }
      });
      usage.join();
      titles.join();
      testsupport::ChildSay("DONE " + std::to_string(failures.load()));
      return 0;
    });

TEST(SessionUsage, ConcurrentUsageAndTitlesFinish) {
  SessionDir dir;
  auto child = testsupport::SelfChild::Start("usage-and-titles", {dir.path()});
  ASSERT_TRUE(child);
  // A deadlock never ends; the limit is far above what the work needs on a loaded machine.
  ASSERT_TRUE((*child)->WaitForLine("DONE 0", std::chrono::seconds(60))) << (*child)->Output();
  ASSERT_EQ((*child)->Wait().value_or(-1), 0);
  EXPECT_EQ(Stats(dir.path()).size(), 40u);
}

struct TurnRow {
  std::string id, intent, kind, status;
  std::int64_t start_seq;
  std::optional<std::int64_t> end_seq;
  bool ended;
};

std::vector<TurnRow> Turns(const std::string& dir) {
  auto db = dao::OpenRootDB(dir);
  auto st = db->Query(
      "SELECT id, intent_id, kind, status, start_seq, end_seq, ended_at IS NOT NULL FROM "
      "conversation_turns ORDER BY start_seq");
  std::vector<TurnRow> out;
  while (*st->Step()) {
    out.push_back({st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Int(4),
                   st->IsNull(5) ? std::nullopt : std::optional(st->Int(5)), st->Int(6) != 0});
  }
  return out;
}

std::vector<std::string> EntryTypes(const Manager& m) {
  std::vector<std::string> out;
  for (const Entry& e : m.GetEntries()) out.push_back(BaseOf(e).Type);
  return out;
}

TEST(SessionTurns, TurnMarkersKeepTheManagerInStep) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  EXPECT_EQ(m->EndConversationTurn("t1", "completed", "stop").error().message(),
            "session manager is not initialized");
  // The first turn creates the session.
  ASSERT_TRUE(m->StartConversationTurn("t1", "i1", "r1"));
  ASSERT_TRUE(m->GetHeader());
  // The manager reloaded: its own appends go on from the turn entry.
  ASSERT_TRUE(m->AppendMessage(provider::NewUserMessage("question")));
  // The same run starting its turn again changes nothing; another run of the turn is refused.
  ASSERT_TRUE(m->StartConversationTurn("t1", "i1", "r1"));
  Status twice = m->StartConversationTurn("t1", "i1", "r2");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "conversation turn already open for session " + m->GetHeader()->ID);
  EXPECT_EQ(m->StartConversationTurn("t1", "other", "r1").error().message(),
            "conversation turn t1 belongs to another intent");
  ASSERT_TRUE(m->EndConversationTurn("t1", "completed", "stop"));
  ASSERT_TRUE(m->AppendMessage(provider::NewUserMessage("after")));
  // Ending it again does nothing; an unknown turn is not open.
  ASSERT_TRUE(m->EndConversationTurn("t1", "failed", "again"));
  Status unknown = m->EndConversationTurn("nope", "completed", "stop");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(IsError(unknown.error(), ErrConversationTurnNotOpen));
  EXPECT_EQ(unknown.error().message(), "conversation turn is not open: nope");

  EXPECT_THAT(EntryTypes(*m), ElementsAre("turn_start", "message", "turn_end", "message"));
  const auto turns = Turns(dir.path());
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].intent, "i1");
  EXPECT_EQ(turns[0].kind, "conversation");
  EXPECT_EQ(turns[0].status, "completed");
  EXPECT_TRUE(turns[0].end_seq.has_value() && *turns[0].end_seq > turns[0].start_seq);
  EXPECT_TRUE(turns[0].ended);

  // A second turn of the same session opens while none is open.
  ASSERT_TRUE(m->StartConversationTurn("t2", "i2", "r3"));
  EXPECT_EQ(Turns(dir.path()).back().status, "open");
  EXPECT_FALSE(Turns(dir.path()).back().end_seq);
}

TEST(SessionTurns, TurnMarkersAreFencedByTheLease) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->AppendMessage(provider::NewUserMessage("hi")));
  HoldLeaseElsewhere(dir.path(), m->GetHeader()->ID);
  Status refused = m->StartConversationTurn("t1", "i1", "r1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsError(refused.error(), lease::ErrRuntimeLeaseLost));
  EXPECT_TRUE(Turns(dir.path()).empty());
  EXPECT_THAT(EntryTypes(*m), ElementsAre("message"));
}

}  // namespace
}  // namespace quarn::session
