// Cleaning of labels proposed from document text or by the Indexer Agent.
#pragma once

#include <string>
#include <string_view>

namespace quarn::agentruntime::knowledge {

/// Trimmed, white-space runs collapsed to one space, control characters (below U+0020 and
/// U+007F) dropped, trimmed again; empty unless 2 to 80 code points remain.
std::string normalizeKnowledgeCandidateLabel(std::string_view label);

}  // namespace quarn::agentruntime::knowledge
