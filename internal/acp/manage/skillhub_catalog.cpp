// The skill markets on behalf of one live session: browsing (markets, categories, official
// recommendations, search, detail, install targets, installed skills) and the changes that
// follow into the session (install, activate, uninstall).
//
// A market service is made for every request and dropped after it, so its short cache never
// answers a later request.
#include <algorithm>

#include "internal/acp/manage/skillhub.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/skillhub/installer.hpp"
#include "internal/skillhub/local_index.hpp"
#include "internal/skillhub/service.hpp"
#include "internal/skills/manager.hpp"
#include "internal/util/context.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

// The parameters of every skill hub method in one record, so each handler reads the fields it
// needs and ignores the rest. The manageSkillHubCatalog preamble trims only sessionId. Handlers
// trim id themselves and manageSkillHubMarket trims market, while the other fields are used as
// they were sent.
struct SkillHubCatalogRequest {
  std::string sessionId;
  std::string market;
  std::string id;
  std::string version;
  std::string scope;
  std::string targetDir;
  std::string query;
  std::string category;
  std::string sort;
  std::string order;
  // Handed to the market service as sent; of the two paging numbers only limit is clamped here.
  int page = 0;
  // Zero, the value when nothing is sent, becomes 20 in ClampSkillHubLimit.
  int limit = 0;
  std::string cursor;
  bool overwrite = false;
  // A wish, not an order: an install drops it when the market's warnings flag the skill as
  // suspicious.
  bool activate = false;
};

// Fields are read in this order and the first failure ends the read, so a bad page leaves
// sessionId through order already stored in out. A record that failed to read must therefore be
// dropped whole, not used in part.
Status ReadOver(const ordered_json& object, SkillHubCatalogRequest& out) {
  QUARN_TRY(ReadField(object, "sessionId", out.sessionId));
  QUARN_TRY(ReadField(object, "market", out.market));
  QUARN_TRY(ReadField(object, "id", out.id));
  QUARN_TRY(ReadField(object, "version", out.version));
  QUARN_TRY(ReadField(object, "scope", out.scope));
  QUARN_TRY(ReadField(object, "targetDir", out.targetDir));
  QUARN_TRY(ReadField(object, "query", out.query));
  QUARN_TRY(ReadField(object, "category", out.category));
  QUARN_TRY(ReadField(object, "sort", out.sort));
  QUARN_TRY(ReadField(object, "order", out.order));
  QUARN_TRY(ReadField(object, "page", out.page));
  QUARN_TRY(ReadField(object, "limit", out.limit));
  QUARN_TRY(ReadField(object, "cursor", out.cursor));
  QUARN_TRY(ReadField(object, "overwrite", out.overwrite));
  QUARN_TRY(ReadField(object, "activate", out.activate));
  return Ok();
}

// What every skill hub request starts from.
struct SkillHubCatalog {
  SkillHubCatalogRequest request;
  // Shared ownership keeps the runtime object alive for the length of the request, even if the
  // host lets go of the session meanwhile.
  std::shared_ptr<agentruntime::session::SessionRuntime> runtime;
  std::string workDir;
  // Loaded once per request, so the default market, the global skills directory and the market
  // clients all come from the same settings.
  config::Settings settings;
  std::shared_ptr<skillhub::Service> service;
};

