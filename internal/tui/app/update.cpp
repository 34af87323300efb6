// The update loop: message dispatch, key routing, the render throttle, quitting and aborts.
#include "internal/agent/event_consumer.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

using namespace std::chrono_literals;

term::Cmd App::Init() {
  {
    // Attached to a terminal, the start-up transcript waits for its size: the header spans
    // the terminal and nothing is drawn before the first frame of the right width.
    std::lock_guard lock(printMu_);
    startupPending_ = program_ != nullptr && width_ <= 0;
  }
  // Without a program, or with the width already known, the transcript goes out here; otherwise
  // the first handleWindowSize prints it.
  if (!startupPending_) printStartupTranscript();
  if (autoOpenAuthDialog_) openAuthDialog();
  if (!backgroundSubmitter_) return nullptr;
  trackExistingBackgroundRuns();
  // Polling starts only when earlier background runs were found.
  return backgroundRuns_.empty() ? nullptr : backgroundRunPoll();
}

void App::printStartupTranscript() {
  // Cleared first, so later size changes don't print the header and history again.
  startupPending_ = false;
  const int width = width_ > 0 ? width_ : 80;
  std::string header =
      renderHeader(width, opts_.version, opts_.model ? opts_.model->Provider : "",
                   opts_.model ? opts_.model->Name : "unknown", currentCwd(), translator_);
  if (!header.empty()) messages_.push_back(std::move(header));
  if (!initialMessage_.empty()) messages_.push_back(styles().dim.Render(initialMessage_));
  LoadHistoryMessages();
  printUnrenderedTranscript();
}

// One tick, not a repeating timer: Update asks for the next one while the agent is active, and the
// chain ends by itself once it isn't.
term::Cmd App::tickSpinner() const {
  return term::Tick(100ms, [](term::TimePoint) -> term::Msg { return spinnerTickMsg{}; });
}

void App::scheduleRender() {
  // The program draws after every update; the throttle keeps bursts of stream events from
  // asking for more than one frame per interval.
  if (throttle_->Request([this] {
        // program_ is read under printMu_, as in Init, and may be null when the App runs without a
        // terminal.
        std::lock_guard lock(printMu_);
        if (program_) program_->Send(renderRequestMsg{});
      })) {
    // Refresh now: nothing more to do, View renders the live area.
  }
}

void App::drainStream(agent::EventChannel ch) {
  // Read to its end so that the run thread can finish; joined when the App goes.
  drains_.emplace_back([ch] {
    // The lambda holds its own copy of the channel, so it can go on reading after the App has let
    // go of the stream. What it reads is dropped.
    while (ch->Recv()) {
    }
  });
}

void App::retireEventStream() {
  agent::EventChannel ch = std::move(eventCh_);
  // Cleared before the drain begins. Events of the old stream that are still on their way then no
  // longer match eventCh_ in Update and are ignored.
  eventCh_ = nullptr;
  streamRun_ = nullptr;
  if (!ch) return;
  drainStream(std::move(ch));
}

