// The knowledge-base side of the management scheduler: re-index schedules synchronised into
// its store and the handler of re-index jobs. Until knowledge bases are served here there is
// nothing to synchronise and no job of theirs.
#include "internal/acp/server/server.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/cron/store.hpp"

namespace quarn::acp::server {

Status server::syncManageKnowledgeSchedules(cron::SQLiteCronStore&) { return Ok(); }

cron::JobHandler server::manageCronJobHandler() {
  return [](const Context&, const cron::CronJob&) { return cron::JobHandlerOutcome{}; };
}

}  // namespace quarn::acp::server
