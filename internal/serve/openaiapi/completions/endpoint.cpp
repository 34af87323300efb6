/*
 * Carries one chat completion from the raw request to the stored end of its run. Plain refusals
 * come first, while nothing is held. Then the session is pinned, admitted and locked and a run
 * slot is taken, each with a clean-up registered as soon as it is gained. The run is stored as
 * begun before the agent is built, and the agent's events pass through the run manager to the
 * executor that feeds the answer. A shared outcome record tells the clean-ups how the run ended,
 * so an early return is still closed as failed.
 */
#include "internal/serve/openaiapi/completions/endpoint.hpp"

#include <chrono>
#include <vector>

#include "internal/agent/agent.hpp"
#include "internal/agent/agent_adapter.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/artifact_collector.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/serve/openaiapi/background/background.hpp"
#include "internal/serve/openaiapi/completions/background_handover.hpp"
#include "internal/serve/openaiapi/completions/helpers.hpp"
#include "internal/serve/openaiapi/completions/ingress.hpp"
#include "internal/serve/openaiapi/completions/output.hpp"
#include "internal/serve/openaiapi/completions/sse.hpp"
#include "internal/serve/openaiapi/completions/wire.hpp"
#include "internal/serve/openaiapi/replies.hpp"
#include "internal/serve/openaiapi/run_executor.hpp"
#include "internal/serve/openaiapi/run_records.hpp"
#include "internal/serve/openaiapi/submit_run.hpp"
#include "internal/session/manager.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/id.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi::completions {

namespace ex = agentruntime::execution;
namespace rsession = agentruntime::session;

