// The only file that talks to SQLite itself: connections, statements and transactions.
#include "internal/db/database.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <cstdlib>
#include <list>
#include <unordered_map>

#include "internal/db/busy.hpp"
#include "internal/db/connection.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/db/timings.hpp"
#include "internal/util/files.hpp"

namespace quarn::db {

namespace detail {

// Finished statements by SQL text, most recently returned first. A statement in use is not
// in here, so it is never handed to a second user.
struct StatementCache {
  std::list<std::unique_ptr<SQLite::Statement>> lru;
  // Keyed by each statement's own copy of its SQL, which lives as long as the entry.
  std::unordered_map<std::string_view, std::list<std::unique_ptr<SQLite::Statement>>::iterator>
      index;
  std::int64_t prepared = 0;
  std::int64_t reused = 0;
};

struct Connection::Handle {
  std::unique_ptr<SQLite::Database> db;
  StatementCache cache;  // after db: finalized before the connection closes
};

struct TxState {
  std::shared_ptr<Connection> conn;
  Connection::Lease lease;
  Context ctx;
  CancelRegistration interrupt;  // released before the lease
  bool read_only = false;
  bool restore_foreign_keys = false;
  bool done = false;
  int live_statements = 0;
};

}  // namespace detail

using detail::Connection;

namespace {

Error FromException(const SQLite::Exception& e) {
  const int code = e.getExtendedErrorCode() >= 0 ? e.getExtendedErrorCode() : e.getErrorCode();
  return SQLiteError(code < 0 ? kSQLiteError : code, e.what());
}

// The error of result code `rc` just returned by a call on `db`, with the handle's message
// ("no such table: x") when it describes that failure, else the code's generic text.
Error FromHandle(sqlite3* db, int rc) {
  const int extended = db ? sqlite3_extended_errcode(db) : rc;
  if (db == nullptr || (extended & 0xff) != (rc & 0xff)) return SQLiteError(rc, sqlite3_errstr(rc));
  return SQLiteError(extended, sqlite3_errmsg(db));
}

bool SynchronousFull() {
  const char* raw = std::getenv("QUARN_SQLITE_SYNCHRONOUS");
  if (raw == nullptr) return false;
  std::string_view v(raw);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (v.size() != 4) return false;
  std::string upper;
  for (char ch : v) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return upper == "FULL";
}

// Private state: the database file is created 0600 and kept so; SQLite gives its -wal and
// -shm files the database file's mode when it creates them. An existing file is only asked
// about, never opened: another connection of this process may hold fcntl locks on it, and
// closing any descriptor of the file would drop them all.
Status PreparePrivateFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(ErrnoError("open", path, errno));
    // No one holds a file that is not there yet, so this close drops nobody's lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      return Fail(ErrnoError("open", path, errno));
    }
  } else {
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
      return Fail(ErrnoError("open", path, errno));
    }
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
      (void)::chmod(path.c_str(), st.st_mode & 0700);
    }
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path + suffix;
    if (::stat(side.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
      (void)::chmod(side.c_str(), st.st_mode & 0700);
    }
  }
  return Ok();
}

// SQLite's unix VFS syncs the directory at the first sync of every log file it opens with
// the create flag, and it always passes that flag, not knowing whether the file was there.
// Our closes keep the log, so nearly every start finds one: opened without the flag, the
// directory sync is left to the start that created the file, and a close-time checkpoint
// syncs two files instead of three.
int OpenKeepingLogEntry(sqlite3_vfs* self, const char* name, sqlite3_file* file, int flags,
                        int* out_flags) {
  auto* base = static_cast<sqlite3_vfs*>(self->pAppData);
  if (name != nullptr && (flags & SQLITE_OPEN_WAL) && (flags & SQLITE_OPEN_CREATE)) {
    struct stat st {};
    if (::stat(name, &st) == 0 && S_ISREG(st.st_mode)) {
      const int rc = base->xOpen(base, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags);
      // Removed since the stat: opened below as SQLite asked, directory sync included.
      if (rc == SQLITE_OK) return rc;
    }
  }
  return base->xOpen(base, name, file, flags, out_flags);
}

