// Relays of what this server does not execute itself: records that other processes (or the IM
// channel dispatcher) wrote into the sessions database, and the sub-agent events of runs of the
// dispatcher and of the supervisor mode. Both reach live readers through the event broker.
#include <algorithm>
#include <map>
#include <mutex>

#include "internal/agent/event.hpp"
#include "internal/provider/debug.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/serve/openaiapi/session_stream.hpp"
#include "internal/serve/openaiapi/stream_state.hpp"
#include "internal/session/event_pages.hpp"
#include "internal/session/paging.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::serve::openaiapi {

using provider::DebugLogf;

namespace {

// The relay state of each live server, found by its broker (which lives exactly as long as the
// server); an entry whose broker is gone is replaced, so a new server never sees old state.
struct relayStateEntry {
  // Weak, so this table never keeps a broker alive. It also tells a new broker from a dead one at
  // the same address: the raw pointer key would match, but lock() on the expired owner gives null.
  std::weak_ptr<broker::EventBroker> owner;
  std::shared_ptr<serverStreamState> state;
};
std::mutex g_relayStatesMu;
std::map<const broker::EventBroker*, relayStateEntry> g_relayStates;  // g_relayStatesMu

}  // namespace

// The reference points into the entry's shared state and stays good while the broker lives; once
// the broker is gone, a later call for another server may erase the entry. Don't keep it longer
// than the server.
serverStreamState& streamStateFor(Server& srv) {
  auto b = srv.getEventBroker();
  std::lock_guard lock(g_relayStatesMu);
  auto it = g_relayStates.find(b.get());
  if (it != g_relayStates.end() && it->second.owner.lock() == b) return *it->second.state;
  // Reached only when no usable entry exists. Sweeping expired owners here keeps the table from
  // growing as servers come and go.
  std::erase_if(g_relayStates, [](const auto& kv) { return kv.second.owner.expired(); });
  auto& entry = g_relayStates[b.get()];
  entry.owner = b;
  entry.state = std::make_shared<serverStreamState>();
  return *entry.state;
}

// ---- records written elsewhere ----

void Server::PublishExternalSessionUpdate(const std::string& session_id) {
  if (!Settings() || session_id.empty()) return;
  PublishSessionRuntime(session_id);
  auto& st = streamStateFor(*this);
  // Held for the whole relay, publishing included. Two relays running at once would start from the
  // same cursor and send the same records twice.
  std::lock_guard lock(st.externalSyncMu);
  // A working copy, stored back only when both passes have finished. An error return keeps the old
  // position, and the next call starts again from there.
  sessionStreamCursor cursor = st.externalCursors[session_id];
  std::string dir = SessionDir();
  constexpr int64_t kPage = 500;
  for (;;) {
    auto page = quarn::session::ListSessionMessagesAfter(dir, session_id, cursor.EntrySeq, kPage);
    if (!page) {
      DebugLogf("sync external session %q messages after %d: %v", session_id, cursor.EntrySeq,
                page.error().message());
      return;
    }
    for (const auto& m : *page) {
      // One stored message can expand into several entries that share its Seq, so the cursor moves
      // only after all of them are published.
      for (const auto& entry : providerMessageToSessionEntries(m.Seq, m.EntryID, m.Message)) {
        ordered_json ev = {
            {"type", "message"}, {"x_session_id", session_id}, {"message", ordered_json(entry)}};
        publishTranscriptEvent(session_id, ev);
      }
      // Taking the maximum means the cursor can't move back, whatever order the page is in.
      cursor.EntrySeq = std::max(cursor.EntrySeq, m.Seq);
    }
    // A short page is the last one: 1200 records come as 500, 500 and 200. Exactly 500 records
    // cost one more query, which returns an empty page.
    if (static_cast<int64_t>(page->size()) < kPage) break;
  }
  // Run events have their own sequence and cursor field, so this pass pages independently of the
  // messages above and starts after all of them are published.
  for (;;) {
    auto page = quarn::session::ListSessionRunEventsAfter(dir, session_id, cursor.RunSeq, kPage);
    if (!page) {
      DebugLogf("sync external session %q run events after %d: %v", session_id, cursor.RunSeq,
                page.error().message());
      return;
    }
    for (const auto& e : *page) {
      getEventBroker()->PublishRunEvent(session_id, e.Event.RunID,
                                        sessionRunEventToEntry(e.Seq, e.Event));
      cursor.RunSeq = e.Seq;
    }
    if (static_cast<int64_t>(page->size()) < kPage) break;
  }
  st.externalCursors[session_id] = cursor;
}

