/*
 * Turns the event stream of one agent run into a RunResult and relays the events, as they arrive,
 * to the session's streams. Execute receives events one at a time, lets the session's runtime
 * observe each before it is published, and returns at the run's terminal event, a cancel, a failed
 * observation or the end of the channel. Finalize then publishes the closing session state, which
 * the caller has to trigger because Execute does not. The sink further down carries the runtime's
 * own run events to the store and the live streams, and the last two functions map run states to
 * the names the web UI shows.
 */
#include "internal/serve/openaiapi/run_executor.hpp"

#include "internal/agent/agent.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi {

namespace execution = agentruntime::execution;
using agent::EventType;

// Found by the JSON library through argument-dependent lookup. The ordered type keeps the keys as
// inserted: name, args if there are any, status.
void to_json(ordered_json& j, const ToolCallSummary& t) {
  j = ordered_json::object();
  j["name"] = t.Name;
  if (!IsEmptyJSON(t.Args)) j["args"] = t.Args;
  j["status"] = t.Status;
}

// Adds one usage report to the run's sum. The prompt share is preferably total minus output: total
// 100 and output 30 give 70. With no total, or one not above the output, it is the sum of the
// input and cache counts: 50 + 10 + 5 gives 65.
void addRunUsage(CompletionUsage& sum, const provider::Usage& u) {
  int64_t prompt = 0;
  if (u.TotalTokens > 0 && u.TotalTokens - u.Output > 0) {
    prompt = u.TotalTokens - u.Output;
  } else {
    prompt = u.Input + u.CacheRead + u.CacheWrite;
  }
  sum.PromptTokens += prompt;
  sum.CompletionTokens += u.Output;
  sum.CacheReadTokens += u.CacheRead;
  sum.CacheWriteTokens += u.CacheWrite;
  // Recomputed from the two sums instead of adding up the reported totals, so the total equals
  // prompt plus completion even when a report carried no total.
  sum.TotalTokens = sum.PromptTokens + sum.CompletionTokens;
}

namespace {

// A member agent's terminal event ends that member only. Execute skips these, or the first member
// to finish would end the whole run.
bool isSubAgentTerminal(const agent::Event& ev) {
  return !ev.AgentID.empty() && (ev.Type == EventType::kDone || ev.Type == EventType::kError ||
                                 ev.Type == EventType::kRunFinished);
}

// Builds the error for failures the executor detects itself; these are marked as retryable by the
// user.
execution::ErrorInfo executorErrorInfo(std::string code, std::string type, std::string failure,
                                       std::string key, std::string message) {
  execution::ErrorInfo info;
  info.Code = std::move(code);
  info.Type = std::move(type);
  // The failure text serves as both class and phase, so it is copied here and moved only on the
  // next line; swapping the two would leave the class empty.
  info.FailureClass = failure;
  info.Phase = std::move(failure);
  info.MessageKey = std::move(key);
  info.Message = std::move(message);
  info.RetryMode = "user";
  info.Retryable = true;
  return info;
}

execution::ErrorInfo classify(const std::optional<Error>& err, const char* phase) {
  execution::ErrorClassificationOptions opts;
  opts.Phase = phase;
  return execution::ClassifyError(err, opts);
}

bool isContextEnd(const Error& err) {
  return IsError(err, kCanceled) || IsError(err, kDeadlineExceeded);
}

// Adds the member's identity to a message. The main agent has no AgentID and its messages stay
// without these keys; for a member, only the non-empty fields are written.
void memberFields(ordered_json& message, const agent::Event& ev) {
  if (ev.AgentID.empty()) return;
  message["agentId"] = ev.AgentID;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) message[key] = v;
  };
  put("memberId", ev.MemberID);
  put("expertId", ev.ExpertID);
  put("memberDisplayName", ev.MemberDisplayName);
  put("memberEmoji", ev.MemberEmoji);
  put("memberRole", ev.MemberRole);
}

}  // namespace

// The done context hangs off the background context, not a caller's, so cancelling a request does
// not by itself mark the executor as done.
RunExecutor::RunExecutor() {
  std::tie(doneCtx_, done_) = Context::WithCancel(Context::Background());
}

// With `transcript` set the message goes out through the server for the session; otherwise it goes
// to the broker under this run's ID, and is dropped if there is no broker.
void RunExecutor::publishTranscript(const APISessionPtr& session, bool transcript,
                                    ordered_json message) {
  if (!server || !session) return;
  if (transcript) {
    server->publishTranscriptEvent(session->ID, message);
  } else if (broker) {
    broker->PublishTranscriptEvent(session->ID, run.ID, std::move(message));
  }
}

