// Construction, run entry points, events and history of an agent.
#include "internal/agent/agent.hpp"

#include "internal/agent/image_hint.hpp"
#include "internal/agent/text.hpp"
#include "internal/context/compaction.hpp"
#include "internal/prompt/system_prompt.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/util/id.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agent {

// ---------------------------------------------------------------------------------------
// Construction

namespace {

// Builds an agent, runs it on a thread of its own, keeps its history and reports through the run's
// event channel. Construction fills in missing settings and then freezes the tool definitions and
// the system prompt. A run entry point goes through StartRun, prepares the history or the
// conversation turn and enters the loop; the channel is closed on each way out. History, context
// and turn state are guarded by mu_, which is released before session calls and channel sends. The
// history also serves as the context's messages until the context is given a list of its own.
AgentLoopConfig ApplyDefaults(AgentLoopConfig config) {
  // A forced mode of blanks only counts as unset and leaves Mode alone.
  if (std::string forced = Trim(config.ForcedMode); !forced.empty()) config.Mode = forced;
  config.CompactionSettings = context::NormalizeCompactionSettings(config.CompactionSettings);
  // Only 0 means unset here; other values pass through.
  if (config.MaxIterations == 0) config.MaxIterations = 200;
  if (config.ToolExecutionMode.empty()) {
    config.ToolExecutionMode =
        config.Settings ? config.Settings->toolExecution.EffectiveMode() : "parallel";
  }
  if (config.MaxToolConcurrency < 1) {
    config.MaxToolConcurrency =
        config.Settings ? config.Settings->toolExecution.EffectiveMaxConcurrency() : 10;
    // The settings may themselves give a value below 1, so the result is checked again: 0 from the
    // settings ends as 10.
    if (config.MaxToolConcurrency < 1) config.MaxToolConcurrency = 10;
  }
  if (config.ID.empty()) config.ID = Sprintf("agent-%d", Time::Now().UnixNano());
  return config;
}

// Spells out the two short API names and returns any other type unchanged.
std::string ShortProviderType(std::string type) {
  if (type == "messages") return "anthropic-messages";
  if (type == "responses") return "openai-responses";
  return type;
}

// The hosted web-search definition the settings switch on, if any.
std::optional<provider::ToolDefinition> ConfiguredWebSearch(const config::Settings* settings) {
  if (settings == nullptr || !settings->IsWebSearchEnabled()) return std::nullopt;
  const config::WebSearchSettings& ws = settings->webSearch;
  // The search's own provider comes first, then the default provider, then "openai".
  std::string provider_id = !ws.provider.empty()           ? ws.provider
                            : !settings->defaultProvider.empty() ? settings->defaultProvider
                                                                 : "openai";
  std::string api;
  if (const config::ProviderConfig* entry = settings->GetProviderConfig(provider_id)) {
    api = entry->api;
  }
  // Without a configured API the provider id decides: "openai" gives "openai-responses",
  // "anthropic" gives "anthropic-messages", and any other id "openai-chat".
  if (api.empty()) {
    api = "openai-chat";
    if (provider_id == "openai") api = "openai-responses";
    if (provider_id == "anthropic") api = "anthropic-messages";
  }
  provider::ToolDefinition def;
  def.Name = "web_search";
  def.Kind = "hosted";
  def.Provider = provider_id;
  def.ProviderType = ShortProviderType(ws.providerType.empty() ? api : ws.providerType);
  def.Model = ws.model;
  return def;
}

}  // namespace

std::shared_ptr<Agent> Agent::NewWithLoopConfig(std::shared_ptr<tools::Registry> registry,
                                                AgentLoopConfig config) {
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<Agent>(new Agent(std::move(registry), ApplyDefaults(std::move(config))));
}

