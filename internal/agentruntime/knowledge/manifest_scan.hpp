// Resolving a knowledge base's root, the rules both walks of an index run share.
#pragma once

#include <string>

#include "internal/agentruntime/knowledge/store.hpp"
#include "internal/util/error.hpp"

namespace quarn::agentruntime::knowledge {

/// The root with every link resolved; it must be a directory. Errors are of kind
/// kKnowledgeBaseRootUnavailable ("...: not a directory", "...: <cause>").
[[nodiscard]] Result<std::string> resolveKnowledgeBaseRoot(const store::KnowledgeBase& base);

}  // namespace quarn::agentruntime::knowledge