// The cancel function captures its own copy of the subscription pointer, so it still works after
// the caller has let go of the first element.
std::pair<broker::SubscriptionPtr, std::function<void()>> SubscribeSessionEvents(
    Server& srv, const std::string& session_id) {
  auto sub = srv.getEventBroker()->SubscribeWithResync(session_id);
  return {sub, [sub] { sub->Cancel(); }};
}

// ---- sub-agents of runs executed elsewhere ----

namespace {

using agent::EventType;

// These are the four statuses that updateExternalHistory can end a sub-agent with. Keep the lists
// in step, or late events would be applied to an ended sub-agent.
bool finishedSubAgentStatus(std::string_view s) {
  return s == "done" || s == "incomplete" || s == "error" || s == "canceled";
}

// Member fields are copied as a group, keyed on MemberID; an event without one leaves the entry as
// it was.
void copyMemberFields(SessionMessageEntry& e, const agent::Event& ev) {
  if (ev.MemberID.empty()) return;
  e.MemberID = ev.MemberID;
  e.ExpertID = ev.ExpertID;
  e.MemberDisplayName = ev.MemberDisplayName;
  e.MemberEmoji = ev.MemberEmoji;
  e.MemberRole = ev.MemberRole;
}

// Searches from the end and passes over tool, status and empty assistant entries; gives "" when no
// assistant text exists.
std::string lastAssistantText(const std::vector<SessionMessageEntry>& t) {
  for (auto it = t.rbegin(); it != t.rend(); ++it) {
    if (it->Role == "assistant" && !it->Content.empty()) return it->Content;
  }
  return "";
}

// Makes room for one more sub-agent: finished ones go first, oldest first; active ones only
// when nothing else is left. Caller holds the history's write lock.
void evictExternalSubAgent(externalSubAgentHistory& h) {
  std::string victim;
  uint64_t best = UINT64_MAX;
  bool victim_finished = false;
  for (const auto& [id, info] : h.agents) {
    bool fin = !info.Active;
    uint64_t n = h.order[id];
    // A finished sub-agent beats an active candidate whatever their numbers; within the same group
    // the lower arrival number wins. With active #0, finished #5 and finished #3, the victim moves
    // from #0 to #5 to #3.
    if ((fin && !victim_finished) || (fin == victim_finished && n < best)) {
      victim = id;
      best = n;
      victim_finished = fin;
    }
  }
  // Empty means there were no agents at all. This relies on ids being non-empty, which
  // PublishExternalSubAgentEvent checks; the caller loops until the size drops, so each call must
  // remove one.
  if (victim.empty()) return;
  // The three maps are keyed by the same id and must lose it together.
  h.agents.erase(victim);
  h.messages.erase(victim);
  h.order.erase(victim);
}

}  // namespace

SessionMessageEntry externalSubAgentStatusEntry(const std::string& agent_id,
                                                const std::string& status,
                                                const std::string& error_text) {
  SessionMessageEntry e;
  e.ID = Sprintf("%s:status:%s:%s", agent_id, status, error_text);
  e.Role = "status";
  e.AgentID = agent_id;
  e.Content = status;
  e.Summary = error_text;
  // Only "error" sets the flag; "canceled" and "incomplete" may carry an error text in Summary
  // without being marked as errors.
  e.IsError = status == "error";
  return e;
}

