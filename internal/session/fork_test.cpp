/*
 * Tests forking a stored session into a child session: where the copy ends, how ids and references
 * are rewritten, how the child is titled, and when the fork is refused. Most tests fill a real
 * database in a SessionDir through the Source helper, call ForkSession, and check the child
 * through the session API and with raw SQL. The boundary and rewrite helpers are also called
 * directly, with small inputs whose results can be worked out by hand. A successful fork needs a
 * closed turn or, in a session without turns, a finished run, so the set-up creates one first.
 */
#include "internal/session/fork.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/dao/conversation_turn_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/session/capabilities.hpp"
#include "internal/session/catalog_delete.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/projects.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/session/test_helpers.hpp"

namespace quarn::session {
namespace {

using testenv::SessionDir;
using ::testing::ElementsAre;

// The text goes in unchanged, so a test can pass blanks to build a reply that the boundary search
// does not accept.
provider::Message Reply(std::string text) {
  return provider::NewAssistantMessage({provider::ContentBlock{.Type = "text", .Text = text}});
}
// An assistant message with a tool call and no text. Its call id c1 is the one ToolResult answers,
// so Call followed by ToolResult forms a matching tool round.
provider::Message Call() {
  return provider::NewAssistantMessage({provider::ContentBlock{
      .Type = "toolCall",
      .ToolCall = provider::ToolCallBlock{.ID = "c1", .Name = "bash", .Arguments = "{}"}}});
}
provider::Message ToolResult() { return provider::NewToolResultMessage("c1", "bash", "ok", false); }

// A session built through the log manager, with the seq of each entry it appended.
class Source {
 public:
  // Init has to succeed before the header is read, because the session id comes from there. The
  // work directory /work is what the child's header is later expected to repeat.
  explicit Source(const std::string& dir) : dir_(dir), m_(Manager::New("/work", dir)) {
    EXPECT_TRUE(m_->Init());
    id_ = m_->GetHeader()->ID;
  }
  const std::string& id() const { return id_; }
  Manager& log() { return *m_; }

  // One closed turn with these messages; the seqs of the messages.
  std::vector<std::int64_t> Turn(const std::string& turn,
                                 const std::vector<provider::Message>& messages,
                                 bool close = true) {
    // Turn ids are unique in the whole database.
    const std::string turn_id = id_ + "-" + turn;
    // Intent and run ids are derived from the turn id, so they differ between sources too. For a
    // session S, turn t1 becomes S-t1, with intent-S-t1 and run-S-t1.
    EXPECT_TRUE(m_->StartConversationTurn(turn_id, "intent-" + turn_id, "run-" + turn_id));
    std::vector<std::int64_t> seqs;
    // The append returns an entry id, which Seq turns into a seq. The start and end markers of the
    // turn are not in the returned list, so index 0 is the first message.
    for (const provider::Message& message : messages)
      seqs.push_back(Seq(*m_->AppendMessage(message)));
    // With close false the turn stays open, either to make the source busy or to let the caller
    // end it with another status.
    if (close) {
      EndTurn(turn, "completed");
    }
    return seqs;
  }
  // Takes the short turn name and adds the same session prefix as Turn, so both must be given the
  // same name.
  void EndTurn(const std::string& turn, const std::string& status) {
    EXPECT_TRUE(m_->EndConversationTurn(id_ + "-" + turn, status, "stop"));
  }
  std::int64_t Seq(const std::string& entry_id) const {
    return *DB(dir_).QueryInt("SELECT seq FROM entries WHERE id = ?", {entry_id});
  }
  // Several sources may share one database, so the maximum is limited to this session's entries.
  std::int64_t LastSeq() const {
    return *DB(dir_).QueryInt("SELECT MAX(seq) FROM entries WHERE session_id = ?", {id()});
  }
  // A raw entry at the end of the log (reload the manager before appending through it).
  std::int64_t Raw(const std::string& type, const std::string& data) {
    // The counter starts afresh in each Source, so the first raw entry is raw1, a name that one
    // expected error message contains.
    const std::string entry_id = "raw" + std::to_string(++raw_);
    // The data is stored unchecked, which lets tests add entry types and contents that the
    // manager's own append calls do not offer. The database assigns the seq.
    EXPECT_TRUE(DB(dir_).Exec(
        "INSERT INTO entries (session_id, id, type, parent_id, timestamp, data) VALUES "
        "(?, ?, ?, NULL, '2025-01-01T00:00:00Z', ?)",
        {id(), entry_id, type, data}));
    // The insert went past the manager, so its loaded state has to be refreshed to include the new
    // entry.
    EXPECT_TRUE(m_->Reload());
    return Seq(entry_id);
  }

