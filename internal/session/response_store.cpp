/*
 * Archives provider turns and their output items in the session folder's database and turns them
 * back into replay input. Both saves check and sanitize their input before they open the database,
 * then check the runtime lease, write and commit in one transaction, so refused input leaves no
 * row behind. The reads take no lease; they map rows back to the public structs, with NULL text
 * columns as empty strings. Replay works on the stored item text, groups it by turn and drops
 * repeated tool calls.
 */
#include "internal/session/response_store.hpp"

#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "internal/dao/response_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/archive_json.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/response_text.hpp"
#include "internal/session/run.hpp"
#include "internal/session/text.hpp"
#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session {
namespace {

// The order of the table decides which field is named when several are missing: with state mode
// and status both empty, the error names the state mode. Just empty text is refused here; text
// made of spaces passes.
Status validateResponseTurn(const ResponseTurn& turn) {
  const std::pair<std::string_view, std::string_view> required[] = {
      {turn.SessionID, "session ID"}, {turn.LocalTurnID, "local turn ID"},
      {turn.Provider, "provider"},    {turn.API, "API"},
      {turn.Model, "model"},          {turn.StateMode, "state mode"},
      {turn.Status, "status"},
  };
  for (const auto& [value, name] : required) {
    if (value.empty()) return Fail(Sprintf("response turn %s is required", name));
  }
  return Ok();
}

// Reverses the row building in SaveResponseTurn, except that a value stored as NULL comes back
// empty: a RequestID of three spaces is saved as NULL and read as "".
ResponseTurn responseTurnFromRecord(const dao::ResponseTurnRecord& r) {
  ResponseTurn t;
  t.ID = r.ID;
  t.SessionID = r.SessionID;
  t.LocalTurnID = r.LocalTurnID;
  t.MessageID = r.MessageID;
  t.RequestID = r.RequestID.value_or("");
  t.ResponseID = r.ResponseID.value_or("");
  t.PreviousResponseID = r.PreviousResponseID.value_or("");
  t.ConversationID = r.ConversationID.value_or("");
  t.Provider = r.Provider;
  t.API = r.API;
  t.Model = r.Model;
  t.StateMode = r.StateMode;
  t.Status = r.Status;
  t.IncompleteReason = r.IncompleteReason.value_or("");
  t.RequestSummary = r.RequestSummaryJSON.value_or("");
  t.ResponseSummary = r.ResponseSummaryJSON.value_or("");
  t.CreatedAt = parseSessionTimestamp(r.CreatedAt);
  // Stays absent for a turn that has not completed, whereas CreatedAt above holds a time in either
  // case.
  t.CompletedAt = optionalSessionTime(r.CompletedAt);
  return t;
}

ResponseItemArchive responseItemFromRecord(const dao::ResponseItemRecord& r) {
  ResponseItemArchive item;
  item.ID = r.ID;
  item.SessionID = r.SessionID;
  item.LocalTurnID = r.LocalTurnID;
  item.ResponseID = r.ResponseID.value_or("");
  item.ItemID = r.ItemID.value_or("");
  item.OutputIndex = r.OutputIndex;
  item.ItemType = r.ItemType;
  item.ItemStatus = r.ItemStatus.value_or("");
  item.ItemKey = r.ItemKey;
  item.SanitizedJSON = r.SanitizedJSON;
  item.CreatedAt = parseSessionTimestamp(r.CreatedAt);
  return item;
}

// The (type, call identity) of a function or custom tool call item; empty when the item is
// no such call.
std::pair<std::string, std::string> CallIdentity(const ordered_json& item) {
  if (!item.is_object()) return {};
  // Gives "" for a key that is missing or holds something other than a string, so the code below
  // needs one emptiness test.
  auto text = [&](const char* key) -> std::string {
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return {};
    return it->get<std::string>();
  };
  // A number, object or other non-string value in one of these keys disqualifies the whole item,
  // while null counts as absent. With "id": 7 and "call_id": "c1" the result is empty, and replay
  // then keeps the item without comparing it.
  for (const char* key : {"type", "id", "call_id"}) {
    auto it = item.find(key);
    if (it != item.end() && !it->is_string() && !it->is_null()) return {};
  }
  const std::string type = text("type");
  if (type != "function_call" && type != "custom_tool_call") return {};
  // The call_id wins and id is the fallback. If both are missing, the type is still returned with
  // an empty identity, so callers must test the identity and not the type.
  std::string identity = text("call_id");
  if (identity.empty()) identity = text("id");
  return {type, identity};
}

}  // namespace

