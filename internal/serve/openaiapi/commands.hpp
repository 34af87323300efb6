// Slash commands typed into the web UI's prompt box. The run submission hands every fresh text
// message to Server::handleCommand first; a command is answered at once and starts no run.
#pragma once

#include <string>

namespace quarn::serve::openaiapi {

/// A command's reply; `Error` marks a failure or wrong usage (the request itself succeeds).
struct CommandResult {
  std::string Message;
  bool Error = false;
};

}  // namespace quarn::serve::openaiapi