// Checks run from cheap to costly: the params, the session id, the live session, then the settings
// and the service. Browsing methods go through it too, so even a list of markets needs a session
// that is live.
Result<SkillHubCatalog> manageSkillHubCatalog(Host& host, std::string_view raw_params) {
  SkillHubCatalog out;
  const std::string_view raw = TrimASCIISpace(raw_params);
  // Blank or "null" params count as an empty record, so the caller is told "sessionId is required"
  // and not "invalid params".
  if (!raw.empty() && raw != "null") {
    auto doc = ParseJSON(raw);
    if (!doc || !doc->is_object() || !ReadJSONValue(*doc, out.request)) {
      return Fail("invalid params");
    }
  }
  // The trimmed id is written back because the handlers use this field again for host lookups and
  // in their answers.
  out.request.sessionId = std::string(TrimSpace(out.request.sessionId));
  if (out.request.sessionId.empty()) return Fail("sessionId is required");
  out.runtime = host.liveSessionRuntime(out.request.sessionId);
  if (!out.runtime) return Fail("unknown or inactive session");
  out.workDir = out.runtime->WorkDir();
  out.settings = QUARN_TRY(manageSettings());
  std::vector<std::string> handles = out.settings.skillHub.officialHandles;
  // Without configured handles the built-in one stands in, so the service is given at least one.
  if (handles.empty()) handles.emplace_back(skillhub::kOfficialHandle);
  out.service = skillhub::NewServiceForWorkDir(out.settings.GetGlobalSkillsDir(), out.workDir,
                                               std::move(handles),
                                               skillhub::ClientsForSettings(out.settings.skillHub));
  return out;
}

// A blank request takes the fallback, and whichever was chosen must be one of the two supported
// markets. The fallback gets no exemption: a default from the settings that names another market
// is refused here with the same error.
Result<std::string> manageSkillHubMarket(std::string_view requested, std::string_view fallback) {
  std::string market(TrimSpace(requested));
  if (market.empty()) market = std::string(fallback);
  if (market != skillhub::kSkillHubMarket && market != skillhub::kClawHubMarket) {
    return Fail(Sprintf("unsupported skill market %q", market));
  }
  return market;
}

// The default market of the settings the request was opened with.
std::string CurrentDefaultMarket(const SkillHubCatalog& catalog) {
  return manageSkillHubDefaultMarket(&catalog.settings);
}

// Turns any failure of these handlers into an answer. The reason is picked by searching the
// message for known phrases, so the wording of errors is part of the protocol: "skill id is
// required" contains "required" and gives skillhub_invalid_request, while an active run message
// matches nothing and gives skillhub_unavailable. Rewording an error can change the reason a
// client sees.
void writeManageSkillHubCatalogError(Reply& reply, const Error& err) {
  std::string message = err.message();
  // The settings are loaded again here because the error may come from the preamble, before the
  // request has settings of its own. Redaction comes before the phrase search, so the search sees
  // the text that is sent.
  if (auto settings = manageSettings()) message = manageRedactSecrets(message, &*settings);
  static constexpr std::string_view kWords[] = {"sessionId is required",
                                                "unknown or inactive session",
                                                "invalid params",
                                                "unsupported skill market",
                                                "must be",
                                                "required"};
  // A phrase counts anywhere in the message, so errors passed up from the service or wrapped by a
  // handler are sorted by the same rule.
  const bool invalid = std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view w) {
    return message.find(w) != std::string::npos;
  });
  // Both kinds carry the same RPC code; a client can tell them apart only by the reason string.
  reply.Error(manageRPCError(rpc::kInvalidParams, std::move(message),
                             invalid ? "skillhub_invalid_request" : "skillhub_unavailable"));
}

// Reads the active set from the host at the moment of the call, so a handler that changes the set
// must build this after its refresh, or the answer would show the old state.
ordered_json manageSkillHubSessionState(Host& host, const SkillHubCatalog& catalog) {
  ordered_json active = ordered_json::array();
  // The map is sorted by name in byte order.
  for (const auto& [name, on] : host.activeSkillSet(catalog.request.sessionId)) {
    // The set can hold names mapped to false; those are left out.
    if (on) active.push_back(name);
  }
  return {{"sessionId", catalog.request.sessionId},
          {"workDir", catalog.workDir},
          {"activeSkills", std::move(active)}};
}

// Anything below 1 means "not given" and becomes 20, and larger values stop at 100: 0 gives 20, -5
// gives 20, 50 stays 50, 250 gives 100.
int ClampSkillHubLimit(int limit) {
  if (limit < 1) return 20;
  return std::min(limit, 100);
}

