// /rule and /systeminit: the project's rule file and its agent guide.
#include "internal/contextfiles/rule_file.hpp"
#include "internal/systeminit/prompt.hpp"
#include "internal/tui/commands/handlers.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::commands {

// Loads the rule file into the session, writing it first when needed. An existing file is kept
// unless forced, but its content is still loaded and the agent still reset, so the command also
// serves to pick up edits made by hand.
term::Cmd handleRuleCommand(Host& host, const words& args) {
  const i18n::Translator& tr = host.translator();
  if (host.isThinking()) {
    host.addCommandOutput(true, tr.Text("rule.running"));
    return nullptr;
  }
  bool force = false;
  if (args.size() == 2 && (args[1] == "force" || args[1] == "--force")) {
    force = true;
  } else if (args.size() != 1) {
    host.addCommandOutput(true, tr.Text("commands.usage", "/rule [force|--force]"));
    return nullptr;
  }
  // On failure the handler returns before touching the session, so the earlier rule content and
  // agent stay in use.
  auto ensured = contextfiles::EnsureRuleFile(host.currentCwd(), force);
  if (!ensured) {
    host.addCommandOutput(true, tr.Text("rule.write_failed", ensured.error()));
    return nullptr;
  }
  host.setRuleContent(ensured->content);
  host.resetAgent("rule changed");
  if (ensured->created) {
    host.addCommandOutput(
        false, tr.Text("rule.created", force ? "Overwrote" : "Created", ensured->path) + "\n" +
                   tr.Text("rule.loaded"));
  } else {
    host.addCommandOutput(false, tr.Text("rule.exists", ensured->path) + "\n" +
                                     tr.Text("rule.not_overwritten") + "\n" +
                                     tr.Text("rule.loaded_existing"));
  }
  return nullptr;
}

// Turns the line into a prompt and submits it, returning the host's command to the update loop. It
// is refused during a run or a manual compaction.
term::Cmd handleSystemInitCommand(Host& host, const std::string& line) {
  const i18n::Translator& tr = host.translator();
  if (host.isThinking()) {
    host.addCommandOutput(true, tr.Text("systeminit.running"));
    return nullptr;
  }
  if (host.manualCompactionActive()) {
    host.addCommandOutput(true, tr.Text("systeminit.compacting"));
    return nullptr;
  }
  // Takes the text after the command name, which is 11 characters long: " /systeminit  use tabs "
  // is trimmed, cut to "  use tabs" and trimmed to "use tabs". The view points into line, so it is
  // valid only as long as line is.
  std::string_view guidance = TrimSpace(line);
  if (guidance.starts_with("/systeminit")) guidance.remove_prefix(11);
  guidance = TrimSpace(guidance);
  // Plan mode is left for good: nothing switches back after the prompt. The reset comes before the
  // submit so that the prompt gets an agent built for "agent" mode.
  if (host.mode() == "plan") {
    host.setMode("agent");
    host.resetAgent("systeminit requires write access");
    host.addCommandOutput(false, tr.Text("systeminit.switched_mode"));
  }
  // The modes "yolo" and "os" select the automatic variant; the same flag chooses both the notice
  // and the prompt, so the two agree.
  const bool interactive = host.mode() != "yolo" && host.mode() != "os";
  host.addCommandOutput(false, host.translator().Text(interactive ? "systeminit.interactive"
                                                                  : "systeminit.automatic"));
  return host.submitAgentPrompt(systeminit::systemInitPrompt(interactive, guidance));
}

}  // namespace quarn::tui::commands
