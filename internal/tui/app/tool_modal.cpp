// The agent details modal (Ctrl+O) and the todo box of the current plan.
#include <cmath>
#include <set>

#include "internal/tools/args.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/side_views.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/tui/renderutil/wrap.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

namespace {

// Blank once escape sequences are left out; decided without copying the block.
bool blankModalBlock(std::string_view block) {
  // An escape sequence is skipped as a whole. The first other byte that is not whitespace ends the
  // scan, so a long block with early text costs little.
  for (std::size_t i = 0; i < block.size();) {
    if (const std::size_t n = term::EscapeLength(block.substr(i)); n > 0) {
      i += n;
      continue;
    }
    const char c = block[i++];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return false;
  }
  return true;
}

}  // namespace

// 80 columns give a box of 76, and a terminal narrower than 24 still gets 20.
int toolModalWidth(int terminal_width) { return std::max(20, terminal_width - 4); }

// A box of 76 leaves 74 columns for text. The lower limit of 1 keeps the wrap width positive.
int toolModalContentWidth(int box_width) { return std::max(1, box_width - 2); }

// Rows of the box that are not scrolled text. The fourth is the tab row, which renderToolModalTabs
// draws only from two targets on; both limits must change together.
int toolModalChrome(std::size_t target_count) { return target_count < 2 ? 3 : 4; }

// The largest offset that still fills a page: 100 lines with a page of 19 give 81. Text shorter
// than a page gives 0 and cannot scroll.
int maxToolModalOffsetFor(int line_count, int page_size) {
  return std::max(0, line_count - page_size);
}

// With 24 rows a single target leaves 24 - (3 + 2) = 19 lines, and two targets leave 18. The
// result is at least 1, even when the height is unknown or too small.
int toolModalPageSizeFor(int rows, std::size_t target_count) {
  const int visible = rows - (toolModalChrome(target_count) + 2);
  return visible <= 0 ? 1 : visible;
}

// Rounds before choosing the unit, so 59.6 seconds is shown as one minute and not as 60 seconds.
// Minutes are cut off, so 119 seconds is still one minute, and a time in the future counts as 0
// seconds.
std::string formatActivityAge(const i18n::Translator& tr, const Time& t, const Time& now) {
  const double secs = std::chrono::duration<double>(now - t).count();
  const int64_t rounded = std::max<int64_t>(0, std::llround(secs));
  if (rounded >= 60) return tr.Text("activity.ago_minutes", rounded / 60);
  return tr.Text("activity.ago_seconds", rounded);
}

// Lists the steps that are not done, and returns nothing without a plan or once all steps are
// done. The text has max_rows + 1 lines however many steps are open, so the box keeps its height
// as steps finish.
std::string renderStickyTodoList(const std::optional<tools::TaskPlan>& plan, int width,
                                 int max_rows) {
  if (!plan) return "";
  std::vector<const tools::PlanStep*> open;
  for (const auto& step : plan->Steps) {
    if (step.Status != "done") open.push_back(&step);
  }
  if (open.empty()) return "";
  const int n = std::max(0, max_rows);
  std::vector<std::string> lines;
  const std::size_t shown = std::min<std::size_t>(open.size(), static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < shown; ++i) {
    const std::string& status = open[i]->Status;
    // A status other than failed or running gets the open circle.
    const char* glyph = status == "failed" ? "✗" : status == "running" ? "◐" : "○";
    lines.push_back(std::string(glyph) + " " + renderutil::Sanitize(open[i]->Title));
  }
  while (static_cast<int>(lines.size()) < n + 1) lines.emplace_back();
  // The last line is still blank here, because at most n titles were added and the list was filled
  // to n + 1, so no title is overwritten. Five open steps with three rows end with "... and 2
  // more".
  if (open.size() > shown) {
    lines.back() = Sprintf("... and %d more", static_cast<int64_t>(open.size() - shown));
  }
  return term::Style()
      .BorderStyle(term::RoundedBorder())
      .BorderForeground(240)
      .Padding(0, 1)
      .Width(std::min(width, 64))
      .Render(joinViewLines(lines));
}

