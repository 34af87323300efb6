// The system's agent as the embedding API's Agent, and an embedder's provider as the system's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/provider.hpp"
#include "internal/agent/agent.hpp"
#include "internal/agent/bridge.hpp"
#include "internal/provider/provider.hpp"

namespace quarn::agent {

/// A loop agent behind the public interface. Every agent the factory builds is handed out in
/// this form; the agent manager looks through it to reach the inner agent's configuration.
/// Safe from any thread as the inner agent is. Each run's events reach the caller through a
/// relay thread owned by the adapter; destroying the adapter aborts the inner agent.
class AgentAdapter : public sdk::QuestionHandler {
 public:
  explicit AgentAdapter(std::shared_ptr<agent::Agent> inner);
  ~AgentAdapter() override;

  const std::shared_ptr<agent::Agent>& Inner() const { return inner_; }

  void Abort() override;
  std::optional<sdk::AgentContext> GetContext() const override;
  std::optional<sdk::ContextUsage> GetContextUsage() const override;
  std::vector<sdk::Message> GetMessages() const override;
  void HandleApprovalResponse(const std::string& approval_id, bool approved) override;
  void HandleQuestionResponse(const std::string& question_id, const std::string& answer) override;
  /// True when a question of that id was waiting and took the answer (false for an empty id).
  bool DeliverQuestionAnswer(const std::string& question_id, const std::string& answer);
  sdk::AgentID ID() const override;
  sdk::AgentID ParentID() const override;
  void LoadHistoryMessages(const std::vector<sdk::Message>& messages) override;
  sdk::EventQueue Run(const Context& ctx, const std::string& text) override;
  sdk::EventQueue RunWithMessages(const Context& ctx,
                                  const std::vector<sdk::Message>& messages) override;
  /// The prompt and messages replace the inner context, which is left with no tool list.
  void SetContext(const sdk::AgentContext& context) override;
  void SetMessages(const std::vector<sdk::Message>& messages) override;

 private:
  std::shared_ptr<agent::Agent> inner_;
  OwnedThreads relays_;  // destroyed first: stops forwarding before the inner agent goes
};

/// The inner agent of a public agent built by the system, or null for any other agent.
std::shared_ptr<agent::Agent> InnerAgent(const sdk::Agent* agent);

/// An embedder's provider serving the agent loop. Name and models are read once, here; later
/// changes of the public provider's model list are not seen. Each Chat relays the public
/// stream on a thread owned by the adapter.
class ProviderAdapter : public provider::Provider {
 public:
  explicit ProviderAdapter(std::shared_ptr<sdk::Provider> pub);

  /// Always "openai-chat".
  std::string API() const override;
  provider::StreamChannel Chat(const Context& ctx, const provider::ChatParams& params) override;
  provider::ModelPtr GetModel(std::string_view id) const override;
  std::vector<provider::ModelPtr> Models() const override;
  std::string Name() const override;

  const std::shared_ptr<sdk::Provider>& Public() const { return pub_; }

 private:
  provider::BaseProvider base_;
  std::shared_ptr<sdk::Provider> pub_;
  OwnedThreads relays_;
};

std::shared_ptr<ProviderAdapter> NewProviderAdapter(std::shared_ptr<sdk::Provider> pub);

}  // namespace quarn::agent
