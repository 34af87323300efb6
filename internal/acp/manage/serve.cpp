// The serve configuration page: eight sections of the global serve.json (never its tokens),
// and a patch that applies the sections in byte order to the loaded record, so that of two
// coupled fields the one applied later wins, before one save.
#include <cmath>
#include <functional>

#include "internal/acp/manage/application.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

using serve::config::Config;
using ServeResult = std::expected<void, rpc::RPCError>;
using KeySet = std::set<std::string, std::less<>>;

// Builds the answer member by member instead of serialising Config, so a field missing from this
// list stays out of the page. That is what keeps API.auth and the channel credentials away from
// clients. The names on the left are the wire names and can differ from the struct's, as with
// openAIAPI and Features.openaiAPI.
ordered_json manageServeConfigView(const Config& c) {
  const serve::config::APIConfig& a = c.API;
  const auto& g = c.Agent;
  return {
      {"api",
       {{"listen", a.listen},
        {"defaultMode", a.defaultMode},
        {"defaultThinkingLevel", a.defaultThinkingLevel},
        {"enableSubAgents", a.enableSubAgents},
        {"enableDelegate", a.enableDelegate},
        {"enableWorkflows", a.enableWorkflows},
        {"enableWebSearch", a.enableWebSearch},
        {"enableBrowser", a.enableBrowser},
        {"enableArtifact", a.enableArtifact},
        {"enableA2AMaster", a.enableA2AMaster},
        {"toolVisibility", {{"mode", a.toolVisibility.mode}, {"detail", a.toolVisibility.detail}}},
        {"systemPromptMode", a.systemPromptMode},
        {"requestTimeoutSeconds", a.requestTimeoutSeconds},
        {"backgroundRunMaxSeconds", a.backgroundRunMaxSeconds},
        {"maxConcurrentRequests", a.maxConcurrentRequests},
        {"logLevel", a.logLevel},
        {"session",
         {{"idleTimeoutSeconds", a.session.idleTimeoutSeconds},
          {"maxSessions", a.session.maxSessions}}}}},
      {"features",
       {{"webUI", c.Features.webUI},
        {"openAIAPI", c.Features.openaiAPI},
        {"multiAgent", c.Features.multiAgent},
        {"cron", c.Features.cron},
        {"memory", c.Features.memory}}},
      {"webUI", {{"enabled", c.WebUI.Enabled}, {"dir", c.WebUI.Dir}}},
      {"cron", {{"enabled", c.Cron.Enabled}, {"interval", c.Cron.Interval}}},
      {"memory", {{"enabled", c.Memory.Enabled}, {"path", c.Memory.Path}}},
      {"security", {{"smartApprovals", c.Security.SmartApprovals}}},
      {"agent",
       {{"maxTurns", g.MaxTurns},
        {"budgetPressure", g.BudgetPressure},
        {"contextPressure", g.ContextPressure},
        {"budgetPressureThreshold", g.BudgetPressureThreshold},
        {"contextPressureThreshold", g.ContextPressureThreshold},
        {"runStaleTimeoutSeconds", g.RunStaleTimeoutSecs},
        {"runMaxDurationSeconds", g.RunMaxDurationSecs},
        {"backgroundRunMaxSecs", g.BackgroundRunMaxSecs}}},
      {"autopilotMode", c.AutopilotMode},
  };
}

// One answer for several cases: params that are not an object, no patch member, and a patch that
// is not an object or is empty. A patch of {} and one of null read the same to the client.
rpc::RPCError ServeInvalidPatch() {
  return manageRPCError(rpc::kInvalidParams,
                        "patch object with at least one allowed section is required",
                        "invalid_params");
}

// The object check of a section: its allowed members, none of them missing.
std::expected<RawObject, rpc::RPCError> manageServeDecodeSection(std::string_view raw,
                                                                 std::string_view field,
                                                                 const KeySet& allowed) {
  // The whitelist runs before the emptiness check, so an unknown member is reported by name. An
  // array such as [] fails here with the decoder's own message, while null comes through as an
  // object without members and is caught below.
  auto members = manageDecodeWhitelist(raw, allowed, "serve_field_not_allowed");
  if (!members) return std::unexpected(members.error());
  if (members->empty()) {
    return std::unexpected(manageServeFieldInvalid(field, "a non-empty object is required"));
  }
  // The move hands the decoded members over without copying them out of the expected.
  return std::move(*members);
}

