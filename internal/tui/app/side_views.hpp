// The views beside the transcript: the agent details modal and the todo box, the sessions
// dialog, the supervisor panel and the side question overlay. The App owns their state; the
// free functions here are the geometry and text rules they share with their tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event.hpp"
#include "internal/agent/event.hpp"
#include "internal/agentruntime/execution/projection.hpp"
#include "internal/esm/objective.hpp"
#include "internal/provider/message.hpp"
#include "internal/session/listings.hpp"
#include "internal/tools/results.hpp"
#include "internal/tui/i18n/i18n.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::tui::app {

/// The lines joined with line feeds.
inline std::string joinViewLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// ---- agent details modal and todo box ----

/// The modal's wrapped lines, joined with "\n" in one buffer: a page is one substring.
class toolModalText {
 public:
  void push(std::string_view line) {
    if (!starts_.empty()) text_ += '\n';
    starts_.push_back(text_.size());
    text_.append(line);
  }
  std::size_t size() const { return starts_.size(); }
  void clear() {
    text_.clear();
    starts_.clear();
  }
  /// Lines [from, to) joined with "\n".
  std::string_view slice(std::size_t from, std::size_t to) const {
    if (from >= to || from >= starts_.size()) return {};
    const std::size_t end = to < starts_.size() ? starts_[to] - 1 : text_.size();
    return std::string_view(text_).substr(starts_[from], end - starts_[from]);
  }
  std::string_view line(std::size_t i) const { return slice(i, i + 1); }

 private:
  std::string text_;
  std::vector<std::size_t> starts_;
};

struct toolModalTarget {
  std::string AgentID;  // empty for the main conversation
  std::string Label;
  std::string Kind;  // "main", "subagent" or "workflow"
};

/// The box's width: max(20, width - 4).
int toolModalWidth(int terminal_width);
/// The box width less its horizontal padding, at least 1.
int toolModalContentWidth(int box_width);
/// Rows besides the body: header, tab line (with two targets or more), rule, one spare.
int toolModalChrome(std::size_t target_count);
int maxToolModalOffsetFor(int line_count, int page_size);
/// Visible body rows for `rows` available: rows - (chrome + 2), at least 1.
int toolModalPageSizeFor(int rows, std::size_t target_count);
/// "%ds ago" below a minute, else "%dm ago", from the time since `t` rounded to seconds.
std::string formatActivityAge(const i18n::Translator& tr, const Time& t, const Time& now);
/// The unfinished steps of the plan in a box of `max_rows` + 1 inner lines; empty when no
/// step is left.
std::string renderStickyTodoList(const std::optional<tools::TaskPlan>& plan, int width,
                                 int max_rows);

// ---- sessions dialog ----

struct sessionsDialogState {
  bool Open = false;
  int Cursor = 0;  // a row of the whole listing
  /// The rows [First, First + Items.size()) of the folder's listing (newest activity first),
  /// read a page at a time around the cursor; Total rows in all.
  int First = 0;
  std::vector<session::SessionDetail> Items;
  int Total = 0;
  std::string Cwd;
  std::string Error;
  std::string Message;
  std::map<std::string, agentruntime::execution::SessionExecutionSnapshot> Execution;
};

/// The execution badges of the dialog's sessions, read off the update thread once it opened.
struct sessionsBadgesMsg {
  uint64_t generation = 0;
  std::map<std::string, agentruntime::execution::SessionExecutionSnapshot> execution;
};

/// "just now", "%d min ago", "%d hour ago", "%d day ago", or the date from 30 days on.
std::string formatAgeWithTranslator(const i18n::Translator& tr, const Time& t, const Time& now);
std::string sessionExecutionBadge(const i18n::Translator& tr,
                                  const agentruntime::execution::SessionExecutionSnapshot& s);
/// The rows shown for a list of `count` with the cursor at `cursor`: [first, end).
std::pair<int, int> sessionsDialogWindow(int count, int cursor, int visible);
/// Visible rows for a terminal height: height - 10 within 4..10; 10 before the size is known.
int sessionsDialogVisibleRows(int height);
/// width - 4 within 60..110.
int sessionsDialogBoxWidth(int width);

// ---- supervisor mode ----

/// The first word (up to a blank or tab) and the trimmed rest.
std::pair<std::string, std::string> splitESMSubcommand(std::string_view text);
std::string formatESMCommandError(const Error& err);
std::string formatESMStatus(const std::optional<esm::Objective>& objective);
/// The objective's phase, derived from its status when unset.
std::string esmDerivedPhase(const esm::Objective& objective);
/// A role agent's public event in the UI's own numbering, carrying the role agent's id.
agent::Event publicAgentEventToInternal(const std::string& agent_id, const sdk::Event& event);
/// "ESM <status> <phase> <tokens>[ <time>][ reject N][ recover N]"; empty without objective.
std::string esmFooterText(const std::optional<esm::Objective>& objective);

int esmPanelWidth(int terminal_width);
int esmPanelContentWidth(int terminal_width);
/// 0 for terminals of 1 to 7 rows, else the footer's line count.
int esmPanelFooterHeightFor(int height, int footer_lines);
int esmPanelVisibleLines(int height, int footer_height);
int esmPanelPageSizeFor(int height, int footer_height);
std::string esmPhaseLabel(const i18n::Translator& tr, std::string_view stage);
std::string renderESMPipeline(const i18n::Translator& tr, const esm::Objective& objective);
std::string esmPhaseActivityLabel(const i18n::Translator& tr, const esm::Objective& objective);
std::string esmPanelNextStep(const i18n::Translator& tr, const esm::Objective& objective);
std::string esmPanelProgress(const i18n::Translator& tr, const esm::Objective& objective);
std::string formatDurationMSForPanel(int64_t ms);

// ---- side question ----

struct btwStreamStartMsg {
  uint64_t generation = 0;
  agent::EventChannel eventCh;
};
struct btwEventMsg {
  uint64_t generation = 0;
  agent::Event event;
};
struct btwDoneMsg {
  uint64_t generation = 0;
  std::optional<Error> err;
};

/// Bytes of the content and of the text blocks; thinking, tool calls and media count nothing.
int64_t btwMessageLen(const provider::Message& m);
/// The history cut to `budget_bytes`: whole when it fits or has fewer than 3 messages, else
/// the first two, an omission notice and the newest messages that fit.
std::vector<provider::Message> btwTruncateHistoryTo(const std::vector<provider::Message>& history,
                                                    int64_t budget_bytes, const Time& now);
/// The last `n` bytes of `text`, starting on a character boundary.
std::string btwTail(std::string_view text, std::size_t n);

}  // namespace quarn::tui::app
