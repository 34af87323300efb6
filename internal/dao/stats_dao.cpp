/*
 * Writes one usage row with a single INSERT on the executor the caller passes, and neither begins
 * nor commits a transaction itself. The record's ID is ignored: the column list leaves id to the
 * database.
 */
#include "internal/dao/stats_dao.hpp"

namespace quarn::dao {

Status StatsDAO::Insert(const Context& ctx, db::Executor& ex, const StatsRecord* record) {
  if (record == nullptr) return Ok();
  QUARN_TRY(ex.Exec(ctx,
                    "INSERT INTO request_stats (timestamp,session_id,provider,protocol,model,"
                    "input_tokens,output_tokens,total_tokens,duration_ms) VALUES "
                    "(?,?,?,?,?,?,?,?,?)",
                    {record->Timestamp, db::Value(record->SessionID), record->Provider,
                     record->Protocol, record->Model, record->InputTokens, record->OutputTokens,
                     record->TotalTokens, record->DurationMs}));
  return Ok();
}

}  // namespace quarn::dao