std::pair<std::vector<SessionMessageEntry>, std::string> reconcileExternalAssistantResult(
    std::vector<SessionMessageEntry> transcript, const std::string& agent_id,
    const std::string& final_text) {
  // No final text means nothing to correct, so the streamed transcript stands.
  if (final_text.empty()) return {std::move(transcript), ""};
  for (auto it = transcript.rbegin(); it != transcript.rend(); ++it) {
    if (it->Role != "assistant") continue;
    // Streamed text that equals the final text or goes on past it is kept, and nothing is sent
    // again.
    if (it->Content == final_text || it->Content.starts_with(final_text)) {
      return {std::move(transcript), ""};
    }
    // With "Hello wor" streamed and "Hello world" final, the delta is "ld". With "Hi" streamed,
    // the texts don't line up, so the entry is replaced and the whole final text becomes the
    // delta.
    std::string delta =
        final_text.starts_with(it->Content) ? final_text.substr(it->Content.size()) : final_text;
    it->Content = final_text;
    return {std::move(transcript), delta};
  }
  // Nothing was streamed as assistant text, so the final text becomes a new entry and is all news
  // to readers.
  SessionMessageEntry e;
  e.ID = Sprintf("%s:assistant:%d", agent_id, static_cast<int64_t>(transcript.size()));
  e.Role = "assistant";
  e.AgentID = agent_id;
  e.Content = final_text;
  transcript.push_back(std::move(e));
  return {std::move(transcript), final_text};
}

namespace {

// Applies one event; (changed, final-text delta, status entry published for the end).
struct externalUpdate {
  // False means the event was dropped and nothing may be published for it.
  bool changed = false;
  std::string delta;
  // Stays empty unless the event ended the sub-agent.
  std::string status;
};

// Does all the changes under the write lock and returns what the publisher needs, so that nothing
// has to be sent while the lock is held. An unknown agent id is registered on its first event,
// whatever the type.
externalUpdate updateExternalHistory(externalSubAgentHistory& h, const agent::Event& ev) {
  std::unique_lock lock(h.mu);
  const std::string& id = ev.AgentID;
  auto found = h.agents.find(id);
  if (found == h.agents.end()) {
    while (h.agents.size() >= kExternalSubAgentsPerSession) evictExternalSubAgent(h);
    SessionSubAgentInfo info;
    info.ID = id;
    info.Status = "running";
    info.Active = true;
    info.StartedAt = FormatRFC3339Nano(Time::Now());
    found = h.agents.emplace(id, info).first;
    // Arrival numbers only grow, which is what lets eviction find the oldest sub-agent; the map
    // itself is sorted by id.
    h.order[id] = h.next++;
  } else if (!found->second.Active && finishedSubAgentStatus(found->second.Status)) {
    return {};  // a finished sub-agent is not revived by late events
  }
  SessionSubAgentInfo& info = found->second;
  auto& transcript = h.messages[id];
  externalUpdate out;
  info.UpdatedAt = FormatRFC3339Nano(Time::Now());
  if (!ev.MemberID.empty()) {
    info.MemberID = ev.MemberID;
    info.ExpertID = ev.ExpertID;
    info.MemberDisplayName = ev.MemberDisplayName;
    info.MemberEmoji = ev.MemberEmoji;
    info.MemberRole = ev.MemberRole;
  }
  // Ends the sub-agent. LastResponse is read from the transcript, so any final text has to be
  // merged in before this is called.
  auto finish = [&](const std::string& status, const std::string& error_text) {
    info.Status = status;
    info.Active = false;
    info.Error = error_text;
    info.LastResponse = lastAssistantText(transcript);
    auto entry = externalSubAgentStatusEntry(id, status, error_text);
    copyMemberFields(entry, ev);
    transcript.push_back(std::move(entry));
    out.status = status;
  };
  switch (ev.Type) {
    case EventType::kTextDelta:
      if (ev.TextDelta.empty()) break;
      // Deltas extend the last entry only while it is an assistant one. "He" and "llo" make one
      // entry; after a tool call, the next delta starts another.
      if (!transcript.empty() && transcript.back().Role == "assistant") {
        transcript.back().Content += ev.TextDelta;
      } else {
        SessionMessageEntry e;
        e.ID = Sprintf("%s:assistant:%d", id, static_cast<int64_t>(transcript.size()));
        e.Role = "assistant";
        e.Content = ev.TextDelta;
        copyMemberFields(e, ev);
        transcript.push_back(std::move(e));
      }
      break;
    case EventType::kToolCall: {
      std::string name = ev.ToolName, call = ev.ToolCallID;
      // The event's own name and call id win, and the nested ToolCall fills the gaps.
      // PublishExternalSubAgentEvent repeats this rule, so change both together or the stored and
      // live views will differ.
      if (ev.ToolCall) {
        if (name.empty()) name = ev.ToolCall->Name;
        if (call.empty()) call = ev.ToolCall->ID;
      }
      auto e = transcriptToolCallEntry(name, call, ev);
      copyMemberFields(e, ev);
      transcript.push_back(std::move(e));
      break;
    }
    case EventType::kToolExecutionEnd: {
      auto e = transcriptToolResultEntry(ev.ToolName, ev.ToolError ? "failed" : "completed", ev);
      copyMemberFields(e, ev);
      transcript.push_back(std::move(e));
      break;
    }
    case EventType::kDone:
      finish("done", "");
      break;
    case EventType::kError:
      finish("error", safeAgentErrorMessage(ev.Error));
      break;
    case EventType::kRunFinished: {
      // For this event StatusMessage holds the final text. The transcript is moved out and
      // assigned back, then finish() reads the corrected text for LastResponse.
      auto [t, delta] =
          reconcileExternalAssistantResult(std::move(transcript), id, ev.StatusMessage);
      transcript = std::move(t);
      out.delta = delta;
      // Three statuses pass through as they are; "success", an empty string and anything else
      // become "done".
      std::string status =
          ev.Status == "error" || ev.Status == "canceled" || ev.Status == "incomplete" ? ev.Status
                                                                                       : "done";
      finish(status, status == "done" ? "" : safeAgentErrorMessage(ev.Error));
      break;
    }
    default:
      break;
  }
  // Some entries above are built without an AgentID; this pass fills it in for the whole
  // transcript.
  for (auto& e : transcript) e.AgentID = id;
  // Oldest entries go first once a transcript is full.
  if (transcript.size() > kExternalSubAgentTranscriptEntries) {
    // With 2003 entries the first 3 are dropped. The status entry added by finish() is at the
    // back, so it survives.
    transcript.erase(
        transcript.begin(),
        transcript.begin() +
            static_cast<std::ptrdiff_t>(transcript.size() - kExternalSubAgentTranscriptEntries));
  }
  // Counted after trimming: the number of entries kept, not the number ever received.
  info.MessageCount = static_cast<int64_t>(transcript.size());
  out.changed = true;
  return out;
}

// Readers pass create=false, so asking about an unknown session adds nothing to the map. The
// shared pointer keeps a history usable for a caller that already has it when
// forgetExternalSubAgents erases it.
std::shared_ptr<externalSubAgentHistory> externalSubAgentHistoryFor(serverStreamState& st,
                                                                    const std::string& session_id,
                                                                    bool create) {
  if (session_id.empty()) return nullptr;
  std::lock_guard lock(st.externalSubAgentMu);
  auto it = st.externalSubAgents.find(session_id);
  if (it != st.externalSubAgents.end()) return it->second;
  if (!create) return nullptr;
  auto h = std::make_shared<externalSubAgentHistory>();
  st.externalSubAgents[session_id] = h;
  return h;
}

}  // namespace

