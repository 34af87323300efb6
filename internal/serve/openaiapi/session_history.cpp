// A session's transcript, sub-agents, tool results and run and capability history, read from
// the sessions database and the live session; and the GET routes that serve them.
#include <algorithm>
#include <charconv>

#include "internal/agent/agent.hpp"
#include "internal/agent/bridge.hpp"
#include "internal/agent/manager.hpp"
#include "internal/serve/openaiapi/replies.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/serve/openaiapi/stream_state.hpp"
#include "internal/session/event_pages.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/paging.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi {

namespace {

// One message can expand to several entries, so indexes in the result do not line up with indexes
// in `messages`. The same 0 and empty string go in for each message; transcripts that carry stored
// sequence numbers take sequencedMessagesToEntries instead.
std::vector<SessionMessageEntry> plainEntries(const std::vector<provider::Message>& messages) {
  std::vector<SessionMessageEntry> out;
  for (const auto& m : messages) {
    auto entries = providerMessageToSessionEntries(0, "", m);
    std::move(entries.begin(), entries.end(), std::back_inserter(out));
  }
  return out;
}

// A zero time becomes an empty string, so a sub-agent that has no start or update time shows a
// blank field rather than a formatted zero date.
std::string rfc3339Seconds(Time t) {
  if (t.IsZero()) return "";
  return FormatRFC3339(t);
}

}  // namespace

// Tries sources in order: the database, then the live pool, then an empty list. An empty ID is
// first replaced by the default session of the configured work dir. A session found nowhere is a
// success with no messages, so callers that must tell "unknown" from "empty" have to call
// findSessionWorkDir themselves.
Result<std::vector<provider::Message>> Server::sessionMessages(const std::string& session_id) {
  std::string id = session_id;
  if (id.empty()) {
    auto cfg = Config();
    id = QUARN_TRY(defaultSessionID(cfg ? cfg->GetWorkDir() : ""));
  }
  if (id.empty()) return std::vector<provider::Message>{};
  if (std::string dir = SessionDir(); !dir.empty()) {
    // A failed open is not reported, whatever its cause; the lookup moves on to the live pool.
    if (auto opened = quarn::session::OpenByIDExact(dir, id)) {
      return (*opened)->GetReplayState().Messages;
    }
  }
  // A missing session comes back as a null pointer and is handled below; an error here means the
  // ID is pooled under more than one work dir.
  auto live = QUARN_TRY(pool().getExact(id));
  if (live && live->Manager) return live->Manager->GetReplayState().Messages;
  return std::vector<provider::Message>{};
}

// Stored sessions give entries built from sequenced messages. With no sessions directory, an empty
// ID or an ID the database does not know, it falls back to sessionMessages, whose entries have no
// stored sequence.
Result<std::vector<SessionMessageEntry>> Server::GetSessionMessages(const std::string& session_id) {
  std::string dir = SessionDir();
  if (!dir.empty() && !session_id.empty()) {
    auto [work_dir, known] = QUARN_TRY(findSessionWorkDir(session_id));
    if (known) {
      auto messages = QUARN_TRY(quarn::session::ListSessionMessagesWithSeq(dir, session_id));
      return sequencedMessagesToEntries(messages);
    }
  }
  return plainEntries(QUARN_TRY(sessionMessages(session_id)));
}

Result<std::pair<std::vector<SessionMessageEntry>, bool>> Server::GetSessionMessagesLatest(
    const std::string& session_id, int64_t limit) {
  std::string dir = SessionDir();
  if (!dir.empty() && !session_id.empty()) {
    auto [work_dir, known] = QUARN_TRY(findSessionWorkDir(session_id));
    if (known) {
      // Out-of-range limits reset to the default instead of being clamped to the nearest bound: 0
      // and 501 both become 50, while 500 stays.
      if (limit < 1 || limit > 500) limit = 50;
      auto page = QUARN_TRY(quarn::session::ListSessionMessagesLatest(dir, session_id, limit));
      // A full page is taken to mean that older messages may follow. With limit 50, a page of 50
      // gives true even if those were the whole transcript, and a page of 49 gives false. The
      // count is of stored messages, taken before they are turned into entries.
      bool more = static_cast<int64_t>(page.size()) == limit;
      return std::pair{sequencedMessagesToEntries(page), more};
    }
  }
  // The fallback ignores `limit` and returns the whole transcript, hence false for "more".
  return std::pair{plainEntries(QUARN_TRY(sessionMessages(session_id))), false};
}

