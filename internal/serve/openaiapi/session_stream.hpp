// Following a session: the cursor of stored records a reader has seen, the replay that catches a
// reader up from the sessions database, and the text forms of the server-sent event stream.
// The handlers themselves are Server members (session_stream.cpp, run_websocket.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/serve/openaiapi/broker/broker.hpp"
#include "internal/util/httpserver/server.hpp"
#include "internal/util/json.hpp"

namespace quarn::serve::openaiapi {

/// The highest row of each kind of stored record that a reader has received.
struct sessionStreamCursor {
  int64_t EntrySeq = 0;
  int64_t RunSeq = 0;
  int64_t CapabilitySeq = 0;
  friend bool operator==(const sessionStreamCursor&, const sessionStreamCursor&) = default;
};
/// Keys "entrySeq", "runSeq", "capabilitySeq" without regard to case; missing or not a number: 0.
sessionStreamCursor sessionStreamCursorFromJSON(const ordered_json& j);
/// "entrySeq.runSeq.capabilitySeq": the SSE event id of a stored record's frame.
std::string formatSessionStreamCursor(const sessionStreamCursor& c);
/// The reverse; nothing for any other text (negative numbers included).
std::optional<sessionStreamCursor> parseSessionStreamCursor(std::string_view text);

/// The first query parameter of `names` with a non-empty value decides: a base-10 signed
/// number, 0 when it does not parse or is negative. None: 0.
int64_t streamIntQuery(const httpserver::Request& r, std::span<const std::string_view> names);
/// The cursor of a stream request: from the query when any cursor parameter is given, else
/// from a well-formed Last-Event-ID, else zero.
sessionStreamCursor sessionStreamCursorFromRequest(const httpserver::Request& r);

/// One frame: "event: <name>\n", "id: <id>\n" when `id` is not empty, "data: <json>\n\n".
std::string sessionSSEFrame(std::string_view event_name, const ordered_json& payload,
                            std::string_view id = "");

/// One stored record as a replay hands it on.
struct sessionStreamRecord {
  enum class Kind { kTranscript, kRunEvent, kCapabilityEvent };
  Kind kind = Kind::kTranscript;
  int64_t Seq = 0;        // its row number
  std::string RunID;      // run and capability events
  std::string EventType;  // run and capability events
  ordered_json Payload;   // a transcript entry, or the stored event's entry with `seq`
};
/// Called per record with the cursor already past it; false stops the replay (a write failed).
using sessionStreamVisitor =
    std::function<bool(const sessionStreamRecord&, const sessionStreamCursor&)>;
/// Called between pages so that a writer can wait for its client to take what it has.
using sessionStreamPace = std::function<void()>;

/// The stop of a replay whose writer failed (the client is gone): no frame reports it.
inline const ErrorKind errSessionStreamWriteFailed{"session stream write failed"};

/// Rows read per page; a replay goes on while pages come back full.
inline constexpr int64_t kSessionStreamPage = 200;

/// How long a follower woken by a live event waits before it forwards: the events of a burst
/// leave together, one write for a few dozen of them rather than one each, so hundreds of
/// followers of a busy session stay within the I/O threads' reach.
inline constexpr std::chrono::milliseconds kSessionStreamGather{10};

/// The classified record of a failed read after a stream began: type "server_error", phase
/// "persistence", message key "run.error.persistence", retry mode "reconcile", retryable.
agentruntime::execution::ErrorInfo sessionStreamReadErrorInfo(const Error& err);

class Server;

/// GET /api/sessions/{id}/stream: server-sent events of the session.
void StreamSession(Server& srv, httpserver::ResponseWriter& w, const httpserver::Request& r,
                   const std::string& session_id);
/// True when a run of the session is active or its state cannot be read.
bool isSessionRunActive(Server& srv, const std::string& session_id);
/// One replay pass: stored records after `cursor` in pages until a page comes back short
/// (transcript only `with_transcript`), the cursor advanced past each record handed to
/// `visit`. Errors: the read's (the cursor keeps the progress made), and
/// errSessionStreamWriteFailed when `visit` refused a record.
[[nodiscard]] Status replaySessionRecords(Server& srv, const std::string& session_id,
                                          sessionStreamCursor& cursor, bool with_transcript,
                                          const sessionStreamVisitor& visit,
                                          const sessionStreamPace& pace = {});
/// The handler of "/ws/runs".
httpserver::Handler RunWebSocketHandler(Server& srv);
/// GET /api/runs/{id}, POST /api/runs/{id}/cancel and /api/runs/{id}/retry.
void HandleRunAPI(Server& srv, httpserver::ResponseWriter& w, const httpserver::Request& r);
void HandleRetryRun(Server& srv, httpserver::ResponseWriter& w, const httpserver::Request& r,
                    const std::string& run_id);
/// A plain subscription to the session's broker events and its cancel function.
std::pair<broker::SubscriptionPtr, std::function<void()>> SubscribeSessionEvents(
    Server& srv, const std::string& session_id);

}  // namespace quarn::serve::openaiapi
