// Agent jobs: a fresh agent runs the job's prompt in the job's session, under the session's
// execution admission and a durable run when the session can be opened.
#include <memory>

#include "agent/agent.hpp"
#include "internal/agent/factory.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agent/session_stores.hpp"
#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/session_source.hpp"
#include "internal/agentruntime/session/source.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/id.hpp"
#include "internal/util/json.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::cron {
namespace {

namespace execution = agentruntime::execution;
namespace policy = agentruntime::session;

// Limits a durable run, so that a run whose agent never ends still ends its lease.
constexpr std::chrono::hours kDurableRunLimit{24};

// Lets the execution runtime stop the job's agent.
class abortableSdkAgent final : public execution::AbortableAgent {
 public:
  explicit abortableSdkAgent(std::shared_ptr<sdk::Agent> agent) : agent_(std::move(agent)) {}
  void Abort() override { agent_->Abort(); }

 private:
  std::shared_ptr<sdk::Agent> agent_;
};

// Reads a run's events to the end: answer text is gathered, the last error kept. Nobody is
// there to answer an approval or a question, so approvals are denied and questions get no
// answer at once rather than holding the run until its time limit.
void consumeEvents(const std::shared_ptr<sdk::Agent>& agent, const sdk::EventQueue& events,
                   std::string& result, std::optional<Error>& err) {
  auto* asker = dynamic_cast<sdk::QuestionHandler*>(agent.get());
  while (std::optional<sdk::Event> ev = events->Recv()) {
    if (ev->Type == sdk::EventType::kTextDelta) result += ev->TextDelta;
    if (ev->Type == sdk::EventType::kApprovalRequest && !ev->ApprovalID.empty()) {
      agent->HandleApprovalResponse(ev->ApprovalID, false);
    }
    if (ev->Type == sdk::EventType::kQuestion && asker != nullptr && !ev->QuestionID.empty()) {
      asker->HandleQuestionResponse(ev->QuestionID, "");
    }
    if (ev->Error) err = *ev->Error;
  }
}

std::string submissionData(const CronJob& job, const std::optional<Error>& err) {
  ordered_json data = ordered_json::object();
  data["cronJobId"] = job.ID;
  data["cronJobName"] = job.Name;
  if (err) data["error"] = err->message();
  return WriteJSON(data);
}

}  // namespace