// Pages backwards from the sequence number `before`, with the same limit and "more" rules as
// GetSessionMessagesLatest. It has no live fallback: for a session not in the database, Latest has
// already returned the whole transcript, so an empty last page is the consistent answer here.
Result<std::pair<std::vector<SessionMessageEntry>, bool>> Server::GetSessionMessagesBefore(
    const std::string& session_id, int64_t before, int64_t limit) {
  std::string dir = SessionDir();
  if (!dir.empty() && !session_id.empty()) {
    auto [work_dir, known] = QUARN_TRY(findSessionWorkDir(session_id));
    if (known) {
      if (limit < 1 || limit > 500) limit = 50;
      auto page =
          QUARN_TRY(quarn::session::ListSessionMessagesBefore(dir, session_id, before, limit));
      bool more = static_cast<int64_t>(page.size()) == limit;
      return std::pair{sequencedMessagesToEntries(page), more};
    }
  }
  return std::pair{std::vector<SessionMessageEntry>{}, false};
}

// Scans the transcript from sessionMessages, so it works for stored and live sessions alike, and
// the first match wins. An unknown session ends in the same "not found" error as an unknown call,
// and writeHistoryError matches that text.
Result<SessionToolResultDetail> Server::GetSessionToolResult(const std::string& session_id,
                                                             const std::string& tool_call_id) {
  if (tool_call_id.empty()) return Fail("session tool result not found");
  auto messages = QUARN_TRY(sessionMessages(session_id));
  for (const auto& m : messages) {
    if (m.Role != "toolResult" || m.SystemInjected || m.ToolCallID != tool_call_id) continue;
    SessionToolResultDetail d;
    d.ToolCallID = m.ToolCallID;
    d.ToolName = m.ToolName;
    d.Content = sessionMessageText(m);
    // A result made of non-text blocks would otherwise look empty; the placeholder marks it, and
    // the blocks themselves still travel in Contents.
    if (d.Content.empty() && !m.Contents.empty()) d.Content = "(rich tool result)";
    d.IsError = m.IsError;
    d.Contents = cloneContentBlocks(m.Contents);
    return d;
  }
  return Fail("session tool result not found");
}

Result<std::vector<SessionSubAgentInfo>> Server::GetSessionSubAgents(
    const std::string& session_id) {
  // Sub-agents of runs this server does not execute come from the relay.
  std::vector<SessionSubAgentInfo> external = externalSubAgents(*this, session_id);
  // A pooled session is answered from its agent manager plus the relay. One that is not pooled
  // must at least be known to the database, or the call fails even when the relay returned
  // something.
  auto live = QUARN_TRY(pool().getExact(session_id));
  if (live) {
    if (!live->AgentMgr) return external;
    std::vector<SessionSubAgentInfo> out;
    for (const auto& st : live->AgentMgr->Statuses()) {
      // An agent without a parent is not a sub-agent, so it is left out.
      if (st.ParentID.empty()) continue;
      SessionSubAgentInfo info;
      info.ID = st.ID;
      info.ParentID = st.ParentID;
      info.MemberID = st.MemberID;
      info.ExpertID = st.ExpertID;
      info.MemberDisplayName = st.MemberDisplayName;
      info.MemberEmoji = st.MemberEmoji;
      info.MemberRole = st.MemberRole;
      info.Status = st.State.empty() ? "unknown" : st.State;
      info.LastResponse = st.Result;
      info.Error = st.Error;
      info.StartedAt = rfc3339Seconds(st.StartedAt);
      info.UpdatedAt = rfc3339Seconds(st.UpdatedAt);
      // A status can exist for an agent the manager does not hold; such a row keeps the default
      // Active and MessageCount.
      if (auto [a, held] = live->AgentMgr->Get(st.ID); held && a) {
        info.Active = true;
        info.MessageCount = static_cast<int64_t>(a->GetMessages().size());
      }
      out.push_back(std::move(info));
    }
    // The live row wins when both sides report the same ID. With live a and b and relayed b and c,
    // the result is a, b, c, where b is the live one. Since `out` grows during the loop, repeated
    // relayed IDs collapse as well.
    for (auto& e : external) {
      bool listed =
          std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.ID == e.ID; });
      if (!listed) out.push_back(std::move(e));
    }
    return out;
  }
  auto [work_dir, known] = QUARN_TRY(findSessionWorkDir(session_id));
  if (!known) return Fail(ErrSessionNotFound);
  return external;
}

