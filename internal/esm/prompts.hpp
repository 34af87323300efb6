// The texts supervisor mode shows to models: the steering message of the session's own
// agent and the task prompts of the isolated worker, critic, audit and recovery roles.
// Their rule lines live in role_rules.cpp, beside the checks that enforce them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/esm/objective.hpp"
#include "internal/provider/message.hpp"

namespace quarn::esm {

/// Every builder gives empty text for a missing objective.
std::string SteeringPrompt(const std::optional<Objective>& objective);
/// A user message marked as injected by the system, carrying SteeringPrompt.
provider::Message SteeringMessage(const std::optional<Objective>& objective);
std::string WorkerTaskPrompt(const std::optional<Objective>& objective);
std::string CriticTaskPrompt(const std::optional<Objective>& objective);
std::string AuditTaskPrompt(const std::optional<Objective>& objective);
std::string RecoveryObserverTaskPrompt(const std::optional<Objective>& objective,
                                       std::string_view interrupted_role,
                                       std::string_view interruption);

/// "&", "<" and ">" as entities, in one pass.
std::string escapeXMLText(std::string_view text);

}  // namespace quarn::esm
