/*
 * Exercises a session log manager against a real sessions database in a temporary folder, checking
 * both what the manager reports and the raw rows underneath. Tests mostly write through one
 * manager, then read back with direct SQL, with a second manager opened on the same session, or
 * with a freshly opened one whose state serves as the reference. State is shared only through the
 * database rows, so a manager that has not reloaded since another writer's append is stale, and
 * several tests depend on that order. Other cases cover ids and bindings, handle files, corrupt
 * rows, leases, and replays that must match a fresh reading. One test starts a child process that
 * appends under a registered role name.
 */
#include "internal/session/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "internal/dao/sessions_db.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/session/test_helpers.hpp"
#include "internal/util/files.hpp"
#include "internal/util/log.hpp"
#include "internal/util/paths.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/sqlite_locks.hpp"

namespace quarn::session {
namespace {

using testenv::SessionDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One stored row as read by Rows, in the order of its SELECT. The parent is optional so that a
// NULL parent_id, the start of a chain, stays distinct from an empty string.
struct EntryRow {
  std::int64_t seq;
  std::string session_id, id, type;
  std::optional<std::string> parent;
  std::string timestamp, data;
};

// Returns the rows of all sessions in the table, by seq, so the header row of type "session" is
// included. Results are dereferenced without a check: a test calls it only once the table exists.
// The table name is pasted into the SQL and must be a literal from the test.
std::vector<EntryRow> Rows(const std::string& dir, const std::string& table = "entries") {
  auto db = dao::OpenRootDB(dir);
  auto st = db->Query("SELECT seq, session_id, id, type, parent_id, timestamp, data FROM " + table +
                      " ORDER BY seq");
  std::vector<EntryRow> out;
  while (*st->Step()) {
    out.push_back({st->Int(0), st->Text(1), st->Text(2), st->Text(3), st->OptText(4), st->Text(5),
                   st->Text(6)});
  }
  return out;
}

// Runs a query that yields one integer; the SQL is used as is, so the ids joined into it must hold
// no quote.
std::int64_t Count(const std::string& dir, const std::string& sql) {
  auto db = dao::OpenRootDB(dir);
  return *db->QueryInt(sql);
}

// A session of `cwd` with the given id, made directly in the database.
void AddSession(const std::string& dir, const std::string& id, const std::string& cwd,
                const std::string& timestamp = "2025-03-14T09:30:05Z") {
  auto db = dao::OpenRootDB(dir);
  // Only the sessions row is written, with no entries, so such a session opens with an empty log.
  // The ASSERT returns from this helper alone; the calling test goes on.
  ASSERT_TRUE(db->Exec("INSERT INTO sessions (id, cwd, timestamp, version) VALUES (?, ?, ?, 3)",
                       {id, cwd, timestamp}));
}

// Creating the session is a side effect of the first append: one call leaves a sessions row, a
// header row in entries and the message row.
TEST(SessionWrite, FirstAppendCreatesTheSessionThenWritesItsEntry) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  // An unbound manager has no handle path yet.
  EXPECT_EQ(m->GetFile(), "");
  auto id = m->AppendMessage(User("hello"));
  ASSERT_TRUE(id) << id.error().message();
  const Header header = *m->GetHeader();
  EXPECT_EQ(header.Version, 3);
  EXPECT_EQ(header.ChannelType, "local");
  EXPECT_EQ(Count(dir.path(), "SELECT COUNT(*) FROM sessions WHERE id = '" + header.ID + "'"), 1);

  // The header occupies the first entry row under the session's own id, and the message comes
  // second.
  const auto rows = Rows(dir.path());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].type, "session");
  EXPECT_FALSE(rows[0].parent);
  EXPECT_EQ(rows[0].id, header.ID);
  EXPECT_EQ(rows[1].type, "message");
  EXPECT_EQ(rows[1].id, *id);
  // The header row is not part of the chain: the first message has no parent although a row
  // precedes it.
  EXPECT_FALSE(rows[1].parent);
  EXPECT_THAT(rows[1].data, HasSubstr(R"("parentId":null)"));
  EXPECT_THAT(rows[1].data, HasSubstr(R"("timestamp":")" + rows[1].timestamp + "\""))
      << "the row's time is the JSON's time";
  EXPECT_EQ(m->GetLeafID(), *id);
  EXPECT_EQ(m->GetFile(), virtualSessionFile(dir.path(), header.ID, header.Timestamp));
}

// The write path asks about the database file and never opens it: a descriptor closed behind
// SQLite's back would drop the shared lock that keeps other processes from deleting the WAL.
TEST(SessionWrite, WritesKeepSQLitesLockOnTheDatabase) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->AppendMessage(User("first")));
  const std::string db = dao::rootDBPath(dir.path());
  EXPECT_TRUE(testsupport::HoldsSQLiteLock(db));
  // The first append also created the session; this one takes the plain append path, so the lock
  // is checked after both.
  ASSERT_TRUE(m->AppendMessage(User("second")));
  EXPECT_TRUE(testsupport::HoldsSQLiteLock(db));
}

