/*
 * Runs the session run store against a real database in the fixture's folder. Tests seed
 * session_runs rows with plain SQL, call the store functions, and check either the raw columns or
 * the returned SessionRun values, so that a mistake in a write cannot be hidden by a matching one
 * in a read. Covered are the status transitions, the first-error rule, JSON columns, lease
 * refusal, listing limits and order, attempts of an intent, and the JSON form of a run. Seeded
 * statuses have to respect the rule of one active run per session, which is why many rows are
 * terminal or have a session of their own.
 */
#include "internal/session/run_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "internal/dao/run_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/store_fixture.hpp"
#include "internal/util/sprintf.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::session {
namespace {

using testing::StoreTest;

// Defaults describe a running first attempt in session "s1", so a test names only the fields it is
// about. Designated initializers must follow the order of the fields here; moving a field breaks
// the seeds that use them.
struct SeedRun {
  std::string id{};
  std::string session = "s1";
  std::string status = "running";
  std::string started_at = "2025-01-01T00:00:00Z";
  std::string intent{};
  std::int64_t attempt = 1;
  std::string error{};
};

// Adds seeding and column reads to the store fixture. Seeding bypasses the store's own checks,
// which lets a test start a run in whatever status it needs.
class RunStoreTest : public StoreTest {
 protected:
  void Seed(const SeedRun& seed) const { SeedAll({seed}); }
  // Many rows in one transaction: one commit instead of one per row.
  void SeedAll(const std::vector<SeedRun>& seeds) const {
    Status st = dao::WriteRootDatabase(Context::Background(), Dir(), [&](db::Tx& tx) -> Status {
      for (const SeedRun& seed : seeds) {
        // started_at also fills updated_at, so a seeded row starts with a fixed update time that a
        // later write replaces with the clock.
        QUARN_TRY(
            tx.Exec("INSERT INTO session_runs (id, session_id, intent_id, attempt, status, "
                    "started_at, updated_at, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    {seed.id, seed.session, seed.intent, seed.attempt, seed.status, seed.started_at,
                     seed.started_at, seed.error}));
      }
      return Ok();
    });
    // A failed assertion here leaves only this helper, not the calling test, which then goes on
    // without the rows.
    ASSERT_TRUE(st) << st.error().message();
  }
  // Reads the stored text directly instead of through SessionRun. SQL NULL shows up as "<null>",
  // which keeps it apart from an empty string.
  std::string Column(std::string_view column, std::string_view run_id) const {
    // Column names come from the tests themselves.
    return Text("SELECT " + std::string(column) + " FROM session_runs WHERE id = ?", {run_id});
  }
};

// Seven active statuses, seven end statuses and "paused". A new status must be added here and as a
// key of kAllowedFrom, because the transition test looks each one up with at(), which throws on a
// missing key.
const std::vector<std::string> kAllStatuses = {"created",
                                               "queued",
                                               "running",
                                               "waiting_for_approval",
                                               "waiting_for_question",
                                               "cancelling",
                                               "terminalizing",
                                               "completed",
                                               "incomplete",
                                               "expired",
                                               "failed",
                                               "cancelled",
                                               "canceled",
                                               "timed_out",
                                               "paused"};

// The state machine, written out: the statuses a run may be in to move to each status.
const std::map<std::string, std::set<std::string>> kAllowedFrom = [] {
  // Shared by "terminalizing" and the end statuses: each of them can be reached from every active
  // status.
  const std::set<std::string> active = {
      "created",    "queued",       "running", "waiting_for_approval", "waiting_for_question",
      "cancelling", "terminalizing"};
  std::map<std::string, std::set<std::string>> m = {
      {"created", {"created"}},
      {"queued", {"created", "queued"}},
      {"running", {"created", "queued", "running", "waiting_for_approval", "waiting_for_question"}},
      {"waiting_for_approval", {"running", "waiting_for_approval"}},
      {"waiting_for_question", {"running", "waiting_for_question"}},
      {"cancelling",
       {"created", "queued", "running", "waiting_for_approval", "waiting_for_question",
        "cancelling"}},
      {"terminalizing", active},
      {"paused", {"paused"}},
  };
  // An end status accepts the active ones and itself, but no other end status. "failed" thus has
  // eight predecessors, and "completed" is not among them.
  for (const char* end :
       {"completed", "incomplete", "expired", "failed", "cancelled", "canceled", "timed_out"}) {
    std::set<std::string> from = active;
    from.insert(end);
    m[end] = from;
  }
  return m;
}();

