// The method table: every management name, its handler and whether it runs off the reading
// thread. Names compare byte for byte.
#include <array>

#include "internal/acp/manage/application.hpp"
#include "internal/acp/manage/manage.hpp"
#include "internal/acp/manage/knowledge_bases.hpp"
#include "internal/acp/manage/skillhub.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::acp::manage {

namespace {

// A row of the table. The name is a view of a string literal, so rows own nothing and the table
// can be built at compile time.
struct Method {
  std::string_view name;  // after the prefix
  Handler handler;
  bool concurrent;
};

// The count must equal the number of rows. One row too many does not compile, but a count set too
// high fills the rest with rows whose name and handler are empty, and a request for the bare
// prefix would then match such an empty name. A new method needs its row and the count raised in
// the same edit. Rows marked true may run beside other requests, so their handlers must not lean
// on the order in which requests were read.
constexpr std::array<Method, 61> kMethods{{
    {"settings/get", handleManageSettingsGet, false},
    {"settings/patch", handleManageSettingsPatch, false},
    {"providers/list", handleManageProvidersList, false},
    {"providers/save", handleManageProvidersSave, false},
    {"providers/delete", handleManageProvidersDelete, false},
    {"providers/discover", handleManageProvidersDiscover, true},
    {"providers/test", handleManageProvidersTest, true},
    {"skills/list", handleManageSkillsList, false},
    {"skills/set", handleManageSkillsSet, false},
    {"mcp/list", handleManageMCPList, false},
    {"mcp/set", handleManageMCPSet, false},
    {"cron/list", handleManageCronList, false},
    {"cron/create", handleManageCronCreate, false},
    {"cron/update", handleManageCronUpdate, false},
    {"cron/remove", handleManageCronRemove, false},
    {"cron/run", handleManageCronRun, false},
    {"stats/summary", handleManageStatsSummary, false},
    {"stats/timeseries", handleManageStatsTimeseries, false},
    {"memory/get", handleManageMemoryGet, false},
    {"memory/put", handleManageMemoryPut, false},
    {"deliveries/list", handleManageDeliveriesList, false},
    {"deliveries/retry", handleManageDeliveriesRetry, false},
    {"experts/list", handleManageExpertsList, false},
    {"experts/get", handleManageExpertsGet, false},
    {"experts/create", handleManageExpertsCreate, false},
    {"experts/update", handleManageExpertsUpdate, false},
    {"experts/delete", handleManageExpertsDelete, false},
    {"application/get", handleManageApplicationGet, false},
    {"application/patch", handleManageApplicationPatch, false},
    {"env/get", handleManageEnvGet, false},
    {"env/patch", handleManageEnvPatch, false},
    {"serve/get", handleManageServeConfigGet, false},
    {"serve/patch", handleManageServeConfigPatch, false},
    {"channels/get", handleManageChannelsGet, false},
    {"channels/patch", handleManageChannelsPatch, false},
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
    {"skillhub/get", handleManageSkillHubGet, false},
    {"skillhub/patch", handleManageSkillHubPatch, false},
    {"skillhub/markets", handleManageSkillHubMarkets, false},
    {"skillhub/categories", handleManageSkillHubCategories, true},
    {"skillhub/official", handleManageSkillHubOfficial, true},
    {"skillhub/search", handleManageSkillHubSearch, true},
    {"skillhub/detail", handleManageSkillHubDetail, true},
    {"skillhub/targets", handleManageSkillHubTargets, false},
    {"skillhub/installed", handleManageSkillHubInstalled, false},
    {"skillhub/install", handleManageSkillHubInstall, false},
    {"skillhub/activate", handleManageSkillHubActivate, false},
    {"skillhub/uninstall", handleManageSkillHubUninstall, false},
}};

// Cuts the prefix off and scans the table from the top, so the first of two equal names would win.
// With the prefix in front, "env/get" finds its row while "ENV/get" gives null. The returned
// pointer leads into the constant table and stays good for the life of the program.
const Method* FindMethod(std::string_view method) {
  // This test has to come before the cut: substr throws when the text is shorter than the prefix,
  // and a foreign name of sufficient length would lose its first characters and be compared by its
  // tail.
  if (!method.starts_with(kManagePrefix)) return nullptr;
  const std::string_view name = method.substr(kManagePrefix.size());
  for (const Method& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace

// Lets the caller choose a thread before dispatching. An unknown name answers false, and
// HandleManageRequest is the one that refuses it.
bool IsConcurrentManageMethod(std::string_view method) {
  const Method* m = FindMethod(method);
  return m != nullptr && m->concurrent;
}

// Runs the handler on the calling thread whatever the row's concurrent flag says; acting on the
// flag is up to the caller.
void HandleManageRequest(Host& host, const rpc::rpcRequest& req) {
  // Built before the lookup so that the unknown-method refusal and the handlers answer through the
  // same object. A request without an id gets an empty one, and its handler runs all the same.
  Reply reply(host, req.hasID ? req.ID : std::string_view());
  const Method* m = FindMethod(req.Method);
  if (m == nullptr) {
    // The message quotes the full name as received, prefix included, not the shortened table name.
    reply.Error(manageRPCError(rpc::kMethodNotFound,
                               Sprintf("unknown management method %q", req.Method),
                               "manage_method_not_found"));
    return;
  }
  // The handler must have answered, exactly once, by the time it returns. The reply is destroyed
  // right after this call, and its destructor treats silence as an internal error.
  m->handler(host, req, reply);
}

}  // namespace quarn::acp::manage
