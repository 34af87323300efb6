// Binding a session to an expert or expert team: the identity and roster prompt sections, the
// team's member definitions, the "expert" config option and forking to another expert.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/agentruntime/session/runtime.hpp"

namespace quarn::agentruntime::session {

std::shared_ptr<const ExpertBinding> newExpertBinding(std::shared_ptr<const ExpertBundle> bundle);
std::string composeExpertIdentity(const ExpertAgentDef& def);
/// Empty unless the manifest has team info.
std::string composeExpertRoster(const ExpertBundle& bundle);

/// The bundle of the session's persisted expert, or null: "resolve expert binding %q: %w",
/// "expert bundle %q is invalid: %s".
Result<std::shared_ptr<const ExpertBundle>> resolveBoundExpertBundle(
    const ExpertCenter& center, const quarn::session::Manager* manager);

/// The "expert" option for a work directory and the current expert id.
SessionConfigOption ExpertConfigOption(const std::string& work_dir, std::string_view current);
/// The catalogue's bundle for the trimmed id.
Result<std::shared_ptr<const ExpertBundle>> InspectExpert(const std::string& work_dir,
                                                          std::string_view expert_id);

/// What a fork needs besides the expert; the session catalogue's fork fills the result.
struct ForkOptions {
  std::string SourceSessionID;
  std::optional<int64_t> BoundarySeq;
  std::string RequestID;
  std::string TitleMode;
  std::optional<std::string> ExpertID;
};
struct ForkResult {
  std::string SessionID;
  std::string ParentSessionID;
  std::string ForkKind;
  int64_t BoundarySeq = 0;
  int64_t SeedLength = 0;
};
using SessionForker = std::function<Result<ForkResult>(const Context& ctx,
                                                       const std::string& session_dir,
                                                       const ForkOptions& options)>;
/// Installs the session catalogue's fork; until then ForkWithExpert fails "session fork is
/// not available".
void SetSessionForker(SessionForker forker);
/// Forks to `expert_id` (trimmed; empty forks to a session without an expert).
Result<ForkResult> ForkWithExpert(const Context& ctx, const std::string& session_dir,
                                  std::string_view expert_id, ForkOptions options);

}  // namespace quarn::agentruntime::session
