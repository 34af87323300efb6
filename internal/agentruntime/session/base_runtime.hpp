// The unbound hub a long-lived front end keeps as the template of its sessions: the shared
// sandbox, skills and context texts, the provider catalogue and the artifact switch, with no
// session, log or registry of its own.
#pragma once

#include <memory>
#include <string>

#include "internal/agentruntime/session/runtime.hpp"

namespace quarn::agentruntime::session {

struct BaseRuntimeOptions {
  RuntimeSource Source;
  RuntimeSource EntrySource;  // Source when empty
  std::string WorkDir;
  std::shared_ptr<sandbox::Manager> SandboxMgr;
  std::shared_ptr<skills::Manager> SkillsMgr;
  std::string ExtraContext;
  std::string RuleContent;
  ProviderCatalog Providers;
  std::shared_ptr<const config::Settings> Settings;
  std::shared_ptr<const RuntimeServices> Services;
  bool Artifact = false;
};

/// Never fails; the hub is open and unbound. Safe from any thread.
std::shared_ptr<SessionRuntime> NewBaseSessionRuntime(const BaseRuntimeOptions& options);

}  // namespace quarn::agentruntime::session
