/*
 * Checks the session readers against real session directories: a Manager appends messages,
 * overrides and compactions, and the list functions then read the same directory back. Expected
 * order and content are compared through small helpers that reduce a page to its texts or sequence
 * numbers. The cases cover empty input, paging with a cursor, limit fallback, and the difference
 * between the replay and the stored pages.
 */
#include "internal/session/paging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/dao/sessions_db.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/session/test_helpers.hpp"

namespace quarn::session {
namespace {

using testenv::SessionDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Carries a usage record so that a test can tell the replay, which drops it, from a page, which
// keeps it.
provider::Message Answer(std::string text) {
  provider::Message m =
      provider::NewAssistantMessage({provider::ContentBlock{.Type = "text", .Text = text}});
  m.Usage = provider::Usage{.Input = 10, .Output = 2, .TotalTokens = 12};
  return m;
}

// Message text can sit in Content or in the content blocks; Content wins, otherwise the first
// block is used, and a message with neither gives an empty string.
std::string TextOf(const provider::Message& m) {
  if (!m.Content.empty()) return m.Content;
  return m.Contents.empty() ? "" : m.Contents.front().Text;
}

std::vector<std::string> Texts(const std::vector<SequencedMessage>& page) {
  std::vector<std::string> out;
  for (const SequencedMessage& m : page) out.push_back(TextOf(m.Message));
  return out;
}

std::vector<std::int64_t> Seqs(const std::vector<SequencedMessage>& page) {
  std::vector<std::int64_t> out;
  for (const SequencedMessage& m : page) out.push_back(m.Seq);
  return out;
}

// The seq of every entry row, by entry id.
std::map<std::string, std::int64_t> SeqByID(const std::string& dir) {
  auto db = dao::OpenRootDB(dir);
  auto st = db->Query("SELECT id, seq FROM entries");
  std::map<std::string, std::int64_t> out;
  while (*st->Step()) out[st->Text(0)] = st->Int(1);
  return out;
}

TEST(SessionPaging, NothingToReadIsAnEmptyPage) {
  testsupport::TempDir none;
  // The subfolder is never created, so these reads meet a directory that does not exist, and each
  // must still succeed with an empty result.
  const std::string missing = (none.path() / "s").string();
  EXPECT_THAT(*ListSessionMessagesWithSeq(missing, "abc"), IsEmpty());
  EXPECT_THAT(*ListSessionMessagesAfter(missing, "abc", 0, 10), IsEmpty());
  EXPECT_THAT(*ListSessionMessagesLatest(missing, "abc", 10), IsEmpty());
  EXPECT_THAT(*ListSessionMessagesBefore(missing, "abc", 99, 10), IsEmpty());
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  // With a message stored, the empty results below can only come from the empty session id, not
  // from an empty database.
  ASSERT_TRUE(m->AppendMessage(User("x")));
  EXPECT_THAT(*ListSessionMessagesAfter(dir.path(), "", 0, 10), IsEmpty());
  EXPECT_THAT(*ListSessionMessagesWithSeq(dir.path(), ""), IsEmpty());
}

TEST(SessionPaging, PagesFollowTheSequenceAcrossInterleavedSessions) {
  SessionDir dir;
  auto one = Manager::New("/w", dir.path());
  // Both managers write to the same directory, so their sessions share one run of sequence
  // numbers.
  auto two = Manager::New("/w", dir.path());
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(one->AppendMessage(User("one " + std::to_string(i))));
    ASSERT_TRUE(two->AppendMessage(User("two " + std::to_string(i))));
    want.push_back("one " + std::to_string(i));
  }
  const std::string id = one->GetHeader()->ID;
  // A limit of 0 falls back to 500, enough to fetch all six messages in one page.
  const auto all = *ListSessionMessagesAfter(dir.path(), id, 0, 0);
  ASSERT_THAT(Texts(all), ElementsAreArray(want));
  for (std::size_t i = 1; i < all.size(); ++i) {
    // Appends alternate, so two neighbours in one session differ by at least 2; a difference of 1
    // would mean that sequence numbers were counted per session.
    EXPECT_GT(all[i].Seq, all[i - 1].Seq + 1) << "the other session's rows lie between";
  }
  // Paging on from the last number seen misses nothing.
  std::vector<std::string> paged;
  std::int64_t cursor = 0;
  // With six messages and a limit of 4 the pages hold 4, 2 and 0 messages, and the empty one ends
  // the loop. The cursor is exclusive, so passing the last Seq repeats nothing.
  for (;;) {
    const auto page = *ListSessionMessagesAfter(dir.path(), id, cursor, 4);
    if (page.empty()) break;
    for (const auto& m : page) paged.push_back(TextOf(m.Message));
    cursor = page.back().Seq;
  }
  EXPECT_EQ(paged, want);

