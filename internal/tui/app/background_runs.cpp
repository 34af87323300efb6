// Prompts run by a background submitter: submission, progress lines and the once-a-second
// poll of the session's run records that reports each run when it ends.
#include "internal/tui/app/background_runs.hpp"

#include "internal/provider/openai/provider.hpp"
#include "internal/session/run_entries.hpp"
#include "internal/session/run_store.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/util/id.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

namespace hub = agentruntime::session;
using namespace std::chrono_literals;

// Runs prompts through a background submitter and reports how they end. submitBackgroundInput
// accepts the input and returns a command that submits it; the resulting message enters the run in
// backgroundRuns_, which maps a run ID to the session's message count when tracking began. A timer
// then polls the stored run records, prints the answer or the final status, and drops the run,
// until none is left. Shared state has two locks: sessionMu_ for the session and printMu_ for
// program_. The submitter has to be set before a prompt is submitted.
bool isTUIBackgroundRun(const session::SessionRun& run) {
  const std::string source = ToLowerASCII(TrimSpace(run.Source));
  // "tui" may stand anywhere in the source, so " TUI_main " counts, while the second name must
  // match as a whole after trimming and lowercasing.
  return source.find("tui") != std::string::npos || source == "responses_background";
}

// Both spellings of canceled are accepted. A status outside this list, the empty one included,
// counts as still running, so the run stays tracked and polling goes on.
bool isTerminalBackgroundRun(std::string_view status) {
  const std::string s = ToLowerASCII(TrimSpace(status));
  return s == "completed" || s == "incomplete" || s == "failed" || s == "expired" ||
         s == "canceled" || s == "cancelled" || s == "abandoned";
}

bool App::providerResponsesBackgroundEnabled() const {
  // The cast gives null for another kind of provider and for no provider at all; both mean false.
  auto* p = dynamic_cast<const provider::openai::Provider*>(opts_.provider.get());
  return p != nullptr && p->ResponsesBackgroundEnabled();
}

// Takes sessionMu_ itself, which is why trackExistingBackgroundRuns closes its own lock scope
// before calling it.
int App::sessionMessageCount() {
  std::lock_guard lock(sessionMu_);
  return session_ ? static_cast<int>(session_->MessageCount()) : 0;
}

void App::SetBackgroundSubmitter(serve::channels::BackgroundSubmitter submitter) {
  backgroundSubmitter_ = std::move(submitter);
  if (!backgroundSubmitter_) return;
  trackExistingBackgroundRuns();
  kickBackgroundPoll();
}

// Drops the runs tracked so far, since their message counts refer to the previous session's log,
// and starts again from the records of the current one.
void App::followBackgroundRunsOfSession() {
  backgroundRuns_.clear();
  if (!backgroundSubmitter_) return;
  trackExistingBackgroundRuns();
  kickBackgroundPoll();
}

// Starts the poll chain at once by sending the message itself instead of waiting a second for the
// timer. Without a program the flag stays unset, so a later call can still start the chain.
void App::kickBackgroundPoll() {
  if (backgroundRuns_.empty() || backgroundPollArmed_) return;
  std::lock_guard lock(printMu_);
  if (!program_) return;
  backgroundPollArmed_ = true;
  program_->Send(backgroundRunPollMsg{});
}

term::Cmd App::backgroundRunPoll() {
  // One timer chain at a time: a second one would report runs twice as often.
  if (backgroundPollArmed_) return nullptr;
  backgroundPollArmed_ = true;
  return term::Tick(1s, [](term::TimePoint) -> term::Msg { return backgroundRunPollMsg{}; });
}

