/*
 * Ties scheduler job ids to knowledge-base indexing. The id is parsed first, and one that does not
 * match gets a default outcome, which the scheduler reads as not handled. For a match the service
 * starts an index job, the calling thread blocks until its snapshot is ready, and the outcome
 * carries either the error met on the way or a line with the file and chunk counts.
 */
#include "internal/agentruntime/knowledge/cron_entry.hpp"

#include "internal/agentruntime/knowledge/errors.hpp"
#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::knowledge {

std::optional<std::string> KnowledgeBaseIDFromCronJobID(std::string_view job_id) {
  if (!job_id.starts_with(kKnowledgeBaseCronJobPrefix)) return std::nullopt;
  // The rest is trimmed, so "knowledge-base-index: kb1 " gives "kb1", and a prefix followed only
  // by blanks gives none.
  const std::string_view id = TrimSpace(job_id.substr(kKnowledgeBaseCronJobPrefix.size()));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

cron::JobHandlerOutcome RunKnowledgeBaseCronJob(const Context& ctx, KnowledgeBaseService* service,
                                                std::string_view job_id) {
  const std::optional<std::string> base_id = KnowledgeBaseIDFromCronJobID(job_id);
  if (!base_id) return {};
  cron::JobHandlerOutcome out;
  out.Handled = true;
  if (service == nullptr) {
    out.Err = Error(kKnowledgeBaseServiceNil);
    return out;
  }
  Result<std::shared_ptr<KnowledgeIndexJob>> job = service->StartIndex(ctx, *base_id, "cron");
  if (!job) {
    out.Err = std::move(job).error();
    return out;
  }
  Result<store::KnowledgeSnapshot> snapshot = (*job)->Wait(ctx);
  if (!snapshot) {
    out.Err = std::move(snapshot).error();
    return out;
  }
  out.Result = Sprintf("indexed knowledge base %s: %d files, %d chunks", *base_id,
                       snapshot->FileCount, snapshot->ChunkCount);
  return out;
}

cron::JobHandlerOutcome HandleKnowledgeBaseCronJob(
    const Context& ctx, std::string_view job_id,
    const std::function<Result<std::shared_ptr<KnowledgeBaseService>>()>& service) {
  // Checked before `service()` is called, so that a job of another kind never causes the service
  // to be built.
  if (!KnowledgeBaseIDFromCronJobID(job_id)) return {};
  auto got = service();
  if (!got) return {true, "", got.error()};
  // `got` holds its share of the service until the blocking run returns.
  return RunKnowledgeBaseCronJob(ctx, got->get(), job_id);
}

}  // namespace quarn::agentruntime::knowledge
