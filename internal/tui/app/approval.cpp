// The approval dialog: one request at a time, answered once, optionally remembered as a
// project rule for bash commands.
#include "internal/tools/args.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

namespace {

std::string approvalCommand(const pendingApproval& p) {
  if (p.toolName != "bash" || !p.args) return "";
  return tools::StringArg(*p.args, "command").value_or("");
}

}  // namespace

/// The prefix offered for a command: its text through its second word, with its own blanks,
/// stopping before any shell operator.
std::string suggestedBashPrefix(std::string_view command) {
  std::size_t i = 0;
  while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
  const std::size_t start = i;
  int words = 0;
  std::size_t end = i;
  while (i < command.size() && words < 2) {
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    std::size_t w = i;
    while (i < command.size() &&
           std::string_view(" \t;|&<>()`$\n").find(command[i]) == std::string_view::npos) {
      ++i;
    }
    if (i == w) break;
    ++words;
    end = i;
    if (i < command.size() && command[i] != ' ' && command[i] != '\t') break;
  }
  return std::string(command.substr(start, end - start));
}

void App::showNextApproval() {
  if (approvalQueue_.empty()) {
    clearApprovalState();
    return;
  }
  currentApproval_ = approvalQueue_.front();
  approvalQueue_.pop_front();
  waitingForApproval_ = true;
  approvalCursor_ = 0;
  approvalShownAt_ = clock_();
}

void App::clearApprovalState() {
  waitingForApproval_ = false;
  currentApproval_.reset();
  approvalQueue_.clear();
  approvalCursor_ = 0;
}

void App::resolveCurrentApproval(bool approved, const std::string& remember) {
  if (!currentApproval_) return;
  const pendingApproval current = *currentApproval_;
  auto deliver = [this](const pendingApproval& p, bool ok) {
    const std::string value = ok ? "true" : "false";
    Status recorded = run_ ? run_->resolveDecision(p.approvalID, "approval", value) : Ok();
    if (!run_ || !recorded) {
      if (!recorded) addCommandError("Failed to record approval: " + recorded.error().message());
      if (agent_) agent_->HandleApprovalResponse(p.approvalID, ok);
    }
  };
  deliver(current, approved);
  if (approved && !remember.empty() && allow_) {
    const std::string command = approvalCommand(current);
    bool changed = false;
    std::string shown;
    if (remember == "exact") {
      changed = allow_->AddBashCommand(command);
      shown = text("approval.saved_exact");
    } else {
      const std::string prefix = suggestedBashPrefix(command);
      changed = allow_->AddBashPrefix(prefix);
      shown = textf("approval.saved_prefix", renderutil::Sanitize(prefix));
    }
    if (changed) {
      if (Status saved = allow_->SaveProject(); !saved) {
        addCommandError(textf("approval.save_failed", saved.error().message()));
      } else {
        addCommandStatus(shown);
      }
    }
    // Requests already waiting that the new rule covers are approved with it.
    int64_t approved_count = 0;
    std::deque<pendingApproval> rest;
    for (auto& p : approvalQueue_) {
      const std::string cmd = approvalCommand(p);
      if (!cmd.empty() && allow_->MatchBashCommand(cmd)) {
        deliver(p, true);
        ++approved_count;
      } else {
        rest.push_back(std::move(p));
      }
    }
    approvalQueue_ = std::move(rest);
    if (approved_count > 0) addCommandStatus(textf("approval.queued_approved", approved_count));
  }
  currentApproval_.reset();
  waitingForApproval_ = false;
  if (!approvalQueue_.empty()) {
    showNextApproval();
  } else if (run_) {
    run_->resume();
  }
  // What was typed before the request appeared is not carried past it.
  input_ = input_.Reset();
  resetInputHistoryNavigation();
  clearQueuedInput();
  updateCommandSuggestions();
  scheduleRender();
}

term::Cmd App::handleApprovalKey(const term::Key& key, bool& taken) {
  taken = false;
  if (!waitingForApproval_ || !currentApproval_) return nullptr;
  const std::string name = key.String();
  if (name == "ctrl+c") return nullptr;
  taken = true;
  if (name == "esc") return abortPendingRequest("user pressed Esc");
  if (clock_() - approvalShownAt_ < kBlindKeyGuard) return nullptr;
  const bool bash = !approvalCommand(*currentApproval_).empty();
  const int options = bash ? 4 : 2;
  std::string lower = ToLowerASCII(name);
  int choice = -1;
  if (name == "up") {
    approvalCursor_ = (approvalCursor_ + options - 1) % options;
  } else if (name == "down") {
    approvalCursor_ = (approvalCursor_ + 1) % options;
  } else if (name == "enter") {
    choice = approvalCursor_;
  } else if (lower == "y") {
    choice = 0;
  } else if (lower == "n") {
    choice = 1;
  } else if (lower.size() == 1 && lower[0] >= '1' && lower[0] < '1' + options) {
    choice = lower[0] - '1';
  }
  switch (choice) {
    case 0:
      resolveCurrentApproval(true, "");
      break;
    case 1:
      resolveCurrentApproval(false, "");
      break;
    case 2:
      resolveCurrentApproval(true, "exact");
      break;
    case 3:
      resolveCurrentApproval(true, "prefix");
      break;
    default:
      break;
  }
  return nullptr;
}

std::string App::renderApprovalDialog() const {
  if (!currentApproval_) return "";
  const pendingApproval& p = *currentApproval_;
  const Styles& st = styles();
  std::string body = st.warning.Render(textf("approval.title", renderutil::Sanitize(p.toolName)));
  const std::string command = approvalCommand(p);
  if (!command.empty()) {
    body += "\n" + text("approval.command_label") + " " + renderutil::Sanitize(command);
  } else if (p.args) {
    if (auto path = tools::StringArg(*p.args, "file_path")) {
      body += "\n" + renderutil::Sanitize(*path);
    }
    if (auto content = tools::StringArg(*p.args, "content")) {
      body += "\n" + textf("approval.content_bytes", static_cast<int64_t>(content->size()));
    }
  }
  std::vector<std::string> options = {text("approval.approve_once"), text("approval.deny")};
  if (!command.empty()) {
    options.push_back(text("approval.remember_exact"));
    options.push_back(text("approval.remember_prefix") + ": " +
                      renderutil::Sanitize(suggestedBashPrefix(command)));
  }
  body += "\n";
  for (std::size_t i = 0; i < options.size(); ++i) {
    const bool selected = static_cast<int>(i) == approvalCursor_;
    std::string line = (selected ? "❯ " : "  ") + std::to_string(i + 1) + ". " + options[i];
    body += "\n" + (selected ? st.user.Render(line) : line);
  }
  body += "\n\n" + st.dim.Render(text("approval.hint"));
  const int inner = std::max(20, (width_ > 0 ? width_ : 80) - 6);
  return st.dialogBox.Width(inner).Render(body);
}

}  // namespace quarn::tui::app