namespace {

// Half an hour; used when the configured limit is missing or not positive.
constexpr int64_t kDefaultRequestTimeoutSeconds = 1800;

// Steps undone on every way out, last registered first.
class completionCleanups {
 public:
  // The handler declares this object before most of its locals, so those are already destroyed
  // when the steps run. A step must therefore capture what it needs by value; only the server,
  // which the caller owns, may be taken by reference.
  void Add(std::function<void()> fn) { steps_.push_back(std::move(fn)); }
  // Reverse order means the run is finalized while the session is still locked, then slot, lock,
  // lease and pin go in that order. The steps run inside a destructor, so an exception leaving one
  // would end the process.
  ~completionCleanups() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// A write the run could not make; a `cause` the database had no room for is said instead.
ex::ErrorInfo persistenceRefusal(std::string code, std::string phase, std::string key,
                                 std::string message, const std::optional<Error>& cause = {}) {
  // Without a cause the general form is used. Both forms keep the same code, phase and key, so a
  // client can match on those whichever one it gets.
  if (cause && db::isSQLiteFull(*cause)) {
    return submitErrorInfo(cause, kStatusInsufficientStorage, code, "server_error", "persistence",
                           phase, key, message, "reconcile", true);
  }
  return fixedErrorInfo(std::move(code), "server_error", "persistence", std::move(phase),
                        std::move(key), std::move(message), "reconcile", true);
}

ordered_json submissionJSON(const rsession::InputSubmission& sub) {
  ordered_json resources = ordered_json::array();
  for (const auto& r : sub.Resources) {
    resources.push_back({{"resourceId", r.ResourceID},
                         {"kind", r.Kind},
                         {"relativePath", r.RelativePath},
                         {"filename", r.Filename},
                         {"mediaType", r.MediaType},
                         {"bytes", r.Bytes}});
  }
  ordered_json j = {{"text", sub.Text}, {"resources", std::move(resources)}};
  // Left out when there is none, while "resources" is written even when it is an empty array.
  if (!sub.IdempotencyKey.empty()) j["idempotencyKey"] = sub.IdempotencyKey;
  return j;
}

// Null keeps "not given" apart from a given 0, which applySampling treats differently.
ordered_json optionalNumber(const std::optional<double>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// What the run may use, as recorded with its intent.
ordered_json policySnapshot(Server& server, const APISessionPtr& session, const std::string& source,
                            const std::string& mode, const std::string& model,
                            const std::string& work_dir, bool stream) {
  // Filled with the tools the registry offers in this mode and recorded as "effectiveTools"; a
  // session without a registry gives an empty list.
  ordered_json tools = ordered_json::array();
  if (session->Registry) {
    for (const auto& def : session->Registry->ModeTools(mode)) tools.push_back(def.Name);
  }
  ordered_json skills = ordered_json::array();
  // The map can also hold skills that are switched off, so the flag is checked and not just the
  // name's presence.
  for (const auto& [name, on] : session->ActiveSkills) {
    if (on) skills.push_back(name);
  }
  return {{"source", source},
          {"provider", server.ProviderName()},
          {"mode", mode},
          {"workDir", work_dir},
          {"tools", ordered_json::array()},
          {"effectiveTools", std::move(tools)},
          {"skills", std::move(skills)},
          {"capabilities",
           {{"webSearch", session->WebSearch},
            {"browser", session->Browser},
            {"multiAgent", session->MultiAgent},
            {"delegate", session->DelegateMode},
            {"workflows", session->Workflows},
            {"a2aMaster", session->A2AMaster}}},
          {"approvalPolicy", "runtime"},
          {"questionPolicy", "runtime"},
          {"runPolicy", {{"model", model}, {"transcript", stream}}},
          {"sandbox", {{"enabled", session->SandboxMgr != nullptr}}}};
}

// The agent's output limit: the request's, else the model's (capped unless set explicitly).
int64_t maxOutputTokens(int64_t requested, const provider::Model& model) {
  // A request of 0 or less counts as not given. With no request, a model limit of 200000 gives
  // 8192, one of 4096 stays 4096, and 200000 set explicitly stays 200000. 0 means that no limit is
  // known.
  if (requested >= 1) return requested;
  if (model.MaxTokensSet) return model.MaxTokens;
  if (model.MaxTokens <= 0) return 0;
  return model.MaxTokens >= 8192 ? 8192 : model.MaxTokens;
}

// Three cases: no requested value keeps the model's own, 0 clears it so that the model carries
// none, and another number such as 0.7 replaces it. The target has to be the request's private
// copy of the model.
void applySampling(const std::optional<double>& requested, std::optional<double>& model_value) {
  if (!requested) return;
  if (*requested == 0) {
    model_value.reset();
  } else {
    model_value = *requested;
  }
}

}  // namespace

// The numbered steps are in a binding order. Up to step 10 a return has nothing to undo; from step
// 11 a refusal relies on the clean-ups registered so far, so a new resource needs its clean-up
// directly after it is gained.
void handleChatCompletions(Server& s, httpserver::ResponseWriter& w, const httpserver::Request& r,
                           const ChatCompletionHooks& hooks) {
  // 1-3. Method, body, JSON.
  if (r.method != "POST") return writeError(w, 405, "method not allowed", "invalid_request_error");
  std::string_view body = r.body;
  // An oversized body is cut, not refused by size. A cut inside the JSON then fails to parse and
  // ends in the 400 below, while a body with only blanks past the limit still works.
  if (body.size() > kMaxChatCompletionBody) body = body.substr(0, kMaxChatCompletionBody);
  auto parsed = ParseJSON(body);
  if (!parsed)
    return writeError(w, 400, InvalidJSONError(parsed.error()).message(), "invalid_request_error");
  // Valid JSON such as [] or "x" must stop here, because the steps below read the value as an
  // object with keys.
  if (!parsed->is_object()) {
    return writeError(w, 400,
                      "invalid JSON: expected an object, got " + std::string(JSONTypeName(*parsed)),
                      "invalid_request_error");
  }
  // 4. Extension keys.
  for (const auto& [key, value] : parsed->items()) {
    std::string lower = ToLowerASCII(key);
    // The prefix is tested on the lower-cased key, so "X_Foo" is refused as well. Unknown keys
    // without the prefix pass this check.
    if (lower.rfind("x_", 0) == 0 && lower != "x_background") {
      return writeError(w, 400, Sprintf("unsupported extension field %q", key),
                        "invalid_request_error");
    }
  }
  // 5-6. The request.
  auto decoded = decodeChatCompletionRequest(*parsed);
  if (!decoded)
    return writeError(w, 400, InvalidJSONError(decoded.error()).message(), "invalid_request_error");
  ChatCompletionRequest req = std::move(*decoded);
  if (req.Messages.empty()) {
    return writeError(w, 400, "messages array is required and must not be empty",
                      "invalid_request_error");
  }
  // 7-8. Work directory, provider and a private copy of the model.
  auto cfg = s.Config();
  const std::string work_dir = cfg ? cfg->GetWorkDir() : "";
  auto provider = s.Provider();
  const std::string provider_name = s.ProviderName();
  provider::ModelPtr chosen = s.Model();
  if (!req.Model.empty() && provider) {
    // An unknown name does not fall back to the default model; the lookup replaces `chosen` even
    // when it finds nothing.
    chosen = provider->GetModel(req.Model);
    if (!chosen) {
      return writeError(
          w, 400,
          Sprintf("model %q not found — available: %s", req.Model, modelIDs(provider->Models())),
          "invalid_request_error");
    }
  }
  // Also reached when the request names a model but there is no provider, since the lookup above
  // is skipped then.
  if (!provider || !chosen) {
    return writeError(w, 503,
                      "no model is configured; name one in \"model\" or set a default model",
                      "server_error");
  }
  // Sampling values are written into this copy later. Writing them to the shared model would carry
  // one request's temperature over to others.
  auto model = std::make_shared<provider::Model>(*chosen);
  // 9. Input.
  ParsedMessages msgs = parseMessages(req.Messages);
  // Blank text alone is refused, but blank text together with content parts is accepted.
  if (msgs.LastUser.Role.empty() ||
      (TrimSpace(msgs.LastUser.Content).empty() && msgs.LastUser.ContentParts.empty())) {
    return writeError(w, 400, "no user message found", "invalid_request_error");
  }
  auto input = requestRunInput(msgs.LastUser);
  if (!input) return writeError(w, 400, input.error(), "invalid_request_error");
  // 10. Background hand-over.
  if (req.Background) {
    // Checked before the capability, so a streamed background request gets this 400 even where
    // background runs are unavailable.
    if (req.Stream) {
      return writeError(w, 400, "x_background is only supported for non-streaming chat completions",
                        "invalid_request_error");
    }
    if (!responsesBackgroundEnabled(s)) {
      return writeError(w, 501, "x_background requires an available Responses background runtime",
                        "capability_error");
    }
    return submitChatCompletionBackground(s, w, r, work_dir, req, *input, msgs);
  }

  // Destroyed after the clean-ups: a streamed answer ends only once the session is free again.
  std::optional<SSEWriter> stream_writer;
  completionCleanups cleanups;
  // 11. The default session, pinned.
  APISessionPtr session;
  // The pool may drop the session between the lookup and the pin, in which case Pin fails and the
  // lookup is made again, up to eight times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto got = s.getOrCreateSession("", work_dir);
    if (!got) return writeError(w, 500, got.error(), "server_error");
    session = *got;
    if (!session) return writeError(w, 503, "session pool is at capacity", "server_error");
    if (s.pool().Pin(session)) break;
    // Cleared so that running out of attempts shows up as null after the loop.
    session.reset();
  }
  if (!session) return writeError(w, 503, "session pool is at capacity", "server_error");
  // The captured pointer keeps the session object alive until it has been unpinned.
  cleanups.Add([&s, session] { s.pool().Unpin(session); });
  // 12. Admission lease, without waiting.
  auto lease = ex::AcquireExecutionAdmission(r.ctx, s.SessionDir(), session->ID);
  if (!lease) {
    auto [status, info] = executionAdmissionError(s.SessionDir(), session->ID, lease.error());
    return writeErrorInfo(w, status, std::move(info));
  }
  // Shared ownership makes the guard copyable, which a std::function capture needs. The clean-up's
  // copy is the one that holds the lease to the end, because the local `guard` is destroyed before
  // the clean-ups run.
  std::shared_ptr<quarn::session::lease::RuntimeLeaseGuard> guard = std::move(*lease);
  cleanups.Add([guard]() mutable { guard.reset(); });
  // 13. Run lock, without waiting.
  if (!session->TryLock()) {
    return writeErrorInfo(
        w, 409,
        fixedErrorInfo("session_reserved", "conflict_error", "policy", "admission",
                       "run.error.sessionReserved",
                       "The session is reserved for another operation.", "user", true));
  }
  // Registered only once the lock is ours; a refused request must not unlock the session for
  // whoever holds it.
  cleanups.Add([session] { session->Unlock(); });
  // 14. The session log as stored.
  bool had_history = false;
  if (session->Manager) {
    if (Status st = session->Manager->Reload(); !st) {
      return writeError(w, 500, Wrap(st.error(), "reload session before run"), "server_error");
    }
    // Must be read before the durable begin stores this run's own user entry, after which the log
    // would no longer look empty on a first request.
    had_history = session->Manager->MessageCount() > 0;
  }
  // 15. Run slot, shared with the other run paths.
  auto [slot_release, slot_ok] = s.acquireRunSlot();
  if (!slot_ok) {
    return writeError(w, 429, "maximum concurrent requests reached", "concurrency_limit_reached");
  }
  // The release function is moved out and cleared before it is called, so it can run once at most,
  // and an empty one is skipped.
  cleanups.Add([release = std::move(slot_release)]() mutable {
    if (release) {
      auto fn = std::move(release);
      release = nullptr;
      fn();
    }
  });
  // 16-17. Input accepted and the user message.
  session->Touch();
  const std::string run_id = "run_" + GenerateID();
  auto runtime = session->Runtime;
  if (!runtime) return writeError(w, 500, "session runtime is not available", "server_error");
  auto submission = runtime->AcceptInput(r.ctx, run_id, input->Text, input->Items);
  if (!submission) {
    return writeError(w, 400, submission.error(), "invalid_request_error");
  }
  auto collector = runtime->BeginArtifactCollection(run_id);
  if (!collector) return writeError(w, 500, collector.error(), "server_error");
  // Beginning the collection can succeed without giving a collector, and then there is nothing to
  // close. Being registered before the finalizing step, Close runs after it.
  if (*collector) cleanups.Add([c = *collector] { c->Close(); });
  auto user_message = runtime->BuildUserMessage(r.ctx, *submission);
  if (!user_message) {
    return writeError(w, 400, user_message.error(), "invalid_request_error");
  }

