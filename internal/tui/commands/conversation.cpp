// /clear, /compact, /help, /quit and /reload.
#include "internal/tui/commands/handlers.hpp"
#include "internal/tui/commands/table.hpp"

namespace quarn::tui::commands {

// The confirmation is added after the clearing, so it remains as the first output of the emptied
// conversation.
term::Cmd handleClearCommand(Host& host) {
  host.clearConversation();
  host.addCommandOutput(false, host.translator().Text("conversation.cleared"));
  return nullptr;
}

// Refusals are checked in a fixed order: a busy host gets the "running" text even if it also lacks
// an agent. Past both checks, the command made by startManualCompaction goes back to the caller
// instead of nullptr.
term::Cmd handleCompactCommand(Host& host) {
  if (host.isThinking()) {
    host.addCommandOutput(true, host.translator().Text("compact.running"));
    return nullptr;
  }
  if (!host.hasAgent()) {
    host.addCommandOutput(true, host.translator().Text("commands.compact.empty"));
    return nullptr;
  }
  return host.startManualCompaction();
}

term::Cmd handleHelpCommand(Host& host) {
  host.addCommandOutput(false, commandHelpText(host.translator().Language()));
  return nullptr;
}

term::Cmd handleQuitCommand(Host& host) {
  host.finalizeForQuit();
  host.stopPrintLoop();
  return term::Quit();
}

term::Cmd handleReloadCommand(Host& host) {
  // This step is extra to what /quit does, and applies only when a request is in progress and
  // there is an agent to abort.
  if (host.isThinking() && host.hasAgent()) {
    host.abortAndResetAgent("reload");
    host.clearThinking();
    host.finishRequestTimer();
  }
  // Whatever still runs is stopped as for /quit: the fresh process takes over.
  host.finalizeForQuit();
  // /quit returns the same term::Quit(), so this request is what sets a reload apart from a plain
  // exit.
  host.requestReload();
  host.addCommandOutput(false, host.translator().Text("reload.reloading"));
  host.stopPrintLoop();
  return term::Quit();
}

}  // namespace quarn::tui::commands
