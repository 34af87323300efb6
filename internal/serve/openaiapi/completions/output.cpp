#include "internal/serve/openaiapi/completions/output.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/serve/openaiapi/broker/broker.hpp"
#include "internal/serve/openaiapi/completions/helpers.hpp"
#include "internal/serve/openaiapi/completions/sse.hpp"
#include "internal/serve/openaiapi/completions/toolmd.hpp"
#include "internal/serve/openaiapi/completions/wire.hpp"
#include "internal/serve/openaiapi/replies.hpp"

namespace quarn::serve::openaiapi::completions {

namespace ex = agentruntime::execution;

namespace {

// Where the run thread leaves its outcome and the subscription's wake-ups land; shared with
// the wake callback, which may still fire after the request's loop has ended.
struct completionMailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable room;              // the reader drained the subscription
  bool woke = false;                         // guarded by mu
  bool pacing = true;                        // guarded by mu
  bool gathering = false;                    // guarded by mu; the reader sleeps, unwoken
  std::optional<Result<RunResult>> outcome;  // guarded by mu
  std::weak_ptr<broker::Subscription> sub;   // set before the wake callback
};

// The broker drops a subscriber whose buffer is full. A publisher to the session (the run's
// executor, above all) therefore waits in the wake-up of the answer's subscription while that
// holds half a buffer or more, until the reader has drained it: a long answer slows the run
// down to the client's pace instead of losing the subscription, and nothing stands between
// the executor and the broker.
constexpr size_t kPaceFrom = broker::kSubscriberBuffer / 2;
// While a burst gathers, the reader is woken once this many events wait (or after kGather):
// one wake-up per batch, and the run never waits on an idle reader.
constexpr size_t kGatherBatch = kPaceFrom / 4;
constexpr auto kGather = std::chrono::microseconds(500);

std::string textOf(const ordered_json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// One broker event the answer cares about, already checked for its run and shape.
struct answerEvent {
  enum Kind { kToolStart, kToolEnd, kHosted, kText } kind;
  const ordered_json* data;
};

std::optional<answerEvent> classifyEvent(const broker::BrokerEvent& ev, const std::string& run_id) {
  if (!ev.RunID.empty() && ev.RunID != run_id) return std::nullopt;
  if (!ev.Data.is_object()) return std::nullopt;
  if (ev.Event == "tool_event") {
    if (textOf(ev.Data, "status") == "running")
      return answerEvent{answerEvent::kToolStart, &ev.Data};
    return answerEvent{answerEvent::kToolEnd, &ev.Data};
  }
  if (ev.Event != "transcript") return std::nullopt;
  if (textOf(ev.Data, "type") == "hosted_item") {
    auto it = ev.Data.find("hostedItem");
    if (it == ev.Data.end() || !it->is_object()) return std::nullopt;
    return answerEvent{answerEvent::kHosted, &ev.Data};
  }
  auto msg = ev.Data.find("message");
  if (msg == ev.Data.end() || !msg->is_object()) return std::nullopt;
  return answerEvent{answerEvent::kText, &ev.Data};
}

ordered_json argsOf(const ordered_json& data) {
  auto it = data.find("args");
  return it != data.end() && it->is_object() ? *it : ordered_json(nullptr);
}

toolCallInfo startedTool(const ordered_json& data) {
  toolCallInfo info;
  info.Name = textOf(data, "tool");
  info.Args = argsOf(data);
  info.Status = "running";
  return info;
}

// Runs the executor on its own thread and hands every broker event of the session to
// `handle` on this thread until the outcome has arrived and the queued events are written.
// Returns the outcome and whether the broker dropped the subscription.
std::pair<Result<RunResult>, bool> pumpRun(const OutputRequest& req, bool transcript,
                                           const std::function<void(const answerEvent&)>& handle) {
  auto broker = req.server->getEventBroker();
  broker::SubscriptionPtr sub = broker->SubscribeWithResync(req.session->ID);
  if (req.onSubscribed) req.onSubscribed(*sub);
  auto box = std::make_shared<completionMailbox>();
  box->sub = sub;
  // Only the mailbox is captured, so the subscription keeps no other state of this request alive.
  sub->SetWake([box] {
    std::unique_lock lock(box->mu);
    box->woke = true;
    auto s = box->sub.lock();
    if (!box->gathering || (s && s->Buffered() >= kGatherBatch)) box->cv.notify_all();
    while (box->pacing && s && !s->Closed() && s->Buffered() >= kPaceFrom) {
      box->room.wait_for(lock, std::chrono::milliseconds(50));
    }
  });
  // The run's context is not the request's: a client that hangs up stops nothing.
  std::jthread runner([&req, box, transcript] {
    auto r = runExecute(req.executor, Context::Background(), req.session, req.agent, req.events,
                        req.modelID, transcript);
    {
      std::lock_guard lock(box->mu);
      box->outcome = std::move(r);
    }
    box->cv.notify_all();
  });
  auto drain = [&] {
    size_t n = 0;
    while (auto ev = sub->TryRecv()) {
      ++n;
      if (auto a = classifyEvent(*ev, req.runID)) handle(*a);
    }
    { std::lock_guard lock(box->mu); }  // a publisher between its check and its wait sees this
    box->room.notify_all();
    return n;
  };
  while (true) {
    const size_t drained = drain();
    std::unique_lock lock(box->mu);
    if (box->outcome) break;
    if (drained > 0) {
      // Mid-answer, a wake-up per event would hand the processor back and forth with the
      // run for every delta; the reader lets a burst gather instead. The first event after a
      // quiet spell still wakes it at once.
      box->gathering = true;
      box->cv.wait_for(lock, kGather, [&] {
        return box->outcome.has_value() || sub->Buffered() >= kGatherBatch;
      });
      box->gathering = false;
      box->woke = false;
      continue;
    }
    box->cv.wait(lock, [&] { return box->woke || box->outcome.has_value(); });
    box->woke = false;
  }
  // The run published everything before it handed over its outcome.
  drain();
  bool dropped = sub->Resynced();
  {
    std::lock_guard lock(box->mu);
    box->pacing = false;
  }
  box->room.notify_all();
  sub->Cancel();
  runner.join();
  // What the run's fan-out still sends after the outcome is read to the end, so the fan-out
  // never waits on this subscriber.
  while (req.events && req.events->Recv()) {
  }
  std::lock_guard lock(box->mu);
  return {std::move(*box->outcome), dropped};
}

std::string toolDetail(const Server& server) {
  auto cfg = server.Config();
  return cfg ? cfg->GetToolDetail() : "collapsed";
}

}  // namespace

std::string fellBehindMessage(const std::string& session_id) {
  return "the answer stream fell behind; read the full answer in session " + session_id;
}

OutputOutcome handleStreamingViaBroker(httpserver::ResponseWriter& w, const OutputRequest& req) {
  std::optional<SSEWriter> own;
  if (!req.sse) own.emplace(w, req.modelID);
  SSEWriter& sse = req.sse ? *req.sse : *own;
  sse.WriteRoleDelta();
  const std::string detail = toolDetail(*req.server);
  std::map<std::string, toolCallInfo> pending;
  auto handle = [&](const answerEvent& a) {
    const ordered_json& d = *a.data;
    switch (a.kind) {
      case answerEvent::kToolStart: {
        toolCallInfo info = startedTool(d);
        sse.WriteContentDelta(formatToolRunning(info.Name, info.Args));
        if (std::string id = textOf(d, "toolCallId"); !id.empty()) pending[id] = std::move(info);
        break;
      }
      case answerEvent::kToolEnd: {
        std::string id = textOf(d, "toolCallId");
        toolCallInfo info = startedTool(d);
        if (auto it = pending.find(id); it != pending.end()) {
          info = std::move(it->second);
          pending.erase(it);
        }
        info.Status = textOf(d, "status");
        info.Result = textOf(d, "summary");
        if (auto e = d.find("isError"); e != d.end() && e->is_boolean() && e->get<bool>()) {
          info.Error = "tool failed";
        }
        sse.WriteToolResult(info, detail);
        break;
      }
      case answerEvent::kHosted: {
        const ordered_json& h = d["hostedItem"];
        HostedItemEvent item;
        item.ID = textOf(h, "id");
        item.Type = textOf(h, "type");
        item.Status = textOf(h, "status");
        if (auto it = h.find("outputIndex"); it != h.end() && it->is_number_integer()) {
          item.OutputIndex = it->get<int64_t>();
        }
        if (auto it = h.find("metadata"); it != h.end() && it->is_object()) item.Metadata = *it;
        sse.WriteHostedItem(item);
        break;
      }
      case answerEvent::kText: {
        const ordered_json& m = d["message"];
        if (!textOf(m, "agentId").empty()) break;
        sse.WriteContentDelta(textOf(m, "content"));
        break;
      }
    }
  };
  auto [outcome, dropped] = pumpRun(req, false, handle);
  OutputOutcome out;
  if (!outcome) {
    req.executor->Finalize(req.session, nullptr);
    ex::ErrorClassificationOptions opts;
    opts.Phase = "transport";
    opts.SideEffectState = "unknown";
    out.Error = ex::DisplayErrorMessage(ex::ClassifyError(outcome.error(), opts));
    sse.WriteError(out.Error);
    return out;
  }
  const RunResult& result = *outcome;
  req.executor->Finalize(req.session, &result);
  if (result.Usage) out.Usage = *result.Usage;
  out.Status = result.Status;
  out.Error = result.Error;
  if (dropped) {
    sse.WriteError(fellBehindMessage(req.session->ID));
  } else if (result.Status == "failed") {
    sse.WriteError(safeRunResultMessage(&result));
  } else {
    sse.WriteDoneReason(out.Usage, "stop");
  }
  return out;
}

OutputOutcome handleNonStreamingViaBroker(httpserver::ResponseWriter& w, const OutputRequest& req) {
  auto cfg = req.server->Config();
  const bool content_mode = cfg && cfg->toolVisibility.mode == "content";
  const std::string detail = toolDetail(*req.server);
  std::map<std::string, toolCallInfo> pending;
  std::string content;
  auto handle = [&](const answerEvent& a) {
    const ordered_json& d = *a.data;
    switch (a.kind) {
      case answerEvent::kToolStart:
        if (std::string id = textOf(d, "toolCallId"); !id.empty()) {
          pending[id] = startedTool(d);
        }
        break;
      case answerEvent::kToolEnd: {
        std::string id = textOf(d, "toolCallId");
        toolCallInfo info = startedTool(d);
        if (auto it = pending.find(id); it != pending.end()) {
          info = std::move(it->second);
          pending.erase(it);
        }
        info.Status = textOf(d, "status");
        if (content_mode && textOf(d, "agentId").empty()) content += formatToolResult(info, detail);
        break;
      }
      case answerEvent::kHosted:
        break;
      case answerEvent::kText: {
        const ordered_json& m = d["message"];
        if (textOf(m, "agentId").empty()) content += textOf(m, "content");
        break;
      }
    }
  };
  auto [outcome, dropped] = pumpRun(req, true, handle);
  OutputOutcome out;
  if (!outcome) {
    req.executor->Finalize(req.session, nullptr);
    out.Error = safeAgentErrorMessage(outcome.error());
    writeError(w, 500, out.Error, "server_error");
    return out;
  }
  const RunResult& result = *outcome;
  req.executor->Finalize(req.session, &result);
  if (result.Usage) out.Usage = *result.Usage;
  out.Status = result.Status;
  out.Error = result.Error;
  if (result.Status == "canceled") {
    if (out.Error.empty()) out.Error = "run canceled";
    writeError(w, 409, out.Error, "request_canceled");
    return out;
  }
  if (result.Status == "failed") {
    if (out.Error.empty()) out.Error = "run failed";
    writeError(w, 500, out.Error, "server_error");
    return out;
  }
  // Events were lost: the run's conversation holds everything it appended after its user
  // entry (the final answer reaches the stored log only when the run is finished durably).
  if (dropped && req.agent) {
    auto [messages, ids] = req.agent->GetHistoryState();
    content = answerFromRunHistory(messages, ids, req.runID, content_mode, detail);
  }
  ChatCompletionResponse doc;
  doc.ID = newCompletionID();
  doc.Object = "chat.completion";
  doc.Created = unixNow();
  doc.Model = req.modelID;
  ChatCompletionChoice choice;
  choice.Message = ResponseMessage{.Role = "assistant", .Content = content};
  choice.FinishReason = result.Status == "incomplete" ? "length" : "stop";
  doc.Choices.push_back(std::move(choice));
  doc.Usage = out.Usage;
  writeJSON(w, 200, doc);
  return out;
}

std::string answerFromRunHistory(const std::vector<provider::Message>& messages,
                                 const std::vector<std::string>& entry_ids,
                                 const std::string& run_id, bool tool_blocks,
                                 const std::string& detail) {
  const std::string user_entry = "run-user-" + run_id;
  size_t start = messages.size();
  for (size_t i = 0; i < entry_ids.size() && i < messages.size(); ++i) {
    if (entry_ids[i] == user_entry) start = i + 1;
  }
  std::string content;
  std::map<std::string, toolCallInfo> calls;
  for (size_t i = start; i < messages.size(); ++i) {
    const provider::Message& m = messages[i];
    if (m.Role == "assistant") {
      content += sessionMessageText(m);
      for (const auto& b : m.Contents) {
        if (!b.ToolCall) continue;
        toolCallInfo info;
        info.Name = b.ToolCall->Name;
        if (auto args = ParseJSON(b.ToolCall->Arguments.value_or("")); args && args->is_object()) {
          info.Args = *args;
        }
        calls[b.ToolCall->ID] = std::move(info);
      }
    } else if (tool_blocks && (m.Role == "toolResult" || m.Role == "tool")) {
      toolCallInfo info;
      info.Name = m.ToolName;
      if (auto it = calls.find(m.ToolCallID); it != calls.end()) info = it->second;
      if (info.Name.empty()) info.Name = m.ToolName;
      info.Status = m.IsError ? "failed" : "completed";
      content += formatToolResult(info, detail);
    }
  }
  return content;
}

}  // namespace quarn::serve::openaiapi::completions
