// The session log manager as the agent's SessionLog: the agent writes its history through
// this view onto the stored session.
#pragma once

#include <memory>

#include "internal/agent/factory.hpp"
#include "internal/agent/services.hpp"
#include "internal/session/manager.hpp"

namespace quarn::cli {

/// Shares the manager with the caller; every method forwards to it and is as thread-safe.
class managerSessionLog final : public agent::SessionLog, public agent::SessionChoices {
 public:
  // The pointer must not be null, since every method dereferences it without a check.
  explicit managerSessionLog(std::shared_ptr<session::Manager> manager)
      : manager_(std::move(manager)) {}

  // Defined in the .cpp, like the other getters that return an optional struct, because the
  // manager's record has to be rebuilt as the agent's type rather than forwarded.
  std::optional<agent::SessionHeader> GetHeader() const override;
  std::string GetSessionDir() const override { return manager_->GetSessionDir(); }
  Result<std::string> AppendMessage(const provider::Message& message) override {
    return manager_->AppendMessage(message);
  }
  Result<std::vector<std::string>> AppendMessages(
      const std::vector<provider::Message>& messages) override {
    // The batch goes down in one call instead of a loop over AppendMessage, so the manager alone
    // decides how it is stored and what a failure partway leaves behind.
    return manager_->AppendMessages(messages);
  }
  Result<std::string> AppendCompaction(const std::string& summary,
                                       const std::string& first_kept_entry_id,
                                       int64_t tokens_before) override {
    // Summary and entry id are both strings, so swapping them would still compile; keep the order.
    return manager_->AppendCompaction(summary, first_kept_entry_id, tokens_before);
  }
  std::optional<agent::CompactionEntry> GetLatestCompaction() const override;
  Status Reload() override { return manager_->Reload(); }
  Status RecordUsageFromProviderUsage(const std::string& provider_name, const std::string& api,
                                      const std::string& model_id, const provider::Usage* usage,
                                      int64_t latency_ms) override {
    // `usage` is passed on unchecked, so a null pointer reaches the manager as it is.
    return manager_->RecordUsageFromProviderUsage(provider_name, api, model_id, usage,
                                                  latency_ms);
  }
  Status StartConversationTurn(const std::string& turn_id, const std::string& intent_id,
                               const std::string& run_id) override {
    return manager_->StartConversationTurn(turn_id, intent_id, run_id);
  }
  Status EndConversationTurn(const std::string& turn_id, const std::string& status,
                             const std::string& reason) override {
    return manager_->EndConversationTurn(turn_id, status, reason);
  }
  std::optional<agent::ModelChange> GetLatestModelChange() const override;
  std::optional<std::string> GetLatestThinkingLevelChange() const override;

 private:
  // Shared ownership keeps the manager alive as long as this view. The view caches nothing, so
  // changes made through another holder show on the next call.
  std::shared_ptr<session::Manager> manager_;
};

}  // namespace quarn::cli
