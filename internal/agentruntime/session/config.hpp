// Session configuration helpers shared by the hub and by front ends that describe options before
// a session exists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agentruntime/session/runtime.hpp"

namespace quarn::agentruntime::session {

/// Absolute, cleaned, first occurrences kept, sorted; "additional directory must be an
/// absolute path: %q".
Result<std::vector<std::string>> NormalizeAdditionalDirectories(
    const std::vector<std::string>& directories);
/// Trimmed; blank is "medium"; "invalid thinking level %q".
Result<std::string> ValidateThinkingLevel(std::string_view level);
std::string providerDisplayName(std::string_view id);
/// "provider/model" as the model option names it (the model's own provider for an empty name).
std::string qualifiedModelValue(std::string_view provider_name, const provider::Model* model);
/// The "provider", "model", "mode" and, for a reasoning model, "thinking_level" options.
std::vector<SessionConfigOption> SessionConfigOptionsWithProviders(
    std::string_view provider_name, const ProviderCatalog& providers,
    const std::vector<provider::ModelPtr>& models, const provider::Model* model,
    std::string_view mode, std::string_view thinking_level);

}  // namespace quarn::agentruntime::session
