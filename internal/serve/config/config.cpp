/*
 * Turns the serve settings record into JSON, lays it over what a user wrote by hand, and moves it
 * between serve.json files and memory. A load starts from the defaults, decodes the global file
 * and then the project file over them, normalises, and puts back gated project values that the
 * trust record does not vouch for. A save goes the other way: a normalised copy becomes the
 * canonical flat document, which is merged into the existing file so that members outside the key
 * model survive. Command-line options are laid on a loaded record with applyOverrides and must be
 * taken off again with stripRunOverrides before that record is saved. The functions share no
 * mutable state; the one static is the key model, built on first use.
 */
#include "internal/serve/config/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "internal/config/settings_files.hpp"
#include "internal/config/trust.hpp"
#include "internal/platform/platform.hpp"
#include "internal/serve/config/project_trust.hpp"
#include "internal/util/files.hpp"
#include "internal/util/id.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::config {

namespace {

// Starts from an explicit array so that an empty list is written as [] and not as null.
ordered_json StringList(const std::vector<std::string>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Keeps two states apart: an unset list becomes null, a list that is set but empty becomes [].
ordered_json OptionalList(const std::optional<std::vector<std::string>>& list) {
  return list ? StringList(*list) : ordered_json(nullptr);
}

// Leaves an empty string out of the document altogether. In a save this also clears the old value:
// a modelled key that is absent from the canonical form is dropped from the file by Lay.
void PutIfSet(ordered_json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.API = openaiapi::config::DefaultConfig();
  // Zero means "not set" to normalize, which then takes the agent section's limit. Any default of
  // 1 or more would be kept and the agent's limit would never reach the API section.
  c.API.backgroundRunMaxSeconds = 0;
  return c;
}

std::string ConfigPath() { return JoinPath(platform::ConfigDir(), "serve.json"); }

std::string ProjectConfigPath() { return quarn::config::ProjectPathFor(".", {"serve.json"}); }

// The order matters: the agent section must be settled before the background limit is taken from
// it, and autopilot must force its values before the feature flags are mirrored. Running it again
// on its own result changes nothing, which CanonicalJSON relies on when it normalises a record
// that was already normalised at load.
void normalize(Config& c) {
  APIConfig& a = c.API;
  if (a.listen.empty()) a.listen = std::string(openaiapi::config::kDefaultListen);
  if (a.defaultMode.empty()) a.defaultMode = "yolo";
  if (a.toolVisibility.mode.empty()) a.toolVisibility.mode = "content";
  if (a.toolVisibility.detail.empty()) a.toolVisibility.detail = "collapsed";
  if (a.systemPromptMode.empty()) a.systemPromptMode = "append";
  if (a.defaultThinkingLevel.empty()) a.defaultThinkingLevel = "medium";
  // Zero and negative values both count as unset, so 0 or -5 becomes 1800; neither can be used to
  // ask for no timeout.
  if (a.requestTimeoutSeconds < 1) a.requestTimeoutSeconds = 1800;
  if (c.WebUI.Dir.empty()) c.WebUI.Dir = "ui/dist";
  // MaxTurns stands for the whole section: at 0 every other agent value is reset to its default as
  // well, even one that was set. A record that fills in agent values must therefore carry a
  // non-zero MaxTurns.
  if (c.Agent.MaxTurns == 0) c.Agent = channels::AgentConfig{};
  // Fills the limit only while it is below 1. Once filled, the value counts as set, and a later
  // change of the agent's limit no longer moves it through this line.
  if (a.backgroundRunMaxSeconds < 1) a.backgroundRunMaxSeconds = c.Agent.BackgroundRunMaxSecs;
  // Autopilot overrules explicit settings: a mode, sandbox or sub-agent choice made elsewhere is
  // overwritten on every pass while the switch is on.
  if (c.AutopilotMode) {
    a.defaultMode = "yolo";
    a.sandbox.enabled = false;
    a.enableSubAgents = true;
  }
  // The sections' switches are the source here and the flags the copy, so a flag changed alone is
  // overwritten. Features.openaiAPI has no section switch behind it and is left as it is.
  c.Features.webUI = c.WebUI.Enabled;
  c.Features.wechat = c.Channels.Wechat.Enabled;
  c.Features.feishu = c.Channels.Feishu.Enabled;
  c.Features.multiAgent = a.enableSubAgents;
  c.Features.cron = c.Cron.Enabled;
  c.Features.memory = c.Memory.Enabled;
}

// The reverse of the mirroring in normalize. After changing flags at run time, call this before
// the next normalize or CanonicalJSON, since both would otherwise restore the flags from the old
// section switches.
void applyRuntimeFeatures(Config& c) {
  c.WebUI.Enabled = c.Features.webUI;
  c.Channels.Wechat.Enabled = c.Features.wechat;
  c.Channels.Feishu.Enabled = c.Features.feishu;
  c.API.enableSubAgents = c.Features.multiAgent;
  c.Cron.Enabled = c.Features.cron;
  c.Memory.Enabled = c.Features.memory;
}

// Works on a copy, so the caller's record keeps its empty and derived values as they were. Members
// come out in the order they are added here, because ordered_json keeps insertion order.
ordered_json CanonicalJSON(const Config& given) {
  Config c = given;
  normalize(c);
  const APIConfig& a = c.API;
  ordered_json doc = ordered_json::object();
  PutIfSet(doc, "listen", a.listen);
  PutIfSet(doc, "provider", a.provider);
  PutIfSet(doc, "model", a.model);
  PutIfSet(doc, "mode", a.defaultMode);
  // Folds two fields into one key: with defaultWorkDir empty and workingDir "/srv/a", the document
  // says defaultWorkDir "/srv/a". The nested workingDir key is not written.
  PutIfSet(doc, "defaultWorkDir", a.defaultWorkDir.empty() ? a.workingDir : a.defaultWorkDir);
  ordered_json auth = {{"enabled", a.auth.enabled}};
  if (!a.auth.tokens.empty()) auth["tokens"] = StringList(a.auth.tokens);
  doc["auth"] = std::move(auth);
  // Six flags are read from the switches they mirror, which normalize has just made equal;
  // openaiAPI comes from Features, its only home.
  doc["features"] = {{"webUI", c.WebUI.Enabled},
                     {"openaiAPI", c.Features.openaiAPI},
                     {"wechat", c.Channels.Wechat.Enabled},
                     {"feishu", c.Channels.Feishu.Enabled},
                     {"multiAgent", a.enableSubAgents},
                     {"cron", c.Cron.Enabled},
                     {"memory", c.Memory.Enabled}};
  ordered_json sandbox = {{"enabled", a.sandbox.enabled}};
  PutIfSet(sandbox, "level", a.sandbox.level);
  doc["sandbox"] = std::move(sandbox);
  // An unset list is left out here, while a list set to empty is written as []. The security
  // section's list below is written in both cases, with null for unset.
  if (a.allowedWorkDirs) doc["allowedWorkDirs"] = StringList(*a.allowedWorkDirs);
  ordered_json wechat = {{"enabled", c.Channels.Wechat.Enabled}};
  PutIfSet(wechat, "credPath", c.Channels.Wechat.CredPath);
  PutIfSet(wechat, "workDir", c.Channels.Wechat.WorkDir);
  wechat["autoTyping"] = c.Channels.Wechat.AutoTyping;
  if (!c.Channels.Wechat.AllowedUsers.empty()) {
    wechat["allowedUsers"] = StringList(c.Channels.Wechat.AllowedUsers);
  }
  PutIfSet(wechat, "ilinkBaseUrl", c.Channels.Wechat.IlinkBaseURL);
  PutIfSet(wechat, "cdnBaseUrl", c.Channels.Wechat.CdnBaseURL);
  ordered_json feishu = {{"enabled", c.Channels.Feishu.Enabled}};
  PutIfSet(feishu, "appId", c.Channels.Feishu.AppID);
  PutIfSet(feishu, "appSecret", c.Channels.Feishu.AppSecret);
  PutIfSet(feishu, "workDir", c.Channels.Feishu.WorkDir);
  if (!c.Channels.Feishu.AllowedUsers.empty()) {
    feishu["allowedUsers"] = StringList(c.Channels.Feishu.AllowedUsers);
  }
  if (!c.Channels.Feishu.AllowedChats.empty()) {
    feishu["allowedChats"] = StringList(c.Channels.Feishu.AllowedChats);
  }
  PutIfSet(feishu, "domain", c.Channels.Feishu.Domain);
  doc["channels"] = {{"artifact", c.Channels.Artifact},
                     {"sandbox", c.Channels.Sandbox},
                     {"wechat", std::move(wechat)},
                     {"feishu", feishu}};
  doc["session"] = {{"idleTimeoutSeconds", a.session.idleTimeoutSeconds},
                    {"maxSessions", a.session.maxSessions}};
  doc["toolVisibility"] = {{"mode", a.toolVisibility.mode}, {"detail", a.toolVisibility.detail}};
  PutIfSet(doc, "thinking", a.defaultThinkingLevel);
  PutIfSet(doc, "systemPromptMode", a.systemPromptMode);
  doc["requestTimeoutSeconds"] = a.requestTimeoutSeconds;
  doc["maxConcurrentRequests"] = a.maxConcurrentRequests;
  doc["webSearch"] = a.enableWebSearch;
  doc["browser"] = a.enableBrowser;
  doc["artifact"] = a.enableArtifact;
  doc["a2aMaster"] = a.enableA2AMaster;
  const channels::AgentConfig& g = c.Agent;
  doc["agent"] = {{"maxTurns", g.MaxTurns},
                  {"budgetPressure", g.BudgetPressure},
                  {"contextPressure", g.ContextPressure},
                  {"budgetPressureThreshold", g.BudgetPressureThreshold},
                  {"contextPressureThreshold", g.ContextPressureThreshold},
                  {"runStaleTimeoutSeconds", g.RunStaleTimeoutSecs},
                  {"runMaxDurationSeconds", g.RunMaxDurationSecs},
                  {"backgroundRunMaxSeconds", g.BackgroundRunMaxSecs}};
  ordered_json webui = {{"enabled", c.WebUI.Enabled}};
  PutIfSet(webui, "dir", c.WebUI.Dir);
  doc["webUI"] = std::move(webui);
  // Written only when on. Since the key is modelled, turning autopilot off removes an earlier
  // "autopilotMode": true from the file at the next save.
  if (c.AutopilotMode) doc["autopilotMode"] = true;
  doc["cron"] = {{"enabled", c.Cron.Enabled}, {"interval", c.Cron.Interval}};
  ordered_json memory = {{"enabled", c.Memory.Enabled}};
  PutIfSet(memory, "path", c.Memory.Path);
  doc["memory"] = std::move(memory);
  doc["security"] = {{"smartApprovals", c.Security.SmartApprovals},
                     {"allowedWorkDirs", OptionalList(c.Security.AllowedWorkDirs)}};
  ordered_json hooks = ordered_json::object();
  PutIfSet(hooks, "preToolCall", c.Hooks.PreToolCall);
  PutIfSet(hooks, "postToolCall", c.Hooks.PostToolCall);
  doc["hooks"] = std::move(hooks);
  // The API settings that the flat keys do not reach, so that a program write keeps them.
  ordered_json api = ordered_json::object();
  if (a.enableDelegate) api["enableDelegate"] = true;
  if (a.enableWorkflows) api["enableWorkflows"] = true;
  // Written only when it differs from the agent's limit. With an agent limit of 3600, an unset API
  // limit has become 3600 and stays out of the file, so it goes on following the agent section at
  // the next load; an API limit of 600 is written.
  if (a.backgroundRunMaxSeconds != g.BackgroundRunMaxSecs) {
    api["backgroundRunMaxSeconds"] = a.backgroundRunMaxSeconds;
  }
  if (!a.logLevel.empty() && a.logLevel != "info") api["logLevel"] = a.logLevel;
  // The default is exactly one origin, "*". An empty list is not the default, so it is written out
  // even with CORS off.
  bool default_origins = a.cors.allowOrigins.size() == 1 && a.cors.allowOrigins[0] == "*";
  if (a.cors.enabled || !default_origins) {
    api["cors"] = {{"enabled", a.cors.enabled}, {"allowOrigins", StringList(a.cors.allowOrigins)}};
  }
  // Without such settings the canonical form has no "api" member, and Lay then reduces an "api"
  // section in the file to the members the model does not know.
  if (!api.empty()) doc["api"] = std::move(api);
  return doc;
}

std::string MarshalJSON(const Config& cfg) { return WriteJSON(CanonicalJSON(cfg), kIndentedJSON); }

// ---- laying the canonical form over a hand-written document ----

namespace {

// The keys a record section models, in both shapes, lower-cased, with the model of each
// key that is itself a section.
struct KeyModel {
  // Must be lower case, because lookups lower the document's key first. An entry with a capital
  // would never match, and Lay would keep the file's old member as one that is not modelled.
  std::set<std::string> keys;
  // Every key here must also be in `keys`: Lay checks `keys` first and would otherwise copy the
  // file's section unchanged. The models pointed to are not owned and must outlive this one.
  std::map<std::string, const KeyModel*> sections;
};

// Describes which members a save may replace or remove. A new setting needs its key added here in
// each spelling the file may use; otherwise the old spelling stays in the file beside the new
// canonical value. The section models are static because the returned model holds pointers to
// them.
const KeyModel& TopModel() {
  static const KeyModel model = [] {
    static const KeyModel auth{{"enabled", "tokens"}, {}};
    static const KeyModel sandbox{{"enabled", "level"}, {}};
    static const KeyModel session{{"idletimeoutseconds", "maxsessions"}, {}};
    static const KeyModel visibility{{"mode", "detail"}, {}};
    static const KeyModel cors{{"enabled", "alloworigins"}, {}};
    static const KeyModel features{
        {"webui", "openaiapi", "wechat", "feishu", "multiagent", "cron", "memory"}, {}};
    static const KeyModel wechat{{"enabled", "credpath", "cred_path", "workdir", "work_dir",
                                  "autotyping", "auto_typing", "allowedusers", "allowed_users",
                                  "ilinkbaseurl", "ilink_base_url", "cdnbaseurl", "cdn_base_url"},
                                 {}};
    static const KeyModel feishu{
        {"enabled", "appid", "app_id", "appsecret", "app_secret", "workdir", "work_dir",
         "allowedusers", "allowed_users", "allowedchats", "allowed_chats", "domain"},
        {}};
    // "sandbox" is a plain switch at this level, so it has no section model, unlike the top-level
    // "sandbox" object.
    static const KeyModel channels{{"artifact", "sandbox", "wechat", "feishu"},
                                   {{"wechat", &wechat}, {"feishu", &feishu}}};
    static const KeyModel webui{{"enabled", "dir"}, {}};
    static const KeyModel cron{{"enabled", "interval"}, {}};
    static const KeyModel memory{{"enabled", "path"}, {}};
    static const KeyModel security{
        {"smartapprovals", "smart_approvals", "allowedworkdirs", "allowed_work_dirs"}, {}};
    static const KeyModel hooks{{"pretoolcall", "pre_tool_call", "posttoolcall", "post_tool_call"},
                                {}};
    static const KeyModel agent{
        {"maxturns", "max_turns", "budgetpressure", "budget_pressure", "contextpressure",
         "context_pressure", "budgetpressurethreshold", "budget_pressure_threshold",
         "contextpressurethreshold", "context_pressure_threshold", "runstaletimeoutseconds",
         "run_stale_timeout_secs", "runmaxdurationseconds", "run_max_duration_secs",
         "backgroundrunmaxseconds", "background_run_max_secs"},
        {}};
    // Lists the whole nested API shape, although CanonicalJSON writes only a few of these keys
    // under "api". The rest are listed so that a save removes them: "api": {"listen": ...} goes,
    // and the top-level "listen" takes its place.
    static const KeyModel api{{"listen",
                               "auth",
                               "defaultmode",
                               "defaultthinkinglevel",
                               "enablesubagents",
                               "enabledelegate",
                               "enableworkflows",
                               "enablewebsearch",
                               "enablebrowser",
                               "enableartifact",
                               "enablea2amaster",
                               "sandbox",
                               "allowedworkdirs",
                               "session",
                               "defaultworkdir",
                               "workingdir",
                               "cors",
                               "provider",
                               "model",
                               "toolvisibility",
                               "systempromptmode",
                               "requesttimeoutseconds",
                               "backgroundrunmaxseconds",
                               "maxconcurrentrequests",
                               "loglevel"},
                              {{"auth", &auth},
                               {"sandbox", &sandbox},
                               {"session", &session},
                               {"toolvisibility", &visibility},
                               {"cors", &cors}}};
    // "workdir" is modelled but never written by CanonicalJSON, which uses "defaultWorkDir"; a
    // file's "workDir" is therefore dropped on save and the canonical key carries the value.
    KeyModel top{{"listen",
                  "provider",
                  "model",
                  "mode",
                  "defaultworkdir",
                  "workdir",
                  "auth",
                  "features",
                  "sandbox",
                  "allowedworkdirs",
                  "channels",
                  "session",
                  "toolvisibility",
                  "thinking",
                  "systempromptmode",
                  "requesttimeoutseconds",
                  "maxconcurrentrequests",
                  "websearch",
                  "browser",
                  "artifact",
                  "a2amaster",
                  "agent",
                  "webui",
                  "autopilotmode",
                  "cron",
                  "memory",
                  "security",
                  "hooks",
                  "api"},
                 {{"auth", &auth},
                  {"features", &features},
                  {"sandbox", &sandbox},
                  {"channels", &channels},
                  {"session", &session},
                  {"toolvisibility", &visibility},
                  {"agent", &agent},
                  {"webui", &webui},
                  {"cron", &cron},
                  {"memory", &memory},
                  {"security", &security},
                  {"hooks", &hooks},
                  {"api", &api}}};
    return top;
  }();
  return model;
}

// Null means a plain value or an unknown key; the two are told apart through `keys`, not here.
const KeyModel* SectionModel(const KeyModel& model, const std::string& key) {
  auto it = model.sections.find(ToLowerASCII(key));
  return it == model.sections.end() ? nullptr : it->second;
}

// Compares by lower-casing ASCII letters, so "webUI" and "WEBUI" are one key, while "work_dir" and
// "workDir" stay different.
bool HasKeyFold(const ordered_json& obj, std::string_view key) {
  std::string lower = ToLowerASCII(key);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (ToLowerASCII(it.key()) == lower) return true;
  }
  return false;
}

// `canon` may be null: the canonical form leaves the section out.
ordered_json Lay(const ordered_json& file, const ordered_json* canon, const KeyModel& model) {
  // Canonical members go first, in canonical order and spelling; the file's leftovers follow in
  // their own order. For the file {"MODE": "x", "note": 1, "workDir": "/a"}, "mode" comes from the
  // canonical form, "note" is kept and "workDir" is dropped.
  ordered_json out = ordered_json::object();
  if (canon) {
    for (auto it = canon->begin(); it != canon->end(); ++it) {
      const KeyModel* sub = SectionModel(model, it.key());
      const ordered_json* mine = FindKeyFold(file, it.key());
      // Merges only when both sides hold an object for a modelled section, so that unknown members
      // inside it survive. In any other case, such as "auth": true in the file, the canonical
      // value replaces the file's.
      if (sub && mine && mine->is_object() && it.value().is_object()) {
        out[it.key()] = Lay(*mine, &it.value(), *sub);
      } else {
        out[it.key()] = it.value();
      }
    }
  }
  for (auto it = file.begin(); it != file.end(); ++it) {
    // Already placed, perhaps in another case: the canonical value must not be overwritten by the
    // file's old one.
    if (HasKeyFold(out, it.key())) continue;
    if (!model.keys.contains(ToLowerASCII(it.key()))) {
      out[it.key()] = it.value();  // not ours: kept as written
      continue;
    }
    // A modelled key that the canonical form left out. A plain value is dropped here, which is how
    // cleared settings and the other shape's spellings leave the file.
    const KeyModel* sub = SectionModel(model, it.key());
    if (sub && it.value().is_object()) {
      // With no canonical side, only unknown members remain: "api": {"listen": "x", "extra": 1}
      // becomes "api": {"extra": 1}. A section with nothing left is dropped rather than kept as
      // {}.
      ordered_json rest = Lay(it.value(), nullptr, *sub);
      if (!rest.empty()) out[it.key()] = std::move(rest);
    }
  }
  return out;
}

}  // namespace

// Looks at the top level only: {"foo": {"listen": "x"}} gives false, and so does an empty object.
bool NamesConfigKey(const ordered_json& doc) {
  if (!doc.is_object()) return false;
  const auto& keys = TopModel().keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (keys.contains(ToLowerASCII(it.key()))) return true;
  }
  return false;
}