// Members are initialized in the order the class declares them: both ids are copied out of
// `config` before it is moved into config_, so id_ and parent_id_ must stay declared ahead of it.
Agent::Agent(std::shared_ptr<tools::Registry> registry, AgentLoopConfig config)
    : id_(config.ID),
      parent_id_(config.ParentID),
      config_(std::move(config)),
      registry_(std::move(registry)),
      abort_(provider::AbortSignal::Make()) {
  if (registry_) configureRegistryImageHint(*registry_, config_);
  buildFrozenPrompt();
  context_.SystemPrompt = frozen_system_prompt_;
  context_.Tools = frozen_tool_defs_;
}

Agent::~Agent() {
  // Aborting first tells a run in progress to stop; otherwise the waits below could last as long
  // as the run.
  Abort();
  // A consumer that dropped the channel would leave the closing sends waiting: read what is
  // left so that the run thread can finish.
  if (run_channel_) {
    while (run_channel_->Recv()) {
    }
  }
  // The run thread uses this object through a plain pointer, so it must be over before any member
  // is destroyed.
  if (run_thread_.joinable()) run_thread_.join();
  std::vector<BackgroundCall> background;
  {
    std::lock_guard lock(background_mu_);
    // The calls are moved out under the lock so that draining and joining them does not hold
    // background_mu_.
    background.swap(background_calls_);
  }
  for (auto& call : background) {
    while (call.ch->Recv()) {
    }
  }
  background.clear();  // joins
}

void Agent::buildFrozenPrompt() {
  // Without a registry the tool lists and the prompt stay empty.
  if (!registry_) return;
  frozen_tool_defs_ = registry_->ModeTools(config_.Mode);
  if (auto web = ConfiguredWebSearch(config_.Settings.get())) frozen_tool_defs_.push_back(*web);
  if (config_.Provider) {
    std::string api = config_.Provider->API();
    // A provider speaking the Responses API gets a hosted search definition of its own, besides
    // the one the settings may have added above.
    if (api == "responses" || api == "openai-responses") {
      provider::ToolDefinition def;
      def.Name = "openai_responses_web_search";
      def.Kind = "hosted";
      def.Provider = config_.Provider->Name();
      def.ProviderType = api;
      frozen_tool_defs_.push_back(std::move(def));
    }
  }
  for (const auto& def : frozen_tool_defs_) {
    // Hosted tools stay out of the name list, so the prompt's snippets and guidelines skip them
    // and isToolRegisteredForRun answers false for them.
    if (def.Kind != "hosted") frozen_tool_names_.push_back(def.Name);
  }
  SystemPromptOptions options;
  options.ExtraContext = config_.ExtraContext;
  options.ToolSnippets = registry_->ToolSnippets(frozen_tool_names_);
  options.ToolGuidelines = registry_->ToolGuidelines(frozen_tool_names_);
  options.MultiAgent = config_.MultiAgent;
  options.DelegateMode = config_.DelegateMode;
  options.Workflows = config_.Workflows;
  options.ToolExecutionMode = config_.ToolExecutionMode;
  options.MaxToolConcurrency = config_.MaxToolConcurrency;
  options.Authored = config_.Settings ? config_.Settings->authored : false;
  options.ExpertIdentity = config_.ExpertIdentity;
  options.ExpertRoster = config_.ExpertRoster;
  // A configured builder replaces the standard one and gets the same arguments, so both must cope
  // with the same inputs.
  if (config_.BuildSystemPrompt) {
    frozen_system_prompt_ = config_.BuildSystemPrompt(
        config_.Mode, frozen_tool_names_, registry_->GetWorkDir(), config_.RuleContent, options);
  } else {
    frozen_system_prompt_ = prompt::BuildSystemPromptWithOptions(
        config_.Mode, frozen_tool_names_, registry_->GetWorkDir(), config_.RuleContent, options);
  }
}

bool Agent::isToolRegisteredForRun(std::string_view name) const {
  if (name.empty()) return false;
  for (const auto& n : frozen_tool_names_) {
    if (n == name) return true;
  }
  return false;
}