// Library-wide settings, which hold only when made before the library's first use: each
// connection's page cache then takes pages as it reads them. By default its first read
// allocates and touches twenty at once, most of which a short-lived process never uses.
// Set when SQLite, opening a file on this thread, had to rebuild the log's index from frames
// that no process had copied into the file: its last user ended without a clean close.
thread_local bool t_log_recovered = false;

void OnLibraryLog(void*, int code, const char*) {
  if (code == SQLITE_NOTICE_RECOVER_WAL) t_log_recovered = true;
}

bool IsCorruption(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void ConfigureLibraryOnce() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    (void)sqlite3_config(SQLITE_CONFIG_LOG, OnLibraryLog, nullptr);
    return true;
  }();
  (void)configured;
}

// Made before anything else in the process can start the library (which freezes them).
[[maybe_unused]] const bool kLibraryConfigured = (ConfigureLibraryOnce(), true);

// The default VFS with the open above; registered once, never made the default. The other
// methods are the default's own: of them only its open reads the VFS's app data.
const char* DefaultVfsName() {
  static const char* name = [] {
    static sqlite3_vfs vfs;
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return static_cast<const char*>(nullptr);
    vfs = *base;
    vfs.pNext = nullptr;
    vfs.zName = "quarn-unix";
    vfs.pAppData = base;
    vfs.xOpen = OpenKeepingLogEntry;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return static_cast<const char*>(nullptr);
    return vfs.zName;
  }();
  return name;
}