void RunExecutor::drain(agent::EventChannel events) {
  // One drain thread per executor: a second call returns early, since assigning over a running
  // jthread would first wait for it to end. The thread holds its own copy of the channel handle
  // and ends when Recv yields nothing, so destroying it waits for the channel to close.
  if (!events || drain_.joinable()) return;
  // The agent must never block on a full channel once nobody reads it.
  drain_ = std::jthread([events] {
    while (events->Recv()) {
    }
  });
}

// Cancel and persistence failure leave the loop while the agent may still be sending, so those two
// paths hand the channel to drain.
RunResult RunExecutor::Execute(const Context& ctx, const APISessionPtr& session,
                               const std::shared_ptr<agent::Agent>& agent,
                               const agent::EventChannel& events, const std::string& model_id,
                               bool transcript) {
  RunResult result;
  result.Status = "completed";
  result.RunID = run.ID;
  result.SessionID = run.SessionID;
  result.ModelID = model_id;
  result.StartTime = Time::Now();
  CompletionUsage usage;
  std::optional<context::ContextUsage> last_context;
  struct openCall {
    std::string name;
    ordered_json args;
  };
  std::map<std::string, openCall> open_calls;
  // Its destructor runs on every return below, so the done context is cancelled whichever way
  // Execute ends.
  struct closing {
    RunResult& r;
    std::optional<context::ContextUsage>& ctx_usage;
    CancelFunc& done;
    ~closing() {
      r.ContextUsage = ctx_usage;
      done();
    }
  } close_on_return{result, last_context, done_};

  auto runtime = session ? session->executionRuntime() : nullptr;
  // Fills in the error of a terminal event. An ErrorInfo already taken from the runtime wins; next
  // comes the event's own error; a failure without either gets a generic one. A run that finished
  // as "canceled" with no error keeps an empty error text.
  auto terminal_error = [&](const std::optional<Error>& err, bool is_error_event) {
    if (result.ErrorInfo) {
      result.Error = execution::DisplayErrorMessage(*result.ErrorInfo);
      if (is_error_event) result.Status = "failed";
      return;
    }
    if (err) {
      if (is_error_event) result.Status = isContextEnd(*err) ? "canceled" : "failed";
      result.ErrorInfo = classify(err, "model");
    } else if (is_error_event || result.Status == "failed") {
      if (is_error_event) result.Status = "failed";
      result.ErrorInfo = classify(std::nullopt, "terminalization");
    } else {
      return;
    }
    result.Error = execution::DisplayErrorMessage(*result.ErrorInfo);
  };
  auto attachments_message = [&](const agent::Event& ev) {
    result.Usage = usage;
    result.Attachments = ev.Attachments;
    if (!ev.Attachments.empty() && server) {
      ordered_json message = {{"role", "assistant"}};
      if (!ev.AgentID.empty()) message["agentId"] = ev.AgentID;
      message["attachments"] = ev.Attachments;
      publishTranscript(session, transcript, {{"type", "attachments"}, {"message", message}});
    }
  };
  // Only events that carry a failure class are recorded, and the outcome of recording is ignored,
  // so a failed write does not stop the run.
  auto response_state = [&](const agent::Event& ev, const char* status) {
    if (!server || run.ID.empty() || ev.ResponseStateFailureClass.empty()) return;
    (void)server->recordSessionRunEvent(session, run.ID, "responses_state_transition", status,
                                        {{"failureClass", ev.ResponseStateFailureClass}},
                                        run.Source, model_id, run.Mode);
  };

  while (true) {
    // A null channel counts as one already closed and ends in the interrupted-stream failure after
    // the loop.
    std::optional<agent::Event> got = events ? events->Recv() : std::nullopt;
    if (!got) break;
    const agent::Event& ev = *got;
    // Tested after the receive, so a cancel takes effect with the next event, and that event is
    // neither observed nor published.
    if (ctx.IsDone()) {
      result.Status = "canceled";
      result.Error = ContextError(ctx).message();
      drain(events);
      return result;
    }
    // The latest value wins. It is taken before the member filter, so a member's terminal event
    // can update it too.
    if (ev.ContextUsage) last_context = ev.ContextUsage;
    bool sub_terminal = isSubAgentTerminal(ev);
    // A member's kDone is still observed, but its kError and kRunFinished are not, so they cannot
    // set the ErrorInfo of the whole run.
    if (runtime && !(sub_terminal && ev.Type != EventType::kDone)) {
      auto observed = runtime->ObserveAgentEvent(ev);
      // Observation comes before the switch, so when the state cannot be saved the run fails here
      // and nothing is published from that event.
      if (!observed) {
        result.Status = "failed";
        result.Error = "The run state could not be saved.";
        result.ErrorInfo = executorErrorInfo("run_state_persistence_failed", "server_error",
                                             "persistence", "run.error.persistence", result.Error);
        drain(events);
        return result;
      }
      if (observed->Error) result.ErrorInfo = observed->Error;
    }
    if (sub_terminal) continue;
    switch (ev.Type) {
      case EventType::kTextDelta: {
        // Inside the switch, break only ends the handling of this event; the loop goes on to the
        // next one.
        if (!server) break;
        ordered_json message = {{"role", "assistant"}, {"content", ev.TextDelta}};
        memberFields(message, ev);
        publishTranscript(session, transcript, {{"type", "assistant_delta"}, {"message", message}});
        break;
      }
      case EventType::kHostedItem: {
        if (!server || !ev.HostedItem) break;
        const provider::HostedItem* item = &*ev.HostedItem;
        if (!run.ID.empty()) {
          (void)server->recordSessionRunEvent(session, run.ID, "hosted_item", item->Status,
                                              {{"hostedItem", safeHostedItemRunData(item)}},
                                              run.Source, model_id, run.Mode);
        }
        ordered_json hosted = *hostedItemEvent(item);
        publishTranscript(session, transcript, {{"type", "hosted_item"}, {"hostedItem", hosted}});
        break;
      }
      case EventType::kToolCall: {
        std::string name = ev.ToolName, id = ev.ToolCallID;
        if (ev.ToolCall) {
          if (name.empty()) name = ev.ToolCall->Name;
          if (id.empty()) id = ev.ToolCall->ID;
        }
        ordered_json args = ev.ToolArgs ? *ev.ToolArgs : ordered_json(nullptr);
        // Remembered by call ID so that the end event can recover name and args. A call without an
        // ID is not tracked.
        if (!id.empty()) open_calls[id] = {name, args};
        result.ToolCalls.push_back({name, args, "running"});
        if (server && session) {
          ordered_json te = {{"tool", name}};
          if (!id.empty()) te["toolCallId"] = id;
          if (!ev.AgentID.empty()) te["agentId"] = ev.AgentID;
          te["status"] = "running";
          // Stream readers get an empty object when there are no args, while result.ToolCalls
          // keeps the null.
          te["args"] = args.is_null() ? ordered_json::object() : args;
          server->publishToolEvent(session->ID, te);
        }
        break;
      }
      case EventType::kToolExecutionEnd: {
        std::string outcome = ev.ToolError ? "failed" : "completed";
        // Matches by name, newest first, and passes over entries that are already settled.
        for (auto it = result.ToolCalls.rbegin(); it != result.ToolCalls.rend(); ++it) {
          if (it->Name == ev.ToolName && it->Status == "running") {
            it->Status = outcome;
            break;
          }
        }
        std::string name = ev.ToolName;
        ordered_json args = ev.ToolArgs ? *ev.ToolArgs : ordered_json(nullptr);
        // The args from the start of the call replace those of the end event; the name is taken
        // over only if the end event has none. Erasing the entry lets the same ID be used again.
        if (auto it = open_calls.find(ev.ToolCallID); it != open_calls.end()) {
          if (name.empty()) name = it->second.name;
          args = it->second.args;
          open_calls.erase(it);
        }
        if (server && session) {
          ordered_json te = {{"tool", name}};
          if (!ev.ToolCallID.empty()) te["toolCallId"] = ev.ToolCallID;
          if (!ev.AgentID.empty()) te["agentId"] = ev.AgentID;
          te["status"] = outcome;
          te["args"] = args.is_null() ? ordered_json::object() : args;
          if (std::string summary = toolStatusSummary(ev.ToolResult, ev.ToolError);
              !summary.empty()) {
            te["summary"] = summary;
          }
          if (ev.ToolError) te["isError"] = true;
          if (!ev.ToolCallID.empty()) te["hasDetail"] = true;
          server->publishToolEvent(session->ID, te);
        }
        break;
      }
      case EventType::kApprovalRequest:
        if (!server) break;
        if (runtime && !run.ID.empty()) (void)runtime->WaitForApproval(run.ID);
        server->registerSessionApproval(session, agent, ev);
        break;
      case EventType::kQuestion:
        if (server && !run.ID.empty()) server->registerSessionQuestion(session, agent, run.ID, ev);
        break;
      case EventType::kStatusMessage:
        response_state(ev, "retrying");
        break;
      case EventType::kDone:
        attachments_message(ev);
        result.Status = "completed";
        return result;
      case EventType::kError:
        response_state(ev, "failed");
        result.Usage = usage;
        terminal_error(ev.Error, true);
        return result;
      case EventType::kUsage:
        if (ev.Usage) addRunUsage(usage, *ev.Usage);
        break;
      case EventType::kRunFinished: {
        attachments_message(ev);
        // The entry and its message are taken together, and only when the entry has an ID.
        if (ev.AgentID.empty() && !ev.AssistantEntryID.empty()) {
          result.AssistantEntryID = ev.AssistantEntryID;
          result.AssistantMessage = ev.AssistantMessage;
        }
        // The status must be settled before terminal_error runs, because that reads it: an unknown
        // status becomes "failed" here and, with no error attached, then gets the generic one.
        if (ev.Status == "success") {
          result.Status = "completed";
        } else if (ev.Status == "canceled") {
          result.Status = "canceled";
        } else if (ev.Status == "incomplete") {
          result.Status = "incomplete";
        } else {
          result.Status = "failed";
        }
        terminal_error(ev.Error, false);
        return result;
      }
      default:
        break;
    }
  }

  // Reached only when the channel ends without a terminal event of the main agent. Usage gathered
  // so far is kept.
  result.Status = "failed";
  result.Usage = usage;
  result.Error = "The run stopped before it could finish.";
  result.ErrorInfo = executorErrorInfo("event_stream_interrupted", "transport_error", "transport",
                                       "run.error.streamInterrupted", result.Error);
  // A durable run is not finished here; for any other, the runtime is told, since no terminal
  // event did so.
  if (runtime && session && !session->isDurableRun(run.ID)) {
    (void)runtime->FinishWithState(run.ID, "failed");
  }
  return result;
}

