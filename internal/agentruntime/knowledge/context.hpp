// Knowledge context for a request: the capsules of the bases a prompt names, within one byte
// budget, carried in the submission until the user message is built.
#pragma once

#include <vector>

#include "internal/agentruntime/knowledge/capsules.hpp"
#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/agentruntime/session/runtime.hpp"

namespace quarn::agentruntime::knowledge {

inline constexpr std::size_t kMaxKnowledgeReferences = 4;
inline constexpr int kKnowledgeContextChunks = 6;

/// The submission with its references copied and their capsules prepared, or an error that
/// fails the request (more than 4 references, a blank id, a required base that cannot
/// contribute). Runs the librarians of bases that have a model.
[[nodiscard]] Result<session::InputSubmission> WithKnowledgeContext(
    const Context& ctx, const session::SessionRuntime& runtime, session::InputSubmission submission,
    const std::vector<KnowledgeBaseReference>& references);

/// The capsules of `references` in reference order.
[[nodiscard]] Result<std::vector<KnowledgeCapsule>> prepareKnowledgeContextWithLibrarian(
    const Context& ctx, const KnowledgeBaseService* service, const session::SessionRuntime* caller,
    std::string_view question, const std::vector<KnowledgeBaseReference>& references);

}  // namespace quarn::agentruntime::knowledge
