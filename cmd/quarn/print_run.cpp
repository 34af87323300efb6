/*
 * Answers one prompt without the terminal UI and, when there is a session, records it as a durable
 * run. `runPrint` settles the prompt, takes the session's lease, begins the run, builds the agent
 * and feeds its events to a `printEventHandler`, which later supplies the final state and the last
 * assistant entry. Local objects do the clean-up, so their order of declaration matters: the
 * collector closes first, then the lease goes, then the signal scope. Once the durable begin has
 * succeeded, an early exit has to record the run as failed before it returns.
 */
#include "cmd/quarn/print_run.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>
#include <iterator>

#include "cmd/quarn/print_signals.hpp"
#include "internal/agent/agent_adapter.hpp"
#include "internal/agent/event_consumer.hpp"
#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/run_records.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/artifact_collector.hpp"
#include "internal/agentruntime/session/execution_link.hpp"
#include "internal/config/allow.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/util/id.hpp"
#include "internal/util/phase_timing.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::cli {

namespace execution = agentruntime::execution;
namespace hub = agentruntime::session;

namespace {

// Sorting the keys makes the text independent of the order in which the builders below assign
// them.
constexpr JSONWriteOptions kSortedCompact{.sort_keys = true};

// The query fails when stdout is a pipe or a file, and a terminal may report zero columns; both
// cases fall back to 80.
int outputWidth() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col < 1) return 80;
  return ws.ws_col;
}

// Collects input until end of file. An interrupted read is retried; another read error drops what
// was collected so far and returns an error instead of a partial prompt.
Result<std::string> readAllStdin() {
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("no input provided");
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

bool isCancellation(const Error& err) { return IsError(err, kCanceled); }

// A terminal run event. After the agent has run, the main agent's last assistant entry, which
// the runtime owns, travels with it.
execution::RunEvent terminalEvent(std::string type, const printEventHandler* handler = nullptr) {
  // The handler is passed only once the agent has run. Without it, or when no finished event was
  // seen, both assistant fields stay unset; the message is copied only together with a non-empty
  // entry ID, so a message never travels without the entry it belongs to.
  execution::RunEvent ev;
  ev.EventType = std::move(type);
  ev.Source = "cli";
  ev.Timestamp = Time::Now();
  if (handler && handler->finishedEvent()) {
    const agent::Event& finished = *handler->finishedEvent();
    ev.AssistantEntryID = finished.AssistantEntryID;
    if (!finished.AssistantEntryID.empty()) ev.AssistantMessage = finished.AssistantMessage;
  }
  return ev;
}

}  // namespace

std::string printRequestJSON(const std::string& message, const std::string& mode,
                             const std::string& model, const std::string& work_dir) {
  ordered_json j = ordered_json::object();
  j["message"] = message;
  j["mode"] = mode;
  j["model"] = model;
  j["workDir"] = work_dir;
  return WriteJSON(j, kSortedCompact);
}

std::string printPolicyJSON(const std::string& mode, const std::string& work_dir) {
  ordered_json j = ordered_json::object();
  j["approvalPolicy"] = "print";
  j["mode"] = mode;
  j["questionPolicy"] = "unattended";
  j["source"] = "cli";
  j["workDir"] = work_dir;
  return WriteJSON(j, kSortedCompact);
}

Result<provider::factory::Created> createProvider(const config::Settings& settings,
                                                  const std::string& provider_name,
                                                  const std::string& model_id) {
  return provider::factory::CreateWithOptions(settings, provider_name, model_id, std::nullopt,
                                              false);
}

void clearStdin() {
  // A non-blocking drain bounded by the deadline; nothing changes on stdin's own flags.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  char buf[128];
  for (;;) {
    // The remaining time is computed anew each round, so the 50 ms cover the whole drain and not
    // each chunk: input that arrives after 30 ms leaves about 20 ms for the next wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0 || !(p.revents & POLLIN)) return;
    // At end of file poll keeps reporting the descriptor as readable, so a read of zero bytes has
    // to end the loop, or it would spin until the deadline.
    if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) return;
  }
}

