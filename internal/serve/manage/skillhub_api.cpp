/*
 * Answers the HTTP requests under /api/skillhub/: browsing marketplaces, reading skill details and
 * files, and installing, removing and activating skills for a session. The handler strips the
 * prefix, builds a route object for the request and lets it pick a method by verb and name. GET
 * routes read query parameters; POST routes read a JSON body checked against a table of allowed
 * fields. A route checks its input, resolves the working directory, calls the service or the
 * server and writes JSON. The HTTP status of a failed call is derived from its message text.
 * Installing and uninstalling also update the session and return its state.
 */
#include <charconv>
#include <map>

#include "internal/serve/manage/request_values.hpp"
#include "internal/serve/manage/services_api.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/serve/openaiapi/skillhub_session.hpp"
#include "internal/skillhub/clients.hpp"
#include "internal/skillhub/local_index.hpp"
#include "internal/skillhub/service.hpp"
#include "internal/skills/manager.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::manage {

using httpserver::Request;
using httpserver::ResponseWriter;
using openaiapi::SkillHubRuntimeInfo;
using openaiapi::SkillHubSessionState;
using runtime::writeJSON;
using runtime::writeJSONError;

namespace {

// 1024 * 1024 bytes. The JSON parser is given at most this much of a body.
constexpr size_t kSkillHubBodyLimit = 1048576;
// The trailing slash is part of the prefix, so a path without it is not shortened by the handler
// and matches no route.
constexpr std::string_view kSkillHubPrefix = "/api/skillhub/";

// One request body as read: texts, flags, a name list and the elements of a skill set.
struct skillHubBody {
  // Keys are stored in lower case, whatever case the request used, so lookups must use names such
  // as `sessionid` and not `sessionId`.
  std::map<std::string, std::string> text;
  std::map<std::string, bool> flag;
  std::vector<std::string> names;
  // Filled from a `skills` list; the elements are read with the fields of a single install.
  std::vector<skillHubBody> skills;
  // Gives an empty string for a missing key, so callers can't tell an absent field, a null one and
  // an empty one apart. They test for empty and apply their default.
  std::string Text(const std::string& key) const {
    auto it = text.find(key);
    return it == text.end() ? std::string() : it->second;
  }
  // A missing flag reads as false, the same as an explicit false.
  bool Flag(const std::string& key) const {
    auto it = flag.find(key);
    return it != flag.end() && it->second;
  }
};

// The JSON shape a field must have, and with it the member of the body the value lands in. A new
// kind needs its own case in ReadSkillHubObject.
enum class skillHubField { kText, kFlag, kNames, kSkills };
using skillHubFields = std::map<std::string, skillHubField>;

// Fields of one install, used both for the body of `install` and for the elements of a skill set.
// Keys must be lower case here, because the reader lowers the request's key before it looks it up.
const skillHubFields& InstallFields() {
  // Built once on first use and shared by later requests, which is why it is handed out as a const
  // reference.
  static const skillHubFields f = {
      {"market", skillHubField::kText},    {"id", skillHubField::kText},
      {"version", skillHubField::kText},   {"scope", skillHubField::kText},
      {"targetdir", skillHubField::kText}, {"workdir", skillHubField::kText},
      {"sessionid", skillHubField::kText}, {"overwrite", skillHubField::kFlag},
      {"activate", skillHubField::kFlag}};
  return f;
}

// Keys match without regard to case; a key the format does not define is refused.
Status ReadSkillHubObject(const ordered_json& doc, const skillHubFields& fields,
                          skillHubBody& out) {
  // This also covers the elements of a `skills` list, so a bare string in that list is refused
  // with the same message.
  if (!doc.is_object()) return Fail("the body must be an object");
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // The lowered key is used for lookup and storage, while error messages quote the key as the
    // client wrote it. `ID` and `id` in one body share a slot, and the later non-null value wins.
    std::string key = ToLowerASCII(it.key());
    auto f = fields.find(key);
    if (f == fields.end()) return Fail(Sprintf("unknown field %q", it.key()));
    const ordered_json& v = it.value();
    // A null counts as not sent. The check comes after the field lookup, so an unknown key is
    // refused even when its value is null.
    if (v.is_null()) continue;
    switch (f->second) {
      case skillHubField::kText:
        if (!v.is_string()) return Fail(Sprintf("field %q must be a string", it.key()));
        out.text[key] = v.get<std::string>();
        break;
      case skillHubField::kFlag:
        if (!v.is_boolean()) return Fail(Sprintf("field %q must be a boolean", it.key()));
        out.flag[key] = v.get<bool>();
        break;
      case skillHubField::kNames:
        if (!v.is_array()) return Fail(Sprintf("field %q must be a list", it.key()));
        // Clearing first makes a second spelling of the key replace the earlier list instead of
        // adding to it.
        out.names.clear();
        for (const auto& n : v) {
          if (!n.is_string()) return Fail(Sprintf("field %q must hold strings", it.key()));
          out.names.push_back(n.get<std::string>());
        }
        break;
      case skillHubField::kSkills:
        if (!v.is_array()) return Fail(Sprintf("field %q must be a list", it.key()));
        out.skills.clear();
        for (const auto& e : v) {
          skillHubBody element;
          // The nesting stops after one level: InstallFields has no field of kind kSkills, so an
          // element with its own `skills` key fails as an unknown field.
          QUARN_TRY(ReadSkillHubObject(e, InstallFields(), element));
          out.skills.push_back(std::move(element));
        }
        break;
    }
  }
  return Ok();
}

