// `pure`: archives the sessions database of one session directory and leaves a fresh, empty
// one in its place; refuses while another process holds an active session run, unless
// forced; optionally reclaims unreferenced attachment storage past the retention window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/db/reset.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::cli {

struct pureFlags {
  std::string sessionDir;
  bool force = false;
  bool pruneUnreferenced = false;
};

/// What a reclaim pass of attachment storage did.
struct ArtifactReconciliation {
  std::int64_t Scanned = 0;
  std::int64_t Removed = 0;
  std::int64_t Freed = 0;
  std::int64_t SkippedReferenced = 0;
  std::int64_t SkippedYoung = 0;
  std::int64_t SkippedUnrecognized = 0;
  Time AgeFloor;
};

/// The attachment policy the command reclaims under.
inline constexpr std::int64_t kPureMaxImageBytes = 20 * 1024 * 1024;
inline constexpr std::int64_t kPureMaxFileBytes = 50 * 1024 * 1024;
inline constexpr std::chrono::hours kPureRetention{24 * 7};

/// The session runtime's reclaim pass (the attachment service's storage reconciliation):
/// (context, session directory, retention, now) -> what it did. Installed by the program's
/// wiring; without one, --prune-unreferenced reports that the pass is unavailable.
using ArtifactReconciler = std::function<Result<ArtifactReconciliation>(
    const Context& ctx, std::string_view session_dir, std::chrono::hours retention, Time now)>;
void SetArtifactReconciler(ArtifactReconciler reconciler);

/// The run step: report to `out`, the lease-check notice to `err`.
Status runPure(std::ostream& out, std::ostream& err, const pureFlags& flags);

/// The flag (trimmed, "~" expanded), else the settings' session directory.
Result<std::string> pureSessionDir(std::string_view flag);
/// An error while a session run holds an active lease in `dir` (or the check fails).
Status refuseActiveSessionReset(std::ostream& err, std::string_view dir);
void printPureReport(std::ostream& out, std::string_view dir, const db::ResetReport& report);
std::string formatPureBytes(std::int64_t bytes);
Status prunePureArtifacts(std::ostream& out, std::string_view dir);

}  // namespace quarn::cli
