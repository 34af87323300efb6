// Agent event intake: one event per command, observed by the execution runtime first, then
// shown.
#include "internal/agent/event_consumer.hpp"
#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

namespace {

// The run's final state for the status of its run-finished event.
std::string finalStateFor(const std::string& status) {
  // Only success, canceled and incomplete have a state of their own; "error", an unknown word or a
  // blank status ends as "failed". The spelling changes on the way: the event says "canceled", the
  // runtime gets "cancelled".
  if (status == "success") return "completed";
  if (status == "canceled") return "cancelled";
  if (status == "incomplete") return "incomplete";
  return "failed";
}

}  // namespace

// Compares the whole reason after trimming and lowercasing, so " Max_Tokens " matches and "length
// exceeded" does not. A new spelling has to be added to this list, or addRunEndNotices stays
// silent for it.
bool isOutputTruncationStopReason(std::string_view reason) {
  const std::string r = ToLowerASCII(TrimSpace(reason));
  return r == "length" || r == "max_tokens" || r == "max-tokens" || r == "max_output_tokens" ||
         r == "token_limit";
}

// Searches for the words anywhere in the text, unlike isOutputTruncationStopReason: "Tool call
// denied by user" matches through "denied", and "Permission granted" through "permission". In
// compact mode this decides the flag that a status message is added with.
bool isImportantEventStatus(std::string_view text) {
  const std::string t = ToLowerASCII(TrimSpace(text));
  for (std::string_view word :
       {"warning", "error", "failed", "denied", "canceled", "cancelled", "permission"}) {
    if (t.find(word) != std::string::npos) return true;
  }
  return false;
}

// FormatDuration is the shared utility, not formatDuration of footer.cpp, which shows anything
// under a second as "<1s".
std::string formatRetryDelay(int64_t milliseconds) {
  return FormatDuration(std::chrono::milliseconds(milliseconds));
}

// Builds one line per attachment that can be reached. The label falls back from Name to Kind to a
// translated word, the target from URL to ProviderRef. An attachment without a target is left out,
// and with no lines left the result is empty, title included, which the caller takes as nothing to
// show.
std::string formatTUIAttachmentSummary(const i18n::Translator& tr,
                                       const std::vector<provider::Attachment>& attachments) {
  std::vector<std::string> lines;
  std::vector<std::string> seen;
  for (const auto& a : attachments) {
    std::string name(TrimSpace(a.Name));
    if (name.empty()) name = std::string(TrimSpace(a.Kind));
    if (name.empty()) name = tr.Text("attachments.fallback");
    std::string target(TrimSpace(a.URL));
    if (target.empty()) target = std::string(TrimSpace(a.ProviderRef));
    if (target.empty()) continue;
    // The NUL byte keeps the two parts apart: without it, name "a" with target "bc" and name "ab"
    // with target "c" would give the same key, and the second would be lost as a duplicate.
    std::string key = name;
    key += '\0';
    key += target;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    // Duplicates are judged on the trimmed raw values; Sanitize is applied only to what is
    // displayed.
    lines.push_back("- " + renderutil::Sanitize(name) + ": " + renderutil::Sanitize(target));
  }
  if (lines.empty()) return "";
  std::string out = tr.Text("attachments.title");
  for (const auto& line : lines) out += "\n" + line;
  return out;
}

// The order of the tests picks the most specific text. A raised token limit wins over the attempt
// counters; missing counters give the "unknown" text; a delay is named only if it is positive.
// Attempt 2 of 5 with RetryAfterMS 3000 reaches the last return, the same event with 0 the one
// before it.
std::string friendlyRetryStatus(const i18n::Translator& tr, const agent::Event& ev) {
  if (ev.RetryMaxTokens > 0) return tr.Text("agent.output_retry", ev.RetryMaxTokens);
  if (ev.RetryAttempt <= 0 || ev.RetryMaxAttempts <= 0) {
    return tr.Text("agent.automatic_retry_unknown");
  }
  if (ev.RetryAfterMS <= 0) {
    return tr.Text("agent.automatic_retry", ev.RetryAttempt, ev.RetryMaxAttempts);
  }
  return tr.Text("agent.automatic_retry_waiting", ev.RetryAttempt, ev.RetryMaxAttempts,
                 formatRetryDelay(ev.RetryAfterMS));
}

