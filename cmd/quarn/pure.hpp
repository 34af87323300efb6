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

#include "internal/agentruntime/session/runtime_services.hpp"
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

/// The attachment policy the command reclaims under.
inline constexpr std::int64_t kPureMaxImageBytes = 20 * 1024 * 1024;
inline constexpr std::int64_t kPureMaxFileBytes = 50 * 1024 * 1024;
inline constexpr std::chrono::hours kPureRetention{24 * 7};

/// The command: the session directory (and the settings, when they name it), the services
/// composed from those settings, then runPureWith.
Status runPure(std::ostream& out, std::ostream& err, const pureFlags& flags);
/// The run step: report to `out`, the lease-check notice to `err`. Everything the run needs
/// (the reclaim pass when asked, a writable folder and database, no active session run unless
/// forced) is checked before the database is moved; such a refusal changes nothing and says so.
Status runPureWith(std::ostream& out, std::ostream& err, const pureFlags& flags,
                   const agentruntime::session::RuntimeServices& services);
/// "" when the folder and its database can be written, else why not.
std::string pureWriteProblem(std::string_view dir);

/// The flag (trimmed, "~" expanded), else the settings' session directory.
Result<std::string> pureSessionDir(std::string_view flag);
/// An error while a session run holds an active lease in `dir` (or the check fails).
Status refuseActiveSessionReset(std::ostream& err, std::string_view dir);
void printPureReport(std::ostream& out, std::string_view dir, const db::ResetReport& report);
std::string formatPureBytes(std::int64_t bytes);
Status prunePureArtifacts(std::ostream& out, std::string_view dir,
                          const agentruntime::session::ArtifactReconciler& reconcile);

}  // namespace quarn::cli
