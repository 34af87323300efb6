// The two ways to construct a session hub (from parts a front end assembled, or from settings)
// and the session lifecycle functions front ends call before they construct one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentruntime/session/runtime.hpp"
#include "internal/sandbox/options.hpp"

namespace quarn::session::lease {
class RuntimeLeaseGuard;
}

namespace quarn::agentruntime::session {

struct SessionResources {
  std::string SessionID;  // taken from the session header when empty
  RuntimeSource RequestedSource;
  RuntimeSource EntrySource;  // the requested source when empty
  std::string WorkDir;
  std::shared_ptr<quarn::session::Manager> Manager;
  std::shared_ptr<tools::Registry> Registry;
  std::shared_ptr<sandbox::Manager> SandboxMgr;
  std::shared_ptr<skills::Manager> SkillsMgr;
  std::vector<std::shared_ptr<MCPClient>> MCPClients;
  ProviderCatalog Providers;
  std::string ExtraContext;
  std::string RuleContent;
  std::vector<std::string> AdditionalDirectories;
  std::shared_ptr<const config::Settings> Settings;
  /// Required: the outside services the hub reaches (ComposeRuntimeServices).
  std::shared_ptr<const RuntimeServices> Services;
  bool Workflows = false;
  bool Browser = false;
  bool Artifact = false;
};

/// A hub over parts the caller keeps owning (registry, sandbox, skills, session log); the hub
/// owns the given MCP clients.
Result<std::shared_ptr<SessionRuntime>> AttachSessionResources(const SessionResources& resources);

/// Builds a hub from settings: its own sandbox manager, registry and skills manager, the
/// session's input services when a session log is given, the registry hooks and the configured
/// MCP servers.
class Builder {
 public:
  std::string SessionID;
  RuntimeSource RequestedSource;
  std::string WorkDir;
  std::shared_ptr<quarn::session::Manager> Manager;  // optional
  /// Required: the outside services the hub reaches (ComposeRuntimeServices).
  std::shared_ptr<const RuntimeServices> Services;
  bool Workflows = false;
  bool Browser = false;
  bool Artifact = false;
  /// Offers the memory tool (the sessions whose front end has the memory feature on).
  bool Memory = false;
  std::vector<RegistryHook> RegistryHooks;

  /// "agent runtime settings are required", "agent runtime services are required",
  /// "agent runtime work directory is required",
  /// "sandbox for work directory: %w", "connect MCP servers: %w", or the failing step's error.
  /// A null context connects MCP servers under a background context.
  Result<std::shared_ptr<SessionRuntime>> Build(std::shared_ptr<const config::Settings> settings,
                                                sandbox::Level level,
                                                const Context* ctx = nullptr) const;
};

struct CreateSessionRequest {
  std::string WorkDir;
  std::string SessionDir;  // the platform's default when empty
  std::string SessionID{};  // generated when empty
  std::string ChannelType{};
  std::string ChannelID{};
};

/// An initialised session log: a local session, or one bound to the channel identity.
Result<std::shared_ptr<quarn::session::Manager>> CreateSession(const CreateSessionRequest& request);
/// By exact id: "session ID is required".
Result<std::shared_ptr<quarn::session::Manager>> OpenSession(const std::string& session_dir,
                                                             const std::string& id);
/// By id or unique id prefix within the work directory: "session work directory and ID are
/// required".
Result<std::shared_ptr<quarn::session::Manager>> OpenSessionForWorkDir(
    const std::string& work_dir, const std::string& session_dir, const std::string& id);
/// Takes the session's mutation lease without waiting ("acquire deletion lease for session %s:
/// %w"), deletes through the bundle's store, and always releases the lease. "session deletion
/// is not available" when the bundle has no store.
Status DeleteSession(const RuntimeServices& services, const std::string& session_dir,
                     const std::string& id);
/// Deletes under the caller's mutation lease, which the caller releases.
Status DeleteSessionWithMutation(const RuntimeServices& services, const std::string& session_dir,
                                 const std::string& id,
                                 const quarn::session::lease::RuntimeLeaseGuard& guard);

}  // namespace quarn::agentruntime::session
