/*
 * Binds the resources of a prompt to the run that consumes them and records an event for each
 * claim. bindInputResourcesToRunTx walks the list, looks up who owns each resource, and then
 * claims it, leaves it with an earlier attempt of the same intent, or fails. A claim updates the
 * attachment and calls AppendInputResourceEventTx on the same transaction, so the two can't be
 * stored apart. After a failure the claims made earlier in the walk are still pending in that
 * transaction, and the caller has to roll it back.
 */
#include "internal/session/input_resources.hpp"

#include <set>

#include "internal/dao/input_resource_dao.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/run.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session {

Status AppendInputResourceEventTx(db::Tx* tx, const InputResourceEvent& event) {
  if (tx == nullptr) return Fail("input resource event transaction is nil");
  // RunID and Status may be empty; only the identity and the type are required.
  if (event.ID.empty() || event.SessionID.empty() || event.ResourceID.empty() ||
      event.EventType.empty()) {
    return Fail("input resource event identity and type are required");
  }
  dao::InputResourceEventRecord row;
  row.ID = event.ID;
  row.SessionID = event.SessionID;
  row.ResourceID = event.ResourceID;
  row.RunID = event.RunID;
  row.EventType = event.EventType;
  row.Status = event.Status;
  row.Timestamp = formatSessionTime(event.Timestamp.IsZero() ? Time::Now().UTC() : event.Timestamp);
  // Every JSON column holds valid JSON, so the event's JSON accessor never yields broken text.
  row.Data = JSONOrEmptyObject(event.Data);
  return dao::InputResourceDAO::AppendEvent(Context::Background(), *tx, row);
}

Status bindInputResourcesToRunTx(db::Tx& tx, std::string_view session_id, std::string_view run_id,
                                 std::string_view intent_id,
                                 const std::vector<std::string>& resource_ids) {
  // This comes before the id check, so a prompt without resources passes even when no session or
  // run id is given.
  if (resource_ids.empty()) return Ok();
  if (session_id.empty() || run_id.empty()) {
    return Fail("input resource binding requires session and Run IDs");
  }
  const Context ctx = Context::Background();
  // Holds views into resource_ids, which outlives the loop.
  std::set<std::string_view> seen;
  for (const std::string& id : resource_ids) {
    if (id.empty() || !seen.insert(id).second) continue;
    // The lookup takes both id and session, so an unknown resource and one of another session end
    // in the same message.
    Result<dao::InputResourceDAO::Owner> owner =
        dao::InputResourceDAO::OwnerRun(ctx, tx, id, session_id);
    if (!owner) {
      if (IsError(owner.error(), db::ErrNoRows)) {
        return Fail(Sprintf("input resource %s does not belong to session", id));
      }
      return Fail(owner.error());
    }
    if (owner->Status == kInputResourceMissing || owner->Status == kInputResourceDeleted) {
      return Fail(Sprintf("input resource %s is not attachable (status %s)", id, owner->Status));
    }
    // Binding again to the same run passes through here too. The event id is built from resource
    // and run, such as "input-resource-a-attached-r1", so the repeat adds no second event.
    if (owner->RunID.empty() || owner->RunID == run_id) {
      QUARN_TRY(dao::InputResourceDAO::UpdateAttachment(ctx, tx, session_id, id, run_id));
      ordered_json data = ordered_json::object();
      data["runId"] = run_id;
      InputResourceEvent event;
      event.ID = "input-resource-" + id + "-attached-" + std::string(run_id);
      event.SessionID = std::string(session_id);
      event.ResourceID = id;
      event.RunID = std::string(run_id);
      event.EventType = "input_resource_attached";
      event.Status = std::string(kInputResourceAttached);
      event.Data = WriteJSON(data);
      QUARN_TRY(AppendInputResourceEventTx(&tx, event));
      continue;
    }
    // Another run owns the resource, so the intents decide. An empty intent id never matches, or
    // two unrelated runs without an intent would share resources.
    Result<std::string> owner_intent =
        dao::InputResourceDAO::OwnerIntent(ctx, tx, owner->RunID, session_id);
    if (!owner_intent) {
      return Fail(Errorf("resolve input resource %s owner: %w", id, owner_intent.error()));
    }
    // An earlier attempt of the same request keeps its resource.
    if (!intent_id.empty() && *owner_intent == intent_id) continue;
    return Fail(Sprintf("input resource %s is already attached to another Run", id));
  }
  return Ok();
}

}  // namespace quarn::session
