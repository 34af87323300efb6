// Helpers shared by the tests of this folder (included by *_test.cpp files only).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "internal/dao/runtime_lease_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/lease/bus.hpp"
#include "internal/session/session_test_env.hpp"

namespace quarn::session::lease {

// Every test file that includes this header gets the binary's private environment before main.
inline const auto& kLeaseTestEnv = testenv::Env();

/// A bus subscription for the life of the guard: a test that stops at a failed assertion must
/// not leave a callback behind that points at its own locals.
class ScopedSubscription {
 public:
  explicit ScopedSubscription(RuntimeLeaseCallback callback)
      : unsubscribe_(SubscribeRuntimeLeaseNotifications(std::move(callback))) {}
  ScopedSubscription(const ScopedSubscription&) = delete;
  ScopedSubscription& operator=(const ScopedSubscription&) = delete;
  ~ScopedSubscription() { unsubscribe_(); }

  /// Removes the subscriber now (the guard's end then does nothing more).
  void operator()() const { unsubscribe_(); }

 private:
  std::function<void()> unsubscribe_;
};

/// Runs `sql` on the sessions database of `dir`.
inline void Exec(const std::string& dir, const std::string& sql) {
  auto db = dao::OpenRootDB(dir);
  ASSERT_TRUE(db) << db.error().message();
  auto done = db->Exec(sql);
  ASSERT_TRUE(done) << done.error().message();
}

inline void AddSession(const std::string& dir, const std::string& id) {
  Exec(dir, "INSERT INTO sessions (id, cwd, timestamp, version) VALUES ('" + id +
                "', '/w', '2025-01-01T00:00:00Z', 3)");
}

inline void AddRun(const std::string& dir, const std::string& session, const std::string& run,
                   const std::string& status, const std::string& started = "2025-01-01T00:00:00Z") {
  Exec(dir, "INSERT INTO session_runs (id, session_id, status, started_at, updated_at) VALUES ('" +
                run + "', '" + session + "', '" + status + "', '" + started + "', '" + started +
                "')");
}

/// The lease row of `session`, or an empty record while there is none.
inline dao::RuntimeLeaseRecord Row(const std::string& dir, const std::string& session) {
  auto db = dao::OpenRootDB(dir);
  auto row = dao::RuntimeLeaseDAO::Find(Context::Background(), *db, session);
  return row ? *row : dao::RuntimeLeaseRecord{};
}

}  // namespace quarn::session::lease
