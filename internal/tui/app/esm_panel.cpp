// The supervisor panel (Ctrl+E): the objective's progress, its pipeline and what the role
// agent now running is doing. Read-only.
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

// Builds and drives a read-only overlay that shows one ESM objective. refreshESMPanel loads the
// objective and keeps either it or the load error; esmPanelLines turns that snapshot, together
// with the live activity of the running role agent, into wrapped lines, and renderESMPanel cuts
// the visible window out of them. The free functions derive sizes, labels and pipeline marks from
// the terminal size and the objective's derived phase. handleESMPanelKey changes only the scroll
// offset or closes the panel, and the next render pulls an offset beyond the end back into range.
// The active agent id is shared with the pass thread and is read under esmMu_.
int esmCompletedStages(std::string_view stage) {
  if (stage == "critic") return 1;
  if (stage == "audit") return 2;
  if (stage == "complete") return 3;
  // Every other stage counts as the worker still being busy, so nothing is completed yet.
  return 0;
}

// Appends text as one or more lines of the panel. Width must be positive, since the cast would
// turn a negative one into a huge limit; esmPanelContentWidth guarantees at least 1. The quick
// path compares bytes, which may send a short non-ASCII text to the wrapper needlessly but spares
// plain text the work.
void appendESMWrapped(std::vector<std::string>& lines, std::string_view text, int width) {
  if (text.size() <= static_cast<std::size_t>(width) && text.find('\n') == std::string_view::npos) {
    lines.emplace_back(text);
    return;
  }
  const std::string wrapped = renderutil::WrapPlainText(text, width);
  std::size_t start = 0;
  // The test is <= so that an empty result still gives one empty line, and a trailing newline
  // gives a last empty one. With "a\nb" the pieces start at 0 and 2, then start becomes 4, past
  // the size of 3, and the loop ends.
  while (start <= wrapped.size()) {
    std::size_t nl = wrapped.find('\n', start);
    if (nl == std::string::npos) nl = wrapped.size();
    lines.push_back(wrapped.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

int esmPanelWidth(int terminal_width) {
  // An unknown terminal width counts as 80, which gives a panel of 76 columns and, through
  // esmPanelContentWidth, 74 for the text. Tiny terminals end at 1 rather than at zero or below.
  return std::max(1, (terminal_width <= 0 ? 80 : terminal_width) - 4);
}

int esmPanelContentWidth(int terminal_width) {
  return std::max(1, esmPanelWidth(terminal_width) - 2);
}

int esmPanelFooterHeightFor(int height, int footer_lines) {
  // On a terminal of one to seven rows the footer is counted as absent, leaving its rows to the
  // panel. A height of zero or less means the size is not known, and the footer then keeps its
  // lines.
  if (height >= 1 && height <= 7) return 0;
  return footer_lines;
}

// Number of objective lines drawn at once. A height of 24 with a footer of 2 leaves 24 - 2 - 5 =
// 17. It may reach 0 on a very low terminal, in which case renderESMPanel draws no objective
// lines.
int esmPanelVisibleLines(int height, int footer_height) {
  if (height <= 0) return 20;
  return std::max(0, height - footer_height - 5);
}

// Same sum as esmPanelVisibleLines but never below 1, so that the page keys still move the offset
// when no line fits.
int esmPanelPageSizeFor(int height, int footer_height) {
  if (height <= 0) return 20;
  return std::max(1, height - footer_height - 5);
}

std::string esmPhaseLabel(const i18n::Translator& tr, std::string_view stage) {
  if (stage == "critic") return tr.Text("esm.panel.phase.critic_review");
  if (stage == "complete") return tr.Text("esm.panel.phase.complete");
  if (stage == "audit") return tr.Text("esm.panel.phase.final_audit");
  // Falls back to the worker label, matching esmCompletedStages, which returns 0 for the same
  // stages.
  return tr.Text("esm.panel.phase.worker_execution");
}

// Draws the three stages with a mark each: x for done, > for the current one, ! for the current
// one while paused, blank for those to come. In the critic stage done is 1, so the marks read [x],
// [>], [ ].
std::string renderESMPipeline(const i18n::Translator& tr, const esm::Objective& o) {
  const std::string stage = esmDerivedPhase(o);
  const int done = esmCompletedStages(stage);
  const char* ids[] = {"esm.panel.phase.worker_execution", "esm.panel.phase.critic_review",
                       "esm.panel.phase.final_audit"};
  std::string out;
  for (int i = 0; i < 3; ++i) {
    std::string mark;
    // The complete stage is tested by itself for clarity of the rule, though its count of 3 also
    // puts each index below done.
    if (stage == "complete" || i < done) {
      mark = "x";
    } else if (i > done) {
      mark = " ";
    } else {
      mark = o.Status == esm::kStatusPaused ? "!" : ">";
    }
    if (i > 0) out += " -> ";
    out += "[" + mark + "] " + tr.Text(ids[i]);
  }
  return out;
}

std::string esmPhaseActivityLabel(const i18n::Translator& tr, const esm::Objective& o) {
  const std::string stage = esmDerivedPhase(o);
  // The status outranks the stage: a paused objective still has a derived phase, but telling the
  // user that the critic is reviewing would be misleading. esmPanelNextStep uses the same order,
  // so the two lines agree.
  if (o.Status == esm::kStatusPaused) return tr.Text("esm.panel.activity.paused");
  if (o.Status == esm::kStatusBlocked) return tr.Text("esm.panel.activity.blocked");
  if (o.Status == esm::kStatusComplete) return tr.Text("esm.panel.activity.audit_passed");
  if (o.Status == esm::kStatusUsageLimited) return tr.Text("esm.panel.activity.usage_limited");
  if (stage == "audit") return tr.Text("esm.panel.activity.auditing");
  if (stage == "critic") return tr.Text("esm.panel.activity.critic_reviewing");
  return tr.Text("esm.panel.activity.worker_investigating");
}

std::string esmPanelNextStep(const i18n::Translator& tr, const esm::Objective& o) {
  const std::string stage = esmDerivedPhase(o);
  if (o.Status == esm::kStatusPaused) return tr.Text("esm.panel.next.paused");
  if (o.Status == esm::kStatusBlocked) return tr.Text("esm.panel.next.blocked");
  if (o.Status == esm::kStatusComplete) return tr.Text("esm.panel.next.complete");
  if (o.Status == esm::kStatusUsageLimited) return tr.Text("esm.panel.next.usage_limited");
  if (stage == "audit") return tr.Text("esm.panel.next.audit");
  if (stage == "critic") return tr.Text("esm.panel.next.critic");
  return tr.Text("esm.panel.next.worker");
}

// Reports completed stages, from 0 to 3, and not a share of the work. The count of remaining items
// is appended only when the list has entries.
std::string esmPanelProgress(const i18n::Translator& tr, const esm::Objective& o) {
  std::string out =
      tr.Text("esm.panel.progress", static_cast<int64_t>(esmCompletedStages(esmDerivedPhase(o))));
  if (!o.RemainingWork.empty()) {
    out += tr.Text("esm.panel.work_remaining", static_cast<int64_t>(o.RemainingWork.size()));
  }
  return out;
}

std::string formatDurationMSForPanel(int64_t ms) {
  // Below one second the value is shown in milliseconds, so 999 gives "999ms", while 1000 goes to
  // formatDuration.
  if (ms < 1000) return Sprintf("%dms", ms);
  return formatDuration(std::chrono::milliseconds(ms));
}

std::string App::activeESMAgentID() const {
  // Returns a copy made under the lock, because the pass thread sets and clears the id while the
  // UI draws.
  std::lock_guard lock(esmMu_);
  return esmActiveAgentID_;
}

// Reloads the objective for the footer and, when open, for the panel. With the panel closed and no
// tracked run there is nobody to show it to, so the store is not read.
void App::refreshESMPanel() {
  bool tracked = false;
  {
    std::lock_guard lock(esmMu_);
    tracked = esmRunTracked_;
  }
  if (!esmPanelOpen_ && !tracked) return;
  auto loaded = loadESMObjective(Context::Background());
  // A missing objective is an ordinary state, not a failure: the footer is cleared and the panel,
  // holding neither objective nor error, shows the hint for creating one.
  if (!loaded && IsError(loaded.error(), esm::ErrObjectiveNotFound)) {
    setESMFooter(std::nullopt);
    if (esmPanelOpen_) {
      esmPanelObjective_.reset();
      esmPanelErr_.reset();
    }
    return;
  }
  // Must come before the move into esmPanelObjective_ below, which leaves the loaded value
  // emptied. On other load errors the footer keeps what it showed.
  if (loaded) setESMFooter(*loaded);
  if (!esmPanelOpen_) return;
  if (loaded) {
    esmPanelObjective_ = std::move(*loaded);
    esmPanelErr_.reset();
  } else {
    // The old objective is dropped so that the panel never shows stale progress beside an error;
    // esmPanelLines checks the error first.
    esmPanelObjective_.reset();
    esmPanelErr_ = loaded.error();
  }
}

int App::esmPanelFooterHeight() const {
  if (height_ >= 1 && height_ <= 7) return 0;
  if (height_ > 0) return footerLineCount();
  // Without a known height the footer is rendered and its rows counted: newlines plus one, as the
  // last row has no newline after it.
  const std::string footer = renderFooter();
  return static_cast<int>(std::count(footer.begin(), footer.end(), '\n')) + 1;
}

int App::esmPanelPageSize() const { return esmPanelPageSizeFor(height_, esmPanelFooterHeight()); }

int App::maxESMPanelOffset() const {
  // Formats the whole panel at the current width just to count its lines, since wrapping decides
  // how many there are.
  const int lines = static_cast<int>(esmPanelLines(esmPanelContentWidth(width_)).size());
  return std::max(0, lines - esmPanelPageSize());
}

std::string App::esmPanelNow(const esm::Objective& o) const {
  std::string out = esmPhaseActivityLabel(translator_, o);
  const std::string id = activeESMAgentID();
  if (id.empty()) return out;
  auto it = agentActivities_.find(id);
  out += "; ";
  // The id is set before the agent runs, so there can be a moment when it has no activity entry
  // yet.
  if (it == agentActivities_.end()) return out + text("esm.panel.subagent_starting");
  const agentActivity& a = it->second;
  // Shows one detail only, the first that is filled in the order tool, result, text, thinking.
  // Thinking is merely mentioned here; its text appears in activeESMPanelActivity.
  if (!a.LastTool.empty()) return out + textf("esm.panel.latest_tool", a.LastTool);
  if (!a.LastResult.empty()) return out + textf("esm.panel.latest_result", a.LastResult);
  if (!a.LastText.empty()) return out + textf("esm.panel.latest_response", a.LastText);
  if (!a.LastThink.empty()) return out + "reasoning in progress";
  return out + "sub-agent is running";
}

std::vector<std::string> App::activeESMPanelActivity(int width) const {
  const std::string id = activeESMAgentID();
  std::vector<std::string> lines;
  if (id.empty()) return lines;
  auto it = agentActivities_.find(id);
  if (it == agentActivities_.end()) {
    appendESMWrapped(lines, textf("esm.panel.activity_starting", id), width);
    return lines;
  }
  const agentActivity& a = it->second;
  appendESMWrapped(lines, textf("esm.panel.activity_state", id, a.State), width);
  if (!a.LastTool.empty()) appendESMWrapped(lines, textf("esm.panel.tool", a.LastTool), width);
  // The tool line above stands by itself, but of result, text and thinking only the first
  // non-empty one is added, which keeps the live section short.
  if (!a.LastResult.empty()) {
    appendESMWrapped(lines, textf("esm.panel.latest", a.LastResult), width);
  } else if (!a.LastText.empty()) {
    appendESMWrapped(lines, textf("esm.panel.latest", a.LastText), width);
  } else if (!a.LastThink.empty()) {
    appendESMWrapped(lines, textf("esm.panel.thinking", a.LastThink), width);
  }
  return lines;
}

// Collects the sections in raw, then fits them to width in a second pass. Error, no objective and
// objective exclude each other. Optional sections bring their own blank line before them, so an
// absent one leaves no gap.
std::vector<std::string> App::esmPanelLines(int width) const {
  std::vector<std::string> raw;
  if (esmPanelErr_) {
    raw.push_back(textf("esm.panel.load_failed", esmPanelErr_->message()));
  } else if (!esmPanelObjective_) {
    raw.push_back(text("esm.panel.no_objective"));
    raw.emplace_back();
    raw.push_back(text("esm.panel.create_hint"));
  } else {
    const esm::Objective& o = *esmPanelObjective_;
    // Joins label and trimmed value before wrapping, so the label's length counts towards the
    // first line.
    auto field = [&](std::string_view label_id, std::string_view value) {
      appendESMWrapped(raw, text(label_id) + ": " + std::string(TrimSpace(value)), width);
    };
    raw.push_back(text("esm.panel.title"));
    raw.emplace_back();
    raw.push_back(textf("esm.panel.now", esmPanelNow(o)));
    raw.push_back(esmPanelProgress(translator_, o));
    raw.push_back(textf("esm.panel.next", esmPanelNextStep(translator_, o)));
    raw.emplace_back();
    raw.push_back(textf("esm.panel.status", o.Status));
    if (!o.PauseReason.empty())
      field("esm.panel.pause_reason", renderutil::Sanitize(o.PauseReason));
    raw.push_back(textf("esm.panel.stage", esmPhaseLabel(translator_, esmDerivedPhase(o))));
    raw.push_back(textf("esm.panel.pipeline", renderESMPipeline(translator_, o)));
    field("esm.panel.objective", renderutil::Sanitize(o.Objective));
    if (!o.ProgressSummary.empty()) {
      raw.emplace_back();
      field("esm.panel.latest_worker_progress", renderutil::Sanitize(o.ProgressSummary));
    }
    if (!o.RemainingWork.empty()) {
      raw.emplace_back();
      raw.push_back(
          textf("esm.panel.remaining_work", static_cast<int64_t>(o.RemainingWork.size())));
      for (std::size_t i = 0; i < o.RemainingWork.size(); ++i) {
        appendESMWrapped(raw,
                         Sprintf("  %d. %s", static_cast<int64_t>(i + 1),
                                 renderutil::Sanitize(o.RemainingWork[i])),
                         width);
      }
    }
    if (!o.BlockedReason.empty()) {
      raw.emplace_back();
      field("esm.panel.blocker", renderutil::Sanitize(o.BlockedReason));
      raw.push_back(
          textf("esm.panel.repeated_blocker_audit", static_cast<int64_t>(o.BlockedCount)));
    }
    if (!o.CompletionReview.empty()) {
      raw.emplace_back();
      field("esm.panel.latest_completion_review", renderutil::Sanitize(o.CompletionReview));
    }
    // No blank line precedes the count, so it sits right under the completion review when there is
    // one.
    if (o.RejectionCount > 0) {
      raw.push_back(
          textf("esm.panel.completion_rejections", static_cast<int64_t>(o.RejectionCount)));
    }
    if (o.RecoveryCount > 0) {
      raw.emplace_back();
      raw.push_back(textf("esm.panel.automatic_recoveries", static_cast<int64_t>(o.RecoveryCount)));
      if (!o.RecoveryReason.empty()) {
        field("esm.panel.latest_recovery_reason", renderutil::Sanitize(o.RecoveryReason));
      }
    }
    // The reason is shown only while the objective is still a candidate; under another status it
    // would look like a claim that still awaits a verdict.
    if (!o.CompletionReason.empty() && o.Status == esm::kStatusCompleteCandidate) {
      raw.emplace_back();
      field("esm.panel.completion_candidate", renderutil::Sanitize(o.CompletionReason));
    }
    if (auto live = activeESMPanelActivity(width); !live.empty()) {
      raw.emplace_back();
      raw.push_back(text("esm.panel.live_details"));
      raw.insert(raw.end(), live.begin(), live.end());
    }
    raw.emplace_back();
    raw.push_back(textf("esm.panel.tokens", o.TokensUsed));
    if (o.TimeUsedMS > 0)
      raw.push_back(textf("esm.panel.time", formatDurationMSForPanel(o.TimeUsedMS)));
    if (!o.UpdatedAt.IsZero()) {
      const std::string when = FormatRFC3339(o.UpdatedAt.Local());
      // Clamped at zero, since a clock set back after the save would otherwise give a negative
      // age.
      const auto ago = std::max<int64_t>(
          0,
          std::chrono::duration_cast<std::chrono::milliseconds>(Time::Now() - o.UpdatedAt).count());
      // Takes the date from the first 10 characters of the RFC 3339 text and the time from the 8
      // after the T, at index 11, which drops the zone offset.
      raw.push_back(textf("esm.panel.last_saved",
                          when.substr(0, 10) + " " + when.substr(11, 8) + " (" +
                              formatDuration(std::chrono::milliseconds(ago)) + " ago)"));
    }
  }
  std::vector<std::string> lines;
  lines.reserve(raw.size());
  for (auto& line : raw) {
    // Lines pushed without appendESMWrapped are fitted here. The byte test is a cheap shortcut; a
    // longer line is measured in columns, so 40 two-byte letters, 80 bytes, stay whole at a width
    // of 74.
    if (line.size() <= static_cast<std::size_t>(width) || term::StringWidth(line) <= width) {
      lines.push_back(std::move(line));
    } else {
      appendESMWrapped(lines, line, width);
    }
  }
  return lines;
}

std::string App::renderESMPanel() {
  const int panel_width = esmPanelWidth(width_);
  const int content_width = esmPanelContentWidth(width_);
  const int visible = esmPanelVisibleLines(height_, esmPanelFooterHeight());
  const std::vector<std::string> lines = esmPanelLines(content_width);
  const int count = static_cast<int>(lines.size());
  const int max = std::max(0, count - visible);
  // The keys for moving down do not check the end, so the offset is corrected here, where the line
  // count is known. With 40 lines and 17 visible, an offset of 30 becomes 23 and the position
  // reads 24 to 40 of 40.
  if (esmPanelScroll_ > max) esmPanelScroll_ = max;
  const int end = std::min(count, esmPanelScroll_ + visible);
  std::string body;
  for (int i = esmPanelScroll_; i < end; ++i) {
    if (i > esmPanelScroll_) body += '\n';
    body += lines[static_cast<std::size_t>(i)];
  }
  std::string position;
  if (count == 0) {
    position = text("esm.panel.position_empty");
  } else if (visible > 0) {
    position = textf("esm.panel.position", static_cast<int64_t>(esmPanelScroll_ + 1),
                     static_cast<int64_t>(end), static_cast<int64_t>(count));
  } else {
    // With no room for lines the range is given as 0 to 0, because scroll + 1 would name a line
    // that is not drawn.
    position = textf("esm.panel.position", int64_t{0}, int64_t{0}, static_cast<int64_t>(count));
  }
  std::string summary;
  if (esmPanelObjective_) {
    summary = "  " + esmPanelObjective_->Status + " / " +
              esmPhaseLabel(translator_, esmDerivedPhase(*esmPanelObjective_));
  }
  std::string header = text("esm.panel.progress_title") + summary + "  " + position + "  " +
                       text("esm.panel.shortcut_hint");
  if (term::StringWidth(header) > content_width) {
    // Cut by display columns to keep the header on one row; below three columns there is no room
    // for the dots.
    header = term::Truncate(header, content_width, content_width >= 3 ? "..." : "");
  }
  std::string rule(static_cast<std::size_t>(std::min(content_width, term::StringWidth(header))),
                   '-');
  const std::string text_block =
      styles().dim.Render(header) + "\n" + rule + "\n" + (body.empty() ? std::string(" ") : body);
  // The height follows from visible, not from the lines drawn, so the box does not shrink when the
  // objective is short.
  return styles().overlayBox.Width(panel_width).Height(visible + 3).Render(text_block);
}

term::Cmd App::handleESMPanelKey(const term::Key& key, bool& handled) {
  // While open, the panel swallows every key, known or not, so none reaches the input behind it.
  // When closed it leaves the key to the caller.
  handled = esmPanelOpen_;
  if (!handled) return nullptr;
  const std::string name = key.String();
  if (name == "ctrl+c") {
    finalizeForQuit();
    stopPrintLoop();
    return term::Quit();
  }
  if (name == "ctrl+e" || name == "esc" || name == "q") {
    closeESMPanel();
  } else if (name == "up") {
    esmPanelScroll_ = std::max(0, esmPanelScroll_ - 1);
  } else if (name == "down") {
    // May run past the end; renderESMPanel brings it back on the next draw.
    ++esmPanelScroll_;
  } else if (name == "pgup") {
    esmPanelScroll_ = std::max(0, esmPanelScroll_ - esmPanelPageSize());
  } else if (name == "pgdown") {
    esmPanelScroll_ += esmPanelPageSize();
  } else if (name == "home") {
    esmPanelScroll_ = 0;
  } else if (name == "end") {
    esmPanelScroll_ = maxESMPanelOffset();
  }
  scheduleRender();
  return nullptr;
}

void App::openESMPanel() {
  // The flag has to be set before the refresh, which stores the objective only for an open panel.
  esmPanelOpen_ = true;
  esmPanelScroll_ = 0;
  refreshESMPanel();
  scheduleRender();
}

void App::closeESMPanel() {
  esmPanelOpen_ = false;
  esmPanelScroll_ = 0;
  // Dropping the snapshot means that the next opening starts from a fresh load rather than old
  // data.
  esmPanelObjective_.reset();
  esmPanelErr_.reset();
}

}  // namespace quarn::tui::app