 private:
  std::string dir_;
  std::unique_ptr<Manager> m_;
  std::string id_;
  int raw_ = 0;
};

// Two calls with the same source and the default request id describe the same request. Tests that
// want separate children must pass different ids.
ForkOptions Options(const std::string& source, std::string request = "req-1") {
  return ForkOptions{.SourceSessionID = source, .RequestID = std::move(request)};
}

std::int64_t QueryCount(const std::string& dir, const std::string& sql,
                        std::initializer_list<db::Value> params = {}) {
  return *DB(dir).QueryInt(sql, params);
}

// Returns the names in log order, so a title copied from the source comes before one the fork
// appended.
std::vector<std::string> TitlesOf(const std::string& dir, const std::string& session) {
  auto st = DB(dir).Query(
      "SELECT json_extract(data, '$.name') FROM entries WHERE session_id = ? AND "
      "type = 'session_info' ORDER BY seq",
      {session});
  std::vector<std::string> out;
  while (*st->Step()) out.push_back(st->Text(0));
  return out;
}

// Follows one complete fork from the source's state to the child's header, entries, turns and
// settings. The source has two closed turns with a title and a model change between them, so the
// copied range holds more than messages.
TEST(Fork, CopiesTheSessionUpToItsLastCompletedTurnWithNewIdentities) {
  SessionDir dir;
  Source src(dir.path());
  src.Turn("t1", {User("hello"), Reply("hi")});
  ASSERT_TRUE(src.log().AppendSessionTitle("Plan", "manual"));
  ASSERT_TRUE(src.log().AppendModelChange("p", "m"));
  const std::int64_t model_seq = src.LastSeq();
  // Left open here and then ended as cancelled, to show that a turn need not be completed to serve
  // as the boundary.
  src.Turn("t2", {User("more")}, /*close=*/false);
  src.EndTurn("t2", "cancelled");
  // The last closed turn decides; what follows it up to the next turn comes along.
  const std::int64_t tail_seq = src.LastSeq();
  // Capabilities, metadata and the expert binding are saved after tail_seq was read, yet the
  // boundary is still expected at tail_seq: they reach the child by other ways than the entry log.
  ASSERT_TRUE(SaveSessionCapabilities(dir.path(), {.SessionID = src.id(), .Mode = "yolo"}));
  auto project = CreateProject(dir.path(), "P");
  ASSERT_TRUE(SetSessionMetadata(dir.path(), src.id(), {.ProjectID = project->ID, .Pinned = true}));
  ASSERT_TRUE(src.log().SetExpertBinding("expert-a"));

  auto forked = ForkSession(Context::Background(), dir.path(), Options(src.id()));
  ASSERT_TRUE(forked) << forked.error().message();
  EXPECT_EQ(forked->ParentSessionID, src.id());
  EXPECT_EQ(forked->ForkKind, "session");
  EXPECT_EQ(forked->BoundarySeq, tail_seq);
  EXPECT_GT(tail_seq, model_seq);
  const std::string child = forked->SessionID;
  const std::int64_t source_entries =
      QueryCount(dir.path(), "SELECT COUNT(*) FROM entries WHERE session_id = ?", {src.id()});
  // The boundary is the source's last entry, so the seed covers the whole log. The seed length
  // counts copied entries and leaves out the title the fork adds, hence the one extra row in the
  // child.
  EXPECT_EQ(forked->SeedLength, source_entries);
  EXPECT_EQ(QueryCount(dir.path(), "SELECT COUNT(*) FROM entries WHERE session_id = ?", {child}),
            forked->SeedLength + 1);  // plus the title

  // The child's row and its reopened log.
  auto opened = OpenByIDExact(dir.path(), child);
  ASSERT_TRUE(opened) << opened.error().message();
  const Header header = *(*opened)->GetHeader();
  EXPECT_EQ(header.ParentSession, src.id());
  EXPECT_EQ(header.Cwd, "/work");
  // The child takes over the source's header time instead of the time of the fork.
  EXPECT_EQ(header.Timestamp, src.log().GetHeader()->Timestamp);
  EXPECT_EQ(header.ForkBoundarySeq, tail_seq);
  EXPECT_EQ(header.SeedLength, forked->SeedLength);
  EXPECT_EQ(header.ForkKind, "session");
  EXPECT_EQ(header.ChannelType, "local");
  // The options leave ExpertID unset, which means inheriting the source's binding. An empty
  // ExpertID is a different request.
  EXPECT_EQ(header.ExpertID, "expert-a");
  // The three messages are hello, hi and more; the one from the cancelled turn is included.
  EXPECT_EQ((*opened)->GetMessages().size(), 3u);
  EXPECT_EQ((*opened)->GetLatestModelChange()->ModelID, "m");

  // Entry ids are new, parents follow the copies, keys are in byte order, times stay.
  struct Row {
    // The member order differs from the column order of the query below, which is why the
    // initializer reads columns 0, 3, 2 and 1.
    std::string id, type, data;
    std::optional<std::string> parent;
  };
  std::vector<Row> rows;
  {
    auto st =
        DB(dir.path())
            .Query(
                "SELECT id, parent_id, data, type FROM entries WHERE session_id = ? ORDER BY seq",
                {child});
    while (*st->Step()) rows.push_back({st->Text(0), st->Text(3), st->Text(2), st->OptText(1)});
  }
  ASSERT_EQ(rows.front().type, "session");
  EXPECT_EQ(rows.front().parent, std::nullopt);
  // Starts empty because the entry after the session row has no parent either. For rows session,
  // A, B the expected parents are null, null and A.
  std::optional<std::string> previous;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // A copied id that still existed in the source would make the count 1, so zero shows that the
    // entry got a new identity.
    EXPECT_EQ(QueryCount(dir.path(), "SELECT COUNT(*) FROM entries WHERE id = ? AND session_id = ?",
                         {row.id, src.id()}),
              0);
    EXPECT_EQ(row.parent, previous) << row.type;
    auto json = ParseJSON(row.data);
    ASSERT_TRUE(json);
    // The id is held both in the column and inside the JSON data, and a rewrite must change the
    // two together.
    EXPECT_EQ((*json)["id"], row.id);
    std::vector<std::string> keys;
    for (const auto& item : json->items()) keys.push_back(item.key());
    // The copies are written with sorted keys; the new title entry in its record's order.
    if (i + 1 < rows.size()) {
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << row.data;
    }
    previous = row.id;
  }
  // Joins the times of each log in seq order and compares the two strings, which checks values and
  // order at once. The child's side leaves out its highest seq, the added title, since that entry
  // has no counterpart in the source.
  EXPECT_EQ(
      *DB(dir.path())
           .QueryText("SELECT group_concat(timestamp) FROM (SELECT timestamp FROM entries WHERE "
                      "session_id = ? ORDER BY seq)",
                      {src.id()}),
      *DB(dir.path())
           .QueryText(
               "SELECT group_concat(timestamp) FROM (SELECT timestamp FROM entries WHERE "
               "session_id = ? AND seq <= (SELECT MAX(seq) - 1 FROM entries WHERE session_id = "
               "?) ORDER BY seq)",
               {child, child}));

