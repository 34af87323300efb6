/*
 * Feeds a run's event queue to a handler until something ends the reading, and classifies the
 * status strings of finished runs.
 */
#include "internal/agent/event_consumer.hpp"

namespace quarn::agent {

namespace {

Error DoneError(const Context& ctx) {
  std::optional<Error> err = ctx.Err();
  return err ? *err : Error(kCanceled);
}

}  // namespace

Status ConsumeEvents(const Context& ctx, const EventChannel& events, EventHandler& handler) {
  for (;;) {
    if (ctx.IsDone()) return Fail(DoneError(ctx));
    std::optional<Event> ev = events->Recv(ctx);
    if (!ev) {
      // Recv returns nothing for a closed queue and for an ended context alike. A drained queue
      // still counts as success, even if the context ended during the wait.
      if (ctx.IsDone() && !events->IsDrained()) return Fail(DoneError(ctx));
      return Ok();
    }
    QUARN_TRY(handler.HandleAgentEvent(ctx, *ev));
  }
}

bool IsTerminalTaskStatus(const TaskStatus& status) {
  return status == "error" || status == "success" || status == "canceled" ||
         status == "incomplete";
}

bool IsSuccessfulTaskStatus(const TaskStatus& status) { return status == "success"; }

}  // namespace quarn::agent