Status SaveResponseTurn(std::string_view session_dir, ResponseTurn turn) {
  QUARN_TRY(validateResponseTurn(turn));
  // Summaries ask for redaction of secret text as well, which items leave at its default because
  // they go back to the provider.
  const ArchiveOptions summaries{.redact_secret_text = true};
  const std::string request =
      QUARN_TRY_WRAP(archiveJSON(turn.RequestSummary, summaries), "request summary");
  const std::string response =
      QUARN_TRY_WRAP(archiveJSON(turn.ResponseSummary, summaries), "response summary");
  if (turn.CreatedAt.IsZero()) turn.CreatedAt = Time::Now().UTC();

  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(db.Begin());
  // Runs in the same transaction as the insert, so the lease that was checked is the one the write
  // happens under. A failure returns before the insert.
  QUARN_TRY(lease::validateRuntimeLeaseTx(tx, session_dir, turn.SessionID));

  dao::ResponseTurnRecord row;
  row.SessionID = turn.SessionID;
  row.LocalTurnID = turn.LocalTurnID;
  row.MessageID = turn.MessageID;
  // The blank test trims but the stored value does not: " prev " keeps its spaces, and "   "
  // becomes NULL.
  row.RequestID = NullIfBlank(turn.RequestID);
  row.ResponseID = NullIfBlank(turn.ResponseID);
  row.PreviousResponseID = NullIfBlank(turn.PreviousResponseID);
  row.ConversationID = NullIfBlank(turn.ConversationID);
  row.Provider = turn.Provider;
  row.API = turn.API;
  row.Model = turn.Model;
  row.StateMode = turn.StateMode;
  row.Status = turn.Status;
  row.IncompleteReason = NullIfBlank(turn.IncompleteReason);
  row.RequestSummaryJSON = NullIfEmpty(request);
  row.ResponseSummaryJSON = NullIfEmpty(response);
  row.CreatedAt = formatSessionTime(turn.CreatedAt);
  if (turn.CompletedAt) row.CompletedAt = formatSessionTime(*turn.CompletedAt);
  QUARN_TRY(dao::ResponseDAO::InsertTurn(Context::Background(), tx, row));
  return tx.Commit();
}

Result<std::optional<ResponseTurn>> GetResponseTurn(std::string_view session_dir,
                                                    std::string_view session_id,
                                                    std::string_view local_turn_id) {
  if (session_id.empty() || local_turn_id.empty()) {
    return Fail("session ID and local turn ID are required");
  }
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  Result<dao::ResponseTurnRecord> row =
      dao::ResponseDAO::FindTurn(Context::Background(), db, session_id, local_turn_id);
  // A missing row is a normal answer, given as success with an empty optional; other database
  // errors are passed on, so callers can tell the two apart.
  if (!row) {
    if (IsError(row.error(), db::ErrNoRows)) return std::optional<ResponseTurn>();
    return Fail(row.error());
  }
  return std::optional<ResponseTurn>(responseTurnFromRecord(*row));
}

