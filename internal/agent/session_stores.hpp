// The agent's views of the sessions database: the session log of a stored session (over the
// session Manager), the archive of Responses turns and lineage, and the exactly-once records
// of tool executions. The agent itself only calls the interfaces of services.hpp and
// provider/response_store.hpp; these are the implementations the runtime hands it.
#pragma once

#include <memory>

#include "internal/agent/factory.hpp"
#include "internal/agent/recovery.hpp"
#include "internal/agent/services.hpp"
#include "internal/provider/response_store.hpp"

namespace quarn::session {
class Manager;
struct ResponseRun;
}

namespace quarn::agent {

/// The session log of one stored session. Every call goes to the Manager, which takes its
/// own lock, so the log is safe from any thread; the Manager stays owned jointly with
/// whoever else holds it (the session runtime reads and writes the same one).
class ManagerSessionLog final : public SessionLog,
                                public sessionRecoveryLog,
                                public SessionChoices {
 public:
  /// `manager` must not be null.
  explicit ManagerSessionLog(std::shared_ptr<session::Manager> manager);

  const std::shared_ptr<session::Manager>& Manager() const { return manager_; }

  std::optional<SessionHeader> GetHeader() const override;
  std::string GetSessionDir() const override;
  Result<std::string> AppendMessage(const provider::Message& message) override;
  /// A failed later batch returns its error; the earlier batches stay written.
  Result<std::vector<std::string>> AppendMessages(
      const std::vector<provider::Message>& messages) override;
  Result<std::string> AppendCompaction(const std::string& summary,
                                       const std::string& first_kept_entry_id,
                                       int64_t tokens_before) override;
  std::optional<CompactionEntry> GetLatestCompaction() const override;
  Status Reload() override;
  Status RecordUsageFromProviderUsage(const std::string& provider_name, const std::string& api,
                                      const std::string& model_id, const provider::Usage* usage,
                                      int64_t latency_ms) override;
  Status StartConversationTurn(const std::string& turn_id, const std::string& intent_id,
                               const std::string& run_id) override;
  Status EndConversationTurn(const std::string& turn_id, const std::string& status,
                             const std::string& reason) override;

  Result<std::string> AppendContentOverride(const std::string& target_entry_id,
                                            const std::string& reason, const std::string& code,
                                            const provider::Message& message) override;
  std::pair<std::vector<provider::Message>, std::vector<std::string>> GetReplayState()
      const override;

  std::optional<ModelChange> GetLatestModelChange() const override;
  std::optional<std::string> GetLatestThinkingLevelChange() const override;

 private:
  std::shared_ptr<session::Manager> manager_;
};

/// The agent's session log over `manager`; null for a null manager.
std::shared_ptr<ManagerSessionLog> NewManagerSessionLog(std::shared_ptr<session::Manager> manager);

/// The Manager behind `log`, or null when `log` is not a stored session's.
std::shared_ptr<session::Manager> SessionManagerOf(const std::shared_ptr<SessionLog>& log);

/// The session factory of the agent factory (AgentFactoryOptions::NewSession): a new Manager
/// for the work directory and session directory, a sub-agent's when asked. It opens and
/// creates nothing; the session is created by its first append.
SessionFactory NewManagerSessionFactory();

/// The Responses archive and lineage of the sessions database of each call's folder.
std::shared_ptr<provider::ResponseStore> NewSessionResponseStore();

/// One remote run as the sessions database stores it and as the provider's run manager holds
/// it, field by field.
session::ResponseRun SessionResponseRun(const provider::ResponseRun& run);
provider::ResponseRun ProviderResponseRun(const session::ResponseRun& run);

/// The tool-execution records of the sessions database of each call's folder.
std::shared_ptr<ToolExecutionStore> NewSessionToolExecutionStore();

}  // namespace quarn::agent
