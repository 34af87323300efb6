// The scheduler's knowledge-base jobs: "knowledge-base-index:" followed by the base id.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/cron/scheduler.hpp"
#include "internal/util/context.hpp"

namespace quarn::agentruntime::knowledge {

class KnowledgeBaseService;

inline constexpr std::string_view kKnowledgeBaseCronJobPrefix = "knowledge-base-index:";

/// The base id of a knowledge-base index job id (the trimmed rest after the exact prefix),
/// or none.
std::optional<std::string> KnowledgeBaseIDFromCronJobID(std::string_view job_id);

/// Indexes the job's base through `service` (source "cron") and waits for the job; a job of
/// the base already running is waited for and reported, the request running after it.
/// Other job ids are not handled. Runs on the scheduler's job thread.
cron::JobHandlerOutcome RunKnowledgeBaseCronJob(const Context& ctx, KnowledgeBaseService* service,
                                                std::string_view job_id);

/// The job handler of a scheduler whose owner builds its knowledge-base service on demand:
/// other jobs are not handled; a knowledge-base job fails with the error of `service` when the
/// service cannot be had, else runs as RunKnowledgeBaseCronJob.
cron::JobHandlerOutcome HandleKnowledgeBaseCronJob(
    const Context& ctx, std::string_view job_id,
    const std::function<Result<std::shared_ptr<KnowledgeBaseService>>()>& service);

}  // namespace quarn::agentruntime::knowledge
