// The knowledge search tool served over MCP: bounded, cited evidence from the active
// snapshots of the bases this server was started for. No model is involved.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/mcp/server.hpp"

namespace quarn::agentruntime::knowledge {

inline constexpr int kKnowledgeSearchEvidenceBytes = 4800;
inline constexpr int kKnowledgeSearchChunkBytes = 1200;

class KnowledgeMCPHandler final : public mcp::ServerHandler {
 public:
  KnowledgeMCPHandler(std::string session_dir, std::set<std::string, std::less<>> allowed,
                      std::unique_ptr<KnowledgeBaseService> service);

  Result<mcp::ServerToolResult> CallTool(const Context& ctx, std::string_view name,
                                         std::string_view arguments) override;
  Result<std::vector<mcp::ServerTool>> ListTools(const Context& ctx) override;

 private:
  std::string session_dir_;
  std::set<std::string, std::less<>> allowed_;
  std::unique_ptr<KnowledgeBaseService> service_;
};

/// A query-only service for `session_dir` and the trimmed, non-blank ids ("at least one
/// knowledge base ID is required" when none).
[[nodiscard]] Result<std::unique_ptr<KnowledgeMCPHandler>> NewKnowledgeMCPHandler(
    std::string_view session_dir, const std::vector<std::string>& ids);

/// The weight of a relation when choosing the strongest edge a chunk evidences.
int knowledgeRelationWeight(std::string_view relation);

}  // namespace quarn::agentruntime::knowledge
