// session/prompt: the request is checked, its content accepted as the session's input, the
// admission lease taken and the durable run begun; the built agent then runs on a thread of
// its own (run_thread.cpp) and the lane is free again.
#include "internal/acp/manage/knowledge_bases.hpp"
#include "internal/acp/server/failure.hpp"
#include "internal/acp/server/prompt_content.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/acp/server/update_stream.hpp"
#include "internal/agent/agent.hpp"
#include "internal/agent/agent_adapter.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/run_records.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/knowledge/context.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/artifact_collector.hpp"
#include "internal/agentruntime/session/execution_link.hpp"
#include "internal/esm/guidance.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/run_store.hpp"
#include "internal/systeminit/prompt.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/id.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::server {

namespace execution = agentruntime::execution;

namespace {

// Turns one request into a started run or into a reply that says why not. The work goes from cheap
// checks to lasting effects: parsing, lookup and content, then the lease, the accepted input, the
// durable record, the prompt state and the agent. Each stage adds something that a later failure
// has to undo, so the exits grow from a plain reply to discarding input and then to earlyFinish.
// The prompt fields of the record are guarded by cancelMu. Once the thread starts, runPrompt owns
// both the lease and the reply.
std::string promptIDOf(std::string_view raw_id) {
  std::string_view id = raw_id;
  while (!id.empty() && id.front() == '"') id.remove_prefix(1);
  while (!id.empty() && id.back() == '"') id.remove_suffix(1);
  return std::string(id);
}

// A passed deadline counts as a cancel, so the editor gets a stop reason for it and not an error.
bool isCancelled(const Error& err) {
  return IsError(err, kCanceled) || IsError(err, kDeadlineExceeded);
}

// The first of the two places that holds an object wins; a value of another type is passed over
// and does not hide the second. The result points into the JSON that meta refers to and must not
// outlive it.
const ordered_json* editorContextOf(const requestMeta& meta) {
  for (const ordered_json* m : {meta.quarn, meta.domain}) {
    if (!m) continue;
    auto it = m->find("editorContext");
    if (it != m->end() && it->is_object()) return &*it;
  }
  return nullptr;
}

// The supervisor-mode steering of the session: a message whenever its active objective changes.
agent::SteeringFunc esmSteeringMessages(const std::shared_ptr<const config::Settings>& settings,
                                        const std::string& session_id) {
  // Without settings there is no session directory to read, so the agent gets an empty function
  // and no steering.
  if (!settings) return {};
  return esm::SessionSteering(settings->GetSessionDir(), session_id);
}

}  // namespace