ordered_json LayCanonicalOver(const ordered_json& file_doc, const Config& cfg) {
  ordered_json canon = CanonicalJSON(cfg);
  if (!file_doc.is_object()) return canon;
  return Lay(file_doc, &canon, TopModel());
}

// Writes every field, empty strings and false switches included, since a copy must be able to
// overwrite the defaults it is decoded onto. Feature flags come from Features and not from the
// section switches as in CanonicalJSON, so a record whose flags and switches differ is written
// with that difference. A field added to Config must be added here too, or clones lose it.
ordered_json NestedJSON(const Config& c) {
  const APIConfig& a = c.API;
  ordered_json api = {
      {"listen", a.listen},
      {"auth", {{"enabled", a.auth.enabled}, {"tokens", StringList(a.auth.tokens)}}},
      {"defaultMode", a.defaultMode},
      {"defaultThinkingLevel", a.defaultThinkingLevel},
      {"enableSubAgents", a.enableSubAgents},
      {"enableDelegate", a.enableDelegate},
      {"enableWorkflows", a.enableWorkflows},
      {"enableWebSearch", a.enableWebSearch},
      {"enableBrowser", a.enableBrowser},
      {"enableArtifact", a.enableArtifact},
      {"enableA2AMaster", a.enableA2AMaster},
      {"sandbox", {{"enabled", a.sandbox.enabled}, {"level", a.sandbox.level}}},
      {"allowedWorkDirs", OptionalList(a.allowedWorkDirs)},
      {"session",
       {{"idleTimeoutSeconds", a.session.idleTimeoutSeconds},
        {"maxSessions", a.session.maxSessions}}},
      {"defaultWorkDir", a.defaultWorkDir},
      {"workingDir", a.workingDir},
      {"cors", {{"enabled", a.cors.enabled}, {"allowOrigins", StringList(a.cors.allowOrigins)}}},
      {"provider", a.provider},
      {"model", a.model},
      {"toolVisibility", {{"mode", a.toolVisibility.mode}, {"detail", a.toolVisibility.detail}}},
      {"systemPromptMode", a.systemPromptMode},
      {"requestTimeoutSeconds", a.requestTimeoutSeconds},
      {"backgroundRunMaxSeconds", a.backgroundRunMaxSeconds},
      {"maxConcurrentRequests", a.maxConcurrentRequests},
      {"logLevel", a.logLevel}};
  const channels::AgentConfig& g = c.Agent;
  return {
      {"api", std::move(api)},
      {"features",
       {{"webUI", c.Features.webUI},
        {"openaiAPI", c.Features.openaiAPI},
        {"wechat", c.Features.wechat},
        {"feishu", c.Features.feishu},
        {"multiAgent", c.Features.multiAgent},
        {"cron", c.Features.cron},
        {"memory", c.Features.memory}}},
      {"channels",
       {{"artifact", c.Channels.Artifact},
        {"sandbox", c.Channels.Sandbox},
        {"wechat",
         {{"enabled", c.Channels.Wechat.Enabled},
          {"cred_path", c.Channels.Wechat.CredPath},
          {"work_dir", c.Channels.Wechat.WorkDir},
          {"auto_typing", c.Channels.Wechat.AutoTyping},
          {"allowed_users", StringList(c.Channels.Wechat.AllowedUsers)},
          {"ilink_base_url", c.Channels.Wechat.IlinkBaseURL},
          {"cdn_base_url", c.Channels.Wechat.CdnBaseURL}}},
        {"feishu",
         {{"enabled", c.Channels.Feishu.Enabled},
          {"app_id", c.Channels.Feishu.AppID},
          {"app_secret", c.Channels.Feishu.AppSecret},
          {"work_dir", c.Channels.Feishu.WorkDir},
          {"allowed_users", StringList(c.Channels.Feishu.AllowedUsers)},
          {"allowed_chats", StringList(c.Channels.Feishu.AllowedChats)},
          {"domain", c.Channels.Feishu.Domain}}}}},
      {"webUI", {{"enabled", c.WebUI.Enabled}, {"dir", c.WebUI.Dir}}},
      {"autopilotMode", c.AutopilotMode},
      {"cron", {{"enabled", c.Cron.Enabled}, {"interval", c.Cron.Interval}}},
      {"memory", {{"enabled", c.Memory.Enabled}, {"path", c.Memory.Path}}},
      {"security",
       {{"smart_approvals", c.Security.SmartApprovals},
        {"allowed_work_dirs", OptionalList(c.Security.AllowedWorkDirs)}}},
      {"hooks", {{"pre_tool_call", c.Hooks.PreToolCall}, {"post_tool_call", c.Hooks.PostToolCall}}},
      {"agent",
       {{"max_turns", g.MaxTurns},
        {"budget_pressure", g.BudgetPressure},
        {"context_pressure", g.ContextPressure},
        {"budget_pressure_threshold", g.BudgetPressureThreshold},
        {"context_pressure_threshold", g.ContextPressureThreshold},
        {"run_stale_timeout_secs", g.RunStaleTimeoutSecs},
        {"run_max_duration_secs", g.RunMaxDurationSecs},
        {"background_run_max_secs", g.BackgroundRunMaxSecs}}}};
}