// Parses the body and reads it against the caller's field table. Parser errors are returned as
// they come, while errors about shape or unknown fields are wrapped by InvalidJSONError. A
// half-filled body is dropped on failure, so callers see either a complete one or an error.
Result<skillHubBody> DecodeSkillHubJSON(const Request& r, const skillHubFields& fields) {
  // A body beyond the limit is cut, not refused by size; a document that continues past the cut
  // normally fails to parse as incomplete.
  auto doc = ParseJSON(std::string_view(r.body).substr(0, kSkillHubBodyLimit));
  if (!doc) return Fail(doc.error());
  skillHubBody body;
  if (Status st = ReadSkillHubObject(*doc, fields, body); !st) {
    return Fail(InvalidJSONError(st.error()));
  }
  return body;
}

// Chooses the status by searching the message for fixed phrases, because the errors arrive here as
// text. The first match wins, so the order counts when a message holds several phrases. Without a
// match the answer is 400. Rewording one of these messages where it is produced changes the status
// clients get.
void WriteSkillHubError(ResponseWriter& w, std::string_view message) {
  int status = 400;
  if (message.find("not in allowedWorkDirs") != std::string_view::npos ||
      message.find("overrides are disabled") != std::string_view::npos) {
    status = 403;
  } else if (message.find("not found") != std::string_view::npos) {
    status = 404;
  } else if (message.find("failed to refresh session") != std::string_view::npos) {
    status = 500;
  }
  writeJSONError(w, status, message);
}

// Takes the fallback when no market was requested, then checks the outcome against the two known
// names. The fallback is checked too, so a configured default outside these two is refused as
// well. The comparison is exact, including case.
Result<std::string> SkillHubMarket(std::string_view requested, std::string_view fallback) {
  std::string market(requested.empty() ? fallback : requested);
  if (market != skillhub::kSkillHubMarket && market != skillhub::kClawHubMarket) {
    return Fail(Sprintf("unsupported marketplace %q", market));
  }
  return market;
}

// Splits `<market>/<id>` at the first slash, so the id may hold slashes itself: after the market,
// `a/b%20c` gives the id `a/b c`.
Result<std::pair<std::string, std::string>> ParseSkillHubPath(std::string_view rest) {
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 >= rest.size()) {
    return Fail("market and skill id are required");
  }
  // The empty fallback is never taken: leading slashes are gone, so the text before the first
  // slash has at least one character.
  std::string market = QUARN_TRY(SkillHubMarket(rest.substr(0, slash), ""));
  // Only the id is percent-decoded, and after the split, so an encoded slash in it can't move the
  // border between market and id.
  auto id = percentDecode(rest.substr(slash + 1));
  // Tested after decoding, so an id of just `%20` counts as blank. The id is returned untrimmed.
  if (!id || TrimSpace(*id).empty()) return Fail("invalid skill id");
  return std::make_pair(market, *id);
}

// Reads a query parameter as an integer above 0. An empty value gives the fallback, but a present
// and unusable one is an error rather than a silent default.
Result<int> SkillHubQueryInt(const Request& r, const std::string& key, int fallback) {
  std::string v = queryValueOr(r, key);
  if (v.empty()) return fallback;
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character it can't use, so the end check is what refuses
  // `12abc`. Overflow shows up in `ec`, and `0` and `-3` fail the last test. A leading `+` is
  // refused too, since from_chars does not accept it.
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0) {
    return Fail(Sprintf("%s must be a positive integer", key));
  }
  return n;
}

