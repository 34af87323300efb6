/*
 * Turns the session manager's optional records into the agent's own structs, for the getters the
 * header leaves undefined. Each asks the manager first and passes a missing record on as nullopt,
 * so the agent can tell "nothing recorded" from a record with empty fields.
 */
#include "cmd/quarn/session_log.hpp"

namespace quarn::cli {

std::optional<agent::SessionHeader> managerSessionLog::GetHeader() const {
  auto header = manager_->GetHeader();
  if (!header) return std::nullopt;
  return agent::SessionHeader{header->ID};
}

std::optional<agent::CompactionEntry> managerSessionLog::GetLatestCompaction() const {
  auto entry = manager_->GetLatestCompaction();
  if (!entry) return std::nullopt;
  // Filled by position: the order must follow the fields of agent::CompactionEntry.
  return agent::CompactionEntry{entry->ID, entry->Summary, entry->FirstKeptEntry,
                                entry->TokensBefore};
}

std::optional<agent::ModelChange> managerSessionLog::GetLatestModelChange() const {
  auto entry = manager_->GetLatestModelChange();
  if (!entry) return std::nullopt;
  return agent::ModelChange{entry->Provider, entry->ModelID};
}

std::optional<std::string> managerSessionLog::GetLatestThinkingLevelChange() const {
  auto entry = manager_->GetLatestThinkingLevelChange();
  if (!entry) return std::nullopt;
  return entry->ThinkingLevel;
}

}  // namespace quarn::cli
