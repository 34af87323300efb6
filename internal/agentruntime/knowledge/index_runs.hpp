// Index runs of a knowledge base as the front ends show them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agentruntime/knowledge/store.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agentruntime::knowledge {

/// The id prefix of every durable index run.
inline constexpr std::string_view kKnowledgeIndexRunPrefix = "knowledge_index_";

struct KnowledgeIndexRun {
  std::string RunID;
  std::string SnapshotID;
  std::string Status;
  Time StartedAt;
  std::optional<Time> FinishedAt;
  std::string ErrorCode;
  std::string ErrorSummary;
  int FileCount = 0;
  int ChunkCount = 0;
  int NodeCount = 0;
  int EdgeCount = 0;
  bool Active = false;
};

void to_json(ordered_json& j, const KnowledgeIndexRun& r);

/// The trimmed "code" member of the stored error information; empty when there is none or
/// it is not a JSON object.
std::string knowledgeIndexRunErrorCode(std::string_view error_info);

/// The run as shown, with the snapshot it produced when `lookup` (run id to the active
/// snapshot) has one for it.
KnowledgeIndexRun knowledgeIndexRunFromSessionRun(
    const store::SessionRun& run, const std::map<std::string, store::KnowledgeSnapshot>& lookup,
    std::string_view active_snapshot_id);

}  // namespace quarn::agentruntime::knowledge
