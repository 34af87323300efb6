/*
 * Puts a run's prompt and its final answer into the session log as message entries. Both are
 * normalized, checked for injection and role, given a timestamp if they lack one, and appended
 * behind the current leaf in the caller's transaction. They differ when the entry id is taken: for
 * a prompt that is an error, while an answer is compared with the stored one by fingerprint and
 * accepted if equal.
 */
#include "internal/session/run_entries.hpp"

#include "internal/dao/run_entry_dao.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/session/conversation_turns.hpp"
#include "internal/session/records.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session {
namespace {

Result<std::int64_t> AppendMessage(const Context& ctx, db::Tx& tx, std::string_view session_id,
                                   const std::string& id, const provider::Message& message) {
  // The leaf is read in the same transaction as the append, so an entry written earlier in it,
  // such as the start of a turn, becomes the parent.
  const std::optional<std::string> parent =
      LeafOrAbsent(QUARN_TRY(currentLeafTxContext(ctx, tx, session_id)));
  MessageEntry entry;
  entry.Type = std::string(kEntryMessage);
  entry.ID = id;
  entry.ParentID = parent;
  entry.Timestamp = message.Timestamp;
  entry.Message = message;
  return appendTurnEntryTxContext(ctx, tx, session_id, Entry(std::move(entry)), parent);
}

}  // namespace

std::string runUserEntryID(const SessionRun& run) {
  return run.UserEntryID.empty() ? "run-user-" + run.ID : run.UserEntryID;
}

// Has to give the same id each time a run finishes, because the earlier answer is looked up by it;
// run_1 gives "run-assistant-run_1".
std::string runAssistantEntryID(const SessionRun& run) {
  return run.AssistantEntryID.empty() ? "run-assistant-" + run.ID : run.AssistantEntryID;
}

Status appendRunUserMessageTx(const Context& ctx, db::Tx& tx, const SessionRun& run) {
  if (!run.UserMessage) return Ok();
  if (run.SessionID.empty() || run.ID.empty()) {
    return Fail("session run identity is required for user entry");
  }
  provider::Message message = provider::NormalizeMessage(*run.UserMessage).Message;
  if (message.SystemInjected) return Fail("runtime-admitted user entry cannot be system injected");
  if (message.Role.empty()) message.Role = "user";
  if (message.Role != "user") return Fail("runtime-admitted entry must have user role");
  if (message.Timestamp.IsZero()) {
    // Both creation functions have set StartedAt by now; the clock serves a caller that has not.
    message.Timestamp = run.StartedAt.IsZero() ? Time::Now() : run.StartedAt;
  }
  Result<std::int64_t> appended =
      AppendMessage(ctx, tx, run.SessionID, runUserEntryID(run), message);
  if (!appended) return Fail(Errorf("append runtime user entry: %w", appended.error()));
  return Ok();
}

Status appendRunAssistantMessageTx(const Context& ctx, db::Tx& tx, const SessionRun& run) {
  if (!run.AssistantMessage) return Ok();
  if (run.SessionID.empty() || run.ID.empty()) {
    return Fail("session run identity is required for assistant entry");
  }
  provider::Message message = provider::NormalizeMessage(*run.AssistantMessage).Message;
  if (message.SystemInjected) return Fail("runtime assistant entry cannot be system injected");
  if (message.Role.empty()) message.Role = "assistant";
  if (message.Role != "assistant") return Fail("runtime assistant entry must have assistant role");
  if (message.Timestamp.IsZero()) {
    // A finish time that is present but zero counts as unset.
    if (run.FinishedAt && !run.FinishedAt->IsZero()) {
      message.Timestamp = *run.FinishedAt;
    } else if (!run.StartedAt.IsZero()) {
      message.Timestamp = run.StartedAt;
    } else {
      message.Timestamp = Time::FromUnix(0);
    }
  }
  const std::string id = runAssistantEntryID(run);

  // The lookup uses the id alone, so it can return an entry of another session; the session and
  // type are therefore compared before the content.
  Result<dao::TurnEntryRow> stored = dao::RunEntryDAO::Entry(ctx, tx, id);
  if (!stored) {
    // Only a missing row means that no answer is stored yet. Any other read error is returned
    // instead of being taken as leave to append.
    if (!IsError(stored.error(), db::ErrNoRows)) return Fail(stored.error());
    Result<std::int64_t> appended = AppendMessage(ctx, tx, run.SessionID, id, message);
    if (!appended) return Fail(Errorf("append runtime assistant entry: %w", appended.error()));
    return Ok();
  }
  // A finish that is repeated writes the same answer again: accept it, refuse another one.
  if (stored->SessionID != run.SessionID || stored->Type != kEntryMessage) {
    return Fail(Sprintf("assistant entry %s belongs to another session or entry type", id));
  }
  Result<Entry> decoded = decodeSessionEntry(stored->Type, stored->Data);
  // Null both when the data cannot be decoded and when it decodes to another kind of entry.
  const MessageEntry* previous = decoded ? std::get_if<MessageEntry>(&*decoded) : nullptr;
  if (previous == nullptr) {
    return Fail(Sprintf("assistant entry %s has invalid persisted content", id));
  }
  const std::string before = RunAssistantMessageFingerprint(run.ID, previous->Message);
  const std::string after = RunAssistantMessageFingerprint(run.ID, message);
  // Two messages that cannot be encoded would both give "" and look equal, so an empty fingerprint
  // counts as a conflict.
  if (before.empty() || before != after) {
    return Fail(Sprintf("assistant entry %s conflicts with the terminal message", id));
  }
  return Ok();
}

std::string RunAssistantMessageFingerprint(std::string_view run_id,
                                           const provider::Message& message) {
  // The key order is fixed by insertion, runId and then message, so equal input gives equal bytes
  // and the same hash. With the run id included, the same answer in two runs gets different
  // fingerprints.
  ordered_json record = ordered_json::object();
  record["runId"] = run_id;
  try {
    record["message"] = provider::NormalizeMessage(message).Message;
  } catch (const std::exception&) {
    return "";
  }
  return "sha256:" + Sha256Hex(WriteJSON(record));
}

}  // namespace quarn::session
