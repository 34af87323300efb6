/*
 * Tests the objective store against a real database: which inputs it refuses, what it writes, and
 * how each operation moves an objective between statuses. The tests share one pattern: MakeActive
 * creates an objective, Put stores a hand-edited state that would take many calls to reach, an
 * operation runs, and its result is compared with what Read finds afterwards. The streak tests
 * then follow blockers, rejections and recoveries over several runs, where the run id decides
 * whether a report counts. The last test starts a second process on the same database to show that
 * concurrent updates do not overwrite one another.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "internal/db/sqlite_error.hpp"
#include "internal/esm/esm_test_support.hpp"
#include "internal/esm/objective.hpp"
#include "internal/esm/tools.hpp"
#include "testsupport/child_process.hpp"

namespace quarn::esm {
namespace {

using testing::StoreTest;

// The directory is not created beforehand, so its absence after the call proves that the empty id
// was turned away before the database was opened.
TEST_F(StoreTest, GetWithoutSessionIdTouchesNoFile) {
  testsupport::TempDir empty;
  Store untouched((empty / "sessions").string());
  Result<Objective> got = untouched.Get(ctx(), "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsError(got.error(), ErrObjectiveNotFound));
  EXPECT_FALSE(std::filesystem::exists(empty / "sessions")) << "the database was created";

  // With a database in place, an unknown session gives the same error as an empty id.
  Result<Objective> missing = store().Get(ctx(), "s-none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), ErrObjectiveNotFound));
}

TEST_F(StoreTest, CreateInputsAndReplacement) {
  // Whitespace counts as empty because the text is trimmed before it is tested.
  ObjectiveResult blank = store().Create(ctx(), "s1", " \t\n ");
  EXPECT_TRUE(blank.err && IsError(*blank.err, ErrObjectiveEmpty));
  // Both arguments are bad here, so the error that comes back shows which check runs first.
  ObjectiveResult no_session = store().Create(ctx(), "", "");
  EXPECT_TRUE(no_session.err && IsError(*no_session.err, ErrObjectiveNotFound))
      << "the session id is checked first";

  Objective first = MakeActive("s1", "  build the parser  ");
  EXPECT_EQ(first.Objective, "build the parser");
  EXPECT_EQ(first.Status, kStatusActive);
  EXPECT_EQ(first.Phase, kPhaseWorker);
  EXPECT_TRUE(first.RemainingWork.empty());
  // Create takes one timestamp and uses it for both columns, so they are equal to the last digit.
  EXPECT_EQ(first.CreatedAt, first.UpdatedAt);
  // The length of 20 is the 4 characters of "esm-" plus a 16-character generated id.
  EXPECT_TRUE(first.ESMID.starts_with("esm-") && first.ESMID.size() == 20) << first.ESMID;
  EXPECT_TRUE(HasObjective(first));
  EXPECT_TRUE(CanAutoRun(first));

  // Any status other than complete or empty would block the second Create; paused shows that the
  // objective need not be running to do so.
  Objective paused = first;
  paused.Status = kStatusPaused;
  Put(paused);
  ObjectiveResult again = store().Create(ctx(), "s1", "other");
  ASSERT_TRUE(again.err && IsError(*again.err, ErrObjectiveExists));
  ASSERT_TRUE(again.objective);
  EXPECT_EQ(*again.objective, paused) << "the existing objective comes back unchanged";
  EXPECT_EQ(Read("s1"), paused);

  // Tokens are set to 99 so that the 0 expected below proves a new row was inserted and not the
  // old one updated.
  Objective done = paused;
  done.Status = kStatusComplete;
  done.TokensUsed = 99;
  Put(done);
  ObjectiveResult replaced = store().Create(ctx(), "s1", "next goal");
  ASSERT_TRUE(replaced.ok()) << replaced.err->message();
  EXPECT_NE(replaced.objective->ESMID, done.ESMID);
  EXPECT_EQ(replaced.objective->TokensUsed, 0);
  EXPECT_EQ(replaced.objective->Objective, "next goal");
  // The replacement gets a creation time of its own, so it is not a continuation of the finished
  // objective.
  EXPECT_GT(replaced.objective->CreatedAt, done.CreatedAt);
}

// Reads the row through the DAO as well as through the store, because the store's own decoding
// would hide what the columns really hold.
TEST_F(StoreTest, StoredFormOfTimesAndRemainingWork) {
  Objective o = MakeActive("s1");
  o.RemainingWork = {"  first  ", "", "second"};
  // A whole second, chosen so that the stored text has no fraction: 1760000000 is 08:53:20 UTC on
  // 9 October 2025.
  o.UpdatedAt = Time::FromUnix(1760000000, 0);
  Put(o);
  db::Database db = *dao::OpenRootDB(dir());
  auto row = dao::ESMDAO::GetFrom(ctx(), &db, "s1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->RemainingWork, R"(["first","second"])");
  EXPECT_EQ(row->UpdatedAt, "2025-10-09T08:53:20Z") << "a zero fraction is left off";
  EXPECT_EQ(Read("s1").UpdatedAt, o.UpdatedAt);

  o.RemainingWork.clear();
  Put(o);
  // An empty list is stored as a JSON array and not as empty text, which decodeStringSlice would
  // have to parse.
  EXPECT_EQ(dao::ESMDAO::GetFrom(ctx(), &db, "s1")->RemainingWork, "[]");

  EXPECT_EQ(formatTime(Time()), "");
  // The time is given in a zone one hour ahead but written in UTC, and 120000000 ns is shortened
  // to .12 with its trailing zeros gone.
  EXPECT_EQ(formatTime(Time::FromUnix(1760000000, 120000000).In(3600)), "2025-10-09T08:53:20.12Z");
  EXPECT_TRUE(parseTime("").IsZero());
  EXPECT_TRUE(parseTime("yesterday").IsZero());
  // An offset is converted on reading: 09:53:20 at +01:00 is 08:53:20 UTC, the same instant as
  // above.
  EXPECT_EQ(parseTime("2025-10-09T09:53:20+01:00"), Time::FromUnix(1760000000));
}

TEST_F(StoreTest, UnreadableRemainingWorkFailsEveryOperationButClear) {
  MakeActive("s1");
  // One value for each way of failing: an object is the wrong JSON type, [1,2] is a list whose
  // items are not texts, and the last does not parse at all.
  for (const char* stored : {R"({"a":1})", "[1,2]", "not json"}) {
    SCOPED_TRACE(stored);
    db::Database db = *dao::OpenRootDB(dir());
    // Written with plain SQL because Put takes an Objective, whose remaining work is a list of
    // texts and could not express these values.
    ASSERT_TRUE(db.Exec("UPDATE session_esm_objectives SET remaining_work = ? WHERE session_id = ?",
                        {stored, "s1"}));
    Result<Objective> got = store().Get(ctx(), "s1");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("decode esm remaining work: "))
        << got.error().message();
    ObjectiveResult paused = store().Pause(ctx(), "s1");
    ASSERT_TRUE(paused.err);
    EXPECT_TRUE(paused.err->message().starts_with("decode esm remaining work: "));
    ObjectiveResult accounted = store().AccountUsage(ctx(), "s1", 5, 5);
    ASSERT_TRUE(accounted.err);
    // Operations that change other fields must fail as well: a save writes the whole row and would
    // replace the unreadable text with a guess. The query needs no WHERE since s1 is the one
    // session in this database.
    EXPECT_EQ(*db.QueryText("SELECT remaining_work FROM session_esm_objectives"), stored)
        << "nothing was rewritten";
  }
  // Clear is the way out of this state, as it deletes the row without decoding it.
  ASSERT_TRUE(store().Clear(ctx(), "s1"));
  EXPECT_TRUE(IsError(store().Get(ctx(), "s1").error(), ErrObjectiveNotFound));
  EXPECT_TRUE(store().Clear(ctx(), "s1")) << "clearing nothing is no error";
}

// Starts from a blocked objective with streaks, remaining work and usage all set, so each field
// shows whether Edit keeps or resets it.
TEST_F(StoreTest, EditKeepsStatusAndResetsTheRun) {
  Objective o = MakeActive("s1");
  o.Status = kStatusBlocked;
  o.BlockedCount = 3;
  o.BlockedReason = "no network";
  o.RejectionCount = 2;
  o.RemainingWork = {"x"};
  o.TokensUsed = 40;
  Put(o);
  ObjectiveResult edited = store().Edit(ctx(), "s1", " new text ");
  ASSERT_TRUE(edited.ok()) << edited.err->message();
  // Changing the text does not restart a blocked objective; that takes a separate Resume.
  EXPECT_EQ(edited.objective->Status, kStatusBlocked);
  EXPECT_EQ(edited.objective->Objective, "new text");
  EXPECT_EQ(edited.objective->BlockedCount, 0);
  EXPECT_EQ(edited.objective->BlockedReason, "");
  EXPECT_EQ(edited.objective->RejectionCount, 0);
  EXPECT_TRUE(edited.objective->RemainingWork.empty());
  // The 40 tokens were really spent, so they survive the new text.
  EXPECT_EQ(edited.objective->TokensUsed, 40);
  EXPECT_EQ(edited.objective->Phase, kPhaseWorker);

  ObjectiveResult blank = store().Edit(ctx(), "s1", "  ");
  EXPECT_TRUE(blank.err && IsError(*blank.err, ErrObjectiveEmpty));

  Objective done = Read("s1");
  done.Status = kStatusComplete;
  Put(done);
  ObjectiveResult refused = store().Edit(ctx(), "s1", "again");
  ASSERT_TRUE(refused.err && IsError(*refused.err, ErrInvalidTransition));
  // A refusal returns the objective as it was read, which lets the caller say why the edit was not
  // possible.
  EXPECT_EQ(refused.objective, done);
}

// Every operation against every status: 'R' refused with the objective as read, 'K' kept
// without a write or an error, '=' written with the status unchanged, any other text written
// with that status.
TEST_F(StoreTest, TransitionTable) {
  using Op = std::function<ObjectiveResult(Store&, const Context&, const std::string&)>;
  // The order of this list gives the columns of the table below, so a status added here needs an
  // entry at the same place in each row. The empty text stands for a row without a status.
  const std::vector<std::string> statuses = {
      "active", "paused", "usage_limited", "blocked", "complete_candidate", "complete", ""};
  struct Row {
    const char* name;
    Op op;
    std::vector<std::string> want;  // one per status above
  };
  // Pause writes even when the objective is already paused, while Resume on an active one is a
  // 'K'. Both are deliberate entries: the first moves UpdatedAt, the second must not.
  const std::vector<Row> rows = {
      {"Pause",
       [](Store& s, auto& c, auto& id) { return s.Pause(c, id); },
       {"paused", "paused", "paused", "paused", "paused", "R", "R"}},
      {"MarkUsageLimited",
       [](Store& s, auto& c, auto& id) { return s.MarkUsageLimited(c, id); },
       {"usage_limited", "K", "K", "K", "K", "K", "K"}},
      {"Resume",
       [](Store& s, auto& c, auto& id) { return s.Resume(c, id); },
       {"K", "active", "active", "active", "R", "R", "R"}},
      {"SetPhase worker",
       [](Store& s, auto& c, auto& id) { return s.SetPhase(c, id, "worker"); },
       {"=", "R", "R", "R", "R", "R", "R"}},
      {"SetPhase critic",
       [](Store& s, auto& c, auto& id) { return s.SetPhase(c, id, "critic"); },
       {"R", "R", "R", "R", "=", "R", "R"}},
      {"SetPhase audit",
       [](Store& s, auto& c, auto& id) { return s.SetPhase(c, id, "audit"); },
       {"R", "R", "R", "R", "=", "R", "R"}},
      {"SetPhase complete",
       [](Store& s, auto& c, auto& id) { return s.SetPhase(c, id, "complete"); },
       {"R", "R", "R", "R", "R", "=", "R"}},
      {"RecordWorkerProgress",
       [](Store& s, auto& c, auto& id) { return s.RecordWorkerProgress(c, id, "did", {"a"}); },
       {"=", "R", "R", "R", "R", "R", "R"}},
      {"RecordRecovery",
       [](Store& s, auto& c, auto& id) {
         // One recovery stays under kMaxConsecutiveRecoveries, so the status remains active;
         // ConsecutiveRecoveriesAreBounded covers the one that pauses.
         return s.RecordRecovery(c, id, "timed out", "", std::nullopt);
       },
       {"=", "R", "R", "R", "R", "R", "R"}},
      {"AccountUsage",
       [](Store& s, auto& c, auto& id) { return s.AccountUsage(c, id, 3, 4); },
       {"=", "=", "=", "=", "=", "=", "="}},
      {"UpdateFromModelForRun complete",
       [](Store& s, auto& c, auto& id) {
         return s.UpdateFromModelForRun(c, id, "complete", "tests pass", "run-9");
       },
       {"complete_candidate", "R", "R", "R", "R", "R", "R"}},
      {"UpdateFromModelForRun blocked",
       [](Store& s, auto& c, auto& id) {
         // The reason differs from the "old blocker" stored below, so the streak restarts at 1 and
         // the status stays active. With a matching reason and a longer streak the call could turn
         // it to blocked.
         return s.UpdateFromModelForRun(c, id, "blocked", "no key", "run-9");
       },
       {"=", "R", "R", "R", "R", "R", "R"}},
      {"MarkCompleteFromAudit",
       [](Store& s, auto& c, auto& id) { return s.MarkCompleteFromAudit(c, id, "verified"); },
       {"R", "R", "R", "R", "complete", "R", "R"}},
      {"RejectCompletionCandidateForRun",
       [](Store& s, auto& c, auto& id) {
         // No rejection by run-9 is on record here, so an active objective refuses. A repeated
         // rejection by a recorded run is accepted instead, which RejectionStreakCountsARunOnce
         // checks.
         return s.RejectCompletionCandidateForRun(c, id, "run-9", "gaps", {});
       },
       {"R", "R", "R", "R", "active", "R", "R"}},
      {"RejectWorkerReport",
       [](Store& s, auto& c, auto& id) { return s.RejectWorkerReport(c, id, "run-9", "bad", {}); },
       {"=", "R", "R", "R", "R", "R", "R"}},
      {"RecordCompletionReview",
       [](Store& s, auto& c, auto& id) { return s.RecordCompletionReview(c, id, "looked"); },
       {"=", "=", "=", "=", "=", "R", "R"}},
      {"FinishRun",
       [](Store& s, auto& c, auto& id) { return s.FinishRun(c, id, "run-9"); },
       {"=", "K", "K", "K", "K", "K", "K"}},
      {"Edit",
       [](Store& s, auto& c, auto& id) { return s.Edit(c, id, "changed"); },
       {"=", "=", "=", "=", "=", "R", "R"}},
  };

  // A new session for each cell, s1 to s126 for 18 rows of 7 statuses, keeps one operation's
  // result out of the next one's starting state.
  int session = 0;
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      const std::string id = "s" + std::to_string(++session);
      const std::string& from = statuses[i];
      // at() throws if a row lists fewer results than there are statuses, where [] would read past
      // the end.
      const std::string& want = row.want.at(i);
      SCOPED_TRACE(std::string(row.name) + " from \"" + from + "\"");
      Objective before = MakeActive(id);
      before.Status = from;
      // A blocker streak of another run, so that FinishRun has something to clear.
      before.BlockedCount = 1;
      before.BlockedReason = "old blocker";
      before.BlockedRunID = "run-1";
      Put(before);
      // Read back so that the comparisons below use the stored form and not the hand-built one.
      before = Read(id);

      ObjectiveResult got = row.op(store(), ctx(), id);
      Objective after = Read(id);
      if (want == "R") {
        ASSERT_TRUE(got.err.has_value());
        EXPECT_TRUE(IsError(*got.err, ErrInvalidTransition)) << got.err->message();
        // Comparing the whole objective, UpdatedAt included, also catches a write that changed
        // nothing but the time.
        EXPECT_EQ(got.objective, before) << "the objective as read comes back";
        EXPECT_EQ(after, before) << "a refusal writes nothing";
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.err->message();
      ASSERT_TRUE(got.objective);
      EXPECT_EQ(*got.objective, after) << "the result is the stored objective";
      if (want == "K") {
        EXPECT_EQ(after, before) << "nothing is written";
        continue;
      }
      // Tells a real write from 'K' when the status is the same before and after; it relies on the
      // test clock having moved on between the two writes.
      EXPECT_GT(after.UpdatedAt, before.UpdatedAt);
      EXPECT_EQ(after.Status, want == "=" ? from : want);
      EXPECT_EQ(after.CreatedAt, before.CreatedAt);
    }
  }
}

// Bad input has to be reported from the arguments alone. There is no s1 here, so an operation that
// looked in the database first would give ErrObjectiveNotFound and not the message expected.
TEST_F(StoreTest, InputTextsComeBeforeTheDatabase) {
  struct Case {
    const char* name;
    std::function<ObjectiveResult(Store&)> op;
    std::string want;
  };
  const Context c = Context::Background();
  // The "blocked reason" case also leaves the run id empty and still expects the complaint about
  // the reason, which fixes the order of those two checks.
  const std::vector<Case> cases = {
      {"phase", [&](Store& s) { return s.SetPhase(c, "s1", "review"); },
       "invalid esm phase \"review\""},
      {"model status",
       [&](Store& s) { return s.UpdateFromModelForRun(c, "s1", "paused", "x", "r"); },
       "model may only set esm status to \"complete\" or \"blocked\""},
      {"blocked reason",
       [&](Store& s) { return s.UpdateFromModelForRun(c, "s1", "blocked", " ", ""); },
       "blocked status requires a concrete reason"},
      {"blocked run", [&](Store& s) { return s.UpdateFromModel(c, "s1", "blocked", "no key"); },
       "blocked status requires an ESM run id"},
      {"complete evidence",
       [&](Store& s) { return s.UpdateFromModelForRun(c, "s1", "complete", "", "r"); },
       "complete status requires verification evidence"},
      {"rejection review", [&](Store& s) { return s.RejectWorkerReport(c, "s1", "r", " ", {}); },
       "completion rejection requires an audit review"},
      {"recovery reason",
       [&](Store& s) { return s.RecordRecovery(c, "s1", "", "x", std::nullopt); },
       "recovery requires an interruption reason"},
      {"audit review", [&](Store& s) { return s.MarkCompleteFromAudit(c, "s1", ""); },
       "complete audit requires a review"},
      {"completion review", [&](Store& s) { return s.RecordCompletionReview(c, "s1", "\n"); },
       "completion review cannot be empty"},
      {"guidance", [&](Store& s) { return s.AddGuidance(c, "s1", " "); },
       "guidance cannot be empty"},
  };
  // One directory serves all cases, so the check after the loop covers them together.
  testsupport::TempDir empty;
  Store untouched((empty / "sessions").string());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ObjectiveResult got = tc.op(untouched);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err->message(), tc.want);
  }
  EXPECT_FALSE(std::filesystem::exists(empty / "sessions"));
}

// A blocker becomes final when separate runs report it in a row. The count goes 1, 1, 2, 3 below:
// a second report by run-1 adds nothing, and the third distinct run turns the status to blocked.
TEST_F(StoreTest, BlockerStreak) {
  MakeActive("s1");
  auto block = [&](const char* reason, const char* run) {
    ObjectiveResult r = store().UpdateFromModelForRun(ctx(), "s1", "blocked", reason, run);
    EXPECT_TRUE(r.ok()) << r.err->message();
    // The empty Objective stands in when the call fails, so the failure is reported by the
    // expectation above and the test goes on.
    return r.objective.value_or(Objective{});
  };
  EXPECT_EQ(block("Missing API key", "run-1").BlockedCount, 1);
  // Differs from the stored reason in case and outer spaces, which sameBlockedReason ignores, so
  // it is the run id that keeps the count at 1.
  EXPECT_EQ(block("  missing api KEY ", "run-1").BlockedCount, 1) << "the same run repeating";
  EXPECT_EQ(block("missing api key", "run-2").BlockedCount, 2);
  Objective third = block("MISSING API KEY", "run-3");
  EXPECT_EQ(third.BlockedCount, 3);
  EXPECT_EQ(third.Status, kStatusBlocked);

  MakeActive("s2");
  auto block2 = [&](const char* reason, const char* run) {
    return store().UpdateFromModelForRun(ctx(), "s2", "blocked", reason, run).objective.value();
  };
  block2("disk full", "run-1");
  EXPECT_EQ(block2("ÄRGER mit Straße", "run-2").BlockedCount, 1) << "another reason restarts";
  // Ä and ä need Unicode folding. The ß is the same letter in both texts, because folding maps one
  // code point to one and would not equate it with "SS".
  EXPECT_EQ(block2("ärger MIT STRAßE", "run-3").BlockedCount, 2) << "folded beyond ASCII";
  // A run that ends without repeating the blocker breaks the streak; the reporting run not.
  EXPECT_EQ(store().FinishRun(ctx(), "s2", "run-3").objective->BlockedCount, 2);
  // run-4 ended without reporting the blocker, so the blocker no longer holds in consecutive runs.
  EXPECT_EQ(store().FinishRun(ctx(), "s2", "run-4").objective->BlockedCount, 0);

  // Starts a new streak of 1, so that the 0 expected next is the work of the completion proposal
  // and not left over from FinishRun.
  block2("disk full", "run-5");
  Objective candidate =
      *store().UpdateFromModelForRun(ctx(), "s2", "complete", "all green", "run-6").objective;
  EXPECT_EQ(candidate.BlockedCount, 0) << "a completion proposal clears the blocker streak";
  EXPECT_EQ(candidate.Phase, kPhaseCritic);
  EXPECT_EQ(candidate.CompletionRunID, "run-6");

  EXPECT_FALSE(sameBlockedReason("", ""));
  EXPECT_FALSE(sameBlockedReason("ab", "abc"));
  // Ends in final ς against Σ, a pair that matches by upper case but not by lower case.
  EXPECT_TRUE(sameBlockedReason(" Σίσυφος ", "ΣΊΣΥΦΟΣ"));
}

// Follows the count through repeats: the run id recorded with the last rejection decides whether
// another one adds to it.
TEST_F(StoreTest, RejectionStreakCountsARunOnce) {
  Objective o = MakeActive("s1");
  o.Status = kStatusCompleteCandidate;
  o.CompletionRunID = "run-1";
  o.RemainingWork = {"old"};
  Put(o);
  ObjectiveResult first =
      store().RejectCompletionCandidateForRun(ctx(), "s1", "run-1", "missing tests", {"tests"});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.objective->Status, kStatusActive);
  EXPECT_EQ(first.objective->RejectionCount, 1);
  EXPECT_EQ(first.objective->CompletionReview, "missing tests");
  // The list given with the rejection replaces "old" and is not added to it.
  EXPECT_EQ(first.objective->RemainingWork, std::vector<std::string>{"tests"});
  EXPECT_EQ(first.objective->CompletionReason, o.CompletionReason) << "the evidence stays";

  // Passes an empty list on purpose: the result equals the first one, with "tests" still in it, so
  // the repeat wrote nothing.
  ObjectiveResult repeated =
      store().RejectCompletionCandidateForRun(ctx(), "s1", "run-1", "missing tests", {});
  ASSERT_TRUE(repeated.ok()) << "the run's rejection was already recorded";
  EXPECT_EQ(repeated.objective, first.objective);

  // The objective is active again and run-2 has no rejection on record, so there is neither a
  // candidate to reject nor a repeat to accept.
  ObjectiveResult other = store().RejectCompletionCandidateForRun(ctx(), "s1", "run-2", "x", {});
  EXPECT_TRUE(other.err && IsError(*other.err, ErrInvalidTransition));

  // Both kinds of rejection share one count and one run id, so run-1 is recognised here although
  // its first rejection was of a candidate.
  ObjectiveResult worker = store().RejectWorkerReport(ctx(), "s1", "run-1", "again", {});
  ASSERT_TRUE(worker.ok());
  EXPECT_EQ(worker.objective->RejectionCount, 1) << "the same run counts once";
  ObjectiveResult next = store().RejectWorkerReport(ctx(), "s1", "run-2", "again", {});
  EXPECT_EQ(next.objective->RejectionCount, 2);
  // run-3 ended without being rejected, which breaks the streak of 2 left by run-2.
  EXPECT_EQ(store().FinishRun(ctx(), "s1", "run-3").objective->RejectionCount, 0);

  Objective candidate = Read("s1");
  candidate.Status = kStatusCompleteCandidate;
  candidate.CompletionRunID = "run-7";
  candidate.RemainingWork = {"left"};
  Put(candidate);
  // This form takes no run id and no list: the run is taken from the candidate's CompletionRunID,
  // and "left" is cleared.
  ObjectiveResult plain = store().RejectCompletionCandidate(ctx(), "s1", "not yet");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.objective->RejectionRunID, "run-7");
  EXPECT_TRUE(plain.objective->RemainingWork.empty());
}

TEST_F(StoreTest, LifecycleFields) {
  Objective o = MakeActive("s1");
  // A blank summary is replaced by a fixed sentence, so the next role still learns that the last
  // one was cut short.
  ObjectiveResult progress =
      store().RecordRecovery(ctx(), "s1", "worker timed out", " ", std::nullopt);
  ASSERT_TRUE(progress.ok());
  EXPECT_EQ(progress.objective->ProgressSummary,
            "Interrupted ESM role; recovery will continue from the current repository state.");

  // Sets the recovery count back from 1 to 0, which the count of 2 further down depends on.
  ASSERT_TRUE(store().RecordWorkerProgress(ctx(), "s1", " did a ", {"x", " y "}).ok());
  Objective worked = Read("s1");
  EXPECT_EQ(worked.RecoveryCount, 0) << "worker progress resets the recovery count";
  EXPECT_EQ(worked.ProgressSummary, "did a");
  EXPECT_EQ(worked.RemainingWork, (std::vector<std::string>{"x", "y"}));

  // std::nullopt means "nothing known about the remaining work" and keeps the list, unlike the
  // empty list passed next.
  ObjectiveResult kept = store().RecordRecovery(ctx(), "s1", "r", "s", std::nullopt);
  EXPECT_EQ(kept.objective->RemainingWork, (std::vector<std::string>{"x", "y"}));
  ObjectiveResult emptied =
      store().RecordRecovery(ctx(), "s1", "r", "s", std::vector<std::string>{});
  EXPECT_TRUE(emptied.objective->RemainingWork.empty()) << "an empty list empties the work";
  EXPECT_EQ(emptied.objective->RecoveryCount, 2);

  // The negative token count adds nothing, yet the time given in the same call is still added.
  ObjectiveResult used = store().AccountUsage(ctx(), "s1", -7, 100);
  EXPECT_EQ(used.objective->TokensUsed, 0);
  EXPECT_EQ(used.objective->TimeUsedMS, 100);

  // Resume clears the streaks and the recovery count but keeps review and progress.
  Objective paused = Read("s1");
  // The phase is set to audit so that the change to worker after Resume can be seen.
  paused.Status = kStatusPaused;
  paused.Phase = kPhaseAudit;
  paused.BlockedCount = 2;
  paused.BlockedReason = "b";
  paused.CompletionReason = "c";
  paused.CompletionReview = "review";
  paused.RejectionCount = 1;
  Put(paused);
  Objective resumed = *store().Resume(ctx(), "s1").objective;
  EXPECT_EQ(resumed.Status, kStatusActive);
  EXPECT_EQ(resumed.Phase, kPhaseWorker);
  EXPECT_EQ(resumed.BlockedCount, 0);
  EXPECT_EQ(resumed.CompletionReason, "");
  EXPECT_EQ(resumed.RejectionCount, 0);
  EXPECT_EQ(resumed.RecoveryCount, 0);
  EXPECT_EQ(resumed.CompletionReview, "review");
  // The review and the summary are what the next worker can build on, so they outlive the
  // counters.
  EXPECT_EQ(resumed.ProgressSummary, "s");

  // The audit's pass completes the candidate and empties the remaining work.
  Objective candidate = resumed;
  candidate.Status = kStatusCompleteCandidate;
  candidate.RemainingWork = {"z"};
  candidate.RejectionCount = 2;
  Put(candidate);
  Objective done = *store().MarkCompleteFromAudit(ctx(), "s1", " all verified ").objective;
  EXPECT_EQ(done.Status, kStatusComplete);
  EXPECT_EQ(done.Phase, kPhaseComplete);
  EXPECT_EQ(done.CompletionReview, "all verified");
  EXPECT_TRUE(done.RemainingWork.empty());
  EXPECT_EQ(done.RejectionCount, 0);
  EXPECT_FALSE(CanAutoRun(done));
  // The count was still 0, as the -7 earlier was not taken off, so 5 is the whole total.
  EXPECT_EQ(store().AccountUsage(ctx(), "s1", 5, 0).objective->TokensUsed, 5)
      << "usage is still accounted on a complete objective";
}

TEST_F(StoreTest, ConsecutiveRecoveriesAreBounded) {
  MakeActive("s1");
  // Stops one short of the limit: with a limit of 5, four recoveries leave the objective active
  // and the fifth pauses it.
  for (int i = 1; i < kMaxConsecutiveRecoveries; ++i) {
    ObjectiveResult r = store().RecordRecovery(ctx(), "s1", "timed out", "", std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.objective->Status, kStatusActive);
  }
  ObjectiveResult fifth = store().RecordRecovery(ctx(), "s1", "timed out again", "", std::nullopt);
  ASSERT_TRUE(fifth.ok());
  EXPECT_EQ(fifth.objective->RecoveryCount, kMaxConsecutiveRecoveries);
  EXPECT_EQ(fifth.objective->Status, kStatusPaused);
  EXPECT_EQ(fifth.objective->RecoveryReason, "timed out again");
  // The count goes into the stored reason as text, so this line has to change along with the
  // limit.
  EXPECT_EQ(Read("s1").PauseReason, "5 automatic recoveries in a row");
  ObjectiveResult resumed = store().Resume(ctx(), "s1");
  // Without this reset the first recovery after a resume would pause the objective again.
  EXPECT_EQ(resumed.objective->RecoveryCount, 0);
  EXPECT_EQ(resumed.objective->Status, kStatusActive);
  EXPECT_EQ(resumed.objective->PauseReason, "");
}

TEST_F(StoreTest, ConsecutiveRejectionsAreBoundedWithAStoredReason) {
  // Each step is one pass's outcome; a different run each time, as the supervisor gives.
  enum Step { kWorkerRejected, kCandidateRejected, kAccepted };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string status;
    int count;
  };
  // The second case mixes both kinds to show that they add up to one limit. The third has eight
  // rejections in all, but the accepted pass splits them into 4 and 4, so neither part reaches 5.
  const std::vector<Case> cases = {
      {"four rejections",
       {kWorkerRejected, kWorkerRejected, kWorkerRejected, kWorkerRejected},
       "active",
       4},
      {"five, of both kinds",
       {kWorkerRejected, kCandidateRejected, kWorkerRejected, kCandidateRejected, kWorkerRejected},
       "paused",
       5},
      {"an accepted pass starts the count again",
       {kWorkerRejected, kWorkerRejected, kWorkerRejected, kWorkerRejected, kAccepted,
        kWorkerRejected, kWorkerRejected, kWorkerRejected, kWorkerRejected},
       "active",
       4},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(++n);
    MakeActive(id);
    int run = 0;
    for (Step step : c.steps) {
      // A new id for each step, because a second rejection by the same run would not be counted.
      const std::string run_id = "run-" + std::to_string(++run);
      ObjectiveResult r;
      if (step == kAccepted) {
        r = store().FinishRun(ctx(), id, run_id);
      } else if (step == kWorkerRejected) {
        r = store().RejectWorkerReport(ctx(), id, run_id, "report was not structured", {});
      } else {
        // Each earlier rejection left the objective active, and this call needs a candidate, so
        // the status is set by hand first.
        Objective candidate = Read(id);
        candidate.Status = kStatusCompleteCandidate;
        Put(candidate);
        r = store().RejectCompletionCandidateForRun(ctx(), id, run_id, "no tests", {"tests"});
      }
      ASSERT_TRUE(r.ok()) << r.err->message();
    }
    const Objective got = Read(id);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.RejectionCount, c.count);
    EXPECT_EQ(got.PauseReason, c.status == "paused" ? "5 rejected passes in a row" : "");
  }

  // The reason is shown with the status, stays while the objective is edited or paused again,
  // and goes when the user resumes it or pauses it after a resume.
  const std::string paused = "s2";
  // The id s2 belongs to the second case above, the one that ends paused, so moving the cases
  // means changing it.
  EXPECT_NE(FormatObjective(Read(paused))
                .find("Status: paused\nPaused because: 5 rejected "
                      "passes in a row\n"),
            std::string::npos)
      << FormatObjective(Read(paused));
  ASSERT_TRUE(store().Pause(ctx(), paused).ok());
  // Edit resets the rejection count but leaves the objective paused, so the reason for the pause
  // still has to be there.
  ASSERT_TRUE(store().Edit(ctx(), paused, "ship it properly").ok());
  EXPECT_EQ(Read(paused).PauseReason, "5 rejected passes in a row");
  ObjectiveResult resumed = store().Resume(ctx(), paused);
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed.objective->Status, kStatusActive);
  EXPECT_EQ(resumed.objective->RejectionCount, 0);
  EXPECT_EQ(resumed.objective->PauseReason, "");
  EXPECT_EQ(FormatObjective(resumed.objective).find("Paused because"), std::string::npos);
  // With the old count of 5 kept, this rejection would have paused the objective at once; from 0
  // it makes 1.
  ASSERT_TRUE(store().RejectWorkerReport(ctx(), paused, "run-9", "again", {}).ok());
  EXPECT_EQ(Read(paused).Status, kStatusActive) << "resume starts the count from nothing";
}

// Covers the spellings the matcher must cope with: upper case, an underscored code inside a
// wrapped error, and ordinary prose. A broken connection must stay outside, since it says nothing
// about a limit.
TEST(UsageLimit, ErrorTexts) {
  EXPECT_FALSE(IsUsageLimitError(std::nullopt));
  EXPECT_TRUE(IsUsageLimitError(Error("API error 429: TOO MANY REQUESTS")));
  EXPECT_TRUE(IsUsageLimitError(Wrap(Error("insufficient_quota"), "send request")));
  EXPECT_TRUE(IsUsageLimitError(Error("Rate limit reached for model")));
  EXPECT_FALSE(IsUsageLimitError(Error("read: connection reset by peer")));
}

// Two processes pausing, resuming and accounting on one database: every token arrives.
constexpr int kRounds = 40;

// Registered by a static initialiser, so the role is already known when the test binary is started
// again as the child.
const bool kAccountChild =
    testsupport::RegisterChildRole("esm-account", [](const std::vector<std::string>& args) {
      Store store(args.at(0));
      const Context ctx = Context::Background();
      // The parent waits for this line before its own loop, so that the two loops overlap and do
      // not simply run one after the other.
      testsupport::ChildSay("ready");
      for (int i = 0; i < kRounds; ++i) {
        // The two exit codes tell which call failed, as the parent sees just the code and the
        // output.
        if (!store.AccountUsage(ctx, "s1", 1, 1).ok()) return 2;
        if (!store.Pause(ctx, "s1").ok()) return 3;
      }
      return 0;
    });

// Each update saves the whole row, so a Pause that worked from an outdated read would write an old
// token count over a newer one. That cannot happen while the read and the save share one write
// transaction.
TEST_F(StoreTest, PauseAndAccountingFromTwoProcessesLoseNoTokens) {
  MakeActive("s1");
  auto child = testsupport::SelfChild::Start("esm-account", {dir()});
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE((*child)->WaitForLine("ready"));
  for (int i = 0; i < kRounds; ++i) {
    // Usage is accepted in every status of the table, and Resume takes active as well as paused,
    // so no interleaving with the child leads to a refusal.
    ASSERT_TRUE(store().AccountUsage(ctx(), "s1", 10, 0).ok());
    ASSERT_TRUE(store().Resume(ctx(), "s1").ok());
  }
  // Waits for the child before reading, or the totals could miss its last rounds.
  Result<int> code = (*child)->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << (*child)->Output();
  Objective o = Read("s1");
  // Per round the parent adds 10 tokens and the child 1, so 40 rounds give 440. The time comes
  // from the child alone, 1 ms a round, which gives 40.
  EXPECT_EQ(o.TokensUsed, kRounds * 11);
  EXPECT_EQ(o.TimeUsedMS, kRounds);
}

}  // namespace
}  // namespace quarn::esm
