// The foreground run of one chat message: the agent's events become progress lines, the reply
// text and the run's artifacts; every event of the run's own agent feeds its execution runtime.
#include "internal/agent/agent.hpp"
#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/artifact_collector.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "internal/serve/channels/managers.hpp"
#include "internal/serve/channels/run_progress.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::serve::channels {

namespace ex = agentruntime::execution;
namespace rt = agentruntime::session;
using agent::EventType;

// The limit counts bytes, not characters, and the dots come on top: a limit of 60 can give 63
// bytes. Text of exactly 60 bytes comes back unchanged.
std::string cutProgressText(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  return std::string(TruncateUTF8(text, max_bytes)) + "...";
}

// Parts without a positive value are left out. Attempt 2 of 5 with no delay reads "↻ Retrying
// (2/5)..."; with no counts it is just "↻ Retrying...".
std::string formatRetryProgress(const agent::Event& event) {
  std::string line = event.RetryContinue ? "↻ Continuing response" : "↻ Retrying";
  if (event.RetryAttempt > 0 && event.RetryMaxAttempts > 0) {
    line += Sprintf(" (%d/%d)", event.RetryAttempt, event.RetryMaxAttempts);
  }
  if (event.RetryAfterMS > 0) {
    line += "; waiting " + FormatDuration(std::chrono::milliseconds(event.RetryAfterMS));
  }
  return line + "...";
}

