/*
 * Relays a child agent's activity to its parent and turns the end of the child's run into a
 * recorded state. runChildEventLoop reads the child's channel until it closes, passes selected
 * events on through sendParentEvent, and updates the AgentManager on terminal events. Delegated
 * runs also collect tool counts and an error for the caller, while the other variants report their
 * end through a memberNotifier, which sends at most one completion. The remaining helpers prepare
 * a child run (context, task text, worktree request) and shape its errors and results.
 */
#include "internal/agent/subagent_relay.hpp"

#include <algorithm>

#include "internal/tools/args.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::agent {

// A sink found in the context takes precedence over `parent`, which may then even be null. False
// means the event had nowhere to go or was not accepted.
bool sendParentEvent(const Context& ctx, const EventChannel& parent, Event ev) {
  if (std::shared_ptr<eventSink> sink = eventSinkFromContext(ctx)) {
    return sink->send(ctx, std::move(ev));
  }
  if (!parent) return false;
  const int type = static_cast<int>(ev.Type);
  // The parent can close its channel while a child is still running. The late event is then logged
  // and dropped.
  if (parent->IsClosed()) {
    log::Warn("agent", Sprintf("sendParentEvent recovered from panic: %s (event type=%d)",
                               "send on closed channel", type));
    return false;
  }
  return parent->Send(std::move(ev), ctx);
}

namespace {

// Approval requests and questions are left out because they carry fields of their own and are sent
// by forwardApproval and forwardMemberQuestion. A type added here must have the same number in
// both enums, since ForwardChildAgentEvent converts it with a plain cast.
bool IsForwardedType(sdk::EventType t) {
  using T = sdk::EventType;
  switch (t) {
    case T::kTextDelta:
    case T::kThinkDelta:
    case T::kToolCall:
    case T::kToolExecutionStart:
    case T::kToolExecutionEnd:
    case T::kToolResult:
    case T::kStatusMessage:
    case T::kDone:
    case T::kError:
    case T::kRunFinished:
      return true;
    default:
      return false;
  }
}

void StampIdentity(Event& ev, const std::optional<MemberIdentity>& identity) {
  if (!identity) return;
  ev.MemberID = identity->MemberID;
  ev.ExpertID = identity->ExpertID;
  ev.MemberDisplayName = identity->MemberDisplayName;
  ev.MemberEmoji = identity->MemberEmoji;
  ev.MemberRole = identity->MemberRole;
}

}  // namespace

// A null `parent` ends the relay here, before sendParentEvent could look for a sink in the
// context. False therefore covers a missing parent, a type that is not forwarded and a failed
// send.
bool ForwardChildAgentEvent(const Context& ctx, const EventChannel& parent,
                            const AgentID& child_id, const sdk::Event& child,
                            const std::optional<MemberIdentity>& identity) {
  if (!parent) return false;
  if (!IsForwardedType(child.Type)) return false;
  Event ev;
  // The forwarded types have the same number on both sides.
  ev.Type = static_cast<EventType>(static_cast<int>(child.Type));
  ev.AgentID = child_id;
  ev.TextDelta = child.TextDelta;
  ev.ThinkDelta = child.ThinkDelta;
  ev.ToolCallID = child.ToolCallID;
  ev.ToolName = child.ToolName;
  ev.ToolArgs = child.ToolArgs;
  ev.ToolResult = child.ToolResult;
  ev.ToolError = child.ToolError;
  for (const auto& img : child.ToolImages) {
    ev.ToolImages.push_back(ToolImage{.MimeType = img.MimeType, .Data = img.Data});
  }
  ev.StatusMessage = child.StatusMessage;
  ev.Done = child.Done;
  ev.StopReason = child.StopReason;
  ev.Error = child.Error;
  ev.Status = child.Status.str();
  StampIdentity(ev, identity);
  // Some events name the tool only in the nested ToolCall. With an empty ToolName and a ToolCall
  // named "read", the parent receives "read".
  if (ev.ToolName.empty() && child.ToolCall) ev.ToolName = child.ToolCall->Name;
  return sendParentEvent(ctx, parent, std::move(ev));
}

