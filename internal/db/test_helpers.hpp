// Helpers shared by the tests of this folder.
#pragma once

#include <SQLiteCpp/Database.h>

#include <string>
#include <vector>

#include "testsupport/child_process.hpp"

namespace quarn::db {

/// A second process that takes the writer lock of the file named by its first argument, says
/// "locked" and keeps the lock until its stdin ends.
inline constexpr const char* kHoldWriterLockRole = "hold-writer-lock";

inline const bool kHoldWriterLockRegistered =
    testsupport::RegisterChildRole(kHoldWriterLockRole, [](const std::vector<std::string>& args) {
      SQLite::Database db(args.at(0), SQLite::OPEN_READWRITE);
      db.exec("BEGIN IMMEDIATE");
      testsupport::ChildSay("locked");
      testsupport::ChildWaitForStdinEnd();
      db.exec("COMMIT");
      return 0;
    });

}  // namespace quarn::db