// Stores the event first and publishes second, so a reader who fetches the transcript after seeing
// a live event finds it already applied.
void PublishExternalSubAgentEvent(Server& srv, const std::string& session_id,
                                  const agent::Event& ev) {
  if (session_id.empty() || ev.AgentID.empty()) return;
  auto h = externalSubAgentHistoryFor(streamStateFor(srv), session_id, true);
  externalUpdate u = updateExternalHistory(*h, ev);
  if (!u.changed) return;
  // Published after the history's lock is released.
  std::string run_id = srv.activeRunIDForSession(session_id);
  auto member = [&](ordered_json& message) {
    if (ev.MemberID.empty()) return;
    message["memberId"] = ev.MemberID;
    if (!ev.ExpertID.empty()) message["expertId"] = ev.ExpertID;
    if (!ev.MemberDisplayName.empty()) message["memberDisplayName"] = ev.MemberDisplayName;
    if (!ev.MemberEmoji.empty()) message["memberEmoji"] = ev.MemberEmoji;
    if (!ev.MemberRole.empty()) message["memberRole"] = ev.MemberRole;
  };
  auto assistant_delta = [&](const std::string& text) {
    ordered_json message = {{"role", "assistant"}, {"agentId", ev.AgentID}, {"content", text}};
    member(message);
    ordered_json event = {{"type", "assistant_delta"}, {"message", message}, {"runId", run_id}};
    srv.publishTranscriptEvent(session_id, event);
  };
  // Only kRunFinished yields this delta. It goes out before the status event, so readers have the
  // full text when they learn that the run ended.
  if (!u.delta.empty()) assistant_delta(u.delta);
  switch (ev.Type) {
    case EventType::kTextDelta:
      if (!ev.TextDelta.empty()) assistant_delta(ev.TextDelta);
      break;
    case EventType::kToolCall:
    case EventType::kToolExecutionEnd: {
      std::string name = ev.ToolName, call = ev.ToolCallID;
      if (ev.ToolCall && ev.Type == EventType::kToolCall) {
        if (name.empty()) name = ev.ToolCall->Name;
        if (call.empty()) call = ev.ToolCall->ID;
      }
      ordered_json te = {{"tool", name}};
      if (!call.empty()) te["toolCallId"] = call;
      te["agentId"] = ev.AgentID;
      // A call without arguments is sent with an empty object.
      ordered_json args = ev.ToolArgs ? *ev.ToolArgs : ordered_json::object();
      if (ev.Type == EventType::kToolCall) {
        te["status"] = "running";
        te["args"] = args;
      } else {
        te["status"] = ev.ToolError ? "failed" : "completed";
        te["args"] = args;
        if (std::string summary = toolStatusSummary(ev.ToolResult, ev.ToolError);
            !summary.empty()) {
          te["summary"] = summary;
        }
        if (ev.ToolError) te["isError"] = true;
        if (!call.empty()) te["hasDetail"] = true;
      }
      // Tool events leave runId out when there is no active run, while the transcript events here
      // carry it even when empty.
      if (!run_id.empty()) te["runId"] = run_id;
      srv.publishToolEvent(session_id, te);
      break;
    }
    case EventType::kDone:
    case EventType::kError:
    case EventType::kRunFinished: {
      std::string summary;
      if (ev.Type == EventType::kError) summary = safeAgentErrorMessage(ev.Error);
      if (ev.Type == EventType::kRunFinished && ev.Status != "success") {
        summary = safeAgentErrorMessage(ev.Error);
      }
      // The content is the status stored in the history, not ev.Status: a run that reports
      // "success" is sent as "done".
      ordered_json message = {{"role", "status"}, {"agentId", ev.AgentID}, {"content", u.status}};
      if (!summary.empty()) message["summary"] = summary;
      if (u.status == "error") message["isError"] = true;
      member(message);
      ordered_json event = {{"type", "subagent_status"}, {"message", message}, {"runId", run_id}};
      srv.publishTranscriptEvent(session_id, event);
      break;
    }
    // Other event types have updated the sub-agent's record but have nothing to show live.
    default:
      break;
  }
}

