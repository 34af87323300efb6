/*
 * Converts run events between the runtime's form and the stored session form, and decides which
 * run states are final. Both directions share one template, so a field added to both records needs
 * a single new line there.
 */
#include "internal/agentruntime/execution/records.hpp"

namespace quarn::agentruntime::execution {

// Compares exactly; "cancelling" and "terminalizing" still count as unfinished.
bool isTerminalRunState(std::string_view state) {
  return state == kStateCompleted || state == kStateCancelled || state == kStateTimedOut ||
         state == kStateIncomplete || state == kStateFailed;
}

namespace {

// The fields the two event records share.
template <class To, class From>
To copyRunEvent(const From& event) {
  To out;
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
  // Members of To that are not copied above keep their defaults.
  return out;
}

}  // namespace

session::SessionRunEvent sessionRunEventFromRuntime(const RunEvent& event) {
  return copyRunEvent<session::SessionRunEvent>(event);
}

RunEvent runEventFromSession(const session::SessionRunEvent& event) {
  return copyRunEvent<RunEvent>(event);
}

}  // namespace quarn::agentruntime::execution
