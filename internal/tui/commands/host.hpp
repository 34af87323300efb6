// What the slash commands need of the terminal UI that runs them. The UI's application
// implements it; this library never sees the application itself. Every call comes from the
// UI's update loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/manager.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/config/allow.hpp"
#include "internal/config/settings.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/cron/store.hpp"
#include "internal/provider/provider.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/manager.hpp"
#include "internal/tools/registry.hpp"
#include "internal/tui/commands/active_skills.hpp"
#include "internal/tui/i18n/i18n.hpp"
#include "internal/tui/term/cmd.hpp"

namespace quarn::tui::commands {

class Host {
 public:
  virtual ~Host() = default;

  // Language and output.
  virtual const i18n::Translator& translator() const = 0;
  /// One transcript message: the text in the error style when `is_error`, else muted.
  virtual void addCommandOutput(bool is_error, const std::string& text) = 0;

  // Run state.
  virtual bool isThinking() const = 0;
  virtual bool manualCompactionActive() const = 0;
  virtual bool hasAgent() const = 0;
  virtual const std::string& mode() const = 0;
  virtual void setMode(const std::string& mode) = 0;

  // The agent: dropping it makes the next prompt build a fresh one that reloads the
  // session history, so a change applies from the next prompt on.
  virtual void resetAgent(const std::string& reason) = 0;
  /// Commits the partial answer, marks running tools interrupted, aborts and drops the agent.
  virtual void abortAndResetAgent(const std::string& reason) = 0;
  virtual void setPendingAbortReason(const std::string& reason) = 0;
  virtual void clearQueuedInput() = 0;
  virtual void clearThinking() = 0;
  virtual void finishRequestTimer() = 0;

  // Model.
  /// Makes the provider's model `id` current and hands the runtime configuration to the
  /// agent manager; false (nothing changed) when the provider has no such model.
  virtual bool switchModel(const std::string& id) = 0;
  virtual std::string modelName() const = 0;
  virtual std::string modelID() const = 0;
  /// The provider's model ids in its order.
  virtual std::vector<std::string> modelIDs() const = 0;

  // Dialogs the commands open.
  virtual void openModelDialog() = 0;
  virtual void openDefaultModelDialog(const std::string& scope) = 0;
  virtual void openSkillMgr() = 0;
  /// The provider and model dialog, on its first view.
  virtual void openAuthDialog() = 0;
  /// The settings dialog: its root, or the page of the provider named by the first word.
  virtual void openSettingsDialog(const std::vector<std::string>& args) { (void)args; }
  /// The dialog over the extra environment variables.
  virtual void openEnvDialog() {}

  // Conversation and lifetime.
  /// The steps of /clear before its message: transcript, agent, usage counters, pastes and
  /// the active skills start afresh.
  virtual void clearConversation() = 0;
  virtual term::Cmd startManualCompaction() = 0;
  virtual term::Cmd submitAgentPrompt(const std::string& prompt) = 0;
  virtual void finalizeForQuit() = 0;
  virtual void stopPrintLoop() = 0;
  virtual void requestReload() = 0;

  // Side tools of the UI. Hosts without them answer as for an unknown command.
  /// /sessions with the line's words.
  virtual term::Cmd handleSessionsCommand(const std::vector<std::string>& words) {
    addCommandOutput(true, translator().Text("commands.unknown", words.empty() ? "" : words[0]));
    return nullptr;
  }
  /// /esm with the whole line.
  virtual term::Cmd handleESMCommand(const std::string& line) {
    (void)line;
    addCommandOutput(true, translator().Text("commands.unknown", "/esm"));
    return nullptr;
  }
  /// /btw with the whole line.
  virtual term::Cmd handleBtwCommand(const std::string& line) {
    (void)line;
    addCommandOutput(true, translator().Text("commands.unknown", "/btw"));
    return nullptr;
  }

  // Project and context.
  virtual std::string currentCwd() const = 0;
  virtual void setRuleContent(const std::string& content) = 0;
  virtual activeSkillState& skills() = 0;

  // Interface language.
  /// The running settings' `tuilang` (the defaults' when none are loaded).
  virtual std::string settingsTUILang() const = 0;
  virtual std::string tuiLangOffset() const = 0;
  virtual std::string tuiLangScope() const = 0;
  /// The local zone the "auto" language is resolved in.
  virtual i18n::Zone zone() const = 0;
  /// The process's working directory: the project settings file lives below it.
  virtual std::string processCwd() const = 0;
  /// Switches the running UI to `language` after a save: scope, configured value, the
  /// running settings' `tuilang`, the translator, the offset and every text built earlier.
  virtual void applyTUILanguage(const std::string& scope, const std::string& settings_value,
                                const std::string& configured, const std::string& language,
                                const std::string& offset) = 0;

  // Sessions, the runtime and the agents around the main one (/expert, /agent, /delegate,
  // /browser, /cron). Hosts without them answer as a UI that has none.
  virtual std::shared_ptr<agentruntime::session::SessionRuntime> sessionRuntime() const {
    return nullptr;
  }
  virtual Status ensureRuntime() { return Fail("tui session runtime is unavailable"); }
  /// Creates the session when none is open.
  virtual Status ensureSession() { return Fail("session is unavailable"); }
  /// Re-applies the runtime to the UI (extra context, rule, skills).
  virtual void setRuntime(std::shared_ptr<agentruntime::session::SessionRuntime> runtime) {
    (void)runtime;
  }
  virtual std::shared_ptr<session::Manager> sessionManager() const { return nullptr; }
  virtual std::string sessionDir() const { return ""; }
  /// Reopens the session by id, resets the agent and transcript and reprints the history.
  virtual Status switchToSession(const session::SessionDetail& detail) {
    (void)detail;
    return Fail("sessions are unavailable");
  }
  /// The id of the main agent; empty while there is none.
  virtual std::string mainAgentID() const { return ""; }
  virtual std::shared_ptr<agent::AgentManager> agentManager() const { return nullptr; }
  virtual void setAgentManager(std::shared_ptr<agent::AgentManager> manager) { (void)manager; }
  /// The agent tab in focus; empty when none.
  virtual std::string activeAgent() const { return ""; }
  virtual void setActiveAgent(const std::string& id) { (void)id; }
  virtual std::shared_ptr<tools::Registry> toolRegistry() const { return nullptr; }
  using browserToolFactory =
      std::function<std::shared_ptr<tools::Tool>(const std::shared_ptr<tools::Registry>& registry)>;
  /// Builds the "browser" tool; empty in a build without browser automation.
  virtual browserToolFactory browserTools() const { return {}; }
  virtual bool multiAgent() const { return false; }
  virtual bool delegateMode() const { return false; }
  virtual void setDelegateMode(bool on) { (void)on; }
  virtual bool workflows() const { return false; }
  virtual std::shared_ptr<provider::Provider> activeProvider() const { return nullptr; }
  virtual provider::ModelPtr activeModel() const { return nullptr; }
  virtual std::string providerName() const { return ""; }
  virtual std::shared_ptr<const config::Settings> runningSettings() const { return nullptr; }
  /// The UI's allow configuration; the allow-list commands load it once when it is unset.
  virtual std::shared_ptr<config::AllowConfig> allowConfig() const { return nullptr; }
  virtual void setAllowConfig(std::shared_ptr<config::AllowConfig> allow) { (void)allow; }
  virtual std::shared_ptr<cron::CronStore> cronStore() const { return nullptr; }
  virtual std::shared_ptr<cron::Scheduler> cronScheduler() const { return nullptr; }
};

}  // namespace quarn::tui::commands
