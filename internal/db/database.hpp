// The data-access handles every storage area builds on: a Database (one cached connection to a
// SQLite file), the transactions begun on it, and the prepared statements of both. SQL text is
// always constant; values are bound.
//
// One connection per file and process: every statement on a Database takes the connection for
// as long as the Statement object lives, and a transaction takes it from BEGIN to COMMIT or
// ROLLBACK. Code inside a transaction passes the Tx on and runs every statement through it; a
// statement on the Database from the thread that holds the transaction fails at once with
// kConnectionBusyOnThisThread instead of waiting for itself.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::db {

namespace detail {
class Connection;
struct TxState;
}  // namespace detail

/// A Database without a connection was used.
inline const ErrorKind kConnectionRequired{"sqlite connection is required"};
/// The connection was closed (by Close, CloseAll or a reset) after this handle was taken.
inline const ErrorKind kConnectionClosed{"sqlite connection is closed"};
/// The calling thread already holds the connection in a transaction or a live Statement.
inline const ErrorKind kConnectionBusyOnThisThread{
    "sqlite connection is already held by this thread; run the statement through its "
    "transaction"};
/// Commit, Rollback or a statement on a transaction that has ended.
inline const ErrorKind kTxDone{"transaction has already been committed or rolled back"};

/// Bytes bound as a BLOB (a std::string binds as TEXT).
struct Blob {
  std::string bytes;
};

/// One bound parameter: NULL, an integer, a float, text or a blob.
class Value {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

  Value() = default;
  Value(std::nullptr_t) {}                        // NOLINT: implicit
  Value(std::nullopt_t) {}                        // NOLINT
  Value(bool v) : v_(std::int64_t{v ? 1 : 0}) {}  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T v) : v_(static_cast<std::int64_t>(v)) {}  // NOLINT
  Value(double v) : v_(v) {}                                                         // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}                                  // NOLINT
  Value(const char* v) : v_(std::string(v)) {}                                       // NOLINT
  Value(const std::string& v) : v_(v) {}                                             // NOLINT
  Value(std::string&& v) : v_(std::move(v)) {}                                       // NOLINT
  Value(Blob v) : v_(std::move(v)) {}                                                // NOLINT
  /// NULL when empty, else the value.
  template <class T>
  Value(const std::optional<T>& v) {  // NOLINT
    if (v) *this = Value(*v);
  }

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

/// What a statement that returns no rows did.
struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