// Gives one prompt the sole right to run in the session. It waits for a run that is just
// finishing, takes the session's lease, then checks that no prompt is active on this record. The
// caller must call the returned function once the run is over.
Result<std::function<void()>> server::acquirePromptAdmission(const Context& ctx,
                                                             const sessionRecordPtr& rec) {
  const auto settings = catalogSnapshot().settings;
  if (!settings || !rec || TrimSpace(rec->id).empty()) {
    return Fail("ACP session runtime is unavailable");
  }
  {
    std::unique_lock lock(rec->cancelMu);
    // Waiting here keeps a quick follow-up prompt from being refused while the last run tidies up.
    // The short waits are for the context: its cancellation does not signal runDone, so it has to
    // be polled.
    while (rec->runFinishing && !ctx.IsDone()) {
      rec->runDone.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  // The loop also ends on cancellation, so this check has to come before the lease is taken.
  if (auto err = ctx.Err()) return Fail(*err);
  auto guard = execution::AcquireExecutionAdmission(ctx, settings->GetSessionDir(), rec->id);
  if (!guard) {
    // A cancelled wait is returned as it is, so that the caller does not report it as a busy
    // session. Any other failure is wrapped so that both the busy error and its cause can be
    // matched.
    if (isCancelled(guard.error())) return Fail(guard.error());
    return Fail(Errorf("%w: %w", Error(kSessionActiveRun), guard.error()));
  }
  {
    std::lock_guard lock(rec->cancelMu);
    // A set cancel function marks a prompt that is still active on this record. The lease just
    // taken must then be given back, or it would stay held with no run to release it.
    if (rec->cancel) {
      (*guard)->Release();
      return Fail(kSessionActiveRun);
    }
  }
  // std::function needs a callable that can be copied, which a solely owned guard is not. Shared
  // ownership also keeps the guard alive as long as any copy of the function.
  auto held = std::shared_ptr<quarn::session::lease::RuntimeLeaseGuard>(std::move(*guard));
  return std::function<void()>([held] { held->Release(); });
}

// Ends a run that is durable but never reached its thread. The finish is written with a background
// context, since the request's own may be the very thing that was cancelled. The editor is told
// only after the write was tried, with the stored state mapped to one of its statuses.
void server::earlyFinish(const sessionRecordPtr& rec, const std::string& run_id,
                         const std::string& state, const std::string& message,
                         const std::string& source, const std::string& model,
                         const std::string& mode) {
  rec->execution->Cancel();
  execution::RunEvent ev;
  ev.EventType = "finished";
  ev.SessionID = rec->id;
  ev.RunID = run_id;
  ev.Source = source;
  ev.Status = state;
  ev.Model = model;
  ev.Mode = mode;
  ev.Timestamp = Time::Now();
  (void)rec->execution->FinishDurableWithRetry(Context::Background(), run_id, state, message,
                                               std::move(ev));
  (void)notifyRunStatus(rec->id, run_id, acpRunStatus(state));
}

// ctx belongs to the request alone. It is polled between stages, while writes that must not stop
// halfway use a background context and the agent gets the context of the run. Each path replies
// once or passes the request id on to runPrompt.
void server::handlePromptContext(const Context& ctx, const rpc::rpcRequest& req) {
  // Copied in its raw JSON form, quotes included, because the reply may be written from the run
  // thread after req is gone.
  const std::string request_id(req.ID);
  auto reply = [&](const ordered_json& result) { (void)writeResponse(request_id, result); };
  auto fail = [&](rpc::RPCError err) { (void)writeResponse(request_id, nullptr, std::move(err)); };
  auto admissionError = [&](const Error& err) {
    fail(acpFailureRPCError(err, std::nullopt, "admission"));
  };
  const ordered_json cancelled = {{"stopReason", "cancelled"}};

  // 1. Params.
  auto parsed = ParseJSON(req.Params);
  if (!parsed || !parsed->is_object())
    return fail({rpc::kInvalidParams, "invalid params", nullptr});
  const ordered_json& params = *parsed;
  auto meta = MetaOf(params);
  // Gives three outcomes: a missing or null member is an empty string, a string is itself, and any
  // other type is nullopt, which ends as invalid params below.
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = params.find(key);
    if (it == params.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto session_id = str("sessionId");
  auto prompt_it = params.find("prompt");
  auto kb_it = params.find("knowledgeBaseRefs");
  if (!meta || !session_id ||
      (prompt_it != params.end() && !prompt_it->is_null() && !prompt_it->is_array()) ||
      (kb_it != params.end() && !kb_it->is_null() && !kb_it->is_array())) {
    return fail({rpc::kInvalidParams, "invalid params", nullptr});
  }
  const ordered_json blocks = prompt_it != params.end() ? *prompt_it : ordered_json::array();

  // 2. Session.
  auto rec = sessionForPrompt(*session_id);
  if (!rec) return fail({rpc::kServerError, "unknown session", nullptr});
  if (!rec->runtime) return fail({rpc::kServerError, "session runtime is unavailable", nullptr});
  auto& runtime = *rec->runtime;

  // 3. Provider gate.
  if (providerUnavailable() && !runtime.ConfigSnapshot().Provider) return fail(providerGateError());

  // 4. Workspace.
  auto workspace = resolveWorkspace(meta->quarn, meta->domain, runtime.WorkDir(), nullptr);
  if (!workspace) return fail({rpc::kServerError, workspace.error().message(), nullptr});
  const auto& [root, additional] = *workspace;

  // 5. Lineage.
  if (const std::string parent(TrimSpace(meta->parentSessionID())); !parent.empty()) {
    // Without a manager or a header this stays empty, so any parent the request names is refused.
    // A request that names none skips the check.
    std::string recorded;
    if (rec->mgr) {
      if (auto header = rec->mgr->GetHeader()) recorded = header->ParentSession;
    }
    if (parent != recorded) {
      return fail({rpc::kServerError, "prompt parentSessionId does not match the session lineage",
                   nullptr});
    }
  }

  // 6-7. Content.
  const std::string prompt_id = promptIDOf(req.ID);
  const std::string origin = "acp:" + prompt_id;
  auto content = promptToIngresses(blocks, root, additional, origin);
  if (!content) return admissionError(content.error());
  std::string text(TrimSpace(content->text));
  // Only plain text can activate a skill. A handled prompt is answered at once and never becomes a
  // run, so this must come before the lease and the record. An error, true and false are three
  // different answers here.
  if (!text.empty() && content->items.empty()) {
    auto handled = activateSkillPrompt(rec, text);
    if (!handled) return admissionError(handled.error());
    if (*handled) return reply({{"stopReason", "end_turn"}});
  }
  // Attachments without text are a valid prompt; only the lack of both is refused.
  if (text.empty() && content->items.empty()) {
    return fail({rpc::kInvalidParams, "empty prompt", nullptr});
  }

  // 8. Editor context.
  const std::string editor_text = formatEditorContext(editorContextOf(*meta));

  // 9-10. Configuration and policy.
  const auto config = runtime.ConfigSnapshot();
  // config is a single snapshot. The record, the prompt state and the agent all take the model
  // from it, so a model switched during setup cannot split them.
  if (!config.Provider || !config.Model) {
    return fail({rpc::kServerError, "session model is unavailable", nullptr});
  }
  auto [policy, policy_err] = runtime.ResolvePolicy(config.Mode, "", "yolo");
  if (policy_err) return admissionError(*policy_err);
  std::string source = policy.Resolution.Source.empty() ? "acp" : policy.Resolution.Source;
  // From here on this mode counts, not the one in the configuration: the policy may have changed
  // it, and the command below may change it again for this run.
  std::string mode = policy.Mode;

  // 11. "/systeminit" asks for the project guide; it writes files, so plan mode cannot run it.
  if (std::string_view first = text; first.starts_with("/systeminit")) {
    // For "/systeminit in English" the rest is " in English" and the command applies; for
    // "/systeminitx" the rest starts with x and the text stays as typed. The cast is needed
    // because isspace is undefined for negative characters.
    const std::string_view rest = first.substr(std::string_view("/systeminit").size());
    if (rest.empty() || std::isspace(static_cast<unsigned char>(rest.front()))) {
      // rest is a view into text. The new prompt is fully built before the assignment replaces
      // that text, and rest must not be read after it.
      text = systeminit::systemInitPrompt(true, TrimSpace(rest));
      if (mode == "plan") mode = "agent";
    }
  }

  // 12-14. Run id and admission.
  const std::string run_id = "acp_" + prompt_id + "_" + GenerateID();
  // The lease comes before any input is stored, so a refused prompt leaves nothing to clean up.
  auto admitted = acquirePromptAdmission(ctx, rec);
  if (!admitted) {
    if (isCancelled(admitted.error())) return reply(cancelled);
    return admissionError(admitted.error());
  }
  std::function<void()> release = std::move(*admitted);
  // Releases the lease on every early return below. It refers to the variable itself and not to a
  // copy, so clearing that variable at the end is enough to disarm it.
  struct releaseOnExit {
    std::function<void()>& fn;
    ~releaseOnExit() {
      if (fn) fn();
    }
  } release_guard{release};
  if (ctx.Err()) return reply(cancelled);

  // 15. The execution runtime serves every turn of the record.
  if (!rec->execution) {
    // This runs under the lease, so two prompts of one session cannot both create the runtime.
    // Later prompts find it in place and use it again.
    const std::string dir = catalogSnapshot().settings->GetSessionDir();
    rec->execution = std::make_shared<execution::ExecutionRuntime>();
    rec->execution->SetRunStore(std::make_shared<execution::RunStore>(dir));
    rec->execution->SetEventSink(std::make_shared<execution::SessionRunEventSink>(dir));
    runtime.SetExecution(agentruntime::session::ExecutionOf(rec->execution));
  }
  auto& exec = *rec->execution;

  // 16-17. Start time, capabilities, work directory and policy snapshot.
  const Time started = Time::Now();
  // Taken once, for the recorded policy as well as the agent options, so the record states what
  // the agent really gets.
  const auto caps = runtime.CapabilitySnapshot();
  std::string work_dir = runtime.WorkDir();
  // The session's own directory comes first, then the workspace root of the request, then the
  // server's current directory.
  if (work_dir.empty()) work_dir = root;
  if (work_dir.empty()) work_dir = cwd;
  ordered_json policy_json = {
      {"source", source},
      {"mode", mode},
      {"workDir", work_dir},
      {"surface", meta->surface()},
      {"capabilities",
       {{"multiAgent", multiAgent},
        {"delegate", delegate},
        {"workflows", workflows},
        {"browser", caps.Browser},
        {"webSearch", caps.WebSearch}}},
      {"sandbox", {{"enabled", caps.Sandbox}}},
      {"approvalPolicy", "runtime"},
      {"questionPolicy", "runtime"},
  };
  // Sorted keys make equal policies give equal text, whatever order the members were added in.
  const std::string policy_text = WriteJSON(policy_json, {.sort_keys = true});

  // 18-21. Input, user message and request snapshot.
  auto accepted = runtime.AcceptInput(Context::Background(), run_id, text, content->items);
  if (!accepted) return admissionError(accepted.error());
  agentruntime::session::InputSubmission submission = std::move(*accepted);
  auto discardAnd = [&](const Error& err) {
    runtime.DiscardInput(Context::Background(), submission);
    admissionError(err);
  };
  if (kb_it != params.end() && kb_it->is_array() && !kb_it->empty()) {
    std::vector<agentruntime::session::KnowledgeBaseReference> refs;
    for (const ordered_json& ref : *kb_it) {
      // A reference that is not an object gets end iterators here and is refused by the first test
      // below, before either iterator is read.
      auto id = ref.is_object() ? ref.find("knowledgeBaseId") : ref.end();
      auto required = ref.is_object() ? ref.find("required") : ref.end();
      if (!ref.is_object() || (id != ref.end() && !id->is_string()) ||
          (required != ref.end() && !required->is_boolean())) {
        runtime.DiscardInput(Context::Background(), submission);
        return fail({rpc::kInvalidParams, "invalid params", nullptr});
      }
      // A missing id is passed on as empty and a missing flag as false, so only wrong types are
      // refused here.
      refs.push_back({id != ref.end() ? id->get<std::string>() : "",
                      required != ref.end() && required->get<bool>()});
    }
    auto with = agentruntime::knowledge::WithKnowledgeContext(Context::Background(), runtime,
                                                              submission, refs);
    if (!with) {
      runtime.DiscardInput(Context::Background(), submission);
      return fail(manage::manageKnowledgeBaseRPCError(with.error()));
    }
    // Replaced only on success, so the failure branch above still has the accepted input to
    // discard. The message and the snapshot below are built from the extended one.
    submission = std::move(*with);
  }
  auto user_message = runtime.BuildUserMessage(Context::Background(), submission);
  if (!user_message) return discardAnd(user_message.error());
  auto snapshot = acpPromptRequestSnapshot(Context::Background(), runtime, text, submission);
  if (!snapshot) return discardAnd(snapshot.error());

  // 22. Durable begin.
  const std::string model_id = config.Model->ID;
  execution::DurableRunRecords records = execution::NewDurableRunRecords({
      .sessionID = rec->id,
      .runID = run_id,
      .source = source,
      .model = model_id,
      .mode = mode,
      .workDir = work_dir,
      .request = *snapshot,
      .policy = policy_text,
      .inputResourceIDs = submission.ResourceIDs(),
      .userMessage = *user_message,
      .started = started,
  });
  // The hash covers the whole request snapshot, so the same snapshot gives the same fingerprint.
  records.intent.RequestFingerprint = "prompt:" + Sha256Hex(*snapshot);
  // Both ids are copied now because the next call moves the record's parts away, and the agent
  // options need them later.
  const std::string intent_id = records.intent.ID;
  const std::string turn_id = records.turnID;
  auto begun = exec.BeginIntentDurable(Context::Background(), std::move(records.intent),
                                       std::move(records.run), std::move(records.start));
  if (!begun) {
    runtime.DiscardInput(Context::Background(), submission);
    Error err = begun.error();
    const std::string dir = catalogSnapshot().settings->GetSessionDir();
    // A failed begin may simply mean that the store already has an active run for this session.
    // The editor is then told so instead of seeing the store's own error.
    if (auto active =
            quarn::session::GetActiveSessionRunContext(Context::Background(), dir, rec->id);
        active && *active) {
      err = Error(kSessionActiveRun);
    }
    return admissionError(err);
  }
  // The run lives on this context and not on the request's, so it goes on after this handler has
  // returned.
  Context run_ctx = *begun;
  // What the user sent is listed among the session's attachments; the run does not depend on
  // that copy, so a failure to keep it is only logged.
  if (Status kept = runtime.RecordInputAttachments(Context::Background(), run_id, submission);
      !kept) {
    log::Warn("acp", Sprintf("keep prompt attachments of %s: %v", run_id, kept.error()));
  }

  // 23-24. From here every way out finishes the durable run.
  (void)notifyRunStatus(rec->id, run_id, "running");
  auto early = [&](const std::string& state, const std::string& message) {
    earlyFinish(rec, run_id, state, message, source, model_id, mode);
  };
  if (ctx.Err()) {
    early("cancelled", "");
    return reply(cancelled);
  }

  // 25-27. Artifacts.
  auto collected = runtime.BeginArtifactCollection(run_id);
  if (!collected) {
    early("failed", collected.error().message());
    return admissionError(collected.error());
  }
  // Success can still bring no collector, hence the null checks. Ownership is shared because the
  // run thread keeps it after this function ends.
  std::shared_ptr<agentruntime::session::ArtifactCollector> collector = std::move(*collected);
  auto closeCollector = [&] {
    if (collector) collector->Close();
  };
  if (ctx.Err()) {
    closeCollector();
    early("cancelled", "");
    return reply(cancelled);
  }
  if (collector) {
    const std::string sid = rec->id;
    // The session and run ids are captured by value, as artifacts may turn up long after this
    // handler's locals are gone.
    collector->SetObserver([this, sid, run_id](const agentruntime::session::SessionAttachment& a) {
      ordered_json update = {{"sessionUpdate", "artifact"}, {"status", "generated"}};
      SetUnlessEmpty(update, "artifactId", a.ID);
      SetUnlessEmpty(update, "filename", a.Filename);
      SetUnlessEmpty(update, "kind", a.Kind);
      SetUnlessEmpty(update, "mediaType", a.MediaType);
      // Written even when it is 0, unlike the text members, which are left out when empty.
      update["size"] = a.Bytes;
      update["runId"] = run_id;
      (void)notify(sid, update);
    });
  }

  // 28-29. Prompt state.
  auto exec_ptr = rec->execution;
  // Undoes the prompt state, but only while it still belongs to this prompt. Clearing cancel is
  // the vital part: acquirePromptAdmission takes a set one for a busy session and would refuse the
  // next prompt.
  auto clearState = [&] {
    std::lock_guard lock(rec->cancelMu);
    if (rec->promptID != prompt_id) return;
    rec->cancel = nullptr;
    rec->promptID.clear();
    rec->runID.clear();
    rec->messageID.clear();
    rec->thoughtMessageID.clear();
    rec->userMessageID.clear();
    rec->activeModel = nullptr;
    rec->activeMode.clear();
    rec->activeThinking.clear();
  };
  std::string user_message_id;
  {
    std::lock_guard lock(rec->cancelMu);
    // Holds the runtime by shared pointer, so a cancel stays valid without reaching through the
    // record.
    rec->cancel = [exec_ptr] { exec_ptr->Cancel(); };
    rec->promptID = prompt_id;
    rec->runID = run_id;
    rec->streamSegment = 0;
    // The last number is the stream segment, reset just above. Session s1 and prompt 5 give
    // acp_s1_5_message_0 and acp_s1_5_thought_0.
    rec->messageID = Sprintf("acp_%s_%s_%s_%d", rec->id, prompt_id, "message", 0);
    rec->thoughtMessageID = Sprintf("acp_%s_%s_%s_%d", rec->id, prompt_id, "thought", 0);
    rec->userMessageID = "acp_" + rec->id + "_" + prompt_id + "_user";
    user_message_id = rec->userMessageID;
    rec->activeModel = config.Model;
    rec->activeMode = mode;
    rec->activeThinking = config.ThinkingLevel;
  }
  {
    // This flag is guarded by mu and not by cancelMu. The two locks are taken one after the other,
    // never nested. Without the reset, the mark of an earlier prompt would still stand.
    std::lock_guard lock(mu);
    rec->terminalNotified = false;
  }
  // The last look at the request's context. After this point a cancel takes effect through
  // rec->cancel, which is now set.
  if (ctx.Err()) {
    clearState();
    closeCollector();
    early("cancelled", "");
    return reply(cancelled);
  }

  // 30.
  (void)notify(rec->id, {{"sessionUpdate", "user_message_chunk"},
                         {"messageId", user_message_id},
                         {"content", {{"type", "text"}, {"text", text}}}});

  // 31. The agent.
  agentruntime::session::AgentBuildOptions options;
  options.Provider = config.Provider;
  options.ProviderName = config.ProviderName;
  options.Model = config.Model;
  const auto settings_now = catalogSnapshot().settings;
  if (settings_now) {
    // Changed on a copy, because the catalog's settings are shared and this switch is meant for
    // one session.
    auto copy = std::make_shared<config::Settings>(*settings_now);
    copy->webSearch.enabled = caps.WebSearch;
    options.Settings = copy;
  }
  options.Allow = allow;
  options.Mode = mode;
  options.ThinkingLevel = config.ThinkingLevel;
  std::string extra = runtime.ExtraContext();
  if (!editor_text.empty()) {
    // The blank line is added only between two real parts, so editor context on its own does not
    // start with an empty gap.
    if (!TrimSpace(extra).empty()) extra += "\n\n";
    extra += editor_text;
  }
  options.ExtraContext = extra;
  options.SandboxEnabled = caps.Sandbox;
  options.MultiAgent = multiAgent;
  options.DelegateMode = delegate;
  options.Workflows = workflows;
  // The record holds the agent that holds this handler: a weak link breaks the cycle.
  options.ApprovalHandler = [this, weak = std::weak_ptr<sessionRecord>(rec), run_ctx, run_id](
                                const std::string& call_id, const std::string& tool,
                                const tools::ToolArgs& args) {
    // If the record is gone, the answer is false and the tool call is refused.
    auto owner = weak.lock();
    return owner && approveToolCall(run_ctx, owner, run_id, call_id, tool, args);
  };
  options.GetSteeringMessages = esmSteeringMessages(settings_now, rec->id);
  // These ids tie the agent's turn to the intent and run that were begun above.
  options.ConversationTurnID = turn_id;
  options.IntentID = intent_id;
  options.RunID = run_id;
  options.ConversationTurn = true;
  options.RuntimeOwnsTurnEnd = true;
  // The options are moved into the build and must not be used after it. The hook is asked first,
  // so a failed build can be brought about without breaking anything real.
  auto built = [&]() -> Result<std::shared_ptr<agent::Agent>> {
    if (agentBuildFault) {
      if (std::optional<Error> fault = agentBuildFault()) return Fail(std::move(*fault));
    }
    return runtime.BuildAgent(std::move(options));
  }();
  if (!built) {
    clearState();
    closeCollector();
    execution::ErrorClassificationOptions opts;
    opts.Phase = "admission";
    // The failure is classified once. The same info gives the stored message and the reply, so the
    // two cannot disagree. If recording it fails, that is only logged, since the run still has to
    // be finished.
    auto [info, recorded] = exec.RecordFailure(built.error(), opts);
    if (!recorded) {
      acpLogf("[acp] record agent build failure for %s: %v", run_id, recorded.error());
    }
    acpLogf("[acp] build agent for %s failed: %v", run_id, built.error());
    early("failed", execution::DisplayErrorMessage(info));
    return fail(acpFailureRPCError(built.error(), info, "admission"));
  }
  std::shared_ptr<agent::Agent> agent = *built;

  // 32. History.
  if (rec->mgr) {
    // Reads the history afresh before the agent gets it. A failed reload is logged and the run
    // goes on without earlier messages, as the durable run has already begun.
    if (Status reloaded = rec->mgr->Reload(); !reloaded) {
      acpLogf("[acp] reload session history for %s: %v", run_id, reloaded.error());
    } else {
      auto replay = rec->mgr->GetReplayState();
      if (!replay.Messages.empty())
        agent->LoadHistoryState(std::move(replay.Messages), std::move(replay.EntryIDs));
    }
  }

  // 33-35.
  exec.SetAgent(agent);
  // A session with its own agent manager uses that one, others share the server's. The same choice
  // is handed to the run thread along with the agent.
  auto manager = rec->agentMgr ? rec->agentMgr : agentMgr;
  if (manager) manager->Register(std::make_shared<agent::AgentAdapter>(agent));
  rec->agent = agent;

  // 36. The run thread takes the lease and the collector.
  promptRun run{.rec = rec,
                .agent = agent,
                .runCtx = run_ctx,
                .userMessage = std::move(*user_message),
                .agentMgr = manager,
                .collector = collector,
                .release = std::move(release),
                .sessionID = rec->id,
                .promptID = prompt_id,
                .runID = run_id,
                .source = source,
                .model = model_id,
                .mode = mode,
                .requestID = request_id};
  // A moved-from function need not be empty. Clearing it makes sure that the guard above does not
  // release a lease the run thread now owns.
  release = nullptr;
  // The lambda is mutable because it moves the run out again, so it can be called only once. This
  // function returns at once, without a reply.
  runOnThread([this, run = std::move(run)]() mutable { runPrompt(std::move(run)); });
}

}  // namespace quarn::acp::server