// Tries every ordered pair of statuses, 15 times 15, so 225 runs. The table allows 82 of these
// moves; the other 143 must be refused and leave the row as it was.
TEST_F(RunStoreTest, StatusChangesFollowThePredecessorTable) {
  int n = 0;
  std::map<std::pair<std::string, std::string>, std::string> runs;
  std::vector<SeedRun> seeds;
  for (const std::string& from : kAllStatuses) {
    for (const std::string& to : kAllStatuses) {
      const std::string id = "r" + std::to_string(n++);
      // One session per run: at most one active run may exist per session.
      seeds.push_back({.id = id, .session = "s-" + id, .status = from});
      // Remembers which run stands for which pair, since the ids are just running numbers.
      runs[{from, to}] = id;
    }
  }
  // Rows are stored before the first transition, so each pair works on a run of its own and no
  // result depends on an earlier move.
  SeedAll(seeds);
  for (const auto& [pair, id] : runs) {
    const auto& [from, to] = pair;
    const bool allowed = kAllowedFrom.at(to).contains(from);
    Status st = UpdateSessionRunStatus(Dir(), id, to, "", std::nullopt);
    if (allowed) {
      // The streamed text is evaluated only when the expectation fails, so error() is not asked
      // for on a successful status.
      EXPECT_TRUE(st) << from << " -> " << to << ": " << st.error().message();
      EXPECT_EQ(Column("status", id), to) << from << " -> " << to;
    } else {
      // Must be an ASSERT, because the next line reads the error, which exists only on failure.
      ASSERT_FALSE(st) << from << " -> " << to;
      EXPECT_EQ(st.error().message(), Sprintf("invalid session run transition %q -> %q", from, to));
      EXPECT_EQ(Column("status", id), from);
    }
  }
  // The function that the store uses agrees with the written table.
  for (const std::string& to : kAllStatuses) {
    const auto listed = allowedRunPredecessors(to);
    // Compared as sets: the order in which the function lists the statuses does not matter.
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), kAllowedFrom.at(to)) << to;
  }
}

TEST_F(RunStoreTest, StatusChangeReplacesErrorAndFinishTime) {
  Seed({.id = "r1", .status = "running", .error = "old"});
  // The second argument counts nanoseconds: 120000000 is 0.12 s, and the stored text carries the
  // fraction without trailing zeros.
  const Time finish = Time::FromUnix(1735689600, 120000000);  // 2025-01-01T00:00:00.12Z
  ASSERT_TRUE(UpdateSessionRunStatus(Dir(), "r1", "completed", "boom", finish));
  EXPECT_EQ(Column("finished_at", "r1"), "2025-01-01T00:00:00.12Z");
  EXPECT_EQ(Column("error", "r1"), "boom");
  const std::string first_update = Column("updated_at", "r1");

  // Setting the same terminal status again rewrites the row; without a finish time the
  // column is cleared, an empty error clears the error.
  ASSERT_TRUE(UpdateSessionRunStatus(Dir(), "r1", "completed", "", std::nullopt));
  EXPECT_EQ(Column("finished_at", "r1"), "<null>");
  EXPECT_EQ(Column("error", "r1"), "");
  // Only inequality can be checked, as the update time comes from the clock. It shows that the
  // repeated status really wrote the row.
  EXPECT_NE(Column("updated_at", "r1"), first_update);

  // "completed" is not a predecessor of "failed", so an ended run cannot be moved to a different
  // end.
  Status again = UpdateSessionRunStatus(Dir(), "r1", "failed", "", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), R"(invalid session run transition "completed" -> "failed")");
}

