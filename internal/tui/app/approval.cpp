// The approval dialog: one request at a time, answered once, optionally remembered as a
// project rule for bash commands. The request goes into the transcript when it is answered.
#include <algorithm>

#include "internal/tools/args.hpp"
#include "internal/tools/file_diff.hpp"
#include "internal/tui/app/activity.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/tui/renderutil/wrap.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

namespace {

// Every argument shown comes from the model: it is cleaned before our styling.
std::string approvalOutsideText(std::string_view text) { return renderutil::Sanitize(text); }

// Gives an argument's text form whatever its JSON type. The result is still raw model text, so
// callers that display it pass it through approvalOutsideText, while the size counts use it
// unsanitized.
std::string approvalDefaultText(const ordered_json& value) { return toolArgText(value); }

// Puts newlines between items only, so an empty list gives an empty string and no trailing newline
// reaches the caller.
std::string joinApprovalLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool approvalBlank(std::string_view text) { return TrimSpace(text).empty(); }

// Builds the bash block for the transcript. Fields that are absent add no line, so the result can
// be empty, and renderApprovalRequest then leaves the block out.
std::string formatBashApprovalArgs(const i18n::Translator& tr, const tools::ToolArgs& args) {
  std::vector<std::string> lines;
  if (const std::string command = approvalCommand(args); !command.empty()) {
    lines.push_back(styles().dim.Render(tr.Text("approval.command_label")));
    lines.push_back(indentLines(approvalOutsideText(command), "  "));
  }
  // The contains check has to come first: args is const, and operator[] on a const JSON object
  // must not be given a missing key.
  if (args.contains("timeout")) {
    lines.push_back(tr.Text("approval.timeout_label",
                            approvalOutsideText(approvalDefaultText(args["timeout"]))));
  }
  if (args.contains("async")) {
    lines.push_back(
        tr.Text("approval.async_label", approvalOutsideText(approvalDefaultText(args["async"]))));
  }
  return joinApprovalLines(lines);
}

// Shows a write as its path and a byte count, never the content itself. When neither field yields
// a line, the generic listing is used so that other arguments still appear.
std::string formatWriteApprovalArgs(const i18n::Translator& tr, const tools::ToolArgs& args) {
  std::vector<std::string> lines;
  if (auto path = tools::StringArg(args, "path"); path && !path->empty()) {
    lines.push_back(tr.Text("approval.path_label", approvalOutsideText(*path)));
  }
  if (args.contains("content")) {
    // Counts bytes of the text form, not characters: a two-byte UTF-8 letter adds 2.
    const auto bytes = static_cast<int64_t>(approvalDefaultText(args["content"]).size());
    lines.push_back(tr.Text("approval.content_bytes", bytes));
  }
  if (lines.empty()) return formatGenericApprovalArgs(args);
  return joinApprovalLines(lines);
}

// Shows an edit as the path followed by one unified diff for each entry of "edits". Each diff is
// built from that entry's oldText and newText alone, without reading the file, so an entry with a
// missing text is diffed against an empty one.
std::string formatEditApprovalArgs(const i18n::Translator& tr, const tools::ToolArgs& args) {
  std::string path = tools::StringArg(args, "path").value_or("");
  if (path.empty()) path = "<unknown path>";
  std::vector<std::string> diffs;
  if (auto edits = args.find("edits"); edits != args.end() && edits->is_array()) {
    for (const auto& edit : *edits) {
      // Arguments come from the model and may have any shape, so entries that are not objects are
      // skipped rather than failing the whole preview.
      if (!edit.is_object()) continue;
      const std::string old_text = tools::StringArg(edit, "oldText").value_or("");
      const std::string new_text = tools::StringArg(edit, "newText").value_or("");
      const tools::FileDiff change = tools::BuildFileDiff(path, old_text, new_text);
      // An unchanged text still has the file header lines: nothing worth showing.
      if (change.Added == 0 && change.Deleted == 0 && !change.Truncated) continue;
      std::string diff = change.Unified;
      if (approvalBlank(diff)) continue;
      while (!diff.empty() && (diff.back() == '\n' || diff.back() == '\r')) diff.pop_back();
      // Sanitizing happens after the diff is built, which covers the path in its header lines as
      // well as the changed text. Trailing line breaks are already gone, so the join puts diffs on
      // adjacent lines.
      diffs.push_back(approvalOutsideText(diff));
    }
  }
  const std::string body =
      diffs.empty() ? tr.Text("approval.diff_empty") : joinApprovalLines(diffs);
  return tr.Text("approval.path_label", approvalOutsideText(path)) + "\n" + body;
}

}  // namespace