// The question takes two independent routes: an event to the parent, and a notification through
// the manager. Either one may be null without stopping the other.
void forwardMemberQuestion(const Context& ctx, AgentManager* manager, const EventChannel& parent,
                           const AgentID& child_id, const std::optional<MemberIdentity>& identity,
                           const sdk::Event& child) {
  if (parent) {
    Event ev;
    ev.Type = EventType::kQuestion;
    ev.AgentID = child_id;
    ev.QuestionID = child.QuestionID;
    ev.QuestionText = child.QuestionText;
    ev.QuestionOptions = child.QuestionOptions;
    ev.QuestionContext = child.QuestionContext;
    StampIdentity(ev, identity);
    sendParentEvent(ctx, parent, std::move(ev));
  }
  if (!manager) return;
  // The missing mailbox is only logged; the manager is still notified below.
  if (!manager->Mailbox()) {
    log::Warn("agent", Sprintf("member %s asked question %s but the session has no lead mailbox; "
                               "the member cannot be answered",
                               child_id, child.QuestionID));
  }
  manager->NotifyMemberQuestion(child_id, identity ? identity->MemberDisplayName : "",
                                child.QuestionID, child.QuestionText, child.QuestionOptions);
}

// The order of the checks decides the message: a deadline comes first, then any other end of the
// context or a cancellation, and other errors pass through unchanged. For example, a "connection
// reset" that arrives after the child's deadline is reported as a timeout. No error stays no
// error, even if the context has ended.
std::optional<Error> normalizeSubAgentRunError(const AgentID& child_id, const Context& child_ctx,
                                               const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  std::optional<Error> ctx_err = child_ctx.Err();
  const bool timed_out = (ctx_err && IsError(*ctx_err, kDeadlineExceeded)) ||
                         IsError(*err, kDeadlineExceeded);
  // The 30 minutes are fixed text, while the real limit comes from DefaultSubAgentPolicy() in
  // childRunContext, so the two have to change together.
  if (timed_out) {
    return Errorf(
        "sub-agent %s timed out after 30 minutes; the parent agent will continue. Check "
        "subagent_status for partial results",
        child_id);
  }
  if (ctx_err || IsError(*err, kCanceled)) {
    return Errorf("sub-agent %s stopped before completion; the parent agent will continue",
                  child_id);
  }
  return err;
}

std::string buildSubAgentTask(const std::string& task) {
  std::string out = "Delegated task:\n";
  out += tools::TrimSpace(task);
  out +=
      "\n\n"
      "Execute this task precisely. When done, structure your final response using this "
      "format:\n"
      "\n"
      "Result: <the direct answer or completed change>\n"
      "Evidence: <files inspected, commands run, test outputs — summarized>\n"
      "Changes: <files modified with brief description, or \"None\">\n"
      "Risks: <assumptions, uncertainty, follow-up needed, or \"None\">\n";
  return out;
}

// The search runs from the newest message back and stops at the first assistant message, even one
// without text, so an older answer is never returned in its place. Text blocks are joined without
// a separator: "a", an image and "b" give "ab".
std::string lastAssistantResponse(const sdk::Agent& agent) {
  std::vector<sdk::Message> messages = agent.GetMessages();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Role != "assistant") continue;
    if (!it->Content.empty()) return it->Content;
    std::string text;
    for (const auto& block : it->Contents) {
      if (block.Type == "text") text += block.Text;
    }
    return text;
  }
  return "";
}

memberNotifier::memberNotifier(std::shared_ptr<TeamMailbox> mailbox, std::string member_id,
                               std::string display_name)
    : mailbox_(std::move(mailbox)),
      memberID_(std::move(member_id)),
      displayName_(std::move(display_name)) {}

// The first status wins and later calls do nothing, so a child that ends with several terminal
// events produces one completion. Without a mailbox nothing is sent or marked as sent.
void memberNotifier::notify(const std::string& status, const std::string& payload) {
  if (!mailbox_ || sent_) return;
  sent_ = true;
  MemberCompletion item;
  item.MemberID = memberID_;
  item.DisplayName = displayName_;
  item.Status = status;
  item.Payload = payload;
  mailbox_->Enqueue(std::move(item));
}

std::string memberTerminalPayload(const std::optional<Error>& err, const sdk::Agent& agent) {
  return err ? err->message() : lastAssistantResponse(agent);
}

// No value means no worktree, and an empty spec means a worktree without a given name. Keywords
// are compared in lower case but a name keeps its case: "OFF" gives none, true and "True" give an
// empty spec, and " Feature-X " gives the name "Feature-X". Numbers, arrays and objects count as
// no request.
std::optional<WorktreeSpec> parseWorktreeRequest(const ordered_json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_boolean()) {
    return value->get<bool>() ? std::optional<WorktreeSpec>(WorktreeSpec{}) : std::nullopt;
  }
  if (!value->is_string()) return std::nullopt;
  std::string trimmed = tools::TrimSpace(value->get<std::string>());
  std::string lower = trimmed;
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which bytes outside ASCII can be.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.empty() || lower == "off" || lower == "none" || lower == "false") return std::nullopt;
  if (lower == "true") return WorktreeSpec{};
  return WorktreeSpec{.Name = trimmed};
}