// Must be called whenever something the modal shows has changed, as toolModalLines otherwise
// returns the old lines. A reference obtained from toolModalLines earlier refers to the same
// object and is empty afterwards.
void App::invalidateToolModalCache() {
  ++toolModalVersion_;
  toolModalCacheValid_ = false;
  toolModalCacheLines_.clear();
}

// Rows to keep free below the modal. Before a frame has recorded its footer, the footer is
// rendered here and its newlines are counted, plus one for the last line.
int App::footerLineCount() const {
  if (height_ <= 0) return 0;
  // The footer drawn by the last frame; its height changes only with what it shows.
  if (footerLines_ > 0) return footerLines_;
  const std::string footer = renderFooter();
  return static_cast<int>(std::count(footer.begin(), footer.end(), '\n')) + 1;
}

// An agent without recorded activity is labelled with its bare ID and the kind "subagent". With
// activity the state is appended, as in "a1 running".
toolModalTarget App::toolModalTargetFor(const std::string& id) const {
  toolModalTarget target{id, id, "subagent"};
  if (auto it = agentActivities_.find(id); it != agentActivities_.end()) {
    if (!it->second.State.empty()) target.Label += " " + it->second.State;
    target.Kind = it->second.Kind;
  }
  return target;
}

// Lists the main conversation first, then agents in the order of their activity, then those only
// the agent manager knows. The main agent's ID is marked as seen at the start, so it does not
// appear a second time as a subagent.
std::vector<toolModalTarget> App::toolModalTargets() {
  std::vector<toolModalTarget> targets{{"", text("tool.modal.main"), "main"}};
  std::set<std::string> seen{""};
  if (agent_) seen.insert(agent_->ID());
  auto add = [&](const std::string& id) {
    if (id.empty() || !seen.insert(id).second) return;
    targets.push_back(toolModalTargetFor(id));
  };
  for (const auto& id : agentActivityOrder_) add(id);
  if (opts_.agentMgr) {
    for (const auto& id : opts_.agentMgr->List()) add(id);
  }
  // The list can shrink between calls. Clamping here keeps the active index valid for callers that
  // use it with the returned list.
  toolModalActive_ = std::clamp(toolModalActive_, 0, static_cast<int>(targets.size()) - 1);
  return targets;
}

// Builds the page of one agent from its recorded activity. Without a record it shows the state
// known to the agent manager, or just the ID.
std::string App::renderAgentActivity(const std::string& id) const {
  auto it = agentActivities_.find(id);
  if (it == agentActivities_.end()) {
    if (opts_.agentMgr) {
      if (auto [status, found] = opts_.agentMgr->Status(id); found) {
        return Sprintf("%s [%s]\n\n%s", id, status.State, text("activity.no_activity"));
      }
    }
    return Sprintf("%s\n\n%s", id, text("activity.no_activity"));
  }
  const agentActivity& a = it->second;
  std::vector<std::string> lines;
  std::string first = id;
  if (!a.Kind.empty()) first += " (" + a.Kind + ")";
  if (!a.State.empty()) first += " [" + a.State + "]";
  if (!a.UpdatedAt.IsZero()) {
    first +=
        " " + textf("activity.updated", formatActivityAge(translator_, a.UpdatedAt, Time::Now()));
  }
  lines.push_back(first);
  // The recorded name and arguments are preferred, as they can be formatted in full; the short
  // LastTool text is used only without a name.
  if (!a.LastToolName.empty()) {
    lines.emplace_back();
    lines.push_back(text("activity.latest_tool"));
    lines.push_back(renderutil::Sanitize(formatActivityTool(a.LastToolName, a.LastToolArgs)));
  } else if (!a.LastTool.empty()) {
    lines.emplace_back();
    lines.push_back(text("activity.latest_tool") + " " + a.LastTool);
  }
  // Full text goes below its label, while the brief form shares the label's line. If both are
  // empty the section is left out.
  auto section = [&](std::string_view label, const std::string& full, const std::string& brief) {
    if (!full.empty()) {
      lines.emplace_back();
      lines.push_back(text(label));
      lines.push_back(renderutil::Sanitize(full));
    } else if (!brief.empty()) {
      lines.emplace_back();
      lines.push_back(text(label) + " " + brief);
    }
  };
  section("activity.thinking", a.FullThink, a.LastThink);
  section("activity.response", a.FullText, a.LastText);
  section("activity.latest_result", a.FullResult, a.LastResult);
  if (!a.Events.empty()) {
    lines.emplace_back();
    lines.push_back(text("activity.timeline"));
    for (const auto& e : a.Events) {
      // Characters 11 to 18 of an RFC 3339 time are the hours, minutes and seconds.
      lines.push_back("  " + FormatRFC3339(e.time.Local()).substr(11, 8) + "  " + e.text);
    }
  }
  // Only the heading was added, so a placeholder is shown instead of an empty page.
  if (lines.size() == 1) {
    lines.emplace_back();
    lines.push_back("(" + text("activity.no_activity") + ")");
  }
  return joinViewLines(lines);
}

