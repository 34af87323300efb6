// Agent questions over HTTP and the durable decision events that approvals and questions share.
#include "internal/agent/agent.hpp"
#include "internal/agentruntime/execution/decision.hpp"
#include "internal/agentruntime/execution/decision_records.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/execution_link.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::openaiapi {

namespace execution = agentruntime::execution;

// Carries an agent's question to the clients and the answer back, and writes approvals and
// questions as durable decision events. registerSessionQuestion keeps the question in the
// session's pendingQuestions_, binds its decision to the agent and publishes it;
// resolveSessionQuestion checks that entry, resolves the decision while recording it, then removes
// the entry and resumes the run. Both depend on the session's active run and share its state under
// approvalMu_, which they release before recording and publishing. Open questions can also be
// rebuilt from the stored records alone.
void to_json(ordered_json& j, const SessionQuestionRequest& r) {
  j = ordered_json::object();
  j["questionId"] = r.QuestionID;
  j["sessionId"] = r.SessionID;
  if (!r.RunID.empty()) j["runId"] = r.RunID;
  j["question"] = r.Question;
  if (!r.Options.empty()) j["options"] = r.Options;
  if (!r.Context.empty()) j["context"] = r.Context;
  if (!r.Timestamp.empty()) j["timestamp"] = r.Timestamp;
}

// Missing and null members read as empty text, so {} is accepted and callers that need an id must
// test for it. A member of the wrong type gives false and may leave out partly filled. Options
// that are not strings are dropped one by one.
bool readQuestionRequest(const ordered_json& j, SessionQuestionRequest& out) {
  if (!j.is_object()) return false;
  // A member of another type (a resolution record's nested "question") is no request.
  auto text = [&j](const char* key, std::string& dst) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      dst.clear();
      return true;
    }
    // This is what tells the two payload shapes apart: a request has "question" as text, while a
    // resolution's payload has an object there and is refused.
    if (!it->is_string()) return false;
    dst = it->get<std::string>();
    return true;
  };
  if (!text("questionId", out.QuestionID) || !text("sessionId", out.SessionID) ||
      !text("runId", out.RunID) || !text("question", out.Question) ||
      !text("context", out.Context) || !text("timestamp", out.Timestamp)) {
    return false;
  }
  // Cleared first because out may be reused; options that are absent or no array leave the list
  // empty.
  out.Options.clear();
  if (auto it = j.find("options"); it != j.end() && it->is_array()) {
    for (const auto& o : *it) {
      if (o.is_string()) out.Options.push_back(o.get<std::string>());
    }
  }
  return true;
}

// The status is written even when empty, but an empty answer is left out, so a reader has to take
// a missing "answer" as an empty one.
void to_json(ordered_json& j, const SessionQuestionResolution& r) {
  j = ordered_json::object();
  j["questionId"] = r.QuestionID;
  j["sessionId"] = r.SessionID;
  if (!r.RunID.empty()) j["runId"] = r.RunID;
  if (!r.Answer.empty()) j["answer"] = r.Answer;
  j["status"] = r.Status;
  if (!r.Message.empty()) j["message"] = r.Message;
}

// ---- decision persistence ----

Time Server::decisionDeadline() const {
  // With a timeout of 300 the deadline is five minutes from now. Without a config, or with a
  // timeout of zero or less, it is the zero Time.
  auto cfg = Config();
  if (!cfg || cfg->requestTimeoutSeconds <= 0) return Time();
  return Time::Now().Add(std::chrono::seconds(cfg->requestTimeoutSeconds));
}

// A null resolution makes a request record with the expiry; otherwise a resolution record is made
// and expiry is not used. Without a session nothing is recorded and the result is Ok, so callers
// can't tell that case from a written event.
Status Server::recordDecisionEventWithDeadline(
    const APISessionPtr& session, const execution::DecisionResolution* resolution,
    const std::string& event_type, const std::string& status, const std::string& source_hint,
    const execution::DecisionRequest& request, const std::string& mode, const ordered_json& payload,
    Time expiry) {
  if (!session) return Ok();
  auto record = resolution
                    ? execution::NewDecisionResolutionRecord(request, *resolution, payload)
                    : execution::NewDecisionRequestRecordWithDeadline(request, payload, expiry);
  if (!record) return Fail(record.error());
  // Starts from the record's own fields; the payload is added to them below and replaces a field
  // of the same name.
  ordered_json data = execution::DecisionEventFields(*record, payload);
  if (request.Kind == execution::kDecisionApproval ||
      request.Kind == execution::kDecisionQuestion) {
    std::string requested = request.Kind + "_requested";
    // A request event nests its payload whole under the kind's name. Another event has its
    // payload's members spread over the top level, so {"question": ..., "resolution": ...} becomes
    // two members of data.
    if (event_type == requested) {
      // The payload goes through text and back before its members are copied; if it does not come
      // back as an object, data keeps only the record's fields.
      data[request.Kind] = payload;
    } else if (auto reread = ParseJSON(WriteJSON(payload)); reread && reread->is_object()) {
      for (const auto& [k, v] : reread->items()) data[k] = v;
    }
  }
  return recordSessionRunEvent(session, request.RunID, event_type, status, std::move(data),
                               source_hint, "", mode);
}

