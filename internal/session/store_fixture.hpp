// Test-only: a fresh sessions folder per test whose sessions.db is a copy of one database
// made once per test binary (creating the schema is slow under the sanitizers), with small
// helpers to seed and inspect rows through plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/db/database.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::session::testing {

class StoreTest : public ::testing::Test {
 protected:
  StoreTest();
  ~StoreTest() override;

  /// The sessions folder of this test.
  std::string Dir() const { return dir_.path().string(); }
  const testsupport::TempDir& Temp() const { return dir_; }
  /// The folder's cached database.
  db::Database DB() const;

  /// A "sessions" row (and its header entry).
  void AddSession(std::string_view id) const;
  /// A lease row of another process on the session.
  void AddForeignLease(std::string_view session_id) const;
  /// Runs a statement on the database; fails the test on error.
  void Exec(std::string_view sql, std::initializer_list<db::Value> params = {}) const;
  /// The first column of the first row ("" without a row; NULL reads as "<null>").
  std::string Text(std::string_view sql, std::initializer_list<db::Value> params = {}) const;
  std::int64_t Int(std::string_view sql, std::initializer_list<db::Value> params = {}) const;

 private:
  testsupport::TempDir dir_;
};

}  // namespace quarn::session::testing
