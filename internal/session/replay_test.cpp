/*
 * Checks how a session's entry log is folded into the list of messages to replay: messages in log
 * order, older ones replaced by a compaction's summary, texts replaced by overrides. Small
 * builders make entries with predictable ids and texts, so an expected result can be read off as
 * "t4" or "summary of c1". The same sample logs are then replayed as records, through a visitor
 * and from their stored JSON form, and the results must agree. Later tests cover the variant that
 * carries sequence numbers, the fields a new compaction records through a manager, and the
 * independence of the replayed copies from the log.
 */
#include "internal/session/replay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/session/manager.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/session/test_helpers.hpp"
#include "internal/util/log.hpp"

namespace quarn::session {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Usage is set by default because its presence is what several tests watch: a compaction strips it
// from the messages it keeps, while messages logged afterwards retain it.
MessageEntry Msg(std::string id, std::string text, bool with_usage = true) {
  MessageEntry e;
  e.Type = std::string(kEntryMessage);
  e.ID = std::move(id);
  e.Message.Role = "user";
  e.Message.Content = std::move(text);
  if (with_usage) e.Message.Usage = provider::Usage{.Input = 5};
  return e;
}

CompactionEntry Compact(std::string id, std::string first_kept) {
  CompactionEntry c;
  c.Type = std::string(kEntryCompaction);
  c.ID = std::move(id);
  // Reads c.ID rather than the parameter, which has been moved from by now.
  c.Summary = "summary of " + c.ID;
  c.FirstKeptEntry = std::move(first_kept);
  return c;
}

ContentOverrideEntry Override(std::string target, std::string text) {
  ContentOverrideEntry o;
  o.Type = std::string(kEntryContentOverride);
  // The id must be built before the two moves below, since it reads both target and text. Putting
  // the text in it keeps two overrides of one target apart, as in "o-m2-early" and "o-m2-late".
  o.ID = "o-" + target + "-" + text;
  o.TargetEntryID = std::move(target);
  o.Message->Role = "user";
  o.Message->Content = std::move(text);
  return o;
}

std::vector<Entry> FiveMessages() {
  std::vector<Entry> out;
  for (int i = 1; i <= 5; ++i) out.push_back(Msg("m" + std::to_string(i), "t" + std::to_string(i)));
  return out;
}

std::vector<std::string> Contents(const ReplayState& s) {
  std::vector<std::string> out;
  for (const auto& m : s.Messages) out.push_back(m.Content);
  return out;
}

TEST(Replay, MessagesInOrderOtherEntriesContributeNothing) {
  std::vector<Entry> log = FiveMessages();
  ModelChangeEntry change;
  change.Type = std::string(kEntryModelChange);
  change.ID = "mc";
  // Lands between m2 and m3, so a replay that let this entry through would show up in the middle
  // of both lists.
  log.insert(log.begin() + 2, change);
  const ReplayState s = buildReplayState(log);
  EXPECT_THAT(Contents(s), ElementsAre("t1", "t2", "t3", "t4", "t5"));
  EXPECT_THAT(s.EntryIDs, ElementsAre("m1", "m2", "m3", "m4", "m5"));
  EXPECT_TRUE(buildReplayState({}).Messages.empty());
}

TEST(Replay, CompactionsFoldWhatLiesBeforeTheirFirstKeptEntry) {
  struct Case {
    const char* name;
    std::vector<Entry> log;
    std::vector<std::string> contents;
    std::vector<std::string> ids;
    bool warns = false;
  };
  std::vector<Case> cases;
  {
    auto log = FiveMessages();
    // Folds m1 to m3 into one summary placed first. The summary's slot in EntryIDs is an empty
    // string, which keeps the ids parallel to the messages. m6 is logged after the compaction and
    // is simply appended.
    log.push_back(Compact("c1", "m4"));
    log.push_back(Msg("m6", "t6"));
    cases.push_back(
        {"keep from m4", log, {"summary of c1", "t4", "t5", "t6"}, {"", "m4", "m5", "m6"}});
  }
  {
    auto log = FiveMessages();
    // An empty first kept entry folds the whole replay so far, so only the summary and the later
    // m6 remain.
    log.push_back(Compact("c1", ""));
    log.push_back(Msg("m6", "t6"));
    cases.push_back({"keep nothing", log, {"summary of c1", "t6"}, {"", "m6"}});
  }
  {
    auto log = FiveMessages();
    // Keeping from the very first message folds nothing, yet the summary is still put in front:
    // five messages become six.
    log.push_back(Compact("c1", "m1"));
    cases.push_back({"keep everything",
                     log,
                     {"summary of c1", "t1", "t2", "t3", "t4", "t5"},
                     {"", "m1", "m2", "m3", "m4", "m5"}});
  }
  // After c1 the replay holds the ids "", m4 and m5. m2 is in the log but already folded, and the
  // other two were never logged, so c2 finds no place to cut. It is skipped with a warning and
  // c1's result stands. The id also serves as the case name, which the warning check below relies
  // on.
  for (const char* first_kept : {"m2", "mc", "nope"}) {
    auto log = FiveMessages();
    log.push_back(Compact("c1", "m4"));
    log.push_back(Compact("c2", first_kept));
    cases.push_back({first_kept, log, {"summary of c1", "t4", "t5"}, {"", "m4", "m5"}, true});
  }
  {
    auto log = FiveMessages();
    // c1 leaves its summary, m3, m4 and m5. c2 then cuts at m5 and drops all that stands before
    // it, c1's summary included, so summaries do not pile up.
    log.push_back(Compact("c1", "m3"));
    log.push_back(Compact("c2", "m5"));
    cases.push_back({"two in a row", log, {"summary of c2", "t5"}, {"", "m5"}});
  }
  for (const Case& c : cases) {
    // Must exist before the replay runs, as the warning is logged during it; a new one for each
    // case keeps the texts apart.
    log::CaptureForTest capture;
    const ReplayState s = buildReplayState(c.log);
    EXPECT_EQ(Contents(s), c.contents) << c.name;
    EXPECT_EQ(s.EntryIDs, c.ids) << c.name;
    if (c.warns) {
      EXPECT_THAT(capture.Text(),
                  HasSubstr("[session] warning: compaction c2 skipped, first kept entry \"" +
                            std::string(c.name) + "\" not found in replay state"));
    }
    // Compact sets no timestamp, yet an injected summary has to come out with a non-zero one and
    // with the user role.
    for (const auto& m : s.Messages) {
      if (m.SystemInjected) {
        EXPECT_EQ(m.Role, "user");
        EXPECT_FALSE(m.Timestamp.IsZero());
      }
    }
  }

  auto log = FiveMessages();
  log.push_back(Compact("c1", "m4"));
  log.push_back(Msg("m6", "t6"));
  const ReplayState s = buildReplayState(log);
  // The replay is summary, t4, t5, t6. Index 1 is therefore a message kept by the compaction and
  // index 3 the one logged after it.
  EXPECT_FALSE(s.Messages[1].Usage) << "kept copies lose their usage";
  EXPECT_TRUE(s.Messages[3].Usage) << "a later message keeps it";
  EXPECT_TRUE(s.Messages[0].SystemInjected);
}

TEST(Replay, LatestOverrideWinsWhereverItStands) {
  auto log = FiveMessages();
  // This override stands before its target in the log, so overrides can't be applied only to
  // messages already seen. The later one for m2 wins, and the one for "ghost" matches nothing and
  // adds no message.
  log.insert(log.begin(), Override("m2", "early"));
  log.push_back(Override("m2", "late"));
  log.push_back(Override("ghost", "nobody"));
  const ReplayState s = buildReplayState(log);
  EXPECT_THAT(Contents(s), ElementsAre("t1", "late", "t3", "t4", "t5"));

  log.push_back(Compact("c1", "m4"));
  // m1 has been folded into the summary by now. Its override must neither bring it back nor alter
  // the summary.
  log.push_back(Override("m1", "folded"));
  EXPECT_THAT(Contents(buildReplayState(log)), ElementsAre("summary of c1", "t4", "t5"));
}

// Plain, overridden, compacted and empty logs.
std::vector<std::vector<Entry>> SampleLogs() {
  std::vector<std::vector<Entry>> logs;
  logs.push_back(FiveMessages());
  logs.push_back(FiveMessages());
  logs.back().insert(logs.back().begin(), Override("m2", "early"));
  logs.back().push_back(Override("m2", "late"));
  // The third log starts as a copy of the overridden one and adds a compaction, a message and an
  // override of the kept m5. It replays as the summary, t4, "after", t6. The last test that uses
  // these logs picks it by index 2, so the order here matters.
  logs.push_back(logs.back());
  logs.back().push_back(Compact("c1", "m4"));
  logs.back().push_back(Msg("m6", "t6"));
  logs.back().push_back(Override("m5", "after"));
  logs.push_back({});
  return logs;
}

TEST(Replay, VisitingGivesTheMessagesAndIdsOfTheReplay) {
  for (const auto& log : SampleLogs()) {
    std::vector<std::string> seen, ids;
    // The id arrives as a view and is copied into a string at once, so the comparison after the
    // visit doesn't depend on how long the view lives.
    visitReplayMessages(log, [&](std::string_view id, const provider::Message& m) {
      seen.push_back(m.Content);
      ids.emplace_back(id);
    });
    const ReplayState state = buildReplayState(log);
    EXPECT_EQ(seen, Contents(state));
    EXPECT_EQ(ids, state.EntryIDs);
  }
}

// The log as the manager holds it after reading it from the database.
EntryLog StoredLog(const std::vector<Entry>& entries) {
  EntryLog log;
  for (const Entry& e : entries) {
    auto json = marshalSessionEntry(e);
    EXPECT_TRUE(json);
    // The stored form takes the variant's index as the entry's kind, next to its id and JSON text.
    log.AppendStored(e.index(), BaseOf(e).ID, *json);
  }
  return log;
}

TEST(Replay, StoredLogReplaysAsItsRecordsDo) {
  const auto logs = SampleLogs();
  for (const auto& records : logs) {
    const EntryLog log = StoredLog(records);
    const ReplayState want = buildReplayState(records);
    const ReplayState got = buildReplayState(log);
    EXPECT_EQ(Contents(got), Contents(want));
    EXPECT_EQ(got.EntryIDs, want.EntryIDs);
    for (std::size_t i = 0; i < want.Messages.size(); ++i) {
      // Compares the presence of usage too, so the stored path has to strip it from kept messages
      // just as the record path does.
      EXPECT_EQ(got.Messages[i].Usage.has_value(), want.Messages[i].Usage.has_value()) << i;
    }
    // Stops the test on a mismatch, because the slices below are cut with this count.
    ASSERT_EQ(replayMessageCount(log), want.Messages.size());

    // A range is the same slice of the replay, cut to its end.
    const std::size_t n = want.Messages.size();
    const std::vector<std::string> contents = Contents(want);
    // Runs up to and including n, where the slice is empty. The end passed is n + 2, past the last
    // message, and has to be cut back: with four messages, begin 3 and end 6 visit just the last
    // one.
    for (std::size_t begin = 0; begin <= n; ++begin) {
      std::vector<std::string> seen, ids;
      visitReplayMessages(log, begin, n + 2, [&](std::string_view id, const provider::Message& m) {
        seen.push_back(m.Content);
        ids.emplace_back(id);
      });
      EXPECT_EQ(seen, std::vector<std::string>(contents.begin() + begin, contents.end()));
      EXPECT_EQ(ids, std::vector<std::string>(want.EntryIDs.begin() + begin, want.EntryIDs.end()));
    }
  }

  // Every logged message, compaction or not, with its latest override.
  std::vector<std::string> logged, ids;
  visitLoggedMessages(StoredLog(logs[2]), [&](std::string_view id, const provider::Message& m) {
    logged.push_back(m.Content);
    ids.emplace_back(id);
  });
  // Unlike the replay, this visit ignores the compaction: m1 to m3 are present and no summary
  // appears. Overrides still apply, even the one logged after the compaction.
  EXPECT_THAT(logged, ElementsAre("t1", "late", "t3", "t4", "after", "t6"));
  EXPECT_THAT(ids, ElementsAre("m1", "m2", "m3", "m4", "m5", "m6"));
}

TEST(Replay, SequencedCompactionKeepsItsOwnPlace) {
  SequencedReplayState s;
  for (int i = 1; i <= 5; ++i) {
    // Sequence numbers run from 10 to 50 in steps of ten, which leaves 60 and 70 for the
    // compactions.
    s.Messages.push_back({i * 10, "m" + std::to_string(i), Msg("", "t").Message});
    s.EntryIDs.push_back("m" + std::to_string(i));
  }
  applySequencedCompactionEntry(&s, 60, Compact("c1", "m3"));
  ASSERT_EQ(s.Messages.size(), 4u);
  // The summary stands first but carries the compaction's own number, so the list reads 60, 30,
  // 40, 50 and is not ascending. Its id is "c1" here, where the plain replay uses an empty one.
  EXPECT_EQ(s.Messages[0].Seq, 60);
  EXPECT_EQ(s.Messages[0].EntryID, "c1");
  EXPECT_EQ(s.Messages[1].Seq, 30);
  EXPECT_FALSE(s.Messages[1].Message.Usage);
  EXPECT_THAT(s.EntryIDs, ElementsAre("c1", "m3", "m4", "m5"));
  // Here a later compaction may keep from the earlier summary.
  applySequencedCompactionEntry(&s, 70, Compact("c2", "c1"));
  EXPECT_EQ(s.Messages.size(), 5u);
  // A null state has to be tolerated; reaching the end of the test is the check.
  applySequencedCompactionEntry(nullptr, 1, Compact("c3", ""));
}

TEST(Replay, BookkeepingOfANewCompaction) {
  const auto five = FiveMessages();
  // The answer is the id just before the first kept entry, or the last id when nothing is kept. An
  // unknown id gives an empty string.
  EXPECT_EQ(lastSummarizedEntryIDLocked(five, "m4"), "m3");
  EXPECT_EQ(lastSummarizedEntryIDLocked(five, ""), "m5");
  EXPECT_EQ(lastSummarizedEntryIDLocked(five, "nope"), "");
  auto compacted = five;
  compacted.push_back(Compact("c1", "m4"));
  EXPECT_EQ(lastSummarizedEntryIDLocked(compacted, "m5"), "m4");
  // With c1 applied, only the summary precedes m4, and no logged message is left to name, so the
  // result is empty.
  EXPECT_EQ(lastSummarizedEntryIDLocked(compacted, "m4"), "");

  testenv::SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(*m->AppendMessage(Msg("", "x").Message));
  ASSERT_TRUE(m->AppendCompaction("first", ids[2], 100));
  const CompactionEntry first = *m->GetLatestCompaction();
  EXPECT_EQ(first.SummaryVersion, 1);
  EXPECT_EQ(first.PreviousCompactionID, "");
  EXPECT_EQ(first.LastSummarizedEntry, ids[1]);
  // The first compaction left its summary and ids[2]. This one keeps nothing, so the last entry it
  // covers is ids[2]; the version goes up by one and the link points to the first compaction.
  ASSERT_TRUE(m->AppendCompaction("second", "", 50));
  const CompactionEntry second = *m->GetLatestCompaction();
  EXPECT_EQ(second.SummaryVersion, 2);
  EXPECT_EQ(second.PreviousCompactionID, first.ID);
  EXPECT_EQ(second.LastSummarizedEntry, ids[2]);
  EXPECT_THAT(Contents(m->GetReplayState()), ElementsAre("second"));
}

TEST(Replay, CopiesAreIndependentAndRepaired) {
  MessageEntry e = Msg("m1", "t");
  provider::ContentBlock call;
  call.Type = "toolCall";
  // "oops" is not valid JSON. The replay replaces it with an empty object and keeps the raw text
  // in InvalidArguments.
  call.ToolCall = provider::ToolCallBlock{.ID = "c", .Name = "read", .Arguments = "oops"};
  e.Message.Contents.push_back(call);
  const std::vector<Entry> log{e};
  ReplayState s = buildReplayState(log);
  EXPECT_EQ(s.Messages[0].Contents[0].ToolCall->Arguments, "{}");
  EXPECT_EQ(s.Messages[0].Contents[0].ToolCall->InvalidArguments, "oops");
  // Changes the replayed copy inside a nested block and in its usage; the log must still show the
  // old values, which a shared pointer between the two would break.
  s.Messages[0].Contents[0].ToolCall->Name = "changed";
  s.Messages[0].Usage->Input = 99;
  EXPECT_EQ(std::get<MessageEntry>(log[0]).Message.Contents[0].ToolCall->Name, "read");
  EXPECT_EQ(std::get<MessageEntry>(log[0]).Message.Usage->Input, 5);
}

}  // namespace
}  // namespace quarn::session
