// The server's operations on single runs: read, cancel, and the once-only end of a web or API
// run; and the run-event sink its sessions' execution runtimes record through.
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/serve/openaiapi/run_executor.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::openaiapi {

Result<quarn::session::SessionRun> Server::GetRun(const std::string& run_id) {
  std::string dir = SessionDir();
  if (dir.empty() || run_id.empty()) return Fail(ErrSessionNotFound);
  // A failed read passes its own error on; only a read that succeeds without finding a row becomes
  // "session not found".
  auto row = QUARN_TRY(quarn::session::GetSessionRunContext(Context::Background(), dir, run_id));
  if (!row) return Fail(ErrSessionNotFound);
  return *row;
}

// Stops the run through its session, with the run id as the expected run, so that a different run
// the session has started since is not stopped in its place.
Status Server::CancelRun(const std::string& run_id) {
  auto row = QUARN_TRY(GetRun(run_id));
  auto [result, st] = requestSessionStop(Context::Background(), row.SessionID, run_id);
  if (!st) return st;
  const std::string& code = result.Code;
  if (code == "stop_accepted" || code == "recovery_started" || code == "remote_stop_accepted") {
    return Ok();
  }
  // The row exists here, yet the caller gets the same error as for an unknown run id.
  if (code == "no_active_run" || code == "session_run_target_changed") {
    return Fail(ErrSessionNotFound);
  }
  if (code == "session_run_owned_elsewhere") return Fail("run is owned by another process");
  return Fail(Sprintf("run cancellation rejected: %s", code));
}

void Server::FinalizeRun(const APISessionPtr& session, const std::string& run_id,
                         const std::string& status, const std::string& error_text) {
  if (!session || run_id.empty()) return;
  std::string dir = SessionDir();
  // An empty directory, a failed read and a missing row all give nullopt.
  auto read_row = [&]() -> std::optional<quarn::session::SessionRun> {
    if (dir.empty()) return std::nullopt;
    auto row = quarn::session::GetSessionRunContext(Context::Background(), dir, run_id);
    if (!row || !*row) return std::nullopt;
    return **row;
  };
  // A row that has already ended marks the run durable, so that finalizeRunInternal skips the run
  // manager's Finish and leaves the stored outcome alone.
  if (!session->isDurableRun(run_id)) {
    if (auto row = read_row(); row && !isActiveRunStatus(row->Status)) {
      session->markDurableRun(run_id);
    }
  }
  if (session->isDurableRun(run_id)) {
    auto row = read_row();
    // A row that cannot be read counts as active: finalizing waits rather than going by a guess.
    bool still_active = !row || isActiveRunStatus(row->Status);
    if (auto rt = session->executionRuntime(); !still_active && rt) {
      auto [active_id, active] = rt->Active();
      still_active = active && active_id == run_id;
    }
    // Returning before FinalizeOnce leaves the once-guard unused, so a later call can still
    // finalize the run.
    if (still_active) {
      publishSessionRuntime(session);
      return;
    }
  }
  runs_->FinalizeOnce(run_id, [&] { finalizeRunInternal(session, run_id, status, error_text); });
}

void Server::finalizeRunInternal(const APISessionPtr& session, const std::string& run_id,
                                 const std::string& status, const std::string& error_text) {
  session->markRunTerminalizing(run_id);
  clearSessionApprovalsForRun(session, run_id, "cancelled",
                              "run ended before the approval was resolved");
  session->finishRun(run_id);
  // The durable mark must last until this test, which picks who ends the run's record; clearing it
  // earlier would send a durable run through Finish.
  if (!session->isDurableRun(run_id)) {
    (void)runs_->Finish(run_id, status, error_text);
  } else {
    session->clearDurableRun(run_id);
  }
  publishSessionRuntime(session);
  publishSessionStreamDone(session->ID, run_id, status);
  RunCompleteFunc observer;
  {
    // Copied under the lock and called after it, so the observer may itself use accessors that
    // take mu_.
    std::shared_lock lock(mu_);
    observer = runComplete_;
  }
  if (observer) observer(session->ID, run_id, status, error_text);
}

// The sink holds the session weakly, so it does not keep it alive, but holds the server as a plain
// pointer, so the server must outlive its use.
void Server::installRunEventSink(const APISessionPtr& session) {
  if (!session) return;
  if (auto rt = session->ensureExecution()) {
    rt->SetEventSink(std::make_shared<runtimeRunEventSink>(this, session));
  }
}

}  // namespace quarn::serve::openaiapi