// With at most 64 messages per transaction, 65 split into 64 and 1, the smallest input that
// crosses a batch border.
TEST(SessionWrite, SixtyFiveMessagesGoInTwoBatches) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->Init());
  std::vector<provider::Message> messages;
  for (int i = 0; i < 65; ++i) messages.push_back(User("m" + std::to_string(i)));
  auto ids = m->AppendMessages(messages);
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 65u);
  auto rows = Rows(dir.path());
  rows.erase(rows.begin());  // the header
  ASSERT_EQ(rows.size(), 65u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, (*ids)[i]);
    // The chain must run unbroken over the border: row 64, the first of the second batch, has row
    // 63 as its parent.
    EXPECT_EQ(rows[i].parent, i == 0 ? std::nullopt : std::optional((*ids)[i - 1]));
    // Rows 1 to 63 share the time of row 0. Row 64 belongs to the second batch, whose time may or
    // may not be the same, so it is not compared.
    if (i > 0 && i < 64) {
      EXPECT_EQ(rows[i].timestamp, rows[0].timestamp) << "one time per batch";
    }
  }
  EXPECT_EQ(m->GetLeafID(), ids->back());
  EXPECT_TRUE(m->AppendMessages({})->empty());
}

// Of 70 messages, indexes 0 to 63 form the first batch and 64 to 69 the second. The bad one at 66
// takes its whole batch down, including 64 and 65, while the first batch stays committed.
TEST(SessionWrite, BatchThatFailsReportsTheCommittedOnes) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  std::vector<provider::Message> messages(70, User("x"));
  messages[66].Usage = provider::Usage{};
  // JSON has no way to write NaN, so this record fails when it is stored rather than when it is
  // built.
  messages[66].Usage->Cost.Total = std::nan("");  // cannot be stored
  auto ids = m->AppendMessages(messages);
  ASSERT_FALSE(ids);
  const CommittedMessageIDs* committed = ids.error().As<CommittedMessageIDs>();
  ASSERT_NE(committed, nullptr);
  ASSERT_EQ(committed->ids.size(), 64u);
  // The leaf stops at the last committed message, so a caller can go on from there.
  EXPECT_EQ(m->GetLeafID(), committed->ids.back());
  EXPECT_EQ(Count(dir.path(), "SELECT COUNT(*) FROM entries WHERE type = 'message'"), 64);
}

// An empty batch succeeds before any session is made, so asking to append nothing leaves no empty
// session behind.
TEST(SessionWrite, EmptyAppendsCreateNothing) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  EXPECT_TRUE(m->AppendMessages({}));
  EXPECT_EQ(m->GetFile(), "");
  EXPECT_EQ(Count(dir.path(), "SELECT COUNT(*) FROM sessions"), 0);
}

