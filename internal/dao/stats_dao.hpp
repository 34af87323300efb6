// The usage-statistics rows of "request_stats": one per recorded model response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

/// One row of "request_stats"; the id is the database's.
struct StatsRecord {
  std::int64_t ID = 0;
  std::string Timestamp;                 // RFC 3339 with nanoseconds, the writer's local zone
  std::optional<std::string> SessionID;  // absent is stored as NULL
  std::string Provider;
  std::string Protocol;
  std::string Model;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t TotalTokens = 0;
  std::int64_t DurationMs = 0;
};

/// The statements of "request_stats". Safe from any thread as the executors are.
class StatsDAO {
 public:
  /// Inserts the record on `ex` (the recorder's transaction); a null record writes nothing.
  [[nodiscard]] static Status Insert(const Context& ctx, db::Executor& ex,
                                     const StatsRecord* record);
};

}  // namespace quarn::dao
