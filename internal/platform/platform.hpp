// Questions about the machine that the whole program asks: where the user's folders are, which
// shell runs commands, how to open a file in the desktop's default application.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"

namespace quarn::platform {

/// $HOME when set and non-empty, else the current directory, else "/". Never empty.
std::string HomeDir();
/// $QUARN_DIR used literally when set and non-empty, else HomeDir()/.quarn.
std::string ConfigDir();
/// The same folder as ConfigDir (worktrees live in it).
std::string DataDir();
/// ConfigDir()/sessions.
std::string SessionDir();
/// ConfigDir()/skills.
std::string SkillsDir();
/// "~" becomes HomeDir(); "~/x" and "~\x" become HomeDir()/x; anything else is unchanged.
std::string ExpandHome(std::string_view path);

/// $SHELL when it is an executable absolute path, else /bin/bash when it is, else /bin/sh.
std::string DefaultShell();
/// True for a non-empty absolute path of an existing non-directory (links followed) with at
/// least one execute bit.
bool isExecutableAbsolutePath(std::string_view path);
/// The arguments after the program name that make `shell` run `command`.
std::vector<std::string> ShellArgs(std::string_view shell, std::string_view command);

/// Starts "xdg-open" (else "gio open") on `target` without waiting for it.
Status OpenFile(std::string_view target);

/// System paths the sandbox may read by default.
std::vector<std::string> SandboxPaths();
/// Paths the sandbox hides by default.
std::vector<std::string> DeniedPaths();
/// Environment variables passed into the sandbox by default, in order.
std::vector<std::string> DefaultEnvVars();

}  // namespace quarn::platform