TEST(SessionWrite, SettingChangesAndTheirChecks) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->AppendModelChange("openai", "gpt"));
  ASSERT_TRUE(m->AppendModeChange("plan"));
  ASSERT_TRUE(m->AppendThinkingLevelChange("high"));
  auto dirs = m->AppendAdditionalDirectories({});
  ASSERT_TRUE(dirs);
  // An empty list is stored as null, and the getter below gives it back as an absent list inside a
  // present entry.
  EXPECT_THAT(Rows(dir.path()).back().data, HasSubstr(R"("directories":null)"));
  auto latest = m->GetLatestAdditionalDirectories();
  ASSERT_TRUE(latest);
  EXPECT_FALSE(latest->Directories);
  EXPECT_EQ(m->GetLatestModelChange()->ModelID, "gpt");
  EXPECT_EQ(m->GetLatestModeChange()->Mode, "plan");
  EXPECT_EQ(m->GetLatestThinkingLevelChange()->ThinkingLevel, "high");
  EXPECT_FALSE(m->GetLatestCompaction());

  struct TitleCase {
    const char* title;
    const char* source;
    const char* error;
  };
  // A title of blanks counts as empty, and sources are compared with case, so "Auto" is refused
  // where "auto" passes.
  for (const TitleCase& c : {TitleCase{"   ", "manual", "session title is required"},
                             TitleCase{"T", "Auto", "invalid session title source"}}) {
    auto got = m->AppendSessionTitle(c.title, c.source);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // Surrounding blanks are cut before storing; the stored name is "My title".
  ASSERT_TRUE(m->AppendSessionTitle("  My title  ", "auto"));
  EXPECT_THAT(Rows(dir.path()).back().data, HasSubstr(R"("name":"My title","source":"auto")"));

  auto blank = m->AppendContentOverride("  ", "", "", User("x"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "content override target entry ID is required");
  // Entry 0 is the model change, not the session header: the header row is not among the entries.
  // That makes it an existing entry of the wrong type for an override.
  const std::string model_change = BaseOf(m->GetEntries()[0]).ID;
  auto not_message = m->AppendContentOverride(model_change, "", "", User("x"));
  ASSERT_FALSE(not_message);
  EXPECT_EQ(not_message.error().message(),
            "content override target " + model_change + " is not a message entry");
  auto msg = m->AppendMessage(User("secret"));
  ASSERT_TRUE(msg);
  ASSERT_TRUE(m->AppendContentOverride(*msg, "redact", "pii", User("[hidden]")));
  // The replay shows the override's message at the place of its target, and the override adds no
  // message of its own.
  EXPECT_EQ(m->GetMessages().back().Content, "[hidden]");
}

// Two managers in one process go stale just as two processes do: the check compares the leaf a
// manager remembers with the stored one, whoever wrote it.
TEST(SessionWrite, SecondManagerOfOneSessionIsRefusedUntilItReloads) {
  SessionDir dir;
  auto first = Manager::New("/w", dir.path());
  ASSERT_TRUE(first->AppendMessage(User("one")));
  auto second = OpenByIDExact(dir.path(), first->GetHeader()->ID);
  ASSERT_TRUE(second) << second.error().message();
  // Taken before the other manager appends, since the error text must name this leaf as the
  // expected one.
  const std::string stale_leaf = *(*second)->GetLeafID();

  auto newer = first->AppendMessage(User("two"));
  ASSERT_TRUE(newer);
  auto refused = (*second)->AppendMessage(User("three"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsError(refused.error(), ErrSessionModified));
  EXPECT_EQ(refused.error().message(), "session was modified by another process: expected leaf \"" +
                                           stale_leaf + "\", current leaf \"" + *newer +
                                           "\"; reopen the session before writing");
  // Only "one" and "two" are stored; the refused "three" left no row.
  EXPECT_EQ(Count(dir.path(), "SELECT COUNT(*) FROM entries WHERE type = 'message'"), 2);
  EXPECT_EQ((*second)->GetLeafID(), stale_leaf) << "nothing changed in memory";

  // Reloading moves the remembered leaf to "two", after which the same append is accepted and the
  // replay holds three messages.
  ASSERT_TRUE((*second)->Reload());
  auto now_ok = (*second)->AppendMessage(User("three"));
  ASSERT_TRUE(now_ok) << now_ok.error().message();
  EXPECT_EQ((*second)->GetMessages().size(), 3u);
}

// Unlike a plain append, which is refused from a stale manager, this one catches up first, so the
// title's parent is the answer the manager had not yet seen.
TEST(SessionWrite, ATitleFromAStaleManagerFollowsTheNewestStoredEntry) {
  SessionDir dir;
  auto first = Manager::New("/w", dir.path());
  ASSERT_TRUE(first->AppendMessage(User("one")));
  auto stale = OpenByIDExact(dir.path(), first->GetHeader()->ID);
  ASSERT_TRUE(stale) << stale.error().message();
  // Entries written elsewhere, as a run writes its answer through the database.
  auto answer = first->AppendMessage(User("two"));
  ASSERT_TRUE(answer);

  auto titled = (*stale)->AppendSessionTitleAfterLatest("Named", "manual");
  ASSERT_TRUE(titled) << titled.error().message();
  EXPECT_EQ((*stale)->GetLeafID(), *titled);
  EXPECT_EQ(Count(dir.path(), "SELECT COUNT(*) FROM entries WHERE parent_id = '" + *answer +
                                  "' AND type = 'session_info'"),
            1)
      << "the title follows the answer";
  // Two messages, "one" and "two"; the title is an entry but not a message.
  EXPECT_EQ((*stale)->GetMessages().size(), 2u) << "the stale handle caught up";
  auto blank = (*stale)->AppendSessionTitleAfterLatest(" ", "manual");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "session title is required");
}

TEST(SessionWrite, AppendsAreFencedByAnotherProcesssLease) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->Init());
  const std::string id = m->GetHeader()->ID;
  {
    // The scope ends the guard before the takeover below. While it lives, the lease belongs to
    // this process, so appends made here pass the fence.
    auto guard = lease::AcquireExecutionAdmission(dir.path(), id);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(m->AppendMessage(User("while held here")));
  }
  auto db = dao::OpenRootDB(dir.path());
  // Imitates another process taking the session over: a different owner and a higher epoch. The
  // UPDATE has no WHERE because this database holds the lease of one session only. The append
  // below is refused even though expires_at is 0.
  ASSERT_TRUE(
      db->Exec("UPDATE session_runtime_leases SET owner_instance_id = 'pid-1-other', "
               "state = 'active', epoch = epoch + 1, expires_at = 0"));
  auto lost = m->AppendMessage(User("after the takeover"));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(IsError(lost.error(), lease::ErrRuntimeLeaseLost));
  EXPECT_EQ(Count(dir.path(), "SELECT COUNT(*) FROM entries WHERE type = 'message'"), 1);
}

// Covers the three ways a creation can be refused: an id already taken, an id of invalid form, and
// a binding whose type and channel id do not fit together.
TEST(SessionCreate, IdsBindingsAndCollisions) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->InitWithID("fixed-id-1"));
  auto again = Manager::New("/w", dir.path());
  Status taken = again->InitWithID("fixed-id-1");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(IsError(taken.error(), ErrSessionIDExists));
  EXPECT_THAT(taken.error().message(), HasSubstr("session ID already exists: UNIQUE constraint"));
  EXPECT_EQ(again->GetFile(), "") << "a failed creation leaves the manager unbound";
  // The manager that just failed can be tried again; here the id's form is refused, with a
  // different error kind than a collision.
  Status bad = again->InitWithID("../escape");
  EXPECT_TRUE(IsError(bad.error(), ErrInvalidSessionID));

  int calls = 0;
  // Each generated id now collides with the session made above, so the retry loop has to run to
  // its limit. The lambda refers to a local counter.
  detail::SetSessionIDGeneratorForTest([&] {
    ++calls;
    return std::string("fixed-id-1");
  });
  Status collided = Manager::New("/w", dir.path())->Init();
  // Restored before the assertions: a failing ASSERT returns from the test, and a generator left
  // behind would refer to a counter that no longer exists.
  detail::SetSessionIDGeneratorForTest({});
  ASSERT_FALSE(collided);
  // Eight attempts, then the last collision is passed on, still recognizable as ErrSessionIDExists
  // under the wrapping text.
  EXPECT_EQ(calls, 8);
  EXPECT_TRUE(IsError(collided.error(), ErrSessionIDExists));
  EXPECT_THAT(collided.error().message(), ::testing::StartsWith("generate unique session ID: "));

  struct Case {
    const char* type;
    const char* id;
    const char* error;
  };
  // Types are matched with case: "wechat" is known and lacks only its channel id, while "WeChat"
  // is unknown even with one.
  const Case cases[] = {
      {"wechat", "", "channel ID is required for wechat session"},
      {"local", "c1", "local session cannot have channel ID"},
      {"WeChat", "c1", "unsupported channel type \"WeChat\""},
  };
  for (const Case& c : cases) {
    Status st = Manager::New("/w", dir.path())->InitWithBinding(c.type, c.id);
    ASSERT_FALSE(st) << c.type;
    EXPECT_EQ(st.error().message(), c.error);
  }
  auto empty_type = Manager::New("/w", dir.path());
  // An empty type passes the check as "local", yet the header keeps it as given, unlike the
  // first-append path, which stores "local".
  ASSERT_TRUE(empty_type->InitWithBinding("", ""));
  EXPECT_EQ(empty_type->GetHeader()->ChannelType, "");
  auto bound = Manager::New("/w", dir.path());
  ASSERT_TRUE(bound->InitWithBinding("feishu", "chat-9"));
  auto reopened = OpenByIDExact(dir.path(), bound->GetHeader()->ID);
  EXPECT_EQ((*reopened)->GetHeader()->ChannelID, "chat-9");
}