// An empty result tells the renderer to leave out the tab row, in step with toolModalChrome.
std::string App::renderToolModalTabs(const std::vector<toolModalTarget>& targets, int width) const {
  if (targets.size() < 2) return "";
  const term::Style active = term::Style().Foreground(86).Bold();
  const term::Style other = term::Style().Foreground(240);
  std::string out;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i > 0) out += "  |  ";
    const std::string& label = targets[i].Label.empty() ? targets[i].Kind : targets[i].Label;
    out += (static_cast<int>(i) == toolModalActive_ ? active : other).Render(label);
  }
  // The tabs must stay on one row, because the page size allows for exactly one.
  if (term::StringWidth(out) > width) out = term::Truncate(out, width, "…");
  return out;
}

// Joins the parts that exist in a fixed order: arguments, output below a "---" line, error, diff.
// If there are none, a notice about missing output takes their place.
std::string App::formatToolModalContent(const toolResult& t) const {
  std::vector<std::string> parts;
  if (std::string args = formatToolArgsWithTranslator(translator_, t.toolName, t.toolArgs);
      !TrimSpace(args).empty()) {
    parts.push_back(std::move(args));
  }
  if (!t.fullContent.empty()) {
    parts.push_back("---");
    parts.push_back(renderutil::Sanitize(t.fullContent));
  }
  if (!t.toolError.empty()) parts.push_back(renderutil::Sanitize(t.toolError));
  if (t.diff && !t.diff->Unified.empty()) {
    parts.push_back(text("tool.modal.diff"));
    parts.push_back(renderutil::Sanitize(t.diff->Unified));
  }
  if (parts.empty()) return text("tool.modal.no_output");
  return joinViewLines(parts);
}

// The diff's path wins over the one taken from the tool call. With a diff the suffix holds its
// counts, such as "(+3 -1)", and otherwise the result's summary.
std::string App::formatExpandedEditHeader(const toolResult& t) const {
  std::string path = toolPath(t);
  if (t.diff && !t.diff->Path.empty()) path = t.diff->Path;
  if (path.empty()) path = text("tool.modal.unknown_path");
  const std::string suffix =
      t.diff ? Sprintf("(+%d -%d)", t.diff->Added, t.diff->Deleted) : t.summary;
  std::string out = textf("tool.modal.edited", renderutil::Sanitize(path));
  if (!suffix.empty()) out += " " + renderutil::Sanitize(suffix);
  return out;
}