// One key's check and what it sets.
using ServeApply = std::function<ServeResult(Config&, std::string_view raw)>;
// A rule is both the permission for a key and its setter. The key is a view, so it must point at
// text that outlives the rule; the tables below use string literals.
struct ServeRule {
  std::string_view key;
  ServeApply apply;
};

// The returned closure keeps field as a view and runs long after this call, from a static table,
// so field must be a literal. The value reaches set already trimmed and never blank.
ServeApply ServeString(std::string_view field, std::function<void(Config&, std::string)> set) {
  return [field, set](Config& c, std::string_view raw) -> ServeResult {
    auto v = manageServeRequireString(raw, field);
    if (!v) return std::unexpected(v.error());
    set(c, std::move(*v));
    return {};
  };
}

// Adds a fixed list to the string check. The comparison follows the trim and is case-sensitive: "
// plan " passes and is stored as plan, while PLAN is refused. The detail text is sent to the
// client as written, so it has to be edited together with choices.
ServeApply ServeChoice(std::string_view field, KeySet choices, std::string_view detail,
                       std::function<void(Config&, std::string)> set) {
  return [field, choices = std::move(choices), detail, set](Config& c,
                                                            std::string_view raw) -> ServeResult {
    auto v = manageServeRequireString(raw, field);
    if (!v) return std::unexpected(v.error());
    // Checked before set runs, so a refused word leaves the record as it was.
    if (!choices.contains(*v)) return std::unexpected(manageServeFieldInvalid(field, detail));
    set(c, std::move(*v));
    return {};
  };
}

// Accepts only the JSON words true and false; null is an error here and does not reset the field.
ServeApply ServeBool(std::string_view field, std::function<void(Config&, bool)> set) {
  return [field, set](Config& c, std::string_view raw) -> ServeResult {
    auto v = manageServeRequireBool(raw, field);
    if (!v) return std::unexpected(v.error());
    set(c, *v);
    return {};
  };
}

// The bound min is inclusive and there is no upper bound. A minimum of 1 refuses zero, while the
// fields with a minimum of 0, such as maxSessions, accept it.
ServeApply ServeInt(std::string_view field, std::int64_t min,
                    std::function<void(Config&, std::int64_t)> set) {
  return [field, min, set](Config& c, std::string_view raw) -> ServeResult {
    auto v = manageServeRequireInt(raw, field, min);
    if (!v) return std::unexpected(v.error());
    set(c, *v);
    return {};
  };
}

// Both ends count: 0 and 1 are valid, 1.5 and -0.1 are refused.
ServeApply ServeFraction(std::string_view field, std::function<void(Config&, double)> set) {
  return [field, set](Config& c, std::string_view raw) -> ServeResult {
    auto v = manageServeRequireFloat(raw, field, 0, 1);
    if (!v) return std::unexpected(v.error());
    set(c, *v);
    return {};
  };
}

// Applies a section object: the object check, then its keys in byte order.
ServeResult ServeApplySection(Config& c, std::string_view raw, std::string_view field,
                              const std::vector<ServeRule>& rules) {
  // The whitelist is derived from the rules, so a key added to a table becomes accepted, applied
  // and listed in the error in one step.
  KeySet allowed;
  for (const ServeRule& r : rules) allowed.emplace(r.key);
  auto members = manageServeDecodeSection(raw, field, allowed);
  if (!members) return std::unexpected(members.error());
  // The walk follows the members, not the table, so the order of the rules in a table has no
  // effect on the result. The first failure ends it and leaves the earlier keys already set in c,
  // which is harmless only while the caller drops that record instead of saving it.
  for (const auto& [key, value] : *members) {
    for (const ServeRule& r : rules) {
      if (r.key != key) continue;
      // The setter gets the value as JSON text, because the checks tell 2 from 2.0 and "5" from 5.
      // For a nested object the setter is itself a section function and comes back to
      // ServeApplySection with that text.
      if (auto st = r.apply(c, RawText(value)); !st) return st;
    }
  }
  return {};
}

// Has the signature of ServeApply, so the api table can use it directly as the rule for its
// session key. An empty session object is refused under the name api.session.
ServeResult manageServePatchAPISession(Config& c, std::string_view raw) {
  static const std::vector<ServeRule> rules = {
      {"idleTimeoutSeconds",
       ServeInt("api.session.idleTimeoutSeconds", 1,
                [](Config& c, std::int64_t v) { c.API.session.idleTimeoutSeconds = v; })},
      {"maxSessions", ServeInt("api.session.maxSessions", 0,
                               [](Config& c, std::int64_t v) { c.API.session.maxSessions = v; })},
  };
  return ServeApplySection(c, raw, "api.session", rules);
}