// What a route needs after the request's directory is resolved: the service built for that
// directory, the runtime defaults it was built from, and the directory itself.
struct skillHubRequestService {
  std::shared_ptr<skillhub::Service> service;
  SkillHubRuntimeInfo defaults;
  std::string workDir;
};

// Resolves the directory before building the service, so a refused session or directory ends the
// request here. The service is built anew per call from the current settings. The defaults are
// returned along with it so that the route works with the same values the service got.
Result<skillHubRequestService> SkillHubServiceForRequest(openaiapi::Server& server,
                                                         const std::string& session_id,
                                                         const std::string& work_dir) {
  skillHubRequestService out;
  out.defaults = server.SkillHubRuntime();
  out.workDir = QUARN_TRY(server.ResolveSkillHubWorkDir(session_id, work_dir));
  skillhub::ClientList clients = skillhub::ClientsForSettings(server.SettingsSkillHub());
  out.service = skillhub::NewServiceForWorkDir(out.defaults.GlobalSkillsDir, out.workDir,
                                               out.defaults.OfficialHandles, clients);
  return out;
}

ordered_json SessionJSON(const SkillHubSessionState& s) {
  ordered_json j;
  to_json(j, s);
  return j;
}

// The unqualified to_json call is resolved by argument-dependent lookup, so a type needs its
// overload in its own namespace to be usable here.
template <class T>
ordered_json ToJSON(const T& v) {
  ordered_json j;
  to_json(j, v);
  return j;
}