// Tries the message types in order and stops at the first that fits. The helpers with a handled
// flag need it because a null command is also a normal result for a message they took. What no
// branch claims ends at the input editor. The editor and the timer return their new state by
// value, so it must be stored back.
term::Cmd App::Update(const term::Msg& msg) {
  if (auto* size = term::MsgAs<term::WindowSizeMsg>(msg))
    return handleWindowSize(size->width, size->height);
  if (auto* key = term::MsgAs<term::Key>(msg)) return handleKey(*key);
  if (auto* mouse = term::MsgAs<term::MouseMsg>(msg)) {
    if (handleSideViewWheel(*mouse)) scheduleRender();
    return nullptr;
  }
  {
    bool handled = false;
    term::Cmd cmd = handleBtwMsg(msg, handled);
    if (handled) return cmd;
    if (handleSessionsBadges(msg)) return nullptr;
    cmd = handleBackgroundMsg(msg, handled);
    if (handled) return cmd;
  }
  if (auto* start = term::MsgAs<agentStreamStartMsg>(msg)) return handleStreamStart(*start);
  if (auto* ev = term::MsgAs<agentEventMsg>(msg)) {
    // An event that names another stream belongs to a run already given up. One that names no
    // stream is accepted.
    if (ev->eventCh && ev->eventCh != eventCh_) return nullptr;
    return handleAgentEvent(ev->event);
  }
  if (auto* done = term::MsgAs<agentDoneMsg>(msg)) return handleAgentDone(*done);
  if (term::Cmd hub_cmd; skillhub::handleSkillHubMsg(*this, skillHub_, msg, hub_cmd)) {
    scheduleRender();
    return hub_cmd;
  }
  if (auto* loaded = term::MsgAs<configdlg::onlineModelsLoadedMsg>(msg)) {
    if (auth_) auth_->handleOnlineModelsLoaded(*loaded);
    scheduleRender();
    return nullptr;
  }
  if (term::MsgAs<queuedPromptStartMsg>(msg)) return startNextQueuedPrompt();
  if (auto* next = term::MsgAs<esmNextPassMsg>(msg)) return handleESMNextPass(*next);
  if (term::MsgAs<spinnerTickMsg>(msg)) {
    // Returning no command here is what ends the tick chain started by handleStreamStart.
    if (!isAgentActive()) return nullptr;
    spinnerIndex_ = (spinnerIndex_ + 1) % 10;
    return tickSpinner();
  }
  // The frame comes from the update itself, since the program draws after each one; the status
  // line is the only thing to refresh.
  if (term::MsgAs<renderRequestMsg>(msg)) return requestStatusLineRefresh(false);
  if (term::Cmd side; handleStatusLineMsg(msg, side) || handleStatsMsg(msg, side)) return side;
  if (term::MsgAs<inputQueueTickMsg>(msg)) return handleInputQueueTick();
  if (auto* notice = term::MsgAs<noticeMsg>(msg)) {
    addCommandStatus(notice->text);
    return nullptr;
  }
  if (auto* notice = term::MsgAs<updateNoticeMsg>(msg)) {
    addCommandStatus(notice->text);
    return nullptr;
  }
  if (term::MsgAs<components::stopwatch::TickMsg>(msg) ||
      term::MsgAs<components::stopwatch::StartStopMsg>(msg) ||
      term::MsgAs<components::stopwatch::ResetMsg>(msg)) {
    auto [timer, timer_cmd] = timer_.Update(msg);
    timer_ = timer;
    return timer_cmd;
  }
  auto [input, input_cmd] = input_.Update(msg);
  input_ = input;
  return input_cmd;
}

term::Cmd App::handleWindowSize(int width, int height) {
  // Read before the new size is stored: skillHubResized below gets the page size that belonged to
  // the old one.
  const int hub_page_size = skillhub::skillHubPageSize(*this);
  const bool width_changed = width != width_;
  width_ = width;
  height_ = height;
  ready_ = true;
  input_ = input_.SetWidth(width);
  suggest_ = suggest_.SetWidth(std::max(width - 2, 20));
  if (auth_ && auth_->isOpen())
    auth_->authInput = auth_->authInput.SetWidth(std::max(width - 8, 20));
  if (width_changed) {
    // Text already laid out for the old width is stale, so the renderer is set up again, all
    // assistant entries are marked for a new pass and the tool modal's cache is dropped. A change
    // of height alone skips this.
    configureMarkdownRenderer();
    for (auto& [index, dirty] : assistantDirty_) dirty = true;
    invalidateToolModalCache();
  }
  // width_ is set by now, so the header is drawn at the terminal's real width.
  if (startupPending_) printStartupTranscript();
  return term::Batch(
      {skillhub::skillHubResized(*this, skillHub_, hub_page_size), statusLineOnWindowSize()});
}

// Handles three outcomes of starting a run: a late start for a run no longer current, a failed
// start, and a live stream. The last one resets the per-run state and begins listening.
term::Cmd App::handleStreamStart(const agentStreamStartMsg& msg) {
  if (msg.run && msg.run != run_) {
    // A start that finished after its run was given up: its stream is read to the end.
    if (msg.eventCh) drainStream(msg.eventCh);
    return nullptr;
  }
  eventCh_ = msg.eventCh;
  streamRun_ = msg.run;
  // An error and a missing channel count alike. The stream fields set just above are taken back,
  // and the App returns to idle.
  if (msg.err || !msg.eventCh) {
    eventCh_ = nullptr;
    streamRun_ = nullptr;
    isThinking_ = false;
    manualCompactionActive_ = false;
    finishRequestTimer();
    // A message without a run gets this far as well, so run_ is finished only when the message
    // names it. The submission's input is discarded before the run is marked failed.
    if (msg.run && msg.run == run_) {
      if (runtime_) runtime_->DiscardInput(Context::Background(), msg.submission);
      run_->finish("failed");
      run_ = nullptr;
    }
    addCommandError(msg.err ? "Failed to start agent run: " + msg.err->message()
                            : std::string("Failed to start agent run: no event stream"));
    // A run that never started has ended all the same: the prompts behind it still go.
    return term::Batch({timer_.Stop(), scheduleNextQueuedPrompt()});
  }
  isThinking_ = true;
  manualCompactionActive_ = msg.compacting;
  pendingAbortReason_.clear();
  runTerminalHandled_ = false;
  finalizeInterruptedTools();
  spinnerIndex_ = 0;
  requestStart_ = clock_();
  lastDuration_ = 0ms;
  // Compaction has no prompt of the user's to echo, and neither has a start with empty input.
  if (!msg.compacting && !msg.input.empty()) {
    addMessage(styles().user.Render(text("transcript.you_prefix")) + msg.input);
  }
  // Listening, the spinner and the stopwatch begin together. Both the failed start above and
  // handleAgentDone stop the stopwatch again.
  return term::Batch({listenAgentEvents(eventCh_), tickSpinner(), timer_.Reset(), timer_.Start()});
}

