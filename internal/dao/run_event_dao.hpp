// The general append of "session_run_events" and its reads. The run-lifecycle inserts that
// tolerate a repeated id are RunDAO::InsertEvent.
#pragma once

#include <string_view>
#include <vector>

#include "internal/dao/run_dao.hpp"
#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

/// Safe from any thread as the executors are.
class RunEventDAO {
 public:
  /// Plain insert without seq: a repeated id fails with the unique-constraint error. The
  /// seq SQLite assigned.
  [[nodiscard]] static Result<std::int64_t> Insert(const Context& ctx, db::Executor& ex,
                                                   const SessionRunEventRecord& row);
  /// The run's events in seq order.
  [[nodiscard]] static Result<std::vector<SessionRunEventRecord>> ListForRun(
      const Context& ctx, db::Executor& ex, std::string_view run_id);
  /// The session's events in seq order; only those of `event_type` when it is not empty.
  [[nodiscard]] static Result<std::vector<SessionRunEventRecord>> ListForSession(
      const Context& ctx, db::Executor& ex, std::string_view session_id,
      std::string_view event_type = {});
};

}  // namespace quarn::dao
