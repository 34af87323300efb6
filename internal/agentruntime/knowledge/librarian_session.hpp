// The session that holds a knowledge base's librarian questions and its index runs.
#pragma once

#include <string>
#include <string_view>

namespace quarn::agentruntime::knowledge {

/// "knowledge-librarian-" and the first 12 bytes, in hex, of SHA-256 of the base id, one NUL
/// and the root directory, both as stored: another root means another session.
std::string KnowledgeLibrarianSessionID(std::string_view base_id, std::string_view root_dir);

}  // namespace quarn::agentruntime::knowledge