// Finds the command text of a call: "command" wins over "cmd", and a blank value falls through to
// the next key. The result is trimmed but not sanitized, because saved rules and rule matching
// need the real text; display code sanitizes it separately. Empty means there is no usable
// command.
std::string approvalCommand(const tools::ToolArgs& args) {
  if (!args.is_object()) return "";
  for (const char* key : {"command", "cmd"}) {
    if (auto value = tools::StringArg(args, key); value && !approvalBlank(*value)) {
      return std::string(TrimSpace(*value));
    }
  }
  return "";
}

/// The prefix offered for a command: its text through its second word with its own blanks
/// (so that the rule matches the command it came from), cut before any shell operator, and
/// a trailing space when arguments follow.
std::string suggestApprovalCommandPrefix(std::string_view command) {
  // Leading blanks, line breaks included, are left out of the prefix. Between the words only
  // spaces and tabs are skipped, so a line break there ends the scan.
  std::size_t i = 0;
  while (i < command.size() &&
         std::string_view(" \t\r\n").find(command[i]) != std::string_view::npos) {
    ++i;
  }
  const std::size_t start = i;
  int words = 0;
  std::size_t end = i;
  // For "git status -s" the first pass sets end to 3 and the second to 10, giving "git status"
  // before the trailing space is considered.
  while (i < command.size() && words < 2) {
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    std::size_t w = i;
    while (i < command.size() &&
           std::string_view(" \t\r;|&<>()`$\n").find(command[i]) == std::string_view::npos) {
      ++i;
    }
    // No word starts here: the scan has met an operator, a line break or the end. In "ls | wc" the
    // second pass stops on the bar with end still at 2, so the prefix is "ls". A command that
    // opens with an operator, such as "(cd x)", yields an empty prefix, which
    // confirmApprovalSelection refuses to save.
    if (i == w) break;
    ++words;
    end = i;
    // Stops when the word is directly followed by something other than a space or tab, so
    // "make;ls" gives "make" and nothing after the semicolon is joined to it.
    if (i < command.size() && command[i] != ' ' && command[i] != '\t') break;
  }
  std::string prefix(command.substr(start, end - start));
  // The space makes the prefix end at a word boundary: "git status " does not begin "git statusx".
  // A prefix of one word never gets it.
  if (words == 2 && end < command.size() && command[end] == ' ') prefix += ' ';
  return prefix;
}

// Puts the prefix before every line, including the empty one after a final newline; "a\nb" with
// two spaces becomes "  a\n  b". Empty text returns the prefix alone.
std::string indentLines(std::string_view text, std::string_view prefix) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    out += prefix;
    if (nl == std::string_view::npos) {
      out += text.substr(start);
      return out;
    }
    out += text.substr(start, nl + 1 - start);
    start = nl + 1;
  }
}

// Strings are shown without JSON quotes, other values as JSON. A string with line breaks starts on
// its own line and is indented, so its lines can't be mistaken for further "key: value" entries.
std::string formatApprovalValue(const ordered_json& value) {
  if (value.is_string()) {
    const std::string text = approvalOutsideText(value.get<std::string>());
    if (text.find('\n') == std::string::npos) return text;
    return "\n" + indentLines(text, "  ");
  }
  return approvalOutsideText(WriteJSON(value));
}

