// The background thread of a web UI run: builds the agent, runs it under the run executor,
// finishes the run durably and gives the session back; then, for a session without a title,
// starts the automatic title.
#include <functional>

#include "internal/agent/agent.hpp"
#include "internal/agent/agent_adapter.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/artifact_collector.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/ai/title/title.hpp"
#include "internal/serve/openaiapi/run_executor.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/serve/openaiapi/submit_run.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/projects.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi {

namespace execution = agentruntime::execution;
namespace rsession = agentruntime::session;

namespace {

// Used twice by generateSessionTitle, once for the model call and once for the wait for the lease,
// so the two limits together come to 40 seconds.
constexpr auto kTitleLimit = std::chrono::seconds(20);
constexpr std::string_view kRunEndedBeforeStart = "background run ended before it could start";

execution::ErrorInfo classifyModelError(const std::string& text) {
  execution::ErrorClassificationOptions opts;
  opts.Phase = std::string(execution::kPhaseModel);
  return execution::ClassifyError(Error(text), opts);
}

// Runs the steps in reverse order of registration on every way out.
class backgroundRunExits {
 public:
  void Add(std::function<void()> fn) { steps_.push_back(std::move(fn)); }
  ~backgroundRunExits() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// Compares role and content only, so a replayed copy with another timestamp still matches.
bool sameUserMessage(const provider::Message& a, const provider::Message& b) {
  return a.Role == b.Role && a.Content == b.Content && a.Contents == b.Contents;
}

}  // namespace

// Whether a retried run's message already stands in the session log, so the agent continues
// from its history instead of saying it again.
static bool runRetriesPersistedMessage(Server& server, const std::string& run_id,
                                       const APISessionPtr& session,
                                       const std::vector<provider::Message>& replayed,
                                       const provider::Message& user) {
  if (!server.Settings() || !session || run_id.empty()) return false;
  auto row =
      quarn::session::GetSessionRunContext(Context::Background(), server.SessionDir(), run_id);
  if (!row || !*row || (**row).RetryOf.empty()) return false;
  // Goes from the newest message back through the replay, passing over injected user messages,
  // until one equals the run's message.
  for (auto it = replayed.rbegin(); it != replayed.rend(); ++it) {
    if (it->Role != "user" || it->SystemInjected) continue;
    if (sameUserMessage(*it, user)) return true;
  }
  return false;
}

// The status starts as failed and finished as false, so an early return only has to set
// error_text: the clean-up step then closes the run. A run that gets as far as the executor is
// closed at the end of the body instead, and the clean-up is left with the release and the title.
void Server::executeBackgroundRun(const APISessionPtr& session, const std::string& run_id,
                                  const std::string& intent_id,
                                  const std::shared_ptr<onceRelease>& release,
                                  const std::shared_ptr<provider::Provider>& provider,
                                  const backgroundRunOptions& options) {
  std::string status = "failed";
  std::string error_text;
  bool finished = false;
  const bool durable = session->isDurableRun(run_id);
  const std::string model_id = options.Model ? options.Model->ID : std::string();
  bool ran_with_user_message = false;
  bool start_title = false;

  // The steps run when this object is destroyed, after the locals declared below it are gone. What
  // a step takes by reference must therefore be declared above, like status, error_text and
  // finished; the later steps copy what they need. Since steps run backwards, the first one, which
  // closes the run and gives back the lease, comes last.
  backgroundRunExits exits;
  // Clean-up: closes a run that never reached its finish, then releases the lease and slot.
  exits.Add([&] {
    // On this path nothing has closed the run or unlocked the session yet, so both happen here.
    if (!finished) {
      ordered_json data = ordered_json::object();
      if (status != "completed") {
        Error cause(error_text.empty() ? std::string(kRunEndedBeforeStart) : error_text);
        execution::ErrorClassificationOptions opts;
        opts.Phase = std::string(execution::kPhaseModel);
        execution::ErrorInfo info = execution::ClassifyError(cause, opts);
        if (auto rt = session->executionRuntime()) {
          // The runtime's own record of the failure, when it can be made, replaces the local
          // classification, so the event carries what was recorded.
          auto [recorded, st] = rt->RecordFailure(cause, opts);
          if (st) info = recorded;
        }
        if (error_text.empty()) error_text = std::string(kRunEndedBeforeStart);
        data["error"] = info;
        data["errorInfo"] = info;
        data["errorMessage"] = error_text;
      }
      auto rt = session->executionRuntime();
      if (durable && rt) {
        execution::RunEvent ev;
        ev.SessionID = session->ID;
        ev.RunID = run_id;
        ev.EventType = terminalRunEventType(status);
        ev.Source = options.Source;
        ev.Status = status;
        ev.Model = model_id;
        ev.Mode = options.Mode;
        ev.Timestamp = Time::Now();
        ev.Data = rawEventData(data);
        // The background context is used because the run's own may already be cancelled, and the
        // terminal state has to be written all the same. A failed write is logged only if the
        // runtime still reports an active run.
        if (Status st = rt->FinishDurableWithRetry(
                Context::Background(), run_id, webUIRunState(status, error_text), error_text, ev);
            !st && rt->Active().second) {
          log::Info("serve", Sprintf("finish durable run %s: %v", run_id, st.error()));
        }
      } else {
        (void)recordSessionRunEvent(session, run_id, terminalRunEventType(status), status, data,
                                    options.Source, model_id, options.Mode);
      }
      FinalizeRun(session, run_id, status, error_text);
      session->Unlock();
    }
    (*release)();
    // The automatic title, after the first completed run of a session that has none; it
    // starts once the run's leases are back, since it writes to the session log.
    if (start_title) {
      // Copied out of options because the task may run on the pool after this call has returned,
      // when the options reference may no longer hold.
      provider::ModelPtr model = options.Model;
      auto task = [this, session, model](const Context&) { generateSessionTitle(session, model); };
      if (!pool().Go(task)) generateSessionTitle(session, model);
    }
  });

  // Artifacts.
  auto runtime = session->Runtime;
  if (!runtime) {
    error_text = "session runtime is nil";
    return;
  }
  auto collector = runtime->BeginArtifactCollection(run_id);
  if (!collector) {
    error_text = Sprintf("begin runtime artifact collection: %v", collector.error());
    return;
  }
  exits.Add([c = *collector] {
    if (c) c->Close();
  });

  // The agent.
  auto cfg = Config();
  rsession::AgentBuildOptions build;
  build.Provider = provider;
  build.ProviderName = options.ProviderName;
  build.Model = options.Model;
  if (auto settings = Settings()) {
    // The copy is changed, not the shared settings, so one session's web search choice does not
    // reach the others.
    auto copy = std::make_shared<quarn::config::Settings>(*settings);
    copy->webSearch.enabled = session->WebSearch;
    build.Settings = copy;
  }
  build.Allow = getAllow();
  build.Mode = options.Mode;
  if (cfg) build.ThinkingLevel = cfg->defaultThinkingLevel;
  build.MultiAgent = session->MultiAgent;
  build.DelegateMode = session->DelegateMode;
  build.Workflows = session->Workflows;
  build.ConversationTurn = true;
  // The intent "abc" gives the turn ID "turn-abc", so the same intent leads to the same turn ID.
  build.ConversationTurnID = "turn-" + intent_id;
  build.IntentID = intent_id;
  build.RunID = run_id;
  build.RuntimeOwnsTurnEnd = true;
  auto built = runtime->BuildAgent(std::move(build));
  if (!built) {
    error_text = built.error().message();
    return;
  }
  std::shared_ptr<agent::Agent> agent = *built;

  // Without a manager the replay stays empty: there is no history to load, retries_persisted comes
  // out false and the user message is sent.
  quarn::session::ReplayState replay;
  if (session->Manager) replay = session->Manager->GetReplayState();
  // Asked of the replay before the agent takes it over.
  const bool retries_persisted =
      runRetriesPersistedMessage(*this, run_id, session, replay.Messages, options.UserMessage);
  if (!replay.Messages.empty()) {
    agent->LoadHistoryState(std::move(replay.Messages), std::move(replay.EntryIDs));
  }

  // The run's context: the durable run's (a session stop ends it), never the request's,
  // limited by the request time-out.
  Context base = options.RunContext;
  auto [run_ctx, cancel_run] =
      cfg && cfg->requestTimeoutSeconds > 0
          ? Context::WithTimeout(base, std::chrono::seconds(cfg->requestTimeoutSeconds))
          : Context::WithCancel(base);
  // Registered before the next return, so the context and its timer are ended on each way out from
  // here.
  exits.Add([cancel = cancel_run] { cancel(); });
  // When the run cannot be attached, error_text stays empty and the clean-up therefore reports
  // kRunEndedBeforeStart. The agent is aborted because its run is never started.
  if (!session->attachRunAgent(run_id, agent, cancel_run)) {
    agent->Abort();
    return;
  }

  std::shared_ptr<agent::AgentManager> manager = session->AgentMgr;
  if ((session->MultiAgent || session->DelegateMode || session->Workflows) && manager) {
    manager->Register(std::make_shared<agent::AgentAdapter>(agent));
    // Added after the cancel step and so run before it: run_ctx.Err() is read while it still tells
    // how the run itself ended, not the cancel done as clean-up. Manager, ID and context are
    // copied, as the step outlives those locals.
    exits.Add([manager, id = agent->ID(), run_ctx] { manager->Finish(id, run_ctx.Err()); });
  }

  agent::EventChannel events;
  // A retry whose message is already in the loaded history continues from there; sending it again
  // would say it twice. Such a run also leaves ran_with_user_message false, so it starts no title.
  if (retries_persisted) {
    events = agent->RunWithLoadedHistory(run_ctx);
  } else {
    ran_with_user_message = true;
    events = agent->RunWithUserMessage(run_ctx, options.UserMessage);
  }

  quarn::session::SessionRun record;
  record.ID = run_id;
  record.SessionID = session->ID;
  record.WorkDir = session->WorkDir;
  record.Source = options.Source;
  record.Model = model_id;
  record.Mode = options.Mode;
  record.Status = "running";
  record.StartedAt = Time::Now();
  RunExecutor executor;
  executor.broker = getEventBroker();
  executor.server = this;
  executor.run = record;
  auto executed =
      runExecute(&executor, run_ctx, session, agent, events, model_id, options.Transcript);
  RunResult result;
  if (!executed) {
    status = "failed";
    error_text = executed.error().message();
  } else {
    result = std::move(*executed);
    status = result.Status;
    error_text = result.Error;
  }
  // A passed time limit reads as one, whatever words the executor chose.
  if (run_ctx.Err() && IsError(*run_ctx.Err(), kDeadlineExceeded) && !base.IsDone() &&
      status != "completed") {
    // Reached only when the run's deadline passed while base was still live and the run did not
    // complete. A session stop ends base, so it is not relabelled as a time-out, and a run that
    // completed just as the time ran out keeps its status.
    status = "canceled";
    error_text = "context deadline exceeded";
  }

  // Finish: usage, the durable terminal state, finalization, the unlock.
  executor.Finalize(session, executed ? &result : nullptr);
  ordered_json data = ordered_json::object();
  if (result.Usage) data["usage"] = storedUsageJSON(*result.Usage);
  // error_text keeps the raw words while message becomes the display form. Both are needed below:
  // webUIRunState reads the first, and the finish and FinalizeRun get the second.
  std::string message = error_text;
  // Details from the executor win; with only a text the error is classified here, and with neither
  // the event has no error fields.
  if (result.ErrorInfo) {
    data["error"] = *result.ErrorInfo;
    data["errorInfo"] = *result.ErrorInfo;
    message = execution::DisplayErrorMessage(*result.ErrorInfo);
    data["errorMessage"] = message;
  } else if (!error_text.empty()) {
    execution::ErrorInfo info = classifyModelError(error_text);
    data["error"] = info;
    data["errorInfo"] = info;
    message = execution::DisplayErrorMessage(info);
    data["errorMessage"] = message;
  }
  if (result.ContextUsage && result.ContextUsage->ContextWindow > 0) {
    data["contextUsage"] = *result.ContextUsage;
  }
  auto rt = session->executionRuntime();
  if (durable && rt) {
    // RecordUsage gets an empty string for a figure the run did not produce, and is called before
    // the terminal event closes the run.
    std::string usage = result.Usage ? WriteJSON(storedUsageJSON(*result.Usage)) : "";
    std::string context_usage =
        result.ContextUsage ? WriteJSON(ordered_json(*result.ContextUsage)) : "";
    (void)rt->RecordUsage(run_id, usage, context_usage);
    execution::RunEvent ev;
    ev.SessionID = session->ID;
    ev.RunID = run_id;
    ev.EventType = terminalRunEventType(status);
    ev.Source = options.Source;
    ev.Status = status;
    ev.Model = model_id;
    ev.Mode = options.Mode;
    ev.Timestamp = Time::Now();
    ev.Data = rawEventData(data);
    ev.AssistantEntryID = result.AssistantEntryID;
    if (result.AssistantMessage) ev.AssistantMessage = *result.AssistantMessage;
    // The state comes from the error text as the executor gave it: a time limit's words
    // must not be lost in a classified display text.
    std::string state = webUIRunState(status, error_text);
    if (Status st = rt->FinishDurableWithRetry(Context::Background(), run_id, state, message, ev);
        !st && rt->Active().second) {
      log::Info("serve", Sprintf("finish durable run %s: %v", run_id, st.error()));
    }
  } else {
    (void)recordSessionRunEvent(session, run_id, terminalRunEventType(status), status, data,
                                options.Source, model_id, options.Mode);
  }
  FinalizeRun(session, run_id, status, message);
  // Set before the unlock, so that the clean-up step neither finishes the run nor unlocks the
  // session a second time.
  finished = true;
  session->Unlock();

  // The title step checks again, so a title set meanwhile wins.
  if (ran_with_user_message && status == "completed") {
    // A failed lookup leaves start_title false. The flag is read by the clean-up step, once this
    // body has returned and the release is done.
    auto title = quarn::session::LatestSessionTitle(SessionDir(), session->ID);
    start_title = title && TrimSpace(title->Title).empty();
  }
}

// Makes and stores a title for a session that has none. A failure on the way ends in a return and
// leaves the session untitled; the run itself is already finished by then and is not affected.
void Server::generateSessionTitle(const APISessionPtr& session, const provider::ModelPtr& model) {
  if (!session) {
    log::Info("serve", "session title generation skipped: session is nil");
    return;
  }
  if (!session->Manager) {
    log::Info("serve",
              Sprintf("session title generation skipped: session=%s manager is nil", session->ID));
    return;
  }
  if (!model) {
    log::Info("serve",
              Sprintf("session title generation skipped: session=%s model is nil", session->ID));
    return;
  }
  const std::string dir = SessionDir();
  auto latest = quarn::session::LatestSessionTitle(dir, session->ID);
  // A title already present, or a lookup that fails, ends the work before the model is asked.
  if (!latest || !TrimSpace(latest->Title).empty()) return;
  auto p = Provider();
  if (!p) {
    log::Info("serve",
              Sprintf("session title generation skipped: session=%s provider is nil", session->ID));
    return;
  }
  log::Info("serve", Sprintf("generating session title: session=%s provider=%s api=%s model=%s",
                             session->ID, p->Name(), p->API(), model->ID));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kTitleLimit);
  title::Generator gen{p, model};
  auto generated = gen.Generate(ctx, session->Manager->GetReplayState().Messages);
  cancel();
  if (!generated) {
    log::Info("serve", Sprintf("session title generation failed: session=%s provider=%s "
                               "model=%s: %v",
                               session->ID, p->Name(), model->ID, generated.error()));
    return;
  }
  if (generated->empty()) {
    log::Info("serve", Sprintf("session title generation returned empty title: session=%s "
                               "provider=%s model=%s",
                               session->ID, p->Name(), model->ID));
    return;
  }
  // Looked up again because the model call may take up to 20 seconds, in which a title can be set
  // elsewhere; the generated one is then dropped.
  latest = quarn::session::LatestSessionTitle(dir, session->ID);
  if (!latest || !TrimSpace(latest->Title).empty()) return;
  // The log takes writes only under a lease of the session, and only from a reader that has
  // seen its newest entry (the run's answer was written by the runtime). A run started
  // meanwhile holds the session until it ends; a title that cannot wait for it is tried again
  // after the next completed run.
  auto [lease_ctx, cancel_lease] = Context::WithTimeout(Context::Background(), kTitleLimit);
  auto lease = agentruntime::execution::AcquireSessionMutation(
      lease_ctx, dir, session->ID, {.wait = true, .pollInterval = std::chrono::milliseconds(50)});
  cancel_lease();
  // Starts as a failure holding the lease error, so that one check below covers a missing lease
  // and a failed append alike. With a lease this first value is overwritten at once.
  Result<std::string> appended = Fail(lease ? Error("") : lease.error());
  if (lease) appended = session->Manager->AppendSessionTitleAfterLatest(*generated, "auto");
  if (auto& st = appended; !st) {
    log::Info("serve", Sprintf("persist session title failed: session=%s title=%q: %v", session->ID,
                               *generated, st.error()));
    return;
  }
  log::Info("serve",
            Sprintf("session title generated: session=%s title=%q", session->ID, *generated));
  // Sent only after the append succeeded, so listeners are told of a title that is already in the
  // log.
  publishSessionStreamEvent(session->ID, "title_updated", {{"title", *generated}});
}

}  // namespace quarn::serve::openaiapi