  std::vector<std::string> statuses;
  // Turns: the two closed ones, with new ids, and their markers carry them.
  {
    // The joins reach the marker entries through start_seq and end_seq. A turn whose seqs pointed
    // at no entry would drop out of the result, and the status list below would then be too short.
    auto turns =
        DB(dir.path())
            .Query(
                "SELECT t.id, t.status, s.type, json_extract(s.data, '$.turnId'), e.type, "
                "json_extract(e.data, '$.turnId') FROM conversation_turns t JOIN entries s "
                "ON s.seq = "
                "t.start_seq JOIN entries e ON e.seq = t.end_seq WHERE t.session_id = ? "
                "ORDER BY t.start_seq",
                {child});
    while (*turns->Step()) {
      statuses.push_back(turns->Text(1));
      EXPECT_NE(turns->Text(0), "t1");
      EXPECT_EQ(turns->Text(2), "turn_start");
      EXPECT_EQ(turns->Text(3), turns->Text(0));
      EXPECT_EQ(turns->Text(4), "turn_end");
      EXPECT_EQ(turns->Text(5), turns->Text(0));
    }
  }
  // The statuses are copied as they were, in the order of the turns' start.
  EXPECT_THAT(statuses, ElementsAre("completed", "cancelled"));

  // Capabilities and project come along; the pin does not.
  auto caps = LoadSessionCapabilities(dir.path(), child);
  ASSERT_TRUE(caps && *caps);
  EXPECT_EQ((*caps)->Mode, "yolo");
  auto meta = GetSessionMetadata(dir.path(), child);
  EXPECT_EQ(meta->ProjectID, project->ID);
  EXPECT_FALSE(meta->Pinned);
  // The source's title is kept in the copied log and the numbered one is appended after it, so the
  // latest title is the child's own.
  EXPECT_THAT(TitlesOf(dir.path(), child), ElementsAre("Plan", "Plan (1)"));
  // The source's title was set as manual, but the one made by the fork is marked auto.
  auto title = LatestSessionTitle(dir.path(), child);
  EXPECT_EQ(title->Source, "auto");
}

// A request is identified by its source and request id. Repeating it returns the first result,
// changing its options is a conflict, and deleting the child makes the id usable again.
TEST(Fork, RequestsAreIdempotentPerSourceAndFingerprint) {
  SessionDir dir;
  Source src(dir.path());
  const auto seqs = src.Turn("t1", {User("q"), Reply("a")});
  Source other(dir.path());
  other.Turn("t1", {User("q"), Reply("a")});

  auto first = ForkSession({}, dir.path(), Options(src.id()));
  ASSERT_TRUE(first) << first.error().message();
  {
    // The source grows meanwhile (under a lease, as runs do once it has a lease row).
    auto admission = lease::AcquireExecutionAdmission(dir.path(), src.id());
    // The admission goes out of scope with this block, before the next fork; a lease that is still
    // held makes a fork fail as busy.
    ASSERT_TRUE(admission) << admission.error().message();
    src.Turn("t2", {User("q2"), Reply("a2")});
  }

  ForkOptions same = Options(src.id());
  // An unset title mode and increment count as the same option, so this request must not conflict
  // with the first.
  same.TitleMode = "increment";  // the default, spelled out
  auto repeated = ForkSession({}, dir.path(), same);
  ASSERT_TRUE(repeated) << repeated.error().message();
  // The source has a second turn by now, but the whole result, boundary and seed length included,
  // is still that of the first fork.
  EXPECT_EQ(*repeated, *first);

  // All three reuse req-1 and change one option. The last sets the expert to an empty string,
  // which differs from leaving it unset.
  std::vector<ForkOptions> conflicting(3, Options(src.id()));
  conflicting[0].AtSeq = seqs[1];
  conflicting[1].TitleMode = "keep";
  conflicting[2].ExpertID = "";
  for (const ForkOptions& o : conflicting) {
    auto got = ForkSession({}, dir.path(), o);
    ASSERT_FALSE(got);
    EXPECT_TRUE(IsError(got.error(), ErrForkIdempotencyConflict)) << got.error().message();
  }

  // Another source, or the same id with blanks around it, is another request.
  auto elsewhere = ForkSession({}, dir.path(), Options(other.id()));
  ASSERT_TRUE(elsewhere);
  // The blanks are kept as part of the request id, so this makes a second child of the same
  // source.
  auto padded = ForkSession({}, dir.path(), Options(src.id(), " req-1 "));
  ASSERT_TRUE(padded);
  EXPECT_NE(padded->SessionID, first->SessionID);
  // The two are the first child and the padded one. The repeat added none, and the child of the
  // other source has another parent.
  EXPECT_EQ(
      QueryCount(dir.path(), "SELECT COUNT(*) FROM sessions WHERE parent_session = ?", {src.id()}),
      2);

  // Deleting the child forgets the request, so it makes a new child.
  auto guard = lease::AcquireMutation(dir.path(), first->SessionID);
  ASSERT_TRUE(guard);
  auto child_log = OpenByIDExact(dir.path(), first->SessionID);
  ASSERT_TRUE(child_log);
  // Deletion is given the guard held on the child, so the lease must be taken first and released
  // afterwards.
  ASSERT_TRUE(DeleteSessionWithMutation((*child_log)->GetFile(), dir.path(), guard->get()));
  (*guard)->Release();
  auto again = ForkSession({}, dir.path(), Options(src.id()));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->SessionID, first->SessionID);
}

