// The durable index run of a knowledge base: scan, diff, reuse of an unchanged snapshot,
// incremental graph build, enrichment and commit, recorded as a run of the base's librarian
// session and serialised with its questions by that session's execution admission.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/agentruntime/knowledge/service.hpp"

namespace quarn::agentruntime::knowledge {

/// Points where a test may step in between the run's steps.
struct indexDurableHooks {
  std::function<void()> afterScan;
};

/// One durable index run, reporting into `job` when given. A stored or reused snapshot may come
/// back together with the error of a failed finish (as the error's payload is not used, the
/// snapshot is returned through `*snapshot_out` when given).
[[nodiscard]] Result<store::KnowledgeSnapshot> indexDurable(const Context& ctx,
                                                            KnowledgeBaseService& service,
                                                            const std::string& base_id,
                                                            const std::string& source,
                                                            KnowledgeIndexJob* job);
[[nodiscard]] Result<store::KnowledgeSnapshot> indexDurableWith(
    const Context& ctx, KnowledgeBaseService& service, const std::string& base_id,
    const std::string& source, KnowledgeIndexJob* job, const indexDurableHooks& hooks,
    store::KnowledgeSnapshot* snapshot_out = nullptr);

/// The plain run: no durable run, admission, diff or enrichment.
[[nodiscard]] Result<store::KnowledgeSnapshot> IndexWithRun(const Context& ctx,
                                                            KnowledgeBaseService& service,
                                                            std::string_view base_id,
                                                            std::string_view run_id);

}  // namespace quarn::agentruntime::knowledge