// For bash and edit only the heading gets the tool style and the content keeps its own look; for
// other tools the whole text is styled.
std::string App::renderExpandedToolResult(const toolResult& t) const {
  const Styles& st = styles();
  const std::string content = formatToolModalContent(t);
  if (t.toolName == "bash") {
    return styleLines(st.tool, formatBashCommandLine(translator_, t)) + "\n" + content;
  }
  const bool has_content = !TrimSpace(content).empty();
  if (t.toolName == "edit") {
    std::string out = styleLines(st.tool, formatExpandedEditHeader(t));
    if (has_content) out += "\n" + content;
    return out;
  }
  std::string out = formatToolHeader(t);
  if (has_content) out += "\n" + content;
  return styleLines(st.tool, out);
}

// An empty expanded string means that no rendering is kept. Code that changes a finished result
// must clear it, or the old text will be shown again.
std::string App::renderExpandedToolResultAt(std::size_t index) {
  if (index >= toolResults_.size()) return "";
  toolResult& t = toolResults_[index];
  // A running call still changes; only finished ones keep their rendering.
  if (!t.expanded.empty() && t.status != "running") return t.expanded;
  std::string out = renderExpandedToolResult(t);
  if (t.status != "running") t.expanded = out;
  return out;
}

// Picks the fullest source for a message: its tool result, the raw assistant text, the raw
// thinking, and last the message as printed. Empty raw text gives an empty block, which
// buildToolModalLines skips.
std::string App::renderExpandedMessageAt(std::size_t i,
                                         const std::map<int64_t, std::size_t>& tool_at) {
  if (auto it = tool_at.find(static_cast<int64_t>(i)); it != tool_at.end()) {
    return renderExpandedToolResultAt(it->second);
  }
  if (auto it = assistantRaw_.find(i); it != assistantRaw_.end()) {
    if (it->second.empty()) return "";
    return std::string(TrimSpace(text("transcript.assistant_prefix"))) + "\n" +
           renderutil::Sanitize(it->second);
  }
  if (auto it = thinkRaw_.find(i); it != thinkRaw_.end()) {
    if (it->second.empty()) return "";
    return text("activity.thinking") + "\n" + renderutil::Sanitize(it->second);
  }
  if (i < messages_.size()) return std::string(messages_[i]);
  return "";
}

// Fills out with either one agent's page or the whole conversation. Each entry pushed is one
// screen row, since the offsets and page sizes count entries.
void App::buildToolModalLines(const std::vector<toolModalTarget>& targets, int wrap,
                              toolModalText& out) {
  // Each line wrapped on its own: the same as wrapping the joined text, without one huge copy.
  auto append_block = [&out, wrap](std::string_view block) {
    std::size_t start = 0;
    while (start <= block.size()) {
      std::size_t nl = block.find('\n', start);
      if (nl == std::string_view::npos) nl = block.size();
      std::string_view line = block.substr(start, nl - start);
      start = nl + 1;
      // A line is never wider than its bytes: most lines skip the width count.
      if (line.size() <= static_cast<std::size_t>(wrap) || term::StringWidth(line) <= wrap) {
        out.push(line);
        continue;
      }
      // One long line can wrap into several rows, which are pushed separately to keep that count
      // right.
      const std::string wrapped = renderutil::WrapANSI(line, wrap);
      for (std::size_t from = 0; from <= wrapped.size();) {
        std::size_t end = wrapped.find('\n', from);
        if (end == std::string::npos) end = wrapped.size();
        out.push(std::string_view(wrapped).substr(from, end - from));
        from = end + 1;
      }
    }
  };
  // Index 0 is the main conversation; higher indexes are agents.
  if (toolModalActive_ > 0 && toolModalActive_ < static_cast<int>(targets.size())) {
    append_block(renderAgentActivity(targets[static_cast<std::size_t>(toolModalActive_)].AgentID));
    return;
  }
  // Built once so that messages need no search through toolResults_. If two results name the same
  // message, try_emplace keeps the first.
  std::map<int64_t, std::size_t> tool_at;
  for (std::size_t k = 0; k < toolResults_.size(); ++k)
    tool_at.try_emplace(toolResults_[k].msgIndex, k);
  bool any = false;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    // The message at this index stands for the earlier history, whose lines are inserted here in
    // its place, each as a block of its own.
    if (static_cast<int64_t>(i) == historyIndex_) {
      forEachHistoryLine([&](std::string_view line) {
        if (any) out.push("");
        any = true;
        append_block(line);
      });
      continue;
    }
    const std::string block = renderExpandedMessageAt(i, tool_at);
    // Skipped before the separator is added, so hidden messages leave no double gaps.
    if (blankModalBlock(block)) continue;
    if (any) out.push("");
    any = true;
    append_block(block);
  }
  if (!any) append_block(text("tool.modal.no_conversation"));
}