  // 18. From here on every way out finalizes the run.
  const Time started = Time::Now();
  // The defaults describe a run that stopped early: "failed", with no error text. `begun` says
  // that the durable begin was stored, `finished` that the handler has stored the matching end
  // itself.
  struct runOutcome {
    std::string status = "failed", error, source = "webui", mode;
    bool finished = false, begun = false;
  };
  // Shared with the clean-up below, so the status, source and mode set later are the ones it sees.
  // Capturing plain values here would freeze the defaults.
  auto outcome = std::make_shared<runOutcome>();
  cleanups.Add([&s, session, run_id, model, outcome] {
    // Looked up when the step runs, because the execution runtime is only ensured in step 23,
    // after this registration.
    auto rt = session->executionRuntime();
    // Once the durable begin succeeded the stored run must reach an end, whatever failed later.
    if (!outcome->finished && outcome->begun && rt) {
      ex::RunEvent end;
      end.SessionID = session->ID;
      end.RunID = run_id;
      end.EventType = terminalRunEventType(outcome->status);
      end.Source = outcome->source;
      end.Status = outcome->status;
      end.Model = model->ID;
      end.Mode = outcome->mode;
      end.Timestamp = Time::Now();
      (void)rt->FinishDurableWithRetry(Context::Background(), run_id,
                                       webUIRunState(outcome->status, outcome->error),
                                       outcome->error, end);
    }
    // Runs on the normal way out as well, after a durable end has been stored.
    s.FinalizeRun(session, run_id, outcome->status, outcome->error);
  });
  // 19. Policy.
  auto policy = s.resolveSessionPolicy(session, "");
  if (!policy) return writeError(w, 400, policy.error(), "invalid_request_error");
  // Without a source from the policy, "webui" stays in place.
  if (!policy->first.Source.empty()) outcome->source = policy->first.Source;
  outcome->mode = policy->second;
  // References into the shared outcome, not copies, so `outcome` must keep pointing at the same
  // object while they are in use.
  const std::string& source = outcome->source;
  const std::string& mode = outcome->mode;
  // 20-21. Snapshots.
  ordered_json request_snapshot = {{"model", req.Model},
                                   {"stream", req.Stream},
                                   {"input", submissionJSON(*submission)},
                                   {"systemMessageCount", msgs.SystemTexts.size()},
                                   {"historyMessageCount", msgs.History.size()},
                                   {"maxTokens", req.MaxTokens},
                                   {"temperature", optionalNumber(req.Temperature)},
                                   {"topP", optionalNumber(req.TopP)}};
  std::string request_text, policy_text;
  // Text that cannot be written as JSON becomes an ordinary error answer instead of an exception
  // out of the handler. Nothing durable has begun yet, so the clean-up only finalizes the run.
  try {
    request_text = WriteJSON(request_snapshot);
  } catch (...) {
    return writeErrorInfo(w, 500,
                          persistenceRefusal("run_request_snapshot_failed", "admission",
                                             "run.error.requestSnapshotFailed",
                                             "The run request could not be prepared."));
  }
  try {
    policy_text =
        WriteJSON(policySnapshot(s, session, source, mode, req.Model, work_dir, req.Stream));
  } catch (...) {
    return writeErrorInfo(w, 500,
                          persistenceRefusal("run_policy_snapshot_failed", "admission",
                                             "run.error.policySnapshotFailed",
                                             "The run policy could not be prepared."));
  }
  // 22-23. Ids, the execution runtime and the input resources.
  const std::string intent_id = "intent_" + GenerateID();
  std::string fingerprint;
  // Unlike the two snapshots, the fingerprint is optional: if it cannot be made, the run goes on
  // with an empty one.
  try {
    fingerprint = requestFingerprint(encodeRequest(req));
  } catch (...) {
    fingerprint.clear();
  }
  auto exec_rt = session->ensureExecution();
  // The store and the event sink are put in place before the durable begin, so the run's first
  // event already finds them.
  exec_rt->SetRunStore(std::make_shared<ex::RunStore>(s.SessionDir()));
  s.installRunEventSink(session);
  // 24. The durable begin.
  const std::string turn_id = "turn-" + run_id;
  const std::string user_entry_id = "run-user-" + run_id;
  // One identity feeds the intent, the durable run and the start event, so the three records
  // cannot disagree on ids, model or start time.
  const runIdentity identity{.runID = run_id,
                             .sessionID = session->ID,
                             .intentID = intent_id,
                             .workDir = session->WorkDir,
                             .source = source,
                             .model = model->ID,
                             .mode = mode,
                             .status = "running",
                             .at = started};
  ex::ExecutionIntent intent = newExecutionIntent(identity);
  intent.RequestFingerprint = fingerprint;
  intent.Request = request_text;
  intent.Policy = policy_text;
  ex::DurableRun durable = newDurableRun(identity);
  durable.InputResourceIDs = submission->ResourceIDs();
  durable.UserEntryID = user_entry_id;
  durable.UserMessage = *user_message;
  durable.ConversationTurnID = turn_id;
  ex::RunEvent start = newRunStartEvent(identity);
  start.Data = WriteJSON({{"attempt", 1},
                          {"intentId", intent_id},
                          {"messageCount", req.Messages.size()},
                          {"provider", provider_name},
                          {"stream", req.Stream},
                          {"workDir", session->WorkDir}});
  // Intent, run and start event go in with one call on a background context, not the request's,
  // and the run's own context is later derived from the one returned here.
  auto durable_ctx = exec_rt->BeginIntentDurable(Context::Background(), intent, durable, start);
  if (!durable_ctx) {
    return writeErrorInfo(
        w, 500,
        persistenceRefusal("run_persistence_failed", "persistence", "run.error.persistence",
                           "The run could not be started.", durable_ctx.error()));
  }
  // Set only after success. Before this, the clean-up must not store an end for a run that has no
  // stored beginning; after it, every early return gets a stored end with status "failed".
  outcome->begun = true;
  // 25. The log again, now holding the run's user entry.
  if (session->Manager) {
    // The begin stored the user entry outside this Manager's loaded state, and the replay handed
    // to the agent in step 34 is read from that state.
    if (Status st = session->Manager->Reload(); !st) {
      return writeErrorInfo(w, 500,
                            persistenceRefusal("session_reload_failed", "persistence",
                                               "run.error.sessionReloadFailed",
                                               "The session could not be reloaded.", st.error()));
    }
  }
  // 26. Bookkeeping.
  session->markDurableRun(run_id);
  // From here the session counts as having an active run, which is also what makes a "/compact"
  // command refuse.
  session->beginRunBookkeeping(run_id);
  {
    // The hook, the subscription and the start below all address the run by this id, so it is
    // registered first. The attempt matches the 1 in the start event.
    quarn::session::SessionRun reg;
    reg.ID = run_id;
    reg.SessionID = session->ID;
    reg.IntentID = intent_id;
    reg.Attempt = 1;
    (void)s.runManager().Register(reg);
  }
  // 27-31. Context, settings, thinking, limits and sampling of this run only.
  std::string extra = session->ExtraContext;
  // The client's system messages reach the agent only in "append" mode. Texts "A" and "B" add
  // "\n## Client Instructions\nA\nB\n" to the session's own context.
  if (cfg && cfg->systemPromptMode == "append" && !msgs.SystemTexts.empty()) {
    extra += "\n## Client Instructions\n";
    for (size_t i = 0; i < msgs.SystemTexts.size(); ++i) {
      if (i > 0) extra += "\n";
      extra += msgs.SystemTexts[i];
    }
    extra += "\n";
  }
  std::shared_ptr<const quarn::config::Settings> settings_copy;
  std::string thinking = cfg ? cfg->defaultThinkingLevel : "";
  if (auto settings = s.Settings()) {
    // Copied so that this session's web search switch does not change the settings other sessions
    // share.
    auto copy = std::make_shared<quarn::config::Settings>(*settings);
    copy->webSearch.enabled = session->WebSearch;
    settings_copy = copy;
    // The settings only fill a gap: a thinking level from the configuration wins.
    if (thinking.empty()) thinking = settings->defaultThinkingLevel;
  }
  applySampling(req.Temperature, model->Temperature);
  applySampling(req.TopP, model->TopP);
  // 32. The agent.
  rsession::AgentBuildOptions opts;
  opts.Provider = provider;
  opts.ProviderName = provider_name;
  opts.Model = model;
  opts.Settings = settings_copy;
  opts.Allow = s.getAllow();
  opts.Mode = mode;
  opts.ExtraContext = extra;
  opts.ThinkingLevel = thinking;
  opts.MaxTokens = maxOutputTokens(req.MaxTokens, *model);
  // Set even when the limit came out as 0, so the agent gets the number as an explicit choice.
  opts.MaxTokensSet = true;
  opts.MultiAgent = session->MultiAgent;
  opts.DelegateMode = session->DelegateMode;
  opts.Workflows = session->Workflows;
  opts.GetSteeringMessages = esmSteering(s, session->ID);
  opts.ConversationTurnID = turn_id;
  opts.IntentID = intent_id;
  opts.RunID = run_id;
  opts.ConversationTurn = true;
  opts.RuntimeOwnsTurnEnd = true;
  // The options are moved away here. A failure from this point is answered 500, and the clean-up
  // stores the run's end.
  auto built = runtime->BuildAgent(std::move(opts));
  if (!built) return writeError(w, 500, built.error(), "server_error");
  std::shared_ptr<agent::Agent> ag = *built;
  // 33-34. Forced compaction and history.
  if (session->ForceCompact) {
    ag->SetForceCompact();
    // A one-time request: cleared once passed on, so that the next run does not compact again.
    session->ForceCompact = false;
  }
  // Earlier messages sent by the client are used only if the log was empty before this run. Once a
  // conversation is stored, sending it again with each request does not add it twice.
  if (!had_history && !msgs.History.empty()) {
    ag->LoadHistoryMessages(convertHistoryMessages(msgs.History));
  }
  if (session->Manager) {
    auto replay = session->Manager->GetReplayState();
    if (!replay.Messages.empty())
      ag->LoadHistoryState(std::move(replay.Messages), std::move(replay.EntryIDs));
  }
  // 35-36. The run's own context: not the request's, bounded by the configured time limit.
  int64_t limit = cfg && cfg->requestTimeoutSeconds > 0 ? cfg->requestTimeoutSeconds
                                                        : kDefaultRequestTimeoutSeconds;
  // The limit is in seconds: a configured 60 gives one minute, 0 or less the default. The timeout
  // sits on top of the durable context, so cancelling that ends the run too.
  auto [run_ctx, run_cancel] = Context::WithTimeout(*durable_ctx, std::chrono::seconds(limit));
  cleanups.Add([run_cancel] { run_cancel(); });
  // Attaching fails when a cancellation reached the run before its agent existed. The agent has
  // not been started yet, so it is aborted and the client gets a 409.
  if (!session->attachRunAgent(run_id, ag, run_cancel)) {
    ag->Abort();
    return writeError(w, 409, "session run is being cancelled", "session_run_cancelling");
  }
  // 37. Sub-agent manager.
  if (session->AgentMgr && (session->MultiAgent || session->DelegateMode || session->Workflows)) {
    auto mgr = session->AgentMgr;
    mgr->Register(std::make_shared<agent::AgentAdapter>(ag));
    // Registered after the cancelling step and so run before it: the error read here shows a
    // time-out or an outside cancel, not the handler's own cancel on the way out.
    cleanups.Add([mgr, id = ag->ID(), run_ctx] { mgr->Finish(id, run_ctx.Err()); });
  }
  // 38-39. Start, with the run manager between the agent and the executor.
  agent::EventChannel events = ag->RunWithUserMessage(run_ctx, *user_message);
  {
    // The run manager copies the hook for every event: one shared capture keeps that cheap.
    struct hookState {
      Server& server;
      APISessionPtr session;
      std::string runID, modelID, mode;
    };
    // The session is kept alive for as long as the hook exists, but the server is held by
    // reference and has to outlive the run manager's use of it.
    auto state = std::make_shared<const hookState>(hookState{s, session, run_id, model->ID, mode});
    (void)s.runManager().SetHook(run_id, [state](const agent::Event& ev) {
      // Other events go through unrecorded here; only an error event that carries an error is
      // classified and stored.
      if (ev.Type != agent::EventType::kError || !ev.Error) return;
      ex::ErrorClassificationOptions o;
      o.Phase = "model";
      ordered_json info = ex::ClassifyError(ev.Error, o);
      (void)state->server.recordSessionRunEvent(state->session, state->runID, "event_error",
                                                "failed", {{"error", info}, {"errorInfo", info}},
                                                "agent", state->modelID, state->mode);
    });
    // Subscribing comes before Start, so the first events cannot slip past the executor.
    auto [sub_ch, unsubscribe, sub_st] = s.runManager().Subscribe(run_id);
    if (!sub_st) {
      // The agent was already set going above, so it is stopped explicitly before the error is
      // answered.
      ag->Abort();
      return writeError(w, 500, sub_st.error(), "server_error");
    }
    cleanups.Add([unsubscribe] { unsubscribe(); });
    if (Status st = s.runManager().Start(run_id, events, run_ctx); !st) {
      ag->Abort();
      return writeError(w, 500, st.error(), "server_error");
    }
    // From here the handler reads its subscription. The agent's own channel now belongs to the run
    // manager, and a second reader would take events away from it.
    events = sub_ch;
  }
  // 40-41. The executor and the answer.
  RunExecutor executor;
  // The executor lives on this stack and is passed on by pointer, so the output functions may use
  // it only until they return.
  executor.broker = s.getEventBroker();
  executor.server = &s;
  executor.run.ID = run_id;
  executor.run.SessionID = session->ID;
  executor.run.WorkDir = session->WorkDir;
  executor.run.Source = source;
  executor.run.Model = model->ID;
  executor.run.Mode = mode;
  executor.run.Status = "running";
  executor.run.StartedAt = started;
  OutputRequest out_req;
  out_req.server = &s;
  out_req.session = session;
  out_req.runID = run_id;
  out_req.modelID = model->ID;
  out_req.executor = &executor;
  out_req.agent = ag;
  out_req.events = events;
  out_req.onSubscribed = hooks.onSubscribed;
  if (req.Stream) {
    stream_writer.emplace(w, model->ID);
    // The end of the stream is held back until the writer is destroyed, after the clean-ups. A
    // client that sees the end can send its next message without meeting its own session still
    // locked.
    stream_writer->HoldEnd();
    stream_writer->SetPatience(std::chrono::seconds(limit));
    out_req.sse = &*stream_writer;
  }
  OutputOutcome answered =
      req.Stream ? handleStreamingViaBroker(w, out_req) : handleNonStreamingViaBroker(w, out_req);
  // 42. The record of the run's end.
  outcome->status = answered.Status;
  outcome->error = answered.Error;
  ordered_json data = {{"usage", storedUsageJSON(answered.Usage)}};
  if (!answered.Error.empty()) data["error"] = answered.Error;
  auto context_usage = ag->GetContextUsage();
  // Reported only with a known window size, since usage means little without it.
  if (context_usage && context_usage->ContextWindow > 0) data["contextUsage"] = *context_usage;
  const std::string event_type = terminalRunEventType(answered.Status);
  auto rt = session->executionRuntime();
  // A durable run gets its usage and its end through the execution runtime; otherwise the end is
  // recorded as a plain session event.
  if (session->isDurableRun(run_id) && rt) {
    (void)rt->RecordUsage(run_id, WriteJSON(storedUsageJSON(answered.Usage)),
                          context_usage ? WriteJSON(ordered_json(*context_usage)) : "");
    ex::RunEvent end;
    end.SessionID = session->ID;
    end.RunID = run_id;
    end.EventType = event_type;
    end.Source = source;
    end.Status = answered.Status;
    end.Model = model->ID;
    end.Mode = mode;
    end.Timestamp = Time::Now();
    end.Data = WriteJSON(data);
    // Uses a background context because the run's own may have timed out or been cancelled by now,
    // and the end must still be stored. If this fails, `finished` stays false and the clean-up
    // tries again.
    if (rt->FinishDurableWithRetry(Context::Background(), run_id,
                                   webUIRunState(answered.Status, answered.Error), answered.Error,
                                   end)) {
      outcome->finished = true;
    }
  } else {
    (void)s.recordSessionRunEvent(session, run_id, event_type, answered.Status, data,
                                  "chat_completion", model->ID, mode);
  }
}

// The background runs are installed once, when the handler is made, and not per request.
httpserver::Handler ChatCompletionsHandler(Server& server) {
  // Mounted with the OpenAI-compatible API, which brings the background runs along.
  background::InstallBackgroundRuns(server);
  // The returned handler keeps a plain pointer, so the server must outlive the routes it is
  // mounted on.
  Server* s = &server;
  return [s](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    handleChatCompletions(*s, w, r);
  };
}

}  // namespace quarn::serve::openaiapi::completions
