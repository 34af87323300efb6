// Message intake: each inbound chat message becomes a command reply, a queued background run,
// nothing (a message already run), or one durable foreground run whose reply goes back over
// a durable delivery plan.
#include "internal/serve/channels/intake.hpp"

#include <algorithm>
#include <thread>

#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/delivery_planning.hpp"
#include "internal/agentruntime/session/execution_link.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/provider/openai/provider.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "internal/serve/channels/managers.hpp"
#include "internal/serve/channels/projection.hpp"
#include "internal/session/manager.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/id.hpp"
#include "internal/util/json.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::serve::channels {

namespace ex = agentruntime::execution;
namespace rt = agentruntime::session;

namespace {

// Reads a platform's attachment stream as an input stream.
class platformStreamReader final : public rt::ByteReader {
 public:
  // Takes sole ownership of the platform reader, which is closed by Close or at the latest by the
  // destructor.
  explicit platformStreamReader(std::unique_ptr<messaging::ReadCloser> reader)
      : reader_(std::move(reader)) {}
  ~platformStreamReader() override { Close(); }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // After Close there is no reader left, and a read gives zero bytes instead of touching a null
    // pointer.
    if (!reader_) return std::size_t{0};
    return reader_->Read(buf, n);
  }
  void Close() override {
    if (reader_) reader_->Close();
    // Dropping the reader makes a second Close, such as the destructor's, do nothing.
    reader_.reset();
  }

 private:
  std::unique_ptr<messaging::ReadCloser> reader_;
};

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The text as the intake log shows it: at most 80 bytes, never cut inside a character.
std::string loggedText(const std::string& text) {
  if (text.size() <= 80) return text;
  // The dots come on top of the limit, so a shortened text can take up to 83 bytes.
  return std::string(TruncateUTF8(text, 80)) + "...";
}

// The result becomes part of the request JSON that HandleDelivery hashes. ordered_json keeps
// insertion order, so renaming, adding or reordering keys changes the fingerprint of the same
// request.
ordered_json preparedResourceJSON(const rt::PreparedInput& r) {
  ordered_json j = ordered_json::object();
  j["ResourceID"] = r.ResourceID;
  j["Kind"] = r.Kind;
  j["RelativePath"] = r.RelativePath;
  j["Filename"] = r.Filename;
  j["MediaType"] = r.MediaType;
  j["Bytes"] = r.Bytes;
  return j;
}

// An expired deadline counts as a cancellation here, while channelRunState reports it separately
// as "timed_out".
bool isCancellation(const Error& err) {
  return IsError(err, kCanceled) || IsError(err, kDeadlineExceeded);
}

// Runs once at scope exit.
struct scopeExit {
  // Called from a destructor, so it must not throw. Guards in one scope run in reverse order of
  // declaration, which HandleDelivery relies on.
  std::function<void()> fn;
  ~scopeExit() {
    if (fn) fn();
  }
};

}  // namespace

std::string channelRunState(const std::optional<Error>& err) {
  if (!err) return "completed";
  // Tested before cancellation, so an error that matches both is reported as a timeout.
  if (IsError(*err, kDeadlineExceeded)) return "timed_out";
  if (IsError(*err, kCanceled)) return "cancelled";
  if (IsError(*err, ErrIncompleteRun)) return "incomplete";
  return "failed";
}