// Only the first message sticks, and it is kept with its surrounding spaces. Later messages and a
// missing run give false without an error, while an empty id is an error.
TEST_F(RunStoreTest, AnnotationKeepsTheFirstError) {
  Seed({.id = "r1"});
  Result<bool> first = AnnotateSessionRunError(Dir(), "r1", "  first failure ");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  Result<bool> second = AnnotateSessionRunError(Dir(), "r1", "second");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(Column("error", "r1"), "  first failure ");

  Result<bool> missing = AnnotateSessionRunError(Dir(), "nope", "x");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(AnnotateSessionRunError(Dir(), "", "x"));

  // A blank message never opens (or creates) a database.
  testsupport::TempDir empty;
  // Spaces and a tab count as blank, so the call returns before the folder is touched; the file
  // check below proves it.
  Result<bool> blank = AnnotateSessionRunError(empty.path().string(), "r1", " \t ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
  EXPECT_FALSE(std::filesystem::exists(empty / "sessions.db"));
}

// Contrasts the two policies: error info and progress turn broken JSON into "{}", usage refuses
// it. An array such as "[1, 2]" is valid too and is stored with its spacing unchanged.
TEST_F(RunStoreTest, JSONColumnsHoldValidJSON) {
  Seed({.id = "r1"});
  struct Case {
    std::string given;
    std::string stored;
  } cases[] = {
      {"", "{}"}, {"not json", "{}"}, {R"({"code":"x"})", R"({"code":"x"})"}, {"[1, 2]", "[1, 2]"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(UpdateSessionRunErrorInfo(Dir(), "r1", c.given));
    EXPECT_EQ(Column("error_info_json", "r1"), c.stored) << c.given;
    ASSERT_TRUE(UpdateSessionRunProgress(Dir(), "r1", c.given));
    EXPECT_EQ(Column("progress_json", "r1"), c.stored) << c.given;
  }

  ASSERT_TRUE(UpdateSessionRunUsage(Dir(), "r1", R"({"input":3})", ""));
  EXPECT_EQ(Column("usage_json", "r1"), R"({"input":3})");
  EXPECT_EQ(Column("context_usage_json", "r1"), "{}");

  // Broken usage is refused and leaves the stored values alone.
  Status bad = UpdateSessionRunUsage(Dir(), "r1", "{", R"({"used":1})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "session run usage is not valid JSON");
  // Here the first value is valid and only the second is broken. The stored usage must still be
  // the earlier {"input":3} and not "{}", which shows that half a pair is not written.
  Status bad_context = UpdateSessionRunUsage(Dir(), "r1", "{}", "nope");
  ASSERT_FALSE(bad_context);
  EXPECT_EQ(bad_context.error().message(), "session run context usage is not valid JSON");
  EXPECT_EQ(Column("usage_json", "r1"), R"({"input":3})");
}

// Tells two failures apart: an id that matches no row gives db::ErrNoRows from the transaction, an
// empty id gives a plain message before any database work.
TEST_F(RunStoreTest, WritesOnAMissingRunAreNotFound) {
  EXPECT_TRUE(IsError(UpdateSessionRunStatus(Dir(), "nope", "running", "", std::nullopt).error(),
                      db::ErrNoRows));
  EXPECT_TRUE(IsError(UpdateSessionRunErrorInfo(Dir(), "nope", "{}").error(), db::ErrNoRows));
  EXPECT_TRUE(IsError(UpdateSessionRunUsage(Dir(), "nope", "{}", "{}").error(), db::ErrNoRows));
  EXPECT_EQ(UpdateSessionRunStatus(Dir(), "", "running", "", std::nullopt).error().message(),
            "run ID and status are required");
  EXPECT_EQ(UpdateSessionRunProgress(Dir(), "", "{}").error().message(), "run ID is required");
}

// Two runs differ only in their session: "held" has a lease of another owner, "free" has no lease
// row. Each write must fail on the first and pass on the second.
TEST_F(RunStoreTest, WritesUnderAnotherOwnersLeaseAreRefused) {
  Seed({.id = "mine", .session = "free"});
  Seed({.id = "theirs", .session = "held"});
  AddForeignLease("held");
  // Keeps the calls as functions of the run id, so that exactly the same write is tried on both
  // runs.
  const std::vector<std::pair<std::string, std::function<Status(const std::string&)>>> writes = {
      {"status",
       [&](const std::string& id) {
         return UpdateSessionRunStatus(Dir(), id, "cancelling", "", std::nullopt);
       }},
      {"annotate",
       [&](const std::string& id) -> Status {
         // Drops the bool so that this write fits the common Status signature; an error is still
         // passed on.
         QUARN_TRY(AnnotateSessionRunError(Dir(), id, "x"));
         return Ok();
       }},
      {"error info",
       [&](const std::string& id) { return UpdateSessionRunErrorInfo(Dir(), id, "{}"); }},
      {"progress",
       [&](const std::string& id) { return UpdateSessionRunProgress(Dir(), id, "{}"); }},
      {"usage",
       [&](const std::string& id) { return UpdateSessionRunUsage(Dir(), id, "{}", "{}"); }},
  };
  for (const auto& [name, write] : writes) {
    Status refused = write("theirs");
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), "session runtime lease was lost") << name;
    // The same write succeeding here shows that the refusal came from the lease and not from its
    // arguments.
    EXPECT_TRUE(write("mine")) << name;
  }
  // The refused writes must have left no trace, so the row still holds its seeded values.
  EXPECT_EQ(Column("status", "theirs"), "running");
  EXPECT_EQ(Column("error", "theirs"), "");
  EXPECT_EQ(Column("status", "mine"), "cancelling");
}

TEST_F(RunStoreTest, ListingLimits) {
  std::vector<SeedRun> seeds;
  // One row more than the largest limit, so that a limit of 500 really cuts the list. The runs are
  // completed because they share a session, which may hold one active run at most.
  for (int i = 0; i < 501; ++i) {
    // Start times rise by a second per run: i = 500 gives 00:08:20 and the id "r500", the newest.
    // Padding the ids to three digits keeps them the same length.
    seeds.push_back({.id = Sprintf("r%03d", i),
                     .status = "completed",
                     .started_at = Sprintf("2025-01-01T00:%02d:%02dZ", i / 60, i % 60)});
  }
  SeedAll(seeds);
  // Pairs of given limit and expected count. 0, -5 and 501 lie outside 1 to 500 and give 100.
  const std::pair<std::int64_t, std::size_t> cases[] = {{0, 100},   {-5, 100}, {501, 100},
                                                        {500, 500}, {1, 1},    {7, 7}};
  for (const auto& [limit, count] : cases) {
    Result<std::vector<SessionRun>> runs = ListSessionRuns(Dir(), "s1", limit);
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->size(), count) << limit;
    EXPECT_EQ(runs->front().ID, "r500") << "newest first";
  }
  Result<std::vector<SessionRun>> none = ListSessionRuns(Dir(), "", 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RunStoreTest, ReadsConvertTheRow) {
  // Inserted by hand because SeedRun cannot express these values: a time with an offset, an
  // unparsable update time and an empty finish time.
  Exec(
      "INSERT INTO session_runs (id, session_id, intent_id, retry_of, attempt, work_dir, "
      "source, model, mode, status, started_at, updated_at, finished_at, error, "
      "error_info_json, usage_json) VALUES ('r1', 's1', 'i1', 'r0', 2, '/w', 'cli', 'm', "
      "'yolo', 'completed', '2025-01-01T08:00:00.5+08:00', 'garbage', '', 'e', "
      "'{\"code\":1}', '{\"input\":2}')");
  Result<std::optional<SessionRun>> got = GetSessionRunContext(Context::Background(), Dir(), "r1");
  ASSERT_TRUE(got && got->has_value());
  const SessionRun& run = **got;
  EXPECT_EQ(run.IntentID, "i1");
  EXPECT_EQ(run.RetryOf, "r0");
  EXPECT_EQ(run.Attempt, 2);
  // 08:00:00.5 at +08:00 is 00:00:00.5 UTC, hence 1735689600 seconds and 500000000 nanoseconds.
  // The offset is kept next to the instant, as the next check shows.
  EXPECT_EQ(run.StartedAt, Time::FromUnix(1735689600, 500000000));
  EXPECT_EQ(run.StartedAt.OffsetSeconds(), 8 * 3600);
  EXPECT_TRUE(run.UpdatedAt.IsZero()) << "unparsable text is the zero time";
  EXPECT_FALSE(run.FinishedAt.has_value()) << "empty finish text is no finish time";
  EXPECT_EQ(run.ErrorInfo, R"({"code":1})");
  EXPECT_TRUE(run.InputResourceIDs.empty());

  Result<std::optional<SessionRun>> missing =
      GetSessionRunContext(Context::Background(), Dir(), "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(GetSessionRunContext(Context::Background(), Dir(), "").error().message(),
            "run ID is required");
}

// Session "s1" has an ended and a live run, "s2" only a failed one. Resource "D" belongs to no run
// and must not appear under either run of "s1".
TEST_F(RunStoreTest, ActiveRunAndInputResources) {
  Seed({.id = "old", .status = "completed", .started_at = "2025-01-01T00:00:01Z"});
  Seed({.id = "done", .session = "s2", .status = "failed"});
  Seed({.id = "live", .status = "waiting_for_question", .started_at = "2025-01-01T00:00:02Z"});
  // Created B then A: listed in creation order, not by id.
  for (const auto& [id, run, created] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"B", "live", "2025-01-01T00:00:03Z"},
           {"A", "live", "2025-01-01T00:00:04Z"},
           {"C", "old", "2025-01-01T00:00:05Z"},
           {"D", "", "2025-01-01T00:00:06Z"}}) {
    Exec(
        "INSERT INTO input_resources (id, session_id, run_id, kind, relative_path, status, "
        "created_at) VALUES (?, 's1', ?, 'file', 'f', 'attached', ?)",
        {id, run, created});
  }
  Result<std::optional<SessionRun>> active =
      GetActiveSessionRunContext(Context::Background(), Dir(), "s1");
  ASSERT_TRUE(active && active->has_value());
  EXPECT_EQ((*active)->ID, "live");
  EXPECT_THAT((*active)->InputResourceIDs, ::testing::ElementsAre("B", "A"));

  Result<std::vector<SessionRun>> list = ListSessionRuns(Dir(), "s1", 10);
  // Newest first puts "live" at index 0 and "old" at index 1, where resource "C" is expected. This
  // checks that ids are matched per run and not given to the whole list.
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_THAT((*list)[1].InputResourceIDs, ::testing::ElementsAre("C"));

  // Three different ways to have no active run: only ended runs, an empty session id, and a
  // session that is not stored. None of them is an error.
  for (const char* session : {"s2", "", "unknown"}) {
    Result<std::optional<SessionRun>> none =
        GetActiveSessionRunContext(Context::Background(), Dir(), session);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value()) << session;
  }
}

