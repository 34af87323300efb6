// The server's bookkeeping of decisions (approvals and questions): the in-memory service of
// each session, the durable records in the session's run events, clearing at close,
// rehydration at open, re-sending to an editor that loads an open session again, and the
// deadline notices.
#include <thread>

#include "internal/acp/server/failure.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/acp/server/update_stream.hpp"
#include "internal/agentruntime/execution/decision.hpp"
#include "internal/agentruntime/execution/decision_records.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/execution_link.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::acp::server {

namespace execution = agentruntime::execution;
using namespace std::chrono_literals;

namespace {

// The production clock. Code that waits takes a decisionClock, so both the time and the sleeping
// can be replaced together.
class systemClock final : public decisionClock {
 public:
  Time Now() override { return Time::Now(); }
  // Returns true when the full duration passed and false when stop was cancelled first, so callers
  // treat false as the order to quit without sending anything.
  bool Sleep(const Context& stop, std::chrono::nanoseconds d) override {
    return !stop.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(d));
  }
};

// Upper bound on the delay before the first deadline notice, counted from the start of the wait;
// scheduleDecisionDeadline shortens it to half the timeout for short waits.
constexpr auto kDeadlineLead = 60s;
// How long before the timeout the second notice is due.
constexpr auto kDeadlineFinal = 60s;

}  // namespace

std::shared_ptr<decisionClock> SystemDecisionClock() { return std::make_shared<systemClock>(); }

// Leaving the queue is tied to the lifetime of the Turn. A default-made Turn, which Enter returns
// after a cancelled wait, has no owner and so removes nothing.
decisionTurns::Turn::~Turn() {
  if (owner_) owner_->leave(ticket_);
}

// First come, first served: each caller appends a ticket and waits until it is at the front. The
// ticket stays queued while the returned Turn lives, which is what holds the others back. If ctx
// ends first, the ticket is withdrawn and an empty Turn comes back, so callers must check what
// they got.
decisionTurns::Turn decisionTurns::Enter(const Context& ctx) {
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_++;
  queue_.push_back(ticket);
  lock.unlock();
  // Registered with the lock released, because the callback takes mu_ itself and would deadlock if
  // it ran at once for a context that is already cancelled.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  lock.lock();
  // front() is valid here because this caller's own ticket stays in the queue until it is erased
  // below or by leave.
  cv_.wait(lock, [&] { return queue_.front() == ticket || ctx.IsDone(); });
  // Being at the front wins over cancellation: if both hold at wake-up, the caller still gets the
  // turn and has to look at ctx itself.
  const bool mine = queue_.front() == ticket;
  if (!mine) {
    // Tickets can be withdrawn from the middle. With 4, 5, 6 queued and 5 cancelled, 6 comes
    // directly after 4.
    std::erase(queue_, ticket);
    cv_.notify_all();
  }
  // The wake registration goes away after the lock: its callback may be waiting for it.
  lock.unlock();
  wake.Release();
  return mine ? Turn(this, ticket) : Turn();
}

void decisionTurns::leave(uint64_t ticket) {
  std::lock_guard lock(mu_);
  std::erase(queue_, ticket);
  // Wakes every waiter, since they share one condition variable and just the one whose ticket is
  // now in front may go on.
  cv_.notify_all();
}

// Counts the holder of the current turn as well as those waiting.
size_t decisionTurns::size() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// A zero or negative setting means the default of five minutes, not an endless wait.
std::chrono::nanoseconds server::permissionWait() const {
  return permissionTimeout.count() > 0 ? permissionTimeout : std::chrono::nanoseconds(300s);
}

std::chrono::nanoseconds server::questionWait() const {
  return questionTimeout.count() > 0 ? questionTimeout : std::chrono::nanoseconds(300s);
}

// The prompt ID stands in until the run has an ID of its own. Returns an empty string for an
// unknown session, which makes the persisting code skip the record.
std::string server::sessionRunID(std::string_view session_id) {
  auto rec = sessionRuntime(session_id);
  if (!rec) return "";
  std::lock_guard lock(rec->cancelMu);
  return rec->runID.empty() ? rec->promptID : rec->runID;
}

