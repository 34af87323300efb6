// The skill hub, expert, memory and delivery methods: their handlers, and what the skill hub
// files share.
#pragma once

#include <string>
#include <string_view>

#include "internal/acp/manage/manage.hpp"

namespace quarn::acp::manage {

/// The domain-named member of a request's `_meta`, read beside "quarn" as the server does.
inline constexpr std::string_view kManageDomainMetaKey = "quarn.dev";

/// Where an install goes when the settings do not say.
inline constexpr std::string_view kDefaultSkillInstallScope = "project";

/// The settings' trimmed default market, else the built-in default market; settings may be
/// null.
std::string manageSkillHubDefaultMarket(const config::Settings* settings);

/// The methods that change a session's active skills: they run on the session's operation
/// lane, in order with its prompts.
bool IsSessionLaneManageMethod(std::string_view method);

void handleManageSkillHubGet(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageSkillHubPatch(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageSkillHubMarkets(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageSkillHubCategories(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageSkillHubOfficial(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageSkillHubSearch(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageSkillHubDetail(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageSkillHubTargets(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageSkillHubInstalled(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageSkillHubInstall(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageSkillHubActivate(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageSkillHubUninstall(Host& host, const rpc::rpcRequest& req, Reply& reply);

void handleManageExpertsList(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageExpertsGet(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageExpertsCreate(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageExpertsUpdate(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageExpertsDelete(Host& host, const rpc::rpcRequest& req, Reply& reply);

void handleManageMemoryGet(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageMemoryPut(Host& host, const rpc::rpcRequest& req, Reply& reply);

void handleManageDeliveriesList(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageDeliveriesRetry(Host& host, const rpc::rpcRequest& req, Reply& reply);

}  // namespace quarn::acp::manage
