// The knowledge-base methods "quarn/manage/knowledge-bases/...": views, the error mapping
// every one of them answers through, the re-index schedules mirrored into the cron store, and
// the handlers. The server also maps a prompt's knowledge failures and synchronises the
// schedules at scheduler start through the functions here.
#pragma once

#include <string>
#include <string_view>

#include "internal/acp/manage/manage.hpp"
#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/cron/store.hpp"
#include "internal/session/knowledge_bases.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::acp::manage {

/// The one mapping of store and service errors, by identity through any wrapping: not found,
/// unindexed, disabled, root unavailable, indexer model unavailable, else -32000
/// "knowledge_base_operation_failed" with the trimmed text.
rpc::RPCError manageKnowledgeBaseRPCError(const Error& err);

/// The schedule a base runs on: empty and inactive for a disabled base or the manual forms,
/// the "@" keyword for a bare word, else the lower-cased, trimmed text once it parses
/// ("invalid knowledge base schedule: %w").
struct KnowledgeBaseSchedule {
  std::string schedule;
  bool active = false;
};
Result<KnowledgeBaseSchedule> normalizeKnowledgeBaseSchedule(std::string_view schedule,
                                                             bool enabled);

/// True when the trimmed path names an existing directory.
bool knowledgeBaseRootAvailable(std::string_view path);

/// "knowledge-base-index:" and the trimmed base id.
std::string knowledgeBaseCronJobID(std::string_view base_id);

/// Brings the base's job in `store` in line with its schedule, enabled flag and root: created,
/// rewritten (keeping its run history) or removed. Never takes the server's cron lock.
Status syncKnowledgeBaseScheduleWithStore(cron::CronStore* store,
                                          const session::KnowledgeBase& base);
/// Every base of `session_dir` synchronised, then the jobs of bases that are gone removed.
Status syncAllKnowledgeBaseSchedulesWithStore(std::string_view session_dir, cron::CronStore& store);

/// Hands freshly loaded settings to the server's knowledge-base service after a successful
/// settings, provider or application change; nothing when they cannot be loaded.
void manageKnowledgeSettingsChanged(Host& host);

void handleManageKnowledgeBasesList(Host& host, const rpc::rpcRequest& req, Reply& reply);
/// get and status.
void handleManageKnowledgeBasesGet(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageKnowledgeBasesCreate(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageKnowledgeBasesUpdate(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageKnowledgeBasesDelete(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageKnowledgeBasesScan(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageKnowledgeBasesQuery(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageKnowledgeBasesRunsList(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageKnowledgeBasesRunsGet(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageKnowledgeBasesClear(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageKnowledgeBasesSourcesList(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageKnowledgeBasesSchedule(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageKnowledgeBasesMCPApply(Host& host, const rpc::rpcRequest& req, Reply& reply);

// Shared by the handler files.

/// The session directory of the server's settings; none when the server has no settings.
std::optional<std::string> manageKnowledgeSessionDir(Host& host);
/// -32000 "knowledge base runtime is unavailable", "knowledge_base_unavailable".
rpc::RPCError manageKnowledgeRuntimeUnavailable();
/// The view of one base: the stored record, its active snapshot, its status and, while a job
/// runs, its progress.
Result<ordered_json> manageKnowledgeBaseView(Host& host, std::string_view session_dir,
                                             session::KnowledgeBase base);
/// The trimmed "id" of the params; -32602 "knowledge base id is required" otherwise.
std::expected<std::string, rpc::RPCError> manageKnowledgeBaseID(std::string_view params);

}  // namespace quarn::acp::manage