// For a pooled session the order is: the held agent's messages, an empty list if just a status
// remains, the relay's transcript, then "not found".
Result<std::vector<SessionMessageEntry>> Server::GetSessionSubAgentMessages(
    const std::string& session_id, const std::string& agent_id) {
  auto live = QUARN_TRY(pool().getExact(session_id));
  auto [relayed, relayed_found] = externalSubAgentTranscript(*this, session_id, agent_id);
  if (live) {
    if (live->AgentMgr && !agent_id.empty()) {
      if (auto [a, held] = live->AgentMgr->Get(agent_id); held && a) {
        auto entries = plainEntries(agent::MessagesFromPublic(a->GetMessages()));
        for (size_t i = 0; i < entries.size(); ++i) {
          entries[i].AgentID = agent_id;
          // The fallback ID is built from the entry's position, counted after expansion: the third
          // entry of agent "a1" becomes "a1:2". It stays the same between calls as long as the
          // earlier entries do.
          if (entries[i].ID.empty()) entries[i].ID = agent_id + ":" + std::to_string(i);
        }
        return entries;
      }
      if (auto [st, has] = live->AgentMgr->Status(agent_id); has) {
        return std::vector<SessionMessageEntry>{};
      }
    }
    if (relayed_found) return relayed;
    return Fail("sub-agent not found");
  }
  auto [work_dir, known] = QUARN_TRY(findSessionWorkDir(session_id));
  if (!known) return Fail(ErrSessionNotFound);
  // `relayed_found` is not consulted on this path, so an agent the relay does not have is not
  // reported as an error once the session itself is known.
  return relayed;
}

// Needs the database: a session that exists just in the live pool gets ErrSessionNotFound, unlike
// the transcript calls.
Result<std::vector<ordered_json>> Server::GetSessionRunEvents(const std::string& session_id) {
  std::string dir = SessionDir();
  if (dir.empty() || session_id.empty()) return Fail(ErrSessionNotFound);
  auto [work_dir, known] = QUARN_TRY(findSessionWorkDir(session_id));
  if (!known) return Fail(ErrSessionNotFound);
  auto events = QUARN_TRY(quarn::session::ListSessionRunEventsAfter(dir, session_id, 0, 0));
  std::vector<ordered_json> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(sessionRunEventToEntry(e.Seq, e.Event));
  return out;
}

// Has the same preconditions and errors as GetSessionRunEvents.
Result<std::vector<ordered_json>> Server::GetSessionCapabilityEvents(
    const std::string& session_id) {
  std::string dir = SessionDir();
  if (dir.empty() || session_id.empty()) return Fail(ErrSessionNotFound);
  auto [work_dir, known] = QUARN_TRY(findSessionWorkDir(session_id));
  if (!known) return Fail(ErrSessionNotFound);
  auto events = QUARN_TRY(quarn::session::ListSessionCapabilityEventsAfter(dir, session_id, 0, 0));
  std::vector<ordered_json> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(sessionCapabilityEventToEntry(e.Seq, e.Event));
  return out;
}

// `limit` is passed on unchecked, unlike in the message paging calls.
Result<std::vector<quarn::session::SessionRun>> Server::ListSessionRuns(
    const std::string& session_id, int64_t limit) {
  std::string dir = SessionDir();
  if (dir.empty() || session_id.empty()) return Fail(ErrSessionNotFound);
  auto [work_dir, known] = QUARN_TRY(findSessionWorkDir(session_id));
  if (!known) return Fail(ErrSessionNotFound);
  return quarn::session::ListSessionRuns(dir, session_id, limit);
}

// ---- routes ----

namespace {

// Two of the 404 cases are recognised by their exact text. Rewording the matching Fail calls in
// GetSessionToolResult or GetSessionSubAgentMessages without changing this test would turn those
// answers into 500s. An ambiguous session ID also ends up as 500.
void writeHistoryError(httpserver::ResponseWriter& w, const Error& err) {
  std::string_view text = err.message();
  if (IsError(err, ErrSessionNotFound) || text == "session tool result not found" ||
      text == "sub-agent not found") {
    return writeError(w, 404, std::string(text), "not_found");
  }
  writeError(w, 500, std::string(text), "server_error");
}

// Starting from array() makes an empty list serialize as [] rather than null.
template <class T>
ordered_json jsonList(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Percent escapes decoded; a broken escape is kept as written.
std::string historyUnescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound leaves room for two digits after the percent sign, so a trailing "%2" is copied as
    // it stands. "%2F" gives 2 * 16 + 15 = 47, a slash. Output is not decoded again: "%2525"
    // becomes "%25".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(char(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Returns the first value whose decoded key matches. A missing key, a key without "=" and an empty
// value all give "", so callers cannot tell them apart.
std::string historyQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    // Splits at the first "=", so "k=a=b" yields "a=b".
    size_t eq = pair.find('=');
    if (historyUnescape(pair.substr(0, eq), true) != key) continue;
    return eq == std::string_view::npos ? "" : historyUnescape(pair.substr(eq + 1), true);
  }
  return "";
}