Status ExecOn(sqlite3* db, std::string_view sql) {
  const std::string text(sql);
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(FromHandle(db, rc));
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Connection

namespace detail {

bool TakeLogRecoveryOnThisThread() { return std::exchange(t_log_recovered, false); }

Connection::Connection(std::string path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}

Connection::~Connection() = default;

Result<std::shared_ptr<Connection>> Connection::Open(const std::string& path,
                                                     const ConnectionSettings& settings) {
  ConfigureLibraryOnce();
  const Timings timings = CurrentTimings();
  if (!settings.read_only) QUARN_TRY(PreparePrivateFile(path));
  auto handle = std::make_unique<Handle>();
  const int flags =
      settings.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  std::string vfs = detail::Vfs();
  if (const char* keeping = DefaultVfsName(); vfs.empty() && keeping != nullptr) vfs = keeping;
  try {
    handle->db = std::make_unique<SQLite::Database>(path, flags | SQLITE_OPEN_FULLMUTEX,
                                                    static_cast<int>(timings.busy_timeout.count()),
                                                    vfs);
  } catch (const SQLite::Exception& e) {
    return Fail(FromException(e));
  }
  sqlite3* db = handle->db->getHandle();
  sqlite3_extended_result_codes(db, 1);
  if (!settings.read_only) {
    // A double-quoted token is always an identifier, in data and schema statements alike.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    // Our close runs its own passive checkpoint first; SQLite's second one would delete the
    // WAL file, which the next start then creates again and syncs its directory for.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (settings.foreign_keys) QUARN_TRY(ExecOn(db, "PRAGMA foreign_keys = ON"));
    QUARN_TRY(ExecOn(
        db, SynchronousFull() ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL"));
  }
  return std::shared_ptr<Connection>(new Connection(path, std::move(handle)));
}

Connection::Lease& Connection::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

void Connection::Lease::Release() {
  if (conn_ != nullptr) std::exchange(conn_, nullptr)->ReleaseLease();
}

void Connection::ReleaseLease() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    ++hold_count_;
    hold_duration_ += now - held_since_;
    in_use_ = false;
    owner_ = {};
  }
  // One waiter takes the connection (a woken waiter always takes a free one); waking them
  // all had every waiter of a busy database fight for it on each release.
  cv_.notify_one();
}

Result<Connection::Lease> Connection::Acquire(const Context& ctx) {
  if (ctx.IsDone()) return Fail(ContextError(ctx));
  std::unique_lock lock(mu_);
  if (closed_) return Fail(kConnectionClosed);
  if (!in_use_) {
    in_use_ = true;
    owner_ = std::this_thread::get_id();
    held_since_ = std::chrono::steady_clock::now();
    return Lease(this);
  }
  if (owner_ == std::this_thread::get_id()) return Fail(kConnectionBusyOnThisThread);
  // Wait for the holder; a context that ends wakes us through its callback.
  const auto started = std::chrono::steady_clock::now();
  lock.unlock();
  CancelRegistration wake = ctx.OnCancel([this] {
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  lock.lock();
  cv_.wait(lock, [&] { return !in_use_ || closed_ || ctx.IsDone(); });
  ++wait_count_;
  wait_duration_ += std::chrono::steady_clock::now() - started;
  Result<Lease> out = Fail(kConnectionClosed);
  if (closed_) {
    out = Fail(kConnectionClosed);
  } else if (!in_use_) {
    in_use_ = true;
    owner_ = std::this_thread::get_id();
    held_since_ = std::chrono::steady_clock::now();
    out = Lease(this);
  } else {
    out = Fail(ContextError(ctx));
  }
  lock.unlock();
  wake.Release();
  return out;
}

Status Connection::ExecHeld(const Lease& lease, std::string_view sql) {
  assert(lease.connection() == this && "ExecHeld needs this connection's lease");
  (void)lease;
  if (!handle_ || !handle_->db) return Fail(kConnectionClosed);
  Status done = ExecOn(handle_->db->getHandle(), sql);
  if (!done && IsCorruption(SQLiteErrorCode(done.error()).value_or(0))) NoteCorruption();
  return done;
}

bool Connection::SetForeignKeysHeld(const Lease& lease, bool on) {
  assert(lease.connection() == this && "SetForeignKeysHeld needs this connection's lease");
  (void)lease;
  if (!handle_ || !handle_->db) return false;
  sqlite3* db = handle_->db->getHandle();
  int was = 0;
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &was);
  int now = 0;
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, on ? 1 : 0, &now);
  return was != 0;
}

bool Connection::AutocommitHeld(const Lease& lease) const {
  assert(lease.connection() == this && "AutocommitHeld needs this connection's lease");
  (void)lease;
  return !handle_ || !handle_->db || sqlite3_get_autocommit(handle_->db->getHandle()) != 0;
}

Status Connection::CloseHeld(Lease& lease) {
  assert(lease.connection() == this && "CloseHeld needs this connection's lease");
  std::unique_ptr<Handle> handle;
  {
    std::lock_guard guard(handle_mu_);
    handle = std::move(handle_);
  }
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Every Statement holds a lease or lives inside a transaction that holds one, so no
  // statement of ours is left; SQLite finalizes its own (those of virtual tables) on close.
  handle.reset();
  lease.Release();
  cv_.notify_all();
  return Ok();
}

void Connection::Interrupt() {
  std::lock_guard guard(handle_mu_);
  if (handle_ && handle_->db) sqlite3_interrupt(handle_->db->getHandle());
}

PoolCounters Connection::Pool() const {
  std::lock_guard lock(mu_);
  return {.open = !closed_,
          .in_use = in_use_,
          .wait_count = wait_count_,
          .wait_duration = wait_duration_,
          .hold_count = hold_count_,
          .hold_duration = hold_duration_};
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Statement

struct Statement::Impl {
  // Destroyed in reverse order: the interrupt callback first, then the statement, then the
  // statement's own lease of the connection.
  std::shared_ptr<Connection> conn;
  Connection::Lease lease;        // held when the statement was prepared on a Database
  detail::TxState* tx = nullptr;  // set when prepared on a transaction
  std::unique_ptr<SQLite::Statement> stmt;
  sqlite3* db = nullptr;
  std::optional<Context> ctx;  // the statement's own context, when one was given
  CancelRegistration interrupt;
  bool watching = false;  // interrupt registered for ctx
  bool done = false;

  static Statement Wrap(std::unique_ptr<Impl> impl) { return Statement(std::move(impl)); }

  ~Impl() {
    interrupt.Release();
    if (stmt) {
      if (tx != nullptr && !tx->done) {
        conn->ReturnStatementHeld(tx->lease, std::move(stmt));
      } else if (tx == nullptr && lease.held()) {
        conn->ReturnStatementHeld(lease, std::move(stmt));
      }
    }
    stmt.reset();
    if (tx != nullptr) --tx->live_statements;
  }
};

Statement::Statement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;

Status Statement::Bind(int index, const Value& value) {
  SQLite::Statement& st = *impl_->stmt;
  try {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            st.bind(index);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            st.bind(index, v);
          } else if constexpr (std::is_same_v<T, double>) {
            st.bind(index, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            st.bind(index, v);
          } else {
            st.bind(index, static_cast<const void*>(v.bytes.data()),
                    static_cast<int>(v.bytes.size()));
          }
        },
        value.storage());
  } catch (const SQLite::Exception& e) {
    return Fail(FromException(e));
  }
  return Ok();
}

Status Statement::BindTextNoCopy(int index, const std::string& text) {
  try {
    impl_->stmt->bindNoCopy(index, text);
  } catch (const SQLite::Exception& e) {
    return Fail(FromException(e));
  }
  return Ok();
}

Status Statement::BindBlobNoCopy(int index, const std::string& bytes) {
  try {
    impl_->stmt->bindNoCopy(index, static_cast<const void*>(bytes.data()),
                            static_cast<int>(bytes.size()));
  } catch (const SQLite::Exception& e) {
    return Fail(FromException(e));
  }
  return Ok();
}

Status Statement::BindInt(int index, std::int64_t value) {
  try {
    impl_->stmt->bind(index, value);
  } catch (const SQLite::Exception& e) {
    return Fail(FromException(e));
  }
  return Ok();
}

Status Statement::BindDouble(int index, double value) {
  try {
    impl_->stmt->bind(index, value);
  } catch (const SQLite::Exception& e) {
    return Fail(FromException(e));
  }
  return Ok();
}

Status Statement::BindAll(std::span<const Value> values) {
  int index = 1;
  for (const Value& v : values) QUARN_TRY(Bind(index++, v));
  return Ok();
}

Result<bool> Statement::Step() {
  Impl& s = *impl_;
  if (s.tx != nullptr) {
    if (s.tx->done) return Fail(kTxDone);
    if (s.tx->ctx.IsDone()) return Fail(ContextError(s.tx->ctx));
  }
  if (s.ctx) {
    if (s.ctx->IsDone()) return Fail(ContextError(*s.ctx));
    if (!s.watching) {
      Connection* conn = s.conn.get();
      s.interrupt = s.ctx->OnCancel([conn] { conn->Interrupt(); });
      s.watching = true;
    }
  }
  if (s.done) return false;
  const int rc = s.stmt->tryExecuteStep();
  if (rc == SQLITE_ROW) return true;
  s.done = true;
  if (rc == SQLITE_DONE) return false;
  if ((rc & 0xff) == SQLITE_INTERRUPT) {
    if (s.ctx && s.ctx->IsDone()) return Fail(ContextError(*s.ctx));
    if (s.tx != nullptr && s.tx->ctx.IsDone()) return Fail(ContextError(s.tx->ctx));
  }
  if (IsCorruption(rc)) s.conn->NoteCorruption();
  Error err = FromHandle(s.db, rc);
  (void)s.stmt->tryReset();
  return Fail(std::move(err));
}

Result<ExecResult> Statement::Exec() {
  while (QUARN_TRY(Step())) {
  }
  return ExecResult{.rows_affected = sqlite3_changes64(impl_->db),
                    .last_insert_id = sqlite3_last_insert_rowid(impl_->db)};
}

Status Statement::Reset() {
  Impl& s = *impl_;
  (void)s.stmt->tryReset();
  try {
    s.stmt->clearBindings();
  } catch (const SQLite::Exception& e) {
    return Fail(FromException(e));
  }
  s.done = false;
  return Ok();
}

int Statement::ColumnCount() const { return impl_->stmt->getColumnCount(); }

std::string Statement::ColumnName(int column) const {
  try {
    return impl_->stmt->getColumnName(column);
  } catch (const SQLite::Exception&) {
    assert(false && "column index out of range");
    return {};
  }
}

// Reading a column that does not exist, or without a row, is a bug of the caller: asserted,
// and read as NULL in release builds.
namespace {
template <class T, class F>
T ReadColumn(const SQLite::Statement& st, int column, F read) {
  try {
    return read(st.getColumn(column));
  } catch (const SQLite::Exception&) {
    assert(false && "column read without a row or out of range");
    return T{};
  }
}
}  // namespace

bool Statement::IsBlob(int column) const {
  return ReadColumn<bool>(*impl_->stmt, column, [](const SQLite::Column& c) { return c.isBlob(); });
}

bool Statement::IsNull(int column) const {
  return ReadColumn<bool>(*impl_->stmt, column, [](const SQLite::Column& c) { return c.isNull(); });
}

std::int64_t Statement::Int(int column) const {
  return ReadColumn<std::int64_t>(*impl_->stmt, column,
                                  [](const SQLite::Column& c) { return c.getInt64(); });
}

double Statement::Double(int column) const {
  return ReadColumn<double>(*impl_->stmt, column,
                            [](const SQLite::Column& c) { return c.getDouble(); });
}

std::string Statement::Text(int column) const {
  return ReadColumn<std::string>(*impl_->stmt, column, [](const SQLite::Column& c) {
    return c.isNull() ? std::string() : c.getString();
  });
}

std::string_view Statement::TextView(int column) const {
  return ReadColumn<std::string_view>(*impl_->stmt, column, [](const SQLite::Column& c) {
    if (c.isNull()) return std::string_view();
    const char* text = c.getText();  // before the size: it makes the text form
    return std::string_view(text, static_cast<std::size_t>(c.getBytes()));
  });
}

std::optional<std::int64_t> Statement::OptInt(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Int(column);
}

std::optional<std::string> Statement::OptText(int column) const {
  if (IsNull(column)) return std::nullopt;
  return Text(column);
}

// ---------------------------------------------------------------------------------------
// Executor helpers

Result<ExecResult> Executor::Exec(std::string_view sql, std::initializer_list<Value> params) {
  Statement st = QUARN_TRY(Prepare(sql));
  QUARN_TRY(st.BindAll(std::span<const Value>(params.begin(), params.size())));
  return st.Exec();
}

Result<ExecResult> Executor::Exec(const Context& ctx, std::string_view sql,
                                  std::initializer_list<Value> params) {
  Statement st = QUARN_TRY(Prepare(ctx, sql));
  QUARN_TRY(st.BindAll(std::span<const Value>(params.begin(), params.size())));
  return st.Exec();
}

Result<Statement> Executor::Query(std::string_view sql, std::initializer_list<Value> params) {
  Statement st = QUARN_TRY(Prepare(sql));
  QUARN_TRY(st.BindAll(std::span<const Value>(params.begin(), params.size())));
  return st;
}

Result<Statement> Executor::Query(const Context& ctx, std::string_view sql,
                                  std::initializer_list<Value> params) {
  Statement st = QUARN_TRY(Prepare(ctx, sql));
  QUARN_TRY(st.BindAll(std::span<const Value>(params.begin(), params.size())));
  return st;
}

Result<std::int64_t> Executor::QueryInt(std::string_view sql, std::initializer_list<Value> params) {
  Statement st = QUARN_TRY(Query(sql, params));
  if (!QUARN_TRY(st.Step())) return Fail(ErrNoRows);
  return st.Int(0);
}

Result<std::string> Executor::QueryText(std::string_view sql, std::initializer_list<Value> params) {
  Statement st = QUARN_TRY(Query(sql, params));
  if (!QUARN_TRY(st.Step())) return Fail(ErrNoRows);
  return st.Text(0);
}

// ---------------------------------------------------------------------------------------
// Database

namespace {
const std::string kNoPath;
}

const std::string& Database::path() const { return conn_ ? conn_->path() : kNoPath; }

Status Database::Close() {
  if (managed_ || !conn_) return Ok();
  Connection::Lease lease = QUARN_TRY(conn_->Acquire(Context::Background()));
  return conn_->CloseHeld(lease);
}

Result<Statement> Database::PrepareWith(const Context* ctx, std::string_view sql) {
  if (!conn_) return Fail(kConnectionRequired);
  Connection::Lease lease = QUARN_TRY(conn_->Acquire(ctx ? *ctx : Context::Background()));
  Result<Statement> st = conn_->PrepareHeld(lease, sql);
  if (!st) return st;
  st->impl_->lease = std::move(lease);
  if (ctx) st->impl_->ctx = *ctx;
  return st;
}

Status Database::ExecScript(std::string_view script) {
  if (!conn_) return Fail(kConnectionRequired);
  Connection::Lease lease = QUARN_TRY(conn_->Acquire(Context::Background()));
  return conn_->ExecHeld(lease, script);
}

Result<Tx> Database::Begin() { return BeginTx(Context::Background()); }

Result<Tx> Database::BeginTx(const Context& ctx, TxOptions options) {
  if (!conn_) return Fail(kConnectionRequired);
  std::unique_ptr<detail::TxState> state;
  QUARN_TRY(retryBusy(ctx, [&]() -> Status {
    Connection::Lease lease = QUARN_TRY(conn_->Acquire(ctx));
    const bool restore = options.unchecked_references && conn_->SetForeignKeysHeld(lease, false);
    if (Status begun =
            conn_->ExecCachedHeld(lease, options.read_only ? "BEGIN" : "BEGIN IMMEDIATE");
        !begun) {
      if (restore) (void)conn_->SetForeignKeysHeld(lease, true);
      return begun;
    }
    state = std::make_unique<detail::TxState>();
    state->conn = conn_;
    state->lease = std::move(lease);
    state->ctx = ctx;
    state->read_only = options.read_only;
    state->restore_foreign_keys = restore;
    return Ok();
  }));
  Connection* conn = conn_.get();
  state->interrupt = ctx.OnCancel([conn] { conn->Interrupt(); });
  return Tx(std::move(state));
}

Status Database::RunInTx(const Context& ctx, TxOptions options,
                         const std::function<Status(const Context&, Tx&)>& fn) {
  Tx tx = QUARN_TRY(BeginTx(ctx, options));
  Status result = Ok();
  try {
    result = fn(ctx, tx);
  } catch (...) {
    (void)tx.Rollback();
    throw;
  }
  if (!result) {
    (void)tx.Rollback();
    return result;
  }
  return tx.Commit();
}

namespace detail {

Result<Statement> Connection::PrepareHeld(const Lease& lease, std::string_view sql) {
  auto impl = std::make_unique<Statement::Impl>();
  impl->stmt = QUARN_TRY(TakeStatementHeld(lease, sql));
  impl->conn = shared_from_this();
  impl->db = handle_->db->getHandle();
  return Statement::Impl::Wrap(std::move(impl));
}

Result<std::unique_ptr<SQLite::Statement>> Connection::TakeStatementHeld(const Lease& lease,
                                                                         std::string_view sql) {
  assert(lease.connection() == this && "TakeStatementHeld needs this connection's lease");
  (void)lease;
  if (!handle_ || !handle_->db) return Fail(kConnectionClosed);
  StatementCache& cache = handle_->cache;
  if (auto it = cache.index.find(sql); it != cache.index.end()) {
    auto node = it->second;
    cache.index.erase(it);
    std::unique_ptr<SQLite::Statement> stmt = std::move(*node);
    cache.lru.erase(node);
    ++cache.reused;
    return stmt;
  }
  try {
    auto stmt = std::make_unique<SQLite::Statement>(*handle_->db, std::string(sql));
    ++cache.prepared;
    return stmt;
  } catch (const SQLite::Exception& e) {
    return Fail(FromException(e));
  }
}

void Connection::ReturnStatementHeld(const Lease& lease, std::unique_ptr<SQLite::Statement> stmt) {
  assert(lease.connection() == this && "ReturnStatementHeld needs this connection's lease");
  (void)lease;
  if (!stmt || !handle_ || !handle_->db) return;
  // A statement left mid-way (abandoned rows, an error, an interrupt) would keep its read
  // open and count as running, so SQLite would carry an interrupt over to the next one.
  (void)stmt->tryReset();
  try {
    stmt->clearBindings();
  } catch (const SQLite::Exception&) {
    return;
  }
  StatementCache& cache = handle_->cache;
  // Nested use of one SQL text leaves two; one is enough.
  if (cache.index.contains(stmt->getQuery())) return;
  cache.lru.push_front(std::move(stmt));
  cache.index.emplace(cache.lru.front()->getQuery(), cache.lru.begin());
  if (cache.lru.size() > kStatementCacheCapacity) {
    cache.index.erase(cache.lru.back()->getQuery());
    cache.lru.pop_back();
  }
}

Status Connection::ExecCachedHeld(const Lease& lease, std::string_view sql) {
  std::unique_ptr<SQLite::Statement> stmt = QUARN_TRY(TakeStatementHeld(lease, sql));
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = stmt->tryExecuteStep();
  Status result = Ok();
  if (rc != SQLITE_DONE) {
    if (IsCorruption(rc)) NoteCorruption();
    result = Fail(FromHandle(handle_->db->getHandle(), rc));
  }
  ReturnStatementHeld(lease, std::move(stmt));
  return result;
}

StatementCacheCounters Connection::StatementCacheHeld(const Lease& lease) const {
  assert(lease.connection() == this && "StatementCacheHeld needs this connection's lease");
  (void)lease;
  if (!handle_) return {};
  return {.prepared = handle_->cache.prepared,
          .reused = handle_->cache.reused,
          .cached = handle_->cache.lru.size()};
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Tx

Tx::Tx(std::unique_ptr<detail::TxState> state) : state_(std::move(state)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->done) (void)Rollback();
    state_ = std::move(other.state_);
  }
  return *this;
}

Tx::~Tx() {
  if (state_ && !state_->done) (void)Rollback();
}

const Context& Tx::context() const { return state_->ctx; }
bool Tx::done() const { return !state_ || state_->done; }

namespace {
void EndTx(detail::TxState& s) {
  assert(s.live_statements == 0 && "a Statement outlived its transaction");
  s.done = true;
  if (s.restore_foreign_keys) (void)s.conn->SetForeignKeysHeld(s.lease, true);
  s.lease.Release();
}
}  // namespace

Status Tx::Commit() {
  if (!state_ || state_->done) return Fail(kTxDone);
  detail::TxState& s = *state_;
  s.interrupt.Release();
  if (s.ctx.IsDone()) {
    if (!s.conn->AutocommitHeld(s.lease)) (void)s.conn->ExecCachedHeld(s.lease, "ROLLBACK");
    EndTx(s);
    return Fail(ContextError(s.ctx));
  }
  Status result = s.conn->ExecCachedHeld(s.lease, "COMMIT");
  if (!result && !s.conn->AutocommitHeld(s.lease))
    (void)s.conn->ExecCachedHeld(s.lease, "ROLLBACK");
  EndTx(s);
  return result;
}

Status Tx::Rollback() {
  if (!state_ || state_->done) return Ok();
  detail::TxState& s = *state_;
  s.interrupt.Release();
  Status result = Ok();
  // An interrupted or failed statement may have ended the transaction already.
  if (!s.conn->AutocommitHeld(s.lease)) result = s.conn->ExecCachedHeld(s.lease, "ROLLBACK");
  EndTx(s);
  return result;
}

Result<Statement> Tx::PrepareWith(const Context* ctx, std::string_view sql) {
  if (!state_ || state_->done) return Fail(kTxDone);
  detail::TxState& s = *state_;
  if (s.ctx.IsDone()) return Fail(ContextError(s.ctx));
  Result<Statement> st = s.conn->PrepareHeld(s.lease, sql);
  if (!st) return st;
  st->impl_->tx = &s;
  ++s.live_statements;
  if (ctx) st->impl_->ctx = *ctx;
  return st;
}

Status Tx::ExecScript(std::string_view script) {
  if (!state_ || state_->done) return Fail(kTxDone);
  detail::TxState& s = *state_;
  if (s.ctx.IsDone()) return Fail(ContextError(s.ctx));
  return s.conn->ExecHeld(s.lease, script);
}

}  // namespace quarn::db