// Nested in api like the session. Errors on a member say toolVisibility.mode or
// toolVisibility.detail, while the one for an empty object says api.toolVisibility; clients see
// these names in the error's field.
ServeResult ServePatchToolVisibility(Config& c, std::string_view raw) {
  static const std::vector<ServeRule> rules = {
      {"detail", ServeChoice("toolVisibility.detail", {"collapsed", "expanded"},
                             "detail must be one of collapsed, expanded",
                             [](Config& c, std::string v) { c.API.toolVisibility.detail = v; })},
      {"mode", ServeChoice("toolVisibility.mode", {"content", "sse_event", "none"},
                           "mode must be one of content, sse_event, none",
                           [](Config& c, std::string v) { c.API.toolVisibility.mode = v; })},
  };
  return ServeApplySection(c, raw, "api.toolVisibility", rules);
}

// Serves the switches that write one API member and nothing else. The key doubles as the field
// name in errors. A switch with a twin in another section needs its own setter, as enableSubAgents
// has.
ServeApply ServeAPIFlag(std::string_view key, bool serve::config::APIConfig::*member) {
  return ServeBool(key, [member](Config& c, bool v) { c.API.*member = v; });
}

ServeResult manageServePatchAPI(Config& c, std::string_view raw) {
  using A = serve::config::APIConfig;
  // Built on the first call and kept for the life of the process, which is why the closures may
  // hold only literals and member pointers and no view of the request.
  static const std::vector<ServeRule> rules = {
      {"backgroundRunMaxSeconds", ServeInt("backgroundRunMaxSeconds", 1,
                                           [](Config& c, std::int64_t v) {
                                             // The same limit lives in two sections, so both
                                             // copies are written. Section agent sorts before api,
                                             // so with agent at 900 and api at 600 in one patch
                                             // both end up as 600.
                                             c.API.backgroundRunMaxSeconds = v;
                                             c.Agent.BackgroundRunMaxSecs = v;
                                           })},
      {"defaultMode", ServeChoice("defaultMode", {"agent", "plan", "yolo", "os"},
                                  "mode must be one of agent, plan, yolo, os",
                                  [](Config& c, std::string v) { c.API.defaultMode = v; })},
      {"defaultThinkingLevel",
       ServeChoice("defaultThinkingLevel",
                   {"off", "minimal", "low", "medium", "high", "xhigh", "max"},
                   "thinking level must be one of off, minimal, low, medium, high, xhigh, max",
                   [](Config& c, std::string v) { c.API.defaultThinkingLevel = v; })},
      {"enableA2AMaster", ServeAPIFlag("enableA2AMaster", &A::enableA2AMaster)},
      {"enableArtifact", ServeAPIFlag("enableArtifact", &A::enableArtifact)},
      {"enableBrowser", ServeAPIFlag("enableBrowser", &A::enableBrowser)},
      {"enableDelegate", ServeAPIFlag("enableDelegate", &A::enableDelegate)},
      {"enableSubAgents", ServeBool("enableSubAgents",
                                    [](Config& c, bool v) {
                                      // Twin of features.multiAgent. Section features is applied
                                      // after api, so when a patch sends both, the value from
                                      // features stands.
                                      c.API.enableSubAgents = v;
                                      c.Features.multiAgent = v;
                                    })},
      {"enableWebSearch", ServeAPIFlag("enableWebSearch", &A::enableWebSearch)},
      {"enableWorkflows", ServeAPIFlag("enableWorkflows", &A::enableWorkflows)},
      {"listen", ServeString("listen", [](Config& c, std::string v) { c.API.listen = v; })},
      {"logLevel", ServeChoice("logLevel", {"debug", "info", "warn", "error"},
                               "logLevel must be one of debug, info, warn, error",
                               [](Config& c, std::string v) { c.API.logLevel = v; })},
      {"maxConcurrentRequests",
       ServeInt("maxConcurrentRequests", 0,
                [](Config& c, std::int64_t v) { c.API.maxConcurrentRequests = v; })},
      {"requestTimeoutSeconds",
       ServeInt("requestTimeoutSeconds", 1,
                [](Config& c, std::int64_t v) { c.API.requestTimeoutSeconds = v; })},
      {"session", manageServePatchAPISession},
      {"systemPromptMode",
       ServeChoice("systemPromptMode", {"append", "ignore"},
                   "systemPromptMode must be one of append, ignore",
                   [](Config& c, std::string v) { c.API.systemPromptMode = v; })},
      {"toolVisibility", ServePatchToolVisibility},
  };
  return ServeApplySection(c, raw, "api", rules);
}

