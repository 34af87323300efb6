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

/// The "expert" option for a catalogue and the current expert id.
SessionConfigOption ExpertConfigOption(const ExpertCenter& center, std::string_view current);
/// The catalogue's bundle for the trimmed id.
Result<std::shared_ptr<const ExpertBundle>> InspectExpert(const ExpertCenter& center,
                                                          std::string_view expert_id);
/// The catalogue that has no experts: what a session sees when the services give no catalogue.
std::shared_ptr<ExpertCenter> NewEmptyExpertCenter();

/// Forks to `expert_id` (trimmed; empty forks to a session without an expert) through the
/// bundle's forker: "session fork is not available" when it has none.
Result<ForkResult> ForkWithExpert(const RuntimeServices& services, const Context& ctx,
                                  const std::string& session_dir, std::string_view expert_id,
                                  ForkOptions options);

}  // namespace quarn::agentruntime::session
