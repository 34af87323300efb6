// Errors that come from SQLite: their result codes, and the tests callers make on them.
#pragma once

#include <optional>
#include <string>

#include "internal/util/error.hpp"

namespace quarn::db {

/// The error of a single-row read that found no row.
inline const ErrorKind ErrNoRows{"no rows in result set"};

/// SQLite's primary result codes that callers test for (the low 8 bits of an extended code).
inline constexpr int kSQLiteError = 1;
inline constexpr int kSQLiteBusy = 5;
inline constexpr int kSQLiteLocked = 6;
inline constexpr int kSQLiteNoMem = 7;
inline constexpr int kSQLiteReadOnly = 8;
inline constexpr int kSQLiteInterrupt = 9;
inline constexpr int kSQLiteIOErr = 10;
inline constexpr int kSQLiteCorrupt = 11;
inline constexpr int kSQLiteFull = 13;
inline constexpr int kSQLiteCantOpen = 14;
inline constexpr int kSQLiteSchema = 17;
inline constexpr int kSQLiteConstraint = 19;
inline constexpr int kSQLiteMismatch = 20;

/// The payload an error made from a SQLite failure carries: the extended result code.
struct SQLiteCode {
  int extended = 0;
  int primary() const { return extended & 0xff; }
};

/// An error with SQLite's message as its text ("database is locked") carrying `extended_code`.
Error SQLiteError(int extended_code, std::string message);

/// The extended result code of the first error in `err`'s cause chain (depth first) that
/// carries one; nothing when none does (a cancelled context, for example).
std::optional<int> SQLiteErrorCode(const Error& err);

/// SQLITE_BUSY or SQLITE_LOCKED, extended codes included (SQLITE_BUSY_SNAPSHOT).
bool isSQLiteBusy(const Error& err);
/// SQLITE_READONLY and its extended codes (SQLITE_READONLY_DBMOVED).
bool isSQLiteReadOnly(const Error& err);
/// SQLITE_FULL: the file system (or the database's page limit) has no room for a write.
bool isSQLiteFull(const Error& err);

}  // namespace quarn::db
