/*
 * Gives each test its own database by copying a file that holds only the schema, then seeds and
 * reads rows through SQL. Constructing the first fixture builds that template, and later fixtures
 * reuse it. The helpers open the test's folder through the same DAO call as the code under test,
 * so both work on one database.
 */
#include "internal/session/store_fixture.hpp"

#include <filesystem>
#include <memory>

#include "internal/dao/sessions_db.hpp"

namespace quarn::session::testing {
namespace {

namespace fs = std::filesystem;

// The schema is made once per binary, on first use, and copied for each test; the folder
// goes when the binary's tests end.
class TemplateDatabaseEnvironment : public ::testing::Environment {
 public:
  const fs::path& Path() {
    // dir_ doubles as the "already built" flag. Nothing locks it, so fixtures have to be
    // constructed on one thread.
    if (!dir_) {
      dir_ = std::make_unique<testsupport::TempDir>();
      const std::string folder = dir_->path().string();
      EXPECT_TRUE(dao::OpenRootDB(folder));
      // Closed before the first copy, because SQLite can keep recent writes in side files that
      // copying the main file would miss.
      EXPECT_TRUE(db::Close(dao::rootDBPath(folder)));
      path_ = dao::rootDBPath(folder);
    }
    return path_;
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<testsupport::TempDir> dir_;
  fs::path path_;
};

// GoogleTest owns the registered environment and deletes it, so this pointer must not be freed.
TemplateDatabaseEnvironment* const kTemplate = static_cast<TemplateDatabaseEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TemplateDatabaseEnvironment));

const fs::path& TemplateDatabase() { return kTemplate->Path(); }

}  // namespace

// The copy has to come before any open of this folder, as copy_file throws when the target already
// exists.
StoreTest::StoreTest() { fs::copy_file(TemplateDatabase(), dao::rootDBPath(Dir())); }

// The body runs before dir_ is destroyed, so the databases are closed while their folder still
// exists.
StoreTest::~StoreTest() { EXPECT_TRUE(dao::CloseDatabases()); }

db::Database StoreTest::DB() const {
  Result<db::Database> database = dao::OpenRootDB(Dir());
  EXPECT_TRUE(database) << database.error().message();
  return *database;
}

void StoreTest::AddSession(std::string_view id) const {
  Exec(
      "INSERT INTO sessions (id, cwd, timestamp, version) VALUES (?, '/work', "
      "'2025-01-01T00:00:00Z', 3)",
      {id});
  Exec(
      "INSERT INTO entries (session_id, id, type, parent_id, timestamp, data) VALUES "
      "(?, ?, 'session', NULL, '2025-01-01T00:00:00Z', '{}')",
      {id, std::string(id) + "-header"});
}

void StoreTest::AddForeignLease(std::string_view session_id) const {
  Exec(
      "INSERT INTO session_runtime_leases (session_id, owner_instance_id, owner_pid, "
      "owner_kind, lease_token_hash, epoch, run_id, purpose, state, acquired_at, heartbeat_at, "
      "expires_at, updated_at) VALUES (?, 'pid-1-other', 1, 'process', 'hash', 1, '', "
      "'admission', 'active', 1, 1, 4102444800, 1)",
      {session_id});
}

void StoreTest::Exec(std::string_view sql, std::initializer_list<db::Value> params) const {
  db::Database database = DB();
  Result<db::ExecResult> done = database.Exec(sql, params);
  // A fatal assertion leaves only this helper: after a failed first insert, AddSession still runs
  // its second one.
  ASSERT_TRUE(done) << sql << ": " << done.error().message();
}

std::string StoreTest::Text(std::string_view sql, std::initializer_list<db::Value> params) const {
  db::Database database = DB();
  Result<db::Statement> st = database.Query(sql, params);
  EXPECT_TRUE(st) << sql << ": " << st.error().message();
  if (!st) return "";
  Result<bool> row = st->Step();
  EXPECT_TRUE(row) << sql;
  if (!row || !*row) return "";
  if (st->IsNull(0)) return "<null>";
  return st->Text(0);
}

// Yields -1 when the query fails or there is no row, which a COUNT(*) can't return.
std::int64_t StoreTest::Int(std::string_view sql, std::initializer_list<db::Value> params) const {
  db::Database database = DB();
  Result<db::Statement> st = database.Query(sql, params);
  EXPECT_TRUE(st) << sql << ": " << st.error().message();
  if (!st) return -1;
  Result<bool> row = st->Step();
  if (!row || !*row) return -1;
  return st->Int(0);
}

}  // namespace quarn::session::testing