// Lists arguments as "key: value" lines, replacing "content" with its size. Returns an empty
// string for an empty object or a value that is not an object.
std::string formatGenericApprovalArgs(const tools::ToolArgs& args) {
  if (!args.is_object() || args.empty()) return "";
  // Holds pointers into args and to content_size below, so both must stay alive and unchanged
  // until the lines are built. One content_size is enough because an object key occurs once.
  std::vector<std::pair<std::string, const ordered_json*>> entries;
  ordered_json content_size;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (it.key() == "content") {
      content_size =
          Sprintf("(%d bytes)", static_cast<int64_t>(approvalDefaultText(it.value()).size()));
      entries.emplace_back(it.key(), &content_size);
    } else {
      entries.emplace_back(it.key(), &it.value());
    }
  }
  // ordered_json keeps insertion order, which here is the order the model chose; sorting by key
  // gives a stable layout.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> lines;
  for (const auto& [key, value] : entries) {
    lines.push_back(approvalOutsideText(key) + ": " + formatApprovalValue(*value));
  }
  return joinApprovalLines(lines);
}

// Tool names are matched exactly; any other name gets the generic key listing.
std::string formatApprovalArgsWithTranslator(const i18n::Translator& tr, std::string_view tool_name,
                                             const tools::ToolArgs& args) {
  if (tool_name == "bash") return formatBashApprovalArgs(tr, args);
  if (tool_name == "edit") return formatEditApprovalArgs(tr, args);
  if (tool_name == "write") return formatWriteApprovalArgs(tr, args);
  return formatGenericApprovalArgs(args);
}

// Trims before wrapping, so surrounding blank lines take no room in the dialog. Blank text gives
// an empty string, which lets the dialog drop the section and its spacer line.
std::string renderWrappedApprovalDetail(std::string_view text, int width) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return "";
  return renderutil::WrapPlainText(trimmed, width);
}

// Builds the transcript entry for a request. The queued count covers the requests waiting behind
// this one, since showNextApproval has already taken it off the queue.
std::string App::renderApprovalRequest(const pendingApproval& p, std::size_t queued) const {
  const Styles& st = styles();
  std::string title = "! " + textf("approval.request_title", approvalOutsideText(p.toolName));
  if (queued > 0) title += textf("approval.pending_count", static_cast<int64_t>(queued));
  std::string out = st.warning.Render(title);
  const tools::ToolArgs args = p.args.value_or(tools::ToolArgs::object());
  // Styling codes are stripped for the blank test only, because a block holding nothing but escape
  // codes would otherwise count as text and leave an empty gap.
  if (std::string block = formatApprovalArgsWithTranslator(translator_, p.toolName, args);
      !approvalBlank(term::Strip(block))) {
    out += "\n" + block;
  }
  out += "\n" + st.dim.Render(text("approval.choose_hint"));
  return out;
}

// Moves the front of the queue into currentApproval_ and resets the per-request state. With an
// empty queue it clears everything instead, so callers need not check first.
void App::showNextApproval() {
  if (approvalQueue_.empty()) {
    clearApprovalState();
    return;
  }
  currentApproval_ = approvalQueue_.front();
  approvalQueue_.pop_front();
  waitingForApproval_ = true;
  approvalCursor_ = 0;
  // Restarts the blind-key guard for each request, so a key meant for the previous one cannot
  // answer this one straight away.
  approvalShownAt_ = clock_();
  invalidateToolModalCache();
  // Live above the dialog while it waits; printed when it is answered.
  currentApprovalIdx_ = static_cast<int64_t>(messages_.size());
  messages_.push_back(renderApprovalRequest(*currentApproval_, approvalQueue_.size()));
  scheduleRender();
}

// Returns to the state with no request, dropping the queue too. It sends no decision for the
// requests it discards.
void App::clearApprovalState() {
  // A request given up unanswered (Esc) still belongs in the scroll-back.
  if (currentApprovalIdx_ >= 0) {
    const auto index = static_cast<std::size_t>(currentApprovalIdx_);
    // Minus one means no request is waiting to be printed; resetting it keeps a later call from
    // handling the same message again.
    currentApprovalIdx_ = -1;
    if (index < messages_.size()) printMessageOnce(index);
  }
  waitingForApproval_ = false;
  currentApproval_.reset();
  approvalQueue_.clear();
  approvalCursor_ = 0;
}

std::string App::currentApprovalCommand() const {
  if (!currentApproval_ || !currentApproval_->args) return "";
  return approvalCommand(*currentApproval_->args);
}

