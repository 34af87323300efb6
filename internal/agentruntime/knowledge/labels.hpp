// The one label normalisation of the knowledge graph.
#pragma once

#include <string>
#include <string_view>

namespace quarn::agentruntime::knowledge {

/// Trimmed, runs of Unicode white space collapsed to one space, Unicode lower case. A NUL is
/// not white space and stays. Invalid UTF-8 bytes are kept as they are.
std::string normalizeKnowledgeLabel(std::string_view text);

}  // namespace quarn::agentruntime::knowledge
