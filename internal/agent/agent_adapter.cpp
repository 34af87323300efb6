/*
 * Translates between the embedding API's types and the agent loop's own in both directions. Calls
 * on a public agent are forwarded to the inner one, with messages, contexts and usage converted on
 * the way in or out, while a run's event channel is wrapped into a public queue that relay threads
 * feed. In the other direction an embedder's provider is put behind the internal interface, and
 * each chat gets a relay thread that converts stream events one by one. Both adapters keep their
 * relays in an OwnedThreads member, so the forwarding threads belong to the adapter that started
 * them.
 */
#include "internal/agent/agent_adapter.hpp"

#include "internal/provider/message_ops.hpp"

namespace quarn::agent {

// ---------------------------------------------------------------------------------------
// AgentAdapter

AgentAdapter::AgentAdapter(std::shared_ptr<agent::Agent> inner) : inner_(std::move(inner)) {}

// The body runs before members are destroyed, so the abort is already requested when relays_ is
// torn down.
AgentAdapter::~AgentAdapter() {
  // The relays stop forwarding (nobody reads their queues any more) and drain the runs,
  // which the abort ends promptly.
  if (inner_) inner_->Abort();
}

// A null pointer or an agent of another class makes the dynamic_cast yield null. Otherwise the
// result is a shared_ptr copy, which keeps the inner agent alive even after the adapter is gone.
std::shared_ptr<agent::Agent> InnerAgent(const sdk::Agent* agent) {
  const auto* adapter = dynamic_cast<const AgentAdapter*>(agent);
  return adapter ? adapter->Inner() : nullptr;
}

void AgentAdapter::Abort() { inner_->Abort(); }

std::optional<sdk::AgentContext> AgentAdapter::GetContext() const {
  std::optional<agent::AgentContext> ctx = inner_->GetContext();
  if (!ctx) return std::nullopt;
  // Tools stays empty, so a context that is read here and handed back through SetContext carries
  // no tool list.
  return sdk::AgentContext{.SystemPrompt = ctx->SystemPrompt,
                           .Messages = MessagesToPublic(ctx->Messages),
                           .Tools = {}};
}

std::optional<sdk::ContextUsage> AgentAdapter::GetContextUsage() const {
  std::optional<context::ContextUsage> usage = inner_->GetContextUsage();
  if (!usage) return std::nullopt;
  return ContextUsageToPublic(*usage);
}

std::vector<sdk::Message> AgentAdapter::GetMessages() const {
  return MessagesToPublic(inner_->GetMessages());
}

void AgentAdapter::HandleApprovalResponse(const std::string& approval_id, bool approved) {
  inner_->HandleApprovalResponse(approval_id, approved);
}

// Forwards to the same inner call as DeliverQuestionAnswer but drops the result, so the caller
// can't tell whether a question was waiting.
void AgentAdapter::HandleQuestionResponse(const std::string& question_id,
                                          const std::string& answer) {
  inner_->DeliverQuestionAnswer(question_id, answer);
}

bool AgentAdapter::DeliverQuestionAnswer(const std::string& question_id,
                                         const std::string& answer) {
  if (question_id.empty()) return false;
  return inner_->DeliverQuestionAnswer(question_id, answer);
}

sdk::AgentID AgentAdapter::ID() const { return inner_->ID(); }
sdk::AgentID AgentAdapter::ParentID() const { return inner_->ParentID(); }

void AgentAdapter::LoadHistoryMessages(const std::vector<sdk::Message>& messages) {
  inner_->LoadHistoryMessages(MessagesFromPublic(messages));
}

// The inner run yields its own event channel; WrapEventChan turns that into the public queue,
// using relays_ for the forwarding.
sdk::EventQueue AgentAdapter::Run(const Context& ctx, const std::string& text) {
  return WrapEventChan(inner_->Run(ctx, text), relays_);
}

sdk::EventQueue AgentAdapter::RunWithMessages(const Context& ctx,
                                              const std::vector<sdk::Message>& messages) {
  return WrapEventChan(inner_->RunWithMessages(ctx, MessagesFromPublic(messages)), relays_);
}

void AgentAdapter::SetContext(const sdk::AgentContext& context) {
  inner_->SetContext(agent::AgentContext{.SystemPrompt = context.SystemPrompt,
                                  .Messages = MessagesFromPublic(context.Messages),
                                  .Tools = {}});
}

void AgentAdapter::SetMessages(const std::vector<sdk::Message>& messages) {
  inner_->SetMessages(MessagesFromPublic(messages));
}

// ---------------------------------------------------------------------------------------
// ProviderAdapter

namespace {

std::vector<provider::ModelPtr> ConvertModels(const sdk::Provider& pub) {
  std::vector<provider::ModelPtr> out;
  for (const auto& info : pub.Models()) out.push_back(ModelInfoToInternal(info));
  return out;
}

}  // namespace

// base_ is declared before pub_ and so is initialised first. It reads the name and models while
// pub is still set, and only then is pub moved away.
ProviderAdapter::ProviderAdapter(std::shared_ptr<sdk::Provider> pub)
    : base_(pub->Name(), ConvertModels(*pub)), pub_(std::move(pub)) {}

std::shared_ptr<ProviderAdapter> NewProviderAdapter(std::shared_ptr<sdk::Provider> pub) {
  return std::make_shared<ProviderAdapter>(std::move(pub));
}

std::string ProviderAdapter::API() const { return std::string(provider::kAPIOpenAIChat); }
std::string ProviderAdapter::Name() const { return base_.Name(); }
std::vector<provider::ModelPtr> ProviderAdapter::Models() const { return base_.Models(); }
provider::ModelPtr ProviderAdapter::GetModel(std::string_view id) const {
  return base_.GetModel(id);
}

provider::StreamChannel ProviderAdapter::Chat(const Context& ctx,
                                              const provider::ChatParams& params) {
  auto out = provider::MakeStreamChannel();
  sdk::StreamEventQueue in = pub_->Chat(ctx, ChatParamsToPublic(params));
  // The error event and the close both go into out, so the reader sees one failure followed by the
  // end of the stream. No relay is started.
  if (!in) {
    // A provider that breaks its contract fails the turn instead of hanging it.
    provider::StreamEvent err{.Type = provider::StreamEventType::kError};
    err.Error = Error("provider returned no stream");
    out->Send(std::move(err));
    out->Close();
    return out;
  }
  // The lambda holds both channels by value, so they outlive this call. ctx goes to the public
  // provider alone; the relay ends when the input ends, a stop is requested or out refuses an
  // event.
  relays_.Start([in, out](std::stop_token stop) {
    auto [stopped, cancel] = Context::WithCancel(Context::Background());
    // Recv and Send wait on a Context, not on a stop_token. This callback turns a stop request
    // into a cancel, which wakes the relay from either wait.
    std::stop_callback on_stop(stop, [cancel] { cancel(); });
    while (auto ev = in->Recv(stopped)) {
      if (!out->Send(StreamEventFromPublic(*ev), stopped)) break;
    }
    // Reached however the loop ends, so a reader of out isn't left waiting for more.
    out->Close();
  });
  return out;
}

}  // namespace quarn::agent