  EXPECT_THAT(Texts(*ListSessionMessagesLatest(dir.path(), id, 2)), ElementsAre("one 4", "one 5"));
  // Below "one 3" lie "one 0" to "one 2"; the limit of 2 keeps the two nearest the cursor, not the
  // two oldest.
  EXPECT_THAT(Texts(*ListSessionMessagesBefore(dir.path(), id, all[3].Seq, 2)),
              ElementsAre("one 1", "one 2"));
  EXPECT_THAT(*ListSessionMessagesBefore(dir.path(), id, all[0].Seq, 10), IsEmpty());
  EXPECT_EQ(all[2].EntryID, std::get<MessageEntry>(one->GetEntries()[2]).ID);
}

TEST(SessionPaging, LimitsOutsideOneTo500FallBack) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  std::vector<provider::Message> many;
  // One message more than the largest page, so that a result of 500 shows the limit at work and
  // not the end of the data.
  for (int i = 0; i < 501; ++i) many.push_back(User(std::to_string(i)));
  ASSERT_TRUE(m->AppendMessages(many));
  const std::string id = m->GetHeader()->ID;
  struct Case {
    std::int64_t limit;
    // The latest count also serves the Before call, which has the same fallback of 50.
    std::size_t after, latest;
  };
  // 0 and 501 lie just outside the accepted range, -1 is negative, and 7 is valid and passes
  // through unchanged.
  for (const Case& c : {Case{0, 500, 50}, Case{-1, 500, 50}, Case{501, 500, 50}, Case{7, 7, 7}}) {
    const auto after = *ListSessionMessagesAfter(dir.path(), id, 0, c.limit);
    EXPECT_EQ(after.size(), c.after) << c.limit;
    EXPECT_EQ(ListSessionMessagesLatest(dir.path(), id, c.limit)->size(), c.latest) << c.limit;
    // The cursor is far above any stored sequence number, so this asks for the same messages as
    // Latest does.
    EXPECT_EQ(ListSessionMessagesBefore(dir.path(), id, 1LL << 62, c.limit)->size(), c.latest)
        << c.limit;
    ASSERT_FALSE(after.empty());
    // A shortened After page is cut at the new end: it still starts with the oldest message.
    EXPECT_EQ(TextOf(after.front().Message), "0");
  }
  // The fallback page holds "451" to "500", and the newest comes last.
  EXPECT_EQ(TextOf(ListSessionMessagesLatest(dir.path(), id, 0)->back().Message), "500");
}