term::Cmd App::handleAgentDone(const agentDoneMsg& msg) {
  // A done message of a replaced stream must not end the current one; a message without a channel
  // is taken as meant for it.
  if (msg.eventCh && msg.eventCh != eventCh_) return nullptr;
  finalizeInterruptedTools();
  // Only this stream's own run ended without its run-finished event; a run prepared since
  // (the next queued prompt, a supervisor continuation) is starting and stays.
  if (run_ && run_ == streamRun_) {
    // Called while run_ is still set; finish and the release come after it. finalizeForQuit keeps
    // the same order.
    finalizeAbortedRun();
    run_->finish("failed");
    run_ = nullptr;
  }
  eventCh_ = nullptr;
  streamRun_ = nullptr;
  isThinking_ = false;
  manualCompactionActive_ = false;
  finishRequestTimer();
  return term::Batch({timer_.Stop(), scheduleNextQueuedPrompt()});
}

void App::finalizeForQuit() {
  abortActiveESMAgent();
  closeBtw();
  // A manual compaction is stopped through the agent, whether or not run_ is set.
  if (manualCompactionActive_ && agent_) agent_->Abort();
  if (run_) {
    finalizeAbortedRun();
    run_->cancel();
    run_->finish("cancelled");
    run_ = nullptr;
  }
  isThinking_ = false;
  manualCompactionActive_ = false;
  finishRequestTimer();
  stopStatsServerForQuit();
}

// Gives up the current request and brings the App back to idle. The reason is stored before
// finalizeAbortedRun, and the next successful start clears it. The agent is told to abort before
// its stream is retired, because the drain reads until that stream ends. Approval and question
// state go too, so no dialog is left waiting for a run that is gone.
term::Cmd App::abortPendingRequest(const std::string& reason) {
  pendingAbortReason_ = reason;
  finalizeAbortedRun();
  if (agent_) agent_->Abort();
  resetAgent("aborted");
  retireEventStream();
  clearApprovalState();
  clearQuestionState();
  questionQueue_.clear();
  input_ = input_.Reset();
  resetInputHistoryNavigation();
  isThinking_ = false;
  manualCompactionActive_ = false;
  finishRequestTimer();
  addMessage(styles().dim.Render(text("agent.aborted")));
  return term::Batch({timer_.Stop(), scheduleNextQueuedPrompt()});
}

