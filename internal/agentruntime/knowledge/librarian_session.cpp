/*
 * Turns a base id and its root into one fixed session id, so separate processes reach the same
 * session without coordinating.
 */
#include "internal/agentruntime/knowledge/librarian_session.hpp"

#include "internal/util/crypto.hpp"

namespace quarn::agentruntime::knowledge {

std::string KnowledgeLibrarianSessionID(std::string_view base_id, std::string_view root_dir) {
  std::string material;
  material.reserve(base_id.size() + 1 + root_dir.size());
  material.append(base_id);
  // Without it, "ab" + "c" and "a" + "bc" would hash alike.
  material.push_back('\0');
  material.append(root_dir);
  return "knowledge-librarian-" + Sha256Hex(material).substr(0, 24);
}

}  // namespace quarn::agentruntime::knowledge
