// /mode, /model, /defaultModel, /auth, /settings and /env: what the next agent is built with
// and the dialogs that edit it.
#include "internal/tui/commands/handlers.hpp"

namespace quarn::tui::commands {

namespace {

// Changes only the bytes a to z, so "plan" becomes "PLAN" while digits and UTF-8 bytes pass
// through unchanged.
std::string upperASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The comparison is exact, so "Plan" is refused. It also guards the "commands.permissions."
// lookup, which is built from the mode's name.
bool knownMode(const std::string& mode) {
  return mode == "plan" || mode == "agent" || mode == "yolo" || mode == "os";
}

}  // namespace

// Without a word it shows the current mode and, for a known one, its permissions. With a word it
// stores the mode and drops the agent, so that the next prompt builds one under the new mode.
// Naming the mode already in use resets the agent as well.
term::Cmd handleModeCommand(Host& host, const words& args) {
  const i18n::Translator& tr = host.translator();
  if (args.size() < 2) {
    const std::string mode = host.mode();
    host.addCommandOutput(false, tr.Text("commands.current_mode", upperASCII(mode)));
    if (knownMode(mode)) host.addCommandOutput(false, tr.Text("commands.permissions." + mode));
    return nullptr;
  }
  const std::string& mode = args[1];
  if (!knownMode(mode)) {
    host.addCommandOutput(true, tr.Text("commands.invalid_mode"));
    return nullptr;
  }
  host.setMode(mode);
  // Aborting needs both a run and an agent. The reason is recorded before the abort, then the
  // queued input, thinking state and request timer of the ended run are cleared; otherwise a plain
  // reset is enough.
  if (host.isThinking() && host.hasAgent()) {
    host.setPendingAbortReason("mode change");
    host.abortAndResetAgent("mode changed");
    host.clearQueuedInput();
    host.clearThinking();
    host.finishRequestTimer();
    host.addCommandOutput(false, host.translator().Text("mode.change_aborted"));
  } else {
    host.resetAgent("mode changed");
  }
  host.addCommandOutput(false, host.translator().Text("commands.mode", upperASCII(mode)));
  return nullptr;
}

// With an id it switches directly; without one it opens the dialog, and only the dialog is refused
// during a run.
term::Cmd handleModelCommand(Host& host, const words& args) {
  const i18n::Translator& tr = host.translator();
  if (args.size() >= 2) {
    const std::string& id = args[1];
    if (!host.switchModel(id)) {
      std::string ids;
      // Joins the known ids for the error text: "a" and "b" give "a, b", the first without a
      // separator.
      for (const auto& known : host.modelIDs()) ids += (ids.empty() ? "" : ", ") + known;
      host.addCommandOutput(true, tr.Text("commands.model.not_found", id, ids));
      return nullptr;
    }
    // Reached only after a successful switch, so an unknown id leaves the current agent in place.
    host.resetAgent("model changed");
    host.addCommandOutput(false,
                          tr.Text("commands.model.switched", host.modelName(), host.modelID()));
    return nullptr;
  }
  if (host.isThinking()) {
    host.addCommandOutput(true, tr.Text("commands.running.cannot_open", "/model"));
    return nullptr;
  }
  host.openModelDialog();
  return nullptr;
}

// The words are checked before the run state, so a wrong scope gets the usage text even while the
// agent runs. Scope names are case-sensitive, and no word means "global".
term::Cmd handleDefaultModelCommand(Host& host, const words& args) {
  const i18n::Translator& tr = host.translator();
  std::string scope = "global";
  if (args.size() > 2 || (args.size() == 2 && args[1] != "global" && args[1] != "project")) {
    host.addCommandOutput(true, tr.Text("commands.usage", "/defaultModel [project|global]"));
    return nullptr;
  }
  if (args.size() == 2) scope = args[1];
  if (host.isThinking()) {
    host.addCommandOutput(true, tr.Text("commands.running.cannot_open", "/defaultModel"));
    return nullptr;
  }
  host.openDefaultModelDialog(scope);
  return nullptr;
}

term::Cmd handleAuthCommand(Host& host) {
  if (host.isThinking()) {
    host.addCommandOutput(true, host.translator().Text("commands.running.cannot_open", "/auth"));
    return nullptr;
  }
  host.openAuthDialog();
  return nullptr;
}

term::Cmd handleSettingsCommand(Host& host, const words& args) {
  if (host.isThinking()) {
    host.addCommandOutput(true, host.translator().Text("settings.running"));
    return nullptr;
  }
  // Drops the command word, so args must hold at least that one. "/settings foo" passes {"foo"},
  // and a bare "/settings" passes an empty list, which opens the root page.
  host.openSettingsDialog(std::vector<std::string>(args.begin() + 1, args.end()));
  return nullptr;
}

// Arguments are ignored: the dialog edits the whole set.
term::Cmd handleEnvCommand(Host& host) {
  // Has no run check, unlike /settings. A host that does not override openEnvDialog shows nothing
  // and prints no message.
  host.openEnvDialog();
  return nullptr;
}

}  // namespace quarn::tui::commands