Status Server::recordSessionApprovalRequest(const APISessionPtr& session,
                                            const SessionApprovalRequest& request) {
  execution::DecisionRequest d{request.ApprovalID,
                               request.RunID,
                               request.SessionID,
                               std::string(execution::kDecisionApproval),
                               {}};
  // The null resolution selects a request record, and the deadline is worked out now, at the time
  // of asking.
  return recordDecisionEventWithDeadline(session, nullptr, "approval_requested", "pending",
                                         "approval", d, request.Mode, request, decisionDeadline());
}

Status Server::recordSessionApprovalResolution(const APISessionPtr& session,
                                               const SessionApprovalResolution& resolution,
                                               const SessionApprovalRequest& request) {
  if (!session) return Ok();
  // The ids of the request win; the resolution's are used where the request has none.
  execution::DecisionRequest d{
      request.ApprovalID.empty() ? resolution.ApprovalID : request.ApprovalID,
      request.RunID,
      request.SessionID.empty() ? resolution.SessionID : request.SessionID,
      std::string(execution::kDecisionApproval),
      {}};
  // Takes the id already settled in d, so that request and resolution name the same decision.
  execution::DecisionResolution r{d.ID, d.Kind, resolution.Status, resolution.Action};
  ordered_json payload = {{"approval", request}, {"resolution", resolution}};
  // A resolution has no deadline, hence the zero Time.
  return recordDecisionEventWithDeadline(session, &r, "approval_resolved", resolution.Status,
                                         "approval", d, request.Mode, payload, Time());
}

Status Server::recordSessionQuestionRequest(const APISessionPtr& session,
                                            const SessionQuestionRequest& request) {
  execution::DecisionRequest d{request.QuestionID,
                               request.RunID,
                               request.SessionID,
                               std::string(execution::kDecisionQuestion),
                               {}};
  return recordDecisionEventWithDeadline(session, nullptr, "question_requested", "pending",
                                         "question", d, "", request, decisionDeadline());
}

Status Server::recordSessionQuestionResolution(const APISessionPtr& session,
                                               const SessionQuestionResolution& resolution,
                                               const SessionQuestionRequest& request) {
  if (!session) return Ok();
  // Unlike an approval, a question also falls back to the resolution's run id, so the event can be
  // filed under a run when the request carries none.
  execution::DecisionRequest d{
      request.QuestionID.empty() ? resolution.QuestionID : request.QuestionID,
      request.RunID.empty() ? resolution.RunID : request.RunID,
      request.SessionID.empty() ? resolution.SessionID : request.SessionID,
      std::string(execution::kDecisionQuestion),
      {}};
  execution::DecisionResolution r{d.ID, d.Kind, resolution.Status, resolution.Answer};
  ordered_json payload = {{"question", request}, {"resolution", resolution}};
  return recordDecisionEventWithDeadline(session, &r, "question_resolved", resolution.Status,
                                         "question", d, "", payload, Time());
}

// The caller must hold the session's approvalMu_, since session->Decisions is read and set here
// without a lock. Calling it again for a request that is still pending changes nothing, which lets
// both registering and resolving go through it.
Result<std::shared_ptr<execution::DecisionService>> Server::ensureSessionDecisionLocked(
    const APISessionPtr& session, const execution::DecisionRequest& request) {
  if (!session) return Fail("session is nil");
  if (!session->Decisions) {
    session->Decisions = std::make_shared<execution::DecisionService>();
    // The runtime is linked once, when the service is made, so both work on the same set of
    // decisions.
    if (session->Runtime) {
      session->Runtime->SetDecisions(agentruntime::session::DecisionsOf(session->Decisions));
    }
  }
  for (const auto& p : session->Decisions->Pending()) {
    // An id may stand for one request only: "q1" pending for run r1 is accepted again for r1, but
    // asked for with run r2 it fails rather than resolving the wrong run's decision.
    if (p.ID != request.ID) continue;
    if (p.RunID == request.RunID && p.SessionID == request.SessionID && p.Kind == request.Kind) {
      return session->Decisions;
    }
    return Fail(Sprintf("decision %q does not match the pending session request", request.ID));
  }
  QUARN_TRY(session->Decisions->Register(request));
  return session->Decisions;
}

