// What the command popup lists for the line being typed: command names while the first
// word is typed, then the argument candidates of the command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/tui/components/suggest/suggest.hpp"

namespace quarn::tui::commands {

/// One item per advertised command, in table order: label the name, description in
/// `language`, value the text completion inserts.
std::vector<components::suggest::Item> commandSuggestionItems(std::string_view language = "en");

/// The argument items for `input`: the whole line completion would produce as label and
/// value, no description. None when the command word (exact case) has no candidates at the
/// argument position being typed.
std::vector<components::suggest::Item> commandArgumentSuggestionItems(std::string_view input);

struct commandSuggestions {
  std::vector<components::suggest::Item> items;
  std::string query;  // the whole line; the popup filters by it
  bool use = false;   // false: hide the popup
};

/// The popup's content for `input`: command items while a one-line "/" input holds no blank,
/// argument items once it does (when there are any), nothing otherwise.
commandSuggestions commandSuggestionItemsForInputWithTranslator(std::string_view input,
                                                                std::string_view language);

/// A non-empty one-line input starting with "/".
bool isCommandInput(std::string_view input);
/// A command input that holds no space or tab yet (the command word is being typed).
bool isCommandNameInput(std::string_view input);

}  // namespace quarn::tui::commands
