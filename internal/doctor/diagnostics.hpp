// The diagnostics service: inspects one work directory and the user's environment and
// returns an ordered list of checks with an overall verdict. It sends no network request and
// never fails as a whole; every problem becomes one check. It writes nothing, except the
// record of the sessions database's integrity check when asked to run that check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/mcp.hpp"
#include "internal/config/settings.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::doctor {

/// One result: status "ok", "warn", "error" or "skip"; detail and fix may be empty.
struct Check {
  std::string ID;
  std::string Status;
  std::string Title;
  std::string Detail;
  std::string Fix;
};

/// The whole report. OK is false exactly when a check has the status "error".
struct Response {
  bool OK = true;
  std::string Version;
  std::string Summary;
  std::vector<Check> Checks;
};

/// Keys "ok", "version", "summary", "checks"; in a check "detail" and "fix" only when set.
ordered_json ToJSON(const Response& response);

/// Runs every check for `work_dir` (empty: the current directory). A blank `version` means
/// the build's own version; any other text is reported as passed. Resolving provider keys
/// may run the key commands of the user's global settings that the environment allows;
/// project settings never run one.
/// With `check_database`, the sessions database's integrity check also runs at once (check
/// "sessions.integrity"), which reads the whole file.
Response RunDiagnostics(std::string_view work_dir, std::string_view version,
                        bool check_database = false);

/// The default-provider checks of `provider` and `model` (trimmed) under `settings` (may be
/// null): one or two checks with the IDs "provider.default" and "model.default".
std::vector<Check> ValidateProvider(const config::Settings* settings, std::string_view provider,
                                    std::string_view model);

// The rules behind the checks, exposed for tests.
std::string stableID(std::string_view name);
std::string apiKeyEnv(std::string_view provider, const config::ProviderConfig* config);
std::string summaryFor(const Check& check);

}  // namespace quarn::doctor