// Maps decision id to kind for one run; a null session, an empty run id or a session without
// decisions gives an empty map.
std::map<std::string, std::string> Server::pendingDecisionIDsForRun(const APISessionPtr& session,
                                                                    const std::string& run_id) {
  std::map<std::string, std::string> out;
  if (!session || run_id.empty()) return out;
  std::shared_ptr<execution::DecisionService> decisions;
  {
    std::unique_lock lock(session->approvalMu_);
    // Copying the shared pointer keeps the service alive, so Pending can be called after
    // approvalMu_ is released.
    decisions = session->Decisions;
  }
  if (!decisions) return out;
  for (const auto& p : decisions->Pending()) {
    if (p.RunID == run_id) out[p.ID] = p.Kind;
  }
  return out;
}

// Approvals come first in the pair and questions second. The lock is held throughout, which also
// keeps run_id valid, as it is a reference into the session.
std::pair<std::vector<ordered_json>, std::vector<ordered_json>> Server::pendingRequestsForActiveRun(
    const APISessionPtr& session) {
  std::pair<std::vector<ordered_json>, std::vector<ordered_json>> out;
  if (!session) return out;
  std::unique_lock lock(session->approvalMu_);
  const std::string& run_id = session->activeRunID_;
  if (run_id.empty()) return out;
  std::map<std::string, std::string> pending;
  if (session->Decisions) {
    for (const auto& p : session->Decisions->Pending()) {
      if (p.RunID == run_id) pending[p.ID] = p.Kind;
    }
  }
  // An entry whose decision was answered elsewhere is no longer shown as open.
  auto shown = [&](const std::string& id, std::string_view kind) {
    if (pending.empty()) return true;
    auto it = pending.find(id);
    // The kind has to match too, so an approval is not shown on the strength of a pending question
    // with the same id.
    return it != pending.end() && it->second == kind;
  };
  for (const auto& [id, p] : session->pendingApprovals_) {
    if (p.RunID == run_id && shown(id, execution::kDecisionApproval))
      out.first.push_back(p.Request);
  }
  for (const auto& [id, p] : session->pendingQuestions_) {
    if (p.RunID == run_id && shown(id, execution::kDecisionQuestion))
      out.second.push_back(p.Request);
  }
  return out;
}

// Returns a copy taken under the lock; the active run may have changed by the time the caller uses
// it.
std::string Server::activeRunIDOf(const APISessionPtr& session) {
  if (!session) return "";
  std::unique_lock lock(session->approvalMu_);
  return session->activeRunID_;
}

// Works from the stored decision records, so it needs no live session. A failed load gives an
// empty list, just like a run without questions.
std::vector<ordered_json> Server::recoveredPendingQuestions(const std::string& session_id,
                                                            const std::string& run_id) {
  std::vector<ordered_json> out;
  const std::string dir = SessionDir();
  if (dir.empty() || session_id.empty() || run_id.empty()) return out;
  auto records =
      execution::LoadRunDecisionRecordsContext(Context::Background(), dir, session_id, run_id);
  if (!records) return out;
  std::map<std::string, SessionQuestionRequest> requests;
  // First pass: collects the text of each question by decision id. Resolution records share the
  // kind but fail readQuestionRequest, so they cannot overwrite a request; a second request with
  // the same id can.
  for (const auto& r : *records) {
    if (r.Kind != execution::kDecisionQuestion || r.Payload.empty()) continue;
    auto payload = ParseJSON(r.Payload);
    SessionQuestionRequest q;
    if (payload && readQuestionRequest(*payload, q) && !q.QuestionID.empty()) {
      requests[r.ID] = std::move(q);
    }
  }
  // Second pass: only ids that the replay returns are reported, and one without a readable request
  // is left out, since there would be no text to show.
  for (const auto& [id, record] : execution::ReplayDecisions(*records)) {
    if (record.Kind != execution::kDecisionQuestion) continue;
    if (auto it = requests.find(id); it != requests.end()) out.emplace_back(it->second);
  }
  return out;
}

// ---- questions ----

