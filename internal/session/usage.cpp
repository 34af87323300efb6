// Usage rows and the manager's turn markers.
#include "internal/dao/sessions_db.hpp"
#include "internal/dao/stats_dao.hpp"
#include "internal/session/conversation_turns.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/rebuild_notices.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session {

// Picks the input count for the row from what the provider reported; null usage records nothing
// and still succeeds. The default is the sum of plain, cache-read and cache-write tokens.
Status Manager::RecordUsageFromProviderUsage(std::string_view provider_name,
                                             std::string_view protocol, std::string_view model,
                                             const provider::Usage* usage,
                                             std::int64_t duration_ms) {
  if (usage == nullptr) return Ok();
  std::int64_t input = usage->Input + usage->CacheRead + usage->CacheWrite;
  // The reported total replaces the sum only when it leaves at least one input token after the
  // output. Total 1000 with output 200 gives input 800, while total 150 with output 200 keeps the
  // summed parts.
  if (usage->TotalTokens >= 1 && usage->TotalTokens - usage->Output >= 1) {
    input = usage->TotalTokens - usage->Output;
  }
  // The stored total is input plus output, so the three columns agree even when the reported total
  // was passed over.
  return RecordUsage(provider_name, protocol, model, input, usage->Output, input + usage->Output,
                     duration_ms);
}

Status Manager::RecordUsage(std::string_view provider_name, std::string_view protocol,
                            std::string_view model, std::int64_t input_tokens,
                            std::int64_t output_tokens, std::int64_t total_tokens,
                            std::int64_t duration_ms) {
  // Everything the transaction needs is read first: the manager's lock is always taken before
  // a transaction begins, never inside one (an append holds it across its transaction).
  std::string session_id;
  std::string dir;
  {
    // The shared lock ends with this block, and the id and folder are copies, so nothing below
    // depends on the manager's state.
    std::shared_lock lock(mu_);
    if (header_) session_id = header_->ID;
    dir = sessionDirLocked();
    // Without a session folder the one holding the resolved database file is used.
    if (dir.empty()) dir = Dir(resolveDBPath(file_));
  }
  dao::StatsRecord record;
  record.Timestamp = FormatRFC3339Nano(Time::Now());
  record.SessionID = session_id;
  record.Provider = std::string(provider_name);
  record.Protocol = std::string(protocol);
  record.Model = std::string(model);
  record.InputTokens = input_tokens;
  record.OutputTokens = output_tokens;
  record.TotalTokens = total_tokens;
  record.DurationMs = duration_ms;

  ensureDatabaseRecoveryHook();
  db::Database database = QUARN_TRY(dao::OpenRootDB(dir));
  return database.RunInTx(Context::Background(), {}, [&](const Context& ctx, db::Tx& tx) -> Status {
    // The lease check shares the insert's transaction; when it fails, the insert is not reached.
    QUARN_TRY(lease::validateRuntimeLeaseTxContext(ctx, tx, dir, session_id));
    return dao::StatsDAO::Insert(ctx, tx, &record);
  });
}

Status Manager::StartConversationTurn(std::string_view turn_id, std::string_view intent_id,
                                      std::string_view run_id) {
  std::string dir;
  std::string session_id;
  {
    // Exclusive, because an unbound manager creates its session here.
    std::unique_lock lock(mu_);
    QUARN_TRY(ensureSessionLocked());
    dir = sessionDirLocked();
    session_id = header_ ? header_->ID : "";
  }
  ConversationTurn turn;
  turn.ID = std::string(turn_id);
  turn.SessionID = session_id;
  turn.IntentID = std::string(intent_id);
  turn.RunID = std::string(run_id);
  QUARN_TRY(session::StartConversationTurn(dir, std::move(turn)));
  // The turn entry was written outside this manager's log. Without reloading, leaf_id_ would be
  // stale and the next append would fail the leaf check in writeEntry.
  Status reloaded = Reload();
  if (reloaded) return Ok();
  // The turn is already stored at this point, so it is closed as failed rather than left open. The
  // caller gets the reload error, joined by the cleanup error if closing fails too.
  Status cleanup =
      session::EndConversationTurn(dir, session_id, turn_id, "failed", "turn_reload", Time::Now());
  if (cleanup) return reloaded;
  return Fail(Errorf("reload session after starting conversation turn: %w (turn cleanup: %v)",
                     reloaded.error(), cleanup.error()));
}

Status Manager::EndConversationTurn(std::string_view turn_id, std::string_view status,
                                    std::string_view stop_reason) {
  std::string dir;
  std::string session_id;
  {
    std::shared_lock lock(mu_);
    // Unlike starting a turn, ending one never creates a session.
    if (!header_) return Fail("session manager is not initialized");
    dir = sessionDirLocked();
    session_id = header_->ID;
  }
  QUARN_TRY(
      session::EndConversationTurn(dir, session_id, turn_id, status, stop_reason, Time::Now()));
  return Reload();
}

}  // namespace quarn::session
