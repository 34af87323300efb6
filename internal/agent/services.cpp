/*
 * Derives the entry ids of a run's two messages from its run id; empty ids stay empty.
 */
#include "internal/agent/services.hpp"

namespace quarn::agent {

std::string RunUserEntryID(const std::string& run_id) {
  return run_id.empty() ? std::string() : "run-user-" + run_id;
}

std::string RunAssistantEntryID(const std::string& run_id) {
  return run_id.empty() ? std::string() : "run-assistant-" + run_id;
}

}  // namespace quarn::agent
