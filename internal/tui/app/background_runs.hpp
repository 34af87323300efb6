// Prompts handed to a background submitter instead of the UI's own agent, and the poll that
// reports their outcome.
#pragma once

#include <optional>
#include <string>

#include "internal/agentruntime/session/input_resources.hpp"
#include "internal/session/run.hpp"
#include "internal/util/error.hpp"

namespace quarn::tui::app {

struct backgroundSubmittedMsg {
  std::string input;
  agentruntime::session::InputSubmission submission;
  std::string runID;
  std::optional<Error> err;
};
struct backgroundProgressMsg {
  std::string text;
};
struct backgroundRunPollMsg {};

/// The UI's own runs ("tui" in the source) and Responses background runs.
bool isTUIBackgroundRun(const session::SessionRun& run);
bool isTerminalBackgroundRun(std::string_view status);

}  // namespace quarn::tui::app
