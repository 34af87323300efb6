// The slash commands the terminal UI advertises, the keyboard shortcuts, and the help text
// built from both.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quarn::tui::commands {

struct slashCommand {
  std::string_view name;            // the command word with its "/"
  std::string_view insert;          // what completion puts into the input line
  std::string_view usage;           // the /help line
  std::string_view descriptionKey;  // catalogue id of the one-line description
};

struct keyboardShortcut {
  std::string_view key;  // fixed English label
  std::string_view descriptionKey;
};

/// The advertised commands in help and popup order. Read-only.
std::span<const slashCommand> slashCommands();
/// The shortcuts listed by /help, in order.
std::span<const keyboardShortcut> keyboardShortcuts();

/// The /help text in `language` ("en" when empty): the title, one "  %-50s - %s" line per
/// command, an empty line, the shortcuts title and one "  %-18s - %s" line per shortcut.
/// Lines joined with "\n", no trailing newline.
std::string commandHelpText(std::string_view language = "en");

}  // namespace quarn::tui::commands