Status runPrint(const printRunInputs& in, const printSinks& sinks) {
  printEventHandler out(sinks, in.json, outputWidth());
  // Every failure after the start line still ends an NDJSON stream with one line.
  auto fail = [&](Error err) -> Status {
    // Buffered answer text goes out before the error line, which has to be the last one. The check
    // on the handler prevents a second closing line when it has already written one.
    out.Flush();
    if (in.json && !out.wroteTerminalLine()) {
      printJSONEmit(sinks, {.type = "error", .error = err.message()});
    }
    return Fail(std::move(err));
  };

  // 1. Prompt.
  std::string prompt;
  // Words are joined with single spaces, so `fix` and `the bug` become `fix the bug`. Leading
  // empty words add nothing, which means that a lone empty argument still leads to reading stdin.
  for (const auto& word : in.args) {
    if (!prompt.empty()) prompt += " ";
    prompt += word;
  }
  if (prompt.empty()) {
    auto data = readAllStdin();
    // Returns without `fail`, because no start line has been written yet and there is no stream to
    // close. The signal scope does not exist yet either, so Ctrl-C during this read has whatever
    // effect it had before.
    if (!data) return Fail(data.error());
    prompt = std::move(*data);
  }
  // From here a signal stops the run instead of the process; the scope outlives the lease
  // and the collector below, so a first signal during their clean-up waits for it.
  printSignalScope signals;

  // 2. Start notice.
  const std::string model_id = in.model ? in.model->ID : std::string();
  const std::string provider_label = in.provider ? in.provider->Name() : std::string();
  if (in.json) {
    printJSONEmit(sinks, {.type = "start",
                          .provider = provider_label,
                          .model = model_id,
                          .mode = in.mode});
  } else {
    sinks.err(Sprintf("Using %s/%s in %s mode\n", provider_label, model_id, in.mode));
  }

  // A manager may have no header. The run then counts as having no session: no lease, no durable
  // records and no artifact collection.
  std::optional<session::Header> header;
  if (in.manager) header = in.manager->GetHeader();
  const bool has_session = header.has_value();
  const std::string session_id = has_session ? header->ID : std::string();
  const std::string session_dir = in.manager ? in.manager->GetSessionDir() : std::string();

  // 3. Lease, released on every way out (after the artifact collector closes).
  session::lease::GuardPtr lease;
  if (has_session) {
    // Taken before anything is written for the run, so a session that refuses admission gets no
    // run record. The signal scope is not bound to a context yet, hence the background context
    // here and in the begin below.
    auto guard = execution::AcquireExecutionAdmission(Context::Background(), session_dir,
                                                      session_id);
    if (!guard) {
      return fail(Error::WithCause(
          Sprintf("session %s cannot start execution: %v", session_id, guard.error()),
          guard.error()));
    }
    lease = std::move(*guard);
  }
  MarkPhase("lease");

  // 4-5. Build options (the output width was taken above).
  const std::string work_dir = has_session ? header->Cwd : std::string();
  hub::AgentBuildOptions options;
  options.Provider = in.provider;
  options.ProviderName = in.providerName;
  options.Model = in.model;
  options.Settings = in.settings;
  options.Allow = std::shared_ptr<config::AllowConfig>(config::LoadAllow());
  options.Mode = in.mode;
  options.ExtraContext = in.extraContext;
  options.RuleContent = in.ruleContent;
  options.ThinkingLevel = in.thinking;
  options.MultiAgent = in.multiAgent;
  options.DelegateMode = in.delegate;
  options.Workflows = in.workflows;

  // 6. The session runtime; the spine always hands one over.
  if (!in.runtime) return fail(Error("print mode has no session runtime"));
  hub::SessionRuntime& runtime = *in.runtime;

  // 7. Durable begin.
  Context run_ctx = Context::Background();
  std::shared_ptr<execution::ExecutionRuntime> exec;
  std::string run_id;
  std::optional<provider::Message> user_message;
  hub::InputSubmission submission;
  if (has_session) {
    run_id = "cli_" + GenerateID();

    // The input is accepted under the run's ID and the message is built before the begin, since
    // the durable records carry both the resource IDs and the message. The branch without a
    // session passes an empty run ID.
    auto accepted = runtime.AcceptInput(Context::Background(), run_id, prompt, {});
    if (!accepted) return fail(Wrap(accepted.error(), "normalize CLI input"));
    submission = std::move(*accepted);
    auto built = runtime.BuildUserMessage(Context::Background(), submission);
    if (!built) return fail(Wrap(built.error(), "build CLI user message"));
    user_message = std::move(*built);

    execution::DurableRunRecords records = execution::NewDurableRunRecords({
        .sessionID = session_id,
        .runID = run_id,
        .source = "cli",
        .model = model_id,
        .mode = in.mode,
        .workDir = work_dir,
        .request = printRequestJSON(prompt, in.mode, model_id, work_dir),
        .policy = printPolicyJSON(in.mode, work_dir),
        .inputResourceIDs = submission.ResourceIDs(),
        .userMessage = user_message,
        .started = Time::Now(),
    });
    // Both IDs are copied out now, because the intent is moved into the begin call below while the
    // agent options still need them.
    const std::string intent_id = records.intent.ID;
    const std::string turn_id = records.turnID;

    exec = std::make_shared<execution::ExecutionRuntime>();
    exec->SetRunStore(std::make_shared<execution::RunStore>(session_dir));
    exec->SetEventSink(std::make_shared<execution::SessionRunEventSink>(session_dir));
    runtime.SetExecution(hub::ExecutionOf(exec));
    auto begun = exec->BeginIntentDurable(Context::Background(), std::move(records.intent),
                                          std::move(records.run), std::move(records.start));
    // Nothing is marked as failed here: the run did not begin, so there is no run to finish.
    if (!begun) return fail(begun.error());
    // The context returned by the begin replaces the background one, and the signal scope then
    // derives a child from it. The agent is thus stopped by a signal as well as by a cancellation
    // of the run's own context.
    run_ctx = *begun;

    options.ConversationTurnID = turn_id;
    options.IntentID = intent_id;
    options.RunID = run_id;
    options.ConversationTurn = true;
    MarkPhase("begin");
  } else {
    auto accepted = runtime.AcceptInput(Context::Background(), "", prompt, {});
    if (!accepted) return fail(Wrap(accepted.error(), "normalize CLI input"));
    submission = std::move(*accepted);
  }
  // SIGINT and SIGTERM cancel the run from here on, tool processes included.
  run_ctx = signals.Bind(run_ctx);

  // Closes the durable run when set-up fails after the begin. It uses a background context, since
  // a cancelled run context could stop the write, and it drops the write's own result so that the
  // caller reports the original error.
  auto finish_failed = [&](const Error& err) {
    if (!exec) return;
    (void)exec->FinishDurableWithRetry(Context::Background(), run_id, "failed", err.message(),
                                       terminalEvent("failed"));
  };

  // 8. Artifacts; the collector closes before the lease is released.
  std::shared_ptr<hub::ArtifactCollector> collector;
  // Holds a reference, not a copy, because the collector is still null here and is assigned
  // further down. It may also stay null, hence the check before closing.
  struct closeCollector {
    std::shared_ptr<hub::ArtifactCollector>& c;
    ~closeCollector() {
      if (c) c->Close();
    }
  } close_collector{collector};
  if (!run_id.empty()) {
    auto begun = runtime.BeginArtifactCollection(run_id);
    if (!begun) {
      finish_failed(begun.error());
      return fail(Wrap(begun.error(), "begin CLI artifact collection"));
    }
    collector = std::move(*begun);
  }

  // 9. Without a session the user message is built now.
  if (!user_message) {
    auto built = runtime.BuildUserMessage(run_ctx, submission);
    // No `finish_failed` is needed: the message is missing only without a session, and then there
    // is no durable run.
    if (!built) return fail(Wrap(built.error(), "build CLI user message"));
    user_message = std::move(*built);
  }

  // 10-11. The agent.
  const std::string turn_id = options.ConversationTurnID;
  const std::string intent_id = options.IntentID;
  auto built_agent = runtime.BuildAgent(std::move(options));
  if (!built_agent) {
    finish_failed(built_agent.error());
    return fail(built_agent.error());
  }
  std::shared_ptr<agent::Agent> agent = *built_agent;
  MarkPhase("agent");
  if (exec) {
    agent->SetConversationTurn(turn_id, intent_id, run_id);
    exec->SetAgent(agent);
  }

  // 12. History.
  if (in.manager) {
    session::ReplayState replay = in.manager->GetReplayState();
    if (!replay.Messages.empty()) {
      agent->LoadHistoryState(std::move(replay.Messages), std::move(replay.EntryIDs));
    }
  }

  // 13. The agent manager knows the lead, so that its children have a live parent.
  std::shared_ptr<agent::AgentAdapter> registered;
  if ((in.multiAgent || in.delegate || in.workflows) && in.agentManager) {
    registered = std::make_shared<agent::AgentAdapter>(agent);
    in.agentManager->Register(registered);
  }

  // 14. Run.
  out.setMainAgentID(agent->ID());
  agent::EventChannel events = agent->RunWithUserMessage(run_ctx, *user_message);
  agent::EventHandlerFunc fn(
      [&](const Context&, const agent::Event& ev) -> Status { return out.Handle(ev); });
  Status consumed = agent::ConsumeEvents(run_ctx, events, fn);
  // Text that arrived after the last flush is answer text too.
  out.Flush();
  MarkPhase("answer");

  // 15.
  if (registered) {
    // The error seen by the handler comes first, and the one from consuming the events is used
    // only when there is none. With neither, the lead is finished without an error.
    std::optional<Error> run_error = out.runError();
    if (!run_error && !consumed) run_error = consumed.error();
    in.agentManager->Finish(agent->ID(), run_error);
  }

  // 16. Finish.
  if (!consumed) {
    if (exec) {
      // The handler may already hold "completed" when consuming the events fails, for example with
      // "completed" and a write error; the run is then stored as "failed". A cancellation is
      // checked last and wins over both, so the same run ends as "cancelled" if the error is
      // `kCanceled`.
      std::string state = out.runState();
      if (state == "completed") state = "failed";
      if (isCancellation(consumed.error())) state = "cancelled";
      (void)exec->FinishDurableWithRetry(Context::Background(), run_id, state,
                                         consumed.error().message(),
                                         terminalEvent("finished", &out));
    }
    // The handler has written the stream's last line unless the run context ended under it.
    return fail(consumed.error());
  }
  if (exec) {
    // The background context lets this write go through even if a signal arrives now. Here a
    // failed write is the only error and becomes the result, whereas the branch above keeps the
    // error that ended the run.
    Status finished = exec->FinishDurableWithRetry(Context::Background(), run_id, out.runState(),
                                                   "", terminalEvent("finished", &out));
    if (!finished) return finished;
  }
  MarkPhase("finish");
  return Ok();
}

}  // namespace quarn::cli