int64_t Agent::MaxToolConcurrency() const {
  std::shared_lock lock(mu_);
  return config_.MaxToolConcurrency > 0 ? config_.MaxToolConcurrency : 10;
}

AgentLoopConfig Agent::LoopConfig() const {
  std::shared_lock lock(mu_);
  return config_;
}

// ---------------------------------------------------------------------------------------
// Events

bool Agent::sendEvent(const EventChannel& ch, Event ev) {
  if (!ch) return false;
  // The loaded pointer keeps this context alive for the whole send, even if setRunContext replaces
  // it meanwhile.
  std::shared_ptr<const Context> run_ctx = run_ctx_.load();
  // With no run context there is nothing to end the wait, so the send blocks until the channel
  // takes the event or gives up by itself.
  if (!run_ctx) return ch->Send(std::move(ev));
  // Once the run has ended, an event still goes out when there is room for it.
  const bool sent = run_ctx->IsDone() ? ch->TrySend(std::move(ev))
                                      : ch->Send(std::move(ev), *run_ctx);
  if (!sent) dropped_events_.fetch_add(1);
  return sent;
}

void Agent::setRunContext(const std::optional<Context>& ctx) {
  if (ctx) {
    // The count restarts when a run begins, not when its context is cleared, and before the new
    // context is stored, so that drops under the new context are counted for the new run.
    dropped_events_.exchange(0);
    run_ctx_.store(std::make_shared<const Context>(*ctx));
  } else {
    run_ctx_.store(nullptr);
  }
}

void Agent::logDroppedEvents() {
  int64_t dropped = dropped_events_.load();
  if (dropped > 0) {
    log::Warn("agent", Sprintf("run %s dropped %d event(s): the consumer stopped reading before "
                               "the run ended",
                               id_, dropped));
  }
}

Event Agent::agentEndEvent() const {
  Event ev;
  ev.Type = EventType::kAgentEnd;
  std::shared_lock lock(mu_);
  ev.Messages = messages_;
  return ev;
}

namespace {
// Maps a run's status to the wording of conversation turns, "canceled" becoming "cancelled"; a
// status not listed here counts as failed.
std::string TurnStatusOf(const TaskStatus& status) {
  if (status == "success") return "completed";
  if (status == "canceled") return "cancelled";
  if (status == "incomplete") return "incomplete";
  return "failed";
}
}  // namespace

void Agent::emitRunFinished(const EventChannel& ch, const TaskStatus& status,
                            const std::string& stop_reason, std::optional<Error> err,
                            std::optional<provider::Usage> usage,
                            std::vector<provider::Attachment> attachments) {
  bool turn_open = false;
  std::string turn_id;
  std::string entry_id;
  provider::Message assistant;
  {
    // Everything the event needs is copied in one locked step, so that the session call and the
    // send below run without mu_.
    std::unique_lock lock(mu_);
    // A runtime-owned turn is closed by the runtime's durable finish, after it has appended
    // the answer; closing it here would leave the answer outside its turn.
    turn_open = conversation_turn_open_ && !config_.RuntimeOwnsTurnEnd;
    turn_id = conversation_turn_id_;
    entry_id = last_assistant_entry_id_;
    if (last_assistant_message_) assistant = cloneMessage(*last_assistant_message_);
    // Cleared under the same lock that read it, so a second finish does not close the turn again.
    if (turn_open) conversation_turn_open_ = false;
  }
  if (turn_open && config_.Session) {
    // A failure to close the turn is only logged; the finish event must still reach the consumer.
    if (auto st = config_.Session->EndConversationTurn(turn_id, TurnStatusOf(status), stop_reason);
        !st) {
      log::Warn("agent",
                Sprintf("failed to close conversation turn %s: %v", turn_id, st.error()));
    }
  }
  Event ev;
  ev.Type = EventType::kRunFinished;
  ev.Done = true;
  ev.Status = status;
  ev.StopReason = stop_reason;
  ev.Error = std::move(err);
  ev.AssistantEntryID = entry_id;
  ev.AssistantMessage = std::move(assistant);
  ev.Usage = std::move(usage);
  ev.Attachments = std::move(attachments);
  ev.ContextUsage = GetContextUsage();
  // Sent directly rather than through sendEvent, which may drop an event once the run's context is
  // done; the closing event has to wait for its reader.
  ch->Send(std::move(ev));
}

