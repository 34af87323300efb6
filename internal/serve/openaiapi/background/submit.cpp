// Background runs submitted by callers other than the web UI: checked, admitted without waiting
// (pin, admission lease, run slot, run lock), begun durably and handed to a run thread. A repeated
// submission with the same idempotency key gets the run it already made.
#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/artifact_collector.hpp"
#include "internal/agentruntime/session/execution_link.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/serve/openaiapi/auth.hpp"
#include "internal/serve/openaiapi/background/background.hpp"
#include "internal/serve/openaiapi/run_executor.hpp"
#include "internal/serve/openaiapi/run_records.hpp"
#include "internal/serve/openaiapi/submit_input.hpp"
#include "internal/serve/openaiapi/submit_run.hpp"
#include "internal/serve/openaiapi/transcript.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/id.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi::background {

namespace execution = agentruntime::execution;
namespace rsession = agentruntime::session;

namespace {

// Counted in bytes after trimming, so a key of exactly 256 bytes passes and one of 257 is refused
// before a session is looked up.
constexpr size_t kMaxIdempotencyKeyBytes = 256;

// The input under the field names of the submission record, so a fingerprint stays stable.
ordered_json submissionRecordJSON(const rsession::InputSubmission& input) {
  ordered_json resources = ordered_json::array();
  // List order is kept, so the same resources sent in another order give another fingerprint.
  for (const auto& r : input.Resources) {
    resources.push_back({{"ResourceID", r.ResourceID},
                         {"Kind", r.Kind},
                         {"RelativePath", r.RelativePath},
                         {"Filename", r.Filename},
                         {"MediaType", r.MediaType},
                         {"Bytes", r.Bytes}});
  }
  ordered_json references = ordered_json::array();
  for (const auto& k : input.KnowledgeBaseReferences) {
    references.push_back({{"KnowledgeBaseID", k.KnowledgeBaseID}, {"Required", k.Required}});
  }
  ordered_json capsules = ordered_json::array();
  for (const auto& c : input.KnowledgeCapsules) capsules.push_back(c);
  // An empty list is written as null, not as []. Changing that, a field name or the field order
  // would alter the text behind the fingerprint, and a repeated submission would no longer match
  // its stored run. The same record also goes into the stored request.
  return {{"Text", input.Text},
          {"Resources", input.Resources.empty() ? ordered_json(nullptr) : resources},
          {"KnowledgeBaseReferences",
           input.KnowledgeBaseReferences.empty() ? ordered_json(nullptr) : references},
          {"KnowledgeCapsules", input.KnowledgeCapsules.empty() ? ordered_json(nullptr) : capsules},
          {"IdempotencyKey", input.IdempotencyKey}};
}

void applyRequestSampling(const std::optional<double>& requested,
                          std::optional<double>& model_value) {
  // Tests whether a value is present, not whether it is non-zero: a requested 0.0 replaces the
  // model's value, while an absent one leaves it alone.
  if (requested) model_value = *requested;
}

}  // namespace

