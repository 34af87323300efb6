// Reading a run's events through one handler, and the statuses a finished run reports.
#pragma once

#include <functional>
#include <optional>

#include "internal/agent/event.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::agent {

/// Takes the events of a run one at a time. Returning an error stops the reading; the caller
/// of ConsumeEvents gets that error back.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual Status HandleAgentEvent(const Context& ctx, const Event& event) = 0;
};

/// Any function of that shape as an EventHandler.
class EventHandlerFunc : public EventHandler {
 public:
  using Fn = std::function<Status(const Context&, const Event&)>;
  explicit EventHandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  Status HandleAgentEvent(const Context& ctx, const Event& event) override {
    return fn_(ctx, event);
  }

 private:
  Fn fn_;
};

/// Hands every event of `events` to `handler`, in order, on the calling thread, until the
/// queue is closed (success), `ctx` ends (its error) or the handler fails (the handler's
/// error). Holds nothing between calls: a second call continues where the first stopped.
Status ConsumeEvents(const Context& ctx, const EventChannel& events, EventHandler& handler);

/// "error", "success", "canceled" and "incomplete", compared exactly.
bool IsTerminalTaskStatus(const TaskStatus& status);
/// Only "success".
bool IsSuccessfulTaskStatus(const TaskStatus& status);

}  // namespace quarn::agent
