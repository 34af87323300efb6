// The update check: at most once per 24 hours, the npm registry's latest-version document of
// the package is read on a background thread and, when it names a newer version than the
// running one, a two-line notice goes to the caller's callback. Every error is swallowed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::cli {

inline constexpr std::string_view kUpdatePackage = "quarn";
inline constexpr std::string_view kDefaultNpmRegistry = "https://registry.npmjs.org";

/// The fetch step and the clock, replaceable for tests. Empty members use the real ones.
struct UpdateCheckHooks {
  std::function<Result<std::string>(const Context&)> fetch;
  std::function<Time()> now;
};

/// A running check. Destroying it cancels a fetch still in flight (the cache is then not
/// written) and joins the thread, so it never outlives its owner.
class BackgroundUpdateCheck {
 public:
  virtual ~BackgroundUpdateCheck() = default;
  /// Blocks until the check has finished (for tests and orderly shutdown).
  virtual void Wait() = 0;
};

/// Starts the check unless the version is not a semantic version (a development build),
/// LOOMCRAFTS_NO_UPDATE_CHECK is set or the cache says the last check is less than 24 hours
/// old; returns null then. `notify` (may be empty) runs on the check's own thread.
/// Call from any thread; the caller decides beforehand whether the settings allow it.
std::unique_ptr<BackgroundUpdateCheck> CheckInBackground(
    std::string version, std::function<void(const std::string&)> notify,
    UpdateCheckHooks hooks = {});

/// "✨ Update available: <current> → <latest>\n   Run: npm install -g quarn@latest".
std::string updateNotice(std::string_view current, std::string_view latest);

/// The registry document address: LOOMCRAFTS_NPM_REGISTRY (trailing "/" removed) or the
/// public registry, then "/quarn/latest".
std::string registryURL();
/// `update-check.json` in the configuration folder.
std::string updateCachePath();
/// The recorded time of the last check; the zero time for a missing or malformed cache.
Time readUpdateCache();
/// Records `at` (0600, folder 0700); failures are ignored.
void writeUpdateCache(const Time& at);
/// GET of the registry document with a 5-second limit. Errors: "npm registry: status %d",
/// "npm registry: empty version", decoding and transport errors.
Result<std::string> fetchLatestVersion(const Context& ctx);

/// Trimmed, one leading "v" removed.
std::string normalizeVersion(std::string_view v);
/// The canonical "vMAJOR.MINOR.PATCH[-PRE]" form, or empty for "dev" and invalid texts.
std::string semverVersion(std::string_view v);
/// -1, 0 or 1 by semantic-version precedence; an invalid version is lower than any valid
/// one, and two invalid ones are equal.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace quarn::cli
