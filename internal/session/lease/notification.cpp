/*
 * Converts a lease notification to JSON and back under the same sixteen keys. Writing leaves out
 * optional fields that are empty or zero, while reading stops at the first error. A key that is
 * renamed or added on one side must be changed on the other too.
 */
#include "internal/session/lease/notification.hpp"

namespace quarn::session::lease {

void to_json(ordered_json& j, const RuntimeLeaseNotification& n) {
  // Starting from a new object discards what j held, so the key order is the order of the
  // assignments below.
  j = ordered_json::object();
  j["version"] = n.Version;
  j["messageId"] = n.MessageID;
  j["type"] = n.Type;
  SetUnlessEmpty(j, "sessionId", n.SessionID);
  SetUnlessEmpty(j, "databaseIdentity", n.DatabaseIdentity);
  SetUnlessEmpty(j, "path", n.Path);
  SetUnlessEmpty(j, "origin", n.Origin);
  // This key is written even when empty, unlike its neighbours.
  j["originInstanceId"] = n.OriginInstanceID;
  SetUnlessEmpty(j, "ownerInstanceId", n.OwnerInstanceID);
  SetUnlessEmpty(j, "ownerPid", n.OwnerPID);
  SetUnlessEmpty(j, "runId", n.RunID);
  SetUnlessEmpty(j, "epoch", n.Epoch);
  SetUnlessEmpty(j, "expiresAt", n.ExpiresAt);
  SetUnlessEmpty(j, "seq", n.Seq);
  SetUnlessEmpty(j, "runStatus", n.RunStatus);
  SetUnlessEmpty(j, "phase", n.Phase);
}

// Fields are filled in place one by one, so an error part-way leaves n partly updated.
Status ReadOver(const ordered_json& j, RuntimeLeaseNotification& n) {
  QUARN_TRY(ReadField(j, "version", n.Version));
  QUARN_TRY(ReadField(j, "messageId", n.MessageID));
  QUARN_TRY(ReadField(j, "type", n.Type));
  QUARN_TRY(ReadField(j, "sessionId", n.SessionID));
  QUARN_TRY(ReadField(j, "databaseIdentity", n.DatabaseIdentity));
  QUARN_TRY(ReadField(j, "path", n.Path));
  QUARN_TRY(ReadField(j, "origin", n.Origin));
  QUARN_TRY(ReadField(j, "originInstanceId", n.OriginInstanceID));
  QUARN_TRY(ReadField(j, "ownerInstanceId", n.OwnerInstanceID));
  QUARN_TRY(ReadField(j, "ownerPid", n.OwnerPID));
  QUARN_TRY(ReadField(j, "runId", n.RunID));
  QUARN_TRY(ReadField(j, "epoch", n.Epoch));
  QUARN_TRY(ReadField(j, "expiresAt", n.ExpiresAt));
  QUARN_TRY(ReadField(j, "seq", n.Seq));
  QUARN_TRY(ReadField(j, "runStatus", n.RunStatus));
  QUARN_TRY(ReadField(j, "phase", n.Phase));
  return Ok();
}

}  // namespace quarn::session::lease
