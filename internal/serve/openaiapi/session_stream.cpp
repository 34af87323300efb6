#include "internal/serve/openaiapi/session_stream.hpp"

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/agentruntime/execution/projection.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/provider/debug.hpp"
#include "internal/serve/openaiapi/replies.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/session/event_pages.hpp"
#include "internal/session/paging.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/httpserver/streams.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi {

namespace execution = agentruntime::execution;
using provider::DebugLogf;

namespace {

std::optional<int64_t> parseStreamInt(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescapeStreamQuery(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigitValue(s[i + 1]) >= 0 &&
               hexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of a query parameter, and whether the parameter is present at all.
std::optional<std::string> streamQueryFirst(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (unescapeStreamQuery(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? "" : unescapeStreamQuery(pair.substr(eq + 1));
  }
  return std::nullopt;
}

constexpr std::string_view kEntrySeqNames[] = {"after_entry_seq", "afterEntrySeq", "entrySeq"};
constexpr std::string_view kRunSeqNames[] = {"after_run_seq", "afterRunSeq", "runSeq"};
constexpr std::string_view kCapabilitySeqNames[] = {"after_capability_seq", "afterCapabilitySeq",
                                                    "capabilitySeq"};

int64_t cursorField(const ordered_json& j, std::string_view key) {
  if (!j.is_object()) return 0;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (ToLowerASCII(it.key()) != ToLowerASCII(key)) continue;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
    return 0;
  }
  return 0;
}

// A test hook: the heartbeat period of session streams (real servers keep 15 s).
std::chrono::milliseconds sessionStreamHeartbeat() {
  if (const char* v = std::getenv("QUARN_TEST_STREAM_HEARTBEAT"); v && *v) {
    if (auto d = ParseDuration(v); d && *d > std::chrono::milliseconds(0)) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    }
  }
  return std::chrono::seconds(15);
}

constexpr auto kSessionStreamPoll = std::chrono::milliseconds(500);
// The most bytes of live frames handed to the connection as one piece.
constexpr size_t kSessionStreamBatchBytes = 256 * 1024;

// Lets a large replay wait while its client still has much to take, rather than overflowing
// the connection's queue; a client that takes nothing is closed by the server meanwhile.
void paceStream(const std::shared_ptr<httpserver::Stream>& s) {
  httpserver::StreamAwaitRoom(*s, 1u << 20);
}

// How the sessions database files stood at one poll. Every stored record changes them (the
// log file above all), so a poll that finds them as the last one did, when they had been
// quiet for a while before it, has nothing new to read; the while covers file times that move
// in coarse steps.
struct databaseStamp {
  struct file {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    int64_t mtimeNanos = 0;
    friend bool operator==(const file&, const file&) = default;
  };
  file db, wal;
  int64_t takenNanos = 0;

  static databaseStamp of(const std::string& session_dir) {
    auto stat_of = [](const std::string& path) {
      file f;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return f;
      f.exists = true;
      f.inode = st.st_ino;
      f.size = st.st_size;
      f.mtimeNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      return f;
    };
    databaseStamp s;
    s.takenNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    std::string path = dao::rootDBPath(session_dir);
    s.db = stat_of(path);
    s.wal = stat_of(path + "-wal");
    return s;
  }
  // Whether nothing can have been stored between this stamp and `now`.
  bool stillHolds(const databaseStamp& now) const {
    constexpr int64_t kQuiet = 2'000'000'000;
    return db.exists && db == now.db && wal == now.wal &&
           std::max(db.mtimeNanos, wal.mtimeNanos) < takenNanos - kQuiet;
  }
};

}  // namespace

sessionStreamCursor sessionStreamCursorFromJSON(const ordered_json& j) {
  return {cursorField(j, "entrySeq"), cursorField(j, "runSeq"), cursorField(j, "capabilitySeq")};
}

std::string formatSessionStreamCursor(const sessionStreamCursor& c) {
  return std::to_string(c.EntrySeq) + "." + std::to_string(c.RunSeq) + "." +
         std::to_string(c.CapabilitySeq);
}

std::optional<sessionStreamCursor> parseSessionStreamCursor(std::string_view text) {
  text = TrimSpace(text);
  int64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    if (part.empty() || part.front() == '-' || part.front() == '+') return std::nullopt;
    auto v = parseStreamInt(part);
    if (!v) return std::nullopt;
    parts[i] = *v;
    text = i < 2 ? text.substr(dot + 1) : "";
  }
  return sessionStreamCursor{parts[0], parts[1], parts[2]};
}

int64_t streamIntQuery(const httpserver::Request& r, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    auto value = streamQueryFirst(r.query, name);
    if (!value || value->empty()) continue;
    auto v = parseStreamInt(*value);
    if (!v || *v < 0) return 0;
    return *v;
  }
  return 0;
}

