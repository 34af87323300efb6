/*
 * Keeps what a live session knows about its use and its one active run. A run enters through
 * beginRunBookkeeping, gets its agent and cancel function from attachRunAgent, may pass through
 * "terminalizing" or "cancelling", and leaves through finishRun, which the observer set by
 * ensureExecution calls at the end. Open approvals and questions are kept beside it, keyed by
 * their own ids and tied to the run by RunID. The cancel function and the decision service are
 * called only after approvalMu_ is released.
 */
#include "internal/serve/openaiapi/api_session.hpp"

#include "internal/agent/agent.hpp"
#include "internal/agentruntime/execution/decision.hpp"
#include "internal/agentruntime/execution/inspection.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi {

namespace execution = agentruntime::execution;

void APISession::Touch() { TouchAt(Time::Now()); }

void APISession::TouchAt(Time t) {
  std::unique_lock lock(lastUsedMu_);
  lastUsed_ = t;
}

Time APISession::lastUsedAt() const {
  std::shared_lock lock(lastUsedMu_);
  return lastUsed_;
}

void APISession::pin() {
  std::unique_lock lock(runMu_);
  ++uses_;
}

// The count stops at zero. Without that, a surplus unpin would leave -1, and the next pin would
// bring it to 0, so a session in use would look idle.
void APISession::unpin() {
  std::unique_lock lock(runMu_);
  if (uses_ > 0) --uses_;
}

bool APISession::isInUse() const {
  std::shared_lock lock(runMu_);
  return uses_ > 0;
}

int64_t APISession::uses() const {
  std::shared_lock lock(runMu_);
  return uses_;
}

void APISession::SetRunning(bool running) {
  std::unique_lock lock(runMu_);
  running_ = running;
}

bool APISession::IsRunning() const {
  std::shared_lock lock(runMu_);
  return running_;
}

// Tries the sources from most to least informed: the sessions database, the execution runtime with
// its run id and state, then the bare running flag.
std::pair<execution::SessionExecutionSnapshot, Status> APISession::inspectExecution() const {
  // Without a manager the directory is empty, which leads to the in-process view below.
  std::string session_dir = Manager ? Manager->GetSessionDir() : "";
  if (!TrimSpace(session_dir).empty() && !ID.empty()) {
    auto [snapshot, st] = execution::InspectSessionExecution(session_dir, ID);
    // The error travels with a snapshot that still names the session, so a caller can show the row
    // despite the failure.
    if (!st) {
      execution::SessionExecutionSnapshot only_id;
      only_id.SessionID = ID;
      return {only_id, st};
    }
    return {snapshot, Ok()};
  }
  if (auto rt = executionRuntime()) {
    auto [run_id, active] = rt->Active();
    if (active) {
      return {execution::InspectLocalSessionExecution(ID, true, true, run_id, rt->State(), false),
              Ok()};
    }
  }
  if (IsRunning()) {
    return {execution::InspectLocalSessionExecution(ID, true, false, "", "", true), Ok()};
  }
  return {execution::InspectLocalSessionExecution(ID, !ID.empty(), false, "", "", false), Ok()};
}

std::shared_ptr<execution::ExecutionRuntime> APISession::ensureExecution() {
  // The exclusive lock covers both the check and the creation, so two first callers end up with
  // the same runtime.
  std::unique_lock lock(executionMu_);
  if (!execution_) execution_ = std::make_shared<execution::ExecutionRuntime>();
  // Weak on purpose: the session owns the runtime and the runtime holds the observer, so a shared
  // pointer here would form a cycle that keeps both alive. If the session is already gone, the
  // observer does nothing.
  std::weak_ptr<APISession> self = weak_from_this();
  execution_->SetTerminalObserver([self](const std::string& run_id, const execution::RunState&) {
    if (auto s = self.lock()) {
      s->finishRun(run_id);
      s->clearDurableRun(run_id);
    }
  });
  return execution_;
}

std::shared_ptr<execution::ExecutionRuntime> APISession::executionRuntime() const {
  std::shared_lock lock(executionMu_);
  return execution_;
}

void APISession::markDurableRun(const std::string& run_id) {
  // An empty id never enters the set, which matches isDurableRun answering false for it.
  if (run_id.empty()) return;
  std::lock_guard lock(approvalMu_);
  durableRuns_.insert(run_id);
}

bool APISession::isDurableRun(const std::string& run_id) const {
  if (run_id.empty()) return false;
  std::lock_guard lock(approvalMu_);
  return durableRuns_.contains(run_id);
}

void APISession::clearDurableRun(const std::string& run_id) {
  if (run_id.empty()) return;
  std::lock_guard lock(approvalMu_);
  durableRuns_.erase(run_id);
}

