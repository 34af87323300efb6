// "/ws/runs": one WebSocket follows any number of sessions. Client messages are handled one at
// a time, in order, on the worker pool (a subscribe reads the database); live events of each
// subscription are forwarded from the connection's I/O strand once its replay went out, so an
// idle connection holds no thread.
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/serve/openaiapi/replies.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/serve/openaiapi/session_stream.hpp"
#include "internal/util/httpserver/streams.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/url.hpp"

namespace quarn::serve::openaiapi {

namespace execution = agentruntime::execution;

namespace {

// 32 * 1024 * 1024, handed to the upgrade as its message limit.
constexpr size_t kRunWebSocketMaxMessage = 33554432;
// Client messages waiting for their turn; a client that floods past this loses the connection.
constexpr size_t kRunWebSocketInbox = 64;

// Empty strings, a zero seq and null data are left out rather than sent as blanks: a runtime
// snapshot without an active run carries neither "runId" nor "seq".
ordered_json runWebSocketEventJSON(std::string_view session_id, std::string_view run_id,
                                   std::string_view stream, std::string_view event, int64_t seq,
                                   const ordered_json& data) {
  ordered_json j = {{"type", "session_event"}};
  if (!session_id.empty()) j["sessionId"] = session_id;
  if (!run_id.empty()) j["runId"] = run_id;
  if (!stream.empty()) j["stream"] = stream;
  if (!event.empty()) j["event"] = event;
  if (seq != 0) j["seq"] = seq;
  if (!data.is_null()) j["data"] = data;
  return j;
}

// A missing member and one of another type both give "", so a numeric sessionId is treated like an
// absent one.
std::string stringMember(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The browser rule: an Origin must be the server itself (its host equals Host) or listed
// exactly; a client without Origin is no browser and must show a valid bearer token.
bool runWebSocketOriginAllowed(const httpserver::Request& r, const config::AuthConfig& auth,
                               const std::vector<std::string>& allow_origins) {
  if (!r.HasHeader("Origin")) {
    std::string token = extractBearerToken(r.Header("Authorization"));
    // With auth disabled, a client that sends no Origin is refused whatever token it shows.
    return auth.enabled && validToken(auth.tokens, token);
  }
  std::string origin(TrimSpace(r.Header("Origin")));
  auto u = ParseURL(origin);
  if (!u || u->Host.empty() || (u->Scheme != "http" && u->Scheme != "https")) return false;
  for (const auto& o : allow_origins) {
    // A "*" entry is skipped, so a wildcard in the CORS list does not open the socket to other
    // origins.
    if (o != "*" && o == origin) return true;
  }
  // Only the host is compared, without regard to case; http and https origins of the same host
  // both pass.
  return ToLowerASCII(u->Host) == ToLowerASCII(TrimSpace(r.Header("Host")));
}

// One followed session. startSeq is the broker's sequence when the subscription was made, and
// forward skips live events up to it. drainPosted merges many wake-ups into one pending drain.
struct runWSSubscription {
  broker::SubscriptionPtr sub;
  int64_t startSeq = 0;
  std::atomic<bool> drainPosted{false};
};

// State of one connection, shared between the I/O strand (receive, forward) and a worker (work,
// handle). While busy is true one worker task is scheduled or running, which keeps client messages
// in order and handle from running twice at once. Posted tasks hold a shared pointer, so the
// object outlives them.
struct runWSConn : std::enable_shared_from_this<runWSConn> {
  Server* server = nullptr;
  std::shared_ptr<httpserver::Stream> stream;
  std::mutex mu;  // guards inbox, busy, subs
  std::deque<std::string> inbox;
  bool busy = false;
  std::map<std::string, std::shared_ptr<runWSSubscription>> subs;
  CancelRegistration onGone;

  bool send(const ordered_json& j) { return stream->Send(WriteJSON(j)); }

  // I/O strand: queue the message; one worker task at a time works the queue off.
  void receive(std::string_view msg) {
    std::lock_guard lock(mu);
    // The message being handled has already left the queue, so the connection closes when a 65th
    // would have to wait behind it.
    if (inbox.size() >= kRunWebSocketInbox) {
      stream->Close();
      return;
    }
    inbox.emplace_back(msg);
    // The current worker will pick the message up. It clears busy only after seeing an empty inbox
    // under this same mutex, so no message is left behind.
    if (busy) return;
    busy = true;
    schedule();
  }

  // Caller holds mu.
  void schedule() {
    auto self = shared_from_this();
    if (httpserver::StreamOffload(*stream, [self] { self->work(); })) return;
    // The pool is full for the moment: try again shortly from the strand.
    httpserver::StreamEvery(*stream, std::chrono::milliseconds(50), [self] {
      std::lock_guard lock(self->mu);
      // Returning true keeps the timer ticking, so the attempt repeats every 50 ms until the pool
      // accepts the task.
      return !httpserver::StreamOffload(*self->stream, [self] { self->work(); });
    });
  }

  void work() {
    for (;;) {
      std::string msg;
      {
        std::lock_guard lock(mu);
        if (inbox.empty()) {
          busy = false;
          return;
        }
        msg = std::move(inbox.front());
        inbox.pop_front();
      }
      // Runs without mu, so the strand can go on queueing while a long replay is in progress.
      if (!handle(msg)) {
        stream->Close();
        std::lock_guard lock(mu);
        inbox.clear();
        busy = false;
        return;
      }
    }
  }

  // False ends the connection.
  bool handle(const std::string& text) {
    auto doc = ParseJSON(text);
    if (!doc || !doc->is_object()) return false;
    const ordered_json& m = *doc;
    auto type_it = m.find("type");
    // A type such as 5 ends the connection, while a missing or null type becomes "" and gets the
    // unknown-type reply below.
    if (type_it != m.end() && !type_it->is_string() && !type_it->is_null()) return false;
    std::string type = stringMember(m, "type");
    if (type == "hello") {
      return send(ordered_json{
          {"type", "ready"}, {"protocol", 1}, {"clientId", stringMember(m, "clientId")}});
    }
    if (type == "replay") {
      std::string id = stringMember(m, "sessionId");
      if (id.empty()) return true;
      auto c = m.find("cursor");
      sessionStreamCursor cursor =
          c != m.end() ? sessionStreamCursorFromJSON(*c) : sessionStreamCursor{};
      // When the write itself failed there is no use in sending an error, so only other failures
      // are reported. The connection is kept in either case.
      Status st = replay(id, cursor);
      if (st) {
        snapshot(id);
      } else if (!IsError(st.error(), errSessionStreamWriteFailed)) {
        send(ordered_json{{"type", "error"},
                          {"sessionId", id},
                          {"data", sessionStreamReadErrorInfo(st.error())}});
      }
      return true;
    }
    if (type == "subscribe") {
      auto list = m.find("subscriptions");
      if (list == m.end() || !list->is_array()) return true;
      for (const auto& s : *list) {
        // Malformed items are passed over and the remaining ones still take effect.
        if (!s.is_object()) continue;
        std::string id = stringMember(s, "sessionId");
        if (id.empty()) continue;
        auto c = s.find("cursor");
        subscribe(id, c != s.end() ? sessionStreamCursorFromJSON(*c) : sessionStreamCursor{});
      }
      return true;
    }
    if (type == "unsubscribe") {
      auto list = m.find("sessionIds");
      if (list == m.end() || !list->is_array()) return true;
      for (const auto& id : *list) {
        if (id.is_string()) cancel(id.get<std::string>());
      }
      return true;
    }
    send(ordered_json{{"type", "error"}, {"error", "unknown websocket message type"}});
    return true;
  }

  // Does nothing for an id that is not followed. The entry is taken out under mu but cancelled
  // after the unlock, so the broker is not called with the mutex held.
  void cancel(const std::string& id) {
    std::shared_ptr<runWSSubscription> old;
    {
      std::lock_guard lock(mu);
      auto it = subs.find(id);
      if (it == subs.end()) return;
      old = it->second;
      subs.erase(it);
    }
    old->sub->Cancel();
  }

  // Sends the stored records after the cursor from the worker thread. A session that is found but
  // has no work dir is reported as not found.
  Status replay(const std::string& id, sessionStreamCursor cursor) {
    auto found = server->findSessionWorkDir(id);
    if (!found) return Fail(found.error());
    if (!found->second) return Fail(ErrSessionNotFound);
    return replaySessionRecords(
        *server, id, cursor, true,
        [&](const sessionStreamRecord& rec, const sessionStreamCursor&) {
          switch (rec.kind) {
            case sessionStreamRecord::Kind::kTranscript:
              return send(runWebSocketEventJSON(
                  id, "", "transcript", "transcript", rec.Seq,
                  ordered_json{{"type", "message"}, {"message", rec.Payload}}));
            case sessionStreamRecord::Kind::kRunEvent:
              return send(
                  runWebSocketEventJSON(id, rec.RunID, "run", rec.EventType, rec.Seq, rec.Payload));
            case sessionStreamRecord::Kind::kCapabilityEvent:
              return send(runWebSocketEventJSON(id, rec.RunID, "capability", rec.EventType, rec.Seq,
                                                rec.Payload));
          }
          return false;
        },
        [this] {
          // Holds the replay back while more than 4u << 20 (4194304) is queued, so a slow client
          // does not make the whole history pile up in memory. The Done check frees the worker
          // when the client has gone.
          while (httpserver::StreamQueued(*stream) > (4u << 20) && !stream->Done().IsDone()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        });
  }

  // Sends the session's current runtime state, or nothing if it cannot be read.
  void snapshot(const std::string& id) {
    auto s = server->GetSessionRuntime(id);
    if (!s) return;
    std::string run_id = s->ActiveRun ? s->ActiveRun->RunID : "";
    send(runWebSocketEventJSON(id, run_id, "runtime", "runtime_event", 0, ordered_json(*s)));
  }

  void subscribe(const std::string& id, const sessionStreamCursor& cursor) {
    auto found = server->findSessionWorkDir(id);
    if (!found) {
      send(ordered_json{
          {"type", "error"}, {"sessionId", id}, {"data", "session not found or access denied"}});
      return;
    }
    // A repeated subscribe replaces the earlier subscription, so events are not delivered twice.
    cancel(id);
    auto entry = std::make_shared<runWSSubscription>();
    auto b = server->getEventBroker();
    // Subscribing comes before the replay so that events published meanwhile wait in the
    // subscription instead of falling between the two.
    entry->sub = b->SubscribeWithResync(id);
    // Read after subscribing. If event 41 arrives in between, startSeq is 41: the live copy of 41
    // is skipped and left to the replay, and 42 is the first one forwarded.
    entry->startSeq = b->CurrentSeq(id);
    {
      std::lock_guard lock(mu);
      // Stored before the replay so that closeAll can cancel it if the connection ends meanwhile.
      subs[id] = entry;
    }
    // Without a work dir there is nothing to replay, but live events are still followed.
    if (found->second) {
      Status st = replay(id, cursor);
      if (!st) {
        cancel(id);
        if (!IsError(st.error(), errSessionStreamWriteFailed)) {
          send(ordered_json{{"type", "error"},
                            {"sessionId", id},
                            {"data", sessionStreamReadErrorInfo(st.error())}});
        }
        return;
      }
      snapshot(id);
    }
    startForwarding(id, entry);
    send(ordered_json{{"type", "subscribed"}, {"sessionId", id}});
  }

  // Live events that waited during the replay follow it; from here on the strand forwards.
  void startForwarding(const std::string& id, const std::shared_ptr<runWSSubscription>& entry) {
    // The subscription stores this callback, so a strong pointer to the entry would form a cycle
    // and neither would be freed.
    std::weak_ptr<runWSConn> weak_conn = weak_from_this();
    std::weak_ptr<runWSSubscription> weak_entry = entry;
    auto post_drain = [weak_conn, weak_entry, id] {
      auto c = weak_conn.lock();
      auto e = weak_entry.lock();
      // If ten events arrive before the drain runs, the first wake-up posts it and the other nine
      // return here.
      if (!c || !e || e->drainPosted.exchange(true)) return;
      httpserver::StreamEvery(*c->stream, kSessionStreamGather, [c, e, id] {
        // Cleared before forwarding, so an event that arrives while the queue is being emptied
        // posts a new drain rather than going unnoticed.
        e->drainPosted = false;
        c->forward(id, *e);
        return false;
      });
    };
    entry->sub->SetWake(post_drain);
    // Events that queued up before SetWake triggered no callback, so the first drain is posted by
    // hand.
    post_drain();
  }

  // Strand.
  void forward(const std::string& id, runWSSubscription& e) {
    while (auto ev = e.sub->TryRecv()) {
      if (e.startSeq > 0 && ev->Seq <= e.startSeq) continue;
      // The same text for every connection that follows the session: encoded once.
      const std::string& text = broker::EncodedEvent(
          ev, broker::WireForm::kRunSocket, [&id](const broker::BrokerEvent& b) {
            // The encoded text is shared between connections, so it may depend only on the event
            // and the session id, not on anything of this client.
            return WriteJSON(runWebSocketEventJSON(id, b.RunID, b.Stream, b.Event, b.Seq, b.Data));
          });
      if (!stream->Send(text)) return;
    }
    // Dropped by the broker for falling behind: the client reconnects with its cursors.
    if (e.sub->Resynced()) stream->Close();
  }

  // The map is swapped out under mu and the subscriptions are cancelled after the unlock; a later
  // cancel for the same id finds nothing.
  void closeAll() {
    std::map<std::string, std::shared_ptr<runWSSubscription>> all;
    {
      std::lock_guard lock(mu);
      all.swap(subs);
    }
    for (auto& [id, e] : all) e->sub->Cancel();
  }
};

}  // namespace

// The handler keeps a reference to srv, which must outlive it and its connections. The origin is
// checked before the upgrade, so a refused client gets an ordinary 403 response.
httpserver::Handler RunWebSocketHandler(Server& srv) {
  return [&srv](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    if (!httpserver::IsWebSocketUpgrade(r)) {
      return writeError(w, 400, "websocket upgrade required", "invalid_request_error");
    }
    auto cfg = srv.Config();
    if (!runWebSocketOriginAllowed(r, srv.authConfig(),
                                   cfg ? cfg->cors.allowOrigins : std::vector<std::string>{})) {
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(403);
      w.Write("Forbidden\n");
      return;
    }
    auto stream = httpserver::UpgradeWebSocket(w, r, kRunWebSocketMaxMessage);
    if (!stream) return writeError(w, 500, "websocket is not supported", "server_error");
    auto conn = std::make_shared<runWSConn>();
    conn->server = &srv;
    conn->stream = stream;
    // Weak because the connection owns the onGone registration; a strong pointer in that callback
    // would have the connection hold itself.
    std::weak_ptr<runWSConn> weak = conn;
    // The connection's state lives as long as its reader: the strand holds it.
    stream->OnData([conn](std::string_view msg) { conn->receive(msg); });
    conn->onGone = stream->Done().OnCancel([weak] {
      if (auto c = weak.lock()) c->closeAll();
    });
  };
}

}  // namespace quarn::serve::openaiapi