// Returns the wrapped lines, rebuilt only when the target, the version or the width differs. An
// agent's "updated" age is part of the kept text and stands still until the next rebuild. The
// reference is good until the lines are rebuilt or invalidated.
const toolModalText& App::toolModalLines(const std::vector<toolModalTarget>& targets) {
  const int wrap = toolModalContentWidth(toolModalWidth(width_));
  if (toolModalCacheValid_ && toolModalCacheActive_ == toolModalActive_ &&
      toolModalCacheVersion_ == toolModalVersion_ && toolModalCacheWidth_ == wrap) {
    return toolModalCacheLines_;
  }
  toolModalCacheLines_.clear();
  buildToolModalLines(targets, wrap, toolModalCacheLines_);
  toolModalCacheActive_ = toolModalActive_;
  toolModalCacheVersion_ = toolModalVersion_;
  toolModalCacheWidth_ = wrap;
  toolModalCacheValid_ = true;
  return toolModalCacheLines_;
}

// Must derive the rows as renderToolModal does, or the scroll limit would not match the page
// drawn.
int App::toolModalPageSize() {
  const int rows = height_ > 0 ? height_ - footerLineCount() : height_;
  return toolModalPageSizeFor(rows, toolModalTargets().size());
}

int App::maxToolModalOffset() {
  // Fetched first because this call clamps the active index that toolModalLines uses.
  const auto targets = toolModalTargets();
  return maxToolModalOffsetFor(static_cast<int>(toolModalLines(targets).size()),
                               toolModalPageSize());
}

// Reaching the bottom pins the view there again, so new lines are followed; any other position
// releases it. From offset 70 with a limit of 81, a step of 19 stops at 81 and pins.
void App::scrollToolModal(int delta) {
  const int max = maxToolModalOffset();
  toolModalOffset_ = std::clamp(toolModalOffset_ + delta, 0, max);
  toolModalPinnedBottom_ = toolModalOffset_ == max;
}

void App::switchToolModalTarget(int step) {
  const int n = static_cast<int>(toolModalTargets().size());
  if (n < 2) return;
  // The remainder of a negative number is negative in C++, so n is added before the second one:
  // from 0 a step of -1 with three targets gives 2.
  toolModalActive_ = ((toolModalActive_ + step) % n + n) % n;
  // The pin takes precedence over the offset of 0 set below: the next rendering moves to the last
  // page of the new target.
  toolModalPinnedBottom_ = true;
  toolModalOffset_ = 0;
}

// Opens at the newest lines of the main conversation, whichever target was shown before.
void App::openLatestToolModal() {
  toolModalOpen_ = true;
  toolModalPinnedBottom_ = true;
  toolModalActive_ = 0;
  toolModalOffset_ = 0;
}

void App::closeToolModal() {
  toolModalOpen_ = false;
  toolModalPinnedBottom_ = false;
  toolModalActive_ = 0;
  toolModalOffset_ = 0;
}

std::string App::renderToolModal() {
  const int rows = height_ > 0 ? height_ - footerLineCount() : height_;
  return renderToolModalWithAvailableHeight(rows);
}