Status DecodeNestedOnly(Config& cfg, const ordered_json& doc);

// A field missing from NestedJSON would come out with its default in the copy, because decoding
// starts from DefaultConfig. Callers must check for null even when they passed a record.
std::shared_ptr<Config> cloneServeConfig(const Config* cfg) {
  if (!cfg) return nullptr;
  auto copy = std::make_shared<Config>(DefaultConfig());
  if (!DecodeNestedOnly(*copy, NestedJSON(*cfg))) return nullptr;
  return copy;
}

Result<Config> LoadConfigFrom(const std::string& path) {
  Config cfg = DefaultConfig();
  auto text = ReadFile(path);
  if (!text) {
    // Returns before normalize, so the derived values are still open; the API background limit,
    // for one, is still 0.
    if (IsError(text.error(), kNotExist)) return cfg;
    return Fail(Errorf("read serve config %s: %w", path, text.error()));
  }
  if (Status st = DecodeConfigBytesInto(cfg, *text); !st) {
    return Fail(Errorf("parse serve config %s: %w", path, st.error()));
  }
  normalize(cfg);
  return cfg;
}

// The project file is decoded onto a copy of the global result, so keys it does not mention keep
// the global values. `below` stays untouched as the reference for what the user's own file says,
// both for finding gated keys and for restoring them. With no project file it is returned as it
// is.
Result<Config> LoadConfig(std::vector<ConfigRead>* reads, bool warn) {
  const std::string global = ConfigPath();
  Config below = QUARN_TRY(LoadConfigFrom(global));
  struct stat st {};
  // LoadConfigFrom also succeeds without a file, so a stat decides whether a global file is
  // reported. The entry is appended before the project file is read and stays in `reads` if that
  // read or parse fails.
  if (reads && ::stat(global.c_str(), &st) == 0) {
    reads->push_back({.Path = global, .Layer = "global", .Trusted = true, .Ignored = {}});
  }
  const std::string project = ProjectConfigPath();
  auto text = ReadFile(project);
  if (!text && !IsError(text.error(), kNotExist)) {
    return Fail(Errorf("read project serve config %s: %w", project, text.error()));
  }
  if (!text) return below;
  Config cfg = below;
  if (Status st = DecodeConfigBytesInto(cfg, *text); !st) {
    return Fail(Errorf("parse project serve config %s: %w", project, st.error()));
  }
  // Comes before the gate check, so that values derived from project settings, such as those
  // autopilot forces, are in `cfg` when it is compared with `below`.
  normalize(cfg);
  const std::string root = quarn::config::ProjectRootOf("");
  std::vector<quarn::config::GatedKey> gated = GatedServeKeys(below, cfg, root);
  bool trusted = quarn::config::IsFileTrusted(root, quarn::config::ProjectFile::kServe, gated);
  ConfigRead read{.Path = project, .Layer = "project", .Trusted = trusted, .Ignored = {}};
  if (!trusted) {
    if (warn) quarn::config::WarnUntrustedProject(root, gated);
    // Only the gated keys go back to the global values; the project's other settings stay in
    // force. The ignored keys are recorded whether or not the warning is shown.
    KeepUserValues(cfg, below, gated);
    for (const auto& key : gated) read.Ignored.push_back(key.key);
  }
  if (reads) reads->push_back(std::move(read));
  return cfg;
}

