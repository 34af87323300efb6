// The records that open a front end's durable run: the execution intent, the run row and its
// start event, built together so that they share one start time and their ids line up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/agentruntime/execution/records.hpp"
#include "internal/provider/message.hpp"
#include "internal/session/execution_intent.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agentruntime::execution {

struct DurableRunInputs {
  std::string sessionID;
  std::string runID;
  /// The front end's name on every record ("cli", "tui").
  std::string source;
  std::string model;
  std::string mode;
  std::string workDir;
  /// JSON texts exactly as stored; the fingerprint is taken over `request`'s bytes.
  std::string request;
  std::string policy;
  std::vector<std::string> inputResourceIDs;
  std::optional<provider::Message> userMessage;
  Time started;
};

struct DurableRunRecords {
  quarn::session::ExecutionIntent intent;
  DurableRun run;
  RunEvent start;
  /// "turn-" followed by the intent id.
  std::string turnID;
};

/// A new intent id ("intent_" and a fresh id), the run at attempt 1 in "running" with its
/// user entry "run-user-<run id>" and an open conversation turn, and the "started" event whose
/// data carries the attempt and the intent id.
DurableRunRecords NewDurableRunRecords(const DurableRunInputs& in);

}  // namespace quarn::agentruntime::execution