// The order of the checks is the order of precedence: approval, config picker, sign-in dialog,
// side views, statistics, skill hub, skill manager, and only then the App's own keys. Ctrl+C and
// Esc below are therefore reached only when nothing above took the key. A new dialog has to be
// placed here in line with what renderOverlay and View show on top.
term::Cmd App::handleKey(const term::Key& key) {
  bool taken = false;
  term::Cmd approval = handleApprovalKey(key, taken);
  if (taken) return approval;
  term::Cmd picker = handleConfigPickerKey(key, taken);
  if (taken) return picker;
  term::Cmd auth = handleAuthDialogKey(key, taken);
  if (taken) return auth;
  {
    bool handled = false;
    term::Cmd cmd = handleSideViewKey(key, handled);
    if (handled) return cmd;
  }
  // Skipped while an approval waits: renderOverlay hides the overlays then, so the statistics view
  // must not take keys unseen.
  if (!waitingForApproval_ && handleStatsOverlayKey(key)) return nullptr;
  if (skillHub_.skillHubOpen) return handleSkillHubKey(key);
  if (skillMgr_.skillMgrOpen) {
    term::Cmd cmd = commands::handleSkillMgrKey(*this, skillMgr_, key);
    updateCommandSuggestions();
    scheduleRender();
    return cmd;
  }
  const std::string name = key.String();
  if (name == "ctrl+c") {
    finalizeForQuit();
    stopPrintLoop();
    return term::Quit();
  }
  if (name == "esc") {
    // With work running or a dialog waiting, Esc aborts it and drops the queued input first.
    // Otherwise it only empties the input line.
    if (isThinking_ || waitingForApproval_ || waitingForQuestion_) {
      clearQueuedInput();
      abortActiveESMAgent();
      return abortPendingRequest("user pressed Esc");
    }
    input_ = input_.Reset();
    resetInputHistoryNavigation();
    updateCommandSuggestions();
    return nullptr;
  }
  // Keys typed just before a question showed were meant for something else.
  if (waitingForQuestion_ && clock_() - questionShownAt_ < kBlindKeyGuard) return nullptr;
  if (name == "ctrl+r") return previewLastPastedImage();
  if (name == "ctrl+g") {
    compactMode_ = !compactMode_;
    // Everything kept from the screen meanwhile goes out now.
    if (!compactMode_) printUnrenderedTranscript();
    addMessage(styles().dim.Render(text(compactMode_ ? "tools.compact_on" : "tools.compact_off")));
    return nullptr;
  }
  if (name == "ctrl+p") {
    addCommandStatus(text("multi_agent.configured"));
    return nullptr;
  }
  if (name == "tab") {
    // Keys may still sit in the input queue. They are flushed before the input is looked at, here
    // and for the other editing keys below, so the decision rests on all that was typed.
    term::Cmd flushed = flushInputQueue();
    // Tab first completes a suggestion, then does nothing more while a command is being typed, and
    // only otherwise changes the mode.
    if (applySelectedCommandSuggestion()) return flushed;
    if (commandInputActive()) return flushed;
    const std::string previous = mode_;
    cycleMode();
    return term::Batch({flushed, continueESMAfterModeChange(previous)});
  }
  // The terminal tells Ctrl+J from Enter, so both break the line.
  if (name == "alt+enter" || name == "ctrl+j") {
    term::Cmd flushed = flushInputQueue();
    input_ = input_.InsertString("\n");
    scheduleRender();
    return flushed;
  }
  if (name == "enter") {
    // An Enter that seems to belong to a paste arriving key by key is queued as text; submitting
    // it would send half of the paste.
    if (shouldQueueEnterForSplitPaste()) {
      resetInputHistoryNavigation();
      return queueInput(key);
    }
    term::Cmd flushed = flushInputQueue();
    return term::Batch({flushed, handleInputSubmit()});
  }
  if (name == "up" || name == "down") {
    term::Cmd flushed = flushInputQueue();
    // Arrows move through visible suggestions first, then through the input history, and last move
    // the cursor in the text. Up enters the history only from the first line; Down works on it
    // only while it is being browsed.
    if (suggest_.Visible()) {
      suggest_ = name == "up" ? suggest_.CursorUp() : suggest_.CursorDown();
      return flushed;
    }
    if (name == "up" && (inputHistoryBrowsing_ || input_.AtFirstLine()) &&
        navigateInputHistory(-1)) {
      return flushed;
    }
    if (name == "down" && inputHistoryBrowsing_ && navigateInputHistory(1)) return flushed;
    auto [input, cmd] = input_.Update(key);
    input_ = input;
    return term::Batch({flushed, cmd});
  }
  // Runes with a line break in them count as a paste even when the terminal didn't mark them as
  // one.
  if (key.type == term::KeyType::kRunes && !key.runes.empty() &&
      (key.paste || key.Text().find('\n') != std::string::npos)) {
    handlePaste(key.Text());
    return nullptr;
  }
  resetInputHistoryNavigation();
  // Ordinary typing isn't applied at once. It waits in the queue until a tick or one of the
  // flushing keys above moves it into the input.
  return queueInput(key);
}

// Returns exactly height_ rows, keeping the end of the text. At height 3, five lines lose their
// first two, and "a\nb" becomes "a\nb\n", whose third row is blank. An unknown height leaves the
// text as it is.
std::string App::renderFixedHeight(std::string_view text) const {
  if (height_ <= 0) return std::string(text);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    // When no break is left, npos is passed on as the length, which takes the rest of the text.
    lines.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  const auto height = static_cast<std::size_t>(height_);
  const std::size_t first = lines.size() > height ? lines.size() - height : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  for (std::size_t n = lines.size() - first; n < height; ++n) out += '\n';
  return out;
}