// Adds the cause below the retry line. The text is sanitized before it is cut to 240, so the limit
// applies to what is shown, and a blank detail adds no empty arrow line.
std::string retryStatusMessage(const i18n::Translator& tr, const agent::Event& ev) {
  std::string out = friendlyRetryStatus(tr, ev);
  if (std::string detail = truncatePlain(renderutil::Sanitize(ev.StatusMessage), 240);
      !detail.empty()) {
    out += "\n  ↳ " + detail;
  }
  return out;
}

// Outside compact mode every item passes. In compact mode an item still under way, such as one
// with status "in_progress", is held back until a final status arrives. The comparison is on the
// whole status, so a new final status must be listed here to be seen.
bool App::shouldShowHostedItem(const std::optional<provider::HostedItem>& item) const {
  if (!item || !compactMode_) return true;
  const std::string status = ToLowerASCII(TrimSpace(item->Status));
  for (std::string_view done :
       {"", "done", "error", "failed", "canceled", "cancelled", "complete", "completed"}) {
    if (status == done) return true;
  }
  return false;
}

// Called from the success branch of kRunFinished and from kDone. The two do not add up for one
// run, because kDone returns early once runTerminalHandled_ is set.
void App::addRunEndNotices(const agent::Event& ev) {
  if (isOutputTruncationStopReason(ev.StopReason)) {
    addMessage(styles().warning.Render(text("agent.output_truncated")));
  }
  if (std::string summary = formatTUIAttachmentSummary(translator_, ev.Attachments);
      !summary.empty()) {
    addMessage(styleLines(styles().dim, summary));
  }
}

// The command delivers a single event and then ends, so intake goes on only if the handler of that
// event returns a new listen command. The channel is captured by value and travels in both
// messages, which lets the receiver tell which channel a message came from.
term::Cmd App::listenAgentEvents(agent::EventChannel ch) const {
  if (!ch) return nullptr;
  return [ch]() -> term::Msg {
    std::optional<agent::Event> event = ch->Recv();
    // An empty optional means that the channel has no more events; the chain ends here with
    // agentDoneMsg.
    if (!event) return agentDoneMsg{ch};
    return agentEventMsg{std::move(*event), ch};
  };
}

// Adds a running entry to toolResults_ and an empty slot to messages_, tied together by msgIndex.
// The slot holds the call's place in the transcript, and appendToolResult later completes the
// entry without moving it. A call without a name is ignored.
void App::appendToolExecutionStart(const std::string& id, const std::string& name,
                                   const std::optional<tools::ToolArgs>& args) {
  if (name.empty()) return;
  // A tool call event and the start event of the same call give one entry.
  if (!id.empty()) {
    // A call already running under this id is the same call, reported a second time. Calls without
    // an id cannot be compared and get an entry each time.
    for (std::size_t k = firstRunningTool_; k < toolResults_.size(); ++k) {
      if (toolResults_[k].toolCallID == id && toolResults_[k].status == "running") return;
    }
    // The search for finished calls stops at the start of the turn, so an id that a provider uses
    // again in a later turn still gets a new entry.
    for (std::size_t k = turnFirstTool_; k < toolResults_.size(); ++k) {
      if (toolResults_[k].toolCallID == id && toolResults_[k].status == "completed") return;
    }
  }
  invalidateToolModalCache();
  // What was streamed before the call is final now and goes above it.
  commitActiveStream();
  toolResult entry;
  entry.toolCallID = id;
  entry.toolName = name;
  entry.toolArgs = args;
  entry.status = "running";
  // Read after commitActiveStream and before the emplace_back below, so that it is the index of
  // exactly the slot added there.
  entry.msgIndex = static_cast<int64_t>(messages_.size());
  // Calls that overlap share a group. If B starts while A, the last entry, is running, B takes A's
  // group, say 4; if C starts when the last entry has finished, it opens group 5. Only the last
  // entry is looked at. A groupID of 0 counts as not yet grouped.
  if (!toolResults_.empty() && toolResults_.back().status == "running") {
    if (toolResults_.back().groupID == 0) toolResults_.back().groupID = ++toolGroupSeq_;
    entry.groupID = toolResults_.back().groupID;
  } else {
    entry.groupID = ++toolGroupSeq_;
  }
  toolResults_.push_back(std::move(entry));
  messages_.emplace_back();
}