sessionStreamCursor sessionStreamCursorFromRequest(const httpserver::Request& r) {
  bool any = false;
  for (std::span<const std::string_view> names :
       {std::span<const std::string_view>(kEntrySeqNames),
        std::span<const std::string_view>(kRunSeqNames),
        std::span<const std::string_view>(kCapabilitySeqNames)}) {
    for (std::string_view name : names) {
      auto v = streamQueryFirst(r.query, name);
      if (v && !v->empty()) any = true;
    }
  }
  if (!any) {
    if (auto c = parseSessionStreamCursor(r.Header("Last-Event-ID"))) return *c;
    return {};
  }
  return {streamIntQuery(r, kEntrySeqNames), streamIntQuery(r, kRunSeqNames),
          streamIntQuery(r, kCapabilitySeqNames)};
}

std::string sessionSSEFrame(std::string_view event_name, const ordered_json& payload,
                            std::string_view id) {
  std::string out = "event: ";
  out += event_name;
  out += "\n";
  if (!id.empty()) {
    out += "id: ";
    out += id;
    out += "\n";
  }
  out += "data: ";
  out += WriteJSON(payload);
  out += "\n\n";
  return out;
}

execution::ErrorInfo sessionStreamReadErrorInfo(const Error& err) {
  execution::ErrorClassificationOptions opts;
  opts.Type = "server_error";
  opts.Phase = "persistence";
  opts.MessageKey = "run.error.persistence";
  execution::ErrorInfo info = execution::ClassifyError(err, opts);
  info.RetryMode = "reconcile";
  info.Retryable = true;
  return info;
}

Status replaySessionRecords(Server& srv, const std::string& session_id, sessionStreamCursor& cursor,
                            bool with_transcript, const sessionStreamVisitor& visit,
                            const sessionStreamPace& pace) {
  std::string dir = srv.SessionDir();
  using Kind = sessionStreamRecord::Kind;
  if (with_transcript) {
    for (;;) {
      auto page = quarn::session::ListSessionMessagesAfter(dir, session_id, cursor.EntrySeq,
                                                           kSessionStreamPage);
      if (!page) return Fail(page.error());
      for (const auto& m : *page) {
        if (m.Seq > cursor.EntrySeq) cursor.EntrySeq = m.Seq;
        for (const auto& entry : providerMessageToSessionEntries(m.Seq, m.EntryID, m.Message)) {
          sessionStreamRecord rec{Kind::kTranscript, m.Seq, "", "", ordered_json(entry)};
          if (!visit(rec, cursor)) return Fail(errSessionStreamWriteFailed);
        }
      }
      if (static_cast<int64_t>(page->size()) < kSessionStreamPage) break;
      if (pace) pace();
    }
  }
  for (;;) {
    auto page = quarn::session::ListSessionRunEventsAfter(dir, session_id, cursor.RunSeq,
                                                          kSessionStreamPage);
    if (!page) return Fail(page.error());
    for (const auto& e : *page) {
      cursor.RunSeq = e.Seq;
      sessionStreamRecord rec{Kind::kRunEvent, e.Seq, e.Event.RunID, e.Event.EventType,
                              sessionRunEventToEntry(e.Seq, e.Event)};
      if (!visit(rec, cursor)) return Fail(errSessionStreamWriteFailed);
    }
    if (static_cast<int64_t>(page->size()) < kSessionStreamPage) break;
    if (pace) pace();
  }
  for (;;) {
    auto page = quarn::session::ListSessionCapabilityEventsAfter(
        dir, session_id, cursor.CapabilitySeq, kSessionStreamPage);
    if (!page) return Fail(page.error());
    for (const auto& e : *page) {
      cursor.CapabilitySeq = e.Seq;
      sessionStreamRecord rec{Kind::kCapabilityEvent, e.Seq, e.Event.RunID, e.Event.EventType,
                              sessionCapabilityEventToEntry(e.Seq, e.Event)};
      if (!visit(rec, cursor)) return Fail(errSessionStreamWriteFailed);
    }
    if (static_cast<int64_t>(page->size()) < kSessionStreamPage) break;
    if (pace) pace();
  }
  return Ok();
}

bool isSessionRunActive(Server& srv, const std::string& session_id) {
  if (srv.Settings()) {
    std::string dir = srv.SessionDir();
    auto [snapshot, st] = execution::InspectSessionExecution(dir, session_id);
    return !st || snapshot.ActiveRun.has_value();
  }
  auto s = srv.pool().Get(session_id);
  if (!s) return false;
  auto rt = s->executionRuntime();
  return rt && rt->Active().second;
}

// ---- the SSE follower ----