// A channel session's handle is a real file that holds the session id, in a subfolder of the
// folder that has the database. Only the owner may read the file (0600) or enter the subfolder
// (0700).
TEST(SessionCreate, ChannelSessionsGetPrivateHandleFiles) {
  SessionDir dir;
  const std::string channels = (dir / "channels").string();
  std::filesystem::create_directories(channels);
  // Gives the channels folder a sessions database of its own, copied from the fixture's; its
  // connection is closed at the end of the test, before the folder goes away.
  std::filesystem::copy_file(dir.db_path(), channels + "/sessions.db");
  auto m = Manager::New("/home/u", channels);
  ASSERT_TRUE(m->InitWithBinding("wechat", "u1"));
  const std::string file = m->GetFile();
  EXPECT_EQ(Dir(file), channels + "/--L2hvbWUvdQ--");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Dir(file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*ReadFile(file), m->GetHeader()->ID);
  EXPECT_EQ(m->GetSessionDir(), channels);

  ASSERT_TRUE(Open(file)) << "by the file's content";
  // With the file gone, the id can come only from the handle's name, and the session must still be
  // found.
  std::filesystem::remove(file);
  auto by_name = Open(file);
  ASSERT_TRUE(by_name) << by_name.error().message();
  EXPECT_EQ((*by_name)->GetHeader()->ID, m->GetHeader()->ID);
  EXPECT_EQ((*by_name)->GetSessionDir(), channels) << "resolved through the parent folder";
  (void)db::Close(channels + "/sessions.db");
}

// The ids are chosen so that prefixes collide, hold pattern characters or belong to another work
// directory.
TEST(SessionOpen, ByHandleIdPrefixAndExactId) {
  SessionDir dir;
  AddSession(dir.path(), "abc1aaaaaaaaaaaa", "/w");
  AddSession(dir.path(), "abc2aaaaaaaaaaaa", "/w");
  AddSession(dir.path(), "a_c3aaaaaaaaaaaa", "/w");
  AddSession(dir.path(), "zzz9aaaaaaaaaaaa", "/other");

  // Matches abc1 and abc2, so no choice can be made. The id with "_" as its second character must
  // not count as a third match.
  auto ambiguous = OpenByPathOrID("/w", dir.path(), "abc");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message(), "session ID abc is ambiguous for cwd /w");
  // ASCII letters in a prefix match without case, and one character more than "abc" makes the
  // match unique.
  for (const char* value : {"abc1", "ABC1"}) {
    auto opened = OpenByPathOrID("/w", dir.path(), value);
    ASSERT_TRUE(opened) << value;
    EXPECT_EQ((*opened)->GetHeader()->ID, "abc1aaaaaaaaaaaa");
  }
  // "_" in a prefix matches only itself.
  auto underscore = OpenByID("/w", dir.path(), "a_");
  // Taken as an SQL pattern, "a_" would also match abc1 and abc2 and come back ambiguous.
  ASSERT_TRUE(underscore) << underscore.error().message();
  EXPECT_EQ((*underscore)->GetHeader()->ID, "a_c3aaaaaaaaaaaa");
  // As a pattern this would match every session of the directory; taken literally, it matches
  // none.
  auto percent = OpenByID("/w", dir.path(), "%");
  ASSERT_FALSE(percent);
  EXPECT_EQ(percent.error().message(), "session % not found for cwd /w");

  // Even a complete id is not found by OpenByID when the session belongs to another work
  // directory.
  auto other_dir = OpenByID("/w", dir.path(), "zzz9aaaaaaaaaaaa");
  ASSERT_FALSE(other_dir);
  EXPECT_EQ(other_dir.error().message(), "session zzz9aaaaaaaaaaaa not found for cwd /w");
  EXPECT_TRUE(OpenByIDExact(dir.path(), "zzz9aaaaaaaaaaaa")) << "any work directory";

  auto unknown = OpenByIDExact(dir.path(), "0123456789abcdef");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "session \"0123456789abcdef\" not registered in DB");
  EXPECT_EQ(OpenByIDExact(dir.path(), "").error().message(), "session id is empty");
  EXPECT_TRUE(IsError(OpenByIDExact(dir.path(), "../../etc").error(), ErrInvalidSessionID));
  // A folder without a sessions database gives "not found", whereas a database without the row
  // gives "not registered".
  testsupport::TempDir empty;
  EXPECT_EQ(OpenByIDExact(empty.path().string(), "abc").error().message(), "session abc not found");
  EXPECT_EQ(OpenByPathOrID("/w", dir.path(), "").error().message(), "session value is empty");

  auto handle =
      OpenByPathOrID("/w", dir.path(), dir.path() + "/20250314-093005_abc2aaaaaaaaaaaa.db");
  // No file was written at this path, so the id is taken from the name, from the part after the
  // underscore.
  ASSERT_TRUE(handle);
  EXPECT_EQ((*handle)->GetHeader()->ID, "abc2aaaaaaaaaaaa");
  // Here there is neither a file to read nor a name that yields an id.
  auto no_id = Open(dir.path() + "/abc.db");
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(),
            "could not determine session ID from " + dir.path() + "/abc.db");
}