Status SaveConfig(const std::string& path, const Config& cfg) {
  std::filesystem::path p(path);
  // A bare file name such as "serve.json" has no parent, so there is no folder to create.
  if (p.has_parent_path()) {
    if (Status st = EnsureDir(p.parent_path(), 0700); !st) {
      return Fail(Errorf("create config directory: %w", st.error()));
    }
  }
  // The fallback for a missing, blank or unparsable file, or one whose top level is not an object;
  // it is replaced below when there is an object to merge into.
  ordered_json doc = CanonicalJSON(cfg);
  auto text = ReadFile(path);
  // A file that is there but cannot be read would otherwise be replaced by the canonical form
  // alone, losing every member written by hand.
  if (!text && !IsError(text.error(), kNotExist)) {
    return Fail(Errorf("read serve config %s: %w", path, text.error()));
  }
  if (text && !TrimSpace(*text).empty()) {
    // Number text is kept because members outside the model are written back from this parse.
    if (auto existing = ParseJSON(*text, {.keep_number_text = true});
        existing && existing->is_object()) {
      doc = LayCanonicalOver(*existing, cfg);
    }
  }
  // Synced, so that a crash right after the save leaves the old file or the new one.
  return WritePrivateFile(path, WriteJSON(doc, kIndentedJSON), /*sync=*/true);
}