// Blank or unknown sources count as not found and a blank request id as missing. The length cases
// sit on both sides of the limit: 256 characters pass and 257 are too long.
TEST(Fork, OptionChecks) {
  SessionDir dir;
  Source src(dir.path());
  src.Turn("t1", {User("q"), Reply("a")});
  struct Case {
    ForkOptions options;
    const ErrorKind* want;  // null: success
  };
  const Case cases[] = {
      {Options("  "), &ErrForkSourceNotFound},
      {Options("no-such-session"), &ErrForkSourceNotFound},
      {Options(src.id(), " \t"), &ErrForkRequestIDRequired},
      {Options(src.id(), std::string(257, 'r')), &ErrForkRequestIDTooLong},
      {Options(src.id(), std::string(256, 'r')), nullptr},
  };
  // A null kind marks the success case; the others must fail with exactly the listed kind.
  for (const Case& c : cases) {
    auto got = ForkSession({}, dir.path(), c.options);
    if (c.want == nullptr) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.options.SourceSessionID;
    EXPECT_TRUE(IsError(got.error(), *c.want)) << got.error().message();
  }
  EXPECT_EQ(ForkSession({}, dir.path(), Options("  ")).error().message(),
            "source session not found");
}

// Each block builds its own source with a closed turn, so a boundary exists and the refusal can
// come from the one condition the block adds.
TEST(Fork, ABusySourceIsRefused) {
  SessionDir dir;
  // Besides the error, checks that the attempt left no session and no request row behind. The
  // request count covers the whole database, so a successful fork in this test has to come after
  // the last call of this helper.
  auto refused = [&](const std::string& id, const std::string& what) {
    const std::int64_t sessions = QueryCount(dir.path(), "SELECT COUNT(*) FROM sessions");
    // The id is built from the reason, so no attempt repeats the request of an earlier one.
    auto got = ForkSession({}, dir.path(), Options(id, "busy-" + what));
    ASSERT_FALSE(got) << what;
    EXPECT_TRUE(IsError(got.error(), ErrForkSourceActive)) << what << ": " << got.error().message();
    EXPECT_EQ(QueryCount(dir.path(), "SELECT COUNT(*) FROM sessions"), sessions) << what;
    EXPECT_EQ(QueryCount(dir.path(), "SELECT COUNT(*) FROM session_fork_requests"), 0) << what;
  };
  {
    Source src(dir.path());
    src.Turn("t1", {User("q"), Reply("a")});
    src.Turn("t2", {User("q")}, /*close=*/false);
    refused(src.id(), "open turn");
  }
  {
    Source src(dir.path());
    src.Turn("t1", {User("q"), Reply("a")});
    // Inserted directly, so the session has a running run but neither an open turn nor a held
    // lease.
    ASSERT_TRUE(
        DB(dir.path())
            .Exec(
                "INSERT INTO session_runs (id, session_id, status, started_at, updated_at) VALUES "
                "('run-active', ?, 'running', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
                {src.id()}));
    refused(src.id(), "active run");
  }
  {
    Source src(dir.path());
    src.Turn("t1", {User("q"), Reply("a")});
    auto held = lease::AcquireMutation(dir.path(), src.id());
    ASSERT_TRUE(held);
    refused(src.id(), "lease held here");
    (*held)->Release();
    // The local lease was released above, so this refusal rests on the stored row alone. It names
    // another owner, and OR REPLACE covers a row the session may already have.
    ASSERT_TRUE(
        DB(dir.path())
            .Exec("INSERT OR REPLACE INTO session_runtime_leases (session_id, owner_instance_id, "
                  "owner_pid, owner_kind, lease_token_hash, epoch, run_id, purpose, state, "
                  "acquired_at, "
                  "heartbeat_at, expires_at, updated_at) VALUES (?, 'pid-1-other', 1, 'process', "
                  "'hash', "
                  "9, '', 'admission', 'active', 1, 1, 4102444800, 1)",
                  {src.id()}));
    refused(src.id(), "lease held elsewhere");
  }
  {
    Source src(dir.path());
    src.Turn("t1", {User("q"), Reply("a")});
    // Writes raw run events, whose data may be invalid JSON on purpose.
    auto event = [&](const std::string& id, const std::string& type, const std::string& data) {
      ASSERT_TRUE(DB(dir.path())
                      .Exec("INSERT INTO session_run_events (id, session_id, run_id, event_type, "
                            "timestamp, data) "
                            "VALUES (?, ?, 'r1', ?, '2025-01-01T00:00:00Z', ?)",
                            {id, src.id(), type, data}));
    };
    // Decisions are matched by id across the events. d1 is requested in e1 and settled in e3. d2
    // is requested in e2 and stays pending, because e4 is not a resolving event and e5 cannot be
    // parsed.
    event("e1", "decision_requested", R"({"decision":{"id":"d1","status":"pending"}})");
    event("e2", "approval_requested", R"({"decision":{"id":"d2","status":"pending"}})");
    event("e3", "decision_resolved", R"({"decision":{"id":"d1","status":"approved"}})");
    event("e4", "run_progress", R"({"decision":{"id":"d2","status":"approved"}})");  // not one
    event("e5", "decision_resolved", "not json");
    refused(src.id(), "pending decision");
    event("e6", "approval_resolved", R"({"decision":{"id":"d2","status":"denied"}})");
    // With d2 denied nothing is pending, and a denial settles a decision as well as an approval
    // does. The failed attempt does not stand in the way of this new request.
    auto got = ForkSession({}, dir.path(), Options(src.id(), "after-decisions"));
    EXPECT_TRUE(got) << got.error().message();
  }
}