// Builds the dialog rows in display order. Row 0 is approve once, where the cursor starts. The two
// rows that save a rule appear only for bash with a usable command, so the list has either 2 or 4
// rows.
std::vector<approvalOption> App::approvalOptions() const {
  std::vector<approvalOption> rows = {
      {approvalAction::approveOnce, text("approval.approve_once"),
       text("approval.approve_once.description")},
      {approvalAction::deny, text("approval.deny"), text("approval.deny.description")},
  };
  if (!currentApproval_ || currentApproval_->toolName != "bash") return rows;
  const std::string command = currentApprovalCommand();
  if (command.empty()) return rows;
  // Cutting to 96 affects only the description. The saved rule is worked out again from the full
  // command in confirmApprovalSelection.
  rows.push_back({approvalAction::rememberExact, text("approval.remember_exact"),
                  textf("approval.project_rule", truncatePlain(approvalOutsideText(command), 96))});
  rows.push_back(
      {approvalAction::rememberPrefix, text("approval.remember_prefix"),
       textf("approval.project_rule",
             truncatePlain(approvalOutsideText(suggestApprovalCommandPrefix(command)), 96))});
  return rows;
}

// Delivers an answer directly to the agent that asked: the child named by agentID if the manager
// still finds it, otherwise the main agent.
void App::handlePendingApprovalResponse(const pendingApproval& p, bool approved) {
  if (!p.agentID.empty() && opts_.agentMgr) {
    if (auto [child, found] = opts_.agentMgr->Get(p.agentID); found && child) {
      child->HandleApprovalResponse(p.approvalID, approved);
      return;
    }
  }
  if (agent_) agent_->HandleApprovalResponse(p.approvalID, approved);
}

// Prefers recording the decision on the run, and on success does not also notify the agent here.
// If recording fails, the agent is answered directly so it is not left waiting, and the error is
// still returned for the caller to show. Without a run or an approval ID, direct delivery is the
// only route.
Status App::resolveApprovalDecision(const pendingApproval& p, bool approved) {
  if (run_ && !p.approvalID.empty()) {
    Status recorded = run_->resolveDecision(p.approvalID, "approval", approved ? "true" : "false");
    if (!recorded) handlePendingApprovalResponse(p, approved);
    return recorded;
  }
  handlePendingApprovalResponse(p, approved);
  return Ok();
}

// Adds the non-empty rules to the allow list, loading it on first use, and saves the project file.
// Callers pass one rule and leave the other empty.
Status App::saveApprovalBashRule(const std::string& exact, const std::string& prefix) {
  if (!allow_) allow_ = std::shared_ptr<config::AllowConfig>(config::LoadAllow());
  const bool added_exact = !exact.empty() && allow_->AddBashCommand(exact);
  const bool added_prefix = !prefix.empty() && allow_->AddBashPrefix(prefix);
  // Written even when the rule was already listed: the file then holds what the user saw.
  if (Status saved = allow_->SaveProject(); !saved) {
    // A failed save takes back only what this call added, so memory does not allow more than was
    // saved and a rule that was already listed survives.
    if (added_exact) allow_->RemoveBashCommand(exact);
    if (added_prefix) allow_->RemoveBashPrefix(prefix);
    return saved;
  }
  return Ok();
}

// Answers queued requests that the allow list now covers, so the user is not asked again for them.
// The others keep their order. Only bash requests with a usable command qualify.
int64_t App::approveQueuedAllowedBashApprovals() {
  if (!allow_) return 0;
  int64_t approved = 0;
  std::deque<pendingApproval> rest;
  for (auto& p : approvalQueue_) {
    const std::string command = p.args ? approvalCommand(*p.args) : "";
    if (p.toolName == "bash" && !command.empty() && allow_->MatchBashCommand(command)) {
      if (Status recorded = resolveApprovalDecision(p, true); !recorded) {
        addCommandError("Failed to record approval: " + recorded.error().message());
      }
      ++approved;
    } else {
      rest.push_back(std::move(p));
    }
  }
  approvalQueue_ = std::move(rest);
  return approved;
}

