// The stored conversation as the editor sees a live one: every log message becomes the
// `session/update` records a prompt would have sent, either all at once when a session is
// loaded or in pages fetched backwards from the newest message. Ids come from the log
// entries, so the same transcript always gives the same ids.
#include <charconv>

#include "internal/acp/server/server.hpp"
#include "internal/acp/server/update_stream.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::server {

namespace {

// The prefix is encoded along with the index, so a string that decodes as base64 but was not made
// as a history cursor is still turned away.
constexpr std::string_view kCursorPrefix = "acp-history-v1:";
constexpr int64_t kDefaultPageSize = 40;
constexpr int64_t kMaxPageSize = 100;

// Zero or a negative limit means the caller gave none and yields 40. A limit of 7 stays 7, and 250
// is cut to 100.
int64_t pageSize(int64_t limit) {
  if (limit <= 0) return kDefaultPageSize;
  return std::min(limit, kMaxPageSize);
}

ordered_json textChunk(std::string_view kind, std::string id, const std::string& text) {
  return {{"sessionUpdate", std::string(kind)},
          {"messageId", std::move(id)},
          {"content", {{"type", "text"}, {"text", text}}}};
}

}  // namespace

// The index is the exclusive end of the next older page, which is the start of the page just
// built.
std::string encodeTranscriptCursor(int64_t index) {
  return Base64RawURLEncode(std::string(kCursorPrefix) + std::to_string(index));
}

// Each kind of bad cursor gives the same error. The upper bound is left to transcriptPage, because
// the message count is not known here.
Result<int64_t> decodeTranscriptCursor(std::string_view cursor) {
  auto invalid = [] { return Fail("invalid history cursor"); };
  auto raw = Base64RawURLDecode(cursor);
  if (!raw || !raw->starts_with(kCursorPrefix)) return invalid();
  const std::string_view digits = std::string_view(*raw).substr(kCursorPrefix.size());
  if (digits.empty()) return invalid();
  int64_t index = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // from_chars stops at the first non-digit without an error, so "12x" is caught only by comparing
  // the end pointer. A number too large for int64_t shows up in ec.
  if (ec != std::errc() || end != digits.data() + digits.size() || index < 0) return invalid();
  return index;
}

std::string replayMessageID(std::string_view session_id, std::string_view kind,
                            std::string_view key) {
  // The NUL bytes keep the field boundaries in the hash: without them "ab" + "c" and "a" + "bc"
  // would give the same id.
  std::string input(session_id);
  input.push_back('\0');
  input += kind;
  input.push_back('\0');
  input += key;
  const std::string digest = Sha256(input);
  return Sprintf("acp_replay_%s_%s", std::string(kind), HexEncode(digest.substr(0, 8)));
}

// One stored message yields zero or more updates. Tool titles are remembered while assistant
// messages are projected and looked up for tool results, so messages should be passed oldest
// first. A role not handled below yields an empty list.
std::vector<ordered_json> server::messageUpdates(std::string_view session_id,
                                                 std::string_view entry_id,
                                                 const provider::Message& msg) {
  std::vector<ordered_json> out;
  auto idFor = [&](std::string_view kind, size_t block, const std::string& text) {
    // With entry "e7" and block 2 the key is "e7:2". Without an entry id the text itself is the
    // key, so equal texts of one kind in a session share an id.
    const std::string key =
        entry_id.empty() ? text : Sprintf("%s:%d", std::string(entry_id), block);
    return replayMessageID(session_id, kind, key);
  };
  if (msg.Role == "assistant") {
    for (size_t i = 0; i < msg.Contents.size(); ++i) {
      const auto& b = msg.Contents[i];
      if (b.Type == "thinking" && !b.Thinking.empty()) {
        out.push_back(
            textChunk("agent_thought_chunk", idFor("thought", i, b.Thinking), b.Thinking));
      } else if (b.Type == "text" && !b.Text.empty()) {
        out.push_back(textChunk("agent_message_chunk", idFor("message", i, b.Text), b.Text));
      } else if (b.Type == "toolCall" && b.ToolCall) {
        const auto& call = *b.ToolCall;
        std::optional<ordered_json> args;
        if (call.Arguments) {
          // Arguments that do not parse, or parse to something other than an object, count as
          // absent: the title is then built without them and rawInput carries null args.
          if (auto parsed = ParseJSON(*call.Arguments); parsed && parsed->is_object()) {
            args = std::move(*parsed);
          }
        }
        const ordered_json* a = args ? &*args : nullptr;
        ordered_json update = {{"sessionUpdate", "tool_call"}, {"toolCallId", call.ID}};
        update["title"] = rememberToolTitle(session_id, call.ID, call.Name, a);
        update["kind"] = toolKind(call.Name);
        // A replayed call starts out pending as well. The stored toolResult message closes it
        // later through the same toolCallId.
        update["status"] = "pending";
        update["rawInput"] = toolRawInput(a);
        out.push_back(std::move(update));
      }
    }
  } else if (msg.Role == "user") {
    // A user message gives at most one chunk: its plain content or, failing that, the first
    // non-empty text block. That is why the id below uses block 0.
    std::string text = msg.Content;
    if (text.empty()) {
      for (const auto& b : msg.Contents) {
        if (b.Type == "text" && !b.Text.empty()) {
          text = b.Text;
          break;
        }
      }
    }
    if (!text.empty()) out.push_back(textChunk("user_message_chunk", idFor("user", 0, text), text));
  } else if (msg.Role == "toolResult") {
    // If no title has been remembered for this call, for instance because it lies on an older
    // page, the bare tool name is shown.
    ordered_json update = {{"sessionUpdate", "tool_call_update"},
                           {"toolCallId", msg.ToolCallID},
                           {"title", toolTitleFor(session_id, msg.ToolCallID, msg.ToolName)},
                           {"kind", toolKind(msg.ToolName)},
                           {"status", msg.IsError ? "failed" : "completed"}};
    if (!msg.Content.empty()) {
      update["content"] = ordered_json::array(
          {{{"type", "content"}, {"content", {{"type", "text"}, {"text", msg.Content}}}}});
    } else {
      update["content"] = nullptr;
    }
    update["rawOutput"] = {{"content", msg.Content}};
    out.push_back(std::move(update));
  }
  return out;
}