// The source's entries and turns as the fork reads them.
std::vector<forkSourceEntry> EntriesOf(db::Tx& tx, const std::string& id) {
  std::vector<forkSourceEntry> out;
  const auto rows = ForkDAO::ListEntries({}, tx, id);
  for (const ForkEntryRecord& r : *rows) {
    out.push_back({r.Seq, r.ID, r.Type, r.ParentID, r.Timestamp, r.Data});
  }
  return out;
}
// Loads the turns in the transaction the boundary check uses, so entries and turns come from the
// same view of the database.
std::vector<ConversationTurn> TurnsOf(db::Tx& tx, const std::string& id) {
  std::vector<ConversationTurn> out;
  const auto rows = dao::ConversationTurnDAO::ListFrom({}, tx, id);
  for (const auto& r : *rows) {
    out.push_back(scanConversationTurnRecord(r.ID, r.SessionID, r.IntentID, r.Kind, r.Status,
                                             r.StartSeq, r.EndSeq, r.StartedAt, r.EndedAt));
  }
  return out;
}

// Five closed turns cover the shapes a requested boundary can meet: a plain reply, a tool round, a
// turn ending in a call, a blank reply and a damaged user message.
TEST(ForkBoundary, ByTurns) {
  SessionDir dir;
  Source src(dir.path());
  const auto t1 = src.Turn("t1", {User("q1"), Reply("a1")});
  // Placed between t1 and t2, so a fork at t1's reply must extend past the turn's end to this
  // title.
  ASSERT_TRUE(src.log().AppendSessionTitle("Topic", "auto"));
  const std::int64_t title_seq = src.LastSeq();
  const auto t2 = src.Turn("t2", {User("q2"), Call(), ToolResult(), Reply("a2")});
  const auto t3 = src.Turn("t3", {User("q3"), Call()});
  const auto t4 = src.Turn("t4", {User("q4"), Reply("   ")});
  const auto t5 = src.Turn("t5", {User("q5"), Reply("a5")});
  ASSERT_TRUE(DB(dir.path()).Exec("UPDATE entries SET data = '{broken' WHERE seq = ?", {t5[0]}));
  // Follows the last turn, so forks that end at t5 take it along. Raw reloads the log with the
  // damaged entry already in it, and that reload must succeed.
  const std::int64_t meta = src.Raw("model_change", R"({"type":"model_change","provider":"p"})");

  // An empty at asks for the whole session. The boundary and kind are compared in the success
  // cases and can be left out of the failing ones.
  struct Case {
    std::string name;
    std::optional<std::int64_t> at;
    const ErrorKind* want;
    std::int64_t boundary = 0;
    std::string kind{};
  };
  // A seq that is zero, negative or absent from the log is invalid. One that exists but is not the
  // final text reply of a turn is unavailable. For t2[3] the boundary is one higher, because the
  // turn_end marker follows the reply and t3 starts right after it.
  const Case cases[] = {
      {"last turn and what follows", std::nullopt, nullptr, meta, "session"},
      {"reply of an earlier turn", t1[1], nullptr, title_seq, "message"},
      {"final reply after a tool round", t2[3], nullptr, t2[3] + 1, "message"},
      {"damaged message before the reply", t5[1], nullptr, meta, "message"},
      {"reply followed by a tool round", t2[1], &ErrForkBoundaryUnavailable},
      {"user message", t1[0], &ErrForkBoundaryUnavailable},
      {"tool result", t2[2], &ErrForkBoundaryUnavailable},
      {"non-message entry", title_seq, &ErrForkBoundaryUnavailable},
      {"reply that only calls a tool", t3[1], &ErrForkBoundaryUnavailable},
      {"reply of blanks", t4[1], &ErrForkBoundaryUnavailable},
      {"damaged message", t5[0], &ErrForkBoundaryUnavailable},
      {"after every turn", meta, &ErrForkBoundaryUnavailable},
      {"zero", 0, &ErrForkBoundaryInvalid},
      {"negative", -4, &ErrForkBoundaryInvalid},
      {"no such entry", meta + 1000, &ErrForkBoundaryInvalid},
  };
  db::Database db = DB(dir.path());
  auto tx = db.Begin();
  ASSERT_TRUE(tx);
  const auto entries = EntriesOf(*tx, src.id());
  const auto turns = TurnsOf(*tx, src.id());
  ASSERT_EQ(turns.size(), 5u);
  for (const Case& c : cases) {
    auto got = resolveForkBoundaryTx({}, *tx, src.id(), entries, c.at, turns);
    if (c.want != nullptr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(IsError(got.error(), *c.want)) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Seq, c.boundary) << c.name;
    EXPECT_EQ(got->Kind, c.kind) << c.name;
  }

  // Open turns alone count as no completed turn.
  std::vector<ConversationTurn> open = turns;
  // Only the status is changed and the end seqs stay, so it is the status that decides whether a
  // turn counts.
  for (ConversationTurn& t : open) t.Status = "open";
  auto none = resolveForkBoundaryTx({}, *tx, src.id(), entries, std::nullopt, open);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsError(none.error(), ErrForkNoCompletedTurn));
}

