// The turn rules that runs lean on: one open turn per session, reopening under the same id,
// and ends that name the run of the latest start.
#include <gtest/gtest.h>

#include "internal/session/conversation_turns.hpp"
#include "internal/session/run_fixture.hpp"

namespace quarn::session {
namespace {

class RunTurnsTest : public testing::RunLifecycleTest {
 protected:
  // Builds every turn for session "s1", so the turns in the test compete for that session's one
  // open slot.
  static ConversationTurn Turn(std::string id, std::string intent, std::string run) {
    ConversationTurn turn;
    turn.ID = std::move(id);
    turn.SessionID = "s1";
    turn.IntentID = std::move(intent);
    turn.RunID = std::move(run);
    return turn;
  }
  Status End(std::string_view turn, std::string_view status) const {
    return EndConversationTurn(Dir(), "s1", turn, status, "stop", Time());
  }
  // Joins status, start, end and intent into one text, such as "open 12 - i1". The end is wrapped
  // in IFNULL because concatenating a NULL in SQL would turn the whole text into NULL.
  std::string Row(std::string_view turn) const {
    return Text(
        "SELECT status || ' ' || start_seq || ' ' || IFNULL(end_seq, '-') || ' ' || intent_id "
        "FROM conversation_turns WHERE id = ?",
        {turn});
  }
};

TEST_F(RunTurnsTest, OneOpenTurnPerSessionAndReopeningKeepsItsStart) {
  ASSERT_TRUE(StartConversationTurn(Dir(), Turn("t1", "i1", "r1")));
  const std::string first = Row("t1");
  EXPECT_TRUE(first.starts_with("open ")) << first;
  const std::string first_start = Text("SELECT id FROM entries WHERE type = 'turn_start'");
  EXPECT_EQ(Text("SELECT IFNULL(parent_id, '<null>') FROM entries WHERE id = ?", {first_start}),
            "<null>")
      << "the header is not a leaf";

  // Counts taken here show whether a later call wrote anything. Repeating the start with the same
  // turn, intent and run succeeds without adding rows.
  const auto before = Counts();
  ASSERT_TRUE(StartConversationTurn(Dir(), Turn("t1", "i1", "r1"))) << "same run: already done";
  EXPECT_EQ(Counts(), before);
  // Four ways to miss the open turn: another run, an empty run, another turn id, another intent.
  // An empty run does not pass for "r1", and a wrong intent gets its own message even though turn
  // and run match.
  for (const auto& [turn, error] :
       {std::pair{Turn("t1", "i1", "r2"), "conversation turn already open for session s1"},
        std::pair{Turn("t1", "i1", ""), "conversation turn already open for session s1"},
        std::pair{Turn("t2", "i1", "r2"), "conversation turn already open for session s1"},
        std::pair{Turn("t1", "i9", "r1"), "conversation turn t1 belongs to another intent"}}) {
    Status got = StartConversationTurn(Dir(), turn);
    ASSERT_FALSE(got) << turn.ID << "/" << turn.RunID;
    EXPECT_EQ(got.error().message(), error);
  }
  EXPECT_EQ(Counts(), before);

  Status blank = End("t1", "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "conversation turn status is required");
  EXPECT_EQ(Counts(), before) << "no end is recorded for a turn that would stay open";

  ASSERT_TRUE(End("t1", "completed"));
  // The second end reports success but changes nothing: one turn_end entry remains and the status
  // stays "completed" rather than "failed".
  ASSERT_TRUE(End("t1", "failed")) << "a closed turn is left alone";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM entries WHERE type = 'turn_end'"), 1);
  EXPECT_EQ(Text("SELECT status FROM conversation_turns WHERE id = 't1'"), "completed");

  // A retry opens the same turn again: its span starts where it first began.
  ASSERT_TRUE(StartConversationTurn(Dir(), Turn("t1", "", "r2")));
  // "open " takes five characters, so the number begins at index 5 and runs to the next space. For
  // "open 12 - i1" that space is at 7, and substr(5, 2) gives "12".
  const std::string start_seq = first.substr(5, first.find(' ', 5) - 5);
  // Reopening clears the end, shown as "-". The trailing space stays because the intent after it
  // is now empty.
  EXPECT_EQ(Row("t1"), "open " + start_seq + " - ") << "the empty intent id is stored";
  ASSERT_TRUE(End("t1", "cancelled"));
  // Two turn_end entries exist by now, so the descending order puts the one written for the retry
  // first.
  const std::string end = Text("SELECT id FROM entries WHERE type = 'turn_end' ORDER BY seq DESC");
  EXPECT_EQ(EntryJSON(end, "$.runId"), "r2") << "the run of the latest start";

  // Ending an id that was never started is an error, unlike ending a turn that is already closed.
  Status unknown = End("t-none", "completed");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(IsError(unknown.error(), ErrConversationTurnNotOpen));
  EXPECT_EQ(unknown.error().message(), "conversation turn is not open: t-none");
}

}  // namespace
}  // namespace quarn::session
