// The slash-command dispatcher: finds a submitted line's command by its first word, byte for
// byte, and runs its handler. Commands are added through one explicit registration list
// per family.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tui/commands/host.hpp"

namespace quarn::tui::commands {

/// The line as submitted (trimmed, paste markers expanded) and its words; the command word
/// is words[0].
using commandHandler = std::function<term::Cmd(Host& host, const std::string& line,
                                               const std::vector<std::string>& words)>;

class Dispatcher {
 public:
  /// Adds or replaces the handler of `name` (the word with its "/").
  void Add(std::string name, commandHandler handler);
  bool Has(std::string_view name) const;

  /// Runs the line. "/skill:<name>" activates that skill ("/skill:" alone opens the skill
  /// manager); an unknown first word gives "Unknown: %s". Returns the handler's command.
  term::Cmd handleCommand(Host& host, const std::string& line) const;

 private:
  std::map<std::string, commandHandler, std::less<>> routes_;
};

/// The commands of this library: /auth, /mode, /model, /defaultModel, /clear, /compact, /quit,
/// /help, /reload, /rule, /systeminit, /tuilang, /skill, /skillmgr and /skills; /sessions, /esm
/// and /btw go to the host's side tools.
void registerBuiltinCommands(Dispatcher& dispatcher);

}  // namespace quarn::tui::commands