// Only a null executor gives an error Result. A failed or canceled run is still a value, with the
// outcome in its Status.
Result<RunResult> runExecute(RunExecutor* executor, const Context& ctx,
                             const APISessionPtr& session,
                             const std::shared_ptr<agent::Agent>& agent,
                             const agent::EventChannel& events, const std::string& model_id,
                             bool transcript) {
  if (!executor) return Fail("run executor is nil");
  return executor->Execute(ctx, session, agent, events, model_id, transcript);
}

void RunExecutor::Finalize(const APISessionPtr& session, const RunResult* result) {
  // Only the first call counts, even if it returned early because something was missing or the run
  // is durable. The session state goes out before the done notice, and a null result is reported
  // as "failed".
  std::call_once(once_, [&] {
    if (!server || !session || run.ID.empty() || session->isDurableRun(run.ID)) return;
    server->publishSessionRuntime(session);
    server->publishSessionStreamDone(session->ID, run.ID, result ? result->Status : "failed");
  });
}

// ---- the runtime's run-event sink ----

void runtimeRunEventSink::publish(const execution::RunEvent& event, std::string_view id) {
  // The session is held weakly, so the sink does not keep it alive; once it is gone, events are
  // dropped without an error.
  auto session = session_.lock();
  if (!server_ || !session) return;
  quarn::session::SessionRunEvent stored;
  stored.ID = std::string(id);
  stored.SessionID = event.SessionID;
  stored.RunID = event.RunID;
  stored.EventType = event.EventType;
  stored.Source = event.Source;
  stored.Status = event.Status;
  stored.Model = event.Model;
  stored.Mode = event.Mode;
  stored.Timestamp = event.Timestamp;
  stored.Data = event.Data;
  ordered_json entry = sessionRunEventToEntry(0, stored);
  // The first call gets the entry as it is and the second takes it by move, so their order
  // matters.
  server_->publishSessionStreamRecord(session->ID, "run_event", entry);
  server_->getEventBroker()->PublishRunEvent(session->ID, event.RunID, std::move(entry));
}