// A path given by the user may point at any file. Errors must name the path without quoting what
// the file holds, and a failed open must not leave a new database beside it.
TEST(SessionOpen, AHandleThatIsNotOursIsNeitherEchoedNorGivenADatabase) {
  SessionDir dir;
  AddSession(dir.path(), "abc1aaaaaaaaaaaa", "/w");
  testsupport::TempDir elsewhere;
  // A marker that must not turn up in any error. It also has the form of a valid id, so key.db
  // gets past the form check and fails only at the lookup.
  const std::string secret = "sk-live-4f1d2c3b9a8e7d6c";
  elsewhere.Write("settings.json", "{\n  \"apiKey\": \"" + secret + "\"\n}\n");
  elsewhere.Write("key.db", secret + "\n");
  // One byte over the limit, the smallest size that must be refused.
  std::string big(kMaxHandleFileBytes + 1, 'a');
  elsewhere.Write("big.db", big);
  const std::string fifo = (elsewhere / "pipe.db").string();
  // Opening a pipe for reading normally waits for a writer, so a handle must be recognized as not
  // regular without blocking.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The same content next to a real sessions database: the lookup now runs and fails, and its
  // error must name the handle file instead of the id it read.
  std::filesystem::copy_file(elsewhere / "key.db", dir / "key.db");
  // The link leads to a device that never reaches an end of file; the check must look at the
  // link's target, not at the link.
  std::filesystem::create_symlink("/dev/zero", elsewhere / "zero.db");
  const std::string e = elsewhere.path().string();

  struct Case {
    std::string handle;
    std::string error;
  } cases[] = {
      {e + "/settings.json",
       "session handle file " + e + "/settings.json does not hold a valid session ID"},
      {e + "/key.db", "no sessions database at " + e + "/sessions.db"},
      {dir.path() + "/key.db",
       "the session of handle file " + dir.path() + "/key.db is not registered in DB"},
      {e + "/big.db", "session handle file " + e + "/big.db is too large to hold a session ID"},
      {fifo, "session handle file " + fifo + " is not a regular file"},
      {e + "/zero.db", "session handle file " + e + "/zero.db is not a regular file"},
      {e + "/20250314-093005_abc1aaaaaaaaaaaa.db", "no sessions database at " + e + "/sessions.db"},
  };
  for (const Case& c : cases) {
    auto opened = OpenByPathOrID("/w", dir.path(), c.handle);
    ASSERT_FALSE(opened) << c.handle;
    EXPECT_EQ(opened.error().message(), c.error);
    EXPECT_THAT(opened.error().message(), ::testing::Not(HasSubstr(secret)));
  }
  EXPECT_TRUE(IsError(Open(e + "/settings.json").error(), ErrInvalidSessionID));
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "sessions.db")) << "no database was created";

  // A handle of ours still opens by its content.
  WritePrivateFile(dir / "mine.db", "abc1aaaaaaaaaaaa\n").value();
  auto mine = Open(dir.path() + "/mine.db");
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ((*mine)->GetHeader()->ID, "abc1aaaaaaaaaaaa");
}

TEST(SessionOpen, HandleFollowsTheStoredStartTime) {
  SessionDir dir;
  // The handle name uses the clock time as stored, in its own offset: 17:30:05.5+08:00 becomes
  // 173005, not the UTC 093005, and the fraction is dropped.
  AddSession(dir.path(), "stamped000000000", "/w", "2025-03-14T17:30:05.5+08:00");
  // A time that cannot be parsed does not stop the session from opening; the handle name is then
  // the id alone.
  AddSession(dir.path(), "unreadable000000", "/w", "yesterday");
  EXPECT_EQ((*OpenByIDExact(dir.path(), "stamped000000000"))->GetFile(),
            dir.path() + "/20250314-173005_stamped000000000.db");
  EXPECT_EQ((*OpenByIDExact(dir.path(), "unreadable000000"))->GetFile(),
            dir.path() + "/unreadable000000.db");
}

TEST(SessionOpen, CorruptRowIsSkippedWithOneWarning) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->AppendMessage(User("one")));
  auto broken = m->AppendMessage(User("two"));
  auto last = m->AppendMessage(User("three"));
  ASSERT_TRUE(broken && last);
  auto db = dao::OpenRootDB(dir.path());
  // Cuts the JSON of the middle message short, while its row stays in the table.
  ASSERT_TRUE(db->Exec("UPDATE entries SET data = '{\"message\":' WHERE id = ?", {*broken}));
  // Rows of these two types are neither entries nor corruption: the warning counts one row only,
  // and the leaf stays on the last message although these rows come after it.
  ASSERT_TRUE(
      db->Exec("INSERT INTO entries (session_id, id, type, timestamp, data) VALUES (?, "
               "'lbl', 'label', 'x', '{}'), (?, 'cus', 'custom', 'x', '{}')",
               {m->GetHeader()->ID, m->GetHeader()->ID}));

  log::CaptureForTest capture;
  auto opened = Open(m->GetFile());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(capture.Text(),
            "[session] warning: skipped 1 corrupt row(s) in " + m->GetFile() + "\n");
  const auto messages = (*opened)->GetMessages();
  // "three" is kept although its parent is the skipped row, so loading does not need an unbroken
  // chain.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].Content, "three");
  EXPECT_EQ((*opened)->GetLeafID(), *last);
}

