// The lookup of one session log entry by id, which the run stores use to recognise an answer
// that a repeated finish writes again.
#pragma once

#include <string_view>

#include "internal/dao/conversation_turn_dao.hpp"
#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

/// Safe from any thread as the executors are.
class RunEntryDAO {
 public:
  /// The "entries" row with that id (ids are unique across the database), or db::ErrNoRows.
  [[nodiscard]] static Result<TurnEntryRow> Entry(const Context& ctx, db::Executor& ex,
                                                  std::string_view id);
};

}  // namespace quarn::dao