std::string App::renderOverlay(const std::string& footer) {
  // An empty result means no overlay. View then draws the normal frame, with the approval dialog
  // in it.
  if (waitingForApproval_) return "";
  std::string overlay;
  bool with_footer = true;
  if (toolModalOpen_) {
    overlay = renderToolModal();
  } else if (btwOpen_) {
    overlay = renderBtwOverlay();
  } else if (stats_.overlayOpen) {
    overlay = renderStatsOverlay();
  } else if (skillHub_.skillHubOpen && !authDialogOpen()) {
    overlay = skillhub::renderSkillHub(*this, skillHub_);
  } else if (skillMgr_.skillMgrOpen) {
    // The skill manager gets the number of line breaks in the footer, which is joined below it
    // afterwards.
    int breaks = 0;
    for (char c : footer) breaks += c == '\n';
    overlay = commands::renderSkillMgr(skillMgr_, width_, height_, breaks);
  } else if (esmPanelOpen_) {
    overlay = renderESMPanel();
    // From 1 to 7 rows the panel goes without the footer; an unknown height of 0 keeps it.
    with_footer = !(height_ >= 1 && height_ <= 7) && !footer.empty();
  } else {
    return "";
  }
  if (with_footer) overlay = term::JoinVertical(term::Pos::kLeft, {overlay, footer});
  return renderFixedHeight(overlay);
}

std::string App::View() {
  // Set anew for each frame, so closing an overlay clears it without further steps.
  fullScreen_ = false;
  if (!ready_) return "\n  " + text("common.loading") + "\n";
  std::string footer = renderFooter();
  footerLines_ = static_cast<int>(std::count(footer.begin(), footer.end(), '\n')) + 1;
  if (std::string overlay = renderOverlay(footer); !overlay.empty()) {
    fullScreen_ = true;
    return overlay;
  }
  // Below the live transcript, top to bottom; the live text gets the rows these leave.
  std::vector<std::string> below;
  auto add = [&below](std::string part) {
    if (!part.empty()) below.push_back(std::move(part));
  };
  // An unknown height gives 5 rows, fewer than 24 give 3, and above that an eighth of the screen:
  // 40 rows give 5.
  const int todo_rows = height_ < 1 ? 5 : height_ < 24 ? 3 : height_ / 8;
  add(renderStickyTodoList(currentPlan_, width_, todo_rows));
  add(renderLoadingIndicator());
  add(renderQueuedPrompts(width_));
  add(renderActivitySummary(width_));
  // One block takes the input's place, with approval first. The rule, input and suggestions show
  // only when no dialog is open.
  if (waitingForApproval_) {
    add(renderApprovalDialog());
  } else if (sessionsDialog_.Open) {
    add(renderSessionsDialog());
  } else if (configPickerOpen()) {
    add(renderConfigPicker());
  } else if (authDialogOpen()) {
    add(auth_->renderAuthDialog());
  } else {
    std::string rule;
    for (int i = 0; i < width_; ++i) rule += "▄";
    add(term::Style().Foreground(236).Render(rule));
    add(input_.View());
    add(suggest_.View());
  }
  // Added directly rather than through add, so the footer keeps its row even when empty.
  below.push_back(std::move(footer));
  add(renderAgentTabBar(translator_, opts_.agentMgr.get(), activeAgent_, width_));

  int rows = 0;
  // A part takes one row more than it has line breaks. If the parts add up to 9 rows on a terminal
  // of 24, the live text gets 15; if they fill the screen, it is left out.
  for (const auto& part : below)
    rows += 1 + static_cast<int>(std::count(part.begin(), part.end(), '\n'));
  std::vector<std::string> parts;
  // The frame is never taller than the terminal: what does not fit of the live text is cut
  // at its top, never pushed into the scrollback.
  const int live_rows = height_ > 0 ? height_ - rows : 0;
  if (height_ <= 0 || live_rows > 0) {
    if (std::string live = renderLiveTranscriptContent(std::max(0, live_rows)); !live.empty()) {
      parts.push_back(std::move(live));
    }
  }
  for (auto& part : below) parts.push_back(std::move(part));
  return term::JoinVertical(term::Pos::kLeft, parts);
}

}  // namespace quarn::tui::app
