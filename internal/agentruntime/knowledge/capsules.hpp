// Bounded knowledge texts: the byte cut every knowledge text goes through and the capsules
// that carry cited knowledge of one base into a request.
#pragma once

#include <string>
#include <string_view>

#include "internal/agentruntime/knowledge/store.hpp"
#include "internal/agentruntime/session/input_resources.hpp"

namespace quarn::agentruntime::knowledge {

using session::KnowledgeBaseReference;
using session::KnowledgeCapsule;
using session::KnowledgeCitation;

/// The capsule text budget of one request, and the most any capsule may carry.
inline constexpr int kKnowledgeContextBudgetBytes = 4800;

/// At most `max_bytes` bytes of `text`, backed off to a prefix that is valid UTF-8 as a whole.
std::string truncateKnowledgeText(std::string_view text, int max_bytes);

/// The best excerpts of a query, each with its source and lines; no capsule (empty) when
/// nothing fits in `max_bytes` (capped at 4800).
KnowledgeCapsule makeKnowledgeCapsule(int max_bytes, const store::KnowledgeGraphQuery& query);

/// An answer cut to `max_bytes` (capped at 4800) with a citation for every query chunk.
KnowledgeCapsule makeLibrarianKnowledgeCapsule(std::string_view answer, int max_bytes,
                                               const store::KnowledgeGraphQuery& query);

}  // namespace quarn::agentruntime::knowledge