// Pages run backwards. With 95 messages and a limit of 40, the first page covers 55 to 94 and
// returns cursor 55, the next covers 15 to 54, and the last covers 0 to 14 without a cursor.
Result<ordered_json> server::transcriptPage(std::string_view session_id,
                                            quarn::session::Manager* mgr, std::string_view cursor,
                                            int64_t limit) {
  if (!mgr) return Fail("session is unavailable");
  // Counted, then only the page visited: a page of a long session should cost a fraction of
  // the whole conversation.
  const int64_t count = static_cast<int64_t>(mgr->MessageCount());
  int64_t end = count;
  if (!cursor.empty()) {
    auto index = decodeTranscriptCursor(cursor);
    // An index equal to the count is valid, since it is an exclusive end. A larger one would reach
    // past the stored messages.
    if (!index || *index > count) return Fail("invalid history cursor");
    end = *index;
  }
  const int64_t start = std::max<int64_t>(0, end - pageSize(limit));
  ordered_json updates = ordered_json::array();
  mgr->VisitMessages(static_cast<std::size_t>(start), static_cast<std::size_t>(end),
                     [&](std::string_view entry, const provider::Message& msg) {
                       for (auto& u : messageUpdates(session_id, entry, msg)) {
                         updates.push_back(std::move(u));
                       }
                     });
  ordered_json page = {{"sessionId", std::string(session_id)},
                       {"updates", updates.empty() ? ordered_json(nullptr) : std::move(updates)}};
  // Leaving the cursor out tells the reader that the oldest message was reached. Null updates do
  // not mean that, because a page of messages without visible text can still have older ones
  // before it.
  if (start > 0) page["nextCursor"] = encodeTranscriptCursor(start);
  return page;
}

void server::emitMessage(std::string_view session_id, std::string_view entry_id,
                         const provider::Message& msg) {
  // The result of notify is dropped, so a failed send does not stop the remaining updates.
  for (const auto& u : messageUpdates(session_id, entry_id, msg)) (void)notify(session_id, u);
}

// A positive limit returns the newest page and sends nothing. Otherwise the whole conversation
// goes out as notifications and the returned optional is empty, which tells the caller that there
// is no page to pass on.
Result<std::optional<ordered_json>> server::projectInitialTranscript(std::string_view session_id,
                                                                     quarn::session::Manager* mgr,
                                                                     int64_t history_limit) {
  if (history_limit > 0) {
    auto page = transcriptPage(session_id, mgr, "", history_limit);
    if (!page) return Fail(page.error());
    return std::optional<ordered_json>(std::move(*page));
  }
  if (!mgr) return Fail("session is unavailable");
  const auto state = mgr->GetReplayState();
  for (size_t i = 0; i < state.Messages.size(); ++i) {
    // The list of entry ids may be shorter than the messages. Those beyond its end get an empty
    // id, so their update ids come from the text.
    emitMessage(session_id, i < state.EntryIDs.size() ? state.EntryIDs[i] : "", state.Messages[i]);
  }
  return std::optional<ordered_json>();
}

void server::handleSessionHistory(const rpc::rpcRequest& req) {
  auto parsed = ParseJSON(req.Params);
  std::string session_id;
  std::string cursor;
  int64_t limit = 0;
  bool ok = parsed && parsed->is_object();
  if (ok) {
    const ordered_json& p = *parsed;
    auto id = p.find("sessionId");
    ok = id != p.end() && id->is_string();
    if (ok) session_id = id->get<std::string>();
    // A null cursor or limit is treated like a missing one, while a value of the wrong type fails
    // the whole request.
    if (auto c = p.find("cursor"); ok && c != p.end() && !c->is_null()) {
      ok = c->is_string();
      if (ok) cursor = c->get<std::string>();
    }
    if (auto l = p.find("limit"); ok && l != p.end() && !l->is_null()) {
      ok = l->is_number_integer();
      if (ok) limit = l->get<int64_t>();
    }
  }
  // Trimming only serves to reject a blank id. The lookup below uses the id exactly as it was
  // received.
  if (!ok || TrimSpace(session_id).empty()) {
    (void)writeError(req.ID, rpc::kInvalidParams, "invalid params");
    return;
  }
  auto rec = sessionRuntime(session_id);
  if (!rec || !rec->mgr) {
    (void)writeError(req.ID, rpc::kServerError, "unknown session");
    return;
  }
  // The manager was checked above, so what can still fail here is the cursor, and that is reported
  // as invalid params.
  auto page = transcriptPage(rec->id, rec->mgr.get(), cursor, limit);
  if (!page) {
    (void)writeError(req.ID, rpc::kInvalidParams, page.error().message());
    return;
  }
  (void)writeResponse(req.ID, *page);
}

}  // namespace quarn::acp::server
