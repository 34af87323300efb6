// The management handlers in front of the built services: scheduled jobs ("/api/cron"),
// knowledge bases ("/api/knowledge-bases"), the skill hub ("/api/skillhub/") and the tools of
// IM channel sessions ("/api/session-tools/catalog", "/api/sessions/{id}/channel-tools").
//
// They keep no state of their own: the cron store and the knowledge-base service belong to
// the serve runtime, the skill hub builds a fresh service per request.
#pragma once

#include <memory>
#include <string>

#include "internal/cron/job.hpp"
#include "internal/cron/store.hpp"
#include "internal/serve/manage/handlers.hpp"

namespace quarn::serve::manage {

// ---- cron ----
httpserver::Handler handleCron(std::shared_ptr<const handlerContext> ctx);
httpserver::Handler handleCronByID(std::shared_ptr<const handlerContext> ctx);
/// The runtime's store for its session directory, opened on first use; none while the cron
/// feature is off. A changed path stops the running scheduler.
std::shared_ptr<cron::CronStore> ensureCronStore(runtime::channelRuntime* rt);
/// A blank directory passes; else the API section's "allowedWorkDirs" when the serve
/// configuration has it, otherwise the security list ("working directory %s not in
/// allowed_work_dirs").
[[nodiscard]] Status validateCronWorkDir(const runtime::channelRuntime* rt, const std::string& dir);

// ---- knowledge bases ----
httpserver::Handler handleKnowledgeBases(std::shared_ptr<const handlerContext> ctx);

// ---- skill hub ----
httpserver::Handler handleSkillHub(std::shared_ptr<const handlerContext> ctx);

// ---- channel tools ----
httpserver::Handler handleSessionToolCatalog(std::shared_ptr<const handlerContext> ctx);
/// "/api/sessions/{id}/channel-tools" with the id already decoded.
void handleChannelToolsBySession(const handlerContext& ctx, httpserver::ResponseWriter& w,
                                 const httpserver::Request& r, const std::string& session_id);

}  // namespace quarn::serve::manage
