// Helpers shared by the tests of this folder.
#pragma once

#include <string>
#include <vector>

#include "internal/provider/stream_event.hpp"

namespace quarn::provider::openai {

/// The message of the last event's error, or "<none>".
inline std::string LastError(const std::vector<StreamEvent>& events) {
  if (events.empty() || !events.back().Error) return "<none>";
  return events.back().Error->message();
}

}  // namespace quarn::provider::openai