std::optional<SessionQuestionRequest> Server::registerSessionQuestion(
    const APISessionPtr& session, const std::shared_ptr<agent::Agent>& agent,
    const std::string& run_id, const agent::Event& ev) {
  if (!session || !agent || ev.QuestionID.empty() || run_id.empty()) return std::nullopt;
  const std::string& id = ev.QuestionID;
  SessionQuestionRequest q;
  {
    std::unique_lock lock(session->approvalMu_);
    // The run may have ended or been replaced since the event was sent. The agent then gets an
    // empty answer, so that it is not left waiting for one that nobody can give; the lock is
    // released first so that the agent is not called under it.
    if (session->activeRunID_ != run_id || session->activeRunStatus_ != "running") {
      lock.unlock();
      agent->DeliverQuestionAnswer(id, "");
      return std::nullopt;
    }
    q = {id,
         session->ID,
         run_id,
         ev.QuestionText,
         ev.QuestionOptions,
         ev.QuestionContext,
         FormatRFC3339Nano(Time::Now())};
    // The entry stores the request as JSON together with its run id, which resolveSessionQuestion
    // later compares with the active run.
    session->pendingQuestions_[id] = PendingDecisionEntry{run_id, ordered_json(q)};
    auto decisions = ensureSessionDecisionLocked(
        session, {id, run_id, session->ID, std::string(execution::kDecisionQuestion), {}});
    if (!decisions) {
      log::Debug("serve", Sprintf("register question decision %q: %v", id, decisions.error()));
    } else {
      // The binding lives in the session's decision service and must not keep the agent alive. If
      // the agent is gone, the answer is dropped and the callback still reports Ok.
      std::weak_ptr<agent::Agent> weak = agent;
      (void)(*decisions)->Bind(id, [weak, id](const std::string& value) -> Status {
        if (auto a = weak.lock()) a->DeliverQuestionAnswer(id, value);
        return Ok();
      });
    }
  }
  if (auto rt = session->executionRuntime()) (void)rt->WaitForQuestion(run_id);
  publishSessionStreamRecord(session->ID, "question_request", q);
  (void)recordSessionQuestionRequest(session, q);
  getEventBroker()->PublishRawJSON(session->ID, run_id, "question_request", q);
  publishSessionRuntime(session);
  return q;
}

Result<SessionQuestionResolution> Server::ResolveSessionQuestion(
    const std::string& session_id, const std::string& question_id,
    const SessionQuestionResponse& response) {
  return resolveSessionQuestion(session_id, question_id, response.Answer);
}

// Answers a question of a session that is live in the pool; one that exists only on disk counts as
// not found.
Result<SessionQuestionResolution> Server::resolveSessionQuestion(const std::string& session_id,
                                                                 const std::string& question_id,
                                                                 const std::string& answer) {
  if (session_id.empty() || question_id.empty()) return Fail(ErrSessionNotFound);
  auto live = pool().getExact(session_id);
  if (!live || !*live) return Fail(ErrSessionNotFound);
  APISessionPtr session = *live;
  SessionQuestionRequest request;
  SessionQuestionResolution res;
  std::shared_ptr<execution::DecisionService> decisions;
  {
    std::unique_lock lock(session->approvalMu_);
    auto it = session->pendingQuestions_.find(question_id);
    // An entry left over from an earlier run is refused, as is any entry once the active run has
    // stopped running.
    if (it == session->pendingQuestions_.end() || it->second.RunID != session->activeRunID_ ||
        session->activeRunStatus_ != "running") {
      return Fail(Sprintf("question %q is no longer pending", question_id));
    }
    readQuestionRequest(it->second.Request, request);
    // The run id is copied while the lock is held, because the iterator must not be used after it
    // is released.
    res = {question_id, session_id, it->second.RunID, answer, "resolved", ""};
    decisions =
        QUARN_TRY(ensureSessionDecisionLocked(session, {question_id,
                                                        it->second.RunID,
                                                        session->ID,
                                                        std::string(execution::kDecisionQuestion),
                                                        {}}));
  }
  // Called without approvalMu_, as recording the event takes time and the answer may run into
  // other code. The callback lets a failed record be reported as a failed resolution.
  auto [req, st] = decisions->ResolveWith(
      question_id, execution::kDecisionQuestion, execution::kDecisionStatusResolved, answer,
      [&](const execution::DecisionRequest&) -> Status {
        return recordSessionQuestionResolution(session, res, request);
      });
  // On failure the entry stays in pendingQuestions_, the run is not resumed and nothing is
  // published.
  if (!st) return Fail(st.error());
  {
    std::unique_lock lock(session->approvalMu_);
    session->pendingQuestions_.erase(question_id);
  }
  // The counterpart of WaitForQuestion in registerSessionQuestion; it comes after the erase, so
  // the resumed run no longer lists this question.
  if (auto rt = session->executionRuntime()) (void)rt->Resume(res.RunID);
  publishSessionStreamRecord(session->ID, "question_resolved", res);
  getEventBroker()->PublishRawJSON(session->ID, res.RunID, "question_resolved", res);
  return res;
}

}  // namespace quarn::serve::openaiapi
