/*
 * Lets the agent layer read and write a session through its own log interface while a session
 * manager does the work. Writes, reloads and turn records are forwarded with their arguments
 * unchanged, and the manager's result or error comes back as it is. Lookups are translated
 * instead: the manager's entry is reduced to the fields of the agent's type, and a missing entry
 * becomes an empty optional. The adapter keeps no state besides its shared reference to the
 * manager.
 */
#include "internal/agentruntime/session/session_log.hpp"

#include "internal/session/manager.hpp"

namespace quarn::agentruntime::session {

// The manager must not be null, because the methods dereference it without a check. Sharing
// ownership keeps it alive for as long as the adapter exists.
SessionLogAdapter::SessionLogAdapter(std::shared_ptr<quarn::session::Manager> manager)
    : manager_(std::move(manager)) {}

std::optional<agent::SessionHeader> SessionLogAdapter::GetHeader() const {
  auto header = manager_->GetHeader();
  if (!header) return std::nullopt;
  // Only the id crosses into the agent's header; the rest of the manager's header stays behind.
  return agent::SessionHeader{header->ID};
}

std::string SessionLogAdapter::GetSessionDir() const { return manager_->GetSessionDir(); }

Result<std::string> SessionLogAdapter::AppendMessage(const provider::Message& message) {
  return manager_->AppendMessage(message);
}

Result<std::vector<std::string>> SessionLogAdapter::AppendMessages(
    const std::vector<provider::Message>& messages) {
  // The batch goes down as one call rather than a loop over AppendMessage, so the manager sees the
  // messages together and in their given order.
  return manager_->AppendMessages(messages);
}

Result<std::string> SessionLogAdapter::AppendCompaction(const std::string& summary,
                                                        const std::string& first_kept_entry_id,
                                                        int64_t tokens_before) {
  return manager_->AppendCompaction(summary, first_kept_entry_id, tokens_before);
}

std::optional<agent::CompactionEntry> SessionLogAdapter::GetLatestCompaction() const {
  auto entry = manager_->GetLatestCompaction();
  if (!entry) return std::nullopt;
  // The values are matched by position, so this order must follow the field order of
  // agent::CompactionEntry.
  return agent::CompactionEntry{entry->ID, entry->Summary, entry->FirstKeptEntry,
                                entry->TokensBefore};
}

Status SessionLogAdapter::Reload() { return manager_->Reload(); }

Status SessionLogAdapter::RecordUsageFromProviderUsage(const std::string& provider_name,
                                                       const std::string& api,
                                                       const std::string& model_id,
                                                       const provider::Usage* usage,
                                                       int64_t latency_ms) {
  // The usage pointer is passed on unchecked, null included, so handling an absent usage is left
  // to the manager.
  return manager_->RecordUsageFromProviderUsage(provider_name, api, model_id, usage, latency_ms);
}

Status SessionLogAdapter::StartConversationTurn(const std::string& turn_id,
                                                const std::string& intent_id,
                                                const std::string& run_id) {
  return manager_->StartConversationTurn(turn_id, intent_id, run_id);
}

Status SessionLogAdapter::EndConversationTurn(const std::string& turn_id,
                                              const std::string& status,
                                              const std::string& reason) {
  return manager_->EndConversationTurn(turn_id, status, reason);
}

std::optional<agent::ModelChange> SessionLogAdapter::GetLatestModelChange() const {
  auto entry = manager_->GetLatestModelChange();
  // An empty optional tells the caller that no change is recorded, which a ModelChange with blank
  // strings would not make clear.
  if (!entry) return std::nullopt;
  return agent::ModelChange{entry->Provider, entry->ModelID};
}

std::optional<std::string> SessionLogAdapter::GetLatestThinkingLevelChange() const {
  auto entry = manager_->GetLatestThinkingLevelChange();
  if (!entry) return std::nullopt;
  // Just the level string is returned, without the entry that held it.
  return entry->ThinkingLevel;
}

}  // namespace quarn::agentruntime::session
