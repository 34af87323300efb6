// /agent, /delegate and /browser: the sub-agents of the session's manager, delegation mode and
// browser automation. Each change of the tool set drops the agent, so the next prompt builds
// one that sees it.
#include "internal/agentruntime/session/resources.hpp"
#include "internal/skills/manager.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tui/commands/handlers.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::commands {

namespace {

constexpr std::string_view kBrowserUsage = "/browser [on|off|status]";
constexpr std::string_view kBrowserSkillName = "kwib-browser";

void agentOut(Host& host, bool is_error, const std::string& text) {
  host.addCommandOutput(is_error, text);
}

// One of the three modes is enough. Failing those, an active team expert in the session's runtime
// opens the commands as well.
bool agentCommandsEnabled(const Host& host) {
  if (host.multiAgent() || host.delegateMode() || host.workflows()) return true;
  auto runtime = host.sessionRuntime();
  return runtime && runtime->TeamExpertActive();
}

void listAgents(Host& host) {
  const auto& tr = host.translator();
  std::string out = tr.Text("commands.agent.status", host.activeAgent());
  auto manager = host.agentManager();
  if (!manager) {
    agentOut(host, false, out + "\n  " + tr.Text("commands.agent.manager_unavailable"));
    return;
  }
  const std::vector<agent::AgentID> ids = manager->List();
  if (ids.empty()) {
    agentOut(host, false, out + "\n  " + tr.Text("commands.agent.no_agents"));
    return;
  }
  const std::string active = host.activeAgent();
  for (const auto& id : ids) {
    // A finished line reads like "  a1 [active] parent=main children=2". The parent and children
    // parts are left out when there are none.
    std::string line = Sprintf("  %s [%s]", id, id == active ? "active" : "running");
    if (auto [parent, found] = manager->Parent(id); found && !parent.empty()) {
      line += Sprintf(" parent=%s", parent);
    }
    if (const auto children = manager->Children(id); !children.empty()) {
      line += Sprintf(" children=%d", static_cast<int64_t>(children.size()));
    }
    out += "\n" + line;
  }
  agentOut(host, false, out);
}

void switchAgent(Host& host, const std::string& id) {
  const auto& tr = host.translator();
  auto manager = host.agentManager();
  if (!manager) {
    agentOut(host, true, tr.Text("commands.agent.manager_unavailable"));
    return;
  }
  // Checked before the focus moves, so an unknown ID leaves the active agent as it was.
  if (!manager->Get(id).second) {
    agentOut(host, true, tr.Text("commands.agent.not_found", id));
    return;
  }
  host.setActiveAgent(id);
  agentOut(host, false,
           tr.Text("commands.agent.focused", id) + "\n" + tr.Text("commands.agent.input_hint"));
}

void destroyAgent(Host& host, const std::string& id) {
  const auto& tr = host.translator();
  // Compared before the manager is even fetched, so the main agent is refused whatever state the
  // manager is in. An empty main ID matches nothing.
  if (const std::string main = host.mainAgentID(); !main.empty() && main == id) {
    agentOut(host, true, tr.Text("agent.cannot_destroy_main"));
    return;
  }
  auto manager = host.agentManager();
  if (!manager) {
    agentOut(host, true, tr.Text("commands.agent.manager_unavailable"));
    return;
  }
  if (Status destroyed = manager->Destroy(id); !destroyed) {
    agentOut(host, true, tr.Text("agent.destroy_failed", id, destroyed.error().message()));
    return;
  }
  // Focus can't stay on an agent that is gone, so it goes back to "main". A failed Destroy
  // returned above and leaves the focus alone.
  if (host.activeAgent() == id) host.setActiveAgent("main");
  agentOut(host, false, tr.Text("agent.destroyed", id));
}

// Hands over the whole set of groups, not just the one that changed. The sub-agent and workflow
// flags come from the host, while delegate comes from the caller. The runtime pointer may be null.
void syncToolGroups(Host& host, bool delegate, const std::shared_ptr<agent::AgentManager>& mgr) {
  agentruntime::session::ToolGroupOptions groups;
  groups.SubAgents = host.multiAgent();
  groups.Delegate = delegate;
  groups.Workflows = host.workflows();
  auto runtime = host.sessionRuntime();
  agentruntime::session::SynchronizeToolGroups(runtime.get(), host.toolRegistry(), groups, mgr);
}

bool browserToolRegistered(const Host& host) {
  auto registry = host.toolRegistry();
  return registry && registry->Get("browser") != nullptr;
}

// Everything that can fail is tried before the session is touched: idle agent, registry, factory,
// skill loading and the tool itself. An early return therefore leaves the old skill manager and
// tool set in place.
void enableBrowserTool(Host& host) {
  const auto& tr = host.translator();
  // Refused during a run, because the switch ends by resetting the agent.
  if (host.isThinking()) {
    agentOut(host, true, tr.Text("commands.browser.running"));
    return;
  }
  auto registry = host.toolRegistry();
  if (!registry) {
    agentOut(host, true, tr.Text("commands.tool_registry.unavailable"));
    return;
  }
  // Asked before anything changes: a build without the browser subsystem stays as it was.
  const Host::browserToolFactory make_browser = host.browserTools();
  if (!make_browser) {
    agentOut(host, true, tr.Text("commands.browser.unavailable"));
    return;
  }
  auto settings = host.runningSettings();
  // Without settings the global directory is empty; the project's directories are still passed.
  auto manager = skills::NewManagerWithProjectDirs(settings ? settings->GetGlobalSkillsDir() : "",
                                                   skills::ProjectSkillDirs(host.currentCwd()));
  // A manager that failed to load would leave the session without its skills: the old one
  // stays and the browser stays off.
  if (Status loaded = manager->Load(); !loaded) {
    agentOut(host, true, tr.Text("commands.browser.skill_load_failed", loaded.error().message()));
    return;
  }
  // Made before the first Register, so a factory that returns null changes nothing in the
  // registry.
  std::shared_ptr<tools::Tool> browser = make_browser(registry);
  if (!browser) {
    agentOut(host, true, tr.Text("commands.browser.unavailable"));
    return;
  }
  activeSkillState& skills = host.skills();
  // The session state and the skill reference tool get the same new manager, so both look skills
  // up in one place.
  skills.skillsMgr = manager;
  registry->Register(tools::NewSkillRefTool(manager));
  registry->Register(browser);
  skills.browserEnabled = true;
  // The new text isn't part of the base context. With this flag false, markBuiltinActiveSkills
  // stores the full text instead of an empty marker.
  skills.browserSkillInBase = false;
  skills.browserSkillContext = manager->BuildSkillContext(kBrowserSkillName);
  // Reads the manager and both flags set above, so it has to come after them. The rebuild follows
  // because marking a skill doesn't change extraContext.
  markBuiltinActiveSkills(skills);
  rebuildExtraContext(skills);
  host.resetAgent("browser tool changed");
  agentOut(host, false,
           tr.Text("commands.browser.status", "ON") + "\nUsing built-in browser skill");
}

void disableBrowserTool(Host& host) {
  const auto& tr = host.translator();
  if (host.isThinking()) {
    agentOut(host, true, tr.Text("commands.browser.running"));
    return;
  }
  // A missing registry doesn't stop the switch-off; the skill state is still cleaned up.
  if (auto registry = host.toolRegistry()) registry->Remove("browser");
  activeSkillState& skills = host.skills();
  skills.browserEnabled = false;
  skills.activeSkills.erase(std::string(kBrowserSkillName));
  // A text that came with the base isn't in the map, so erasing the entry above doesn't remove it.
  // It is cut out of the base by exact match; if it isn't found, the base stays unchanged.
  if (skills.browserSkillInBase && !skills.browserSkillContext.empty()) {
    if (auto at = skills.baseExtraContext.find(skills.browserSkillContext);
        at != std::string::npos) {
      skills.baseExtraContext.erase(at, skills.browserSkillContext.size());
    }
  }
  skills.browserSkillInBase = false;
  skills.browserSkillContext.clear();
  // Needed after both removals, since extraContext still holds the browser text until it is
  // rebuilt.
  rebuildExtraContext(skills);
  host.resetAgent("browser tool changed");
  agentOut(host, false, tr.Text("commands.browser.status", "OFF"));
}

}  // namespace

