#include "internal/agentruntime/execution/records.hpp"

namespace quarn::agentruntime::execution {

bool isTerminalRunState(std::string_view state) {
  return state == kStateCompleted || state == kStateCancelled || state == kStateTimedOut ||
         state == kStateIncomplete || state == kStateFailed;
}

session::SessionRunEvent sessionRunEventFromRuntime(const RunEvent& event) {
  session::SessionRunEvent out;
  out.ID = event.ID;
  out.SessionID = event.SessionID;
  out.RunID = event.RunID;
  out.EventType = event.EventType;
  out.Source = event.Source;
  out.Status = event.Status;
  out.Model = event.Model;
  out.Mode = event.Mode;
  out.Timestamp = event.Timestamp;
  out.Data = event.Data;
  return out;
}

RunEvent runEventFromSession(const session::SessionRunEvent& event) {
  RunEvent out;
  out.ID = event.ID;
  out.SessionID = event.SessionID;
  out.RunID = event.RunID;
  out.EventType = event.EventType;
  out.Source = event.Source;
  out.Status = event.Status;
  out.Model = event.Model;
  out.Mode = event.Mode;
  out.Timestamp = event.Timestamp;
  out.Data = event.Data;
  return out;
}

}  // namespace quarn::agentruntime::execution