// Completes the running entry of the call, or adds a finished one if no start was seen. Both
// kToolExecutionEnd and kToolResult come here, in either order; the first one to arrive supplies
// the content.
void App::appendToolResult(const agent::Event& ev) {
  const std::string& id = ev.ToolCallID;
  bool running = false;
  for (std::size_t k = firstRunningTool_; k < toolResults_.size() && !running; ++k) {
    running = toolResults_[k].toolCallID == id && toolResults_[k].status == "running";
  }
  // The second of the end and result reports of one call is dropped, as is the result of a
  // call the run's end already marked interrupted.
  if (!running && !id.empty()) {
    // Like the start check, this looks only at the current turn. It must run after the search for
    // a running entry, since a call that is still running has to be filled, not dropped.
    for (std::size_t k = turnFirstTool_; k < toolResults_.size(); ++k) {
      if (toolResults_[k].toolCallID == id && toolResults_[k].status != "running") return;
    }
  }
  invalidateToolModalCache();
  // A result may come without name or arguments. They are then taken from the newest entry with
  // the same id, and the search stops at that entry even if it lacks them too.
  std::string name = ev.ToolName;
  std::optional<tools::ToolArgs> args = ev.ToolArgs;
  for (auto it = toolResults_.rbegin(); it != toolResults_.rend(); ++it) {
    if (it->toolCallID != id) continue;
    if (!args) args = it->toolArgs;
    if (name.empty()) name = it->toolName;
    break;
  }
  // Sets only what the result decides. toolCallID, msgIndex and groupID are not touched, so a
  // running entry keeps its place and its group.
  auto fill = [&](toolResult& t) {
    t.toolName = name;
    t.toolArgs = args;
    // A failed call is "completed" as well; the failure is held in toolError and executionState,
    // not in the status.
    t.status = "completed";
    t.fullContent = ev.ToolResult;
    t.diff = ev.ToolDiff;
    t.summary = summarizeToolResult(translator_, name, ev.ToolResult, ev.ToolDiff);
    t.toolError = ev.ToolError ? ev.ToolError->message() : "";
    t.executionState = ev.ToolExecutionState;
    t.expanded.clear();
  };
  // Runs from the back, so the newest running entry with this id is the one filled. The test of
  // running skips the loop when the search above found nothing.
  for (auto it = toolResults_.rbegin(); running && it != toolResults_.rend(); ++it) {
    if (it->toolCallID == id && it->status == "running") {
      fill(*it);
      // The slot is printed only now that the entry has its final content.
      printMessageOnce(static_cast<std::size_t>(it->msgIndex));
      return;
    }
  }
  // No start was seen for this call: it gets an entry and a message slot at the end, already
  // complete and printed at once. Its groupID is not set here.
  toolResult entry;
  entry.toolCallID = id;
  fill(entry);
  entry.msgIndex = static_cast<int64_t>(messages_.size());
  toolResults_.push_back(std::move(entry));
  messages_.emplace_back();
  printMessageOnce(messages_.size() - 1);
}

// Called when a run ends by kRunFinished, kDone or kError, so that no entry is left "running". A
// result that still arrives for such a call in the same turn is dropped by appendToolResult.
void App::finalizeInterruptedTools() {
  bool changed = false;
  for (std::size_t k = firstRunningTool_; k < toolResults_.size(); ++k) {
    toolResult& t = toolResults_[k];
    if (t.status != "running") continue;
    t.status = "interrupted";
    t.executionState = "interrupted";
    changed = true;
  }
  if (!changed) return;
  invalidateToolModalCache();
  // A second pass, so that every status is final before the first message is printed. It also
  // visits the entries that had finished in between, which keeps them in transcript order.
  for (std::size_t k = firstRunningTool_; k < toolResults_.size(); ++k) {
    printMessageOnce(static_cast<std::size_t>(toolResults_[k].msgIndex));
  }
}

// Turns the classified error into display text, with a fixed sentence if there is none. It reads
// pendingAbortReason_, so callers clear that member only after this call.
std::string App::formatAgentError(const agent::Event& ev) const {
  auto info = agentruntime::execution::ClassifyError(ev.Error, {});
  std::string out(TrimSpace(agentruntime::execution::DisplayErrorMessage(info)));
  if (out.empty()) out = "The run could not be completed.";
  // The reason is added only to an aborted run, and only if the message does not already contain
  // it, so it is not said twice.
  if (ev.StopReason == "aborted" && !pendingAbortReason_.empty() &&
      out.find(pendingAbortReason_) == std::string::npos) {
    out += textf("error.reason_suffix", pendingAbortReason_);
  }
  // Sanitized last, so that the appended reason is covered too.
  return renderutil::Sanitize(out);
}

