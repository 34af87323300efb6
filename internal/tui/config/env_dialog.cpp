// The environment dialog: a working copy of `env.json`, written whole on "✓ Done" and
// dropped on Esc or Ctrl+C.
#include <algorithm>

#include "internal/config/env.hpp"
#include "internal/tui/config/pickers.hpp"
#include "internal/tui/term/style.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::configdlg {

namespace {

// The style is a function-local static, built on the first call and shared by later renders.
const term::Style& envMuted() {
  static const term::Style s = term::Style().Foreground(240);
  return s;
}
const term::Style& envError() {
  static const term::Style s = term::Style().Foreground(196).Bold();
  return s;
}

}  // namespace

// The name is upper-cased and searched for eight words as plain substrings, so "openai_api_key"
// matches through "KEY", and so does "monkey_mode". The result decides masking, both while a value
// is typed and in the list; the stored value stays as it is.
bool isSensitiveEnvName(std::string_view name) {
  std::string upper(name);
  // Only ASCII letters are changed, so the result does not depend on the locale.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view word :
       {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "AUTH", "CREDENTIAL", "COOKIE"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

EnvDialog::EnvDialog(AuthHost& host) : envInput(components::editor::Model::New(20)), host_(host) {}

// The main input loses focus here and gets it back in closeEnvDialog, so the two must stay paired.
// Assigning a fresh state drops the cursor, error and input mode of an earlier session before the
// variables are loaded.
void EnvDialog::openEnvDialog() {
  if (host_.isThinking()) {
    host_.addCommandOutput(true, "Cannot open /env while the agent is running.");
    return;
  }
  envDialog = envDialogState{};
  envDialog.Open = true;
  envDialog.Vars = cfg::LoadEnv().List();
  host_.setMainInputFocus(false);
  host_.scheduleRender();
}

void EnvDialog::closeEnvDialog() {
  envDialog = envDialogState{};
  envInput = envInput.Reset();
  host_.setMainInputFocus(true);
  host_.scheduleRender();
}

// Row numbers of the list are indexes into this vector. renderEnvDialog walks the same map in the
// same order, so cursor row 2 is keys[2] in both places.
std::vector<std::string> EnvDialog::envKeys() const {
  std::vector<std::string> keys;
  for (const auto& [name, value] : envDialog.Vars) keys.push_back(name);
  return keys;  // the map keeps byte order
}

// `mode` is "key" or "value", and a non-empty InputMode is what sends keys to the editor in
// handleEnvKey. `name` is the variable whose value is edited, and empty while a new name is being
// typed.
void EnvDialog::startEnvInput(const std::string& mode, const std::string& name,
                              const std::string& initial) {
  envDialog.InputMode = mode;
  envDialog.Editing = name;
  envDialog.Error.clear();
  // The width is the terminal's less 8, but at least 20: 100 columns give 92, while 24 columns
  // give 20 instead of 16.
  auto editor = components::editor::Model::New(std::max(host_.terminalWidth() - 8, 20))
                    .SetMaxLines(1)
                    .SetPlaceholder(mode == "value" ? "value" : "environment variable name")
                    .SetPrompt("");
  // Credentials are typed and kept unseen, like the provider's API key.
  if (mode == "value" && isSensitiveEnvName(name)) editor = editor.SetMask(U'*');
  envInput = editor.SetValue(initial).Focus();
  host_.scheduleRender();
}

void EnvDialog::moveEnvCursor(int step) {
  // The two extra rows are "+ Add Variable" and "✓ Done", so the count is never zero. With 3
  // variables the rows are 0 to 4: down from 4 wraps to 0, up from 0 wraps to 4.
  const int rows = static_cast<int>(envDialog.Vars.size()) + 2;
  envDialog.Cursor += step;
  if (envDialog.Cursor < 0) envDialog.Cursor = rows - 1;
  if (envDialog.Cursor >= rows) envDialog.Cursor = 0;
  host_.scheduleRender();
}

// The first member of the result says whether the key was consumed, which holds for every key
// while the dialog is open. An open input field takes precedence over the list.
std::pair<bool, term::Cmd> EnvDialog::handleEnvKey(const term::Key& key) {
  auto& d = envDialog;
  if (!d.Open) return {false, nullptr};
  using term::KeyType;
  if (!d.InputMode.empty()) {
    if (key.type == KeyType::kEnter && !key.alt) {
      if (d.InputMode == "key") {
        // The name is trimmed before it is checked; a value is stored exactly as typed, including
        // spaces at its ends.
        const std::string name(TrimSpace(envInput.Value()));
        if (!cfg::ValidateEnvName(name)) {
          d.Error = "Invalid environment variable name";
          host_.scheduleRender();
          return {true, nullptr};
        }
        d.Vars[name] = "";
        startEnvInput("value", name, "");
        return {true, nullptr};
      }
      d.Vars[d.Editing] = envInput.Value();
      d.InputMode.clear();
      d.Editing.clear();
      host_.scheduleRender();
      return {true, nullptr};
    }
    if (key.type == KeyType::kEsc) {
      d.InputMode.clear();
      d.Error.clear();
      host_.scheduleRender();
      return {true, nullptr};
    }
    // Update returns the changed editor instead of changing it in place, so the result has to be
    // assigned back.
    auto [input, cmd] = envInput.Update(key);
    envInput = input;
    host_.scheduleRender();
    return {true, cmd};
  }
  // This snapshot maps the cursor to a name. It holds copies, so erasing from the map below does
  // not disturb it.
  const std::vector<std::string> keys = envKeys();
  const int n = static_cast<int>(keys.size());
  switch (key.type) {
    case KeyType::kEnter:
      if (d.Cursor < n) {
        startEnvInput("value", keys[d.Cursor], d.Vars[keys[d.Cursor]]);
      } else if (d.Cursor == n) {
        startEnvInput("key", "", "");
      } else {
        cfg::EnvConfig env;
        env.Vars = d.Vars;
        // After a failed save the dialog stays open with the edits intact, so "✓ Done" can be
        // tried again.
        if (Status saved = env.Save(); !saved) {
          d.Error = "Save env: " + saved.error().message();
          host_.scheduleRender();
        } else {
          closeEnvDialog();
        }
      }
      return {true, nullptr};
    case KeyType::kCtrlC:
    case KeyType::kEsc:
      closeEnvDialog();
      return {true, nullptr};
    case KeyType::kBackspace:
    case KeyType::kDelete:
      if (d.Cursor < n) {
        d.Vars.erase(keys[d.Cursor]);
        // A step of zero leaves the cursor on its row and requests a render. Deleting row 2 of 3
        // variables leaves the cursor at 2, which is now "+ Add Variable".
        moveEnvCursor(0);
      }
      return {true, nullptr};
    case KeyType::kDown:
      moveEnvCursor(+1);
      return {true, nullptr};
    case KeyType::kUp:
      moveEnvCursor(-1);
      return {true, nullptr};
    default:
      return {true, nullptr};
  }
}

std::string EnvDialog::renderEnvDialog() const {
  const auto& d = envDialog;
  if (!d.Open) return "";
  std::vector<std::string> lines = {"Environment Variables", ""};
  if (!d.InputMode.empty()) {
    lines.push_back(d.InputMode == "key" ? "Variable name:" : "Value for " + d.Editing + ":");
    lines.push_back(envInput.View());
    lines.emplace_back();
    lines.push_back(envMuted().Render("Enter to confirm, Esc to cancel"));
  } else {
    int row = 0;
    // The row numbers passed here must follow handleEnvKey: variables first, then the add row at
    // n, then the done row at n + 1.
    auto prefix = [&](int index) { return index == d.Cursor ? "▸ " : "  "; };
    for (const auto& [name, value] : d.Vars) {
      const std::string shown = isSensitiveEnvName(name) ? maskAuthSecret(value) : value;
      lines.push_back(prefix(row++) + name + " = " + shown);
    }
    lines.push_back(prefix(row++) + std::string("+ Add Variable"));
    lines.push_back(prefix(row) + std::string("✓ Done"));
    lines.emplace_back();
    lines.push_back(envMuted().Render("Enter edit/select · Backspace delete · Esc cancel"));
  }
  if (!d.Error.empty()) {
    lines.emplace_back();
    lines.push_back(envError().Render(d.Error));
  }
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
  return term::Style()
      .BorderStyle(term::RoundedBorder())
      .BorderForeground(63)
      .Padding(1, 2)
      .Width(authDialogWidth(host_.terminalWidth()))
      .Render(body);
}

}  // namespace quarn::tui::configdlg
