// The method table: every management name, its handler (null while its area is not built)
// and whether it runs off the reading thread. Names compare byte for byte.
#include <array>

#include "internal/acp/manage/knowledge_bases.hpp"
#include "internal/acp/manage/manage.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::acp::manage {

namespace {

struct Method {
  std::string_view name;  // after the prefix
  Handler handler;
  bool concurrent;
};

constexpr std::array<Method, 61> kMethods{{
    {"settings/get", handleManageSettingsGet, false},
    {"settings/patch", handleManageSettingsPatch, false},
    {"providers/list", handleManageProvidersList, false},
    {"providers/save", handleManageProvidersSave, false},
    {"providers/delete", handleManageProvidersDelete, false},
    {"providers/discover", handleManageProvidersDiscover, true},
    {"providers/test", handleManageProvidersTest, true},
    {"skills/list", nullptr, false},
    {"skills/set", nullptr, false},
    {"mcp/list", nullptr, false},
    {"mcp/set", nullptr, false},
    {"cron/list", nullptr, false},
    {"cron/create", nullptr, false},
    {"cron/update", nullptr, false},
    {"cron/remove", nullptr, false},
    {"cron/run", nullptr, false},
    {"stats/summary", handleManageStatsSummary, false},
    {"stats/timeseries", handleManageStatsTimeseries, false},
    {"memory/get", nullptr, false},
    {"memory/put", nullptr, false},
    {"deliveries/list", nullptr, false},
    {"deliveries/retry", nullptr, false},
    {"experts/list", nullptr, false},
    {"experts/get", nullptr, false},
    {"experts/create", nullptr, false},
    {"experts/update", nullptr, false},
    {"experts/delete", nullptr, false},
    {"application/get", nullptr, false},
    {"application/patch", nullptr, false},
    {"env/get", nullptr, false},
    {"env/patch", nullptr, false},
    {"serve/get", nullptr, false},
    {"serve/patch", nullptr, false},
    {"channels/get", nullptr, false},
    {"channels/patch", nullptr, false},
    {"knowledge-bases/list", handleManageKnowledgeBasesList, false},
    {"knowledge-bases/get", handleManageKnowledgeBasesGet, false},
    // The same handler as "knowledge-bases/get".
    {"knowledge-bases/status", handleManageKnowledgeBasesGet, false},
    {"knowledge-bases/create", handleManageKnowledgeBasesCreate, false},
    {"knowledge-bases/update", handleManageKnowledgeBasesUpdate, false},
    {"knowledge-bases/delete", handleManageKnowledgeBasesDelete, false},
    {"knowledge-bases/scan", handleManageKnowledgeBasesScan, false},
    {"knowledge-bases/query", handleManageKnowledgeBasesQuery, false},
    {"knowledge-bases/runs/list", handleManageKnowledgeBasesRunsList, false},
    {"knowledge-bases/runs/get", handleManageKnowledgeBasesRunsGet, false},
    {"knowledge-bases/clear", handleManageKnowledgeBasesClear, false},
    {"knowledge-bases/sources/list", handleManageKnowledgeBasesSourcesList, false},
    {"knowledge-bases/schedule", handleManageKnowledgeBasesSchedule, false},
    {"knowledge-bases/mcp/apply", handleManageKnowledgeBasesMCPApply, false},
    {"skillhub/get", nullptr, false},
    {"skillhub/patch", nullptr, false},
    {"skillhub/markets", nullptr, false},
    {"skillhub/categories", nullptr, true},
    {"skillhub/official", nullptr, true},
    {"skillhub/search", nullptr, true},
    {"skillhub/detail", nullptr, true},
    {"skillhub/targets", nullptr, false},
    {"skillhub/installed", nullptr, false},
    {"skillhub/install", nullptr, false},
    {"skillhub/activate", nullptr, false},
    {"skillhub/uninstall", nullptr, false},
}};

const Method* FindMethod(std::string_view method) {
  if (!method.starts_with(kManagePrefix)) return nullptr;
  const std::string_view name = method.substr(kManagePrefix.size());
  for (const Method& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace

bool IsConcurrentManageMethod(std::string_view method) {
  const Method* m = FindMethod(method);
  return m != nullptr && m->concurrent;
}

void HandleManageRequest(Host& host, const rpc::rpcRequest& req) {
  Reply reply(host, req.hasID ? req.ID : std::string_view());
  const Method* m = FindMethod(req.Method);
  if (m == nullptr || m->handler == nullptr) {
    reply.Error(manageRPCError(rpc::kMethodNotFound,
                               Sprintf("unknown management method %q", req.Method),
                               "manage_method_not_found"));
    return;
  }
  m->handler(host, req, reply);
}

}  // namespace quarn::acp::manage