// Accepts a decimal number that fills the whole text. "-5" parses; "12x", "+5", " 5" and anything
// beyond 64 bits give nullopt.
std::optional<int64_t> parseInt64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// In a path a plus sign is a literal character, so unlike in the query it is not turned into a
// space.
std::string historyPathPart(std::string_view text) { return historyUnescape(text, false); }

// Expects a path of the form kPrefix, session ID, slash, resource; the prefix is cut off by length
// without being compared, so the router must have matched it first.
void Server::handleSessionHistory(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  if (r.method != "GET") return writeError(w, 405, "method not allowed", "invalid_request_error");
  constexpr std::string_view kPrefix = "/api/sessions/";
  std::string_view rest = std::string_view(r.path).substr(kPrefix.size());
  size_t slash = rest.find('/');
  // Decoding comes after the split, so an ID written as "a%2Fb" becomes "a/b" without being taken
  // for two segments.
  std::string id = historyPathPart(rest.substr(0, slash));
  std::string_view what = rest.substr(slash + 1);
  if (what == "messages") {
    std::string limit_text = historyQueryValue(r.query, "limit");
    std::string before_text = historyQueryValue(r.query, "before");
    // The reply has two shapes: a bare array when neither parameter has a value, and an object
    // with "messages" and "hasMore" once either is given.
    if (limit_text.empty() && before_text.empty()) {
      auto all = GetSessionMessages(id);
      if (!all) return writeHistoryError(w, all.error());
      return writeJSON(w, 200, jsonList(*all));
    }
    // A malformed or out-of-range limit quietly becomes 50, whereas a malformed `before` is a 400,
    // because guessing a position would return the wrong page. The ceiling of 200 is below the 500
    // of the paging calls, so their own reset is not reached from here.
    int64_t limit = parseInt64(limit_text).value_or(50);
    if (limit < 1 || limit > 200) limit = 50;
    Result<std::pair<std::vector<SessionMessageEntry>, bool>> page;
    if (!before_text.empty()) {
      auto before = parseInt64(before_text);
      if (!before) return writeError(w, 400, "invalid before seq", "invalid_request_error");
      page = GetSessionMessagesBefore(id, *before, limit);
    } else {
      page = GetSessionMessagesLatest(id, limit);
    }
    if (!page) return writeHistoryError(w, page.error());
    return writeJSON(w, 200, {{"messages", jsonList(page->first)}, {"hasMore", page->second}});
  }
  if (what == "subagents") {
    auto list = GetSessionSubAgents(id);
    if (!list) return writeHistoryError(w, list.error());
    return writeJSON(w, 200, jsonList(*list));
  }
  constexpr std::string_view kSubPrefix = "subagents/";
  if (what.starts_with(kSubPrefix) && what.ends_with("/messages")) {
    std::string_view agent = what.substr(kSubPrefix.size());
    agent.remove_suffix(std::string_view("/messages").size());
    auto list = GetSessionSubAgentMessages(id, historyPathPart(agent));
    if (!list) return writeHistoryError(w, list.error());
    return writeJSON(w, 200, jsonList(*list));
  }
  constexpr std::string_view kToolPrefix = "tool-results/";
  if (what.starts_with(kToolPrefix)) {
    auto detail = GetSessionToolResult(id, historyPathPart(what.substr(kToolPrefix.size())));
    if (!detail) return writeHistoryError(w, detail.error());
    return writeJSON(w, 200, *detail);
  }
  if (what == "run-events" || what == "capability-events") {
    auto list = what == "run-events" ? GetSessionRunEvents(id) : GetSessionCapabilityEvents(id);
    if (!list) return writeHistoryError(w, list.error());
    return writeJSON(w, 200, jsonList(*list));
  }
  if (what == "runs") {
    // A missing or malformed limit becomes 100; a number that parses is passed on as given, zero
    // and negatives included.
    auto runs = ListSessionRuns(id, parseInt64(historyQueryValue(r.query, "limit")).value_or(100));
    if (!runs) return writeHistoryError(w, runs.error());
    return writeJSON(w, 200, jsonList(*runs));
  }
  writeError(w, 404, "not found", "not_found");
}

// Must stay in step with the branches of handleSessionHistory. It is wider on purpose-neutral
// prefixes: "subagents/x" is accepted here and then answered with 404 by the handler.
bool isSessionHistoryPath(std::string_view what) {
  return what == "messages" || what == "subagents" || what.starts_with("subagents/") ||
         what.starts_with("tool-results/") || what == "run-events" || what == "capability-events" ||
         what == "runs";
}

}  // namespace quarn::serve::openaiapi