// Creates the session's decision service on first use and adds the request to it. This touches
// memory alone; the durable record is written separately. An empty request ID or an unknown
// session is ignored.
void server::registerDecision(const std::string& session_id, const std::string& request_id,
                              std::string_view kind) {
  if (request_id.empty()) return;
  auto rec = sessionRuntime(session_id);
  if (!rec) return;
  std::shared_ptr<execution::DecisionService> service;
  {
    // Creation and the hand-over to the runtime happen under one lock, so two requests arriving
    // together end up sharing a single service.
    std::lock_guard lock(rec->decisionsMu);
    if (!rec->decisions) {
      rec->decisions = std::make_shared<execution::DecisionService>();
      if (rec->runtime) rec->runtime->SetDecisions(hub::DecisionsOf(rec->decisions));
    }
    service = rec->decisions;
  }
  execution::DecisionRequest request;
  request.ID = request_id;
  // Looked up after decisionsMu is released, because sessionRunID takes cancelMu; the two locks
  // are not nested here.
  request.RunID = sessionRunID(session_id);
  request.SessionID = session_id;
  request.Kind = std::string(kind);
  (void)service->Register(std::move(request));
}

// Settles a request in memory and in the run events. Having nothing to settle (no ID, no session
// or no service) counts as success.
Status server::resolveDecision(const std::string& session_id, const std::string& request_id,
                               std::string_view kind, const std::string& value,
                               std::string_view status) {
  if (request_id.empty()) return Ok();
  auto rec = sessionRuntime(session_id);
  if (!rec) return Ok();
  std::shared_ptr<execution::DecisionService> service;
  {
    std::lock_guard lock(rec->decisionsMu);
    service = rec->decisions;
  }
  if (!service) return Ok();
  // The durable write goes to the service as a callback, so the service controls when it runs and
  // sees its Status. It captures locals by reference and must not outlive this call.
  auto persist = [&](const execution::DecisionRequest&) -> Status {
    return persistDecisionRecordWithDeadline(session_id, sessionRunID(session_id), request_id, kind,
                                             status, value, {{"value", value}}, Time());
  };
  auto [request, resolved] = service->ResolveWith(request_id, kind, status, value, persist);
  return resolved;
}

// Appends one decision event to the run events under the session directory. With no settings, or
// with an empty session, run or request ID, it returns Ok and writes nothing, so Ok does not prove
// that a record exists. Callers that close a decision pass an empty Time as the deadline.
Status server::persistDecisionRecordWithDeadline(const std::string& session_id,
                                                 const std::string& run_id,
                                                 const std::string& request_id,
                                                 std::string_view kind, std::string_view status,
                                                 const std::string& value,
                                                 const ordered_json& payload, Time deadline) {
  const auto settings = catalogSnapshot().settings;
  if (!settings || session_id.empty() || run_id.empty() || request_id.empty()) return Ok();
  // The record says where the policy came from. "acp" remains when there is no open runtime or the
  // resolved policy names no source.
  std::string source = "acp";
  if (auto rec = sessionRuntime(session_id); rec && rec->runtime && !rec->runtime->IsClosed()) {
    std::string configured = rec->runtime->ConfigSnapshot().Mode;
    // The session's own mode goes first; the server's mode fills in when it is empty, and "yolo"
    // is the last fallback.
    auto [policy, err] = rec->runtime->ResolvePolicy(configured.empty() ? mode : configured, "",
                                                     mode.empty() ? "yolo" : mode);
    if (!err && !policy.Resolution.Source.empty()) source = policy.Resolution.Source;
  }
  execution::DecisionEventInput input;
  input.Request.ID = request_id;
  input.Request.RunID = run_id;
  input.Request.SessionID = session_id;
  input.Request.Kind = std::string(kind);
  input.Status = std::string(status);
  input.Value = value;
  input.Payload = payload;
  input.ExpiresAt = deadline;
  input.Source = source;
  execution::SessionRunEventSink sink(settings->GetSessionDir());
  auto recorded = execution::RecordDecisionEvent(&sink, input);
  if (!recorded) return Fail(recorded.error());
  return Ok();
}

// Cancels what the closing session's run still has open: first in memory, then one cancelled
// record per cleared request. It works from the record itself and not from a session ID lookup.
// Failed writes are dropped so that they cannot stop the close.
void server::clearSessionDecisionsForRuntime(const sessionRecordPtr& rec) {
  std::shared_ptr<execution::DecisionService> service;
  {
    std::lock_guard lock(rec->decisionsMu);
    service = rec->decisions;
  }
  if (!service) return;
  std::string run_id;
  {
    std::lock_guard lock(rec->cancelMu);
    run_id = rec->runID.empty() ? rec->promptID : rec->runID;
  }
  for (const auto& cleared : service->ClearRunWithValue(run_id, "")) {
    (void)persistDecisionRecordWithDeadline(
        rec->id, run_id, cleared.ID, cleared.Kind, execution::kDecisionStatusCancelled, "",
        {{"reason", "ACP session closed before the decision was resolved"}}, Time());
  }
}

