// /btw: a side question answered by a transient read-only agent in an overlay. Nothing of it
// reaches the session log or the main agent.
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/tools/registry.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/side_views.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/tui/renderutil/wrap.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/strings.hpp"
#include "pkg/mdstream/tvk/stream.hpp"

namespace quarn::tui::app {

namespace {

// Answers a side question with a separate agent and shows the answer in an overlay.
// handleBtwCommand builds the agent from a shortened copy of the main conversation and returns a
// command that starts the run; from then on one command reads one event, its message is handled,
// and the handler issues the next read until the stream ends. The messages carry a generation
// number, and those whose number is no longer current are not shown, which lets closeBtw abandon a
// run at once. The builders collect the streamed text, and rendering works from btwAnswer_ and
// btwThink_.
constexpr std::size_t kBtwThinkBytes = 500;
// Used when the model is missing or states no context window.
constexpr int64_t kBtwDefaultBudgetTokens = 64000;

constexpr std::string_view kBtwInstruction =
    "[Side question mode] You are answering a quick side question for the user. Treat the prior "
    "conversation as read-only context. Do NOT modify any files. Your answer will be shown in a "
    "temporary overlay and will NOT be remembered by the main task. Be concise and directly "
    "answer the question.";

}  // namespace

// Counts bytes, not characters or tokens, over the plain content and the text of the blocks.
int64_t btwMessageLen(const provider::Message& m) {
  int64_t n = static_cast<int64_t>(m.Content.size());
  for (const auto& block : m.Contents) n += static_cast<int64_t>(block.Text.size());
  return n;
}

// Keeps the first two messages and as many of the latest as fit the budget, with a notice in the
// gap. Sizes 10, 10, 50, 30, 20 and budget 80: 60 is left after the first two, the last takes it
// to 40, the one before to 10, and the 50 does not fit, so messages 0, 1, the notice, 3 and 4
// remain. The notice itself is not counted.
std::vector<provider::Message> btwTruncateHistoryTo(const std::vector<provider::Message>& history,
                                                    int64_t budget, const Time& now) {
  // With fewer than three messages there is no middle to leave out, so the history is returned
  // whole, even over budget.
  if (history.size() < 3) return history;
  int64_t total = 0;
  for (const auto& m : history) total += btwMessageLen(m);
  if (total <= budget) return history;
  int64_t left = budget - btwMessageLen(history[0]) - btwMessageLen(history[1]);
  // Starts past the end: if not even the latest message fits, the tail is empty and the result is
  // the first two messages and the notice.
  std::size_t first_kept = history.size();
  // The decrement happens in the test, so the body runs from the last index down to 2 and the
  // unsigned index does not wrap.
  for (std::size_t i = history.size(); i-- > 2;) {
    left -= btwMessageLen(history[i]);
    if (left < 0) break;
    first_kept = i;
  }
  std::vector<provider::Message> out{history[0], history[1]};
  provider::Message notice = provider::NewUserMessage(
      "[... earlier conversation omitted to keep the side question lightweight ...]");
  notice.Timestamp = now;
  out.push_back(std::move(notice));
  out.insert(out.end(), history.begin() + static_cast<std::ptrdiff_t>(first_kept), history.end());
  return out;
}

// Returns at most n bytes from the end. For the six bytes of "abécd" and n = 3 the cut falls on
// the second byte of "é", so it moves on one byte and gives "cd".
std::string btwTail(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  std::size_t start = text.size() - n;
  // Never start inside a character: skip continuation bytes.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

std::vector<provider::Message> App::btwTruncateHistory(
    const std::vector<provider::Message>& history) const {
  if (history.empty()) return history;
  int64_t tokens = kBtwDefaultBudgetTokens;
  // Half the window goes to history, which leaves the rest for instructions, tool output and the
  // answer. A window of 200000 gives 100000 tokens.
  if (opts_.model && opts_.model->ContextWindow > 0) tokens = opts_.model->ContextWindow / 2;
  // Estimates four bytes to a token, so 100000 tokens become a budget of 400000 bytes, and the
  // default of 64000 becomes 256000.
  return btwTruncateHistoryTo(history, tokens * 4, Time::Now());
}

// Does all checks and builds the agent before it touches the overlay's state, so a refused or
// failed question leaves an open overlay as it was. Only a running query blocks a new one; a
// finished one is simply replaced.
term::Cmd App::handleBtwCommand(const std::string& line) {
  std::string_view rest = TrimSpace(line);
  if (rest.starts_with("/btw")) rest.remove_prefix(4);
  const std::string question(TrimSpace(rest));
  if (question.empty()) {
    addCommandStatus(
        textf("commands.usage",
              std::string("/btw <question> — ask a side question without touching the main task")));
    return nullptr;
  }
  if (btwActive_) {
    addCommandError("A /btw query is already running. Close it (Esc) before starting another.");
    return nullptr;
  }
  std::vector<provider::Message> history;
  // A copy of the main agent's messages is used, so whatever the side agent adds stays out of the
  // main conversation.
  if (agent_) history = btwTruncateHistory(agent_->GetMessages());
  std::shared_ptr<tools::Registry> main_registry = esmRegistry();
  tools::RegistryConfig config;
  if (main_registry) {
    // Working directory and sandbox are those of the main agent's tools, so paths mean the same in
    // a side question and the same sandbox applies.
    config.WorkDir = main_registry->GetWorkDir();
    config.Sandbox = main_registry->GetSandbox();
  } else {
    config.WorkDir = currentCwd();
  }
  config.SkillsManager = skills_.skillsMgr;
  // The restriction to reading comes from this list as well as from the instruction text; adding a
  // tool that writes would break the promise made there.
  config.Tools = {"read", "grep", "find", "ls", "skill_ref"};
  std::shared_ptr<tools::Registry> registry = tools::NewRegistryWithConfig(config);
  std::string extra = skills_.extraContext;
  if (!extra.empty()) extra += "\n\n";
  extra += kBtwInstruction;
  if (!runtime_) {
    addCommandError("Failed to build side query agent: TUI session runtime is unavailable");
    return nullptr;
  }
  agentruntime::session::AgentBuildOptions options;
  options.ID = "btw";
  options.Mode = "agent";
  options.Provider = opts_.provider;
  options.ProviderName = providerName_;
  options.Model = opts_.model;
  options.Settings = settings_;
  options.Allow = allow_;
  options.ExtraContext = extra;
  options.ThinkingLevel = settings_->defaultThinkingLevel;
  auto built = runtime_->BuildTransientAgent(registry, std::move(options));
  // Both a failed build and a successful result holding a null agent end here, and the message
  // tells them apart.
  if (!built || !*built) {
    addCommandError("Failed to build side query agent: " +
                    (built ? std::string("no agent") : built.error().message()));
    return nullptr;
  }
  std::shared_ptr<agent::Agent> side = *built;
  btwAgent_ = side;
  if (!history.empty()) side->LoadHistoryMessages(history);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  btwCancel_ = cancel;
  // A new number per question makes messages from an earlier run stale before this one begins.
  const uint64_t generation = ++btwGeneration_;
  btwOpen_ = true;
  btwActive_ = true;
  btwQuestion_ = question;
  btwAnswer_.clear();
  btwThink_.clear();
  btwErr_.reset();
  btwScroll_ = 0;
  btwAnswerBuilder_.clear();
  btwThinkBuilder_.clear();
  btwRendered_.clear();
  // Width 0 and an empty btwRendered_ make btwAnswerBody render afresh instead of showing the
  // previous answer.
  btwRenderWidth_ = 0;
  btwAnswerDirty_ = false;
  btwRenderer_.reset();
  btwEventCh_ = nullptr;
  scheduleRender();
  // Run is called when the command executes, not here. The capture of side keeps the agent alive
  // even if the overlay is closed and btwAgent_ is dropped first.
  return [side, ctx = ctx, question, generation]() -> term::Msg {
    return btwStreamStartMsg{generation, side->Run(ctx, question)};
  };
}

// Waits for a single event and returns it as a message, so it has to be issued again after each
// one. A null channel and an ended stream both count as done.
term::Cmd App::listenBtwEvents(agent::EventChannel ch, uint64_t generation) const {
  return [ch, generation]() -> term::Msg {
    if (!ch) return btwDoneMsg{generation, std::nullopt};
    std::optional<agent::Event> event = ch->Recv();
    if (!event) return btwDoneMsg{generation, std::nullopt};
    return btwEventMsg{generation, std::move(*event)};
  };
}

// Compares generations before acting. A stale start message still carries a live stream, so it is
// drained, while stale events and done messages can just be dropped.
term::Cmd App::handleBtwMsg(const term::Msg& msg, bool& handled) {
  handled = true;
  if (auto* start = term::MsgAs<btwStreamStartMsg>(msg)) {
    if (start->generation != btwGeneration_) {
      // Closed before its stream came: read it to the end so the run can finish.
      if (start->eventCh) drainStream(start->eventCh);
      return nullptr;
    }
    btwEventCh_ = start->eventCh;
    return listenBtwEvents(btwEventCh_, btwGeneration_);
  }
  if (auto* ev = term::MsgAs<btwEventMsg>(msg)) {
    if (ev->generation != btwGeneration_) return nullptr;
    return handleBtwEvent(ev->event);
  }
  if (auto* done = term::MsgAs<btwDoneMsg>(msg)) {
    if (done->generation != btwGeneration_) return nullptr;
    btwActive_ = false;
    btwEventCh_ = nullptr;
    // Set only if present, so an error already recorded from an event is not wiped by a normal end
    // of stream.
    if (done->err) btwErr_ = done->err;
    scheduleRender();
    return nullptr;
  }
  handled = false;
  return nullptr;
}

// Stores one event and asks for the next. Event types without a branch here are ignored but still
// lead to the next read; returning null for them would stall the stream.
term::Cmd App::handleBtwEvent(const agent::Event& ev) {
  if (!btwOpen_ || !btwEventCh_) return nullptr;
  using T = agent::EventType;
  if (ev.Type == T::kTextDelta) {
    btwAnswerBuilder_ += ev.TextDelta;
    btwAnswer_ = btwAnswerBuilder_;
    btwAnswerDirty_ = true;
    scheduleRender();
  } else if (ev.Type == T::kThinkDelta) {
    btwThinkBuilder_ += ev.ThinkDelta;
    // The overlay shows just the latest 500 bytes of thinking, cut from the full text on each
    // delta.
    btwThink_ = btwTail(btwThinkBuilder_, kBtwThinkBytes);
    scheduleRender();
  } else if (ev.Type == T::kError ||
             (ev.Type == T::kRunFinished && ev.Status == "error" && ev.Error && !btwErr_)) {
    // A run can end with its error on the run-finished event alone.
    btwErr_ = ev.Error ? *ev.Error : Error("The run could not be completed.");
    scheduleRender();
  }
  return listenBtwEvents(btwEventCh_, btwGeneration_);
}

// Raises the generation first, so messages already on their way are stale, then cancels the run
// and drops the agent. A stream that has not arrived yet is drained by handleBtwMsg when its start
// message comes.
void App::closeBtw() {
  ++btwGeneration_;
  if (btwCancel_) btwCancel_();
  btwCancel_ = CancelFunc();
  btwOpen_ = false;
  btwActive_ = false;
  // Whatever the cancelled run still sends is read off, so its thread never waits on us.
  if (btwEventCh_) drainStream(btwEventCh_);
  btwEventCh_ = nullptr;
  btwAgent_ = nullptr;
  btwAnswerBuilder_.clear();
  btwThinkBuilder_.clear();
  btwRenderer_.reset();
  btwRendered_.clear();
  btwRenderWidth_ = 0;
  btwAnswerDirty_ = false;
}

term::Cmd App::handleBtwKey(const term::Key& key, bool& handled) {
  // An open overlay claims all keys, including those it has no use for, so typing does not reach
  // what lies beneath it.
  handled = btwOpen_;
  if (!handled) return nullptr;
  const std::string name = key.String();
  if (name == "esc" || name == "q") {
    closeBtw();
  } else if (name == "up") {
    btwScroll_ = std::max(0, btwScroll_ - 1);
  } else if (name == "down") {
    // Not limited here, since the number of lines is known only when drawing; renderBtwOverlay
    // pulls the value back to the last page.
    ++btwScroll_;
  } else if (name == "pgup") {
    btwScroll_ = std::max(0, btwScroll_ - 10);
  } else if (name == "pgdown") {
    btwScroll_ += 10;
  } else {
    return nullptr;
  }
  scheduleRender();
  return nullptr;
}

// Renders the answer as Markdown and caches the result until new text arrives or the width
// changes.
std::string App::btwAnswerBody(int width) {
  if (!btwAnswerDirty_ && width == btwRenderWidth_ && !btwRendered_.empty()) return btwRendered_;
  const std::string answer = renderutil::Sanitize(btwAnswer_);
  std::string out;
  // Markdown is laid out at 80 to 160 columns and wrapped to the real width afterwards: a width of
  // 50 renders at 80 and wraps to 50, a width of 200 renders at 160.
  const int md_width = std::clamp(width, 80, 160);
  // The stream's width is fixed when it is created, so a new width needs a new one. At the same
  // width it is kept and given the whole answer so far.
  if (!btwRenderer_ || width != btwRenderWidth_) btwRenderer_ = mdstream::tvk::NewStream(md_width);
  btwRenderer_->Update(answer);
  std::string rendered = renderutil::TrimANSIBlankLines(btwRenderer_->Output());
  if (!TrimSpace(term::Strip(rendered)).empty()) out = renderutil::WrapANSI(rendered, width);
  // Falls back to the plain text when the renderer yields nothing visible, so the answer is not
  // hidden.
  if (out.empty()) out = renderutil::WrapPlainText(answer, width);
  btwRendered_ = out;
  btwRenderWidth_ = width;
  btwAnswerDirty_ = false;
  return out;
}

// Collects the body lines, cuts out the part the scroll position selects, and frames it. Not
// const, because it corrects btwScroll_ and fills the answer cache.
std::string App::renderBtwOverlay() {
  const Styles& st = styles();
  const int footer = height_ > 0 ? footerLineCount() : 0;
  // A terminal 100 columns wide gives a box of 96, a content width of 94 and a question cut to 84;
  // the lower bound of 20 keeps these numbers positive on a tiny or unknown width.
  const int w = std::max(20, width_ - 4);
  const int content = w - 2;
  const std::string q = truncatePlain(renderutil::Sanitize(btwQuestion_), w - 12);
  const std::string title = term::Style().Foreground(86).Bold().Render(textf("btw.title", q));
  std::vector<std::string> body;
  auto add_lines = [&body](const std::string& block) {
    std::size_t start = 0;
    // The comparison includes the end, so an empty block still adds one line and "a\\n" adds "a"
    // and an empty line.
    while (start <= block.size()) {
      std::size_t nl = block.find('\n', start);
      if (nl == std::string::npos) nl = block.size();
      body.push_back(block.substr(start, nl - start));
      start = nl + 1;
    }
  };
  // Thinking is shown only until the first answer text arrives.
  if (btwAnswer_.empty() && !btwThink_.empty()) {
    const std::string think = renderutil::WrapPlainText(
        "💭 " + std::string(TrimSpace(renderutil::Sanitize(btwThink_))), content);
    std::size_t start = 0;
    while (start <= think.size()) {
      std::size_t nl = think.find('\n', start);
      if (nl == std::string::npos) nl = think.size();
      // Styled line by line, so that scrolling cannot cut a styled block apart and lose its
      // colour.
      body.push_back(st.think.Render(think.substr(start, nl - start)));
      start = nl + 1;
    }
  }
  if (!btwAnswer_.empty()) add_lines(btwAnswerBody(content));
  if (btwErr_) {
    body.push_back(st.error.Render(textf("btw.error", activityFailureMessage(btwErr_))));
  }
  if (body.empty()) {
    body.push_back(st.dim.Render(text(btwActive_ ? "btw.thinking" : "btw.no_answer")));
  }
  // Height 30 with a footer of 3 leaves 22 rows. With 40 lines the largest offset is 18, so a
  // scroll position of 100 becomes 18 and the status shows 19 to 40 of 40.
  const int visible = std::max(3, height_ - footer - 5);
  const int total = static_cast<int>(body.size());
  const int max = std::max(0, total - visible);
  if (btwScroll_ > max) btwScroll_ = max;
  const int end = std::min(total, btwScroll_ + visible);
  std::string window;
  for (int i = btwScroll_; i < end; ++i) {
    if (i > btwScroll_) window += '\n';
    window += body[static_cast<std::size_t>(i)];
  }
  if (window.empty()) window = " ";
  const std::string status =
      st.dim.Render(textf("btw.status", std::string(btwActive_ ? "running" : "done"),
                          static_cast<int64_t>(btwScroll_ + 1), static_cast<int64_t>(end),
                          static_cast<int64_t>(total)));
  std::string rule;
  // The rule is as long as the title in display columns, which differs from its byte length
  // because of styling and wide characters, and it stops at the content width.
  for (int i = 0, n = std::min(content, term::StringWidth(title)); i < n; ++i) rule += "─";
  return st.overlayBox.Width(w).Render(title + "\n" + rule + "\n" + window + "\n" + status);
}

}  // namespace quarn::tui::app