namespace {

// One open session stream after its first replay. Its state is touched on the connection's
// strand (drains, ticks) and, while `replaying` is set, by exactly one worker task (replays),
// which hands the state back through the strand.
struct sseFollower : std::enable_shared_from_this<sseFollower> {
  Server* server = nullptr;
  std::shared_ptr<httpserver::Stream> stream;
  broker::SubscriptionPtr sub;
  std::string sessionID;
  sessionStreamCursor cursor;
  std::atomic<bool> replaying{false};
  std::atomic<bool> drainPosted{false};
  bool finished = false;                    // strand
  bool ending = false;                      // strand: the last replay and "done" are under way
  std::optional<ordered_json> pendingDone;  // strand: "done" came during a poll
  // The database as the last complete poll found it (the poll's worker writes it, the
  // strand reads it between polls).
  std::optional<databaseStamp> polled;
  CancelRegistration onGone;

  bool send(std::string_view event_name, const ordered_json& payload, std::string_view id = "") {
    return stream->Send(sessionSSEFrame(event_name, payload, id));
  }

  // Worker side: one pass without transcript; false when the stream must end.
  bool replay(const char* what) {
    Status st = replaySessionRecords(
        *server, sessionID, cursor, false,
        [this](const sessionStreamRecord& rec, const sessionStreamCursor& after) {
          const char* name =
              rec.kind == sessionStreamRecord::Kind::kRunEvent ? "run_event" : "capability_event";
          return send(name, rec.Payload, formatSessionStreamCursor(after));
        },
        [this] { paceStream(stream); });
    if (st) return true;
    if (!IsError(st.error(), errSessionStreamWriteFailed)) {
      auto info = sessionStreamReadErrorInfo(st.error());
      send("error",
           ordered_json{{"errorInfo", info}, {"error", execution::DisplayErrorMessage(info)}});
    }
    DebugLogf(what, sessionID, st.error().message());
    return false;
  }

  void finish() {
    if (finished) return;
    finished = true;
    sub->Cancel();
    stream->Close();
  }

  // Strand: the last replay and "done" go to a worker; the stream ends after them.
  void finalReplayThenDone(ordered_json done_payload, const char* replay_what,
                           const char* done_what) {
    ending = true;
    replaying = true;
    auto self = shared_from_this();
    bool queued = httpserver::StreamOffload(
        *stream, [self, done_payload = std::move(done_payload), replay_what, done_what] {
          if (self->replay(replay_what) && !self->send("done", done_payload)) {
            DebugLogf(done_what, self->sessionID, "write failed");
          }
          httpserver::StreamPost(*self->stream, [self] { self->finish(); });
        });
    if (!queued) finish();
  }

  void poll() {
    if (finished || replaying || ending) return;
    // Nothing stored since the last poll: no reads, and the run is as active as it was. A
    // check of two files, so hundreds of followers cost the worker pool nothing.
    databaseStamp now = databaseStamp::of(server->SessionDir());
    if (polled && polled->stillHolds(now)) return;
    replaying = true;
    auto self = shared_from_this();
    bool queued = httpserver::StreamOffload(*stream, [self, now] {
      if (!self->replay("poll replay for session %q: %v")) {
        return httpserver::StreamPost(*self->stream, [self] { self->finish(); });
      }
      bool active = isSessionRunActive(*self->server, self->sessionID);
      if (active) self->polled = now;
      if (!active) {
        if (self->replay("final replay for session %q: %v") &&
            !self->send("done", ordered_json{{"sessionId", self->sessionID}})) {
          DebugLogf("write final session %q done event: %v", self->sessionID, "write failed");
        }
        return httpserver::StreamPost(*self->stream, [self] { self->finish(); });
      }
      httpserver::StreamPost(*self->stream, [self] {
        self->replaying = false;
        if (self->pendingDone) {
          return self->finalReplayThenDone(*self->pendingDone,
                                           "replay session %q before done event: %v",
                                           "write session %q done event: %v");
        }
        self->drain();
      });
    });
    if (!queued) replaying = false;  // the pool is busy: the next tick tries again
  }