// Reads the session's decision history from disk. Missing settings or an empty ID give an empty
// list, not an error.
Result<std::vector<execution::DecisionRecord>> server::loadPersistedDecisionRecords(
    const std::string& session_id) {
  const auto settings = catalogSnapshot().settings;
  if (!settings || session_id.empty()) return std::vector<execution::DecisionRecord>{};
  return execution::LoadDecisionRecordsContext(Context::Background(), settings->GetSessionDir(),
                                               session_id);
}

// Sends the open requests again, for an editor that has lost them. A request goes out when it is
// both pending in memory and still open on disk at this moment: memory shows that someone waits,
// disk holds the payload. The first failed write ends the loop and is returned.
Status server::replayPendingDecisionRequests(const std::string& session_id) {
  auto records = loadPersistedDecisionRecords(session_id);
  if (!records) return Fail(records.error());
  auto rec = sessionRuntime(session_id);
  if (!rec) return Ok();
  std::shared_ptr<execution::DecisionService> service;
  {
    std::lock_guard lock(rec->decisionsMu);
    service = rec->decisions;
  }
  if (!service) return Ok();
  std::set<std::string> open;
  for (const auto& d : service->Pending()) open.insert(d.ID);
  for (const auto& [id, record] : execution::ReplayDecisionsAt(*records, clock->Now())) {
    if (!open.contains(id) || record.Payload.empty()) continue;
    auto payload = ParseJSON(record.Payload);
    if (!payload || !payload->is_object()) continue;
    // The slot of the request that still waits stays, so the reply to either copy reaches it.
    pending.Ensure(id);
    std::string method;
    ordered_json params;
    if (record.Kind == execution::kDecisionApproval) {
      // The stored copy has neither kind nor options; the editor needs both to answer.
      params = *payload;
      if (!params.contains("toolCall") || !params["toolCall"].is_object()) continue;
      ordered_json& call = params["toolCall"];
      const std::string tool = call.value("title", "");
      if (!tool.empty()) {
        ordered_json rebuilt = ordered_json::object();
        // Rebuilds the object to put kind directly after title, since ordered_json keeps insertion
        // order and a plain assignment would append a new key at the end.
        for (auto it = call.begin(); it != call.end(); ++it) {
          rebuilt[it.key()] = it.value();
          if (it.key() == "title") rebuilt["kind"] = toolKind(tool);
        }
        call = std::move(rebuilt);
      }
      params["options"] = permissionOptions();
      method = "session/request_permission";
    } else if (record.Kind == execution::kDecisionQuestion) {
      const std::string question = payload->value("question", "");
      const std::string context = payload->value("explanation", "");
      const std::string protocol = payload->value("protocol", "");
      std::vector<std::string> options;
      if (auto it = payload->find("options"); it != payload->end() && it->is_array()) {
        for (const auto& o : *it) {
          if (o.is_string()) options.push_back(o.get<std::string>());
        }
      }
      // The form is used when the question was first asked that way and this editor supports it;
      // otherwise the question goes out through questionProjection.
      if (protocol == "acp-elicitation-form" && supportsElicitationForm()) {
        method = "elicitation/create";
        params = elicitationRequestForQuestion(session_id, question, options, context);
      } else {
        std::tie(method, params) = questionProjection(session_id, question, options, context,
                                                      payload->value("timeoutMs", int64_t{0}), "");
      }
    } else {
      continue;
    }
    // The original request ID serves as the JSON-RPC id, which is how a reply finds the waiting
    // slot.
    if (Status written = w.writeMessage(
            {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
        !written) {
      return written;
    }
  }
  return Ok();
}

// Brings stored decisions in line with what can still be answered after a session is opened.
// Expired ones are recorded as timed out, open ones without an active run as cancelled, and those
// of the active run go back into the service.
Status server::rehydrateSessionDecisions(const sessionRecordPtr& rec) {
  if (!rec || !rec->decisions || !catalogSnapshot().settings) return Ok();
  auto records = loadPersistedDecisionRecords(rec->id);
  if (!records) {
    return Fail(Wrap(records.error(), "load persisted decisions for session " + rec->id));
  }
  // One instant is used for both readings of the records, so a decision cannot lapse between the
  // check here and the one under the lease.
  const Time now = clock->Now();
  const auto expired = execution::ExpiredDecisions(*records, now);
  const auto still = execution::ReplayDecisionsAt(*records, now);
  std::string active_run;
  bool active = false;
  if (rec->execution) std::tie(active_run, active) = rec->execution->Active();
  // The lease is taken just when there is something to close.
  if (!expired.empty() || (!active && !still.empty())) {
    Status closed = withSessionMutationLease(rec->id, [&]() -> Status {
      // Taking the lease may have recovered the run of a dead process, which closes that
      // run's decisions itself: only what is still open under the lease gets a record.
      auto fresh = loadPersistedDecisionRecords(rec->id);
      if (!fresh) {
        return Fail(Wrap(fresh.error(), "load persisted decisions for session " + rec->id));
      }
      const auto lapsed = execution::ExpiredDecisions(*fresh, now);
      const auto open = execution::ReplayDecisionsAt(*fresh, now);
      for (const auto& d : lapsed) {
        // Recorded under the run that asked, d.RunID, which need not be the run active now.
        Status s = persistDecisionRecordWithDeadline(
            rec->id, d.RunID, d.ID, d.Kind, execution::kDecisionStatusTimedOut, "",
            {{"reason", "decision expired while session was offline"}}, Time());
        if (!s) return Fail(Wrap(s.error(), "terminalize expired decision " + d.ID));
      }
      // With an active run the open decisions are left alone, as their answers can still reach it.
      if (!active) {
        for (const auto& [id, d] : open) {
          Status s = persistDecisionRecordWithDeadline(
              rec->id, d.RunID, d.ID, d.Kind, execution::kDecisionStatusCancelled, "",
              {{"reason", "decision execution was not recoverable after session restore"}}, Time());
          if (!s) return Fail(Wrap(s.error(), "terminalize unrecoverable decision " + id));
        }
      }
      return Ok();
    });
    if (!closed) return closed;
  }
  if (active) {
    std::vector<execution::DecisionRecord> mine;
    for (const auto& [id, d] : still) {
      // Open decisions of other runs are not reopened, because the active run does not wait for
      // them.
      if (d.RunID == active_run) mine.push_back(d);
    }
    auto [reopened, err] = rec->decisions->Rehydrate(mine);
    if (!err) return err;
  }
  return Ok();
}

// Starts a thread that sends up to two notices and returns the function that stops it. The caller
// must call that function before the server goes away: the thread uses this, and destroying a
// std::thread that was not joined ends the process.
stopFunc server::scheduleDecisionDeadline(const std::string& session_id,
                                          const std::string& request_id, std::string_view kind,
                                          std::chrono::nanoseconds timeout, Time deadline) {
  // For a 300s timeout the lead is 60s, so notices go out at 60s and 240s. For 80s it is 40s, and
  // since 80 - 60 = 20 is not later than 40 there is no second one.
  const std::chrono::nanoseconds lead =
      std::min<std::chrono::nanoseconds>(kDeadlineLead, timeout / 2);
  if (timeout.count() <= 0 || lead.count() <= 0) return [] {};
  auto [stop_ctx, stop] = Context::WithCancel(Context::Background());
  auto clk = clock;
  std::string k(kind);
  auto thread = std::make_shared<std::thread>(
      [this, clk, stop_ctx, lead, timeout, deadline, session_id, request_id, k] {
        if (!clk->Sleep(stop_ctx, lead)) return;
        emitDecisionDeadline(session_id, request_id, k, deadline);
        const std::chrono::nanoseconds final_at = timeout - kDeadlineFinal;
        if (lead < final_at) {
          if (!clk->Sleep(stop_ctx, final_at - lead)) return;
          emitDecisionDeadline(session_id, request_id, k, deadline);
        }
      });
  auto once = std::make_shared<std::once_flag>();
  // Copies of the returned function share the flag, so repeated calls join once. The join means no
  // notice follows after it returns; it must not be called from the notice thread, which would
  // wait for itself.
  return [stop, thread, once] {
    std::call_once(*once, [&] {
      stop();
      if (thread->joinable()) thread->join();
    });
  };
}

// Sent as a notification without an id, so no reply is expected and a failed write is ignored.
void server::emitDecisionDeadline(const std::string& session_id, const std::string& request_id,
                                  std::string_view kind, Time deadline) {
  const auto left = deadline - clock->Now();
  // Measured from the clock at sending time and not from the planned sleep, then held at zero once
  // the deadline has passed.
  const int64_t remaining =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  (void)w.writeMessage({{"jsonrpc", "2.0"},
                        {"method", "_quarn/session_event"},
                        {"params",
                         {{"sessionId", session_id},
                          {"event", "decision_deadline"},
                          {"requestId", request_id},
                          {"kind", std::string(kind)},
                          {"deadline", FormatRFC3339Nano(deadline.UTC())},
                          {"remainingMs", remaining}}}});
}

}  // namespace quarn::acp::server