TEST(SessionOpen, AReopenedLogReadsAsItsWriterHadIt) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  std::vector<std::string> ids;
  for (int i = 0; i < 400; ++i) {
    // Some answers larger than a text block of the reopened log.
    ids.push_back(*m->AppendMessage(User(std::string(i % 97 == 0 ? 300000 : 900, 'a' + i % 26))));
  }
  ASSERT_TRUE(m->AppendContentOverride(ids[350], "edit", "user", User("edited")));
  // Keeps indexes 300 to 399, among them the overridden 350. The replay is then the summary, 100
  // kept messages and "last": 102 in all.
  ASSERT_TRUE(m->AppendCompaction("summary", ids[300], 1000));
  ASSERT_TRUE(m->AppendModelChange("p", "model-b"));
  ids.push_back(*m->AppendMessage(User("last")));

  auto opened = Open(m->GetFile());
  ASSERT_TRUE(opened) << opened.error().message();
  const ReplayState want = m->GetReplayState(), got = (*opened)->GetReplayState();
  ASSERT_EQ(got.Messages.size(), want.Messages.size());
  EXPECT_EQ(got.EntryIDs, want.EntryIDs);
  for (std::size_t i = 0; i < want.Messages.size(); ++i) {
    EXPECT_EQ(got.Messages[i].Content, want.Messages[i].Content) << i;
  }
  EXPECT_EQ((*opened)->MessageCount(), want.Messages.size());
  EXPECT_EQ((*opened)->GetLatestModelChange()->ModelID, "model-b");
  EXPECT_EQ((*opened)->GetLeafID(), ids.back());
  // The range asks for the last two of the 102 messages, indexes 100 and 101, to check that a page
  // starts at the right place after a compaction.
  std::vector<std::string> page;
  (*opened)->VisitMessages(want.Messages.size() - 2, want.Messages.size(),
                           [&](std::string_view, const provider::Message& msg) {
                             page.push_back(msg.Content);
                           });
  EXPECT_EQ(page, (std::vector<std::string>{want.Messages[want.Messages.size() - 2].Content,
                                            "last"}));

  // What it appends next reads with what it read.
  auto next = (*opened)->AppendMessage(User("after reopen"));
  ASSERT_TRUE(next);
  EXPECT_EQ((*opened)->GetReplayState().Messages.back().Content, "after reopen");
  EXPECT_EQ((*opened)->GetLeafID(), *next);
}

TEST(SessionOpen, FailedReloadKeepsWhatTheManagerHad) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->AppendMessage(User("one")));
  const auto header = m->GetHeader();
  auto db = dao::OpenRootDB(dir.path());
  // Takes the session's registration away, so the reload fails while the manager still holds its
  // header and message.
  ASSERT_TRUE(db->Exec("DELETE FROM sessions"));
  Status reloaded = m->Reload();
  ASSERT_FALSE(reloaded);
  EXPECT_THAT(reloaded.error().message(), HasSubstr("not registered in DB"));
  EXPECT_EQ(m->GetHeader(), header);
  EXPECT_EQ(m->GetMessages().size(), 1u);
  // A manager that never created or opened a session has nothing to reload.
  EXPECT_EQ(Manager::New("/w", dir.path())->Reload().error().message(),
            "session manager is not initialized");
}

TEST(SessionOpen, ContinueRecentAndLatestByID) {
  SessionDir dir;
  testsupport::TempDir fresh;
  // Neither the folder nor its database exists yet; with no session to continue, one is created
  // along with both.
  auto created = ContinueRecent("/w", (fresh.path() / "new").string());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(std::filesystem::exists(fresh.path() / "new" / "sessions.db"));
  (void)db::Close((fresh.path() / "new" / "sessions.db").string());

  auto older = Manager::New("/w", dir.path());
  ASSERT_TRUE(older->AppendMessage(User("old")));
  auto newer = Manager::New("/w", dir.path());
  ASSERT_TRUE(newer->AppendMessage(User("new")));
  // The older session gets the latest append, so recency has to follow activity and not the order
  // of creation.
  ASSERT_TRUE(older->AppendAdditionalDirectories({"/x", "/y"}));  // now the most active
  auto recent = ContinueRecent("/w", dir.path());
  ASSERT_TRUE(recent);
  EXPECT_EQ((*recent)->GetHeader()->ID, older->GetHeader()->ID);

  EXPECT_THAT(*LatestAdditionalDirectoriesByID(dir.path(), older->GetHeader()->ID),
              ElementsAre("/x", "/y"));
  EXPECT_TRUE(LatestAdditionalDirectoriesByID(dir.path(), newer->GetHeader()->ID)->empty());
  // The dereference opens the Result; what is tested is the optional inside it, which is empty for
  // a session without a model change.
  EXPECT_FALSE(*LatestModelChangeByID(dir.path(), newer->GetHeader()->ID));
}

TEST(SessionOpen, SubAgentLogsLiveInTheirOwnTables) {
  SessionDir dir;
  auto m = Manager::NewSubAgent("/w", dir.path());
  ASSERT_TRUE(m->AppendMessage(User("sub")));
  EXPECT_EQ(Count(dir.path(), "SELECT COUNT(*) FROM sub_session"), 1);
  // The header row and the message.
  EXPECT_EQ(Count(dir.path(), "SELECT COUNT(*) FROM sub_entries"), 2);
  EXPECT_EQ(Count(dir.path(), "SELECT COUNT(*) FROM sessions"), 0);
  // A second append has to find the stored leaf in the sub-agent tables too.
  ASSERT_TRUE(m->AppendMessage(User("again")));
}