// Checks session and runtime before accepting the input, so the early failures leave nothing
// accepted behind. The submitter itself runs inside the returned command, and its outcome comes
// back as a backgroundSubmittedMsg.
term::Cmd App::submitBackgroundInput(const std::string& prompt) {
  const std::string session_id = getCurrentSessionID();
  if (TrimSpace(session_id).empty()) {
    addCommandError("Cannot submit background run without an active session.");
    return nullptr;
  }
  if (Status ok = ensureRuntime(); !ok) {
    addCommandError("Failed to initialize session runtime: " + ok.error().message());
    return nullptr;
  }
  const std::string run_id = "tui_" + GenerateID();
  auto accepted =
      pendingInputResources_.empty()
          ? runtime_->AcceptInput(Context::Background(), run_id, prompt, {})
          : runtime_->AttachPreparedInput(Context::Background(), prompt, pendingInputResources_);
  if (!accepted) {
    discardPendingInput();
    addCommandError("Failed to accept input: " + accepted.error().message());
    return nullptr;
  }
  // Cleared once the input is accepted, or the next prompt would attach the same resources again.
  pendingInputResources_.clear();
  serve::channels::BackgroundRequest request;
  request.SessionID = session_id;
  request.WorkDir = currentCwd();
  request.ModelID = opts_.model ? opts_.model->ID : "";
  request.Mode = mode_;
  request.RunID = run_id;
  request.Input = *accepted;
  // The submitter calls this from its own threads: only a message reaches the UI state.
  request.Progress = [this](const std::string& line) {
    std::lock_guard lock(printMu_);
    if (program_) {
      program_->Send(backgroundProgressMsg{line});
    } else {
      messages_.push_back(styles().dim.Render(line));
    }
  };
  // Copied so that the command does not read the App's member when it runs later.
  auto submitter = backgroundSubmitter_;
  return [submitter, request = std::move(request), prompt]() mutable -> term::Msg {
    backgroundSubmittedMsg out;
    out.input = prompt;
    // Taken before the request is moved away below; the failure branch of handleBackgroundMsg
    // needs it to discard the accepted input.
    out.submission = request.Input;
    auto submitted = submitter(std::move(request));
    if (submitted) {
      out.runID = *submitted;
    } else {
      out.err = submitted.error();
    }
    return out;
  };
}

// Claims the message up front and withdraws the claim at the end if no type matched. Clipboard
// pastes are finished here as well.
term::Cmd App::handleBackgroundMsg(const term::Msg& msg, bool& handled) {
  handled = true;
  if (auto* pasted = term::MsgAs<clipboardPasteMsg>(msg)) {
    finishPasteImage(*pasted);
    return nullptr;
  }
  if (auto* progress = term::MsgAs<backgroundProgressMsg>(msg)) {
    if (!TrimSpace(progress->text).empty()) addMessage(styles().dim.RenderLines(progress->text));
    scheduleRender();
    return nullptr;
  }
  if (auto* submitted = term::MsgAs<backgroundSubmittedMsg>(msg)) {
    if (submitted->err) {
      // The input was accepted before submission, so a failed start has to give it back to the
      // runtime.
      if (runtime_) runtime_->DiscardInput(Context::Background(), submitted->submission);
      addMessage(styles().error.Render(text("background.start_failed") +
                                       activityFailureMessage(submitted->err)));
      return nullptr;
    }
    if (!submitted->input.empty()) {
      addMessage(styles().user.Render(text("transcript.you_prefix")) + submitted->input);
    }
    // The count marks where the search for the answer begins. With 12 messages in the session now,
    // pollBackgroundRuns looks from index 12 on.
    if (!submitted->runID.empty()) backgroundRuns_[submitted->runID] = sessionMessageCount();
    addMessage(styles().dim.Render(textf("background.submitted", submitted->runID)));
    scheduleRender();
    return backgroundRunPoll();
  }
  if (term::MsgAs<backgroundRunPollMsg>(msg)) {
    // Cleared before polling ends, because backgroundRunPoll refuses to arm a new timer while the
    // flag is set and the chain would stop after one round.
    backgroundPollArmed_ = false;
    pollBackgroundRuns();
    return backgroundRuns_.empty() ? nullptr : backgroundRunPoll();
  }
  handled = false;
  return nullptr;
}