// Four of these switches also write their twin in another section; openAIAPI has none. The
// section's place in the order decides conflicts: features comes after api and cron and overrides
// them, but before memory and webUI, which override it.
ServeResult manageServePatchFeatures(Config& c, std::string_view raw) {
  static const std::vector<ServeRule> rules = {
      {"cron",
       ServeBool("features.cron", [](Config& c, bool v) { c.Features.cron = c.Cron.Enabled = v; })},
      {"memory", ServeBool("features.memory",
                           [](Config& c, bool v) { c.Features.memory = c.Memory.Enabled = v; })},
      {"multiAgent",
       ServeBool("features.multiAgent",
                 [](Config& c, bool v) { c.Features.multiAgent = c.API.enableSubAgents = v; })},
      {"openAIAPI",
       ServeBool("features.openAIAPI", [](Config& c, bool v) { c.Features.openaiAPI = v; })},
      {"webUI", ServeBool("features.webUI",
                          [](Config& c, bool v) { c.Features.webUI = c.WebUI.Enabled = v; })},
  };
  return ServeApplySection(c, raw, "features", rules);
}

// Last of the sections, so webUI.enabled beats features.webUI: with false in features and true
// here, both fields end as true.
ServeResult manageServePatchWebUI(Config& c, std::string_view raw) {
  static const std::vector<ServeRule> rules = {
      {"dir", ServeString("webUI.dir", [](Config& c, std::string v) { c.WebUI.Dir = v; })},
      {"enabled", ServeBool("webUI.enabled",
                            [](Config& c, bool v) { c.WebUI.Enabled = c.Features.webUI = v; })},
  };
  return ServeApplySection(c, raw, "webUI", rules);
}

// Applied before features, so cron.enabled true together with features.cron false leaves both off.
// The interval must be at least 1.
ServeResult manageServePatchCron(Config& c, std::string_view raw) {
  static const std::vector<ServeRule> rules = {
      {"enabled",
       ServeBool("cron.enabled", [](Config& c, bool v) { c.Cron.Enabled = c.Features.cron = v; })},
      {"interval",
       ServeInt("cron.interval", 1, [](Config& c, std::int64_t v) { c.Cron.Interval = v; })},
  };
  return ServeApplySection(c, raw, "cron", rules);
}

// Applied after features, so memory.enabled has the last word over features.memory.
ServeResult manageServePatchMemory(Config& c, std::string_view raw) {
  static const std::vector<ServeRule> rules = {
      {"enabled", ServeBool("memory.enabled",
                            [](Config& c, bool v) { c.Memory.Enabled = c.Features.memory = v; })},
      {"path",
       [](Config& c, std::string_view raw) -> ServeResult {
         // Kept as sent, spaces included; null clears it.
         auto v = manageDecodeOptionalString(raw);
         // The path skips the shared string check because that one trims and refuses blanks. The
         // decoder's message is wrapped under memory.path, so sending 3 yields the same error code
         // and field data as the other checks.
         if (!v)
           return std::unexpected(manageServeFieldInvalid("memory.path", v.error().message()));
         c.Memory.Path = v->value;
         return {};
       }},
  };
  return ServeApplySection(c, raw, "memory", rules);
}

// The table holds a single key, so another security member in a patch is refused by name, while a
// setting of that kind written in the file by hand is carried through the load and save.
ServeResult manageServePatchSecurity(Config& c, std::string_view raw) {
  static const std::vector<ServeRule> rules = {
      {"smartApprovals", ServeBool("security.smartApprovals",
                                   [](Config& c, bool v) { c.Security.SmartApprovals = v; })},
  };
  return ServeApplySection(c, raw, "security", rules);
}