// A manager in another process appends to the same session.
const bool kAppendRole =
    testsupport::RegisterChildRole("session-append", [](const std::vector<std::string>& args) {
      auto m = OpenByIDExact(args.at(0), args.at(1));
      if (!m) return 2;
      auto id = (*m)->AppendMessage(provider::NewUserMessage("from the child"));
      if (!id) return 3;
      testsupport::ChildSay("APPENDED " + *id);
      return 0;
    });

TEST(SessionWrite, AnotherProcessAppendingMakesThisManagerStale) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->AppendMessage(User("parent")));
  auto child = testsupport::SelfChild::Start("session-append", {dir.path(), m->GetHeader()->ID});
  ASSERT_TRUE(child);
  // The wait makes the child's row certain to be stored before the parent appends. A failed wait
  // counts as -1 and fails the check, showing the child's output.
  ASSERT_EQ((*child)->Wait().value_or(-1), 0) << (*child)->Output();
  EXPECT_THAT((*child)->Output(), HasSubstr("APPENDED "));
  auto refused = m->AppendMessage(User("parent again"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsError(refused.error(), ErrSessionModified));
  ASSERT_TRUE(m->Reload());
  EXPECT_EQ(m->GetMessages().back().Content, "from the child");
}


std::vector<std::string> LoggedIDs(const Manager& m) {
  std::vector<std::string> ids;
  for (const Entry& e : m.GetEntries()) ids.push_back(BaseOf(e).ID);
  return ids;
}

// The ids a full read should give for one session, in file order. The header row is left out
// because GetEntries does not return it, so the result compares directly with LoggedIDs.
std::vector<std::string> StoredIDs(const std::string& dir, const std::string& session_id) {
  std::vector<std::string> ids;
  for (const EntryRow& r : Rows(dir)) {
    if (r.session_id == session_id && r.type != "session") ids.push_back(r.id);
  }
  return ids;
}

// A reload reads only what was written since, yet ends where a fresh read would: rows of
// another writer in the file's order, this process's own appends once each, and a file
// whose rows were replaced read afresh.
TEST(ManagerReload, EndsWhereAFreshReadWould) {
  SessionDir dir;
  auto mine = Manager::New("/w", dir.path());
  ASSERT_TRUE(mine->AppendMessages({User("a"), User("b")}));
  const std::string id = mine->GetHeader()->ID;
  auto other = OpenByIDExact(dir.path(), id);
  ASSERT_TRUE(other) << other.error().message();

  struct Step {
    const char* name;
    std::function<void()> act;
  };
  // The steps build on each other and their order matters: each starts from the rows and the two
  // reloaded managers that the previous one left.
  const Step steps[] = {
      {"another writer's row", [&] { ASSERT_TRUE((*other)->AppendMessage(User("c"))); }},
      {"own rows after it",
       [&] {
         // After this reload the next two entries are known in memory and also lie in the table as
         // unread rows. The reload in the loop must end with each of them once, not twice.
         ASSERT_TRUE(mine->Reload());
         ASSERT_TRUE(mine->AppendMessage(User("d")));
         ASSERT_TRUE(mine->AppendModelChange("p", "m"));
       }},
      {"nothing new", [] {}},
      {"rows replaced",
       [&] {
         // Removes the entries but not the header row, so the row up to which the manager had read
         // is gone. Reading on from there would keep deleted entries; only a full load gives the
         // right log.
         auto db = dao::OpenRootDB(dir.path());
         ASSERT_TRUE(db->Exec("DELETE FROM entries WHERE session_id = ? AND type <> 'session'",
                              {id}));
         // The other manager must drop its old leaf first, or its append would be refused as
         // stale.
         ASSERT_TRUE((*other)->Reload());
         ASSERT_TRUE((*other)->AppendMessage(User("fresh")));
       }},
  };
  for (const Step& step : steps) {
    // An ASSERT that fails inside a step returns only from the lambda; the comparisons below still
    // run.
    step.act();
    ASSERT_TRUE(mine->Reload()) << step.name;
    ASSERT_TRUE((*other)->Reload()) << step.name;
    const std::vector<std::string> stored = StoredIDs(dir.path(), id);
    EXPECT_EQ(LoggedIDs(*mine), stored) << step.name;
    EXPECT_EQ(LoggedIDs(**other), stored) << step.name;
    // The leaf is the last stored entry of whatever type: after the second step it is the model
    // change, not a message.
    EXPECT_EQ(mine->GetLeafID().value_or(""), stored.empty() ? "" : stored.back()) << step.name;
    auto fresh = OpenByIDExact(dir.path(), id);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(mine->GetReplayState().Messages.size(),
              (*fresh)->GetReplayState().Messages.size())
        << step.name;
  }
}