// Both parts are copied under one lock, so the messages and the context belong to the same moment.
// A callback can change its copies without touching the agent's history.
std::pair<std::vector<provider::Message>, std::optional<AgentContext>> Agent::callbackSnapshot()
    const {
  std::shared_lock lock(mu_);
  AgentContext ctx;
  ctx.SystemPrompt = context_.SystemPrompt;
  ctx.Messages = cloneMessages(contextMessagesLocked());
  ctx.Tools = context_.Tools;
  return {cloneMessages(messages_), std::move(ctx)};
}

// ---------------------------------------------------------------------------------------
// History

size_t Agent::appendMessage(provider::Message message, std::string entry_id) {
  std::unique_lock lock(mu_);
  // The position stays the message's index until the history is replaced; setMessageID uses such a
  // position to fill in an entry id later.
  size_t position = messages_.size();
  appendHistoryLocked(std::move(message), std::move(entry_id));
  return position;
}

namespace {
// A long history grows by an eighth when full rather than doubling: the list of a long
// resumed conversation is its largest single block, and a run adds only a few messages.
template <class T>
void RoomForOneMore(std::vector<T>& list) {
  if (list.size() < list.capacity()) return;
  // The step is at least 16: a full list of 40 asks for room for 56, one of 1000 for 1125. Because
  // the step grows with the list, long histories are not moved on every append.
  list.reserve(list.size() + std::max<size_t>(16, list.size() / 8));
}
}  // namespace

void Agent::appendHistoryLocked(provider::Message message, std::string entry_id) {
  // A context with a list of its own needs its own copy, taken before the message is moved away
  // below.
  if (!context_follows_history_) context_.Messages.push_back(message);
  RoomForOneMore(messages_);
  RoomForOneMore(message_ids_);
  messages_.push_back(std::move(message));
  message_ids_.push_back(std::move(entry_id));
}

// Replaces the history and ties the context's messages to it again, dropping any list the context
// had of its own.
void Agent::setHistoryLocked(std::vector<provider::Message> messages,
                             std::vector<std::string> ids) {
  messages_ = std::move(messages);
  message_ids_ = std::move(ids);
  // Keeps one id per message: three messages with no ids get three empty ones, and surplus ids are
  // cut off.
  message_ids_.resize(messages_.size());
  context_follows_history_ = true;
  // Swapping with an empty vector gives the memory back, which clear() would not promise.
  std::vector<provider::Message>().swap(context_.Messages);
}

// From here on the context's messages and the history are separate lists, and appends go to both
// until setHistoryLocked joins them again.
void Agent::setContextLocked(AgentContext context) {
  context_ = std::move(context);
  context_follows_history_ = false;
}

// The reference points into guarded state, so callers must copy what they need before they release
// mu_.
const std::vector<provider::Message>& Agent::contextMessagesLocked() const {
  return context_follows_history_ ? messages_ : context_.Messages;
}

void Agent::setMessageID(size_t position, std::string id) {
  std::unique_lock lock(mu_);
  // The history may have been replaced by a shorter one since the position was taken; such a late
  // id is ignored.
  if (position < message_ids_.size()) message_ids_[position] = std::move(id);
}

void Agent::injectTransientMessage(provider::Message message) {
  // The empty id marks a message that has no entry in the session log.
  appendMessage(std::move(message), std::string());
}

void Agent::LoadHistoryMessages(const std::vector<provider::Message>& messages) {
  LoadHistoryState(messages, {});
}