// Reduces an installed skill's name to the part after the last slash for activation: `team/pdf`
// gives `pdf`, and a name without a slash is returned whole.
std::string LastPathElement(std::string_view name) {
  size_t slash = name.find_last_of('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// One request's routes. The object keeps references to the server, the writer and the request, so
// it must not outlive the handler call that creates it. Route methods return nothing: each writes
// its own response, error or not, and returns right after.
class skillHubRoutes {
 public:
  skillHubRoutes(openaiapi::Server& server, ResponseWriter& w, const Request& r)
      : server_(server), w_(w), r_(r), ctx_(r.ctx) {}

  // False when no route of the table serves the method and path.
  bool Dispatch(std::string_view rest) {
    // True means that a route ran and wrote a response, even an error. The comma expression calls
    // the void method first and then yields true. Names and prefixes added here must also go into
    // IsSkillHubName, or a wrong verb on them answers 404 instead of 405.
    const std::string& m = r_.method;
    if (m == "GET") {
      if (rest == "markets") return Markets(), true;
      if (rest == "categories") return Categories(), true;
      if (rest == "official") return Official(), true;
      if (rest == "search") return Search(), true;
      if (rest == "targets") return Targets(), true;
      if (rest == "installed") return Installed(), true;
      // The numbers skip the prefix: 7 for `skills/`, 9 for `showcase/`, 8 for `content/`. They
      // have to follow any change to the text beside them.
      if (rest.starts_with("skills/")) return Detail(rest.substr(7)), true;
      if (rest.starts_with("showcase/")) return Showcase(rest.substr(9)), true;
      if (rest.starts_with("content/")) return Content(rest.substr(8)), true;
    }
    if (m == "POST") {
      if (rest == "install") return Install(), true;
      if (rest == "activate") return Activate(), true;
      if (rest == "set-active") return SetActive(), true;
      if (rest == "skillset") return SkillSet(), true;
      if (rest == "uninstall") return Uninstall(), true;
    }
    return false;
  }

 private:
  std::string Q(std::string_view key) const { return queryValueOr(r_, key); }
  // Lets a route write `return Error(...)` in one statement; the status comes from the message.
  void Error(const quarn::Error& err) { WriteSkillHubError(w_, err.message()); }

  // For routes that name the session and directory in the query. POST routes take both from the
  // body and call SkillHubServiceForRequest themselves.
  Result<skillHubRequestService> Service() {
    return SkillHubServiceForRequest(server_, Q("sessionId"), Q("workDir"));
  }

  void Markets() {
    auto s = Service();
    if (!s) return Error(s.error());
    ordered_json list = ordered_json::array();
    for (const auto& info : s->service->Markets()) list.push_back(ToJSON(info));
    writeJSON(w_, 200, {{"markets", std::move(list)}});
  }

  void Categories() {
    auto s = Service();
    if (!s) return Error(s.error());
    auto market = SkillHubMarket(Q("market"), s->defaults.DefaultMarket);
    if (!market) return Error(market.error());
    auto cats = s->service->Categories(ctx_, *market);
    if (!cats) return Error(cats.error());
    // Starts as null and becomes an array only when there are categories, so an empty result is
    // sent as `null`. Markets, in contrast, sends `[]`.
    ordered_json list = nullptr;
    if (!cats->empty()) {
      list = ordered_json::array();
      for (const auto& c : *cats) list.push_back(ToJSON(c));
    }
    writeJSON(w_, 200, {{"categories", std::move(list)}});
  }

  void Official() {
    auto s = Service();
    if (!s) return Error(s.error());
    // The fallback is the fixed SkillHub market and not the configured default, so a request
    // without a market works whatever that default is.
    auto market = SkillHubMarket(Q("market"), skillhub::kSkillHubMarket);
    if (!market) return Error(market.error());
    if (*market != skillhub::kSkillHubMarket) {
      return writeJSONError(
          w_, 400,
          Sprintf("official recommendations are available only on the SkillHub market (%s)",
                  skillhub::kSkillHubConstants.site_url));
    }
    // Without parameters the answer is the first page of 20. The check sets no upper bound on
    // either number.
    auto limit = SkillHubQueryInt(r_, "limit", 20);
    if (!limit) return Error(limit.error());
    auto page = SkillHubQueryInt(r_, "page", 1);
    if (!page) return Error(page.error());
    auto result = s->service->Official(ctx_, {Q("q"), *limit, *page});
    if (!result) return Error(result.error());
    writeJSON(w_, 200, ToJSON(*result));
  }

  // Checks market, limit and page before the service is asked; the other parameters are passed on
  // as they came, empty ones included.
  void Search() {
    auto s = Service();
    if (!s) return Error(s.error());
    auto market = SkillHubMarket(Q("market"), s->defaults.DefaultMarket);
    if (!market) return Error(market.error());
    auto limit = SkillHubQueryInt(r_, "limit", 20);
    if (!limit) return Error(limit.error());
    auto page = SkillHubQueryInt(r_, "page", 1);
    if (!page) return Error(page.error());
    skillhub::SearchQuery q;
    q.Query = Q("q");
    q.Limit = *limit;
    q.Page = *page;
    q.Cursor = Q("cursor");
    q.Sort = Q("sort");
    q.Order = Q("order");
    q.Category = Q("category");
    auto result = s->service->Search(ctx_, *market, q);
    if (!result) return Error(result.error());
    writeJSON(w_, 200, ToJSON(*result));
  }

  // Serves `skills/<market>/<id>` and, with `/files` at the end, only the file list of the same
  // detail. Both forms make the same service call; the suffix changes just what is written. The
  // path is parsed before the service is built, so a malformed one fails without resolving a
  // directory.
  void Detail(std::string_view rest) {
    bool files_only = false;
    std::string_view path = rest;
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path.ends_with("/files")) {
      files_only = true;
      // Six characters, the length of `/files`; what remains is the plain market and id path.
      path.remove_suffix(6);
    }
    auto parsed = ParseSkillHubPath(path);
    if (!parsed) return Error(parsed.error());
    auto s = Service();
    if (!s) return Error(s.error());
    auto detail = s->service->Detail(ctx_, parsed->first, parsed->second);
    if (!detail) return Error(detail.error());
    ordered_json j = ToJSON(*detail);
    if (!files_only) return writeJSON(w_, 200, j);
    ordered_json files = ordered_json::array();
    for (const auto& f : detail->Files) files.push_back(ToJSON(f));
    writeJSON(w_, 200, {{"files", std::move(files)}});
  }

  // Lists the directories a skill can be installed to, as choices for `targetDir` and `scope` of
  // the install request. It needs no marketplace service and resolves the directory directly.
  void Targets() {
    std::string session(TrimSpace(Q("sessionId")));
    if (session.empty()) return writeJSONError(w_, 400, "sessionId is required");
    auto work_dir = server_.ResolveSkillHubWorkDir(session, Q("workDir"));
    if (!work_dir) return Error(work_dir.error());
    // Matched by position to the list from ProjectSkillDirs. A change of order or an insertion
    // there must be repeated here, or paths get the wrong label.
    static constexpr const char* kLabels[] = {"Quarn project skills", "Project skills",
                                              "Agents skills", "Generic project skills"};
    ordered_json targets = ordered_json::array();
    size_t i = 0;
    for (const auto& dir : skills::ProjectSkillDirs(*work_dir)) {
      targets.push_back(
          {{"path", dir}, {"scope", "project"}, {"label", i < 4 ? kLabels[i] : "Project skills"}});
      ++i;
    }
    // The global entry is left out when no global directory is configured.
    std::string global = server_.SkillHubRuntime().GlobalSkillsDir;
    if (!global.empty()) {
      targets.push_back({{"path", global}, {"scope", "global"}, {"label", "Global skills"}});
    }
    writeJSON(w_, 200, {{"sessionId", session}, {"workDir", *work_dir}, {"targets", targets}});
  }

  // Lists skills from an index of the global and project directories, so no marketplace client is
  // built. The session is inspected against the resolved directory rather than the raw parameter.
  // If that fails, the error is sent instead of the list already gathered.
  void Installed() {
    auto work_dir = server_.ResolveSkillHubWorkDir(Q("sessionId"), Q("workDir"));
    if (!work_dir) return Error(work_dir.error());
    auto index = skillhub::NewLocalIndex(server_.SkillHubRuntime().GlobalSkillsDir,
                                         skills::ProjectSkillDirs(*work_dir));
    if (!index) return Error(index.error());
    ordered_json list = ordered_json::array();
    for (const auto& st : index->List()) list.push_back(ToJSON(st));
    auto session = server_.InspectSkillHubSession(Q("sessionId"), *work_dir);
    if (!session) return Error(session.error());
    writeJSON(w_, 200,
              {{"installed", std::move(list)},
               {"workDir", *work_dir},
               {"session", SessionJSON(*session)}});
  }

  // Checks the whole request before anything is installed, then refreshes the session in either
  // case, activating the skill only on request.
  void Install() {
    auto body = DecodeSkillHubJSON(r_, InstallFields());
    if (!body) return Error(body.error());
    SkillHubRuntimeInfo defaults = server_.SkillHubRuntime();
    auto market = SkillHubMarket(body->Text("market"), defaults.DefaultMarket);
    if (!market) return Error(market.error());
    std::string session = body->Text("sessionid");
    // TrimSpace serves only the test for blank input here; session, id and target directory are
    // passed on as sent.
    if (TrimSpace(session).empty()) {
      return writeJSONError(w_, 400, "sessionId is required for installation");
    }
    if (TrimSpace(body->Text("id")).empty()) {
      return writeJSONError(w_, 400, "skill id is required");
    }
    if (TrimSpace(body->Text("targetdir")).empty()) {
      return writeJSONError(w_, 400, "targetDir is required for installation");
    }
    std::string scope = body->Text("scope");
    // The configured default goes through the same check below as a scope sent by the client.
    if (scope.empty()) scope = defaults.DefaultScope;
    if (scope != "project" && scope != "global") {
      return writeJSONError(w_, 400, "scope must be project or global");
    }
    auto s = SkillHubServiceForRequest(server_, session, body->Text("workdir"));
    if (!s) return Error(s.error());
    skillhub::InstallRequest req{*market, body->Text("id"),        body->Text("version"),
                                 scope,   body->Text("targetdir"), body->Flag("overwrite")};
    auto result = s->service->Install(ctx_, req);
    if (!result) return Error(result.error());
    bool activate = body->Flag("activate");
    // An empty name asks for a refresh without activating a skill. With `activate` set, the last
    // element of the installed name is passed.
    auto state = server_.RefreshSkillHubSession(session, body->Text("workdir"),
                                                activate ? LastPathElement(result->Name) : "");
    if (!state) {
      // The skill is already installed at this point and is not rolled back, which the message
      // tells the client. Its wording also matters to WriteSkillHubError, which looks for `failed
      // to refresh session` to answer 500.
      return WriteSkillHubError(
          w_, "installed, but failed to refresh session: " + state.error().message());
    }
    writeJSON(
        w_, 200,
        {{"install", ToJSON(*result)}, {"activated", activate}, {"session", SessionJSON(*state)}});
  }

  // Installs several skills into one target directory and then refreshes the session once for the
  // whole set.
  void SkillSet() {
    static const skillHubFields fields = {
        {"skills", skillHubField::kSkills},  {"scope", skillHubField::kText},
        {"targetdir", skillHubField::kText}, {"workdir", skillHubField::kText},
        {"sessionid", skillHubField::kText}, {"activate", skillHubField::kFlag}};
    auto body = DecodeSkillHubJSON(r_, fields);
    if (!body) return Error(body.error());
    if (body->skills.empty()) return writeJSONError(w_, 400, "skillset must contain skills");
    std::string session = body->Text("sessionid");
    std::string target = body->Text("targetdir");
    if (TrimSpace(session).empty() || TrimSpace(target).empty()) {
      return writeJSONError(w_, 400, "sessionId and targetDir are required for installation");
    }
    auto s = SkillHubServiceForRequest(server_, session, body->Text("workdir"));
    if (!s) return Error(s.error());
    // The requests are built in full before the first install, so an unsupported market in a late
    // element refuses the set while nothing has been installed.
    std::vector<skillhub::InstallRequest> requests;
    for (const auto& e : body->skills) {
      auto market = SkillHubMarket(e.Text("market"), s->defaults.DefaultMarket);
      if (!market) return Error(market.error());
      // The element's own scope comes first, then that of the body, then the configured default.
      // With `global` on the body and `project` on one element, that element alone is installed as
      // `project`.
      std::string scope = e.Text("scope");
      if (scope.empty()) scope = body->Text("scope");
      if (scope.empty()) scope = s->defaults.DefaultScope;
      // The target directory is that of the body. An element may carry `targetdir`, `workdir`,
      // `sessionid` or `activate`, since it shares the install fields, but those values are not
      // used.
      requests.push_back(
          {*market, e.Text("id"), e.Text("version"), scope, target, e.Flag("overwrite")});
    }
    auto outcome = s->service->InstallSkillSet(ctx_, requests);
    if (outcome.error) return Error(*outcome.error);
    // A placeholder, because the result needs a value when declared; both branches below replace
    // it.
    Result<SkillHubSessionState> state = Fail("no session state");
    if (body->Flag("activate")) {
      std::vector<std::string> names;
      for (const auto& res : outcome.results) names.push_back(LastPathElement(res.Name));
      state = server_.RefreshSkillHubSessionMany(session, body->Text("workdir"), names);
    } else {
      state = server_.RefreshSkillHubSession(session, body->Text("workdir"), "");
    }
    if (!state) return Error(state.error());
    ordered_json installs = ordered_json::array();
    for (const auto& res : outcome.results) installs.push_back(ToJSON(res));
    writeJSON(w_, 200, {{"installs", std::move(installs)}, {"session", SessionJSON(*state)}});
  }

  // Finds the skill's name, removes the skill, then deactivates that name in the session. The
  // market must be given, with no fallback to the default, so a removal doesn't depend on
  // configuration.
  void Uninstall() {
    static const skillHubFields fields = {{"market", skillHubField::kText},
                                          {"id", skillHubField::kText},
                                          {"scope", skillHubField::kText},
                                          {"workdir", skillHubField::kText},
                                          {"sessionid", skillHubField::kText}};
    auto body = DecodeSkillHubJSON(r_, fields);
    if (!body) return Error(body.error());
    if (body->Text("market").empty() || TrimSpace(body->Text("id")).empty()) {
      return writeJSONError(w_, 400, "market and skill id are required");
    }
    auto s = SkillHubServiceForRequest(server_, body->Text("sessionid"), body->Text("workdir"));
    if (!s) return Error(s.error());
    // The skill's name, read before its directory goes: a session that still counted it as
    // active could not be refreshed afterwards.
    std::string name;
    // Finding the name is optional: if the index can't be built or has no such entry, the name
    // stays empty and the uninstall goes on.
    if (auto index = skillhub::NewLocalIndex(s->defaults.GlobalSkillsDir,
                                             skills::ProjectSkillDirs(s->workDir))) {
      if (auto entry = index->State(body->Text("market"), TrimSpace(body->Text("id")))) {
        name = entry->Name;
      }
    }
    if (Status st =
            s->service->Uninstall(body->Text("market"), body->Text("id"), body->Text("scope"));
        !st) {
      return Error(st.error());
    }
    // Runs only after a successful uninstall. If this step fails the client gets the error,
    // although the skill is already gone.
    auto state =
        server_.DeactivateSkillHubSkill(body->Text("sessionid"), body->Text("workdir"), name);
    if (!state) return Error(state.error());
    writeJSON(w_, 200, {{"uninstalled", true}, {"session", SessionJSON(*state)}});
  }

  // Activates a skill by refreshing the session with its name, without a marketplace service. The
  // name is passed on as sent, unlike in Install, which reduces it to its last path element.
  void Activate() {
    static const skillHubFields fields = {{"name", skillHubField::kText},
                                          {"workdir", skillHubField::kText},
                                          {"sessionid", skillHubField::kText}};
    auto body = DecodeSkillHubJSON(r_, fields);
    if (!body) return Error(body.error());
    if (TrimSpace(body->Text("name")).empty()) {
      return writeJSONError(w_, 400, "skill name is required");
    }
    auto state = server_.RefreshSkillHubSession(body->Text("sessionid"), body->Text("workdir"),
                                                body->Text("name"));
    if (!state) return Error(state.error());
    writeJSON(w_, 200, {{"activated", true}, {"session", SessionJSON(*state)}});
  }

  void SetActive() {
    static const skillHubFields fields = {{"names", skillHubField::kNames},
                                          {"workdir", skillHubField::kText},
                                          {"sessionid", skillHubField::kText}};
    auto body = DecodeSkillHubJSON(r_, fields);
    if (!body) return Error(body.error());
    // An absent or null `names` reaches the server as an empty list, the same as an explicit `[]`.
    // Order and duplicates are kept.
    auto state = server_.SetActiveSkillsForSession(body->Text("sessionid"), body->Text("workdir"),
                                                   body->names);
    if (!state) return Error(state.error());
    writeJSON(w_, 200, {{"session", SessionJSON(*state)}});
  }

  // `kind` is the rest of the path and goes to the service unchecked. The limit is fixed at 20 and
  // query paging is not read.
  void Showcase(std::string_view kind) {
    auto s = Service();
    if (!s) return Error(s.error());
    auto market = SkillHubMarket(Q("market"), s->defaults.DefaultMarket);
    if (!market) return Error(market.error());
    skillhub::SearchQuery q;
    q.Limit = 20;
    auto result = s->service->Showcase(ctx_, *market, kind, q);
    if (!result) return Error(result.error());
    writeJSON(w_, 200, ToJSON(*result));
  }

  // Gives the text of one file of a skill. Market and id come from the URL path, while the file's
  // own path is the `path` parameter, whose slashes thus can't be mistaken for part of the id.
  void Content(std::string_view rest) {
    auto parsed = ParseSkillHubPath(rest);
    if (!parsed) return Error(parsed.error());
    std::string path = Q("path");
    if (path.empty()) return writeJSONError(w_, 400, "path is required");
    auto s = Service();
    if (!s) return Error(s.error());
    auto text = s->service->FileContent(ctx_, parsed->first, parsed->second, Q("version"), path);
    if (!text) return Error(text.error());
    writeJSON(w_, 200, {{"content", *text}});
  }

  openaiapi::Server& server_;
  ResponseWriter& w_;
  const Request& r_;
  Context ctx_;
};

// Knows the route names without regard to the verb, so that the handler can tell a wrong verb from
// an unknown name.
bool IsSkillHubName(std::string_view rest) {
  for (std::string_view name :
       {"markets", "categories", "official", "search", "targets", "installed", "install",
        "activate", "set-active", "skillset", "uninstall"}) {
    if (rest == name) return true;
  }
  return rest.starts_with("skills/") || rest.starts_with("showcase/") ||
         rest.starts_with("content/");
}

}  // namespace

// The returned handler shares ownership of the context, which therefore lives as long as the
// handler does. The server is tested on each request, not when the handler is made.
httpserver::Handler handleSkillHub(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    if (!ctx->server) return writeJSONError(w, 503, "API server not ready");
    std::string_view rest = r.path;
    if (rest.starts_with(kSkillHubPrefix)) rest.remove_prefix(kSkillHubPrefix.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    skillHubRoutes routes(*ctx->server, w, r);
    // After a failed dispatch the name decides: `DELETE` on `markets` or `GET` on `install` gives
    // 405, an unknown name or an empty rest gives 404.
    if (routes.Dispatch(rest)) return;
    if (IsSkillHubName(rest)) return w.WriteHeader(405);
    writeJSONError(w, 404, "SkillHub endpoint not found");
  };
}

}  // namespace quarn::serve::manage