// Describes the attachments without reading them. Each stream is opened only when the item's Open
// is called, and the index tells apart attachments that share one event ID.
std::vector<rt::InputIngress> channelAttachmentIngresses(const messaging::InboundMessage& msg) {
  std::vector<rt::InputIngress> items;
  items.reserve(msg.Attachments.size());
  for (size_t i = 0; i < msg.Attachments.size(); ++i) {
    const auto& a = msg.Attachments[i];
    rt::InputIngress item;
    item.Origin = "channel:" + msg.Platform;
    // The message's own ID wins; the attachment's is used only when the message has none.
    item.EventID = msg.MessageID.empty() ? a.MessageID : msg.MessageID;
    item.ItemIndex = static_cast<int64_t>(i);
    item.Reference = a.Reference;
    item.Kind = a.Kind;
    item.FilenameHint = a.Filename;
    item.MediaTypeHint = a.MediaType;
    item.SizeHint = a.SizeHint;
    // Copied so that the closure below does not refer back to msg, which may be gone when the
    // stream is opened.
    auto open = a.Open;
    // An attachment with no reference or no open function stays in the list, and its Open returns
    // an error. The caller then sees a failure, not a silently missing file.
    bool readable = !a.Reference.empty() && static_cast<bool>(open);
    item.Open = [open, readable](const Context& ctx) -> Result<rt::InputStream> {
      if (!readable) return Fail("channel attachment is missing an authenticated platform reader");
      auto stream = QUARN_TRY(open(ctx));
      rt::InputStream out;
      out.Reader = std::make_unique<platformStreamReader>(std::move(stream.Reader));
      out.Filename = std::move(stream.Filename);
      out.MediaType = std::move(stream.MediaType);
      out.ContentSize = stream.ContentSize;
      return out;
    };
    items.push_back(std::move(item));
  }
  return items;
}

// With a message ID the key is readable: platform wechat, user u1 and message 42 give
// "channel:wechat:u1:42". Without one, a hash over the sender, chat, text, time and attachments
// stands in, so a redelivery with the same content gets the same key.
std::string channelMessageIdempotencyKey(const messaging::InboundMessage& msg) {
  const std::string platform = trimmed(msg.Platform);
  const std::string user = trimmed(msg.UserID);
  const std::string message_id = trimmed(msg.MessageID);
  const std::string prefix = "channel:" + platform + ":" + user + ":";
  if (!message_id.empty()) return prefix + message_id;
  std::string material;
  material += platform;
  // Zero bytes separate the fields, so "ab" followed by "c" does not hash like "a" followed by
  // "bc".
  material += '\0';
  material += user;
  material += '\0';
  material += trimmed(msg.ChatID);
  material += '\0';
  material += msg.Text;
  material += '\0';
  // Converted to UTC so that one instant written in two time zones gives one key. A zero time adds
  // nothing, and the key then rests on the other fields.
  if (!msg.Timestamp.IsZero()) material += FormatRFC3339Nano(msg.Timestamp.UTC());
  for (const auto& a : msg.Attachments) {
    material += '\0';
    material += trimmed(a.MessageID);
    material += '\0';
    material += trimmed(a.Reference);
  }
  return prefix + "fallback:" + Sha256Hex(material);
}

// Blocks until the session's execution admission is granted or the wait fails. Meanwhile a helper
// thread repeats a notice that the message is still queued, first after one full interval, so a
// short wait shows none.
Result<session::lease::GuardPtr> Dispatcher::awaitChannelAdmission(
    const Context& ctx, const std::string& session_id,
    const std::function<void(const std::string&)>& progress) {
  std::chrono::milliseconds interval;
  {
    // The interval is copied and the lock dropped before the wait, which could otherwise hold up
    // writers of the dispatcher's state.
    std::shared_lock lock(mu_);
    interval = queueNoticeInterval_;
  }
  // A child of the message context, so the notices end both when the wait is over and when the
  // message itself is cancelled.
  auto [done_ctx, done] = Context::WithCancel(ctx);
  std::jthread notices;
  if (progress) {
    notices = std::jthread([done_ctx, progress, interval] {
      while (!done_ctx.WaitFor(interval)) progress("⏳ 仍在排队，等待上一条消息执行完成…");
    });
  }
  ex::LeaseWaitOptions wait;
  wait.wait = true;
  auto guard = ex::AcquireExecutionAdmission(ctx, sessionDir_, session_id, wait);
  // Must come before the join, because the notice loop ends only on this cancellation. After the
  // join no late queue notice can follow the start of the run.
  done();
  if (notices.joinable()) notices.join();
  return guard;
}

