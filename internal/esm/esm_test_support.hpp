// A store over a real sessions database in a temporary folder, with a clock that moves a
// millisecond per reading so that every write has its own UpdatedAt.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "internal/dao/esm_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/esm/objective.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::esm::testing {

class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : store_(std::make_shared<Store>(dir_.path().string(), [this] {
          return Time::FromUnix(1760000000, ticks_.fetch_add(1) * 1000000 + 1);
        })) {}

  const Context& ctx() const { return ctx_; }
  Store& store() { return *store_; }
  std::string dir() const { return dir_.path().string(); }

  /// A fresh active objective of `session_id`.
  Objective MakeActive(const std::string& session_id, const std::string& text = "ship it") {
    ObjectiveResult created = store_->Create(ctx_, session_id, text);
    EXPECT_TRUE(created.ok()) << created.err->message();
    return *created.objective;
  }

  /// Writes `o` over its row as it is (UpdatedAt included).
  void Put(const Objective& o) {
    db::Database db = *dao::OpenRootDB(dir());
    quarn::Status saved = saveObjective(ctx_, db, o);
    ASSERT_TRUE(saved) << saved.error().message();
  }

  Objective Read(const std::string& session_id) {
    Result<Objective> o = store_->Get(ctx_, session_id);
    EXPECT_TRUE(o) << o.error().message();
    return o ? *o : Objective{};
  }

  /// An objective in `status` (created, then overwritten).
  Objective WithStatus(const std::string& session_id, const std::string& status) {
    Objective o = MakeActive(session_id);
    o.Status = status;
    Put(o);
    return Read(session_id);
  }

  testsupport::TempDir dir_;
  std::atomic<std::int64_t> ticks_{1};
  std::shared_ptr<Store> store_;
  Context ctx_ = Context::Background();
};

}  // namespace quarn::esm::testing