TEST_F(RunStoreTest, LatestRunsNeverCreateTheDatabase) {
  // A folder with no database in it, separate from the fixture's own; merely asking for the latest
  // runs must not create the file.
  testsupport::TempDir empty;
  Result<std::map<std::string, SessionRun>> none =
      ListLatestSessionRuns(Context::Background(), empty.path().string(), {"s1"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(std::filesystem::exists(empty / "sessions.db"));

  Seed({.id = "a1", .status = "completed", .started_at = "2025-01-01T00:00:01Z"});
  Seed({.id = "a2", .status = "completed", .started_at = "2025-01-01T00:00:05Z"});
  // Equal start times: the later insert wins.
  Seed({.id = "b2", .session = "s2", .status = "completed", .started_at = "2025-01-01T00:00:09Z"});
  Seed({.id = "b1", .session = "s2", .status = "completed", .started_at = "2025-01-01T00:00:09Z"});
  Result<std::map<std::string, SessionRun>> latest =
      ListLatestSessionRuns(Context::Background(), Dir(), {"s1", "s2", "s3"});
  ASSERT_TRUE(latest);
  // "s3" was asked for but has no runs, so it is missing from the map instead of being present
  // with an empty run.
  ASSERT_EQ(latest->size(), 2u);
  EXPECT_EQ(latest->at("s1").ID, "a2");
  EXPECT_EQ(latest->at("s2").ID, "b1");
}

TEST_F(RunStoreTest, AttemptsOfAnIntent) {
  // Returns -1 after a failed call, a value that no expectation below accepts. EXPECT is used
  // because ASSERT cannot return from a lambda that yields a value.
  const auto next = [&](std::string_view intent) {
    Result<std::int64_t> n = NextSessionRunAttempt(Dir(), "s1", intent);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  };
  // Nothing is stored for this intent, so the floor of 2 decides.
  EXPECT_EQ(next("none"), 2);
  Seed({.id = "one", .status = "failed", .intent = "i1", .attempt = 1});
  EXPECT_EQ(next("i1"), 2);
  // Skips attempt 2 and starts before attempt 1. The next number must be 4, from the highest
  // attempt, and not 3, from counting rows; the early start shows that the latest run is not
  // chosen by time.
  Seed({.id = "three",
        .status = "failed",
        .started_at = "2024-01-01T00:00:00Z",
        .intent = "i1",
        .attempt = 3});
  EXPECT_EQ(next("i1"), 4);

  Result<std::optional<SessionRun>> latest = LatestSessionRunForIntent(Dir(), "s1", "i1");
  ASSERT_TRUE(latest && latest->has_value());
  EXPECT_EQ((*latest)->ID, "three") << "the highest attempt, whatever its start";
  Result<std::optional<SessionRun>> none = LatestSessionRunForIntent(Dir(), "s1", "i9");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(NextSessionRunAttempt(Dir(), "", "i1").error().message(),
            "session ID and execution intent ID are required");
  EXPECT_EQ(LatestSessionRunForIntent(Dir(), "s1", "").error().message(),
            "session ID and execution intent ID are required");
}

// Rows are inserted in an order other than by start time, so the expected result must come from
// sorting. "done" starts earliest of all but is timed out, and so must be left out even though its
// session "s3" also has a live run.
TEST_F(RunStoreTest, OrphanCandidatesAcrossSessions) {
  Seed({.id = "late", .session = "s1", .status = "running", .started_at = "2025-01-03T00:00:00Z"});
  Seed({.id = "early",
        .session = "s2",
        .status = "cancelling",
        .started_at = "2025-01-01T00:00:00Z"});
  Seed(
      {.id = "done", .session = "s3", .status = "timed_out", .started_at = "2024-01-01T00:00:00Z"});
  Seed({.id = "mid",
        .session = "s3",
        .status = "terminalizing",
        .started_at = "2025-01-02T00:00:00Z"});
  Result<std::vector<SessionRun>> orphans =
      ListOrphanedSessionRunsContext(Context::Background(), Dir());
  ASSERT_TRUE(orphans);
  // Only the ids are compared, in order, because both the selection and the oldest-first order
  // matter.
  std::vector<std::string> ids;
  for (const SessionRun& run : *orphans) ids.push_back(run.ID);
  EXPECT_THAT(ids, ::testing::ElementsAre("early", "mid", "late"));
}

// Checks the JSON form of a run without a database. Whole fragments are matched, so the order of
// the fields is part of the expectation.
TEST_F(RunStoreTest, RunListingJSON) {
  SessionRun run;
  run.ID = "r1";
  run.Attempt = 1;
  run.StartedAt = Time::FromUnix(1735689600);
  run.ErrorInfo = R"({"code":"x"})";
  // Deliberately not JSON: it must come out as {} so that one bad value cannot break the whole
  // text, which the final ParseJSON confirms.
  run.Usage = "broken";
  ordered_json j = run;
  const std::string text = WriteJSON(j);
  EXPECT_THAT(text, ::testing::StartsWith(R"({"ID":"r1","SessionID":"","IntentID":"")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("StartedAt":"2025-01-01T00:00:00Z")"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("FinishedAt":null)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("ErrorInfo":{"code":"x"},"Progress":{},"Usage":{})"));
  EXPECT_TRUE(ParseJSON(text)) << text;
}

}  // namespace
}  // namespace quarn::session