// A replay asked for again follows whatever came since: plain messages, another writer's
// rows, an override of an earlier message, a compaction; it always equals a fresh reading's.
TEST(ManagerReplay, AReplayAskedAgainEqualsAFreshOne) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  ASSERT_TRUE(m->AppendMessages({User("a"), User("b")}));
  const std::string id = m->GetHeader()->ID;
  auto other = OpenByIDExact(dir.path(), id);
  ASSERT_TRUE(other);
  std::string first_id;
  struct Step {
    const char* name;
    std::function<void()> act;
  };
  // Each step changes the log after a replay has been built, in the ways that could leave a cached
  // replay wrong.
  const Step steps[] = {
      {"nothing yet", [] {}},
      {"own messages", [&] { ASSERT_TRUE(m->AppendMessages({User("c"), User("d")})); }},
      {"a model change", [&] { ASSERT_TRUE(m->AppendModelChange("p", "x")); }},
      {"another writer",
       [&] {
         ASSERT_TRUE((*other)->Reload());
         ASSERT_TRUE((*other)->AppendMessage(User("e")));
         ASSERT_TRUE(m->Reload());
       }},
      {"an override",
       [&] {
         // The first message lies well inside the part already replayed, so decoding only the new
         // entries would miss the change.
         first_id = m->GetReplayState().EntryIDs.front();
         ASSERT_TRUE(m->AppendContentOverride(first_id, "test", "edit", User("a, rewritten")));
       }},
      {"after the override", [&] { ASSERT_TRUE(m->AppendMessage(User("f"))); }},
      {"a compaction",
       [&] {
         // The replay holds a, b, c, d, e and f here, as the model change is no message. ids[4] is
         // e, so the compaction folds the first four and leaves the summary, e and f.
         const std::vector<std::string> ids = m->GetReplayState().EntryIDs;
         ASSERT_TRUE(m->AppendCompaction("summary", ids[ids.size() - 2], 10));
       }},
      {"after the compaction", [&] { ASSERT_TRUE(m->AppendMessage(User("g"))); }},
  };
  for (const Step& step : steps) {
    step.act();
    // The first pass asks right after the change, the second with nothing changed since; both must
    // match a newly opened manager, which has no earlier replay to build on.
    for (int ask = 0; ask < 2; ++ask) {
      const ReplayState got = m->GetReplayState();
      auto fresh = OpenByIDExact(dir.path(), id);
      ASSERT_TRUE(fresh);
      const ReplayState want = (*fresh)->GetReplayState();
      EXPECT_EQ(got.EntryIDs, want.EntryIDs) << step.name;
      ASSERT_EQ(got.Messages.size(), want.Messages.size()) << step.name;
      for (std::size_t i = 0; i < got.Messages.size(); ++i) {
        EXPECT_EQ(got.Messages[i].Role, want.Messages[i].Role) << step.name << " #" << i;
        EXPECT_EQ(got.Messages[i].Content, want.Messages[i].Content) << step.name << " #" << i;
      }
    }
  }
}

// A log read from the database hands its first replay the messages it decoded while
// reading; that replay must be the one a second replay (decoded afresh) and the writer give:
// overrides shown, messages folded by a compaction gone, kept ones without usage.
TEST(ManagerReplay, TheFirstReplayOfAReadLogEqualsLaterOnes) {
  SessionDir dir;
  auto m = Manager::New("/w", dir.path());
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    provider::Message msg =
        i % 2 == 0
            ? User("q" + std::to_string(i))
            : provider::NewAssistantMessage({{.Type = "text", .Text = "a" + std::to_string(i)}});
    // Only the assistant messages carry usage, 30 input and 3 output tokens for index 3, so the
    // checks below can see it dropped.
    if (i % 2 == 1) msg.Usage = provider::Usage{.Input = 10 * i, .Output = i};
    ids.push_back(*m->AppendMessage(msg));
  }
  // One override hits a message the compaction keeps, the next one a message it folds away; only
  // the first may show in the replay.
  ASSERT_TRUE(m->AppendContentOverride(ids[4], "edit", "user", User("q4, rewritten")));
  ASSERT_TRUE(m->AppendContentOverride(ids[0], "edit", "user", User("folded anyway")));
  // Keeps indexes 3, 4 and 5 and folds 0, 1 and 2 into the summary.
  ASSERT_TRUE(m->AppendCompaction("summary", ids[3], 100));
  ids.push_back(*m->AppendMessage(provider::NewAssistantMessage({{.Type = "text", .Text = "a6"}})));

  auto opened = Open(m->GetFile());
  ASSERT_TRUE(opened) << opened.error().message();
  ReplayState first = (*opened)->GetReplayState();
  // The first replay is the caller's own: changing it changes nothing the log holds.
  const ReplayState kept_copy = first;
  // Made after the copy above was taken. If the log shared its messages with the caller, the
  // second replay would show this text.
  first.Messages[1].Contents[0].Text = "changed by the caller";
  const ReplayState second = (*opened)->GetReplayState();
  const ReplayState writer = m->GetReplayState();
  // The summary comes from no message entry, so its id is empty.
  const std::vector<std::string> want_ids = {"", ids[3], ids[4], ids[5], ids[6]};
  for (const ReplayState* got : {&kept_copy, &second, &writer}) {
    EXPECT_EQ(got->EntryIDs, want_ids);
    ASSERT_EQ(got->Messages.size(), 5u);
    EXPECT_EQ(got->Messages[0].Content, "summary");
    EXPECT_EQ(got->Messages[1].Contents.at(0).Text, "a3");
    EXPECT_EQ(got->Messages[2].Content, "q4, rewritten");
    EXPECT_EQ(got->Messages[3].Contents.at(0).Text, "a5");
    EXPECT_FALSE(got->Messages[1].Usage.has_value()) << "kept across the compaction";
    EXPECT_FALSE(got->Messages[3].Usage.has_value()) << "kept across the compaction";
    EXPECT_EQ(got->Messages[4].Contents.at(0).Text, "a6");
  }
  // Starts at 1 because summaries are stamped with the time of the replay, so message 0 can differ
  // between calls; its content was compared above.
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(kept_copy.Messages[i], second.Messages[i]) << i;
    EXPECT_EQ(second.Messages[i], writer.Messages[i]) << i;
  }
}

}  // namespace
}  // namespace quarn::session