// The label depends on the place of a directory in the list from skills::ProjectSkillDirs, not on
// its path. Positions 1 and 4 onwards get the general label. If the order of that list changes,
// these cases must change with it.
const char* ProjectTargetLabel(std::size_t position) {
  switch (position) {
    case 0:
      return "Quarn project skills";
    case 2:
      return "Agents skills";
    case 3:
      return "Generic project skills";
    default:
      return "Project skills";
  }
}

// One wording for the early refusal in install and for both checks in the refresh, so a client
// meets the same text wherever the run is noticed.
std::string ActiveRunMessage(std::string_view run_id) {
  return Sprintf("session already has an active run: run %s is in progress", run_id);
}

// Brings the session's runtime up to date with its skills directories and active set, under
// the session's mutation lease. The set changes only when the refresh succeeds.
Status refreshManageSkillHubSession(Host& host, std::string_view session_id, std::string_view name,
                                    bool activate) {
  // Looked up again instead of taken from the request, since the session may have closed while an
  // install was downloading. The local pointer also keeps the runtime alive through the lease.
  auto runtime = host.liveSessionRuntime(session_id);
  if (!runtime) return Fail("unknown or inactive session");
  // A run that has answered still holds the lease while it finishes; this check waits that
  // out, so a request sent on the run's answer does not find the session busy.
  if (std::string run = host.sessionActiveRun(session_id); !run.empty()) {
    return Fail(ActiveRunMessage(run));
  }
  // The body's status becomes the result of the whole refresh, unless the lease itself cannot be
  // had.
  return host.withSessionMutationLease(session_id, [&]() -> Status {
    // A run of this process holds the lease itself; its prompt context must not change
    // under it.
    if (std::string run = host.sessionActiveRun(session_id); !run.empty()) {
      return Fail(ActiveRunMessage(run));
    }
    // Copied under the lease, after the run check, so the change is made to the current set and
    // not to one read before the wait.
    std::map<std::string, bool> active = host.activeSkillSet(session_id);
    // An empty name or a false flag leaves the set as it is and only refreshes; uninstall calls it
    // that way, and so in effect does an install that does not activate.
    if (activate && !name.empty()) active[std::string(name)] = true;
    agentruntime::session::RefreshOptions options;
    options.Workflows = host.workflowsEnabled();
    // Carried over from the runtime's present capabilities, so a refresh for a skill does not
    // switch the browser on or off.
    options.Browser = runtime->CapabilitySnapshot().Browser;
    // Not moved, because the same set is stored in the host once the refresh has worked.
    options.ActiveSkills = active;
    // A failure returns from here, before the store below. The settings are the host's current
    // snapshot, not the copy loaded for this request.
    QUARN_TRY(runtime->RefreshResources(host.catalogSnapshot().settings, options));
    host.storeActiveSkillSet(session_id, std::move(active));
    // Fetched after the refresh so the command list reflects the new skills, and held in a local
    // so the manager outlives the call that takes its raw pointer. The set is already stored by
    // now, so a failed notification is returned as an error with the change in place.
    auto skills = runtime->SkillsMgr();
    return host.notifyAvailableCommandsFor(session_id, skills.get());
  });
}

// Runs the preamble; on failure answers and returns none.
std::optional<SkillHubCatalog> OpenSkillHubCatalog(Host& host, const rpc::rpcRequest& req,
                                                   Reply& reply) {
  auto catalog = manageSkillHubCatalog(host, req.Params);
  if (!catalog) {
    writeManageSkillHubCatalogError(reply, catalog.error());
    return std::nullopt;
  }
  return std::move(*catalog);
}

// The answer's text is written straight from the record: its document would cost more
// than the market call it reports.
template <class T>
void AnswerSkillHub(Reply& reply, const Result<T>& result) {
  if (!result) return writeManageSkillHubCatalogError(reply, result.error());
  std::string text;
  skillhub::AppendJSON(text, *result);
  reply.Result(RawJSON(std::move(text)));
}

}  // namespace

