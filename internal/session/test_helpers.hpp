// Helpers shared by the tests of this folder (included by *_test.cpp files only).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/dao/sessions_db.hpp"
#include "internal/db/database.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/session/session_test_env.hpp"

namespace quarn::session {

// Every test file that includes this header gets the binary's private environment before main.
inline const auto& kSessionTestEnv = testenv::Env();

/// The sessions database of `dir`.
inline db::Database DB(const std::string& dir) {
  auto db = dao::OpenRootDB(dir);
  EXPECT_TRUE(db) << db.error().message();
  return *db;
}

inline db::Database DB(const testenv::SessionDir& dir) { return DB(dir.path()); }

inline provider::Message User(std::string text) {
  return provider::NewUserMessage(std::move(text));
}

}  // namespace quarn::session