/// A prepared statement, owned by the caller and used by one thread at a time. A Statement
/// prepared on a Database holds the file's connection until it is destroyed, so keep it
/// short-lived; one prepared on a Tx must be destroyed before the Tx ends.
/// Column indexes start at 0, parameter indexes at 1, as in SQLite.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  /// Binds parameter `index` (1-based). Error: SQLite's ("column index out of range").
  [[nodiscard]] Status Bind(int index, const Value& value);
  /// Binds parameters 1..n in order.
  [[nodiscard]] Status BindAll(std::span<const Value> values);
  /// Binds text the statement does not copy: `text` must outlive the next Exec or Step. For
  /// statements run once per row of a large insert.
  [[nodiscard]] Status BindTextNoCopy(int index, const std::string& text);
  /// BindTextNoCopy for bytes bound as a BLOB.
  [[nodiscard]] Status BindBlobNoCopy(int index, const std::string& bytes);
  [[nodiscard]] Status BindInt(int index, std::int64_t value);
  [[nodiscard]] Status BindDouble(int index, double value);

  /// Runs to the next row: true when a row is ready to read, false when the statement is done.
  /// Errors: SQLite's (carrying its result code), or the context's when it ended (the
  /// statement is then interrupted).
  [[nodiscard]] Result<bool> Step();
  /// Steps to the end, ignoring rows.
  [[nodiscard]] Result<ExecResult> Exec();
  /// Rewinds for another run and clears the bindings.
  [[nodiscard]] Status Reset();

  // Reading the current row (only after Step returned true).
  int ColumnCount() const;
  std::string ColumnName(int column) const;
  bool IsNull(int column) const;
  bool IsBlob(int column) const;
  std::int64_t Int(int column) const;
  double Double(int column) const;
  /// Text (or a blob's bytes); NULL reads as "".
  std::string Text(int column) const;
  /// The same text in place, without a copy: valid until the next Step, Reset or the
  /// statement's end.
  std::string_view TextView(int column) const;
  std::optional<std::int64_t> OptInt(int column) const;
  std::optional<std::string> OptText(int column) const;

  struct Impl;

 private:
  friend class Database;
  friend class Tx;
  friend struct Impl;
  explicit Statement(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// What runs statements: a Database (each statement takes the connection) or a Tx (every
/// statement uses the connection the transaction holds). Data-access code takes an
/// Executor& so that it serves both.
class Executor {
 public:
  virtual ~Executor() = default;

  /// Prepares one statement. `ctx`, when given, interrupts it when it ends; in a transaction
  /// the transaction's context does so too.
  [[nodiscard]] Result<Statement> Prepare(std::string_view sql) {
    return PrepareWith(nullptr, sql);
  }
  [[nodiscard]] Result<Statement> Prepare(const Context& ctx, std::string_view sql) {
    return PrepareWith(&ctx, sql);
  }

  /// Prepares, binds `params` in order and steps to the end.
  [[nodiscard]] Result<ExecResult> Exec(std::string_view sql,
                                        std::initializer_list<Value> params = {});
  [[nodiscard]] Result<ExecResult> Exec(const Context& ctx, std::string_view sql,
                                        std::initializer_list<Value> params = {});
  /// Prepares and binds `params`; the caller steps through the rows.
  [[nodiscard]] Result<Statement> Query(std::string_view sql,
                                        std::initializer_list<Value> params = {});
  [[nodiscard]] Result<Statement> Query(const Context& ctx, std::string_view sql,
                                        std::initializer_list<Value> params = {});
  /// The first column of the first row as an integer or text; ErrNoRows without a row.
  [[nodiscard]] Result<std::int64_t> QueryInt(std::string_view sql,
                                              std::initializer_list<Value> params = {});
  [[nodiscard]] Result<std::string> QueryText(std::string_view sql,
                                              std::initializer_list<Value> params = {});
  /// Runs a script of several statements without parameters (a schema, for example).
  [[nodiscard]] virtual Status ExecScript(std::string_view script) = 0;

 protected:
  Executor() = default;
  Executor(const Executor&) = default;
  Executor& operator=(const Executor&) = default;
  virtual Result<Statement> PrepareWith(const Context* ctx, std::string_view sql) = 0;
};

struct TxOptions {
  /// A read-only transaction begins with a deferred BEGIN and takes no writer lock at its
  /// start; every other transaction begins with BEGIN IMMEDIATE.
  bool read_only = false;
  /// Foreign keys go unchecked until the transaction ends, when the connection's setting is
  /// restored: for a bulk load whose writer makes every reference itself, so that no row
  /// looks up the row it names. Cascades do not run either, so such a transaction only adds
  /// and updates rows.
  bool unchecked_references = false;
};

class Tx;

/// A handle of one connection. Cheap to copy; every copy refers to the same connection. A
/// managed handle (from the connection cache) leaves the connection to the cache, so Close
/// does nothing; an unmanaged one (OpenReadOnlyStandalone) is closed by its owner. A default
/// Database has no connection: its operations fail with kConnectionRequired. Safe to share
/// between threads.
class Database final : public Executor {
 public:
  Database() = default;

  bool valid() const { return conn_ != nullptr; }
  bool managed() const { return managed_; }
  /// The canonical path of the file; empty without a connection.
  const std::string& path() const;

  /// Closes an unmanaged handle's connection; does nothing for a managed one or without a
  /// connection.
  [[nodiscard]] Status Close();

  /// BeginTx with a background context and no options.
  [[nodiscard]] Result<Tx> Begin();
  /// Begins a transaction, retrying a busy begin with growing pauses (200 ms doubling to 2 s,
  /// at most 90 s in all). Errors: kConnectionRequired, the begin's last error (SQLite's busy
  /// error after the limit), or the context's error when it ends first.
  [[nodiscard]] Result<Tx> BeginTx(const Context& ctx, TxOptions options = {});
  /// Runs `fn` in a transaction: rolls back and returns fn's error when it fails (or throws),
  /// else commits and returns the commit's result. The begin's error is returned without
  /// calling fn.
  [[nodiscard]] Status RunInTx(const Context& ctx, TxOptions options,
                               const std::function<Status(const Context&, Tx&)>& fn);

  [[nodiscard]] Status ExecScript(std::string_view script) override;

  friend bool operator==(const Database& a, const Database& b) { return a.conn_ == b.conn_; }

  /// For the layer itself: a handle of `conn`.
  Database(std::shared_ptr<detail::Connection> conn, bool managed)
      : conn_(std::move(conn)), managed_(managed) {}
  const std::shared_ptr<detail::Connection>& connection() const { return conn_; }

 protected:
  Result<Statement> PrepareWith(const Context* ctx, std::string_view sql) override;

 private:
  std::shared_ptr<detail::Connection> conn_;
  bool managed_ = false;
};

/// An open transaction, owned by the caller and used by one thread at a time. It holds its
/// connection until Commit or Rollback; destroying an open Tx rolls it back. When its context
/// ends first, the running statement is interrupted, later statements fail with the
/// context's error and Commit rolls back and returns that error.
class Tx final : public Executor {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  /// Commits. A failed COMMIT that leaves the transaction open rolls it back; either way the
  /// commit's error is returned. kTxDone when the transaction has already ended.
  [[nodiscard]] Status Commit();
  /// Rolls back; does nothing when the transaction has already ended.
  Status Rollback();

  const Context& context() const;
  bool done() const;

  [[nodiscard]] Status ExecScript(std::string_view script) override;

 protected:
  Result<Statement> PrepareWith(const Context* ctx, std::string_view sql) override;

 private:
  friend class Database;
  explicit Tx(std::unique_ptr<detail::TxState> state);
  std::unique_ptr<detail::TxState> state_;
};

}  // namespace quarn::db