// Starting from a seq, the boundary moves over later entries until a turn_start is met, and that
// marker is left out.
TEST(ForkBoundary, TrailingEntriesStopAtTheNextTurnStart) {
  const std::vector<forkSourceEntry> entries = {
      {.Seq = 3, .Type = "turn_end"},     {.Seq = 5, .Type = "session_info"},
      {.Seq = 9, .Type = "model_change"}, {.Seq = 12, .Type = "turn_start"},
      {.Seq = 14, .Type = "message"},
  };
  // From 3 it passes 5 and 9 and stops before the turn_start at 12. From 12 that marker is no
  // longer ahead, so it reaches 14. From 1, which is no entry's seq, it still finds 9.
  EXPECT_EQ(absorbForkMetadata(3, entries), 9);
  EXPECT_EQ(absorbForkMetadata(12, entries), 14);
  EXPECT_EQ(absorbForkMetadata(14, entries), 14);
  EXPECT_EQ(absorbForkMetadata(1, entries), 9);
}

// A message outside any turn, in a session that also has no runs, gives no point at which a fork
// could end.
TEST(Fork, WithoutAnyClosedTurnThereIsNothingToFork) {
  SessionDir dir;
  Source src(dir.path());
  ASSERT_TRUE(src.log().AppendMessage(User("no turns, no runs")));
  auto got = ForkSession({}, dir.path(), Options(src.id()));
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsError(got.error(), ErrForkNoCompletedTurn)) << got.error().message();
}

// Without turn markers, finished runs take the place of turns: a message belongs to the run whose
// start and finish times enclose it.
TEST(Fork, LegacySessionsEndAtTheirFinishedRuns) {
  SessionDir dir;
  // Messages with known times, and runs whose windows hold them.
  Source src(dir.path());
  // Puts the time into the JSON and into the timestamp column, since Raw stores a fixed one. The
  // text is spliced in unescaped, so it must not contain quotes or backslashes.
  auto message = [&](const std::string& time, const std::string& role, const std::string& text) {
    const std::string data = R"({"type":"message","message":{"role":")" + role +
                             R"(","content":")" + text + R"(","timestamp":")" + time + R"("}})";
    const std::int64_t seq = src.Raw("message", data);
    EXPECT_TRUE(DB(dir.path()).Exec("UPDATE entries SET timestamp = ? WHERE seq = ?", {time, seq}));
    return seq;
  };
  // An empty finish is stored as NULL, which makes a run without an end.
  auto run = [&](const std::string& id, const std::string& status, const std::string& start,
                 const std::string& finish) {
    ASSERT_TRUE(DB(dir.path())
                    .Exec("INSERT INTO session_runs (id, session_id, status, started_at, "
                          "updated_at, finished_at) "
                          "VALUES (?, ?, ?, ?, ?, ?)",
                          {id, src.id(), status, start, start,
                           finish.empty() ? db::Value() : db::Value(finish)}));
  };
  const std::int64_t q1 = message("2025-01-01T10:00:01Z", "user", "q1");
  const std::int64_t a1 = message("2025-01-01T10:00:02Z", "assistant", "a1");
  const std::int64_t q2 = message("2025-01-01T11:00:01Z", "user", "q2");
  const std::int64_t a2 = message("2025-01-01T11:00:02Z", "assistant", "a2");
  const std::int64_t late = message("2025-01-01T12:30:00Z", "user", "outside every run");

  // Every call needs its own request name, because reusing one with another seq would be an
  // idempotency conflict.
  auto fork = [&](const std::string& request, std::optional<std::int64_t> at) {
    ForkOptions o = Options(src.id(), request);
    o.AtSeq = at;
    return ForkSession({}, dir.path(), o);
  };
  // The messages are there but no run is yet, so there is nothing finished to end at.
  auto got = fork("none", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsError(got.error(), ErrForkNoCompletedTurn));

  // The window from 10:00:00 to 10:00:03 holds q1 at :01 and a1 at :02. r2 does the same for q2
  // and a2 an hour later, while the last two runs have no usable window and must not stop the
  // forks below.
  run("r1", "completed", "2025-01-01T10:00:00Z", "2025-01-01T10:00:03Z");
  run("r2", "failed", "2025-01-01T11:00:00Z", "2025-01-01T11:00:03Z");
  run("r-open", "completed", "2025-01-01T11:30:00Z", "");                      // no finish
  run("r-zero", "completed", "2025-01-01T11:40:00Z", "2025-01-01T11:40:00Z");  // no length

  got = fork("whole", std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ForkKind, "session");
  EXPECT_EQ(got->BoundarySeq, late);  // no turn start follows, so the rest comes along
  got = fork("at-first-reply", a1);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ForkKind, "message");
  // Even a fork at the first reply reaches the last entry: this log has no turn_start at which the
  // extension would stop.
  EXPECT_EQ(got->BoundarySeq, late);
  // The negative seq is unavailable here, while in a session with turns it is invalid.
  for (auto [name, at] : {std::pair{"user", q1}, std::pair{"user2", q2}, std::pair{"outside", late},
                          std::pair{"negative", std::int64_t{-1}}}) {
    got = fork(std::string("unavailable-") + name, at);
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(IsError(got.error(), ErrForkBoundaryUnavailable)) << name;
  }

  // Damage inside the requested window makes it unavailable.
  ASSERT_TRUE(DB(dir.path()).Exec("UPDATE entries SET data = '{bad' WHERE seq = ?", {q2}));
  // The reply a2 itself is intact, but q2 lies in the same run. This is stricter than for turns,
  // where a damaged user message does not block the reply after it.
  got = fork("damaged", a2);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsError(got.error(), ErrForkBoundaryUnavailable));

  // Overlapping runs make every fork unavailable.
  run("r3", "completed", "2025-01-01T11:00:02Z", "2025-01-01T11:10:00Z");
  got = fork("overlap", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsError(got.error(), ErrForkBoundaryUnavailable)) << got.error().message();
}