// The child hangs on the parent's run context if the call carries one, otherwise on `fallback`,
// and never directly on the context of the tool call. The policy's timeout is added on top, so the
// child ends at whichever limit comes first.
std::pair<Context, CancelFunc> childRunContext(const Context& call_ctx, const Context& fallback) {
  std::optional<Context> run = ParentRunContextFromContext(call_ctx);
  const Context& base = run ? *run : fallback;
  auto timeout = std::chrono::duration_cast<Context::Clock::duration>(
      DefaultSubAgentPolicy().Timeout);
  return Context::WithTimeout(base, timeout);
}

// ---------------------------------------------------------------------------------------
// The child event loop

namespace {

// Handles a single run: Run moves the result out at the end, and terminal_seen_ is never reset.
class ChildLoop {
 public:
  explicit ChildLoop(const ChildLoopInput& in) : in_(in) {}

  ChildLoopResult Run() {
    // Only spawned children carry a member identity; for the other variants the identity fields of
    // relayed events stay unset.
    const std::optional<MemberIdentity>& identity =
        in_.Variant == ChildLoopVariant::kSpawn ? in_.Identity : kNoIdentity;
    while (auto ev = in_.Events->Recv()) {
      // ForwardChildAgentEvent drops approval requests, so they are sent separately. The parent is
      // sent each event before onEvent changes the child's state.
      if (ev->Type == sdk::EventType::kApprovalRequest) forwardApproval(*ev, identity);
      ForwardChildAgentEvent(in_.ChildCtx, in_.Parent, in_.ChildID, *ev, identity);
      if (ev->Type == sdk::EventType::kQuestion) {
        // The manager is held weakly and may be gone by now; the locked pointer keeps it alive
        // during the call.
        std::shared_ptr<AgentManager> m = in_.Manager.lock();
        forwardMemberQuestion(in_.ChildCtx, m.get(), in_.Parent, in_.ChildID, identity, *ev);
      }
      onEvent(*ev);
    }
    onClosed();
    return std::move(result_);
  }

 private:
  static inline const std::optional<MemberIdentity> kNoIdentity{};

  void forwardApproval(const sdk::Event& child, const std::optional<MemberIdentity>& identity) {
    if (!in_.Parent) return;
    Event ev;
    ev.Type = EventType::kApprovalRequest;
    ev.AgentID = in_.ChildID;
    ev.ApprovalID = child.ApprovalID;
    ev.ApprovalTool = child.ApprovalTool;
    ev.ApprovalArgs = child.ApprovalArgs;
    if (identity) {
      StampIdentity(ev, identity);
      std::shared_ptr<AgentManager> m = in_.Manager.lock();
      // This replaces the ExpertID that StampIdentity has just set: the manager's value is
      // preferred, and the identity's is used only when the manager is gone.
      ev.ExpertID = m ? m->ExpertID() : identity->ExpertID;
    }
    sendParentEvent(in_.ChildCtx, in_.Parent, std::move(ev));
  }

  std::optional<Error> normalized(const std::optional<Error>& err) const {
    return normalizeSubAgentRunError(in_.ChildID, in_.ChildCtx, err);
  }

  std::string lastResponse() const { return lastAssistantResponse(*in_.Child); }

  // A child that ended well reports its last response. The others report the error text, or the
  // last response if there is no error.
  void notify(const std::string& status, const std::optional<Error>& err) {
    if (in_.Notifier == nullptr) return;
    in_.Notifier->notify(status, status == kAgentDone ? lastResponse()
                                                      : memberTerminalPayload(err, *in_.Child));
  }

  // Spawn and send: every terminal event sets the state (the first one decides it, later
  // ones only refresh the texts of the same state).
  void background(std::string_view state, const std::optional<Error>& err) {
    std::shared_ptr<AgentManager> m = in_.Manager.lock();
    if (!m) return;
    if (state == kAgentDone) {
      m->MarkDone(in_.ChildID, lastResponse());
    } else if (state == kAgentError) {
      m->MarkError(in_.ChildID, err);
    } else if (state == kAgentCanceled) {
      m->MarkCanceled(in_.ChildID, err);
    } else {
      m->MarkIncomplete(in_.ChildID, err);
    }
    // This runs for each terminal event. With kDone followed by kRunFinished the state is marked
    // twice, but the notifier lets only the first through.
    notify(std::string(state), err);
  }