// Returns the run id, either new or found. Resources are taken in the order pin, admission lease,
// run slot, run lock. A refusal after the lock goes through give_back, and one after the durable
// begin calls finish_failed first. A new exit must follow the same rule for the point where it
// stands.
Result<std::string> SubmitExternalResponsesBackground(Server& server,
                                                      channels::BackgroundRequest request_in) {
  // 1. A copy of our own that the run thread keeps.
  auto request = std::make_shared<channels::BackgroundRequest>(std::move(request_in));
  if (!server.responsesBackgroundEnabled()) {
    return Fail("Responses background runtime is unavailable");
  }
  // 2.
  if (TrimSpace(request->SessionID).empty() ||
      (TrimSpace(request->Input.Text).empty() && request->Input.Resources.empty())) {
    return Fail("session ID and message are required");
  }
  const std::string key(TrimSpace(request->IdempotencyKey));
  if (key.size() > kMaxIdempotencyKeyBytes) return Fail("Idempotency-Key is too long");
  std::string scope(TrimSpace(request->IdempotencyScope));
  // A blank scope becomes "external" before the lookup and the stored run use it, so both sides
  // see the same value.
  if (scope.empty()) scope = "external";
  // Built from the caller's raw values, not the resolved model or mode, so a changed server
  // default does not alter it. System prompt, token limit and sampling values are not part of it.
  const std::string fingerprint =
      requestFingerprint({{"platform", request->Platform},
                          {"model", request->ModelID},
                          {"mode", request->Mode},
                          {"input", submissionRecordJSON(request->Input)}});
  // 3.
  std::string work_dir = request->WorkDir;
  if (work_dir.empty()) {
    // Without a configuration the directory stays empty and is passed on as such.
    if (auto cfg = server.Config()) work_dir = cfg->GetWorkDir();
  }
  APISessionPtr session = QUARN_TRY(server.getOrCreateSession(request->SessionID, work_dir));
  if (!session) return Fail("session pool is at capacity");
  const std::string session_dir = server.SessionDir();
  // 4. (and 11 under the run lock)
  auto earlier = [&]() -> Result<std::optional<std::string>> {
    // Three outcomes: an error, an empty optional for no earlier run, or that run's id. The
    // background context keeps the lookup independent of the caller's cancellation.
    auto hit = execution::FindIdempotentRun(Context::Background(), session_dir, session->ID, key,
                                            fingerprint, scope);
    if (!hit) return Fail(hit.error());
    if (!*hit) return std::optional<std::string>{};
    return std::optional<std::string>((**hit).ID);
  };
  // Asked before pin, lease, slot or lock is taken, so a repeat gets its run id even while that
  // very run keeps the session busy.
  if (auto found = QUARN_TRY(earlier())) return *found;
  // 5. The pin, dropped on every way out until the hand-over takes it.
  if (!server.pool().Pin(session)) return Fail("session pool is at capacity");
  // Must be declared before the guard, which holds a reference to it: locals are destroyed in
  // reverse order, so the flag is still alive when the guard's destructor reads it.
  bool pin_handed_over = false;
  struct unpinUnlessHandedOver {
    Server& s;
    APISessionPtr session;
    bool& handed_over;
    ~unpinUnlessHandedOver() {
      if (!handed_over) s.pool().Unpin(session);
    }
  } unpin{server, session, pin_handed_over};
  // 6-8.
  auto lease = execution::AcquireExecutionAdmission(request->context, session_dir, session->ID);
  if (!lease) return Fail(Errorf("session cannot start background run: %w", lease.error()));
  // Shared ownership lets the release callable be copied, through the releaser, into the run
  // thread's task while all copies refer to one lease.
  auto shared_lease = std::shared_ptr<quarn::session::lease::RuntimeLeaseGuard>(std::move(*lease));
  auto [slot_release, slot_ok] = server.acquireRunSlot();
  if (!slot_ok) {
    // No combined release exists yet, so the lease is given back by hand; the pin is left to the
    // guard.
    shared_lease->Release();
    return Fail("maximum concurrent requests reached");
  }
  ReleaseFunc release = chainReleases({[shared_lease] { shared_lease->Release(); }, slot_release});
  // 9.
  if (!session->TryLock()) {
    release();
    return Fail("session already has an active run");
  }
  // give_back captures this flag and run_id by reference and so sees their values at the time of
  // the call. An early refusal, before the bookkeeping has begun, therefore skips finishRun.
  bool active_set = false;
  std::string run_id;
  // Undoes the bookkeeping while the run lock is still held, then unlocks, then returns lease and
  // slot. The pin is not touched here, because the guard drops it on return.
  auto give_back = [&] {
    if (active_set) session->finishRun(run_id);
    session->Unlock();
    release();
  };
  // 10.
  if (session->Manager) {
    if (Status st = session->Manager->Reload(); !st) {
      give_back();
      return Fail(Errorf("reload session before background run: %w", st.error()));
    }
  }
  // 11.
  {
    // Between the first lookup and the lock, another submission with the same key may have begun
    // its run. Asking again under the lock catches it; without this, both could start a run.
    auto found = earlier();
    if (!found) {
      give_back();
      return Fail(found.error());
    }
    if (*found) {
      // A late hit is a success, but this call's own lock, lease and slot must still go back.
      give_back();
      return **found;
    }
  }
  // 12. Provider and model.
  auto provider = server.Provider();
  provider::ModelPtr chosen = server.Model();
  if (!provider || !chosen) {
    give_back();
    return Fail("provider and model are required");
  }
  // An empty id or "default" means the server's model, and a name the provider does not find falls
  // back to it too, without an error.
  if (!request->ModelID.empty() && request->ModelID != "default") {
    if (auto named = provider->GetModel(request->ModelID)) chosen = named;
  }
  // A copy, because the sampling overrides below would otherwise change the server's shared model
  // for other runs.
  auto model = std::make_shared<provider::Model>(*chosen);
  applyRequestSampling(request->Temperature, model->Temperature);
  applyRequestSampling(request->TopP, model->TopP);
  // 13. Policy and source.
  auto policy = server.resolveSessionPolicy(session, std::string(TrimSpace(request->Mode)));
  if (!policy) {
    give_back();
    return Fail(policy.error());
  }
  // With no policy source and the platform "chat", the source becomes "channel:chat".
  const std::string source =
      policy->first.Source.empty() ? "channel:" + request->Platform : policy->first.Source;
  const std::string mode = policy->second;
  // 14. Run id and user message.
  run_id = std::string(TrimSpace(request->RunID));
  if (run_id.empty()) run_id = "run_" + GenerateID();
  auto runtime = session->Runtime;
  if (!runtime) {
    give_back();
    return Fail("build Runtime user message: session runtime is nil");
  }
  auto user_message = runtime->BuildUserMessage(request->context, request->Input);
  if (!user_message) {
    give_back();
    return Fail(Errorf("build Runtime user message: %w", user_message.error()));
  }
  // 15. One time for all three records; the stored request and the policy.
  const Time now = Time::Now();
  std::string stored_request;
  // An exception leaving this function would skip give_back and keep the session locked, so it is
  // turned into an ordinary failure.
  try {
    stored_request = WriteJSON({{"input", submissionRecordJSON(request->Input)},
                                {"maxTokens", request->MaxTokens},
                                {"mode", request->Mode},
                                {"model", request->ModelID},
                                {"platform", request->Platform},
                                {"systemPrompt", request->SystemPrompt}});
  } catch (const std::exception& e) {
    give_back();
    return Fail(Error(e.what()));
  }
  // Unlike the stored request, which keeps the mode as sent, the policy snapshot gets the resolved
  // mode and the session's own work directory.
  submitRunRequest policy_request;
  policy_request.Message = request->Input.Text;
  policy_request.Model = request->ModelID;
  policy_request.Mode = mode;
  policy_request.WorkDir = session->WorkDir;
  auto policy_text = marshalRunPolicySnapshot(&server, session, source, mode, policy_request);
  if (!policy_text) {
    give_back();
    return Fail(policy_text.error());
  }
  // 16. The execution runtime.
  const std::string intent_id = "intent_" + GenerateID();
  auto exec = session->ensureExecution();
  // Store and event sink are set before BeginIntentDurable is called on this execution below.
  exec->SetRunStore(std::make_shared<execution::RunStore>(session_dir));
  exec->SetEventSink(std::make_shared<runtimeRunEventSink>(&server, session));
  runtime->SetExecution(rsession::ExecutionOf(exec));
  // 17-18.
  session->beginRunBookkeeping(run_id);
  // Set only after the bookkeeping has begun; from here give_back also calls finishRun.
  active_set = true;
  // Intent, run and start event are all built from this one identity, so their ids, source, model,
  // mode and time agree.
  const runIdentity identity{.runID = run_id,
                             .sessionID = session->ID,
                             .intentID = intent_id,
                             .workDir = session->WorkDir,
                             .source = source,
                             .model = model->ID,
                             .mode = mode,
                             .status = "queued",
                             .at = now};
  execution::ExecutionIntent intent = newExecutionIntent(identity);
  intent.RequestFingerprint = fingerprint;
  intent.Request = stored_request;
  intent.Policy = *policy_text;
  execution::DurableRun run = newDurableRun(identity);
  run.InputResourceIDs = request->Input.ResourceIDs();
  const std::string key_hash = execution::IdempotencyKeyFingerprint(key);
  // Key hash, scope and fingerprint are stored with the run, the counterparts of what the
  // idempotency lookup is given.
  run.SubmissionKeyHash = key_hash;
  run.SubmissionScope = scope;
  run.SubmissionFingerprint = fingerprint;
  run.UserEntryID = "run-user-" + run_id;
  run.UserMessage = *user_message;
  // With intent "intent_9" this is "turn-intent_9". The agent options build the same string
  // further down, and the two must stay equal.
  run.ConversationTurnID = "turn-" + intent_id;
  execution::RunEvent start = newRunStartEvent(identity);
  start.Data = WriteJSON({{"attempt", 1},
                          {"idempotencyKeyHash", key_hash},
                          {"idempotencyScope", scope},
                          {"intentId", intent_id},
                          {"requestFingerprint", fingerprint},
                          {"source", "channel"}});
  // The background context keeps a caller who goes away from cutting the durable begin short. The
  // run and start event are moved in and must not be read afterwards.
  auto begun =
      exec->BeginIntentDurable(Context::Background(), intent, std::move(run), std::move(start));
  if (!begun) {
    give_back();
    return Fail(begun.error());
  }
  // Once begun, a refusal must still end the stored run: nothing else would own it.
  auto finish_failed = [&](const std::string& text) {
    execution::RunEvent ev;
    ev.SessionID = session->ID;
    ev.RunID = run_id;
    ev.EventType = "failed";
    ev.Source = source;
    ev.Status = "failed";
    ev.Model = model->ID;
    ev.Mode = mode;
    ev.Timestamp = Time::Now();
    (void)exec->FinishDurableWithRetry(Context::Background(), run_id, "failed", text, ev);
  };
  // 19.
  if (session->Manager) {
    if (Status st = session->Manager->Reload(); !st) {
      Error err = Errorf("reload session after background admission: %w", st.error());
      // The stored run is ended first, while lock and lease are still held, and only then are they
      // given back.
      finish_failed(err.message());
      give_back();
      return Fail(err);
    }
  }
  // 20.
  session->markDurableRun(run_id);
  {
    quarn::session::SessionRun registered;
    registered.ID = run_id;
    registered.SessionID = session->ID;
    registered.IntentID = intent_id;
    registered.Attempt = 1;
    (void)server.runManager().Register(registered);
  }
  // 21. Agent options.
  auto options = std::make_shared<rsession::AgentBuildOptions>();
  options->Model = model;
  if (auto settings = server.Settings()) {
    // The session's web search switch is set on a copy, leaving the server's settings unchanged
    // for other sessions.
    auto copy = std::make_shared<quarn::config::Settings>(*settings);
    copy->webSearch.enabled = session->WebSearch;
    options->Settings = copy;
  }
  options->Allow = server.getAllow();
  options->Mode = mode;
  if (auto cfg = server.Config()) options->ThinkingLevel = cfg->defaultThinkingLevel;
  options->MultiAgent = session->MultiAgent;
  options->DelegateMode = session->DelegateMode;
  options->Workflows = session->Workflows;
  options->IntentID = intent_id;
  options->RunID = run_id;
  options->ConversationTurnID = "turn-" + intent_id;
  options->ConversationTurn = true;
  options->RuntimeOwnsTurnEnd = true;
  if (!TrimSpace(request->SystemPrompt).empty()) {
    options->ExtraContext = session->ExtraContext + "\n## Client Instructions\n" +
                            std::string(TrimSpace(request->SystemPrompt));
  }
  // Zero or a negative number means the request sets no limit, so MaxTokensSet is left alone.
  if (request->MaxTokens > 0) {
    options->MaxTokens = request->MaxTokens;
    options->MaxTokensSet = true;
  }
  // 22.
  auto collector = runtime->BeginArtifactCollection(run_id);
  if (!collector) {
    Error err = Errorf("begin Runtime artifact collection: %w", collector.error());
    // The last refusal that returns an error; the run is already stored, so it is ended before the
    // resources go back.
    finish_failed(err.message());
    give_back();
    return Fail(err);
  }
  // 23. The hand-over: from here the run thread owns the lock, the releases and the pin.
  pin_handed_over = true;
  // The task and the releaser keep a plain pointer, so the server must outlive the run thread.
  Server* s = &server;
  // Covers lease, slot and pin, but not the run lock, which has to be unlocked separately.
  std::function<void()> releaser = [release, s, session] {
    release();
    s->pool().Unpin(session);
  };
  responsesBackgroundRunConfig config;
  config.Message = *user_message;
  config.Options = options;
  config.InitialHistory = request->InitialHistory;
  config.Progress = request->Progress;
  config.RunContext = *begun;
  if (request->Progress) {
    auto progress = request->Progress;
    // Without a separate Deliver callback the final text goes out through Progress. Errors use
    // Progress in either case.
    auto deliver = request->Deliver ? request->Deliver : progress;
    config.OnDone = [progress, deliver](const std::string& text,
                                        const std::vector<provider::Attachment>& attachments,
                                        const std::optional<Error>& err) {
      if (err) {
        progress("Responses background run failed: " + safeAgentErrorMessage(err));
        return;
      }
      std::string result = text;
      std::string summary = channels::FormatAttachmentSummary(attachments);
      if (!summary.empty()) {
        // "Done" with the summary "a.png" becomes "Done", a blank line, "a.png"; a blank text gets
        // no separator. If both are blank, nothing is delivered.
        if (!TrimSpace(result).empty()) result += "\n\n";
        result += summary;
      }
      if (!TrimSpace(result).empty()) deliver(result);
    };
  }
  // Mutable because config is moved out when the task runs, so one task object is good for a
  // single run.
  auto task = [s, session, run_id, releaser, model, mode, config = std::move(config),
               c = *collector](const Context&) mutable {
    // A destructor closes the collector even if the run leaves by an exception.
    struct closeCollector {
      std::shared_ptr<rsession::ArtifactCollector> c;
      ~closeCollector() {
        if (c) c->Close();
      }
    } closer{c};
    executeResponsesBackgroundRunWithConfig(*s, session, run_id, releaser, model, mode, true,
                                            std::move(config));
  };
  // When Go refuses, the task does not run, so its duties fall here: end the run, close the
  // collector, unlock, release. The guard no longer drops the pin, since the hand-over flag is
  // set, so the releaser does.
  if (!server.pool().Go(task)) {
    // The server is shutting down: the queued run ends at once.
    finish_failed("server shutting down");
    server.FinalizeRun(session, run_id, "failed", "server shutting down");
    if (*collector) (*collector)->Close();
    session->Unlock();
    releaser();
  }
  // Also reached after a refused start: the run exists in the store, so the caller gets its id
  // rather than an error.
  return run_id;
}

channels::BackgroundSubmitter BindSubmitter(Server& server) {
  Server* s = &server;
  // Captures a pointer, so the submitter can be copied freely but must not be called after the
  // server is gone.
  return [s](channels::BackgroundRequest request) -> Result<std::string> {
    return SubmitExternalResponsesBackground(*s, std::move(request));
  };
}

void InstallBackgroundRuns(Server& server) {
  Server* s = &server;
  // Gives the server a runner for runs already admitted elsewhere: the caller brings the run id,
  // release function, message and run context, and none of the admission steps above are repeated.
  server.setResponsesBackgroundRunner([s](const APISessionPtr& session, const std::string& run_id,
                                          std::function<void()> release, provider::ModelPtr model,
                                          const std::string& mode, bool transcript,
                                          provider::Message message, Context run_ctx) {
    executeResponsesBackgroundRun(*s, session, run_id, std::move(release), std::move(model), mode,
                                  transcript, std::move(message), std::move(run_ctx));
  });
}

}  // namespace quarn::serve::openaiapi::background
