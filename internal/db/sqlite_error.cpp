/*
 * Attaches SQLite's extended result code to an error as its payload and classifies errors by the
 * primary code taken back out of it.
 */
#include "internal/db/sqlite_error.hpp"

namespace quarn::db {

Error SQLiteError(int extended_code, std::string message) {
  return Error(std::move(message)).WithPayload(SQLiteCode{extended_code});
}

std::optional<int> SQLiteErrorCode(const Error& err) {
  if (const SQLiteCode* code = err.As<SQLiteCode>()) return code->extended;
  return std::nullopt;
}

namespace {
// SQLITE_BUSY_SNAPSHOT, 517, gives 517 & 0xff = 5. An error without a code gives 0, which matches
// none of the tests below.
int PrimaryCode(const Error& err) {
  const std::optional<int> code = SQLiteErrorCode(err);
  return code ? (*code & 0xff) : 0;
}
}  // namespace

bool isSQLiteBusy(const Error& err) {
  const int code = PrimaryCode(err);
  return code == kSQLiteBusy || code == kSQLiteLocked;
}

bool isSQLiteReadOnly(const Error& err) { return PrimaryCode(err) == kSQLiteReadOnly; }

bool isSQLiteFull(const Error& err) { return PrimaryCode(err) == kSQLiteFull; }

}  // namespace quarn::db
