// What the management methods need of the editor server, as one small interface: the server
// implements it, so the dependency runs from the server to this library only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/acp/rpc/message.hpp"
#include "internal/config/settings.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::skills {
class Manager;
}
namespace quarn::cron {
class Scheduler;
class CronStore;
}  // namespace quarn::cron
namespace quarn::agentruntime::session {
class SessionRuntime;
}
namespace quarn::agentruntime::knowledge {
class KnowledgeBaseService;
}

namespace quarn::acp::manage {

/// The part of the server's provider catalogue the management methods read.
struct CatalogSnapshot {
  /// The settings the server runs with; null when it has none.
  std::shared_ptr<const config::Settings> settings;
  std::string providerName;
};

/// The server's running cron scheduler and the store it works on.
struct ManageCron {
  std::shared_ptr<cron::Scheduler> scheduler;
  std::shared_ptr<cron::CronStore> store;
};

/// The server operations a management handler may call. Every operation may be called from
/// the request-reading thread and from the threads of the concurrent methods; the server
/// takes its own locks.
class Host {
 public:
  virtual ~Host() = default;

  virtual CatalogSnapshot catalogSnapshot() = 0;
  /// Rebuilds the server's providers from the files for sessions created afterwards; never
  /// fails (a provider that cannot be built is left out).
  virtual void refreshProviderCatalog() = 0;
  virtual void applyACPArtifactSetting(bool enabled) = 0;
  /// Runs `fn` under the session's mutation lease; its error, or why the lease was refused.
  virtual Status withSessionMutationLease(std::string_view session_id,
                                          const std::function<Status()>& fn) = 0;
  virtual Status notifyAvailableCommandsFor(std::string_view session_id,
                                            const skills::Manager* skills) = 0;
  /// The work directory and additional directories a request may use (workspace rules).
  virtual Result<std::pair<std::string, std::vector<std::string>>> resolveWorkspace(
      const ordered_json* quarn_meta, const ordered_json* domain_meta, std::string_view cwd,
      const std::vector<std::string>* additional) = 0;
  /// One response line; nothing for a blank id (a notification). The write error is the
  /// caller's to ignore.
  virtual Status writeResponse(std::string_view raw_id, const ordered_json& result,
                               const std::optional<rpc::RPCError>& err) = 0;
  /// One notification or request line.
  virtual Status writeMessage(const ordered_json& message) = 0;
  /// The workspace directory set by the editor, else the server's working directory.
  virtual std::string manageWorkDir() = 0;

  // ---- skills, MCP servers and cron jobs ----
  /// Gives the catalogue every session of the server shares a new disabled list.
  virtual void SetDisabledSkills(const std::vector<std::string>& names) = 0;
  /// The trimmed work directory of a session this server has open with a runtime; empty
  /// otherwise.
  virtual std::string activeSessionWorkDir(std::string_view session_id) = 0;
  /// The running scheduler and its store, started first when needed.
  virtual Result<ManageCron> ensureManageCron() = 0;
  // ---- skill hub: live sessions and their active skills (a host without sessions keeps the
  // defaults) ----
  /// The runtime of the live session with that (trimmed) id; null when there is none.
  virtual std::shared_ptr<agentruntime::session::SessionRuntime> liveSessionRuntime(
      std::string_view) {
    return nullptr;
  }
  /// A copy of the session's active-skill set (name to flag), read under its lock.
  virtual std::map<std::string, bool> activeSkillSet(std::string_view) { return {}; }
  /// Replaces the session's active-skill set; nothing when the session is gone.
  virtual void storeActiveSkillSet(std::string_view, std::map<std::string, bool>) {}
  /// The id of a run this process has going for the session; empty when there is none.
  virtual std::string sessionActiveRun(std::string_view) { return ""; }
  /// The server's workflows switch.
  virtual bool workflowsEnabled() { return false; }
  // ---- knowledge bases ----
  /// The server's one knowledge-base service, built on first use; "knowledge base runtime is
  /// unavailable" while the server has no settings.
  virtual Result<std::shared_ptr<agentruntime::knowledge::KnowledgeBaseService>>
  knowledgeBaseService() {
    return Fail("knowledge base runtime is unavailable");
  }
  /// The cron store a knowledge-base schedule is written to. With `start`, the running
  /// scheduler's, started when needed (its error otherwise); without, the store of a scheduler
  /// that started once, or null.
  virtual Result<std::shared_ptr<cron::CronStore>> knowledgeCronStore(bool start) {
    if (start) return Fail("ACP cron runtime prerequisites are unavailable");
    return std::shared_ptr<cron::CronStore>();
  }
  /// New effective settings, after a settings, provider or application change: the next index
  /// job uses them; a running one keeps its own.
  virtual void knowledgeSettingsChanged(const config::Settings& settings) { (void)settings; }
};

}  // namespace quarn::acp::manage