// Completes the current request: prints it, delivers the decision, adds the result line, then
// moves to the next request or resumes the run. The request is printed before the result so the
// scroll-back reads question first, answer second.
void App::finishApproval(bool approved, const std::string& label, bool rule_saved) {
  if (!currentApproval_) return;
  const pendingApproval current = *currentApproval_;
  if (currentApprovalIdx_ >= 0) {
    const auto index = static_cast<std::size_t>(currentApprovalIdx_);
    currentApprovalIdx_ = -1;
    if (index < messages_.size()) printMessageOnce(index);
  }
  if (Status recorded = resolveApprovalDecision(current, approved); !recorded) {
    addCommandError("Failed to record approval: " + recorded.error().message());
  }
  addMessage(styles().dim.Render((approved ? "✅ " : "❌ ") + label));
  // Runs before the next request is chosen, so requests covered by the new rule never appear in
  // the dialog.
  if (rule_saved) {
    if (const int64_t n = approveQueuedAllowedBashApprovals(); n > 0) {
      addMessage(styles().dim.Render(textf("approval.queued_approved", n)));
    }
  }
  currentApproval_.reset();
  waitingForApproval_ = false;
  if (!approvalQueue_.empty()) {
    showNextApproval();
  } else {
    clearApprovalState();
    // The run resumes only once the queue is empty; with requests left, the next one is shown
    // instead.
    if (run_) run_->resume();
  }
  // What was typed before the request appeared is not carried past it.
  input_ = input_.Reset();
  resetInputHistoryNavigation();
  clearQueuedInput();
  updateCommandSuggestions();
  scheduleRender();
}

// Carries out a chosen row. The plain answers finish at once; the remember actions must save their
// rule first, and any failure there returns with the request still open, so the user can pick
// another answer.
void App::confirmApprovalSelection(approvalAction action) {
  switch (action) {
    case approvalAction::approveOnce:
      finishApproval(true, text("approval.approve_once"), false);
      return;
    case approvalAction::deny:
      finishApproval(false, text("approval.deny"), false);
      return;
    case approvalAction::rememberExact:
    case approvalAction::rememberPrefix:
      break;
  }
  const std::string command = currentApprovalCommand();
  if (command.empty()) {
    addCommandError(text("approval.missing_command"));
    return;
  }
  const bool exact = action == approvalAction::rememberExact;
  // An empty prefix tells saveApprovalBashRule to store the exact command instead; in the other
  // case the exact argument is empty.
  const std::string prefix = exact ? "" : suggestApprovalCommandPrefix(command);
  if (!exact && prefix.empty()) {
    addCommandError(text("approval.missing_prefix"));
    return;
  }
  if (Status saved = saveApprovalBashRule(exact ? command : "", prefix); !saved) {
    addCommandError(textf("approval.save_failed", saved.error().message()));
    return;
  }
  finishApproval(true,
                 exact ? text("approval.saved_exact")
                       : textf("approval.saved_prefix", approvalOutsideText(prefix)),
                 true);
}

// Handles keys while a request is open. It sets taken to false when no request is open or for
// ctrl+c, leaving the key to the caller; other keys count as taken even when they do nothing.
term::Cmd App::handleApprovalKey(const term::Key& key, bool& taken) {
  taken = false;
  if (!waitingForApproval_ || !currentApproval_) return nullptr;
  const std::string name = key.String();
  if (name == "ctrl+c") return nullptr;
  taken = true;
  // Checked before the guard, so Esc works from the first moment while keys that could approve are
  // still ignored.
  if (name == "esc") return abortPendingRequest("user pressed Esc");
  // Drops keys that arrive too soon after the dialog appears, such as an Enter typed for the input
  // line just as the request came up.
  if (clock_() - approvalShownAt_ < kBlindKeyGuard) return nullptr;
  const std::vector<approvalOption> rows = approvalOptions();
  if (rows.empty()) return nullptr;
  // The number of rows depends on the request, so the cursor is brought into range before it is
  // used as an index.
  approvalCursor_ = std::clamp(approvalCursor_, 0, static_cast<int>(rows.size()) - 1);
  if (name == "enter") {
    confirmApprovalSelection(rows[static_cast<std::size_t>(approvalCursor_)].Action);
  } else if (name == "down") {
    if (approvalCursor_ + 1 < static_cast<int>(rows.size())) ++approvalCursor_;
    scheduleRender();
  } else if (name == "up") {
    if (approvalCursor_ > 0) --approvalCursor_;
    scheduleRender();
  } else if (key.type == term::KeyType::kRunes && !key.paste) {
    const std::string typed = ToLowerASCII(TrimSpace(key.Text()));
    if (typed == "y") {
      confirmApprovalSelection(approvalAction::approveOnce);
    } else if (typed == "n") {
      confirmApprovalSelection(approvalAction::deny);
    }
  }
  return nullptr;
}

