/*
 * Chooses what the command popup offers for the line being typed.
 * commandSuggestionItemsForInputWithTranslator sorts the line: without a blank it gets the full
 * slash command list with translated descriptions, with one it gets whole argument lines built
 * from the static kArgumentCandidates table. Neither list is narrowed here to what was typed; the
 * line goes along as the query for that. The functions keep no state between calls.
 */
#include "internal/tui/commands/suggestions.hpp"

#include <initializer_list>

#include "internal/tui/commands/table.hpp"
#include "internal/tui/i18n/i18n.hpp"
#include "internal/util/fields.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::commands {

namespace {

struct argumentCandidates {
  std::string_view command;
  std::initializer_list<std::string_view> first;
  // The second level applies only after one of these first arguments.
  std::initializer_list<std::string_view> after;
  std::initializer_list<std::string_view> second;
};

// A new entry must keep its command between 4 and 14 characters, slash included, or the length
// check in commandArgumentSuggestionItems rejects it before the table is searched.
const argumentCandidates kArgumentCandidates[] = {
    {"/esm", {"edit", "pause", "resume", "clear", "guide"}, {}, {}},
    {"/mode", {"plan", "agent", "yolo", "os"}, {}, {}},
    {"/agent", {"list", "switch", "destroy"}, {}, {}},
    {"/stats", {"server", "stop-server", "tui"}, {}, {}},
    {"/expert", {"list", "show", "bind", "unbind", "switch"}, {}, {}},
    {"/browser", {"on", "off", "status"}, {}, {}},
    {"/tuilang",
     {"global", "project", "auto", "zh", "en"},
     {"global", "project"},
     {"auto", "zh", "en"}},
    {"/delegate", {"on", "off", "status"}, {}, {}},
    {"/sessions", {"ls", "set", "clear", "del"}, {}, {}},
    {"/statusline",
     {"status", "on", "off", "command", "refresh"},
     {"on", "off"},
     {"project", "global"}},
    {"/defaultModel", {"project", "global"}, {}, {}},
    {"/allowautoedit", {"on", "off"}, {"on", "off"}, {"global"}},
    {"/alloweditpath", {"add", "remove", "clear"}, {}, {}},
};

bool listHolds(std::initializer_list<std::string_view> list, std::string_view word) {
  for (std::string_view w : list) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

bool isCommandInput(std::string_view input) {
  return input.starts_with("/") && input.find('\n') == std::string_view::npos;
}

// A lone "/" qualifies, so typing it already brings up the command list.
bool isCommandNameInput(std::string_view input) {
  return isCommandInput(input) && input.find_first_of(" \t") == std::string_view::npos;
}

std::vector<components::suggest::Item> commandSuggestionItems(std::string_view language) {
  // An empty language falls back to English.
  const i18n::Translator tr(language.empty() ? std::string(i18n::kEnglish) : std::string(language));
  std::vector<components::suggest::Item> items;
  for (const auto& c : slashCommands()) {
    items.push_back({std::string(c.name), tr.Text(c.descriptionKey), std::string(c.insert)});
  }
  return items;
}

std::vector<components::suggest::Item> commandArgumentSuggestionItems(std::string_view input) {
  const std::vector<std::string_view> words = Fields(input);
  if (words.empty()) return {};
  // The position is the index of the word being typed: "/mode pl" gives 1, and "/mode plan " with
  // its trailing blank gives 2. A bare "/mode" would give 0 and is raised to 1.
  const bool trailing_blank = input.ends_with(" ") || input.ends_with("\t");
  std::size_t position = trailing_blank ? words.size() : words.size() - 1;
  if (position < 1) position = 1;
  const std::string_view command = words[0];
  if (command.size() < 4 || command.size() > 14) return {};
  for (const auto& c : kArgumentCandidates) {
    if (c.command != command) continue;
    std::vector<components::suggest::Item> items;
    // At position 2 the first argument decides: "/tuilang global " yields "/tuilang global auto"
    // and its siblings, while "/tuilang zh " yields nothing because zh is not in the after list.
    if (position == 1) {
      for (std::string_view arg : c.first) {
        std::string line = std::string(command) + " " + std::string(arg);
        items.push_back({line, "", line});
      }
    } else if (position == 2 && words.size() >= 2 && listHolds(c.after, words[1])) {
      for (std::string_view arg : c.second) {
        std::string line =
            std::string(command) + " " + std::string(words[1]) + " " + std::string(arg);
        items.push_back({line, "", line});
      }
    }
    return items;
  }
  return {};
}

commandSuggestions commandSuggestionItemsForInputWithTranslator(std::string_view input,
                                                                std::string_view language) {
  commandSuggestions out;
  if (input.empty() || !isCommandInput(input)) return out;
  if (isCommandNameInput(input)) {
    out.items = commandSuggestionItems(language);
    out.query = std::string(input);
    out.use = true;
    return out;
  }
  out.items = commandArgumentSuggestionItems(input);
  // use is still false here, so a command without candidates at this position hides the popup
  // instead of showing an empty one.
  if (out.items.empty()) return out;
  out.query = std::string(input);
  out.use = true;
  return out;
}

}  // namespace quarn::tui::commands
