/*
 * Converts a stored session run into an index run record and writes such a record as JSON. The run
 * gives identity, status, times and errors, while the snapshot found under the run's id gives the
 * counts. Without a snapshot the counts stay zero.
 */
#include "internal/agentruntime/knowledge/index_runs.hpp"

#include "internal/util/strings.hpp"

namespace quarn::agentruntime::knowledge {

void to_json(ordered_json& j, const KnowledgeIndexRun& r) {
  j = ordered_json::object();
  j["runId"] = r.RunID;
  // Optional members are left out when unset, while the counts and the active flag are written
  // even at zero or false.
  if (!r.SnapshotID.empty()) j["snapshotId"] = r.SnapshotID;
  j["status"] = r.Status;
  j["startedAt"] = r.StartedAt;
  if (r.FinishedAt) j["finishedAt"] = *r.FinishedAt;
  if (!r.ErrorCode.empty()) j["errorCode"] = r.ErrorCode;
  if (!r.ErrorSummary.empty()) j["errorSummary"] = r.ErrorSummary;
  j["fileCount"] = r.FileCount;
  j["chunkCount"] = r.ChunkCount;
  j["nodeCount"] = r.NodeCount;
  j["edgeCount"] = r.EdgeCount;
  j["active"] = r.Active;
}

std::string knowledgeIndexRunErrorCode(std::string_view error_info) {
  if (TrimSpace(error_info).empty()) return {};
  Result<ordered_json> parsed = ParseJSON(error_info);
  if (!parsed || !parsed->is_object()) return {};
  const auto it = parsed->find("code");
  if (it == parsed->end() || !it->is_string()) return {};
  // Copies the text, because the trimmed view points into `parsed`, which dies on return.
  return std::string(TrimSpace(it->get_ref<const std::string&>()));
}

KnowledgeIndexRun knowledgeIndexRunFromSessionRun(
    const store::SessionRun& run, const std::map<std::string, store::KnowledgeSnapshot>& lookup,
    std::string_view active_snapshot_id) {
  KnowledgeIndexRun out;
  out.RunID = run.ID;
  out.Status = run.Status;
  out.StartedAt = run.StartedAt;
  out.FinishedAt = run.FinishedAt;
  out.ErrorCode = knowledgeIndexRunErrorCode(run.ErrorInfo);
  out.ErrorSummary = std::string(TrimSpace(run.Error));
  if (const auto it = lookup.find(run.ID); it != lookup.end()) {
    const store::KnowledgeSnapshot& s = it->second;
    out.SnapshotID = s.ID;
    out.FileCount = s.FileCount;
    out.ChunkCount = s.ChunkCount;
    out.NodeCount = s.NodeCount;
    out.EdgeCount = s.EdgeCount;
  }
  // The emptiness test keeps a run without a snapshot from matching an empty active id.
  out.Active = !out.SnapshotID.empty() && out.SnapshotID == active_snapshot_id;
  return out;
}

}  // namespace quarn::agentruntime::knowledge
