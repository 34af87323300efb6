/*
 * Funnels the sources, the stop token and the deadline into one private context that callbacks
 * cancel, sleeps on it, then polls the sources in order.
 */
#include "internal/agentruntime/execution/signals.hpp"

#include <vector>

namespace quarn::agentruntime::execution {

int waitFirst(std::initializer_list<const Context*> sources,
              std::optional<std::chrono::steady_clock::time_point> until,
              const std::stop_token* stop) {
  auto [any, fire] = Context::WithCancel(Context::Background());
  std::vector<CancelRegistration> registrations;
  registrations.reserve(sources.size());
  for (const Context* source : sources) {
    if (source) registrations.push_back(source->OnCancel([fire = fire] { fire(); }));
  }
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop) on_stop.emplace(*stop, std::function<void()>([fire = fire] { fire(); }));
  if (until) {
    any.WaitUntil(*until);
  } else {
    any.Wait();
  }
  // Null entries count towards the position: {null, ended} gives 1. If several have ended, the
  // earliest listed wins, whichever woke the wait.
  int index = 0;
  for (const Context* source : sources) {
    if (source && source->IsDone()) return index;
    ++index;
  }
  return -1;
}

}  // namespace quarn::agentruntime::execution