// Strips the manage prefix and compares the rest exactly, so skillhub/search is not a lane method.
// The three names are the handlers here that call refreshManageSkillHubSession; another handler
// that changes the active set belongs in this list too, or it could run out of order with the
// session's prompts.
bool IsSessionLaneManageMethod(std::string_view method) {
  if (!method.starts_with(kManagePrefix)) return false;
  const std::string_view name = method.substr(kManagePrefix.size());
  return name == "skillhub/install" || name == "skillhub/activate" || name == "skillhub/uninstall";
}

void handleManageSkillHubMarkets(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto catalog = OpenSkillHubCatalog(host, req, reply);
  if (!catalog) return;
  // The default is reported beside the list without being checked against it.
  ordered_json out = {{"markets", catalog->service->Markets()}};
  out["defaultMarket"] = manageSkillHubDefaultMarket(&catalog->settings);
  reply.Result(out);
}

void handleManageSkillHubCategories(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto catalog = OpenSkillHubCatalog(host, req, reply);
  if (!catalog) return;
  auto market = manageSkillHubMarket(catalog->request.market, CurrentDefaultMarket(*catalog));
  if (!market) return writeManageSkillHubCatalogError(reply, market.error());
  auto categories = catalog->service->Categories(Context::Background(), *market);
  if (!categories) return writeManageSkillHubCatalogError(reply, categories.error());
  // No categories is answered as null, not as an empty array; clients have to accept both null and
  // a list.
  ordered_json list = nullptr;
  if (!categories->empty()) list = *categories;
  reply.Result({{"categories", std::move(list)}});
}

void handleManageSkillHubOfficial(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto catalog = OpenSkillHubCatalog(host, req, reply);
  if (!catalog) return;
  // The fallback is fixed and not the user's default market, so a request without a market works
  // even when the settings prefer the other one.
  auto market = manageSkillHubMarket(catalog->request.market, skillhub::kSkillHubMarket);
  // An unknown market and the supported but wrong one end in the same message, so the first
  // error's own text is dropped.
  if (!market || *market != skillhub::kSkillHubMarket) {
    return writeManageSkillHubCatalogError(
        reply, Error(Sprintf("official recommendations are available on %s only",
                             skillhub::kSkillHubConstants.name)));
  }
  AnswerSkillHub(reply, catalog->service->Official(
                            Context::Background(),
                            skillhub::UserSkillsQuery{catalog->request.query,
                                                      ClampSkillHubLimit(catalog->request.limit),
                                                      catalog->request.page}));
}

void handleManageSkillHubSearch(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto catalog = OpenSkillHubCatalog(host, req, reply);
  if (!catalog) return;
  auto market = manageSkillHubMarket(catalog->request.market, CurrentDefaultMarket(*catalog));
  if (!market) return writeManageSkillHubCatalogError(reply, market.error());
  const SkillHubCatalogRequest& r = catalog->request;
  skillhub::SearchQuery query;
  query.Query = r.query;
  // The page size is bounded before the market sees it; page, cursor, sort, order and category go
  // through unchanged, and what they may hold is left to the service.
  query.Limit = ClampSkillHubLimit(r.limit);
  query.Page = r.page;
  query.Cursor = r.cursor;
  query.Sort = r.sort;
  query.Order = r.order;
  query.Category = r.category;
  AnswerSkillHub(reply, catalog->service->Search(Context::Background(), *market, query));
}

void handleManageSkillHubDetail(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto catalog = OpenSkillHubCatalog(host, req, reply);
  if (!catalog) return;
  const std::string id(TrimSpace(catalog->request.id));
  // Tested before the market, so a request lacking both is told about the id first.
  if (id.empty()) return writeManageSkillHubCatalogError(reply, Error("skill id is required"));
  auto market = manageSkillHubMarket(catalog->request.market, CurrentDefaultMarket(*catalog));
  if (!market) return writeManageSkillHubCatalogError(reply, market.error());
  AnswerSkillHub(reply, catalog->service->Detail(Context::Background(), *market, id));
}

