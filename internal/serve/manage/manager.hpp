// The management handlers' view of the API server: the session operations every manager
// offers (`activeSessionManager`) and the optional operations a handler looks for at request
// time (`managerCapabilities`; an empty member means the manager lacks it, and the handler
// answers as its route says). The API server of `quarn serve` fills both.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentruntime/execution/stop.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/util/httpserver/server.hpp"

namespace quarn::serve::manage {

using openaiapi::ActiveSessionInfo;
using openaiapi::SessionCapabilities;
using openaiapi::SessionCapabilityPatch;
using openaiapi::SessionMessageEntry;
using openaiapi::SessionRuntimePatch;
using openaiapi::SessionRuntimeSnapshot;
using openaiapi::SessionSubAgentInfo;
using openaiapi::SessionToolResultDetail;

/// Session operations; all take the session id first and fail with "session not found" for a
/// session found neither in memory nor in the database. Safe from any thread.
class activeSessionManager {
 public:
  virtual ~activeSessionManager() = default;
  [[nodiscard]] virtual Result<ordered_json> CapabilityOverview() = 0;
  [[nodiscard]] virtual Result<bool> DeleteActiveSession(const std::string& id) = 0;
  [[nodiscard]] virtual Result<SessionCapabilities> GetSessionCapabilities(
      const std::string& id) = 0;
  [[nodiscard]] virtual Result<std::vector<ordered_json>> GetSessionCapabilityEvents(
      const std::string& id) = 0;
  [[nodiscard]] virtual Result<std::vector<SessionMessageEntry>> GetSessionMessages(
      const std::string& id) = 0;
  [[nodiscard]] virtual Result<std::vector<ordered_json>> GetSessionRunEvents(
      const std::string& id) = 0;
  [[nodiscard]] virtual Result<SessionRuntimeSnapshot> GetSessionRuntime(const std::string& id) = 0;
  [[nodiscard]] virtual Result<std::vector<SessionMessageEntry>> GetSessionSubAgentMessages(
      const std::string& id, const std::string& agent_id) = 0;
  [[nodiscard]] virtual Result<std::vector<SessionSubAgentInfo>> GetSessionSubAgents(
      const std::string& id) = 0;
  [[nodiscard]] virtual Result<SessionToolResultDetail> GetSessionToolResult(
      const std::string& id, const std::string& tool_call_id) = 0;
  virtual std::vector<ActiveSessionInfo> ListActiveSessions() = 0;
  [[nodiscard]] virtual Result<std::vector<quarn::session::SessionRun>> ListSessionRuns(
      const std::string& id, int64_t limit) = 0;
  [[nodiscard]] virtual Result<SessionCapabilities> PatchSessionCapabilities(
      const std::string& id, const SessionCapabilityPatch& patch) = 0;
  [[nodiscard]] virtual Result<SessionRuntimeSnapshot> PatchSessionRuntime(
      const std::string& id, const SessionRuntimePatch& patch) = 0;
};

using HTTPOp = std::function<void(httpserver::ResponseWriter&, const httpserver::Request&)>;

/// The optional operations; an empty member is a missing one.
struct managerCapabilities {
  std::function<std::string()> SessionDir;
  std::function<bool()> IsWebSearchAvailable;
  std::function<Result<std::string>()> AllocateSessionID;
  HTTPOp HandleESMAPI;
  std::function<Result<bool>(const std::string&, const quarn::session::lease::RuntimeLeaseGuard*)>
      DeleteActiveSession;
  std::function<Result<openaiapi::SessionApprovalResolution>(
      const std::string&, const std::string&, const openaiapi::SessionApprovalResponse&)>
      ResolveSessionApproval;
  std::function<Result<openaiapi::SessionQuestionResolution>(
      const std::string&, const std::string&, const openaiapi::SessionQuestionResponse&)>
      ResolveSessionQuestion;
  std::function<Result<ordered_json>(const std::string&, const std::string&, int64_t)>
      GetSessionTrajectory;
  std::function<void(httpserver::ResponseWriter&, const httpserver::Request&, const std::string&)>
      HandleSessionExport;
  std::function<Result<std::vector<quarn::session::SessionRun>>(const std::string&, int64_t)>
      ListSessionRuns;
  HTTPOp HandleSubmitRun;
  std::function<std::pair<agentruntime::execution::SessionStopResult, Status>(const Context&,
                                                                              const std::string&)>
      RequestSessionStop;
  std::function<void(httpserver::ResponseWriter&, const httpserver::Request&, const std::string&)>
      StreamSession;
};

/// The API server viewed as the manager; null for a null server. The server must outlive it.
std::shared_ptr<activeSessionManager> activeSessionManagerFromAPI(openaiapi::Server* server);
/// The optional operations the API server has in this build.
managerCapabilities capabilitiesFromAPI(openaiapi::Server* server);

}  // namespace quarn::serve::manage