// Returns copies taken under the shared lock, sorted by agent id and not by arrival.
std::vector<SessionSubAgentInfo> externalSubAgents(Server& srv, const std::string& session_id) {
  auto h = externalSubAgentHistoryFor(streamStateFor(srv), session_id, false);
  if (!h) return {};
  std::shared_lock lock(h->mu);
  std::vector<SessionSubAgentInfo> out;
  out.reserve(h->agents.size());
  for (const auto& [id, info] : h->agents) out.push_back(info);
  return out;
}

std::pair<std::vector<SessionMessageEntry>, bool> externalSubAgentTranscript(
    Server& srv, const std::string& session_id, const std::string& agent_id) {
  auto h = externalSubAgentHistoryFor(streamStateFor(srv), session_id, false);
  if (!h) return {{}, false};
  std::shared_lock lock(h->mu);
  auto it = h->messages.find(agent_id);
  if (it == h->messages.end() || !h->agents.contains(agent_id)) return {{}, false};
  // The whole transcript is copied under the lock, so the caller can use it while new events come
  // in.
  return {it->second, true};
}

void forgetExternalSubAgents(Server& srv, const std::string& session_id) {
  auto& st = streamStateFor(srv);
  {
    std::lock_guard lock(st.externalSubAgentMu);
    st.externalSubAgents.erase(session_id);
  }
  // The two locks are taken one after the other, never nested. Waiting here lets a running relay
  // write its cursor first; erasing without the lock would let that write bring the entry back.
  std::lock_guard lock(st.externalSyncMu);
  st.externalCursors.erase(session_id);
}

}  // namespace quarn::serve::openaiapi