// Builds the line for a finished tool call: read with path a.txt gives "[read]: a.txt ✅", and
// without a usable argument "[read] ✅". args is null when no start event was kept for the call. An
// empty result means the tool has no name and the caller shows nothing.
std::string formatToolProgress(const tools::ToolArgs* args, const agent::Event& event) {
  std::string name = event.ToolName;
  if (name.empty() && event.ToolCall) name = event.ToolCall->Name;
  if (name.empty()) return "";
  const std::string mark = event.ToolError ? "❌" : "✅";
  // The arguments may have another shape than the tool expects, so a non-object, a missing key or
  // a non-string value yields no value instead of an exception.
  auto arg = [&](const char* key) -> std::optional<std::string> {
    if (args == nullptr || !args->is_object()) return std::nullopt;
    auto it = args->find(key);
    if (it == args->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::optional<std::string> value;
  if (name == "ls" || name == "read" || name == "edit" || name == "write" || name == "insert") {
    value = arg("path");
  } else if (name == "find" || name == "grep") {
    value = arg("pattern");
  } else if (name == "bash") {
    value = arg("command");
    // Commands are shortened because they can run long; paths and patterns are shown in full.
    if (value) value = cutProgressText(*value, 60);
  }
  if (!value) return Sprintf("[%s] %s", name, mark);
  return Sprintf("[%s]: %s %s", name, *value, mark);
}

namespace {

// Compares the bytes of the sign together with its variation selector, so a bare U+26A0 does not
// count as a warning.
bool isWarningStatus(const std::string& message) {
  static const std::string warning = "\u26a0\ufe0f";
  return message.size() >= warning.size() && message.compare(0, warning.size(), warning) == 0;
}

// The artifacts of a finished run: what the model published, then the provider's images and
// files taken over as session attachments.
std::vector<rt::SessionAttachment> collectRunArtifacts(
    const Context& ctx, const ChannelSession& session,
    const std::shared_ptr<rt::ArtifactCollector>& collector,
    const std::vector<provider::Attachment>& attachments,
    const std::shared_ptr<provider::Provider>& provider) {
  std::vector<rt::SessionAttachment> out;
  // Without the artifact capability even the collector's own artifacts are left out.
  if (!session.Runtime || !session.Runtime->ArtifactCapabilitySnapshot()) return out;
  if (collector) out = collector->Artifacts();
  std::string run_id;
  {
    std::lock_guard lock(const_cast<ChannelSession&>(session).runStateMu);
    run_id = session.runID;
  }
  // From here on just the provider's attachments are at stake; if they cannot be taken over, what
  // the model published is still returned.
  if (run_id.empty() || attachments.empty() || !provider) return out;
  std::set<std::string> handled;
  for (const auto& a : attachments) {
    if (a.Kind != "image" && a.Kind != "file") continue;
    // The same attachment can arrive with both kDone and kRunFinished. An image with reference r1
    // gives the key "image:r1" twice and is taken over once. The key is stored before the attempt,
    // so a failed one is not tried again for its duplicate.
    std::string key = a.Kind + ":" + a.ProviderRef;
    if (a.ProviderRef.empty() || !handled.insert(key).second) continue;
    auto accepted = session.Runtime->AcceptProviderAttachment(ctx, run_id, provider.get(), a);
    if (!accepted) {
      log::Warn("channels",
                Sprintf("materialize provider attachment %s: %v", a.Kind, accepted.error()));
      // One attachment that cannot be stored costs neither the others nor the reply.
      continue;
    }
    out.push_back(std::move(*accepted));
  }
  return out;
}

}  // namespace

// Blocks until the event stream closes or a failing or incomplete finish ends the run early. A
// failure returns an empty reply with its error, dropping text already streamed; an incomplete run
// returns its partial reply and artifacts along with ErrIncompleteRun. progress may be empty, in
// which case no progress lines are sent.
Dispatcher::channelRunOutcome Dispatcher::runAgent(
    const Context& ctx, const std::shared_ptr<ChannelSession>& session,
    const std::function<void(const std::string&)>& progress, provider::Message message) {
  if (!session || !session->Runtime)
    return {"", {}, Error("channel session runtime is unavailable")};
  std::string run_id;
  {
    // runID is shared state under runStateMu, so it is copied once and the copy serves the
    // artifact collection and the log lines.
    std::lock_guard lock(session->runStateMu);
    run_id = session->runID;
  }
  auto begun = session->Runtime->BeginArtifactCollection(run_id);
  if (!begun) return {"", {}, Errorf("begin runtime artifact collection: %w", begun.error())};
  std::shared_ptr<rt::ArtifactCollector> collector = *begun;
  // Closes the collector on whichever return leaves the function. Being declared before cleanup it
  // is destroyed after it, so the collector is still open while the agent finishes.
  struct collectorCloser {
    std::shared_ptr<rt::ArtifactCollector> c;
    ~collectorCloser() {
      if (c) c->Close();
    }
  } close_collector{collector};

  // Taken once, so the approval handler and the artifact step at the end work with the same
  // provider throughout the run.
  dispatcherRuntimeSnapshot snap = runtimeSnapshot();
  auto approval = messagingApprovalHandler(session, progress, snap);
  // An installed agentBuilder_ replaces buildAgent, and the start function it may supply replaces
  // RunWithUserMessage further down.
  auto built = agentBuilder_ ? agentBuilder_(*this, ctx, session, std::move(approval))
                             : buildAgent(ctx, session, std::move(approval));
  if (!built.agent) return {"", {}, Error("build channel agent failed")};
  std::shared_ptr<agent::Agent> agent = built.agent;
  // Declared empty before cleanup, which keeps its address: the destructor then finds a valid
  // object, and skips the draining if the run was not started.
  agent::EventChannel events;
  // Runs before the collector closes: decisions first, then the agent's own finish.
  struct runCleanup {
    Dispatcher* d;
    ChannelSession* s;
    std::function<void(const std::optional<Error>&)> finish;
    agent::EventChannel* events;
    ~runCleanup() {
      // The agent's thread must not stay blocked on events nobody reads.
      if (*events) {
        // Returning early on an error or an incomplete run leaves events unread. Recv is called
        // until the stream closes, so such a return also waits for the agent to stop sending
        // before finish runs.
        while ((*events)->Recv()) {
        }
      }
      d->clearChannelDecisions(s);
      if (finish) finish(std::nullopt);
    }
  } cleanup{this, session.get(), built.finish, &events};

  if (session->Execution) session->Execution->SetAgent(agent);
  {
    std::lock_guard lock(session->runStateMu);
    // An empty runID means there is no current run to attach the agent to, and an agent already
    // recorded is not replaced.
    if (!session->runID.empty() && !session->runAgent) session->runAgent = agent;
  }

  const std::string& platform = session->Platform;
  const std::string& user_id = session->UserID;
  std::string session_id = session->SessionID;
  if (session->Manager) {
    // The manager's header takes precedence over the session's own field, and observers are
    // notified under this ID.
    if (auto header = session->Manager->GetHeader()) session_id = header->ID;
  }
  std::string reply;
  std::string thinking;
  // Holds the arguments from a call's start event until its end event, keyed by call ID so that
  // overlapping calls keep their own.
  channelToolArgs tool_args;
  int64_t event_count = 0;
  int64_t tool_count = 0;
  std::vector<provider::Attachment> collected;
  bool terminal = false;
  // The latest error detail reported by Execution; failWith passes it on when the run fails.
  std::optional<ex::ErrorInfo> observed;

  auto show = [&](const std::string& line) {
    if (progress) progress(line);
  };
  // Thinking arrives in fragments and goes out as one line once text, a finished tool or an error
  // follows. The buffer is cleared afterwards, including what the 500-byte cut left out. Thinking
  // still pending at a successful finish is not shown.
  auto flushThinking = [&] {
    if (!thinking.empty()) {
      show("💭 " + cutProgressText(thinking, 500));
      thinking.clear();
    }
  };
  auto append = [&](const std::vector<provider::Attachment>& more) {
    collected.insert(collected.end(), more.begin(), more.end());
  };
  // The phase names where the run broke, "model" or "transport", and goes into the failure info.
  // Observers are told first, because the caller's return ends event handling.
  auto failWith = [&](const Error& cause, const char* phase) -> channelRunOutcome {
    notifyRunObserver(session_id);
    ex::ErrorInfo info = channelFailureInfo(cause, observed ? &*observed : nullptr, phase);
    return {"", {}, newChannelRunFailure(cause, std::move(info))};
  };

  events = built.start ? built.start(ctx, std::move(message))
                       : agent->RunWithUserMessage(ctx, std::move(message));
  while (auto received = events->Recv()) {
    const agent::Event& ev = *received;
    // Counted before sub-agent events are split off, as is the lastEventAt update, so a
    // long-running sub-agent moves both. tool_count covers the run's own tools.
    ++event_count;
    {
      std::lock_guard lock(session->runStateMu);
      session->lastEventAt = Time::Now();
    }
    // An AgentID marks a sub-agent's event. It is reported and then skipped, so it cannot touch
    // the reply, the attachments or the terminal flag, and a failing sub-agent does not end this
    // run.
    if (!ev.AgentID.empty()) {
      if (ev.Error && (ev.Type == EventType::kError || ev.Type == EventType::kRunFinished)) {
        log::Warn("channels", Sprintf("Sub-agent %s for %s/%s failed: %v", ev.AgentID, platform,
                                      user_id, *ev.Error));
      }
      notifySubAgentObserver(session_id, channelSafeSubAgentEvent(ev));
      notifyRunObserver(session_id);
      // Narrower than the log condition above: a sub-agent that sends both kError and a failed
      // kRunFinished gets one chat line, not two.
      if (ev.Type == EventType::kError && ev.Error && progress) {
        show(Sprintf("⚠️ Sub-agent %s: %s", ev.AgentID,
                     ex::DisplayErrorMessage(channelFailureInfo(*ev.Error, nullptr, "model"))));
      }
      continue;
    }
    if (session->Execution) {
      // Has to come before the switch, since an error case there returns through failWith, which
      // reads observed. A failed observation is logged and the run goes on.
      auto observation = session->Execution->ObserveAgentEvent(ev);
      if (!observation) {
        log::Warn("channels",
                  Sprintf("observe agent event for %s: %v", run_id, observation.error()));
      } else if (observation->Error) {
        observed = observation->Error;
      }
    }
    switch (ev.Type) {
      case EventType::kRunStart:
      case EventType::kTurnEnd:
        notifyRunObserver(session_id);
        break;
      case EventType::kTextDelta:
        flushThinking();
        reply += ev.TextDelta;
        break;
      case EventType::kThinkDelta:
        thinking += ev.ThinkDelta;
        break;
      case EventType::kHostedItem:
        if (ev.HostedItem) {
          std::string type(TrimSpace(ev.HostedItem->Type));
          std::string status(TrimSpace(ev.HostedItem->Status));
          if (!type.empty() || !status.empty()) {
            show(Sprintf("Hosted tool %s: %s", type, status));
          }
        }
        break;
      case EventType::kToolExecutionStart:
        if (!ev.ToolCallID.empty() && ev.ToolArgs) tool_args[ev.ToolCallID] = *ev.ToolArgs;
        break;
      case EventType::kToolExecutionEnd:
        if (progress) {
          flushThinking();
          auto it = tool_args.find(ev.ToolCallID);
          std::string line = formatToolProgress(it == tool_args.end() ? nullptr : &it->second, ev);
          if (!line.empty()) show(line);
          if (it != tool_args.end()) tool_args.erase(it);
        }
        // Outside the progress check, because the final reply may need the count even when no
        // progress lines are sent.
        ++tool_count;
        break;
      case EventType::kQuestion:
        handleChannelQuestion(session, ev, agent.get());
        break;
      case EventType::kStatusMessage:
        // Retries get their line from kRetry. Of the remaining statuses, context recovery and
        // warnings reach the chat and others are dropped.
        if (ev.RetryStatus || !progress) break;
        if (ev.StatusMessage.starts_with("Context recovery:")) {
          show("🗜️ " + ev.StatusMessage);
        } else if (isWarningStatus(ev.StatusMessage)) {
          show(ev.StatusMessage);
        }
        break;
      case EventType::kDone:
        // Does not set terminal: a stream that closes after kDone without kRunFinished is still
        // treated as interrupted.
        if (!terminal) {
          notifyRunObserver(session_id);
          append(ev.Attachments);
        }
        break;
      case EventType::kError:
        // Once the run has finished, a late error no longer turns its reply into a failure.
        if (terminal) break;
        flushThinking();
        if (ev.Error) {
          log::Warn("channels", Sprintf("Agent error for %s/%s: %v", platform, user_id, *ev.Error));
          return failWith(*ev.Error, "model");
        }
        log::Warn("channels",
                  Sprintf("Agent error event without detail for %s/%s", platform, user_id));
        return failWith(Error("error event without error detail"), "transport");
      case EventType::kRetry:
        show(formatRetryProgress(ev));
        break;
      case EventType::kCompactionStart:
        show("🗜️ Compacting context...");
        break;
      case EventType::kCompactionEnd:
        if (ev.Error) {
          if (progress) {
            show("⚠️ Context compaction failed: " +
                 ex::DisplayErrorMessage(channelFailureInfo(*ev.Error, nullptr, "context")));
            log::Warn("channels", Sprintf("Context compaction for %s/%s failed: %v", platform,
                                          user_id, *ev.Error));
          }
        } else if (!ev.StatusMessage.empty()) {
          show("🗜️ " + ev.StatusMessage);
        }
        break;
      case EventType::kContextPressure:
      case EventType::kBudgetPressure:
        if (!ev.PressureMessage.empty()) show("\n" + ev.PressureMessage);
        log::Info("channels", Sprintf("%s pressure event for %s/%s: %s", ev.PressureType, platform,
                                      user_id, ev.PressureMessage));
        break;
      case EventType::kRunFinished:
        if (ev.Status == "success") {
          notifyRunObserver(session_id);
          append(ev.Attachments);
          // Reading continues until the stream closes instead of returning here, so trailing
          // events are still observed.
          terminal = true;
        } else if (ev.Status == "incomplete") {
          notifyRunObserver(session_id);
          append(ev.Attachments);
          auto artifacts = collectRunArtifacts(ctx, *session, collector, collected, snap.provider);
          return {reply, std::move(artifacts), Error(ErrIncompleteRun)};
        } else if (ev.Status == "error" || ev.Status == "canceled") {
          flushThinking();
          // The event's own error wins. Without one, "error" gets a general message and "canceled"
          // becomes kCanceled.
          Error cause = ev.Error
                            ? *ev.Error
                            : (ev.Status == "error" ? Error("agent run failed") : Error(kCanceled));
          log::Warn("channels",
                    Sprintf("Agent run %s for %s/%s: %v", ev.Status, platform, user_id, cause));
          return failWith(cause, "model");
        } else {
          // An unknown status ends the run normally, though the attachments on this event are not
          // collected.
          terminal = true;
        }
        break;
      default:
        break;
    }
  }

  // The stream closed without a finish, so text gathered so far is not passed off as an answer:
  // the result is a failure with an empty reply.
  if (!terminal) {
    Error cause("event stream closed without terminal result");
    log::Warn("channels", Sprintf("Agent event stream closed without terminal result for %s/%s",
                                  platform, user_id));
    // The same options go to RecordFailure and to ClassifyError, so the failure is described alike
    // with and without an Execution.
    ex::ErrorClassificationOptions opts;
    opts.Code = "event_stream_interrupted";
    opts.Type = "transport_error";
    opts.Phase = "transport";
    opts.Message = "The run stopped before it could finish.";
    opts.MessageKey = "run.error.streamInterrupted";
    ex::ErrorInfo recorded;
    if (session->Execution) {
      auto [info, st] = session->Execution->RecordFailure(cause, opts);
      if (!st)
        log::Warn("channels", Sprintf("record interrupted stream for %s: %v", run_id, st.error()));
      // Used even when recording failed; that costs a log line, not the detail for the chat.
      recorded = std::move(info);
    } else {
      recorded = ex::ClassifyError(cause, opts);
    }
    ex::ErrorInfo info = channelFailureInfo(cause, &recorded, "transport");
    return {"", {}, newChannelRunFailure(cause, std::move(info))};
  }

  log::Info("channels",
            Sprintf("Agent completed for %s/%s: events=%d, tools=%d, response_len=%d", platform,
                    user_id, event_count, tool_count, static_cast<int64_t>(reply.size())));
  // A run that just used tools would otherwise send nothing: three calls and no text give "✅ Done
  // (3 tool calls completed)".
  if (reply.empty() && tool_count > 0) {
    reply = Sprintf("✅ Done (%d tool calls completed)", tool_count);
  }
  // Images and files go out as artifacts, so the text summary lists the other kinds.
  std::vector<provider::Attachment> listed;
  for (const auto& a : collected) {
    if (a.Kind != "image" && a.Kind != "file") listed.push_back(a);
  }
  std::string summary = FormatAttachmentSummary(listed);
  // A blank line sets the summary off from the reply; with no reply it stands alone.
  if (!summary.empty()) reply += reply.empty() ? summary : "\n\n" + summary;
  // Must happen before the return, which closes the collector.
  auto artifacts = collectRunArtifacts(ctx, *session, collector, collected, snap.provider);
  return {reply, std::move(artifacts), std::nullopt};
}

}  // namespace quarn::serve::channels