void Agent::LoadHistoryState(const std::vector<provider::Message>& messages,
                             const std::vector<std::string>& ids) {
  // The explicit copies are temporaries and so select the overload that takes the lists over;
  // passing the references on would call this same overload without end.
  LoadHistoryState(std::vector<provider::Message>(messages), std::vector<std::string>(ids));
}

void Agent::LoadHistoryState(std::vector<provider::Message>&& messages,
                             std::vector<std::string>&& ids) {
  std::unique_lock lock(mu_);
  // Ids that do not match the messages in number cannot be paired with them, so all are dropped:
  // three messages with two ids get three empty ids.
  if (ids.size() != messages.size()) ids.assign(messages.size(), std::string());
  if (messages_.empty() && context_follows_history_) {
    // A fresh agent takes the list over as it is (with whatever room it has for the run).
    setHistoryLocked(std::move(messages), std::move(ids));
    return;
  }
  messages_.reserve(messages_.size() + messages.size());
  message_ids_.reserve(message_ids_.size() + messages.size());
  // This copy must come before the moves below, which leave the source messages in an unspecified
  // state.
  if (!context_follows_history_) {
    context_.Messages.insert(context_.Messages.end(), messages.begin(), messages.end());
  }
  messages_.insert(messages_.end(), std::make_move_iterator(messages.begin()),
                   std::make_move_iterator(messages.end()));
  message_ids_.insert(message_ids_.end(), std::make_move_iterator(ids.begin()),
                      std::make_move_iterator(ids.end()));
}

std::vector<provider::Message> Agent::GetMessages() const {
  std::shared_lock lock(mu_);
  return messages_;
}

std::pair<std::vector<provider::Message>, std::vector<std::string>> Agent::GetHistoryState()
    const {
  std::shared_lock lock(mu_);
  return {messages_, message_ids_};
}

void Agent::SetMessages(std::vector<provider::Message> messages) {
  std::unique_lock lock(mu_);
  // No ids are passed, so every message loses its link to a session entry.
  setHistoryLocked(std::move(messages), {});
}

std::optional<AgentContext> Agent::GetContext() const {
  std::shared_lock lock(mu_);
  AgentContext out;
  out.SystemPrompt = context_.SystemPrompt;
  out.Messages = contextMessagesLocked();
  out.Tools = context_.Tools;
  return out;
}

void Agent::SetContext(AgentContext context) {
  std::unique_lock lock(mu_);
  setContextLocked(std::move(context));
}

// ---------------------------------------------------------------------------------------
// Conversation turns

void Agent::SetConversationTurn(std::string turn_id, std::string intent_id, std::string run_id) {
  std::unique_lock lock(mu_);
  config_.ConversationTurnID = std::move(turn_id);
  config_.IntentID = std::move(intent_id);
  config_.RuntimeOwnsTurnEnd = true;
  config_.RuntimeOwnsUserEntry = true;
  // Derived before run_id is moved into the config on the next line.
  config_.UserEntryID = RunUserEntryID(run_id);
  config_.RunID = std::move(run_id);
  // Clears what the previous run left, so that a finish event cannot report its turn or its
  // answer.
  conversation_turn_id_.clear();
  conversation_turn_open_ = false;
  last_assistant_entry_id_.clear();
  last_assistant_message_.reset();
}

bool Agent::beginConversationTurn(const provider::Message& message) {
  // True means the run may go on, not that a turn was opened: without a session or turn tracking,
  // or for a system-injected message, there is nothing to open.
  if (!config_.Session || !config_.ConversationTurn || message.SystemInjected) return true;
  return beginConversationTurnForRun();
}