std::optional<Error> Scheduler::executeAgentJob(const Context& ctx, const CronJob& job,
                                                std::string& result) {
  std::optional<Error> err;
  std::string work_dir = job.WorkDir;
  execution::GuardPtr admission;
  std::shared_ptr<quarn::session::Manager> session;
  std::optional<quarn::session::Header> header;

  if (!job.SessionID.empty() && !sessionDir_.empty()) {
    execution::LeaseWaitOptions wait;
    wait.wait = true;
    wait.pollInterval = execution::kAdmissionPollInterval;
    // The wait for a busy session ends as soon as the owner stops: the job has not begun.
    auto [wait_ctx, end_wait] = Context::WithCancel(ctx);
    CancelRegistration stopping;
    {
      std::optional<Context> stop;
      bool stopped = false;
      {
        std::lock_guard lock(mu_);
        stop = stopCtx_;
        stopped = quit_;
      }
      // A Stop that came between the claim and here has already fired its cancel: without this
      // the wait would follow only the release context, which Stop cancels after the jobs end.
      if (stopped) {
        end_wait.Cancel(Error(ErrCronRunReleased));
      } else if (stop) {
        stopping =
            stop->OnCancel([end_wait = end_wait] { end_wait.Cancel(Error(ErrCronRunReleased)); });
      }
    }
    Result<execution::GuardPtr> lease =
        execution::AcquireExecutionAdmission(wait_ctx, sessionDir_, job.SessionID, wait);
    stopping.Release();
    end_wait();
    if (!lease) {
      err = Errorf("acquire cron execution admission: %w", lease.error());
      completeJob(ctx, job, err);
      return err;
    }
    admission = std::move(*lease);
    // A session that cannot be opened still runs the job, without a durable run.
    if (auto opened = quarn::session::OpenByIDExact(sessionDir_, job.SessionID); opened) {
      session = std::shared_ptr<quarn::session::Manager>(std::move(*opened));
      header = session->GetHeader();
      if (work_dir.empty() && header && !header->Cwd.empty()) work_dir = header->Cwd;
    }
  }

  policy::SourceCandidates candidates;
  candidates.Requested = "cron";
  policy::PolicyOutcome resolved;
  if (session) {
    if (header) candidates.HeaderChannelType = header->ChannelType;
    resolved = policy::ResolvePolicyFromSession(sessionDir_, job.SessionID, "", job.Mode,
                                                candidates, "yolo");
  } else {
    resolved = policy::ResolvePolicy(candidates, "", job.Mode, "yolo");
  }
  if (resolved.second) err = Errorf("resolve cron execution policy: %w", *resolved.second);
  const std::string mode = resolved.first.Mode;
  const std::string source =
      resolved.first.Resolution.Source.empty() ? "cron" : resolved.first.Resolution.Source;

  // The agent's context follows the run's, which the owner's shutdown cancels once its limit
  // has passed; the run is then released for the next owner.
  Context agent_ctx = ctx;
  CancelFunc end_run_ctx;
  std::shared_ptr<execution::ExecutionRuntime> durable;
  std::string run_id;
  if (session && !err) {
    run_id = "cron_" + GenerateID();
    durable = std::make_shared<execution::ExecutionRuntime>();
    durable->SetRunStore(std::make_shared<execution::RunStore>(sessionDir_));
    durable->SetEventSink(std::make_shared<execution::SessionRunEventSink>(sessionDir_));
    auto [limited, cancel] = Context::WithTimeout(ctx, kDurableRunLimit);
    end_run_ctx = cancel;
    execution::DurableRun run;
    run.ID = run_id;
    run.SessionID = job.SessionID;
    run.WorkDir = work_dir;
    run.Source = source;
    run.Mode = mode;
    run.Status = "running";
    run.StartedAt = Time::Now();
    execution::RunEvent start;
    start.SessionID = job.SessionID;
    start.RunID = run_id;
    start.EventType = "started";
    start.Source = source;
    start.Status = "running";
    start.Mode = mode;
    start.Data = submissionData(job, std::nullopt);
    Result<Context> begun = durable->BeginDurable(limited, std::move(run), std::move(start));
    if (!begun) {
      err = Errorf("begin cron run: %w", begun.error());
      durable.reset();
    } else {
      agent_ctx = *begun;
    }
  }

  if (!err && !manager_) err = Error("create agent: agent manager unavailable");
  if (!err) {
    agent::AgentOptions options;
    options.Mode = mode;
    options.WorkDir = work_dir;
    if (session) options.Session = agent::NewManagerSessionLog(session);
    options.IsSubAgent = !session;
    options.AuxiliaryRole = true;
    options.MultiAgent = false;
    Result<std::shared_ptr<sdk::Agent>> created = manager_->Create(std::move(options));
    if (!created) {
      err = Errorf("create agent: %w", created.error());
    } else {
      std::shared_ptr<sdk::Agent> agent = *created;
      if (durable) durable->SetAgent(std::make_shared<abortableSdkAgent>(agent));
      consumeEvents(agent, agent->Run(agent_ctx, job.Prompt), result, err);
      (void)manager_->Destroy(agent->ID());
    }
  }

  completeJob(ctx, job, err);
  if (durable) {
    // A run ended by Stop is recorded as cancelled, not as a failure of the job's work.
    std::string state = err ? "failed" : "completed";
    if (err && ctx.IsDone()) state = "cancelled";
    execution::RunEvent finish;
    finish.SessionID = job.SessionID;
    finish.RunID = run_id;
    finish.EventType = err ? "failed" : "finished";
    finish.Source = source;
    finish.Status = state;
    finish.Mode = mode;
    finish.Timestamp = Time::Now();
    finish.Data = submissionData(job, err);
    if (Status st = durable->FinishDurable(run_id, state, err ? err->message() : "", finish); !st) {
      log::Warn("cron", Sprintf("finish run %s: %v", run_id, st.error()));
    }
  }
  if (end_run_ctx) end_run_ctx();
  admission.reset();
  return err;
}

}  // namespace quarn::cron