// The dialog's version of the bash block, wrapped to the given width. Unlike the transcript
// version, it falls back to the generic listing when no known field is present.
std::string App::renderBashApprovalDialogDetails(const tools::ToolArgs& args, int width) const {
  const Styles& st = styles();
  std::vector<std::string> lines;
  if (const std::string command = approvalCommand(args); !command.empty()) {
    lines.push_back(st.dim.Render(text("common.command")));
    // Wraps two columns short because the indent adds them back: at width 72 the text wraps at 70.
    lines.push_back(
        indentLines(renderutil::WrapPlainText(approvalOutsideText(command), width - 2), "  "));
  }
  if (args.contains("timeout")) {
    lines.push_back(
        textf("common.timeout", approvalOutsideText(approvalDefaultText(args["timeout"]))));
  }
  if (args.contains("async")) {
    lines.push_back(textf("common.async", approvalOutsideText(approvalDefaultText(args["async"]))));
  }
  if (lines.empty()) return renderWrappedApprovalDetail(formatGenericApprovalArgs(args), width);
  return joinApprovalLines(lines);
}

// Picks the detail text for the open request. Bash wraps its own lines to keep the command's
// indent; the other tools are formatted first and wrapped as a whole.
std::string App::renderApprovalDialogDetails(int width) const {
  if (!currentApproval_) return "";
  const pendingApproval& p = *currentApproval_;
  const tools::ToolArgs args = p.args.value_or(tools::ToolArgs::object());
  if (p.toolName == "bash") return renderBashApprovalDialogDetails(args, width);
  if (p.toolName == "edit" || p.toolName == "write") {
    return renderWrappedApprovalDetail(
        formatApprovalArgsWithTranslator(translator_, p.toolName, args), width);
  }
  return renderWrappedApprovalDetail(formatGenericApprovalArgs(args), width);
}

int approvalDialogWidth(int terminal_width) {
  // Leaves 4 columns free and keeps the result within 50 to 100. A width of 0 or less counts as
  // 80, giving 76; a terminal of 200 columns gives 100.
  return std::clamp((terminal_width > 0 ? terminal_width : 80) - 4, 50, 100);
}

// Draws the dialog from the current state without changing it: title with the waiting count,
// details, option rows, then the key hint.
std::string App::renderApprovalDialog() const {
  if (!currentApproval_) return "";
  const Styles& st = styles();
  const int w = approvalDialogWidth(width_);
  std::string title = textf("approval.title", approvalOutsideText(currentApproval_->toolName));
  if (!approvalQueue_.empty()) {
    title += textf("approval.pending_count", static_cast<int64_t>(approvalQueue_.size()));
  }
  std::vector<std::string> lines = {st.warning.Render(title), ""};
  if (std::string details = renderApprovalDialogDetails(w - 4); !details.empty()) {
    lines.push_back(std::move(details));
    lines.push_back("");
  }
  const std::vector<approvalOption> rows = approvalOptions();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool selected = static_cast<int>(i) == approvalCursor_;
    const term::Style& style = selected ? st.warning : st.dim;
    lines.push_back(style.Render((selected ? "> " : "  ") + rows[i].Title));
    if (!rows[i].Description.empty()) {
      // Wrapping at w - 8 plus the 4-column indent ends at w - 4, the same right edge as the
      // details: for a width of 76, 68 + 4 = 72.
      lines.push_back(st.dim.Render(
          indentLines(renderutil::WrapPlainText(rows[i].Description, w - 8), "    ")));
    }
  }
  lines.push_back("");
  lines.push_back(st.dim.Render(text("approval.hint")));
  return st.dialogBox.Width(w).Render(joinApprovalLines(lines));
}

}  // namespace quarn::tui::app