bool Agent::beginConversationTurnForRun() {
  std::string turn_id, intent_id, run_id;
  {
    // The ids are copied under a shared lock, which is released before the session is called.
    std::shared_lock lock(mu_);
    if (!config_.Session || !config_.ConversationTurn) return true;
    // A turn id set beforehand is kept; otherwise a new one is generated.
    turn_id = config_.ConversationTurnID.empty() ? "turn-" + GenerateID()
                                                 : config_.ConversationTurnID;
    intent_id = config_.IntentID;
    run_id = config_.RunID;
  }
  if (!config_.Session->StartConversationTurn(turn_id, intent_id, run_id)) return false;
  std::unique_lock lock(mu_);
  // Marked open only after the session has accepted the start, so that after a refused start
  // emitRunFinished does not try to close a turn that never began.
  conversation_turn_id_ = turn_id;
  conversation_turn_open_ = true;
  return true;
}

// ---------------------------------------------------------------------------------------
// Run entry points

EventChannel Agent::StartRun(std::function<void(const EventChannel&)> body) {
  // Waits for the previous run's thread, whose closing sends need a reader. The caller must
  // therefore have read the old channel to its end, or this join may not return.
  if (run_thread_.joinable()) run_thread_.join();
  EventChannel ch = MakeEventChannel();
  // Stored before the thread starts, because the destructor drains this channel to let the run
  // finish.
  run_channel_ = ch;
  run_thread_ = std::jthread([this, ch, body = std::move(body)] { body(ch); });
  return ch;
}

namespace {
// Closing every run: the sink first, so that no forwarder can reach the channel, then the
// channel.
struct RunClose {
  std::shared_ptr<eventSink> sink;
  EventChannel ch;
  // Done in a destructor so that early returns close the channel too; a reader waiting for the end
  // would otherwise hang.
  ~RunClose() {
    sink->seal();
    ch->Close();
  }
};
}  // namespace

EventChannel Agent::Run(const Context& ctx, std::string prompt) {
  return RunWithUserMessage(ctx, provider::NewUserMessage(std::move(prompt)));
}

EventChannel Agent::RunWithUserMessage(const Context& ctx, provider::Message message) {
  // The lambda is mutable because it moves the captured message out, so it can be run only once
  // with its message intact.
  return StartRun([this, ctx, message = std::move(message)](const EventChannel& ch) mutable {
    auto sink = newEventSink(ch);
    RunClose close{sink, ch};
    RunUserMessageBody(contextWithEventSink(ctx, sink), ch, std::move(message));
    // Comes before `close` is destroyed at the end of the scope, so the run context is already
    // cleared when the reader sees the channel closed.
    setRunContext(std::nullopt);
  });
}

