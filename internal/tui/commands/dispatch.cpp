/*
 * Turns a submitted line into a handler call and fills the route table with the built-in commands.
 * handleCommand splits the line into words, deals with the "/skill:" form itself and looks up any
 * other first word in routes_. registerBuiltinCommands fills that table through Add, using small
 * lambdas that fit handlers with different parameters to one signature. Registration has to come
 * before lines are handled, since an empty table makes every command except "/skill:" unknown. The
 * handler's term::Cmd passes back to the caller unchanged.
 */
#include "internal/tui/commands/dispatch.hpp"

#include "internal/tui/commands/handlers.hpp"
#include "internal/util/fields.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::commands {

// Assignment through operator[] makes the last registration win: adding a name twice leaves one
// route with the newer handler.
void Dispatcher::Add(std::string name, commandHandler handler) {
  routes_[std::move(name)] = std::move(handler);
}

// The map's transparent std::less<> comparison allows this search by string_view without building
// a std::string.
bool Dispatcher::Has(std::string_view name) const { return routes_.contains(name); }

term::Cmd Dispatcher::handleCommand(Host& host, const std::string& line) const {
  std::vector<std::string> words;
  // Each field is copied into its own string, because handlers take a vector of std::string rather
  // than views into the line.
  for (std::string_view w : Fields(line)) words.emplace_back(w);
  // A line of nothing but blanks has no words; stopping here also keeps words[0] below valid.
  if (words.empty()) return nullptr;
  const std::string& first = words[0];
  // Checked before the table because the skill name is part of the first word, so no fixed route
  // could match it. The prefix is 7 characters long, so "/skill:notes today" gives the name
  // "notes"; "today" is not passed on.
  if (first.starts_with("/skill:")) {
    const std::string name = first.substr(7);
    if (name.empty()) {
      host.openSkillMgr();
    } else {
      activateSkill(host, name);
    }
    return nullptr;
  }
  auto route = routes_.find(first);
  if (route == routes_.end()) {
    host.addCommandOutput(true, host.translator().Text("commands.unknown", first));
    return nullptr;
  }
  // Handlers get both forms: the words suit commands with separate arguments, and the line keeps
  // the spacing that splitting loses.
  return route->second(host, line, words);
}

// A handler can be reached by its slash word only once it is added to a Dispatcher, so a new
// built-in command needs an entry here as well as its function.
void registerBuiltinCommands(Dispatcher& d) {
  d.Add("/auth", [](Host& h, const std::string&, const words&) { return handleAuthCommand(h); });
  d.Add("/settings",
        [](Host& h, const std::string&, const words& w) { return handleSettingsCommand(h, w); });
  d.Add("/env", [](Host& h, const std::string&, const words&) { return handleEnvCommand(h); });
  d.Add("/mode",
        [](Host& h, const std::string&, const words& w) { return handleModeCommand(h, w); });
  d.Add("/model",
        [](Host& h, const std::string&, const words& w) { return handleModelCommand(h, w); });
  // The capital M matters: lookup is case-sensitive, so "/defaultmodel" is unknown.
  d.Add("/defaultModel", [](Host& h, const std::string&, const words& w) {
    return handleDefaultModelCommand(h, w);
  });
  d.Add("/tuilang",
        [](Host& h, const std::string&, const words& w) { return handleTUILangCommand(h, w); });
  d.Add("/clear", [](Host& h, const std::string&, const words&) { return handleClearCommand(h); });
  d.Add("/compact",
        [](Host& h, const std::string&, const words&) { return handleCompactCommand(h); });
  d.Add("/quit", [](Host& h, const std::string&, const words&) { return handleQuitCommand(h); });
  d.Add("/help", [](Host& h, const std::string&, const words&) { return handleHelpCommand(h); });
  d.Add("/reload",
        [](Host& h, const std::string&, const words&) { return handleReloadCommand(h); });
  d.Add("/rule",
        [](Host& h, const std::string&, const words& w) { return handleRuleCommand(h, w); });
  // Takes the line instead of the words, so runs of spaces in the user's text survive.
  d.Add("/systeminit", [](Host& h, const std::string& line, const words&) {
    return handleSystemInitCommand(h, line);
  });
  d.Add("/skill",
        [](Host& h, const std::string&, const words& w) { return handleSkillCommand(h, w); });
  d.Add("/init_mcp",
        [](Host& h, const std::string&, const words& w) { return handleInitMCPCommand(h, w); });
  d.Add("/mcps", [](Host& h, const std::string&, const words&) { return handleMCPsCommand(h); });
  d.Add("/expert",
        [](Host& h, const std::string&, const words& w) { return handleExpertCommand(h, w); });
  d.Add("/agent",
        [](Host& h, const std::string&, const words& w) { return handleAgentCommand(h, w); });
  d.Add("/delegate",
        [](Host& h, const std::string&, const words& w) { return handleDelegateCommand(h, w); });
  d.Add("/browser",
        [](Host& h, const std::string&, const words& w) { return handleBrowserCommand(h, w); });
  d.Add("/alloweditpath", [](Host& h, const std::string&, const words& w) {
    return handleAllowEditPathCommand(h, w);
  });
  d.Add("/allowautoedit", [](Host& h, const std::string&, const words& w) {
    return handleAllowAutoEditCommand(h, w);
  });
  d.Add("/cron",
        [](Host& h, const std::string&, const words& w) { return handleCronCommand(h, w); });
  d.Add("/workflows",
        [](Host& h, const std::string&, const words& w) { return handleWorkflowsCommand(h, w); });
  // One lambda serves both "/skillmgr" and "/skills"; each Add stores its own copy.
  auto open_manager = [](Host& h, const std::string&, const words&) -> term::Cmd {
    h.openSkillMgr();
    return nullptr;
  };
  d.Add("/sessions",
        [](Host& h, const std::string&, const words& w) { return h.handleSessionsCommand(w); });
  d.Add("/esm",
        [](Host& h, const std::string& line, const words&) { return h.handleESMCommand(line); });
  d.Add("/btw",
        [](Host& h, const std::string& line, const words&) { return h.handleBtwCommand(line); });
  d.Add("/skillmgr", open_manager);
  d.Add("/skills", open_manager);
}

}  // namespace quarn::tui::commands
