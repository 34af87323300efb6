// The handlers of this library's commands, and the operations other parts of the UI reuse.
// All run on the UI's update loop and report through the host's addCommandOutput.
#pragma once

#include <string>
#include <vector>

#include "internal/tui/commands/host.hpp"
#include "internal/util/error.hpp"

namespace quarn::tui::commands {

using words = std::vector<std::string>;

term::Cmd handleModeCommand(Host& host, const words& args);
term::Cmd handleModelCommand(Host& host, const words& args);
term::Cmd handleDefaultModelCommand(Host& host, const words& args);
term::Cmd handleClearCommand(Host& host);
term::Cmd handleCompactCommand(Host& host);
term::Cmd handleQuitCommand(Host& host);
term::Cmd handleHelpCommand(Host& host);
term::Cmd handleReloadCommand(Host& host);
term::Cmd handleRuleCommand(Host& host, const words& args);
term::Cmd handleSystemInitCommand(Host& host, const std::string& line);
term::Cmd handleTUILangCommand(Host& host, const words& args);
term::Cmd handleSkillCommand(Host& host, const words& args);
/// Opens the provider dialog; refused while the agent runs.
term::Cmd handleAuthCommand(Host& host);
term::Cmd handleInitMCPCommand(Host& host, const words& args);
term::Cmd handleMCPsCommand(Host& host);
term::Cmd handleSettingsCommand(Host& host, const words& args);
term::Cmd handleEnvCommand(Host& host);
term::Cmd handleExpertCommand(Host& host, const words& args);
term::Cmd handleAgentCommand(Host& host, const words& args);
term::Cmd handleDelegateCommand(Host& host, const words& args);
term::Cmd handleBrowserCommand(Host& host, const words& args);
term::Cmd handleAllowEditPathCommand(Host& host, const words& args);
term::Cmd handleAllowAutoEditCommand(Host& host, const words& args);
term::Cmd handleCronCommand(Host& host, const words& args);
term::Cmd handleWorkflowsCommand(Host& host, const words& args);

/// Rebuilds the session's agent manager for the runtime's expert binding and the tool-group
/// switches, then registers or removes the sub-agent, delegation and workflow tools to match.
/// Does nothing until runtime, provider, model and settings are all set; on an error nothing
/// changes.
Status refreshExpertAwareAgentManager(Host& host);
/// The Chinese text for a Chinese UI when it is not blank, else the English one when that is
/// not blank, else the Chinese one.
std::string localizedExpertText(const Host& host, const std::string& zh, const std::string& en);
/// A multi-line description of the bundle; "Expert: unavailable" for none.
std::string formatExpertBundle(const Host& host, const agentruntime::session::ExpertBundle* bundle);

/// Activates one skill for the session; refusals go to the transcript.
void activateSkill(Host& host, const std::string& name);

/// "project" when the project settings file, read alone, sets a non-blank `tuilang`, else
/// "global". Read once at start.
std::string configuredTUILangScope();
/// Whether the process's working directory is a project directory (where the project
/// settings file is read and written).
bool projectLanguageScopeAvailable(const Host& host);
std::string languageScopeLabel(const Host& host);
std::string languageSourceLabel(const Host& host);
/// Saves `value` as `tuilang` into the scope's settings file as a one-key patch and applies
/// the language in effect at once. On failure nothing changes and the error carries the
/// reason (the caller shows it).
Status saveTUILangForScope(Host& host, const std::string& value, const std::string& scope);

}  // namespace quarn::tui::commands