// Applied first of all sections, so an api value for the background limit overwrites the one set
// here. Errors name the bare key, such as maxTurns, without the section in front.
ServeResult manageServePatchAgent(Config& c, std::string_view raw) {
  static const std::vector<ServeRule> rules = {
      {"backgroundRunMaxSecs",
       ServeInt("backgroundRunMaxSecs", 1,
                [](Config& c, std::int64_t v) { c.Agent.BackgroundRunMaxSecs = v; })},
      {"budgetPressure",
       ServeBool("budgetPressure", [](Config& c, bool v) { c.Agent.BudgetPressure = v; })},
      {"budgetPressureThreshold",
       ServeFraction("budgetPressureThreshold",
                     [](Config& c, double v) { c.Agent.BudgetPressureThreshold = v; })},
      {"contextPressure",
       ServeBool("contextPressure", [](Config& c, bool v) { c.Agent.ContextPressure = v; })},
      {"contextPressureThreshold",
       ServeFraction("contextPressureThreshold",
                     [](Config& c, double v) { c.Agent.ContextPressureThreshold = v; })},
      {"maxTurns",
       ServeInt("maxTurns", 1, [](Config& c, std::int64_t v) { c.Agent.MaxTurns = v; })},
      {"runMaxDurationSeconds",
       ServeInt("runMaxDurationSeconds", 1,
                [](Config& c, std::int64_t v) { c.Agent.RunMaxDurationSecs = v; })},
      {"runStaleTimeoutSeconds",
       ServeInt("runStaleTimeoutSeconds", 1,
                [](Config& c, std::int64_t v) { c.Agent.RunStaleTimeoutSecs = v; })},
  };
  return ServeApplySection(c, raw, "agent", rules);
}

// This section is a bare boolean, not an object, so it bypasses ServeApplySection. Only the flag
// is set here; its effect on other fields, such as defaultMode becoming yolo, comes with the save
// step and so also overrides an api.defaultMode in the same patch.
ServeResult ServePatchAutopilot(Config& c, std::string_view raw) {
  auto v = manageServeRequireBool(raw, "autopilotMode");
  if (!v) return std::unexpected(v.error());
  c.AutopilotMode = *v;
  return {};
}

// The writable sections in byte order of their names.
const std::vector<std::pair<std::string_view, ServeResult (*)(Config&, std::string_view)>>&
ServeSections() {
  // The handler takes both the whitelist and the allowed list of its error from this table, and
  // clients see that list in this order, so a new section belongs in its sorted place. The order
  // of application does not come from here but from the patch's own sorted names.
  static const std::vector<std::pair<std::string_view, ServeResult (*)(Config&, std::string_view)>>
      sections = {{"agent", manageServePatchAgent},       {"api", manageServePatchAPI},
                  {"autopilotMode", ServePatchAutopilot}, {"cron", manageServePatchCron},
                  {"features", manageServePatchFeatures}, {"memory", manageServePatchMemory},
                  {"security", manageServePatchSecurity}, {"webUI", manageServePatchWebUI}};
  return sections;
}

}  // namespace

// The field goes into the message for people and into the error data for programs, so both carry
// the same name.
rpc::RPCError manageServeFieldInvalid(std::string_view field, std::string_view detail) {
  return manageRPCError(rpc::kInvalidParams, Sprintf("field %s: %s", field, detail),
                        "serve_field_invalid", {{"field", std::string(field)}});
}

std::expected<std::string, rpc::RPCError> manageServeRequireString(std::string_view raw,
                                                                   std::string_view field) {
  auto text = rpc::DecodeJSONString(TrimASCIISpace(raw));
  if (!text || TrimSpace(*text).empty()) {
    return std::unexpected(manageServeFieldInvalid(field, "a non-empty string is required"));
  }
  return std::string(TrimSpace(*text));
}

// Comparing the raw text is enough because JSON has one spelling for each boolean. The quoted
// "true", 1 and null all fall through to the error.
std::expected<bool, rpc::RPCError> manageServeRequireBool(std::string_view raw,
                                                          std::string_view field) {
  raw = TrimASCIISpace(raw);
  if (raw == "true") return true;
  if (raw == "false") return false;
  return std::unexpected(manageServeFieldInvalid(field, "a boolean value is required"));
}

std::expected<std::int64_t, rpc::RPCError> manageServeRequireInt(std::string_view raw,
                                                                 std::string_view field,
                                                                 std::int64_t min) {
  // The number is read from its text, so 2.0 is refused although its value is whole, as are "5" in
  // quotes and null. A value equal to min passes.
  auto value = ManageRawJSONInteger(raw);
  if (!value || *value < min) {
    return std::unexpected(
        manageServeFieldInvalid(field, Sprintf("an integer >= %d is required", min)));
  }
  return *value;
}