TEST(SessionPaging, ReplayAppliesOverridesAndCompactionsPagesShowWhatWasStored) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  auto ids = m->AppendMessages({User("first"), Answer("second"), User("third"), Answer("fourth")});
  ASSERT_TRUE(ids);
  const std::string id = m->GetHeader()->ID;
  // The log now holds entries 0 to 3 as messages, 4 as the override and 5 as the compaction, which
  // is why GetEntries()[5] is read below. The compaction keeps from "third" on, so "first" and
  // "second" give way to the summary.
  ASSERT_TRUE(m->AppendContentOverride((*ids)[3], "redacted", "r1", Answer("fourth, corrected")));
  auto compaction = m->AppendCompaction("what came before", (*ids)[2], 1000);
  ASSERT_TRUE(compaction);
  ASSERT_TRUE(m->AppendMessage(User("fifth")));
  // Taken after the last append, so that it covers every row the checks look up.
  const auto seq = SeqByID(dir.path());

  const auto replay = *ListSessionMessagesWithSeq(dir.path(), id);
  ASSERT_THAT(
      Texts(replay),
      ElementsAre(TextOf(compactionSummaryMessage(std::get<CompactionEntry>(m->GetEntries()[5]))),
                  "third", "fourth, corrected", "fifth"));
  // The summary stands first but bears the number of the compaction row, which was written after
  // "third" and "fourth". A replay is therefore in reading order, not sorted by Seq.
  EXPECT_EQ(replay[0].Seq, seq.at(*compaction));
  EXPECT_EQ(replay[0].EntryID, *compaction);
  EXPECT_EQ(replay[0].Message.Role, "user");
  EXPECT_TRUE(replay[0].Message.SystemInjected);
  EXPECT_EQ(replay[2].Seq, seq.at((*ids)[3])) << "the override stands in its target's place";
  EXPECT_EQ(replay[2].EntryID, (*ids)[3]);
  EXPECT_FALSE(replay[2].Message.Usage) << "kept messages lose their usage";

  const auto page = *ListSessionMessagesAfter(dir.path(), id, 0, 0);
  // The override and compaction rows do not show up as messages, and "fourth" keeps its original
  // text.
  EXPECT_THAT(Texts(page), ElementsAre("first", "second", "third", "fourth", "fifth"));
  EXPECT_TRUE(page[1].Message.Usage) << "pages keep the stored usage";
  // The leaf is the entry appended last, here "fifth".
  EXPECT_THAT(Seqs(page), ElementsAre(seq.at((*ids)[0]), seq.at((*ids)[1]), seq.at((*ids)[2]),
                                      seq.at((*ids)[3]), seq.at(m->GetLeafID().value())));
}

TEST(SessionPaging, CompactionsThatKeepNothingOrCannotBePlaced) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->AppendMessages({User("a"), User("b")}));
  // A first kept entry that is not among the replayed messages: skipped, nothing folded.
  ASSERT_TRUE(m->AppendCompaction("lost", "no-such-entry", 10));
  // Both messages survive and no summary appears: a compaction that cannot be placed leaves the
  // replay as it was.
  EXPECT_THAT(Texts(*ListSessionMessagesWithSeq(dir.path(), m->GetHeader()->ID)),
              ElementsAre("a", "b"));
  // An empty first kept entry leaves the summary alone, then what follows it.
  auto compaction = m->AppendCompaction("everything", "", 10);
  ASSERT_TRUE(compaction);
  ASSERT_TRUE(m->AppendMessage(User("c")));
  const auto replay = *ListSessionMessagesWithSeq(dir.path(), m->GetHeader()->ID);
  // "a" and "b" are gone, leaving the summary and "c".
  ASSERT_EQ(replay.size(), 2u);
  EXPECT_EQ(replay[0].EntryID, *compaction);
  EXPECT_EQ(TextOf(replay[1].Message), "c");
  // A later compaction may keep from the earlier one's summary: only this replay knows it.
  auto nested = m->AppendCompaction("again", *compaction, 10);
  ASSERT_TRUE(nested);
  const auto again = *ListSessionMessagesWithSeq(dir.path(), m->GetHeader()->ID);
  // The earlier summary was replayed under its compaction's id, so the new one can find it as
  // first kept entry. The result is the new summary, the earlier one, then "c".
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].EntryID, *nested);
  EXPECT_EQ(again[1].EntryID, *compaction);
  EXPECT_EQ(TextOf(again[2].Message), "c");
}

}  // namespace
}  // namespace quarn::session