Result<std::string> InitConfigForProject(bool project, bool force, const std::string& token) {
  std::string target = project ? ProjectConfigPath() : ConfigPath();
  struct stat st {};
  // With `force` the existing file is not wiped: SaveConfig still merges into it, so its
  // unmodelled members remain while the modelled ones take the starter values.
  if (!force && ::stat(target.c_str(), &st) == 0) {
    return Fail(Sprintf("serve.json already exists: %s", target));
  }
  Config cfg = DefaultConfig();
  // A token of the installation's own, with authentication on: a starter file that shipped a
  // known token, or none, would leave the server open to anyone who can reach it.
  cfg.API.auth.enabled = true;
  cfg.API.auth.tokens = {token};
  std::string home = platform::HomeDir();
  if (home.empty()) home = "/home/user";
  cfg.API.defaultWorkDir = JoinPath(home, "projects");
  QUARN_TRY(SaveConfig(target, cfg));
  // The user wrote this project file with this command: it is theirs, trusted as written.
  if (project) {
    // Done after the save, since the record is about the values just written; with no gated values
    // there is nothing to record. If recording fails, the file is already in place, so a second
    // run without `force` reports that it exists.
    if (auto gates = ProjectServeGates(""); !gates.empty()) {
      if (Status st = quarn::config::RecordFileTrust(quarn::config::ProjectRootOf(""),
                                                     quarn::config::ProjectFile::kServe,
                                                     quarn::config::GatedValuesHash(gates));
          !st) {
        return Fail(Errorf("record project trust: %w", st.error()));
      }
    }
  }
  return target;
}

