// Waiting on the first of several contexts, the way a select over closed channels waits.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <stop_token>

#include "internal/util/context.hpp"

namespace quarn::agentruntime::execution {

/// Blocks until one of `sources` (null entries are ignored) has ended, `until` passes or
/// `stop` is requested. The index of the first source found ended, or -1.
int waitFirst(std::initializer_list<const Context*> sources,
              std::optional<std::chrono::steady_clock::time_point> until = std::nullopt,
              const std::stop_token* stop = nullptr);

}  // namespace quarn::agentruntime::execution