void Agent::RunUserMessageBody(const Context& ctx, const EventChannel& ch,
                               provider::Message message) {
  setRunContext(ctx);
  {
    std::unique_lock lock(mu_);
    // Cleared before the first step that can fail, so that a failed start does not report the
    // previous run's answer.
    last_assistant_entry_id_.clear();
    last_assistant_message_.reset();
  }
  const bool runtime_turn = config_.RuntimeOwnsUserEntry;
  // The runtime admits only the user's own prompts; a system-injected message of a runtime
  // turn (a supervisor continuation) is stored by the agent, inside the turn the runtime opened.
  const bool runtime_owns_entry = runtime_turn && !message.SystemInjected;
  if (runtime_turn && config_.Session) {
    // The runtime has written the user entry to the session itself, so the agent's view is
    // reloaded before the turn continues.
    if (auto st = config_.Session->Reload(); !st) {
      // The closing events keep a fixed order, run finished, error, agent end, and the early
      // failures below follow it.
      emitRunFinished(ch, "error", "session_reload", st.error(), std::nullopt, {});
      Event err;
      err.Type = EventType::kError;
      err.Error = Errorf("reload runtime-owned user entry: %w", st.error());
      ch->Send(std::move(err));
      ch->Send(agentEndEvent());
      return;
    }
  }
  if (!beginConversationTurn(message)) {
    emitRunFinished(ch, "error", "turn_start", Error("failed to start conversation turn"),
                    std::nullopt, {});
    ch->Send(agentEndEvent());
    return;
  }
  if (message.Role.empty()) message.Role = "user";
  if (message.Timestamp.IsZero()) message.Timestamp = Time::Now();
  // Normalized once, before the message goes to both the history and the session, so that the two
  // hold the same form.
  message = provider::NormalizeMessage(message).Message;

  std::optional<size_t> appended;
  {
    std::unique_lock lock(mu_);
    // A loaded history may already end with the runtime's user entry. If the last id equals
    // UserEntryID, nothing is appended and the prompt does not appear twice; an empty UserEntryID
    // never counts as a match.
    const bool already_last = runtime_owns_entry && !config_.UserEntryID.empty() &&
                              !messages_.empty() && message_ids_.size() == messages_.size() &&
                              message_ids_.back() == config_.UserEntryID;
    if (!already_last) {
      appended = messages_.size();
      // A runtime-owned entry has its id already; any other message stays without one until the
      // session has stored it.
      appendHistoryLocked(message, runtime_owns_entry ? config_.UserEntryID : std::string());
    }
  }
  if (config_.Session && !runtime_owns_entry && appended) {
    // The session is written without holding mu_, which is why the position was kept to attach the
    // id afterwards.
    auto id = config_.Session->AppendMessage(message);
    if (!id) {
      emitRunFinished(ch, "error", "session_save", id.error(), std::nullopt, {});
      Event err;
      err.Type = EventType::kError;
      err.Error = Errorf("save user message to session: %w", id.error());
      ch->Send(std::move(err));
      ch->Send(agentEndEvent());
      return;
    }
    setMessageID(*appended, *id);
  }
  loop(ctx, ch);
  logDroppedEvents();
}

EventChannel Agent::RunWithMessages(const Context& ctx, std::vector<provider::Message> messages) {
  return StartRun([this, ctx, messages = std::move(messages)](const EventChannel& ch) mutable {
    auto sink = newEventSink(ch);
    RunClose close{sink, ch};
    std::vector<provider::Message> normalized;
    normalized.reserve(messages.size());
    // Normalized before the lock is taken, so that readers of the history are not held up
    // meanwhile.
    for (const auto& m : messages) normalized.push_back(provider::NormalizeMessage(m).Message);
    {
      std::unique_lock lock(mu_);
      setHistoryLocked(std::move(normalized), {});
    }
    loop(contextWithEventSink(ctx, sink), ch);
    logDroppedEvents();
  });
}

EventChannel Agent::RunWithLoadedHistory(const Context& ctx) {
  return StartRun([this, ctx](const EventChannel& ch) {
    auto sink = newEventSink(ch);
    RunClose close{sink, ch};
    // There is no new message to look at, so the turn is opened directly, without the exemption
    // for system-injected messages.
    if (!beginConversationTurnForRun()) {
      emitRunFinished(ch, "error", "turn_start", Error("failed to start conversation turn"),
                      std::nullopt, {});
      ch->Send(agentEndEvent());
      return;
    }
    loop(contextWithEventSink(ctx, sink), ch);
    logDroppedEvents();
  });
}

void Agent::Abort() { abort_.Close(); }

bool Agent::Aborted() const { return abort_.IsClosed(); }

// Chains two hooks, of which either may be empty; with both empty the result is empty too.
BeforeToolCallFunc composeBeforeToolCall(BeforeToolCallFunc first, BeforeToolCallFunc second) {
  if (!first) return second;
  if (!second) return first;
  return [first = std::move(first),
          second = std::move(second)](const BeforeToolCallContext& ctx)
             -> std::optional<ToolCallBlockResult> {
    auto result = first(ctx);
    // Only a blocking answer ends the chain. A first result that does not block is discarded, and
    // the second hook's answer is returned in its place.
    if (result && result->Block) return result;
    return second(ctx);
  };
}

}  // namespace quarn::agent
