// The Indexer Agent: a model proposes co-mention links and candidate entities for a graph
// under construction; only proposals verified against the cited chunk are added.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/session/manager.hpp"

namespace quarn::agentruntime::knowledge {

struct knowledgeIndexerBinding {
  std::shared_ptr<provider::Provider> provider;
  std::string providerName;
  provider::ModelPtr model;
  std::string thinking;
  // The settings the provider was built with; the agent uses the same ones.
  std::shared_ptr<const config::Settings> settings;
};

struct indexerLink {
  std::string FromNodeID;
  std::string ToNodeID;
  std::string ChunkID;
  std::int64_t StartLine = 0;
  std::int64_t EndLine = 0;
};

struct indexerEntity {
  std::string Label;
  std::string Kind;
  double Confidence = 0;
  std::string ChunkID;
  std::int64_t StartLine = 0;
  std::int64_t EndLine = 0;
};

struct indexerReply {
  std::vector<indexerLink> links;
  std::vector<indexerEntity> entities;
};

/// The Indexer's model for `base`, or none when the service cannot enrich or the base names
/// neither provider nor model. Errors wrap kKnowledgeBaseIndexerModelUnavailable, or are
/// "resolve knowledge indexer thinking level: %w".
[[nodiscard]] Result<std::optional<knowledgeIndexerBinding>> resolveKnowledgeIndexer(
    const KnowledgeBaseService& service, const store::KnowledgeBase& base);

/// Runs the Indexer over `graph` and appends what verifies; the graph changes only on success.
/// Nothing happens without a binding.
[[nodiscard]] Status enrichGraphWithIndexer(
    const KnowledgeBaseService& service, const Context& ctx,
    const std::shared_ptr<execution::ExecutionRuntime>& exec,
    const std::shared_ptr<quarn::session::Manager>& manager, store::KnowledgeGraphSnapshot* graph,
    std::string_view mode, const std::optional<knowledgeIndexerBinding>& binding,
    const store::KnowledgeBase& base);

std::string indexerInstructions(const store::KnowledgeBase& base);
std::string indexerPrompt(const store::KnowledgeGraphSnapshot* graph);
[[nodiscard]] Result<indexerReply> parseIndexerResponse(std::string_view reply);
void appendVerifiedCoMentionEdges(store::KnowledgeGraphSnapshot* graph,
                                  const std::vector<indexerLink>& links);
void appendVerifiedCandidateNodes(store::KnowledgeGraphSnapshot* graph,
                                  const std::vector<indexerEntity>& entities);
bool knowledgeLabelInChunk(std::string_view label, std::string_view text);

}  // namespace quarn::agentruntime::knowledge