  // Live events go out while a poll replays on a worker (both write whole frames); a "done"
  // waits for the poll to end, since the last replay must come after it.
  void drain() {
    if (finished || ending || pendingDone) return;
    // A burst leaves as one piece: one queue entry and one write for all its frames.
    std::string batch;
    std::string last_event;
    auto flush = [&] {
      if (batch.empty()) return true;
      bool sent = stream->Send(std::move(batch));
      batch.clear();
      if (sent) return true;
      DebugLogf("write session %q stream event %q: %v", sessionID, last_event, "write failed");
      finish();
      return false;
    };
    while (auto ev = sub->TryRecv()) {
      if (ev->Event == "done") {
        if (!flush()) return;
        if (replaying) {
          pendingDone = ev->Data;
          return;
        }
        return finalReplayThenDone(ev->Data, "replay session %q before done event: %v",
                                   "write session %q done event: %v");
      }
      batch += broker::EncodedEvent(ev, broker::WireForm::kSSE, [](const broker::BrokerEvent& e) {
        return sessionSSEFrame(e.Event, e.Data);
      });
      last_event = ev->Event;
      if (batch.size() >= kSessionStreamBatchBytes && !flush()) return;
    }
    if (!flush()) return;
    if (sub->Closed()) finish();
  }

  void wake() {
    if (drainPosted.exchange(true)) return;
    auto self = shared_from_this();
    httpserver::StreamEvery(*stream, kSessionStreamGather, [self] {
      self->drainPosted = false;
      self->drain();
      return false;
    });
  }
};

}  // namespace

void StreamSession(Server& srv, httpserver::ResponseWriter& w, const httpserver::Request& r,
                   const std::string& session_id) {
  if (r.method != "GET") {
    w.WriteHeader(405);
    return;
  }
  if (!srv.Settings() || session_id.empty()) {
    return writeError(w, 404, "session not found", "not_found");
  }
  auto found = srv.findSessionWorkDir(session_id);
  if (!found) return writeError(w, 500, found.error(), "server_error");
  if (!found->second) return writeError(w, 404, "session not found", "not_found");

  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.SetHeader("X-Accel-Buffering", "no");
  sessionStreamCursor cursor = sessionStreamCursorFromRequest(r);
  // Subscribed before the replay, so that nothing published meanwhile is missed.
  auto sub = srv.getEventBroker()->SubscribeWithResync(session_id);
  w.WriteHeader(200);
  auto stream = w.TakeOver();
  if (!stream) {
    sub->Cancel();
    return writeError(w, 500, "streaming is not supported", "server_error");
  }

  auto replayStored = [&] {
    return replaySessionRecords(
        srv, session_id, cursor, true,
        [&](const sessionStreamRecord& rec, const sessionStreamCursor& after) {
          std::string id = formatSessionStreamCursor(after);
          switch (rec.kind) {
            case sessionStreamRecord::Kind::kTranscript:
              return stream->Send(sessionSSEFrame(
                  "transcript",
                  ordered_json{
                      {"type", "message"}, {"x_session_id", session_id}, {"message", rec.Payload}},
                  id));
            case sessionStreamRecord::Kind::kRunEvent:
              return stream->Send(sessionSSEFrame("run_event", rec.Payload, id));
            case sessionStreamRecord::Kind::kCapabilityEvent:
              return stream->Send(sessionSSEFrame("capability_event", rec.Payload, id));
          }
          return false;
        },
        [&] { paceStream(stream); });
  };
  Status st = replayStored();
  // The kinds of record are read one after another, so a run that ended during the replay
  // can have its finish event shown without the entries stored with it: read once more.
  bool active = st && isSessionRunActive(srv, session_id);
  if (st && !active) st = replayStored();
  if (!st) {
    if (!IsError(st.error(), errSessionStreamWriteFailed)) {
      auto info = sessionStreamReadErrorInfo(st.error());
      stream->Send(sessionSSEFrame(
          "error",
          ordered_json{{"errorInfo", info}, {"error", execution::DisplayErrorMessage(info)}}));
    }
    sub->Cancel();
    stream->Close();
    return;
  }
  if (!active) {
    stream->Send(sessionSSEFrame("done", ordered_json{{"sessionId", session_id}}));
    sub->Cancel();
    stream->Close();
    return;
  }

  // From here on the stream waits on the I/O side and holds no worker.
  auto f = std::make_shared<sseFollower>();
  f->server = &srv;
  f->stream = stream;
  f->sub = sub;
  f->sessionID = session_id;
  f->cursor = cursor;
  std::weak_ptr<sseFollower> weak = f;
  f->onGone = stream->Done().OnCancel([sub] { sub->Cancel(); });
  sub->SetWake([weak] {
    if (auto f = weak.lock()) f->wake();
  });
  httpserver::StreamEvery(*stream, kSessionStreamPoll, [f] {
    f->poll();
    return !f->finished;
  });
  httpserver::StreamEvery(*stream, sessionStreamHeartbeat(), [f] {
    if (f->finished) return false;
    if (!f->send("heartbeat", ordered_json{{"sessionId", f->sessionID}})) {
      DebugLogf("write session %q heartbeat: %v", f->sessionID, "write failed");
      f->finish();
      return false;
    }
    return true;
  });
  f->wake();  // events buffered during the replay
}

}  // namespace quarn::serve::openaiapi