// Draws the heading, optional tabs, a rule and one page of lines. It also corrects
// toolModalOffset_, as the content or the window may have changed since the last key.
std::string App::renderToolModalWithAvailableHeight(int rows) {
  const int box = toolModalWidth(width_);
  const int inner = toolModalContentWidth(box);
  const auto targets = toolModalTargets();
  const auto& lines = toolModalLines(targets);
  const int chrome = toolModalChrome(targets.size());
  const int visible = toolModalPageSizeFor(rows, targets.size());
  const int count = static_cast<int>(lines.size());
  const int max = maxToolModalOffsetFor(count, visible);
  // A pinned view follows the end: 100 lines with 19 visible give offset 81, and the position
  // shows 82 to 100 of 100. An unpinned view moves only if its offset is now past the limit.
  if (toolModalPinnedBottom_) toolModalOffset_ = max;
  if (toolModalOffset_ > max) toolModalOffset_ = max;
  const int end = std::min(count, toolModalOffset_ + visible);
  std::string slice(lines.slice(static_cast<std::size_t>(std::max(toolModalOffset_, 0)),
                                static_cast<std::size_t>(std::max(end, 0))));
  if (slice.empty()) slice = " ";
  const std::string position =
      count == 0 ? text("tool.modal.position_empty")
                 : textf("tool.modal.position", static_cast<int64_t>(toolModalOffset_ + 1),
                         static_cast<int64_t>(end), static_cast<int64_t>(count));
  std::string header = text("tool.modal.title") + "  " + position + "  " +
                       text("tool.modal.switch_target_hint") + "  " + text("tool.modal.page_hint") +
                       "  " + text("tool.modal.scroll_hint") + "  " + text("tool.modal.close_hint");
  header = term::Truncate(header, inner, "…");
  std::string content = header;
  if (std::string tabs = renderToolModalTabs(targets, inner); !tabs.empty()) content += "\n" + tabs;
  std::string rule;
  // Measured after truncation, so the rule is no longer than the visible heading.
  for (int i = 0, n = std::min(inner, term::StringWidth(header)); i < n; ++i) rule += "─";
  content += "\n" + rule + "\n" + slice;
  // The height comes from the page size and not from the lines drawn, so a short page does not
  // shrink the box.
  return styles().overlayBox.Width(box).Height(visible + chrome).Render(content);
}

// While the modal is open each key counts as handled, including keys without an action here, so
// the caller can keep them away from the input.
term::Cmd App::handleToolModalKey(const term::Key& key, bool& handled) {
  handled = toolModalOpen_;
  if (!handled) return nullptr;
  const std::string name = key.String();
  if (name == "esc" || name == "ctrl+o" || name == "q") {
    closeToolModal();
  } else if (name == "pgdown") {
    scrollToolModal(toolModalPageSize());
  } else if (name == "pgup") {
    scrollToolModal(-toolModalPageSize());
  } else if (name == "end") {
    // Pinned explicitly, so that lines arriving later are followed.
    toolModalOffset_ = maxToolModalOffset();
    toolModalPinnedBottom_ = true;
  } else if (name == "home") {
    toolModalOffset_ = 0;
    // Without releasing the pin the next rendering would jump straight back to the bottom.
    toolModalPinnedBottom_ = false;
  } else if (name == "left") {
    switchToolModalTarget(-1);
  } else if (name == "right") {
    switchToolModalTarget(1);
  } else if (name == "down") {
    scrollToolModal(1);
  } else if (name == "up") {
    scrollToolModal(-1);
  }
  return nullptr;
}

// With nothing recorded in any of the four stores, a dim notice is added to the conversation
// instead of opening an empty modal.
void App::openToolModalFromKey() {
  if (messages_.empty() && toolResults_.empty() && assistantRaw_.empty() &&
      agentActivities_.empty()) {
    addMessage(styles().dim.Render(text("conversation.no_details")));
    return;
  }
  openLatestToolModal();
}

}  // namespace quarn::tui::app