void handleManageSkillHubTargets(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto catalog = OpenSkillHubCatalog(host, req, reply);
  if (!catalog) return;
  const config::Settings* settings = &catalog->settings;
  // Every entry pairs a path with one of the two scopes that install accepts, so a client can send
  // both back as targetDir and scope.
  ordered_json targets = ordered_json::array();
  const std::vector<std::string> dirs = skills::ProjectSkillDirs(catalog->workDir);
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    targets.push_back({{"path", dirs[i]}, {"scope", "project"}, {"label", ProjectTargetLabel(i)}});
  }
  // With no global directory configured the list holds project directories only.
  if (const std::string global = settings->GetGlobalSkillsDir(); !global.empty()) {
    targets.push_back({{"path", global}, {"scope", "global"}, {"label", "Global skills"}});
  }
  reply.Result({{"sessionId", catalog->request.sessionId},
                {"workDir", catalog->workDir},
                {"targets", std::move(targets)}});
}

void handleManageSkillHubInstalled(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto catalog = OpenSkillHubCatalog(host, req, reply);
  if (!catalog) return;
  const config::Settings* settings = &catalog->settings;
  // Built anew for this request from the directories on disk, the global one and the same project
  // ones that the targets method lists.
  auto index = skillhub::NewLocalIndex(settings->GetGlobalSkillsDir(),
                                       skills::ProjectSkillDirs(catalog->workDir));
  if (!index) return writeManageSkillHubCatalogError(reply, index.error());
  ordered_json installed = ordered_json::array();
  for (const auto& state : index->List()) installed.push_back(state);
  reply.Result({{"sessionId", catalog->request.sessionId},
                {"workDir", catalog->workDir},
                {"installed", std::move(installed)},
                {"session", manageSkillHubSessionState(host, *catalog)}});
}

// All checks come before the download, and the session is refreshed only after the files are in
// place. Each step answers and returns on failure, so exactly one reply is sent.
void handleManageSkillHubInstall(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto catalog = OpenSkillHubCatalog(host, req, reply);
  if (!catalog) return;
  const SkillHubCatalogRequest& r = catalog->request;
  const std::string id(TrimSpace(r.id));
  if (id.empty() || TrimSpace(r.targetDir).empty()) {
    return writeManageSkillHubCatalogError(reply, Error("skill id and targetDir are required"));
  }
  // The blank test above trims but this one does not: " /skills" passes the first and is refused
  // here, because the path is handed on exactly as sent.
  if (!r.targetDir.starts_with('/')) {
    return writeManageSkillHubCatalogError(reply, Error("targetDir must be an absolute path"));
  }
  // Compared exactly and without a default, so a missing scope is an error too.
  if (r.scope != "project" && r.scope != "global") {
    return writeManageSkillHubCatalogError(reply, Error("scope must be project or global"));
  }
  auto market = manageSkillHubMarket(r.market, CurrentDefaultMarket(*catalog));
  if (!market) return writeManageSkillHubCatalogError(reply, market.error());
  // Refused before anything is downloaded: the refresh after it would be refused anyway.
  if (std::string run = host.sessionActiveRun(r.sessionId); !run.empty()) {
    return writeManageSkillHubCatalogError(reply, Error(ActiveRunMessage(run)));
  }
  skillhub::InstallRequest install;
  install.Market = *market;
  install.ID = id;
  install.Version = r.version;
  install.Scope = r.scope;
  install.TargetDir = r.targetDir;
  install.Overwrite = r.overwrite;
  auto result = catalog->service->Install(Context::Background(), install);
  if (!result) return writeManageSkillHubCatalogError(reply, result.error());
  // A skill the market flags as suspicious is installed but not put into prompts; turning it
  // on stays the user's own act.
  const auto& warnings = result->Warnings;
  // Looks for one particular warning; others do not hold back activation and simply travel to the
  // client inside the install result.
  const bool suspicious = std::find(warnings.begin(), warnings.end(),
                                    skillhub::kSuspiciousSkillWarning) != warnings.end();
  const bool activate = r.activate && !suspicious;
  // Uses the name the installer reports, not the market id that was asked for, since the active
  // set is keyed by skill name. The refresh runs even without activation, so that the session
  // learns of the new files.
  if (auto refreshed = refreshManageSkillHubSession(host, r.sessionId, result->Name, activate);
      !refreshed) {
    // The skill stays on disk at this point, so the message says it was installed; a client should
    // not read this error as nothing having happened.
    return writeManageSkillHubCatalogError(
        reply, Errorf("installed, but failed to refresh session: %w", refreshed.error()));
  }
  // "activated" tells whether this call turned the skill on. A skill that was already active and
  // is installed again without the flag gives false here, yet still appears in the session's
  // activeSkills.
  reply.Result({{"install", *result},
                {"activated", activate},
                {"session", manageSkillHubSessionState(host, *catalog)}});
}