// Each path returns the listen command, alone or in a batch; a path that left it out would stop
// event intake for good. It is built on entry, so a later step such as resetAgent does not change
// which channel is read next.
term::Cmd App::handleAgentEvent(const agent::Event& ev) {
  const term::Cmd listen = listenAgentEvents(eventCh_);
  using T = agent::EventType;
  // Every event may change what the details modal shows; its lines are rebuilt when drawn.
  invalidateToolModalCache();
  // An event with the id of another agent is background work. Approvals and questions are exempt,
  // because they need the user or the transcript whichever agent sends them. While agent_ is null,
  // any event with an AgentID counts as background.
  const bool background = !ev.AgentID.empty() && (!agent_ || ev.AgentID != agent_->ID()) &&
                          ev.Type != T::kApprovalRequest && ev.Type != T::kApprovalResolved &&
                          ev.Type != T::kQuestion && ev.Type != T::kQuestionAnswered;
  // Background events update only the member displays. They are not observed by run_ and do not
  // reach the switch, so a member's kRunFinished does not end the lead's run.
  if (background) {
    recordAgentActivity(ev);
    projectMemberLifecycle(ev);
    scheduleRender();
    return listen;
  }
  // The result is ignored: the event is shown whatever the runtime answers.
  if (run_ && run_->execution()) (void)run_->execution()->ObserveAgentEvent(ev);
  const Styles& st = styles();
  switch (ev.Type) {
    case T::kTurnStart:
      // Marks where the tool entries of this turn begin; the duplicate checks for finished calls
      // search from here.
      turnFirstTool_ = toolResults_.size();
      // Reserves the answer's slot before any text arrives. Index and raw buffer must be set
      // before emplace_back, while messages_.size() is still the index of the new slot.
      currentAssistantIdx_ = static_cast<int64_t>(messages_.size());
      assistantRaw_[messages_.size()] = "";
      messages_.emplace_back();
      return listen;
    case T::kTurnEnd:
      // An event without usage leaves the last known value standing. The other cases do the same.
      if (ev.ContextUsage) contextUsage_ = ev.ContextUsage;
      commitActiveStream();
      return listen;
    case T::kMessageStart:
      // Only the user's own words are printed from here. Assistant text arrives through the
      // deltas, and injected messages are not the user's.
      if (ev.Message.Role == "user" && !ev.Message.Content.empty() && !ev.Message.SystemInjected) {
        addMessage(st.user.Render(text("transcript.you_prefix")) +
                   renderutil::Sanitize(ev.Message.Content));
      }
      return listen;
    case T::kTextDelta: {
      // Without a valid slot, for instance when text comes before any turn start, one is opened at
      // the end.
      if (currentAssistantIdx_ < 0 ||
          currentAssistantIdx_ >= static_cast<int64_t>(messages_.size())) {
        currentAssistantIdx_ = static_cast<int64_t>(messages_.size());
        assistantRaw_[messages_.size()] = "";
        messages_.emplace_back();
      }
      const auto idx = static_cast<std::size_t>(currentAssistantIdx_);
      assistantRaw_[idx] += ev.TextDelta;
      // The delta is only stored and marked; drawing is left to the scheduled render, so many
      // small deltas need no rendering here.
      assistantDirty_[idx] = true;
      scheduleRender();
      return listen;
    }
    case T::kThinkDelta: {
      if (currentThinkIdx_ < 0 || currentThinkIdx_ >= static_cast<int64_t>(messages_.size())) {
        // The slot reserved at turn start is still empty and last, so thinking takes it over and
        // the answer moves down. With 8 messages and the answer at 7, thinking gets 7 and the
        // answer a new slot 8.
        if (currentAssistantIdx_ >= 0 &&
            currentAssistantIdx_ + 1 == static_cast<int64_t>(messages_.size()) &&
            assistantRaw_[static_cast<std::size_t>(currentAssistantIdx_)].empty()) {
          // Thinking stands above the answer of the same turn.
          const auto slot = static_cast<std::size_t>(currentAssistantIdx_);
          // The old buffers must go, or slot 7 would count as both answer and thinking.
          assistantRaw_.erase(slot);
          assistantDirty_.erase(slot);
          currentThinkIdx_ = currentAssistantIdx_;
          currentAssistantIdx_ = static_cast<int64_t>(messages_.size());
          assistantRaw_[messages_.size()] = "";
          messages_.emplace_back();
        } else {
          // Answer text exists already or other messages follow it, so thinking gets its own slot
          // at the end.
          currentThinkIdx_ = static_cast<int64_t>(messages_.size());
          messages_.emplace_back();
        }
        thinkRaw_[static_cast<std::size_t>(currentThinkIdx_)] = "";
      }
      thinkRaw_[static_cast<std::size_t>(currentThinkIdx_)] += ev.ThinkDelta;
      scheduleRender();
      return listen;
    }
    case T::kHostedItem:
      if (ev.HostedItem) {
        std::string notice = text("agent.hosted_item");
        if (!ev.HostedItem->Type.empty()) notice += " [" + ev.HostedItem->Type + "]";
        if (!ev.HostedItem->Status.empty()) notice += ": " + ev.HostedItem->Status;
        addEventMessage(st.dim.Render(renderutil::Sanitize(notice)),
                        shouldShowHostedItem(ev.HostedItem));
      }
      scheduleRender();
      return listen;
    case T::kToolCall:
      if (ev.ToolCall) appendToolExecutionStart(ev.ToolCall->ID, ev.ToolCall->Name, ev.ToolArgs);
      return listen;
    case T::kToolExecutionStart:
      appendToolExecutionStart(ev.ToolCallID, ev.ToolName, ev.ToolArgs);
      return listen;
    case T::kToolExecutionEnd:
    case T::kToolResult:
      appendToolResult(ev);
      scheduleRender();
      return listen;
    case T::kApprovalRequest: {
      commitActiveStream();
      pendingApproval request{ev.AgentID, ev.ApprovalID, ev.ApprovalTool, ev.ApprovalArgs};
      if (!request.approvalID.empty()) {
        // The agent id is part of the comparison, because two agents may each use the same
        // approval id.
        auto same = [&](const pendingApproval& p) {
          return p.approvalID == request.approvalID && p.agentID == request.agentID;
        };
        bool duplicate = waitingForApproval_ && currentApproval_ && same(*currentApproval_);
        for (const auto& p : approvalQueue_) duplicate = duplicate || same(p);
        if (duplicate) return listen;
      }
      if (run_) {
        if (Status registered = run_->registerDecision(request.approvalID, "approval");
            !registered) {
          addCommandError("duplicate approval request: " + registered.error().message());
          return listen;
        }
        // Held weakly, so that an open decision does not keep the agent alive. If the agent is
        // gone when the answer comes, the answer is dropped and the binding still reports Ok.
        std::weak_ptr<agent::Agent> weak = agent_;
        const std::string approval_id = request.approvalID;
        const std::string agent_id = request.agentID;
        std::shared_ptr<agent::AgentManager> manager = opts_.agentMgr;
        (void)run_->decisions()->Bind(
            approval_id,
            [weak, approval_id, agent_id, manager](const std::string& value) -> Status {
              // Only the exact text "true" grants; any other value denies.
              const bool granted = value == "true";
              // The answer goes to the agent that asked. If the manager does not know that id, it
              // falls through to the main agent.
              if (!agent_id.empty() && manager) {
                if (auto [child, found] = manager->Get(agent_id); found && child) {
                  child->HandleApprovalResponse(approval_id, granted);
                  return Ok();
                }
              }
              if (auto main = weak.lock()) main->HandleApprovalResponse(approval_id, granted);
              return Ok();
            });
        run_->waitForApproval();
      }
      approvalQueue_.push_back(std::move(request));
      // One approval is shown at a time; the others wait in the queue.
      if (!waitingForApproval_) showNextApproval();
      scheduleRender();
      // The footer alert blinks by spinnerIndex_, so a spinner tick is added when the thinking
      // state is off.
      if (isThinking_) return listen;
      return term::Batch({listen, tickSpinner()});
    }
    case T::kQuestion: {
      // A question with an AgentID is put to the lead, not to the user: it leaves a dim notice and
      // is neither queued nor registered as a decision.
      if (!ev.AgentID.empty()) {
        addMessage(
            st.dim.Render(textf("agent.member_question_to_lead",
                                ev.MemberDisplayName.empty() ? ev.AgentID : ev.MemberDisplayName,
                                renderutil::Sanitize(ev.QuestionText))));
        return listen;
      }
      commitActiveStream();
      pendingQuestion question{ev.QuestionID, ev.QuestionText, ev.QuestionOptions,
                               ev.QuestionContext};
      if (!question.questionID.empty()) {
        // Both the question on screen and the waiting ones are checked. A question without an id
        // is not compared, registered or bound, only queued.
        bool duplicate = currentQuestion_ && currentQuestion_->questionID == question.questionID;
        for (const auto& q : questionQueue_)
          duplicate = duplicate || q.questionID == question.questionID;
        if (duplicate) return listen;
      }
      if (run_ && !question.questionID.empty()) {
        if (Status registered = run_->registerDecision(question.questionID, "question");
            !registered) {
          addCommandError("duplicate question request: " + registered.error().message());
          return listen;
        }
        std::weak_ptr<agent::Agent> weak = agent_;
        const std::string question_id = question.questionID;
        (void)run_->decisions()->Bind(question_id,
                                      [weak, question_id](const std::string& value) -> Status {
                                        // The answer is passed on as text and goes to the main
                                        // agent only, since member questions have returned above.
                                        if (auto main = weak.lock()) {
                                          main->HandleQuestionResponse(question_id, value);
                                        }
                                        return Ok();
                                      });
        run_->waitForQuestion();
      }
      questionQueue_.push_back(std::move(question));
      if (!waitingForQuestion_) showNextQuestion();
      scheduleRender();
      return listen;
    }
    case T::kStatusMessage:
      // Retry messages get their line from kRetry; without this they would appear twice.
      if (ev.RetryStatus) return listen;
      if (!ev.StatusMessage.empty()) {
        addEventMessage(styleLines(st.dim, renderutil::Sanitize(ev.StatusMessage)),
                        !compactMode_ || isImportantEventStatus(ev.StatusMessage));
      }
      refreshESMPanel();
      return listen;
    case T::kPlanUpdate:
      currentPlan_ = ev.Plan;
      scheduleRender();
      return listen;
    case T::kUsage:
      if (ev.ContextUsage) contextUsage_ = ev.ContextUsage;
      if (ev.Usage) {
        latestUsage_ = ev.Usage;
        recordESMUsage(ev.Usage);
        // The totals grow with each usage event and are the basis of the cache share in the
        // footer.
        totalInputTokens_ += ev.Usage->TotalInputTokens();
        totalCacheRead_ += ev.Usage->CacheRead;
        totalCacheWrite_ += ev.Usage->CacheWrite;
        totalCostUSD_ += ev.Usage->Cost.Total;
        const std::string cache = ev.Usage->CacheInfo();
        addEventMessage(st.dim.Render(textf("agent.usage_tokens", ev.Usage->TotalInputTokens(),
                                            ev.Usage->Output, ev.Usage->Cost.Total,
                                            cache.empty() ? std::string() : " | " + cache)),
                        !compactMode_);
        refreshESMPanel();
      }
      scheduleRender();
      return listen;
    case T::kRetry:
      // Fixes what was streamed before the failed attempt, so that the retry line stands below it
      // and new text does not run on from the old.
      commitActiveStream();
      addMessage(styleLines(st.dim, retryStatusMessage(translator_, ev)));
      isThinking_ = true;
      scheduleRender();
      return listen;
    case T::kCompactionStart:
      addEventMessage(st.dim.Render(text("agent.compacting")), !compactMode_);
      return listen;
    case T::kCompactionEnd:
      // After a compaction without error the agent is asked for the new context usage.
      if (!ev.Error && agent_) contextUsage_ = agent_->GetContextUsage();
      if (ev.Error) {
        const auto info = agentruntime::execution::ClassifyError(ev.Error, {});
        // Not on stderr by default: it would draw across the screen.
        log::Debug("tui", "context compaction failed: " + ev.Error->message());
        // Failure and cancellation go through addMessage and so do not depend on compact mode; the
        // notices of success below carry the !compactMode_ flag.
        addMessage(st.error.Render(text("agent.compaction_failed")) +
                   renderutil::Sanitize(agentruntime::execution::DisplayErrorMessage(info)));
      } else if (ev.StopReason == "canceled") {
        addMessage(styleLines(st.dim, renderutil::Sanitize(ev.StatusMessage)));
      } else if (!ev.StatusMessage.empty()) {
        addEventMessage(styleLines(st.dim, "✅ " + renderutil::Sanitize(ev.StatusMessage)),
                        !compactMode_);
      } else {
        addEventMessage(st.dim.Render(text("agent.context_compacted")), !compactMode_);
      }
      scheduleRender();
      return listen;
    case T::kContextPressure:
    case T::kBudgetPressure:
      if (ev.ContextUsage) contextUsage_ = ev.ContextUsage;
      if (!ev.PressureMessage.empty()) {
        addMessage(st.warning.Render(renderutil::Sanitize(ev.PressureMessage)));
      }
      return listen;
    case T::kRunFinished: {
      // From here on kDone and kError of this run only keep listening; otherwise the timer, the
      // notices and finishESMRun would run twice.
      runTerminalHandled_ = true;
      markManagedAgentFinished(ev);
      // A question of a finished run can no longer be answered; the next prompt is a prompt.
      clearQuestionState();
      questionQueue_.clear();
      if (run_) {
        // The runtime is told the final state before run_ is cleared; with run_ null, later events
        // are no longer observed.
        run_->finish(finalStateFor(ev.Status));
        run_ = nullptr;
      }
      finalizeInterruptedTools();
      isThinking_ = false;
      const term::Cmd queued = scheduleNextQueuedPrompt();
      // After the branch has stopped the request timer: the run's duration is accounted.
      auto next_after = [&]() -> term::Cmd {
        std::optional<Error> err;
        // No error means success to finishESMRun. Any other status needs one, so without an error
        // in the event it is made from the status, such as "run canceled".
        if (ev.Status != "success") err = ev.Error ? *ev.Error : Error("run " + ev.Status);
        return term::Batch({queued, finishESMRun(err)});
      };
      if (ev.Status == "error") {
        commitActiveStream();
        finishRequestTimer();
        // The message has to be formatted before pendingAbortReason_ is cleared below, and
        // clearing it keeps the reason out of the next run's error.
        addMessage(st.error.Render(text("transcript.error_prefix")) + formatAgentError(ev));
        pendingAbortReason_.clear();
        // A braced list is evaluated from left to right, so the timer is stopped before next_after
        // runs.
        return term::Batch({timer_.Stop(), listen, next_after()});
      }
      if (ev.Status == "success") {
        addRunEndNotices(ev);
        invalidateToolModalCache();
        finishRequestTimer();
        if (ev.ContextUsage) contextUsage_ = ev.ContextUsage;
        commitActiveStream();
        return term::Batch({timer_.Stop(), listen, next_after()});
      }
      if (ev.Status == "canceled") {
        commitActiveStream();
        // Of the four outcomes, only cancellation resets the agent.
        resetAgent("agent run canceled");
        finishRequestTimer();
        addMessage(st.dim.Render(text("transcript.session_ended_prefix")) +
                   text("tool.modal.state.canceled"));
        pendingAbortReason_.clear();
        return term::Batch({timer_.Stop(), listen, next_after()});
      }
      if (ev.Status == "incomplete") {
        commitActiveStream();
        finishRequestTimer();
        addMessage(st.warning.Render(text("transcript.session_ended_prefix")) + "incomplete");
        pendingAbortReason_.clear();
        return term::Batch({timer_.Stop(), listen, next_after()});
      }
      return listen;
    }
    case T::kDone:
      // Reached in full only if no kRunFinished came first; the run then counts as a success.
      if (runTerminalHandled_) return listen;
      finalizeInterruptedTools();
      addRunEndNotices(ev);
      isThinking_ = false;
      finishRequestTimer();
      if (ev.ContextUsage) contextUsage_ = ev.ContextUsage;
      commitActiveStream();
      return term::Batch({timer_.Stop(), listen, finishESMRun(std::nullopt)});
    case T::kError:
      if (runTerminalHandled_) return listen;
      finalizeInterruptedTools();
      commitActiveStream();
      isThinking_ = false;
      finishRequestTimer();
      addMessage(st.error.Render(text("transcript.error_prefix")) + formatAgentError(ev));
      pendingAbortReason_.clear();
      // finishESMRun must get an error here, since an empty one would report success; "run failed"
      // stands in if the event has none.
      return term::Batch(
          {timer_.Stop(), listen,
           finishESMRun(ev.Error ? ev.Error : std::optional<Error>(Error("run failed")))});
    default:
      // Approval and question replies end here too: observed by the runtime above, with nothing to
      // show.
      return listen;
  }
}

}  // namespace quarn::tui::app