term::Cmd handleAgentCommand(Host& host, const words& args) {
  const auto& tr = host.translator();
  if (!agentCommandsEnabled(host)) {
    agentOut(host, true, tr.Text("multi_agent.disabled"));
    return nullptr;
  }
  // args[0] is the command word itself, so the subcommand is args[1] and an agent ID is args[2].
  if (args.size() < 2) {
    agentOut(host, false, tr.Text("commands.usage", "/agent list|switch|destroy"));
    return nullptr;
  }
  const std::string& sub = args[1];
  if (sub == "list") {
    listAgents(host);
  } else if (sub == "switch") {
    if (args.size() < 3) {
      agentOut(host, false, tr.Text("commands.usage", "/agent switch <id>"));
    } else {
      switchAgent(host, args[2]);
    }
  } else if (sub == "destroy") {
    if (args.size() < 3) {
      agentOut(host, false, tr.Text("commands.usage", "/agent destroy <id>"));
    } else {
      destroyAgent(host, args[2]);
    }
  } else {
    agentOut(host, true, tr.Text("commands.agent.unknown", sub));
  }
  return nullptr;
}

term::Cmd handleDelegateCommand(Host& host, const words& args) {
  const auto& tr = host.translator();
  // Answered before the check for a running agent, so the status can be asked for during a run.
  if (args.size() < 2 || args[1] == "status") {
    agentOut(host, false, tr.Text("commands.delegate.status", host.delegateMode() ? "ON" : "OFF"));
    return nullptr;
  }
  if (host.isThinking()) {
    agentOut(host, true, tr.Text("commands.delegate.running"));
    return nullptr;
  }
  const std::string& word = args[1];
  if (word == "on") {
    auto manager = host.agentManager();
    // Only switching on needs a manager. Switching off passes on whatever the host has, even null.
    if (!manager) {
      agentOut(host, true, tr.Text("commands.agent.manager_unavailable"));
      return nullptr;
    }
    host.setDelegateMode(true);
    syncToolGroups(host, true, manager);
    host.resetAgent("delegate mode changed");
    agentOut(host, false, tr.Text("commands.delegate.changed", "ON"));
  } else if (word == "off") {
    host.resetAgent("delegate mode changed");
    host.setDelegateMode(false);
    syncToolGroups(host, false, host.agentManager());
    agentOut(host, false, tr.Text("commands.delegate.changed", "OFF"));
  } else {
    agentOut(host, true, tr.Text("commands.usage", "/delegate [on|off|status]"));
  }
  return nullptr;
}

term::Cmd handleBrowserCommand(Host& host, const words& args) {
  const auto& tr = host.translator();
  // Extra words are an error here, while a missing one means "status".
  if (args.size() > 2) {
    agentOut(host, true, tr.Text("commands.usage", kBrowserUsage));
    return nullptr;
  }
  // Lowered, so "/browser ON" works too.
  const std::string word = args.size() < 2 ? "status" : ToLowerASCII(args[1]);
  if (word == "status") {
    // ON needs both the session flag and the registered tool; either one alone is shown as OFF.
    const bool on = host.skills().browserEnabled && browserToolRegistered(host);
    agentOut(host, false,
             tr.Text("commands.browser.status", on ? "ON" : "OFF") + "\n" +
                 tr.Text("commands.usage", kBrowserUsage));
  } else if (word == "on") {
    enableBrowserTool(host);
  } else if (word == "off") {
    disableBrowserTool(host);
  } else {
    agentOut(host, true, tr.Text("commands.usage", kBrowserUsage));
  }
  return nullptr;
}

}  // namespace quarn::tui::commands