// Stores first, then publishes under the ID the store returned; if storing fails, the error is
// returned and nothing is published. Without a server or session the result is an empty ID, not an
// error.
Result<std::string> runtimeRunEventSink::Record(const execution::RunEvent& event) {
  auto session = session_.lock();
  if (!server_ || !session) return std::string();
  execution::SessionRunEventSink store(server_->SessionDir());
  auto id = QUARN_TRY(store.Record(event));
  publish(event, id);
  return id;
}

// Publishes under an ID the caller already has and writes nothing to the store.
Status runtimeRunEventSink::Project(const execution::RunEvent& event, std::string_view event_id) {
  publish(event, event_id);
  return Ok();
}

// ---- web UI states ----

std::string webUIActiveRunState(std::string_view status) {
  std::string s = ToLowerASCII(TrimSpace(status));
  if (s == "queued" || s == "created") return "created";
  if (s == "cancelling" || s == "waiting_for_approval" || s == "waiting_for_question") return s;
  return "running";
}

// Meant for ended runs: a status not listed, such as "running", becomes "failed". The error text
// matters only for a cancel, where "context deadline exceeded" turns it into "timed_out".
std::string webUIRunState(std::string_view status, std::string_view error_text) {
  std::string s = ToLowerASCII(TrimSpace(status));
  if (s == "canceled" || s == "cancelled") {
    std::string e = ToLowerASCII(error_text);
    bool timed = e.find("deadline") != std::string::npos ||
                 e.find("timed out") != std::string::npos || e.find("timeout") != std::string::npos;
    return timed ? "timed_out" : "cancelled";
  }
  if (s == "completed" || s == "incomplete") return s;
  return "failed";
}

}  // namespace quarn::serve::openaiapi