void App::trackExistingBackgroundRuns() {
  const std::string session_id = getCurrentSessionID();
  if (!settings_ || TrimSpace(session_id).empty()) return;
  {
    std::lock_guard lock(sessionMu_);
    if (!session_) return;
  }
  auto runs = session::ListSessionRuns(settings_->GetSessionDir(), session_id, 200);
  if (!runs) return;
  const int count = sessionMessageCount();
  for (const auto& run : *runs) {
    if (isTUIBackgroundRun(run) && !isTerminalBackgroundRun(run.Status)) {
      // try_emplace leaves a run that is already tracked alone, so its earlier count survives;
      // overwriting it with a later one could skip past the answer.
      backgroundRuns_.try_emplace(run.ID, count);
    }
  }
}

// Reports the tracked runs that have ended. A missing session or an unreadable run list just ends
// this round, and the runs stay tracked for the next one.
void App::pollBackgroundRuns() {
  const std::string session_id = getCurrentSessionID();
  if (!settings_ || backgroundRuns_.empty() || TrimSpace(session_id).empty()) return;
  session::ReplayState replay;
  {
    std::lock_guard lock(sessionMu_);
    if (!session_) return;
  }
  auto runs = session::ListSessionRuns(settings_->GetSessionDir(), session_id, 200);
  if (!runs) return;
  // Holds pointers into *runs, so that list must stay alive and unchanged until the reporting loop
  // is done.
  std::map<std::string, const session::SessionRun*> listed;
  for (const auto& run : *runs) listed[run.ID] = &run;
  // Keeps the common round cheap: the session log is read again only when at least one tracked run
  // has ended.
  const bool any_finished =
      std::any_of(backgroundRuns_.begin(), backgroundRuns_.end(), [&](const auto& tracked) {
        auto found = listed.find(tracked.first);
        return found != listed.end() && isTerminalBackgroundRun(found->second->Status);
      });
  if (!any_finished) return;
  {
    // The answers were written by the run's own process: read the log again.
    std::lock_guard lock(sessionMu_);
    // Checked again because the lock was released while the run list was read, and the session may
    // be gone by now.
    if (session_) {
      (void)session_->Reload();
      replay = session_->GetReplayState();
    }
  }
  const auto& messages = replay.Messages;
  // Prefers the plain content; if that is empty, joins the text blocks in order and leaves other
  // block types out.
  auto reply_text = [](const provider::Message& m) {
    std::string reply = m.Content;
    if (reply.empty()) {
      for (const auto& block : m.Contents) {
        if (block.Type == "text") reply += block.Text;
      }
    }
    return reply;
  };
  for (auto it = backgroundRuns_.begin(); it != backgroundRuns_.end();) {
    auto found = listed.find(it->first);
    if (found == listed.end() || !isTerminalBackgroundRun(found->second->Status)) {
      ++it;
      continue;
    }
    const session::SessionRun& run = *found->second;
    if (run.Status == "completed" || run.Status == "incomplete") {
      // The run's own assistant entry when it names one; else the first answer after the
      // point where the run was first seen.
      std::optional<std::size_t> at;
      const std::string entry_id = session::runAssistantEntryID(run);
      // EntryIDs runs parallel to the messages, so an index in one is used in the other, and the
      // loop stops at the shorter of the two.
      for (std::size_t i = 0; i < replay.EntryIDs.size() && i < messages.size(); ++i) {
        if (replay.EntryIDs[i] == entry_id) at = i;
      }
      // Skipped when the named entry was found. With a stored count of 12, a user message at 12
      // and an assistant message at 13, it picks 13; a count past the end finds nothing.
      for (std::size_t i = static_cast<std::size_t>(std::max(it->second, 0));
           !at && i < messages.size(); ++i) {
        if (messages[i].Role == "assistant") at = i;
      }
      if (at) {
        std::string reply = reply_text(messages[*at]);
        if (!TrimSpace(reply).empty()) addMessage(styles().assistant.Render(reply));
      }
    } else {
      std::string error(TrimSpace(run.Error));
      addMessage(
          styles().dim.Render(textf("background.run.status", run.ID, ToLowerASCII(run.Status),
                                    error.empty() ? "" : ": " + error)));
    }
    // Erased whether or not an answer was found, so a run is reported once. erase returns the next
    // iterator, which is why the loop header does not advance.
    it = backgroundRuns_.erase(it);
  }
}

}  // namespace quarn::tui::app