namespace {

bool providerRunsInBackground(const std::shared_ptr<provider::Provider>& p) {
  // A null provider or one of another type makes the cast yield null, which means no background
  // runs.
  auto* openai = dynamic_cast<provider::openai::Provider*>(p.get());
  return openai != nullptr && openai->ResponsesBackgroundEnabled();
}

}  // namespace

// Refusals and commands leave before any lease is taken. Other messages take a session lease, wait
// for the execution admission and promote the lease, in that order. The foreground road then holds
// the session lock through the run and stores input, run and delivery plan before anything is
// sent. Early returns depend on the scope guards below for their cleanup, so a new exit must come
// after the guards it needs.
Result<messaging::MessageResponse> Dispatcher::HandleDelivery(const Context& ctx,
                                                              messaging::InboundMessage msg) {
  // 1-3.
  log::Info("channels", Sprintf("HandleMessage: platform=%s userID=%s chatID=%s text=%q",
                                msg.Platform, msg.UserID, msg.ChatID, loggedText(msg.Text)));
  // Model, provider and capability flags all come from this one snapshot, so a configuration
  // applied while the message waits does not mix old and new values.
  dispatcherRuntimeSnapshot snap = runtimeSnapshot();
  const std::string platform = msg.Platform;
  // On Feishu and Wechat the chat ID, when present, replaces the user ID, so everyone in a group
  // chat shares one session: user u1 in chat c9 on Wechat gets the key "channels/wechat/c9".
  std::string identity = msg.UserID;
  if ((platform == messaging::kPlatformFeishu || platform == messaging::kPlatformWechat) &&
      !msg.ChatID.empty()) {
    identity = msg.ChatID;
  }
  // Checks the message as it arrived, with the real sender, before identity is put in place of the
  // user ID.
  if (auto refusal = RefuseSender(msg)) return *refusal;
  messaging::InboundMessage keyed = msg;
  // The idempotency key is built from this copy, so it names the same identity as the session
  // does.
  keyed.UserID = identity;

  // 4.
  if (!msg.Text.empty() && msg.Text[0] == '/') {
    auto [reply, err] =
        handleCommand(platform, msg.ChatID, identity, msg.MessageID, msg.UserName, msg.Text);
    if (err) return Fail(*err);
    messaging::MessageResponse response;
    response.Text = reply;
    return response;
  }

  // 5.
  const std::string key = SessionKey(platform, identity);
  const auto& progress = msg.ProgressFunc;
  std::shared_ptr<ChannelSession> s;
  std::optional<ChannelSessionLease> lease;
  session::lease::GuardPtr admission;
  // Up to three tries. While a message waits, its session can be invalidated or its chat bound to
  // another one, so each try resolves the session afresh.
  for (int attempt = 0; attempt <= 2; ++attempt) {
    auto resolved = resolveSession(platform, identity);
    if (!resolved) return Fail(Errorf("resolve session: %w", resolved.error()));
    auto candidate = *resolved;
    auto taken = acquireSessionLease(key, platform, identity, candidate);
    // Refused when the cached session is already invalidated; the next try resolves again.
    if (!taken) continue;
    bool busy = false;
    {
      std::lock_guard lock(candidate->runStateMu);
      // Only decides whether to show a notice. The admission below does the real waiting, so a
      // stale answer does no harm to the order of runs.
      busy = !candidate->runID.empty();
    }
    if (busy && progress) progress("⏳ 上一条消息仍在执行，本条消息将排队等待…");
    auto guard = awaitChannelAdmission(ctx, candidate->SessionID, progress);
    if (!guard) {
      taken->release();
      return Fail(Errorf("acquire channel execution admission: %w", guard.error()));
    }
    // Checked after the wait, because only then is it known whether the session is still the right
    // one. On failure the admission is given back before the next try, and the lease's second
    // release counts for nothing.
    if (taken->promoteAfterRuntimeLock()) {
      s = candidate;
      lease = std::move(taken);
      admission = std::move(*guard);
      break;
    }
    (*guard)->Release();
    taken->release();
  }
  if (!s) return Fail("session changed while message was waiting for runtime lock");
  const std::string session_id = s->SessionID;

  // 6.
  s->Mode = effectiveChannelMode(platform, s->Mode);
  const std::string source = channelRunSource(s.get());
  reconcileCompletedBackgroundRun(s, progress);

  // 7-8.
  BackgroundSubmitter submitter;
  {
    std::shared_lock lock(mu_);
    submitter = backgroundSubmitter_;
  }
  // Both are needed: somewhere to queue the run and a provider with background responses enabled.
  // Otherwise the message takes the foreground road.
  if (submitter && providerRunsInBackground(snap.provider)) {
    const std::string run_id = "channel_" + GenerateID();
    if (!s->Runtime) {
      lease->release();
      admission->Release();
      return Fail(
          Errorf("accept channel input: %w", Error("channel session runtime is unavailable")));
    }
    // The input is accepted while lease and admission are still held, so the session cannot be
    // closed in the middle of it.
    auto accepted =
        s->Runtime->AcceptInput(ctx, run_id, msg.Text, channelAttachmentIngresses(keyed));
    if (!accepted) {
      lease->release();
      admission->Release();
      return Fail(Errorf("accept channel input: %w", accepted.error()));
    }
    BackgroundRequest request;
    request.context = ctx;
    request.SessionID = session_id;
    request.WorkDir = s->WorkDir;
    request.Platform = platform;
    request.UserID = identity;
    request.ModelID = snap.model ? snap.model->ID : "";
    request.Mode = s->Mode;
    request.RunID = run_id;
    request.Input = *accepted;
    request.IdempotencyKey = channelMessageIdempotencyKey(keyed);
    request.IdempotencyScope = "channel";
    request.Progress = progress;
    request.Deliver = backgroundAnswerDelivery(session_id, run_id, msg.DeliverFunc, progress);
    // Given back before the submitter is called, so a submitter that needs this session's
    // admission is not blocked by the message that queued the run.
    lease->release();
    admission->Release();
    auto queued = submitter(request);
    if (!queued) {
      // Nobody took over the prepared input, so it is discarded here.
      s->Runtime->DiscardInput(ctx, *accepted);
      notifyRunObserver(session_id);
      return Fail(queued.error());
    }
    notifyRunObserver(session_id);
    messaging::MessageResponse response;
    response.Text = "Responses background run queued: " + *queued;
    return response;
  }

  // 9. Leases go back and the observer hears of it on every way out of this road.
  notifyRunObserver(session_id);
  // Declared before the other guards and therefore run last: the session lock is already free when
  // the admission goes back and the observer is told.
  scopeExit road_exit{[&] {
    lease->release();
    if (admission) admission->Release();
    notifyRunObserver(session_id);
  }};
  // 10.
  s->Lock();
  // The durable run writes its user entry straight to the database: the cached log reads it
  // back before others (/status, /sessions) count from it.
  bool begun = false;
  scopeExit unlock{[&] {
    if (begun && s->Manager) {
      if (Status st = s->Manager->Reload(); !st) {
        // Only logged, because the method's result is already settled when this guard runs.
        log::Warn("channels", Sprintf("reload session after channel run: %v", st.error()));
      }
    }
    s->Unlock();
  }};
  s->Touch();
  // 11.
  if (s->Manager) {
    // The cached log may be behind the database. Running on a stale history would give the agent
    // the wrong context, so a failed reload rejects the message.
    if (Status st = s->Manager->Reload(); !st) {
      return Fail(Errorf("reload session before channel run: %w", st.error()));
    }
  }
  // 12.
  const std::string run_id = "channel_" + GenerateID();
  Context root;
  {
    std::shared_lock lock(mu_);
    // The run is started under this context, not the message's, so the end of the incoming request
    // does not by itself cancel a run that has begun.
    root = runRootCtx_;
  }
  // Created on the first foreground message and reused by later ones. The session runtime is
  // linked to it only at that moment.
  if (!s->Execution) {
    s->Execution = std::make_shared<ex::ExecutionRuntime>();
    if (s->Runtime) s->Runtime->SetExecution(rt::ExecutionOf(s->Execution));
  }
  auto exec = s->Execution;
  if (!s->Runtime) return Fail("channel session runtime is unavailable");
  auto runtime = s->Runtime;
  // 13.
  auto accepted = runtime->AcceptInput(ctx, run_id, msg.Text, channelAttachmentIngresses(keyed));
  if (!accepted) return Fail(Errorf("accept channel attachments: %w", accepted.error()));
  rt::InputSubmission input = std::move(*accepted);
  // Until the durable begin the prepared input belongs to nobody: every way out discards it.
  bool input_owned = false;
  // Also covers the duplicate message below, whose freshly accepted input is not needed.
  scopeExit discard{[&] {
    if (!input_owned) runtime->DiscardInput(ctx, input);
  }};

  // 14.
  ordered_json request = ordered_json::object();
  request["chatId"] = msg.ChatID;
  request["message"] = input.Text;
  request["platform"] = platform;
  if (input.Resources.empty()) {
    request["resources"] = nullptr;
  } else {
    ordered_json list = ordered_json::array();
    for (const auto& r : input.Resources) list.push_back(preparedResourceJSON(r));
    request["resources"] = std::move(list);
  }
  request["userId"] = identity;
  const std::string request_json = WriteJSON(request);
  const std::string fingerprint = "sha256:" + Sha256Hex(request_json);

  // 15.
  const std::string idem_key = channelMessageIdempotencyKey(keyed);
  // Looked up while the admission is held and before anything is recorded, so an earlier delivery
  // of this message that got as far as starting a run is found here.
  auto earlier =
      ex::FindIdempotentRun(ctx, sessionDir_, session_id, idem_key, fingerprint, "channel");
  if (!earlier) return Fail(earlier.error());
  // An empty response means there is nothing to send: the message already has its run.
  if (earlier->has_value()) return messaging::MessageResponse{};

  // 16-17.
  exec->SetRunStore(std::make_shared<ex::RunStore>(sessionDir_));
  exec->SetEventSink(std::make_shared<ex::SessionRunEventSink>(sessionDir_));
  const Time started = Time::Now();
  bool sandbox_on = false;
  {
    std::shared_lock lock(mu_);
    // Read live under the lock, unlike the capability flags, which come from the snapshot.
    sandbox_on = sandbox_;
  }
  std::vector<std::string> tool_names;
  if (s->Registry) {
    for (const auto& tool : s->Registry->All()) {
      if (!tool->Name().empty()) tool_names.push_back(tool->Name());
    }
  }
  // Sorted so that the recorded policy does not depend on the registry's order.
  std::sort(tool_names.begin(), tool_names.end());
  ordered_json policy = ordered_json::object();
  policy["approvalPolicy"] = "runtime";
  // The JSON library turns a list of pairs that start with a string into an object. The double
  // braces for "sandbox" matter for the same reason: single ones would make a two-element array.
  policy["capabilities"] = {
      {"a2aMaster", snap.a2aMaster}, {"browser", snap.browser}, {"multiAgent", snap.multiAgent}};
  policy["mode"] = s->Mode;
  policy["questionPolicy"] = "runtime";
  policy["sandbox"] = {{"enabled", sandbox_on}};
  policy["skills"] = ordered_json::array();
  policy["source"] = source;
  policy["tools"] = tool_names;
  policy["workDir"] = s->WorkDir;

  // 18.
  const std::string model_id = snap.model ? snap.model->ID : "";
  quarn::session::ExecutionIntent intent;
  intent.ID = "intent_" + GenerateID();
  intent.SessionID = session_id;
  intent.Source = source;
  intent.Model = model_id;
  intent.Mode = s->Mode;
  intent.WorkDir = s->WorkDir;
  intent.RequestFingerprint = fingerprint;
  intent.Request = request_json;
  intent.Policy = WriteJSON(policy);
  intent.CreatedAt = started;

  // 19.
  auto user_message = runtime->BuildUserMessage(root, input);
  if (!user_message) return Fail(user_message.error());

  // 20.
  ex::DurableRun run;
  run.ID = run_id;
  run.SessionID = session_id;
  run.IntentID = intent.ID;
  run.Attempt = 1;
  run.WorkDir = s->WorkDir;
  run.Source = source;
  run.Model = model_id;
  run.Mode = s->Mode;
  run.Status = "running";
  run.StartedAt = started;
  run.InputResourceIDs = input.ResourceIDs();
  // The run stores a fingerprint of the key, not the key itself. The start event repeats it, and
  // is filled in before run is moved away.
  run.SubmissionKeyHash = ex::IdempotencyKeyFingerprint(idem_key);
  run.SubmissionScope = "channel";
  run.SubmissionFingerprint = fingerprint;
  run.UserEntryID = "run-user-" + run_id;
  run.UserMessage = *user_message;
  run.ConversationTurnID = "turn-" + intent.ID;
  run.ConversationTurn = true;
  ex::RunEvent start;
  start.SessionID = session_id;
  start.RunID = run_id;
  start.EventType = "started";
  start.Source = source;
  start.Status = "running";
  start.Model = model_id;
  start.Mode = s->Mode;
  start.Timestamp = started;
  ordered_json start_data = ordered_json::object();
  start_data["attempt"] = 1;
  start_data["idempotencyKeyHash"] = run.SubmissionKeyHash;
  start_data["idempotencyScope"] = "channel";
  start_data["intentId"] = intent.ID;
  start_data["requestFingerprint"] = fingerprint;
  start.Data = WriteJSON(start_data);
  // Records intent, run and start event. On failure no run is under way and the guards clean up;
  // after success every exit has to go through finish, or the run would stay "running".
  auto run_ctx = exec->BeginIntentDurable(root, intent, std::move(run), std::move(start));
  if (!run_ctx) return Fail(run_ctx.error());
  // The run owns the input from here on, so the discard guard stands down.
  input_owned = true;
  begun = true;

  // 21. The run's cancel function cancels the execution runtime (state, context, agent).
  auto [cancel_ctx, cancel] = Context::WithCancel(Context::Background());
  // Whoever calls the session's runCancel cancels this context, and the hook passes it on. The
  // hook holds its own reference to the execution runtime.
  CancelRegistration cancel_hook = cancel_ctx.OnCancel([exec] { exec->Cancel(); });
  {
    // This mutex is separate from the session lock, which stays held for the whole run. Others can
    // therefore see the run and cancel it without waiting for it to end.
    std::lock_guard lock(s->runStateMu);
    s->runID = run_id;
    s->runIntentID = intent.ID;
    s->runCancel = cancel;
    s->runAgent = nullptr;
    s->runStartedAt = started;
    s->lastEventAt = started;
  }
  scopeExit run_exit{[&] {
    {
      std::lock_guard lock(s->runStateMu);
      // Cleared only if the fields still describe this run, so a newer run's state is not wiped.
      if (s->runID == run_id) {
        s->runID.clear();
        s->runIntentID.clear();
        s->runCancel = CancelFunc();
        s->runAgent = nullptr;
      }
    }
    lease->release();
  }};

  const std::string mode = s->Mode;
  // Writes the run's final state. The plan is stored first, and if that fails the run is not
  // marked finished. The event and the run use different words: a deadline gives the event
  // "canceled" but the run state "timed_out".
  auto finish = [&, mode](const std::optional<Error>& err,
                          const std::optional<quarn::session::DeliveryPlan>& plan) -> Status {
    if (plan) QUARN_TRY(exec->SetDeliveryPlan(run_id, ex::executionDeliveryPlan(*plan)));
    std::string status = "completed", event_type = "finished";
    if (err) {
      if (IsError(*err, ErrIncompleteRun)) {
        status = event_type = "incomplete";
      } else if (isCancellation(*err)) {
        status = event_type = "canceled";
      } else {
        status = event_type = "failed";
      }
    }
    std::string text;
    ex::RunEvent event;
    // An incomplete run carries no error text, since its status already says what happened.
    if (err && !IsError(*err, ErrIncompleteRun)) {
      ex::ErrorInfo info = channelFailureInfo(*err, nullptr, "model");
      text = info.Message;
      if (!text.empty()) {
        ordered_json data = ordered_json::object();
        data["error"] = text;
        data["errorInfo"] = info;
        event.Data = WriteJSON(data);
      }
    }
    event.SessionID = session_id;
    event.RunID = run_id;
    event.EventType = event_type;
    event.Source = source;
    event.Status = status;
    event.Model = model_id;
    event.Mode = mode;
    event.Timestamp = Time::Now();
    // Uses a fresh context, because a cancelled one could keep the cancellation itself from being
    // recorded.
    return exec->FinishDurableWithRetry(Context::Background(), run_id, channelRunState(err), text,
                                        std::move(event));
  };

  // 22-23.
  auto outcome = runAgent(*run_ctx, s, progress, *user_message);
  if (outcome.error) {
    // The agent's own error is what the caller gets. A failure to record it is only logged, so it
    // does not hide the cause.
    if (Status st = finish(outcome.error, std::nullopt); !st) {
      log::Warn("channels", Sprintf("finish failed Run %s: %v", run_id, st.error()));
    }
    return Fail(*outcome.error);
  }

  // 24.
  ordered_json transport = ordered_json::object();
  transport["caption"] = outcome.reply;
  transport["replyContext"] = msg.ReplyContext;
  transport["replyMessageId"] = trimmed(msg.MessageID);
  rt::DeliveryPlanRequest plan_request;
  plan_request.SessionID = session_id;
  plan_request.RunID = run_id;
  plan_request.Platform = platform;
  plan_request.TargetID = msg.ChatID;
  plan_request.ReplyMessageID = msg.MessageID;
  plan_request.TransportContext = WriteJSON(transport);
  plan_request.Text = outcome.reply;
  plan_request.Artifacts = outcome.artifacts;
  plan_request.Capability = channelDeliveryCapability(platform);
  auto planned = rt::PlanDelivery(plan_request);
  // An answer that cannot be planned for delivery ends the run as failed, even though the agent
  // succeeded.
  if (!planned) {
    if (Status st = finish(planned.error(), std::nullopt); !st) {
      log::Warn("channels", Sprintf("finish failed Run %s: %v", run_id, st.error()));
    }
    return Fail(planned.error());
  }
  quarn::session::DeliveryPlan plan = std::move(planned->Plan);
  const std::string fallback = planned->FallbackText;
  if (!fallback.empty()) {
    auto context = ParseJSON(plan.Intent.TransportContext);
    if (context && context->is_object()) {
      bool strings = true;
      // The fallback is added only if the context is an object whose values are all strings.
      // Anything else, such as text that does not parse, is left unchanged.
      for (const auto& [k, v] : context->items()) strings = strings && v.is_string();
      if (strings) {
        (*context)["fallback"] = fallback;
        plan.Intent.TransportContext = WriteJSON(*context, {.sort_keys = true});
      }
    }
  }
  std::optional<quarn::session::DeliveryPlan> kept;
  // A plan without operations is not stored, and the run finishes with none.
  if (!plan.Operations.empty()) kept = plan;
  // The plan and the final state are stored before anything is sent. If that fails, the message
  // returns an error and no reply goes out.
  if (Status st = finish(std::nullopt, kept); !st) return Fail(st.error());
  return projectDelivery(ctx, s, outcome.reply, outcome.artifacts, msg, kept, fallback);
}

}  // namespace quarn::serve::channels
