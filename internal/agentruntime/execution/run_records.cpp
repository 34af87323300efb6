/*
 * Builds the three opening records of a run in memory from one input struct, without writing
 * anything to a store.
 */
#include "internal/agentruntime/execution/run_records.hpp"

#include "internal/util/crypto.hpp"
#include "internal/util/id.hpp"
#include "internal/util/json.hpp"

namespace quarn::agentruntime::execution {

DurableRunRecords NewDurableRunRecords(const DurableRunInputs& in) {
  DurableRunRecords out;
  // Generated once and reused in the intent, the run, the turn id and the event data, so the
  // records can be joined later. An intent id of "intent_ab1" gives the turn id "turn-intent_ab1".
  const std::string intent_id = "intent_" + GenerateID();
  out.turnID = "turn-" + intent_id;

  quarn::session::ExecutionIntent& intent = out.intent;
  intent.ID = intent_id;
  intent.SessionID = in.sessionID;
  intent.Source = in.source;
  intent.Model = in.model;
  intent.Mode = in.mode;
  intent.WorkDir = in.workDir;
  // Hashes the text as given, without parsing it, so two requests that differ just in spacing or
  // key order get different fingerprints.
  intent.RequestFingerprint = "sha256:" + Sha256Hex(in.request);
  intent.Request = in.request;
  intent.Policy = in.policy;
  intent.CreatedAt = in.started;

  DurableRun& run = out.run;
  run.ID = in.runID;
  run.SessionID = in.sessionID;
  run.IntentID = intent_id;
  run.Attempt = 1;
  run.WorkDir = in.workDir;
  run.Source = in.source;
  run.Model = in.model;
  run.Mode = in.mode;
  run.Status = "running";
  run.StartedAt = in.started;
  run.InputResourceIDs = in.inputResourceIDs;
  run.UserEntryID = "run-user-" + in.runID;
  run.UserMessage = in.userMessage;
  run.ConversationTurnID = out.turnID;
  run.ConversationTurn = true;

  ordered_json data = ordered_json::object();
  // Must agree with run.Attempt above; change both together.
  data["attempt"] = 1;
  data["intentId"] = intent_id;
  RunEvent& start = out.start;
  start.SessionID = in.sessionID;
  start.RunID = in.runID;
  start.EventType = "started";
  start.Source = in.source;
  start.Status = "running";
  start.Model = in.model;
  start.Mode = in.mode;
  start.Timestamp = in.started;
  start.Data = WriteJSON(data, {.sort_keys = true});
  return out;
}

}  // namespace quarn::agentruntime::execution
