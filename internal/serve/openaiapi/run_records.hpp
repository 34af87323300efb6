// The first records of a stored run as every front end of the API server writes them.
#pragma once

#include <cstdint>
#include <string>

#include "internal/agentruntime/execution/records.hpp"
#include "internal/session/execution_intent.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::serve::openaiapi {

/// What one attempt of a run states about itself.
struct runIdentity {
  std::string runID;
  std::string sessionID;
  std::string intentID;
  std::string workDir;
  std::string source;
  std::string model;
  std::string mode;
  std::string status;  // "queued" or "running"
  int64_t attempt = 1;
  Time at;
};

/// The intent a first attempt begins; callers add its request, fingerprint and policy.
inline quarn::session::ExecutionIntent newExecutionIntent(const runIdentity& id) {
  quarn::session::ExecutionIntent intent;
  intent.ID = id.intentID;
  intent.SessionID = id.sessionID;
  intent.Source = id.source;
  intent.Model = id.model;
  intent.Mode = id.mode;
  intent.WorkDir = id.workDir;
  intent.CreatedAt = id.at;
  return intent;
}

/// The run row of the attempt; callers add its submission, input and turn.
inline agentruntime::execution::DurableRun newDurableRun(const runIdentity& id) {
  agentruntime::execution::DurableRun run;
  run.ID = id.runID;
  run.SessionID = id.sessionID;
  run.IntentID = id.intentID;
  run.Attempt = id.attempt;
  run.WorkDir = id.workDir;
  run.Source = id.source;
  run.Model = id.model;
  run.Mode = id.mode;
  run.Status = id.status;
  run.StartedAt = id.at;
  run.ConversationTurn = true;
  return run;
}

/// Its "started" event; callers add the data.
inline agentruntime::execution::RunEvent newRunStartEvent(const runIdentity& id) {
  agentruntime::execution::RunEvent start;
  start.SessionID = id.sessionID;
  start.RunID = id.runID;
  start.EventType = "started";
  start.Source = id.source;
  start.Status = id.status;
  start.Model = id.model;
  start.Mode = id.mode;
  start.Timestamp = id.at;
  return start;
}

}  // namespace quarn::serve::openaiapi