std::expected<double, rpc::RPCError> manageServeRequireFloat(std::string_view raw,
                                                             std::string_view field, double lo,
                                                             double hi) {
  auto parsed = ParseJSON(TrimASCIISpace(raw));
  std::optional<double> value;
  // Whole numbers count too, so 0 and 1 are accepted without a decimal point. Text that does not
  // parse, or is no number, leaves value empty and fails below.
  if (parsed && parsed->is_number()) value = parsed->get<double>();
  // The finite test is needed beside the range: a NaN compares false with both bounds and would
  // otherwise pass.
  if (!value || !std::isfinite(*value) || *value < lo || *value > hi) {
    // The bounds print without decimals, so the message is exact only for whole lo and hi, such as
    // 0 and 1.
    return std::unexpected(manageServeFieldInvalid(
        field, Sprintf("a number between %.0f and %.0f is required", lo, hi)));
  }
  return *value;
}

// Reads the file anew on each call, so hand edits show up in the next request. A file that cannot
// be loaded is an error and is not replaced by defaults, since a patch would then save those
// defaults over the user's settings.
std::expected<Config, rpc::RPCError> manageServeLoadGlobalConfig() {
  auto cfg = serve::config::LoadConfigFrom(serve::config::ConfigPath());
  if (!cfg) {
    return std::unexpected(
        manageRPCError(rpc::kServerError, cfg.error().message(), "serve_config_unavailable"));
  }
  // A missing file gives the defaults as they are; the view shows them normalised.
  serve::config::normalize(*cfg);
  return std::move(*cfg);
}

// Normalises the caller's own record, not a copy, so the view built after the save shows the
// values that were written.
std::expected<void, rpc::RPCError> manageServeSaveGlobalConfig(Config& cfg) {
  serve::config::normalize(cfg);
  if (auto st = serve::config::SaveConfig(serve::config::ConfigPath(), cfg); !st) {
    return std::unexpected(
        manageRPCError(rpc::kServerError, st.error().message(), "serve_config_save_failed"));
  }
  return {};
}

// Only reads: when there is no file, the defaults are answered and none is created.
void handleManageServeConfigGet(Host&, const rpc::rpcRequest&, Reply& reply) {
  auto cfg = manageServeLoadGlobalConfig();
  if (!cfg) return reply.Error(cfg.error());
  reply.Result(manageServeConfigView(*cfg));
}

// Everything is checked and applied to a record in memory, and the save is the last step that can
// fail. An error before it therefore leaves the file untouched, even when some sections were
// already applied.
void handleManageServeConfigPatch(Host&, const rpc::rpcRequest& req, Reply& reply) {
  auto params = DecodeRawObject(TrimASCIISpace(req.Params));
  if (!params) return reply.Error(ServeInvalidPatch());
  const ordered_json* patch_raw = FindRawMemberFold(*params, "patch");
  if (patch_raw == nullptr) return reply.Error(ServeInvalidPatch());
  auto patch = DecodeRawObject(RawText(*patch_raw));
  if (!patch || patch->empty()) return reply.Error(ServeInvalidPatch());

  ordered_json allowed = ordered_json::array();
  for (const auto& [name, apply] : ServeSections()) allowed.push_back(std::string(name));
  // All names are checked before the file is loaded or a section applied. So a patch with a good
  // agent section and an unknown channels section is refused whole, and an unknown name is
  // reported even when the file itself cannot be read.
  for (const auto& [name, value] : *patch) {
    bool writable = false;
    for (const auto& [known, apply] : ServeSections()) writable = writable || known == name;
    if (writable) continue;
    return reply.Error(manageRPCError(
        rpc::kInvalidParams, Sprintf("serve config section %q is not writable", name),
        "serve_field_not_allowed", {{"field", name}, {"allowed", allowed}}));
  }

  auto cfg = manageServeLoadGlobalConfig();
  if (!cfg) return reply.Error(cfg.error());
  // RawObject keeps its names in byte order, the order the sections apply in.
  for (const auto& [name, value] : *patch) {
    // Each name was found in the table above, so exactly one entry applies. If agent succeeds and
    // webUI then fails, the return drops cfg and the agent change with it.
    for (const auto& [known, apply] : ServeSections()) {
      if (known != name) continue;
      if (auto st = apply(*cfg, RawText(value)); !st) return reply.Error(st.error());
    }
  }
  if (auto st = manageServeSaveGlobalConfig(*cfg); !st) return reply.Error(st.error());
  // Answers from the record in memory, which the save has just normalised, so the client sees
  // coupled fields as stored and not merely what it sent.
  reply.Result(manageServeConfigView(*cfg));
}

}  // namespace quarn::acp::manage
