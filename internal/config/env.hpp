// `env.json`: extra environment variables for the commands the agent's tools run. Loaded by
// whoever builds a command environment, changed by the settings front ends. Not cached; no
// locks: callers that share one EnvConfig between threads serialise their calls.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"

namespace quarn::config {

/// `env.json` in the configuration folder.
std::string GlobalEnvPath();

/// Error of a name that is empty after trimming or holds "=", NUL, CR or LF.
inline const ErrorKind kInvalidEnvName{"invalid environment variable name"};
Status ValidateEnvName(std::string_view name);

struct EnvConfig {
  std::map<std::string, std::string, std::less<>> Vars;

  /// A copy of the variables.
  std::map<std::string, std::string, std::less<>> List() const { return Vars; }
  /// Checks every name first (trimmed; invalid, duplicate after trimming, or both set and
  /// unset: "duplicate environment variable name %q", "environment variable %q cannot be both
  /// set and unset"), then sets, unsets (a name listed twice among the unsets counts once) and
  /// saves. After a failed check nothing has changed.
  Status ApplyPatch(const std::map<std::string, std::string, std::less<>>& set,
                    const std::vector<std::string>& unset);
  Status Set(std::string_view name, std::string_view value);
  Status Unset(std::string_view name);
  Status Clear();
  /// Replaces `env.json` atomically (0600 in a 0700 folder): {"vars": {...}} with sorted
  /// names and a closing line feed.
  Status Save() const;
};

/// The variables of `env.json`; a missing or broken file gives none. Never fails.
EnvConfig LoadEnv();
/// The variables of `env.json` for a writer that must not lose them: a missing, blank or null
/// file gives none, but one that cannot be read, does not parse, or whose "vars" is not an object
/// of strings is an error (the reader's or the parser's text), so the caller leaves it alone.
Result<EnvConfig> LoadEnvStrict();

}  // namespace quarn::config
