/*
 * Runs session deletion against real databases in temporary session folders. The helpers create
 * sessions through Manager and then plant rows in the per-session tables, reading each table's
 * layout from SQLite so that the tests need not know it. The tests cover what is deleted and what
 * stays, how a handle file names its session, which handles and leases are refused, and the null
 * transaction. Row counts before and after each call are the evidence.
 */
#include "internal/session/catalog_delete.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/dao/sessions_db.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/session/test_helpers.hpp"

namespace quarn::session {
namespace {

using testenv::SessionDir;

// Inserts one row into `table` with the given columns; every other column that must hold a
// value gets a fresh one, so that the row fits whatever the table requires.
void InsertRow(const std::string& dir, const std::string& table,
               const std::map<std::string, std::string>& values) {
  // Shared by all calls, so generated values differ between rows and do not collide in unique
  // columns: the first might be 1, the next "v2".
  static int counter = 0;
  db::Database db = DB(dir);
  struct Column {
    std::string name, type;
    bool required, pk;
  };
  std::vector<Column> table_columns;
  {
    auto info = db.Query("PRAGMA table_info(" + table + ")");
    ASSERT_TRUE(info) << info.error().message();
    while (*info->Step()) {
      table_columns.push_back(
          {info->Text(1), info->Text(2), info->Int(3) != 0 && info->IsNull(4), info->Int(5) != 0});
    }
  }
  std::vector<std::string> columns;
  std::vector<db::Value> params;
  for (const Column& c : table_columns) {
    // Values given by the caller come first, even for key columns. A name in `values` that the
    // table lacks is skipped without an error.
    if (auto it = values.find(c.name); it != values.end()) {
      columns.push_back(c.name);
      params.emplace_back(it->second);
    } else if (c.pk && c.type.starts_with("INTEGER")) {
      continue;  // assigned by SQLite
    } else if (c.required || c.pk) {
      // Primary keys are filled even when not declared NOT NULL, because SQLite accepts NULL in
      // most non-integer keys and the row would then have no usable key.
      columns.push_back(c.name);
      ++counter;
      if (c.type.starts_with("INT")) {
        params.emplace_back(counter);
      } else {
        params.emplace_back("v" + std::to_string(counter));
      }
    }
  }
  ASSERT_FALSE(columns.empty()) << table;
  std::string sql = "INSERT INTO " + table + " (";
  std::string marks;
  // Names and marks grow together so that they match the order of `params`: two columns a and b
  // give "a, b" and "?, ?".
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sql += (i ? ", " : "") + columns[i];
    marks += i ? ", ?" : "?";
  }
  sql += ") VALUES (" + marks + ")";
  auto st = db.Prepare(sql);
  ASSERT_TRUE(st) << sql << ": " << st.error().message();
  ASSERT_TRUE(st->BindAll(params));
  auto done = st->Exec();
  ASSERT_TRUE(done) << sql << ": " << done.error().message();
  ASSERT_EQ(done->rows_affected, 1) << sql;
}

// Rows in every table that belongs to the session, plus the dependent rows of its delivery
// intents and attachments.
void FillSessionRows(const std::string& dir, const std::string& id) {
  // Walking the production list means a table added there is filled, and later checked, without a
  // change here.
  for (std::string_view table : perSessionTables()) {
    // The session's log has its own entries; its lease row comes from the test's guard.
    if (table == "entries" || table == "session_runtime_leases") continue;
    InsertRow(dir, std::string(table), {{"session_id", id}});
  }
  // The loop already gave the session an intent with a generated id. This second one has an id
  // known here, so that the operation below can point at it; the attachment pair works the same
  // way.
  InsertRow(dir, "delivery_intents", {{"session_id", id}, {"id", "intent-" + id}});
  InsertRow(dir, "delivery_operations", {{"intent_id", "intent-" + id}});
  InsertRow(dir, "session_attachments", {{"session_id", id}, {"id", "att-" + id}});
  InsertRow(dir, "attachment_deliveries", {{"attachment_id", "att-" + id}});
}

// The result is dereferenced unchecked, so the table and column must exist.
std::int64_t RowsOf(const std::string& dir, std::string_view table, std::string_view column,
                    const std::string& id) {
  return *DB(dir).QueryInt(
      "SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + std::string(column) + " = ?",
      {id});
}

// The message gives the log an entry besides the header. EXPECT is used because ASSERT macros
// return void and cannot stand in a function that returns a value.
std::string NewSession(const std::string& dir) {
  auto m = Manager::New("/w", dir);
  EXPECT_TRUE(m->Init());
  EXPECT_TRUE(m->AppendMessage(provider::Message{.Role = "user", .Content = "hi"}));
  return m->GetFile();
}

// Two sessions get the same set of rows, so a DELETE that lacked its session filter would show up
// as missing rows of the other one.
TEST(SessionDeletion, RemovesEveryRowOfTheSessionAndNothingElse) {
  SessionDir dir;
  const std::string handle = NewSession(dir.path());
  const std::string other_handle = NewSession(dir.path());
  const std::string id = sessionFileID(handle);
  const std::string other = sessionFileID(other_handle);
  FillSessionRows(dir.path(), id);
  FillSessionRows(dir.path(), other);
  // FillSessionRows skips the lease table, so the other session needs its own row for the "greater
  // than 0" check below to hold there.
  InsertRow(dir.path(), "session_runtime_leases", {{"session_id", other}});
  // The deleted session is the child here, which exercises the second half of the OR in the fork
  // request DELETE.
  InsertRow(dir.path(), "session_fork_requests",
            {{"source_session_id", other}, {"child_session_id", id}});
  InsertRow(dir.path(), "request_stats", {{"session_id", id}});

  auto guard = lease::AcquireMutation(dir.path(), id);
  ASSERT_TRUE(guard) << guard.error().message();
  // Shows that the lease row exists beforehand, so the zero counted later is the work of the
  // deletion.
  ASSERT_EQ(RowsOf(dir.path(), "session_runtime_leases", "session_id", id), 1);
  Status deleted = DeleteSessionWithMutation(handle, dir.path(), guard->get());
  ASSERT_TRUE(deleted) << deleted.error().message();
  (*guard)->Release();

  for (std::string_view table : perSessionTables()) {
    EXPECT_EQ(RowsOf(dir.path(), table, "session_id", id), 0) << table;
    // More than one row is normal: delivery_intents, for example, holds the loop's row and the one
    // with the known id.
    EXPECT_GT(RowsOf(dir.path(), table, "session_id", other), 0) << table;
  }
  EXPECT_EQ(RowsOf(dir.path(), "sessions", "id", id), 0);
  EXPECT_EQ(RowsOf(dir.path(), "sessions", "id", other), 1);
  EXPECT_EQ(RowsOf(dir.path(), "delivery_operations", "intent_id", "intent-" + id), 0);
  EXPECT_EQ(RowsOf(dir.path(), "delivery_operations", "intent_id", "intent-" + other), 1);
  EXPECT_EQ(RowsOf(dir.path(), "attachment_deliveries", "attachment_id", "att-" + id), 0);
  EXPECT_EQ(RowsOf(dir.path(), "attachment_deliveries", "attachment_id", "att-" + other), 1);
  EXPECT_EQ(RowsOf(dir.path(), "session_fork_requests", "source_session_id", other), 0);
  EXPECT_EQ(RowsOf(dir.path(), "request_stats", "session_id", id), 1);  // usage stays
}

TEST(SessionDeletion, AHandleFileNamesTheSessionAndIsRemovedAfterTheCommit) {
  SessionDir dir;
  const std::string id = sessionFileID(NewSession(dir.path()));
  const std::string handle = (dir / "20250101-000000_handle.db").string();
  // The id is written with blanks and a newline around it, so the lookup succeeds only if they are
  // stripped. The file's own name does not carry the id.
  std::ofstream(handle) << "  " << id << "\n";
  auto guard = lease::AcquireMutation(dir.path(), id);
  ASSERT_TRUE(guard);
  Status deleted = DeleteSessionWithMutation(handle, dir.path(), guard->get());
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_FALSE(std::filesystem::exists(handle));
  EXPECT_EQ(RowsOf(dir.path(), "sessions", "id", id), 0);
  EXPECT_EQ(RowsOf(dir.path(), "entries", "session_id", id), 0);
}

// The guard is null in each case, so a lease check made first would answer ErrRuntimeLeaseLost;
// getting the path messages instead proves the order.
TEST(SessionDeletion, BadHandlesAreRefusedBeforeAnyLeaseWork) {
  SessionDir dir;
  const std::string d = dir.path();
  struct Case {
    std::string handle;
    std::string want;
  };
  // The first path starts with the folder's text but leaves it through "..", which a plain prefix
  // comparison would miss. The last one ends in ".db" and is caught only by the shared name
  // prefix.
  const Case cases[] = {
      {d + "/../x_abcdefgh.db",
       "session path " + d + "/../x_abcdefgh.db is outside session directory " + d},
      {"/elsewhere/x_abcdefgh.db",
       "session path /elsewhere/x_abcdefgh.db is outside session directory " + d},
      {d + "/x_abcdefgh.txt", "session path " + d + "/x_abcdefgh.txt is not a .db file"},
      {d + "/sessions.db",
       "refusing to delete shared SQLite database " + d + "/sessions.db as a session handle"},
      {d + "/sessions.db-wal.db", "refusing to delete shared SQLite database " + d +
                                      "/sessions.db-wal.db as a session handle"},
  };
  for (const Case& c : cases) {
    Status deleted = DeleteSessionWithMutation(c.handle, d, nullptr);
    ASSERT_FALSE(deleted) << c.handle;
    EXPECT_EQ(deleted.error().message(), c.want);
  }
  EXPECT_TRUE(std::filesystem::exists(dao::rootDBPath(d)));
}

TEST(SessionDeletion, OnlyTheSessionsOwnMutationLeaseOfThisDatabaseCounts) {
  SessionDir dir;
  SessionDir elsewhere;
  const std::string handle = NewSession(dir.path());
  const std::string id = sessionFileID(handle);
  const std::string other = sessionFileID(NewSession(dir.path()));
  // The same id exists in the second folder, so a lease taken there matches in session and purpose
  // and differs in its database.
  ASSERT_TRUE(
      DB(elsewhere.path())
          .Exec("INSERT INTO sessions (id, cwd, timestamp, version) VALUES (?, '/w', '2025', 3)",
                {id}));

  // Expects the lease error and also that the session row survived, since an error alone would not
  // show that nothing was deleted.
  auto check = [&](const lease::RuntimeLeaseGuard* guard, const std::string& what) {
    Status deleted = DeleteSessionWithMutation(handle, dir.path(), guard);
    ASSERT_FALSE(deleted) << what;
    EXPECT_TRUE(IsError(deleted.error(), lease::ErrRuntimeLeaseLost))
        << what << ": " << deleted.error().message();
    EXPECT_EQ(RowsOf(dir.path(), "sessions", "id", id), 1) << what;
  };
  check(nullptr, "no guard");
  {
    // Right session and folder, but an execution admission instead of a mutation lease. The block
    // releases the guard's scope before the next case acquires its own.
    auto admission = lease::AcquireExecutionAdmission(dir.path(), id);
    ASSERT_TRUE(admission);
    check(admission->get(), "admission");
  }
  {
    auto other_session = lease::AcquireMutation(dir.path(), other);
    ASSERT_TRUE(other_session);
    check(other_session->get(), "another session");
  }
  {
    auto other_dir = lease::AcquireMutation(elsewhere.path(), id);
    ASSERT_TRUE(other_dir) << other_dir.error().message();
    check(other_dir->get(), "another folder");
  }
  {
    // A guard whose row another process has taken over since.
    auto mine = lease::AcquireMutation(dir.path(), id);
    ASSERT_TRUE(mine);
    // Only the stored row changes; the guard's binding still looks right. The precheck therefore
    // passes and the validation inside the transaction has to refuse.
    ASSERT_TRUE(DB(dir.path())
                    .Exec("UPDATE session_runtime_leases SET owner_instance_id = 'pid-1-other' "
                          "WHERE session_id = ?",
                          {id}));
    Status deleted = DeleteSessionWithMutation(handle, dir.path(), mine->get());
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(IsError(deleted.error(), lease::ErrRuntimeLeaseLost));
    // rfind with position 0 is a prefix test. The prefix tells the two refusals apart, as the
    // precheck returns the bare lease error.
    EXPECT_EQ(deleted.error().message().rfind("validate deletion lease for session " + id, 0), 0u)
        << deleted.error().message();
    EXPECT_EQ(RowsOf(dir.path(), "sessions", "id", id), 1);
  }
}

// The null check comes before any use of the id, so no database is needed.
TEST(SessionDeletion, DataDeletionNeedsATransaction) {
  Status deleted = deleteSessionDataTx(nullptr, "s1");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "delete session transaction is nil");
}

}  // namespace
}  // namespace quarn::session
