/*
 * Asks whether a project's own gated settings should count, and keeps the answer. Init stamps the
 * moment the dialog appears, Update turns keys into a choice, and View draws the gated keys and
 * two options until an answer is set. Trusting and refusing both go through choose, which sets the
 * flags and quits the program. Ctrl+C quits without it, so answered() stays false and the caller
 * can tell leaving from refusing.
 */
#include "internal/tui/app/trust_dialog.hpp"

#include "internal/tui/app/app.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

namespace {

// Keys whose values may be credentials are listed by name only.
bool mayHoldSecret(std::string_view key) {
  // A part of the name is enough, in any letter case: "maxTokens" is listed without its value too,
  // because it contains "token".
  const std::string lower = ToLowerASCII(key);
  for (std::string_view part : {"apikey", "headers", "token", "env", "secret", "password"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string describeGatedKey(const config::GatedKey& key) {
  std::string line = ".quarn/" + std::string(config::ProjectFileName(key.file)) + " " +
                     renderutil::Sanitize(key.key);
  if (mayHoldSecret(key.key) || key.value.is_null()) return line;
  // A string is shown bare; other types are shown as their JSON text.
  std::string value = key.value.is_string() ? key.value.get<std::string>() : WriteJSON(key.value);
  value = renderutil::Sanitize(value);
  for (char& c : value) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  // Sizes are in bytes: 80 stay whole, while 81 are cut to 77 plus three dots, again 80.
  if (value.size() > 80) value = value.substr(0, 77) + "...";
  return line + " = " + value;
}

TrustDialog::TrustDialog(config::ProjectTrustReport report, Clock clock)
    : report_(std::move(report)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

term::Cmd TrustDialog::Init() {
  shownAt_ = clock_();
  return nullptr;
}

term::Cmd TrustDialog::choose(bool trust) {
  answered_ = true;
  trusted_ = trust;
  return term::Quit();
}

term::Cmd TrustDialog::Update(const term::Msg& msg) {
  if (auto* size = term::MsgAs<term::WindowSizeMsg>(msg)) {
    width_ = size->width;
    return nullptr;
  }
  auto* key = term::MsgAs<term::Key>(msg);
  if (!key) return nullptr;
  const std::string name = key->String();
  if (name == "ctrl+c") return term::Quit();  // no answer
  // Placed above the time guard, so Esc refuses even in the dialog's first moments.
  if (name == "esc") return choose(false);
  // Keys typed before the dialog could be read are not an answer.
  if (clock_() - shownAt_ < kBlindKeyGuard) return nullptr;
  const std::string lower = ToLowerASCII(TrimSpace(key->Text()));
  if (name == "up" || name == "down") {
    // With two rows, 1 - cursor_ swaps 0 and 1, so both arrows do the same and wrap around.
    cursor_ = 1 - cursor_;
  } else if (name == "enter") {
    // Row 0 is the trusting one. The cursor starts at 1, so Enter without a move refuses.
    return choose(cursor_ == 0);
  } else if (lower == "y" || lower == "1") {
    return choose(true);
  } else if (lower == "n" || lower == "2") {
    return choose(false);
  }
  return nullptr;
}

std::string TrustDialog::View() {
  if (answered_) return "";
  const Styles& st = styles();
  std::string body = st.warning.Render("Trust this project?");
  body += "\n\n" + renderutil::Sanitize(report_.root) +
          " carries settings that count only for a trusted project:";
  for (const auto& key : report_.untrusted) {
    body += "\n  " + term::Truncate(describeGatedKey(key), std::max(20, width_ - 12), "…");
  }
  body += "\n\nTrust them only if you know where these files came from.\n";
  const char* options[] = {"Trust this project and use these keys",
                           "Don't trust: keep ignoring these keys"};
  for (int i = 0; i < 2; ++i) {
    std::string line = (i == cursor_ ? "> " : "  ") + std::to_string(i + 1) + ". " + options[i];
    body += "\n" + (i == cursor_ ? st.warning.Render(line) : st.dim.Render(line));
  }
  body += "\n\n" + st.dim.Render("Enter select · ↑/↓ move · y trust · n or Esc don't trust");
  // A width of 80 gives 76; 40 is raised to 50 and 200 is held at 100.
  const int inner = std::clamp(width_ - 4, 50, 100);
  return st.dialogBox.Width(inner).Render(body);
}

}  // namespace quarn::tui::app