  void onEvent(const sdk::Event& ev) {
    using T = sdk::EventType;
    if (ev.Type == T::kToolCall) {
      if (in_.Variant != ChildLoopVariant::kDelegate) return;
      ++result_.ToolCalls;
      std::string name = ev.ToolName;
      if (name.empty() && ev.ToolCall) name = ev.ToolCall->Name;
      // A call without a name counts in ToolCalls but not here, so the breakdown can add up to
      // less than the total.
      if (!name.empty()) ++result_.ToolBreakdown[name];
      return;
    }
    if (ev.Type != T::kDone && ev.Type != T::kError && ev.Type != T::kRunFinished) return;
    const bool first = !terminal_seen_;
    terminal_seen_ = true;
    std::string status = ev.Status.str();
    if (in_.Variant == ChildLoopVariant::kDelegate) {
      delegateEvent(ev, status, first);
      return;
    }
    if (ev.Type == T::kDone) return background(kAgentDone, std::nullopt);
    std::optional<Error> err = normalized(ev.Error);
    // kError means failure whatever its status says. For kRunFinished the status decides, and one
    // that matches none of these checks counts as done.
    if (ev.Type == T::kError || status == "error") return background(kAgentError, err);
    if (status == "canceled") return background(kAgentCanceled, err);
    if (status == "incomplete") return background(kAgentIncomplete, err);
    background(kAgentDone, std::nullopt);
  }

  // `first` guards only kDone and kError, so each is ignored after an earlier terminal event.
  // kRunFinished is applied even then, because its status can still set Canceled and RunError for
  // the caller.
  void delegateEvent(const sdk::Event& ev, const std::string& status, bool first) {
    using T = sdk::EventType;
    std::shared_ptr<AgentManager> m = in_.Manager.lock();
    if (!m) return;
    if (ev.Type == T::kDone) {
      if (first) m->MarkDone(in_.ChildID, lastResponse());
      return;
    }
    std::optional<Error> err = normalized(ev.Error);
    if (ev.Type == T::kError) {
      if (!first) return;
      m->MarkError(in_.ChildID, err);
      result_.RunError = err;
      return;
    }
    if (status == "error") {
      m->MarkError(in_.ChildID, err);
      result_.RunError = err;
    } else if (status == "canceled") {
      m->MarkCanceled(in_.ChildID, err);
      result_.Canceled = true;
      // A canceled run may carry no error of its own. The context's error then stands in, so a
      // canceled context yields the "stopped before completion" text.
      result_.RunError = err ? err : normalized(in_.ChildCtx.Err());
    } else {
      m->MarkDone(in_.ChildID, lastResponse());
    }
  }

  // Handles a channel that closed without a usable ending. A delegated child with no terminal
  // event becomes an error if its context has ended, and otherwise counts as done with its last
  // response. The other variants are changed only if the context has ended.
  void onClosed() {
    std::shared_ptr<AgentManager> m = in_.Manager.lock();
    if (!m) return;
    const bool ctx_ended = in_.ChildCtx.IsDone();
    if (in_.Variant == ChildLoopVariant::kDelegate) {
      if (terminal_seen_) return;
      if (ctx_ended) {
        std::optional<Error> err = normalized(in_.ChildCtx.Err());
        m->MarkError(in_.ChildID, err);
        result_.RunError = err;
      } else {
        m->MarkDone(in_.ChildID, lastResponse());
      }
      return;
    }
    if (!ctx_ended) return;
    auto [rec, found] = m->Status(in_.ChildID);
    // The manager's record is checked instead of terminal_seen_, so a final state that is already
    // stored there is not overwritten by a late timeout or cancellation.
    if (found && IsTerminalAgentState(rec.State)) return;
    std::optional<Error> err = normalized(in_.ChildCtx.Err());
    m->MarkError(in_.ChildID, err);
    notify(std::string(kAgentError), err);
  }

  // Only a reference is kept, so the input must outlive the loop. runChildEventLoop ensures this
  // by finishing the run within its own call.
  const ChildLoopInput& in_;
  ChildLoopResult result_;
  bool terminal_seen_ = false;
};

}  // namespace

ChildLoopResult runChildEventLoop(const ChildLoopInput& in) { return ChildLoop(in).Run(); }

std::string encodeSubAgentResult(const ordered_json& object) {
  // Sorted keys make the text independent of the order in which the fields were inserted.
  return WriteJSON(object, JSONWriteOptions{.sort_keys = true});
}

std::string compactDuration(std::chrono::nanoseconds d) {
  // Rounds to the nearest millisecond, with ties going to the even one: 1,234,567,890 ns becomes
  // 1235 ms, 2.5 ms becomes 2 ms, and anything up to half a millisecond becomes zero.
  auto ms = std::chrono::round<std::chrono::milliseconds>(d);
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(ms));
}

}  // namespace quarn::agent