Result<std::string> InitConfig(bool force, const std::string& token) {
  return InitConfigForProject(false, force, token);
}

// Reads the text twice on purpose: decoding into a Config finds a token in either shape, and the
// raw document is what gets written back, so that no defaults are added to the user's file.
Result<std::string> EnsureAuthToken(const std::string& path) {
  auto text = ReadFile(path);
  if (!text && !IsError(text.error(), kNotExist)) {
    return Fail(Errorf("read serve config %s: %w", path, text.error()));
  }
  // A missing or blank file starts from {} and ends up holding only the "auth" section.
  ordered_json doc = ordered_json::object();
  if (text && !TrimSpace(*text).empty()) {
    Config cfg = DefaultConfig();
    if (Status st = DecodeConfigBytesInto(cfg, *text); !st) {
      return Fail(Errorf("parse serve config %s: %w", path, st.error()));
    }
    // An empty result tells the caller that there is no new token to show; the file is not
    // touched.
    if (!cfg.API.auth.tokens.empty()) return std::string();
    auto parsed = ParseJSON(*text, {.keep_number_text = true});
    if (!parsed || !parsed->is_object()) {
      return Fail(Sprintf("parse serve config %s: expected an object", path));
    }
    doc = std::move(*parsed);
  }
  std::string token = QUARN_TRY(RandomHex(32));
  // The flat key wins over the nested one; both spellings of the old one go, so that the file
  // says once what is in force.
  auto drop_auth = [](ordered_json& obj) {
    for (auto it = obj.begin(); it != obj.end();) {
      it = ToLowerASCII(it.key()) == "auth" ? obj.erase(it) : std::next(it);
    }
  };
  drop_auth(doc);
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // Only the nested object changes here, not `doc` itself, so the outer loop's iterator stays
    // valid.
    if (ToLowerASCII(it.key()) == "api" && it->is_object()) drop_auth(*it);
  }
  // The section is built anew and, with the old one gone, lands at the end of the document.
  doc["auth"] = {{"enabled", true}, {"tokens", ordered_json::array({token})}};
  QUARN_TRY(WritePrivateFile(path, WriteJSON(doc, kIndentedJSON) + "\n", /*sync=*/true));
  return token;
}