void handleManageSkillHubActivate(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto catalog = OpenSkillHubCatalog(host, req, reply);
  if (!catalog) return;
  // For this method the id field carries the skill's name, the key of the active set, and the
  // market field plays no part.
  const std::string name(TrimSpace(catalog->request.id));
  if (name.empty()) return writeManageSkillHubCatalogError(reply, Error("skill name is required"));
  if (auto refreshed = refreshManageSkillHubSession(host, catalog->request.sessionId, name, true);
      !refreshed) {
    return writeManageSkillHubCatalogError(reply, refreshed.error());
  }
  // Sent only after the refresh has stored the set, so the state beside it already includes the
  // skill.
  reply.Result({{"activated", true}, {"session", manageSkillHubSessionState(host, *catalog)}});
}

void handleManageSkillHubUninstall(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto catalog = OpenSkillHubCatalog(host, req, reply);
  if (!catalog) return;
  const SkillHubCatalogRequest& r = catalog->request;
  const std::string id(TrimSpace(r.id));
  // The market must be named: falling back to a default could remove a skill of the same id from
  // the wrong market.
  if (id.empty() || TrimSpace(r.market).empty()) {
    return writeManageSkillHubCatalogError(reply, Error("market and skill id are required"));
  }
  // The check above has ruled out a blank market, so the empty fallback is not used.
  auto market = manageSkillHubMarket(r.market, "");
  if (!market) return writeManageSkillHubCatalogError(reply, market.error());
  const config::Settings* settings = &catalog->settings;
  auto index = skillhub::NewLocalIndex(settings->GetGlobalSkillsDir(),
                                       skills::ProjectSkillDirs(catalog->workDir));
  if (!index) return writeManageSkillHubCatalogError(reply, index.error());
  // Looked up before the removal, while the index can still map market and id to the skill's name.
  // An unknown skill gives no state here, and the service then decides whether the uninstall
  // fails.
  const auto known = index->State(*market, id);
  if (auto removed = catalog->service->Uninstall(*market, id, r.scope); !removed) {
    return writeManageSkillHubCatalogError(reply, removed.error());
  }
  // The name leaves the set before the refresh reads it, so the refresh does not look for
  // the skill that is gone; the removal stands even when the refresh fails.
  if (known && !known->Name.empty()) {
    auto active = host.activeSkillSet(r.sessionId);
    // Stored only if the name was really in the set, so removing an inactive skill writes nothing.
    if (active.erase(known->Name) > 0) host.storeActiveSkillSet(r.sessionId, std::move(active));
  }
  // The empty name adds nothing to the set; the call only makes the session drop the removed files
  // and announce its commands again.
  if (auto refreshed = refreshManageSkillHubSession(host, r.sessionId, "", false); !refreshed) {
    return writeManageSkillHubCatalogError(reply, refreshed.error());
  }
  reply.Result({{"uninstalled", true}, {"session", manageSkillHubSessionState(host, *catalog)}});
}

}  // namespace quarn::acp::manage
