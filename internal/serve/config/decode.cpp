// Reading serve.json in its two shapes over a record.
#include <cmath>

#include "internal/serve/config/config.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::config {

namespace {

std::string Join(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

Error WrongType(std::string_view path, std::string_view want, const ordered_json& got) {
  return Error(Sprintf("%s: expected %s, got %s", path, want, JSONTypeName(got)));
}

// The member `key` of `obj`: null when absent or JSON null.
const ordered_json* Member(const ordered_json& obj, std::string_view key) {
  const ordered_json* v = FindKeyFold(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

Result<std::optional<std::string>> TakeString(const ordered_json& obj, std::string_view key,
                                              std::string_view path) {
  const ordered_json* v = Member(obj, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return Fail(WrongType(Join(path, key), "string", *v));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> TakeBool(const ordered_json& obj, std::string_view key,
                                     std::string_view path) {
  const ordered_json* v = Member(obj, key);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return Fail(WrongType(Join(path, key), "boolean", *v));
  return std::optional<bool>(v->get<bool>());
}

Result<std::optional<int64_t>> TakeInt(const ordered_json& obj, std::string_view key,
                                       std::string_view path) {
  const ordered_json* v = Member(obj, key);
  if (!v) return std::optional<int64_t>();
  auto n = GetInt(*v);
  if (!n) return Fail(WrongType(Join(path, key), "integer", *v));
  return std::optional<int64_t>(*n);
}

Result<std::optional<double>> TakeFloat(const ordered_json& obj, std::string_view key,
                                        std::string_view path) {
  const ordered_json* v = Member(obj, key);
  if (!v) return std::optional<double>();
  auto n = GetFloat(*v);
  if (!n) return Fail(WrongType(Join(path, key), "number", *v));
  return std::optional<double>(*n);
}

// A list of strings: absent gives nothing; JSON null gives an empty optional inside.
Result<std::optional<std::optional<std::vector<std::string>>>> TakeList(const ordered_json& obj,
                                                                        std::string_view key,
                                                                        std::string_view path) {
  using Out = std::optional<std::optional<std::vector<std::string>>>;
  const ordered_json* v = FindKeyFold(obj, key);
  if (!v) return Out();
  if (v->is_null()) return Out(std::optional<std::vector<std::string>>());
  if (!v->is_array()) return Fail(WrongType(Join(path, key), "array", *v));
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (!item.is_string()) return Fail(WrongType(Join(path, key), "string", item));
    list.push_back(item.get<std::string>());
  }
  return Out(std::optional<std::vector<std::string>>(std::move(list)));
}

Result<const ordered_json*> TakeObject(const ordered_json& obj, std::string_view key,
                                       std::string_view path) {
  const ordered_json* v = Member(obj, key);
  if (v && !v->is_object()) return Fail(WrongType(Join(path, key), "object", *v));
  return v;
}

// ---- nested pass: a present key replaces, null leaves scalars and empties lists ----

struct Nested {
  const ordered_json& obj;
  std::string path;

  Status Str(std::string_view key, std::string& out) const {
    auto v = QUARN_TRY(TakeString(obj, key, path));
    if (v) out = *v;
    return Ok();
  }
  Status Bool(std::string_view key, bool& out) const {
    auto v = QUARN_TRY(TakeBool(obj, key, path));
    if (v) out = *v;
    return Ok();
  }
  Status Int(std::string_view key, int64_t& out) const {
    auto v = QUARN_TRY(TakeInt(obj, key, path));
    if (v) out = *v;
    return Ok();
  }
  Status Float(std::string_view key, double& out) const {
    auto v = QUARN_TRY(TakeFloat(obj, key, path));
    if (v) out = *v;
    return Ok();
  }
  Status List(std::string_view key, std::vector<std::string>& out) const {
    auto v = QUARN_TRY(TakeList(obj, key, path));
    if (v) out = v->value_or(std::vector<std::string>{});
    return Ok();
  }
  Status List(std::string_view key, std::optional<std::vector<std::string>>& out) const {
    auto v = QUARN_TRY(TakeList(obj, key, path));
    if (v) out = *v;
    return Ok();
  }
  Result<std::optional<Nested>> Sub(std::string_view key) const {
    const ordered_json* v = QUARN_TRY(TakeObject(obj, key, path));
    if (!v) return std::optional<Nested>();
    return std::optional<Nested>(Nested{*v, Join(path, key)});
  }
};

Status DecodeNestedAPI(const Nested& n, APIConfig& a) {
  QUARN_TRY(n.Str("listen", a.listen));
  if (auto s = QUARN_TRY(n.Sub("auth"))) {
    QUARN_TRY(s->Bool("enabled", a.auth.enabled));
    QUARN_TRY(s->List("tokens", a.auth.tokens));
  }
  QUARN_TRY(n.Str("defaultMode", a.defaultMode));
  QUARN_TRY(n.Str("defaultThinkingLevel", a.defaultThinkingLevel));
  QUARN_TRY(n.Bool("enableSubAgents", a.enableSubAgents));
  QUARN_TRY(n.Bool("enableDelegate", a.enableDelegate));
  QUARN_TRY(n.Bool("enableWorkflows", a.enableWorkflows));
  QUARN_TRY(n.Bool("enableWebSearch", a.enableWebSearch));
  QUARN_TRY(n.Bool("enableBrowser", a.enableBrowser));
  QUARN_TRY(n.Bool("enableArtifact", a.enableArtifact));
  QUARN_TRY(n.Bool("enableA2AMaster", a.enableA2AMaster));
  if (auto s = QUARN_TRY(n.Sub("sandbox"))) {
    QUARN_TRY(s->Bool("enabled", a.sandbox.enabled));
    QUARN_TRY(s->Str("level", a.sandbox.level));
  }
  QUARN_TRY(n.List("allowedWorkDirs", a.allowedWorkDirs));
  if (auto s = QUARN_TRY(n.Sub("session"))) {
    QUARN_TRY(s->Int("idleTimeoutSeconds", a.session.idleTimeoutSeconds));
    QUARN_TRY(s->Int("maxSessions", a.session.maxSessions));
  }
  QUARN_TRY(n.Str("defaultWorkDir", a.defaultWorkDir));
  QUARN_TRY(n.Str("workingDir", a.workingDir));
  if (auto s = QUARN_TRY(n.Sub("cors"))) {
    QUARN_TRY(s->Bool("enabled", a.cors.enabled));
    QUARN_TRY(s->List("allowOrigins", a.cors.allowOrigins));
  }
  QUARN_TRY(n.Str("provider", a.provider));
  QUARN_TRY(n.Str("model", a.model));
  if (auto s = QUARN_TRY(n.Sub("toolVisibility"))) {
    QUARN_TRY(s->Str("mode", a.toolVisibility.mode));
    QUARN_TRY(s->Str("detail", a.toolVisibility.detail));
  }
  QUARN_TRY(n.Str("systemPromptMode", a.systemPromptMode));
  QUARN_TRY(n.Int("requestTimeoutSeconds", a.requestTimeoutSeconds));
  QUARN_TRY(n.Int("backgroundRunMaxSeconds", a.backgroundRunMaxSeconds));
  QUARN_TRY(n.Int("maxConcurrentRequests", a.maxConcurrentRequests));
  QUARN_TRY(n.Str("logLevel", a.logLevel));
  return Ok();
}

Status DecodeNested(const ordered_json& doc, Config& c) {
  Nested top{doc, ""};
  if (auto s = QUARN_TRY(top.Sub("api"))) QUARN_TRY(DecodeNestedAPI(*s, c.API));
  if (auto s = QUARN_TRY(top.Sub("features"))) {
    QUARN_TRY(s->Bool("webUI", c.Features.webUI));
    QUARN_TRY(s->Bool("openaiAPI", c.Features.openaiAPI));
    QUARN_TRY(s->Bool("wechat", c.Features.wechat));
    QUARN_TRY(s->Bool("feishu", c.Features.feishu));
    QUARN_TRY(s->Bool("multiAgent", c.Features.multiAgent));
    QUARN_TRY(s->Bool("cron", c.Features.cron));
    QUARN_TRY(s->Bool("memory", c.Features.memory));
  }
  if (auto s = QUARN_TRY(top.Sub("channels"))) {
    QUARN_TRY(s->Bool("artifact", c.Channels.Artifact));
    QUARN_TRY(s->Bool("sandbox", c.Channels.Sandbox));
    if (auto w = QUARN_TRY(s->Sub("wechat"))) {
      QUARN_TRY(w->Bool("enabled", c.Channels.Wechat.Enabled));
      QUARN_TRY(w->Str("cred_path", c.Channels.Wechat.CredPath));
      QUARN_TRY(w->Str("work_dir", c.Channels.Wechat.WorkDir));
      QUARN_TRY(w->Bool("auto_typing", c.Channels.Wechat.AutoTyping));
      QUARN_TRY(w->List("allowed_users", c.Channels.Wechat.AllowedUsers));
      QUARN_TRY(w->Str("ilink_base_url", c.Channels.Wechat.IlinkBaseURL));
      QUARN_TRY(w->Str("cdn_base_url", c.Channels.Wechat.CdnBaseURL));
    }
    if (auto f = QUARN_TRY(s->Sub("feishu"))) {
      QUARN_TRY(f->Bool("enabled", c.Channels.Feishu.Enabled));
      QUARN_TRY(f->Str("app_id", c.Channels.Feishu.AppID));
      QUARN_TRY(f->Str("app_secret", c.Channels.Feishu.AppSecret));
      QUARN_TRY(f->Str("work_dir", c.Channels.Feishu.WorkDir));
      QUARN_TRY(f->List("allowed_users", c.Channels.Feishu.AllowedUsers));
      QUARN_TRY(f->List("allowed_chats", c.Channels.Feishu.AllowedChats));
      QUARN_TRY(f->Str("domain", c.Channels.Feishu.Domain));
    }
  }
  if (auto s = QUARN_TRY(top.Sub("webUI"))) {
    QUARN_TRY(s->Bool("enabled", c.WebUI.Enabled));
    QUARN_TRY(s->Str("dir", c.WebUI.Dir));
  }
  QUARN_TRY(top.Bool("autopilotMode", c.AutopilotMode));
  if (auto s = QUARN_TRY(top.Sub("cron"))) {
    QUARN_TRY(s->Bool("enabled", c.Cron.Enabled));
    QUARN_TRY(s->Int("interval", c.Cron.Interval));
  }
  if (auto s = QUARN_TRY(top.Sub("memory"))) {
    QUARN_TRY(s->Bool("enabled", c.Memory.Enabled));
    QUARN_TRY(s->Str("path", c.Memory.Path));
  }
  if (auto s = QUARN_TRY(top.Sub("security"))) {
    QUARN_TRY(s->Bool("smart_approvals", c.Security.SmartApprovals));
    QUARN_TRY(s->List("allowed_work_dirs", c.Security.AllowedWorkDirs));
  }
  if (auto s = QUARN_TRY(top.Sub("hooks"))) {
    QUARN_TRY(s->Str("pre_tool_call", c.Hooks.PreToolCall));
    QUARN_TRY(s->Str("post_tool_call", c.Hooks.PostToolCall));
  }
  if (auto s = QUARN_TRY(top.Sub("agent"))) {
    QUARN_TRY(s->Int("max_turns", c.Agent.MaxTurns));
    QUARN_TRY(s->Bool("budget_pressure", c.Agent.BudgetPressure));
    QUARN_TRY(s->Bool("context_pressure", c.Agent.ContextPressure));
    QUARN_TRY(s->Float("budget_pressure_threshold", c.Agent.BudgetPressureThreshold));
    QUARN_TRY(s->Float("context_pressure_threshold", c.Agent.ContextPressureThreshold));
    QUARN_TRY(s->Int("run_stale_timeout_secs", c.Agent.RunStaleTimeoutSecs));
    QUARN_TRY(s->Int("run_max_duration_secs", c.Agent.RunMaxDurationSecs));
    QUARN_TRY(s->Int("background_run_max_secs", c.Agent.BackgroundRunMaxSecs));
  }
  return Ok();
}

// ---- flat pass: a value counts as given when present (strings: when non-empty) ----

struct Flat {
  const ordered_json& obj;
  std::string path;

  Status Str(std::string_view key, std::string& out) const {
    auto v = QUARN_TRY(TakeString(obj, key, path));
    if (v && !v->empty()) out = *v;
    return Ok();
  }
  Result<bool> StrGiven(std::string_view key, std::string& out) const {
    auto v = QUARN_TRY(TakeString(obj, key, path));
    if (!v || v->empty()) return false;
    out = *v;
    return true;
  }
  Status Bool(std::string_view key, bool& out) const {
    auto v = QUARN_TRY(TakeBool(obj, key, path));
    if (v) out = *v;
    return Ok();
  }
  Result<std::optional<bool>> OptBool(std::string_view key) const {
    return TakeBool(obj, key, path);
  }
  Status Int(std::string_view key, int64_t& out) const {
    auto v = QUARN_TRY(TakeInt(obj, key, path));
    if (v) out = *v;
    return Ok();
  }
  Status Float(std::string_view key, double& out) const {
    auto v = QUARN_TRY(TakeFloat(obj, key, path));
    if (v) out = *v;
    return Ok();
  }
  Status List(std::string_view key, std::vector<std::string>& out) const {
    auto v = QUARN_TRY(TakeList(obj, key, path));
    if (v && *v) out = **v;
    return Ok();
  }
  Status List(std::string_view key, std::optional<std::vector<std::string>>& out) const {
    auto v = QUARN_TRY(TakeList(obj, key, path));
    if (v && *v) out = **v;
    return Ok();
  }
  Result<std::optional<Flat>> Sub(std::string_view key) const {
    const ordered_json* v = QUARN_TRY(TakeObject(obj, key, path));
    if (!v) return std::optional<Flat>();
    return std::optional<Flat>(Flat{*v, Join(path, key)});
  }
};

// "webSearch" when given, else "api"."enableWebSearch" when given.
Status TopOrAPI(const Flat& top, const std::optional<Flat>& api, std::string_view key,
                std::string_view api_key, bool& out) {
  auto v = QUARN_TRY(top.OptBool(key));
  if (!v && api) v = QUARN_TRY(api->OptBool(api_key));
  if (v) out = *v;
  return Ok();
}

Status ApplyFlat(const ordered_json& doc, Config& c) {
  Flat top{doc, ""};
  APIConfig& a = c.API;
  // Every section is read (and its types checked) before anything is laid over the record.
  QUARN_TRY(top.Str("listen", a.listen));
  QUARN_TRY(top.Str("provider", a.provider));
  QUARN_TRY(top.Str("model", a.model));
  QUARN_TRY(top.Str("mode", a.defaultMode));
  std::string work_dir;
  bool given = QUARN_TRY(top.StrGiven("defaultWorkDir", work_dir));
  if (!given) given = QUARN_TRY(top.StrGiven("workDir", work_dir));
  if (given) {
    a.defaultWorkDir = work_dir;
    a.workingDir.clear();
  }
  if (auto s = QUARN_TRY(top.Sub("auth"))) {
    QUARN_TRY(s->Bool("enabled", a.auth.enabled));
    QUARN_TRY(s->List("tokens", a.auth.tokens));
  }
  if (auto s = QUARN_TRY(top.Sub("sandbox"))) {
    QUARN_TRY(s->Bool("enabled", a.sandbox.enabled));
    QUARN_TRY(s->Str("level", a.sandbox.level));
  }
  QUARN_TRY(top.List("allowedWorkDirs", a.allowedWorkDirs));
  if (auto s = QUARN_TRY(top.Sub("session"))) {
    QUARN_TRY(s->Int("idleTimeoutSeconds", a.session.idleTimeoutSeconds));
    QUARN_TRY(s->Int("maxSessions", a.session.maxSessions));
  }
  if (auto s = QUARN_TRY(top.Sub("toolVisibility"))) {
    QUARN_TRY(s->Str("mode", a.toolVisibility.mode));
    QUARN_TRY(s->Str("detail", a.toolVisibility.detail));
  }
  QUARN_TRY(top.Str("thinking", a.defaultThinkingLevel));
  QUARN_TRY(top.Str("systemPromptMode", a.systemPromptMode));
  QUARN_TRY(top.Int("requestTimeoutSeconds", a.requestTimeoutSeconds));
  QUARN_TRY(top.Int("maxConcurrentRequests", a.maxConcurrentRequests));
  auto api = QUARN_TRY(top.Sub("api"));
  QUARN_TRY(TopOrAPI(top, api, "webSearch", "enableWebSearch", a.enableWebSearch));
  QUARN_TRY(TopOrAPI(top, api, "browser", "enableBrowser", a.enableBrowser));
  QUARN_TRY(TopOrAPI(top, api, "artifact", "enableArtifact", a.enableArtifact));
  QUARN_TRY(TopOrAPI(top, api, "a2aMaster", "enableA2AMaster", a.enableA2AMaster));
  if (api) {
    QUARN_TRY(api->Bool("enableDelegate", a.enableDelegate));
    QUARN_TRY(api->Bool("enableWorkflows", a.enableWorkflows));
  }
  if (auto s = QUARN_TRY(top.Sub("agent"))) {
    QUARN_TRY(s->Int("maxTurns", c.Agent.MaxTurns));
    QUARN_TRY(s->Bool("budgetPressure", c.Agent.BudgetPressure));
    QUARN_TRY(s->Bool("contextPressure", c.Agent.ContextPressure));
    QUARN_TRY(s->Float("budgetPressureThreshold", c.Agent.BudgetPressureThreshold));
    QUARN_TRY(s->Float("contextPressureThreshold", c.Agent.ContextPressureThreshold));
    QUARN_TRY(s->Int("runStaleTimeoutSeconds", c.Agent.RunStaleTimeoutSecs));
    QUARN_TRY(s->Int("runMaxDurationSeconds", c.Agent.RunMaxDurationSecs));
    QUARN_TRY(s->Int("backgroundRunMaxSeconds", c.Agent.BackgroundRunMaxSecs));
  }
  if (auto s = QUARN_TRY(top.Sub("webUI"))) {
    QUARN_TRY(s->Bool("enabled", c.WebUI.Enabled));
    QUARN_TRY(s->Str("dir", c.WebUI.Dir));
  }
  if (auto s = QUARN_TRY(top.Sub("cron"))) {
    QUARN_TRY(s->Bool("enabled", c.Cron.Enabled));
    QUARN_TRY(s->Int("interval", c.Cron.Interval));
  }
  if (auto s = QUARN_TRY(top.Sub("memory"))) {
    QUARN_TRY(s->Bool("enabled", c.Memory.Enabled));
    QUARN_TRY(s->Str("path", c.Memory.Path));
  }
  if (auto s = QUARN_TRY(top.Sub("security"))) {
    QUARN_TRY(s->Bool("smartApprovals", c.Security.SmartApprovals));
    QUARN_TRY(s->List("allowedWorkDirs", c.Security.AllowedWorkDirs));
  }
  if (auto s = QUARN_TRY(top.Sub("hooks"))) {
    QUARN_TRY(s->Str("preToolCall", c.Hooks.PreToolCall));
    QUARN_TRY(s->Str("postToolCall", c.Hooks.PostToolCall));
  }
  if (auto s = QUARN_TRY(top.Sub("channels"))) {
    QUARN_TRY(s->Bool("artifact", c.Channels.Artifact));
    QUARN_TRY(s->Bool("sandbox", c.Channels.Sandbox));
    if (auto w = QUARN_TRY(s->Sub("wechat"))) {
      QUARN_TRY(w->Bool("enabled", c.Channels.Wechat.Enabled));
      QUARN_TRY(w->Bool("autoTyping", c.Channels.Wechat.AutoTyping));
      QUARN_TRY(w->Str("credPath", c.Channels.Wechat.CredPath));
      QUARN_TRY(w->Str("workDir", c.Channels.Wechat.WorkDir));
      QUARN_TRY(w->List("allowedUsers", c.Channels.Wechat.AllowedUsers));
      QUARN_TRY(w->Str("ilinkBaseUrl", c.Channels.Wechat.IlinkBaseURL));
      QUARN_TRY(w->Str("cdnBaseUrl", c.Channels.Wechat.CdnBaseURL));
    }
    if (auto f = QUARN_TRY(s->Sub("feishu"))) {
      QUARN_TRY(f->Bool("enabled", c.Channels.Feishu.Enabled));
      QUARN_TRY(f->Str("appId", c.Channels.Feishu.AppID));
      QUARN_TRY(f->Str("appSecret", c.Channels.Feishu.AppSecret));
      QUARN_TRY(f->Str("workDir", c.Channels.Feishu.WorkDir));
      QUARN_TRY(f->List("allowedUsers", c.Channels.Feishu.AllowedUsers));
      QUARN_TRY(f->List("allowedChats", c.Channels.Feishu.AllowedChats));
      QUARN_TRY(f->Str("domain", c.Channels.Feishu.Domain));
    }
  }
  // After the sections, so that a given feature flag wins over a section's "enabled".
  if (auto s = QUARN_TRY(top.Sub("features"))) {
    auto flag = [&](std::string_view key, bool& feature, bool* mirror) -> Status {
      auto v = QUARN_TRY(s->OptBool(key));
      if (!v) return Ok();
      feature = *v;
      if (mirror) *mirror = *v;
      return Ok();
    };
    QUARN_TRY(flag("webUI", c.Features.webUI, &c.WebUI.Enabled));
    QUARN_TRY(flag("openaiAPI", c.Features.openaiAPI, nullptr));
    QUARN_TRY(flag("wechat", c.Features.wechat, &c.Channels.Wechat.Enabled));
    QUARN_TRY(flag("feishu", c.Features.feishu, &c.Channels.Feishu.Enabled));
    QUARN_TRY(flag("multiAgent", c.Features.multiAgent, &a.enableSubAgents));
    QUARN_TRY(flag("cron", c.Features.cron, &c.Cron.Enabled));
    QUARN_TRY(flag("memory", c.Features.memory, &c.Memory.Enabled));
  }
  auto autopilot = QUARN_TRY(top.OptBool("autopilotMode"));
  if (autopilot && *autopilot) c.AutopilotMode = true;
  return Ok();
}

}  // namespace

Status DecodeConfigBytesInto(Config& cfg, std::string_view data) {
  auto doc = ParseJSON(data);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return Ok();  // a null document sets nothing
  if (!doc->is_object()) return Fail(WrongType("serve config", "object", *doc));
  QUARN_TRY(DecodeNested(*doc, cfg));
  return ApplyFlat(*doc, cfg);
}

Status DecodeNestedOnly(Config& cfg, const ordered_json& doc) { return DecodeNested(doc, cfg); }

Result<Config> DecodeConfigBytes(std::string_view data) {
  Config cfg = DefaultConfig();
  QUARN_TRY(DecodeConfigBytesInto(cfg, data));
  normalize(cfg);
  return cfg;
}

}  // namespace quarn::serve::config