// With authentication off the tokens are not looked at, so a placeholder left in the list gives
// false.
bool UsesPlaceholderAuthToken(const Config* cfg) {
  if (!cfg || !cfg->API.auth.enabled) return false;
  for (const auto& t : cfg->API.auth.tokens) {
    if (IsPlaceholderAuthToken(t)) return true;
  }
  return false;
}

// Switches can only turn things on; an option that is off leaves the file's value alone. Each
// field set here, and each one normalize derives from it, needs its counterpart in
// stripRunOverrides, or a run's choice would be saved as a setting.
void applyOverrides(Config& c, const RunOptions& o) {
  if (!o.Port.empty()) c.API.listen = openaiapi::config::listenFromPortOverride(o.Port);
  if (!o.WebUIDir.empty()) {
    std::string dir = o.WebUIDir;
    // "./ui/dist" cleans to "ui/dist", the same text normalize uses as its default. Making it
    // absolute keeps a folder given by hand distinct from that default; if Abs fails, the text
    // stays as given.
    if (CleanPath(dir) == "ui/dist") {
      if (auto abs = Abs(dir)) dir = *abs;
    }
    c.WebUI.Dir = dir;
    c.WebUI.Enabled = true;
    c.Features.webUI = true;
  }
  if (!o.WorkDir.empty()) {
    c.API.defaultWorkDir = o.WorkDir;
    // Cleared so that an older workingDir from the file does not remain beside the folder given
    // for this run.
    c.API.workingDir.clear();
  }
  if (o.Unsafe) c.API.ApplyUnsafeAccess();
  if (!o.Provider.empty()) c.API.provider = o.Provider;
  if (!o.Model.empty()) c.API.model = o.Model;
  if (o.Sandbox) c.API.sandbox.enabled = true;
  if (o.MultiAgent) {
    c.API.enableSubAgents = true;
    c.Features.multiAgent = true;
  }
  if (o.Delegate) c.API.enableDelegate = true;
  if (o.Workflows) c.API.enableWorkflows = true;
  if (o.WebSearch) c.API.enableWebSearch = true;
  if (o.Artifact) c.API.enableArtifact = true;
  if (o.Browser) c.API.enableBrowser = true;
  if (o.A2AMaster) c.API.enableA2AMaster = true;
  if (o.Autopilot) c.AutopilotMode = true;
  // Must come last, because autopilot takes effect here: given together with the sandbox option,
  // it still ends with the sandbox off and the mode "yolo".
  normalize(c);
}