void APISession::beginRunBookkeeping(const std::string& run_id) {
  {
    std::lock_guard lock(approvalMu_);
    activeRunID_ = run_id;
    activeRunStatus_ = "running";
    // Agent and cancel function start empty, so nothing left from the previous run can be reached
    // through the new one. Until attachRunAgent succeeds, cancelActiveRun returns false.
    activeRunAgent_.reset();
    runCancel_ = CancelFunc();
  }
  SetRunning(true);
}

bool APISession::attachRunAgent(const std::string& run_id, std::shared_ptr<agent::Agent> agent,
                                CancelFunc cancel) {
  std::lock_guard lock(approvalMu_);
  // Refuses a late attach. If markRunCancelling came first, the status is "cancelling", the call
  // returns false and neither agent nor cancel function is kept.
  if (run_id != activeRunID_ || activeRunStatus_ != "running") return false;
  // Copied here because the parameter is moved into the runtime two lines below.
  activeRunAgent_ = agent;
  runCancel_ = std::move(cancel);
  if (auto rt = executionRuntime()) rt->SetAgent(std::move(agent));
  return true;
}

void APISession::markRunTerminalizing(const std::string& run_id) {
  std::lock_guard lock(approvalMu_);
  // Moves on only from "running", so a run already marked "cancelling" keeps that status;
  // markRunCancelling, in contrast, also replaces "terminalizing".
  if (run_id == activeRunID_ && activeRunStatus_ == "running") activeRunStatus_ = "terminalizing";
}

void APISession::markRunCancelling(const std::string& run_id) {
  std::lock_guard lock(approvalMu_);
  // With no active run the stored id is empty, so without the first test an empty run_id would
  // match and set a status that belongs to no run.
  if (!run_id.empty() && run_id == activeRunID_) activeRunStatus_ = "cancelling";
}

void APISession::finishRun(const std::string& run_id) {
  {
    std::lock_guard lock(approvalMu_);
    if (run_id == activeRunID_) {
      activeRunID_.clear();
      activeRunStatus_.clear();
      activeRunAgent_.reset();
      runCancel_ = CancelFunc();
    }
  }
  SetRunning(false);
}

std::string APISession::ActiveRunID() const {
  std::lock_guard lock(approvalMu_);
  return activeRunID_;
}

std::string APISession::ActiveRunStatus() const {
  std::lock_guard lock(approvalMu_);
  return activeRunStatus_;
}

bool APISession::cancelActiveRun(const Error& cause) {
  CancelFunc cancel;
  {
    std::lock_guard lock(approvalMu_);
    // Copied out so that Cancel runs without the lock. Whatever it triggers may come back into
    // finishRun, which takes this non-recursive mutex and would deadlock.
    cancel = runCancel_;
  }
  if (!cancel) return false;
  cancel.Cancel(cause);
  return true;
}

void APISession::addPendingApproval(const std::string& id, PendingDecisionEntry entry) {
  std::lock_guard lock(approvalMu_);
  // A second entry with the same id replaces the first.
  pendingApprovals_[id] = std::move(entry);
}

void APISession::addPendingQuestion(const std::string& id, PendingDecisionEntry entry) {
  std::lock_guard lock(approvalMu_);
  pendingQuestions_[id] = std::move(entry);
}

// The result counts entries removed from the two maps, not answers given by the service: one
// approval and two questions of the run give 3.
size_t APISession::clearPendingForRun(const std::string& run_id, const std::string& value) {
  size_t dropped = 0;
  {
    std::lock_guard lock(approvalMu_);
    for (auto* pending : {&pendingApprovals_, &pendingQuestions_}) {
      std::erase_if(*pending, [&](const auto& kv) {
        bool match = kv.second.RunID == run_id;
        dropped += match ? 1 : 0;
        return match;
      });
    }
  }
  if (Decisions && !run_id.empty()) Decisions->ClearRunWithValue(run_id, value);
  return dropped;
}

std::pair<std::vector<ordered_json>, std::vector<ordered_json>> APISession::pendingForActiveRun()
    const {
  std::pair<std::vector<ordered_json>, std::vector<ordered_json>> out;
  std::lock_guard lock(approvalMu_);
  // Without this return, entries whose RunID is empty would match the empty active id.
  if (activeRunID_.empty()) return out;
  for (const auto& [id, p] : pendingApprovals_) {
    // Entries of other runs stay in the map and are merely left out. The requests come out in id
    // order, because the map is sorted by id.
    if (p.RunID == activeRunID_) out.first.push_back(p.Request);
  }
  for (const auto& [id, p] : pendingQuestions_) {
    if (p.RunID == activeRunID_) out.second.push_back(p.Request);
  }
  return out;
}

}  // namespace quarn::serve::openaiapi
