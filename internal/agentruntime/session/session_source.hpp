// Source and policy resolution for a stored session: its IM binding from the sessions database
// and its header from the session log.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/agentruntime/session/source.hpp"

namespace quarn::session {
class Manager;
}

namespace quarn::agentruntime::session {

using SourceOutcome = std::pair<SourceResolution, std::optional<Error>>;
using PolicyOutcome = std::pair<PolicyResolution, std::optional<Error>>;

/// The candidates' binding replaced by the one stored for the session; "session ID is
/// required", "find session binding: %w", or a conflict with its resolution.
SourceOutcome ResolveSourceFromSession(const std::string& sessions_dir,
                                       const std::string& session_id,
                                       SourceCandidates candidates);
PolicyOutcome ResolvePolicyFromSession(const std::string& sessions_dir,
                                       const std::string& session_id,
                                       std::string_view current_mode,
                                       std::string_view requested_mode,
                                       SourceCandidates candidates,
                                       std::string_view default_mode);
/// With a manager its current header stands in for the candidates' header, and a saved session
/// is looked up in its database.
SourceOutcome resolveManagerSource(const quarn::session::Manager* manager,
                                   SourceCandidates candidates);
PolicyOutcome resolveManagerPolicy(const quarn::session::Manager* manager,
                                   const SourceCandidates& candidates,
                                   std::string_view current_mode, std::string_view requested_mode,
                                   std::string_view default_mode);

}  // namespace quarn::agentruntime::session