// `f` must be the record as loaded, before any option was applied. Only fields governed by a given
// option are copied back, so other changes made to `w` during the run still reach the file.
void stripRunOverrides(Config& w, const Config& f, const RunOptions& o) {
  if (!o.Port.empty() || o.Unsafe) w.API.listen = f.API.listen;
  if (o.Unsafe) w.API.auth = f.API.auth;
  if (!o.WebUIDir.empty()) {
    // The whole section goes back, because the option changed both the folder and the switch; the
    // mirrored flag follows so that the two agree.
    w.WebUI = f.WebUI;
    w.Features.webUI = f.Features.webUI;
  }
  if (!o.WorkDir.empty()) {
    w.API.defaultWorkDir = f.API.defaultWorkDir;
    w.API.workingDir = f.API.workingDir;
  }
  if (!o.Provider.empty()) w.API.provider = f.API.provider;
  if (!o.Model.empty()) w.API.model = f.API.model;
  // Autopilot is tested here and for sub-agents because normalize changed those fields on its
  // behalf, even when their own options were not given.
  if (o.Sandbox || o.Autopilot) w.API.sandbox = f.API.sandbox;
  if (o.MultiAgent || o.Autopilot) {
    w.API.enableSubAgents = f.API.enableSubAgents;
    w.Features.multiAgent = f.Features.multiAgent;
  }
  if (o.Delegate) w.API.enableDelegate = f.API.enableDelegate;
  if (o.Workflows) w.API.enableWorkflows = f.API.enableWorkflows;
  if (o.WebSearch) w.API.enableWebSearch = f.API.enableWebSearch;
  if (o.Browser) w.API.enableBrowser = f.API.enableBrowser;
  if (o.Artifact) w.API.enableArtifact = f.API.enableArtifact;
  if (o.A2AMaster) w.API.enableA2AMaster = f.API.enableA2AMaster;
  if (o.Autopilot) {
    // Restoring the switch matters as much as the values: CanonicalJSON normalises again, and with
    // autopilot still on it would force the mode, sandbox and sub-agent values back into the saved
    // document.
    w.AutopilotMode = f.AutopilotMode;
    w.API.defaultMode = f.API.defaultMode;
  }
}

}  // namespace quarn::serve::config