Status SaveResponseItem(std::string_view session_dir, ResponseItemArchive item) {
  if (item.SessionID.empty() || item.LocalTurnID.empty() || item.ItemType.empty()) {
    return Fail("session ID, local turn ID and item type are required");
  }
  // Items are replayed to the provider as stored: only key-based redaction applies.
  const std::string sanitized = QUARN_TRY_WRAP(archiveJSON(item.SanitizedJSON), "sanitized item");
  // Tests the archived text: empty input ends here, while the JSON text null is four bytes long
  // and is accepted.
  if (sanitized.empty()) return Fail("sanitized item is required");
  if (item.CreatedAt.IsZero()) item.CreatedAt = Time::Now().UTC();
  // The key decides which row the upsert replaces. Item id "it_1" at index 3 gives "it_1:3", and
  // without an id the key is "output:3". With another format, saving an item again would add a
  // second row beside the stored one. A key set by the caller is kept.
  if (item.ItemKey.empty()) {
    item.ItemKey = !item.ItemID.empty() ? Sprintf("%s:%d", item.ItemID, item.OutputIndex)
                                        : Sprintf("output:%d", item.OutputIndex);
  }

  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(db.Begin());
  QUARN_TRY(lease::validateRuntimeLeaseTx(tx, session_dir, item.SessionID));

  dao::ResponseItemRecord row;
  row.SessionID = item.SessionID;
  row.LocalTurnID = item.LocalTurnID;
  row.ResponseID = NullIfBlank(item.ResponseID);
  row.ItemID = NullIfBlank(item.ItemID);
  row.OutputIndex = item.OutputIndex;
  row.ItemType = item.ItemType;
  row.ItemStatus = NullIfBlank(item.ItemStatus);
  row.ItemKey = item.ItemKey;
  row.SanitizedJSON = sanitized;
  row.CreatedAt = formatSessionTime(item.CreatedAt);
  row.UpdatedAt = row.CreatedAt;
  QUARN_TRY(dao::ResponseDAO::UpsertItem(Context::Background(), tx, row));
  return tx.Commit();
}

Result<std::vector<ResponseItemArchive>> ListResponseItems(std::string_view session_dir,
                                                           std::string_view session_id,
                                                           std::string_view local_turn_id) {
  if (session_id.empty() || local_turn_id.empty()) {
    return Fail("session ID and local turn ID are required");
  }
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  std::vector<dao::ResponseItemRecord> rows =
      QUARN_TRY(dao::ResponseDAO::ListItems(Context::Background(), db, session_id, local_turn_id));
  // Keeps the order of the query. A turn without items gives an empty list and no error.
  std::vector<ResponseItemArchive> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(responseItemFromRecord(row));
  return out;
}

Result<std::vector<ResponseReplayTurn>> ListResponseReplayTurns(std::string_view session_dir,
                                                                std::string_view session_id,
                                                                int turn_limit) {
  if (session_id.empty()) return Fail("session ID is required");
  // Values out of range fall back to 500 and are not clamped: 0, -3 and 1001 all give 500, while
  // 1000 is kept. The range test also keeps negative numbers away from the unsigned cast.
  const std::size_t limit =
      (turn_limit >= 1 && turn_limit <= 1000) ? static_cast<std::size_t>(turn_limit) : 500;
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  std::vector<dao::ResponseReplayItemRecord> rows =
      QUARN_TRY(dao::ResponseDAO::ListReplayTurns(Context::Background(), db, session_id));

  std::vector<ResponseReplayTurn> out;
  // Calls already taken, per turn: (local turn, type, identity).
  std::set<std::tuple<std::string, std::string, std::string>> taken_calls;
  std::map<std::string, std::size_t, std::less<>> turn_index;
  for (const auto& row : rows) {
    Result<ordered_json> item = ParseJSON(row.SanitizedJSON);
    // One unreadable item fails the whole replay, so the caller does not get a turn with a silent
    // gap.
    if (!item) return Fail("stored response replay item is invalid JSON");
    auto [type, identity] = CallIdentity(*item);
    // The turn is part of the key, so call "c1" may appear once in each of two turns. Items
    // without an identity skip the set, and two equal messages both stay.
    if (!identity.empty() &&
        !taken_calls.emplace(row.LocalTurnID, std::move(type), std::move(identity)).second) {
      continue;
    }
    // The index offered is the slot that push_back fills next, so a new turn's entry points at its
    // own element, and later rows of that turn find it again.
    auto [place, fresh] = turn_index.try_emplace(row.LocalTurnID, out.size());
    if (fresh) {
      // Stops at the first row of a turn beyond the limit. This relies on rows arriving grouped by
      // turn, since later rows of turns already taken would be lost. With limit 1, t1 gets slot 0
      // and the first row of t2 ends the loop.
      if (out.size() >= limit) break;
      out.push_back(ResponseReplayTurn{row.LocalTurnID, {}});
    }
    // Passes on the stored text and not a dump of the parsed value, so number spelling and key
    // order stay as saved.
    out[place->second].Items.push_back(row.SanitizedJSON);
  }
  return out;
}

}  // namespace quarn::session
