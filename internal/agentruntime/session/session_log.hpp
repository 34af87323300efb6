// The session log of the session store seen through the agent's interface, so that agents built
// by the hub write their entries into the bound session.
#pragma once

#include <memory>

#include "internal/agent/factory.hpp"
#include "internal/agent/services.hpp"

namespace quarn::session {
class Manager;
}

namespace quarn::agentruntime::session {

/// Forwards every call to the shared session manager; safe from any thread as the manager is.
class SessionLogAdapter final : public agent::SessionLog, public agent::SessionChoices {
 public:
  explicit SessionLogAdapter(std::shared_ptr<quarn::session::Manager> manager);

  std::optional<agent::SessionHeader> GetHeader() const override;
  std::string GetSessionDir() const override;
  Result<std::string> AppendMessage(const provider::Message& message) override;
  Result<std::vector<std::string>> AppendMessages(
      const std::vector<provider::Message>& messages) override;
  Result<std::string> AppendCompaction(const std::string& summary,
                                       const std::string& first_kept_entry_id,
                                       int64_t tokens_before) override;
  std::optional<agent::CompactionEntry> GetLatestCompaction() const override;
  Status Reload() override;
  Status RecordUsageFromProviderUsage(const std::string& provider_name, const std::string& api,
                                      const std::string& model_id, const provider::Usage* usage,
                                      int64_t latency_ms) override;
  Status StartConversationTurn(const std::string& turn_id, const std::string& intent_id,
                               const std::string& run_id) override;
  Status EndConversationTurn(const std::string& turn_id, const std::string& status,
                             const std::string& reason) override;
  std::optional<agent::ModelChange> GetLatestModelChange() const override;
  std::optional<std::string> GetLatestThinkingLevelChange() const override;

  const std::shared_ptr<quarn::session::Manager>& Manager() const { return manager_; }

 private:
  std::shared_ptr<quarn::session::Manager> manager_;
};

}  // namespace quarn::agentruntime::session