// The number depends on the earlier forks of the same source, so the second child of Plan gets
// (2).
TEST(Fork, TitlesAreNumberedAcrossTheForksOfASource) {
  SessionDir dir;
  Source src(dir.path());
  src.Turn("t1", {User("q"), Reply("a")});
  ASSERT_TRUE(src.log().AppendSessionTitle("Plan", "manual"));
  auto first = ForkSession({}, dir.path(), Options(src.id(), "a"));
  auto second = ForkSession({}, dir.path(), Options(src.id(), "b"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(LatestSessionTitle(dir.path(), first->SessionID)->Title, "Plan (1)");
  EXPECT_EQ(LatestSessionTitle(dir.path(), second->SessionID)->Title, "Plan (2)");
  auto grandchild = ForkSession({}, dir.path(), Options(first->SessionID, "c"));
  ASSERT_TRUE(grandchild) << grandchild.error().message();
  // The source here is titled Plan (1), and that whole title is the base. Its first fork gets a
  // further (1) instead of counting on to (2).
  EXPECT_EQ(LatestSessionTitle(dir.path(), grandchild->SessionID)->Title, "Plan (1) (1)");

  Source untitled(dir.path());
  untitled.Turn("t1", {User("q"), Reply("a")});
  auto plain = ForkSession({}, dir.path(), Options(untitled.id(), "d"));
  ASSERT_TRUE(plain);
  // A source without a title entry falls back to Session as the base, and nothing was copied
  // before it.
  EXPECT_THAT(TitlesOf(dir.path(), plain->SessionID), ElementsAre("Session (1)"));

  Source blank(dir.path());
  blank.Turn("t1", {User("q"), Reply("a")});
  // A title that exists but is blank differs from a missing one: the fork adds no title of its
  // own.
  blank.Raw("session_info", R"({"type":"session_info","name":"  "})");
  auto none = ForkSession({}, dir.path(), Options(blank.id(), "e"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_THAT(TitlesOf(dir.path(), none->SessionID), ElementsAre("  "));  // the copy, no new one
}

// One entry that cannot be rewritten fails the whole fork. The closed turn makes sure that the
// failure comes from the custom entry and not from a missing boundary.
TEST(Fork, AnEntryWithoutARewritePolicyWritesNothing) {
  SessionDir dir;
  Source src(dir.path());
  src.Turn("t1", {User("q"), Reply("a")});
  src.Raw("custom", R"({"type":"custom"})");
  const std::int64_t sessions = QueryCount(dir.path(), "SELECT COUNT(*) FROM sessions");
  auto got = ForkSession({}, dir.path(), Options(src.id()));
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsError(got.error(), ErrForkUnsupportedEntry));
  EXPECT_EQ(got.error().message(),
            "fork contains unsupported entry: entry raw1: custom entry type custom has no "
            "declared reference rewrite policy");
  EXPECT_EQ(QueryCount(dir.path(), "SELECT COUNT(*) FROM sessions"), sessions);
  EXPECT_EQ(QueryCount(dir.path(), "SELECT COUNT(*) FROM session_fork_requests"), 0);
  // Counts active leases and not all rows, so a row left in another state would be accepted.
  EXPECT_EQ(
      QueryCount(dir.path(), "SELECT COUNT(*) FROM session_runtime_leases WHERE state = 'active'"),
      0);  // the fork lease went too
}

TEST(ForkPieces, IdentityRewriteKeepsValuesAndSortsKeys) {
  // The empty last argument stands for no parent and becomes null. The large number exceeds a
  // signed 64-bit integer and 1.50 keeps its last zero, so numbers must survive as written. Keys
  // are sorted in nested objects too, and the characters <, & and > come out escaped.
  auto out = rewriteForkEntryIdentity(
      R"({"type":"x","parentId":"old","id":"old","big":12345678901234567890,"f":1.50,"z":{"b":1,"a":"<&>"}})",
      "new", "");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(
      *out,
      R"({"big":12345678901234567890,"f":1.50,"id":"new","parentId":null,"type":"x","z":{"a":"\u003c\u0026\u003e","b":1}})");
  // A missing parentId is added, so the result has both identity keys whatever the input held.
  out = rewriteForkEntryIdentity(R"({"id":"a"})", "b", "p");
  EXPECT_EQ(*out, R"({"id":"b","parentId":"p"})");
  // The data must be a JSON object; an array, a bare string and broken text are refused.
  for (std::string bad : {"[1]", "\"text\"", "{broken"}) {
    EXPECT_FALSE(rewriteForkEntryIdentity(bad, "n", "")) << bad;
  }
}

TEST(ForkPieces, ReferencesAreRewrittenOnlyWhenTheMapHoldsThem) {
  // Old ids map to new ones, with entries and turns in separate maps. An id that is not in the
  // map, such as gone or t9, is kept as it was.
  const forkIDMap entries = {{"e1", "n1"}, {"e2", "n2"}};
  const forkIDMap turns = {{"t1", "nt1"}};
  auto compaction = remapForkData(
      "compaction",
      R"({"type":"compaction","id":"c","summary":"s","firstKeptEntryId":"e1","tokensBefore":5,"previousCompactionId":"gone","lastSummarizedEntryId":"e2"})",
      entries, turns);
  ASSERT_TRUE(compaction) << compaction.error().message();
  auto json = *ParseJSON(*compaction);
  EXPECT_EQ(json["firstKeptEntryId"], "n1");
  EXPECT_EQ(json["previousCompactionId"], "gone");
  EXPECT_EQ(json["lastSummarizedEntryId"], "n2");

  auto turn =
      remapForkData("turn_end", R"({"type":"turn_end","turnId":"t1","extra":1})", entries, turns);
  ASSERT_TRUE(turn);
  EXPECT_EQ((*ParseJSON(*turn))["turnId"], "nt1");
  EXPECT_FALSE(ParseJSON(*turn)->contains("extra"));  // unknown keys are dropped
  auto other_turn =
      remapForkData("turn_start", R"({"type":"turn_start","turnId":"t9"})", entries, turns);
  EXPECT_EQ((*ParseJSON(*other_turn))["turnId"], "t9");
  auto label = remapForkData("label", R"({"type":"label","targetId":"e2"})", entries, turns);
  EXPECT_EQ((*ParseJSON(*label))["targetId"], "n2");

  // The space and the 1.0 would change if the message were parsed and written again, so equality
  // shows that this type passes through untouched.
  const std::string verbatim = R"({"type":"message","odd": 1.0})";
  EXPECT_EQ(*remapForkData("message", verbatim, entries, turns), verbatim);
  // Custom types and unknown types both fail, but with different messages.
  EXPECT_EQ(remapForkData("custom_message", "{}", entries, turns).error().message(),
            "custom entry type custom_message has no declared reference rewrite policy");
  EXPECT_EQ(remapForkData("mystery", "{}", entries, turns).error().message(),
            "unknown entry type mystery");
  // The type is supported, so the failure comes from the data, which has to be parsed to find the
  // reference.
  EXPECT_FALSE(remapForkData("label", "{broken", entries, turns));
}

TEST(ForkPieces, RequestKeysAndFingerprints) {
  // The key has a fixed length of 64 lower-case hex digits, however short the request id is.
  EXPECT_EQ(hashForkRequest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ForkOptions o{.SourceSessionID = "s1", .AtSeq = 42, .TitleMode = "increment", .ExpertID = "ab"};
  // The expert id is written as the hex of its bytes, a being 61 and b being 62, so a separator
  // inside an id cannot be confused with one between fields.
  EXPECT_EQ(forkFingerprint(o), "s1|42|increment|expert:6162");
  o.ExpertID = "";
  // An empty expert keeps its label and an unset one drops the field. That difference turns an
  // emptied expert into a conflicting request. An unset seq leaves its place empty, giving two
  // bars in a row.
  EXPECT_EQ(forkFingerprint(o), "s1|42|increment|expert:");
  o.ExpertID.reset();
  o.AtSeq.reset();
  EXPECT_EQ(forkFingerprint(o), "s1||increment");
  // Compares the full text, so both the key names and their order are fixed.
  EXPECT_EQ(
      WriteJSON(ordered_json(ForkResult{.SessionID = "c",
                                        .ParentSessionID = "p",
                                        .ForkKind = "message",
                                        .BoundarySeq = 7,
                                        .SeedLength = 3})),
      R"({"sessionId":"c","parentSessionId":"p","forkKind":"message","boundarySeq":7,"seedLength":3})");
}

}  // namespace
}  // namespace quarn::session
