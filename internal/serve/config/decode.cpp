// Reading serve.json in its two shapes over a record.
#include <cmath>
#include <initializer_list>

#include "internal/serve/config/config.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::config {

namespace {

// Builds the dotted path for error messages. At the top level the path is empty, so "auth" stays
// "auth", while "api.session" and "maxSessions" give "api.session.maxSessions".
std::string Join(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

// Only the type of the value goes into the message, not the value, so a mistyped token or secret
// is not repeated in an error.
Error WrongType(std::string_view path, std::string_view want, const ordered_json& got) {
  return Error(Sprintf("%s: expected %s, got %s", path, want, JSONTypeName(got)));
}

// The member `key` of `obj`: null when absent or JSON null.
const ordered_json* Member(const ordered_json& obj, std::string_view key) {
  // Treating null as absent here is what lets {"listen": null} leave the address alone and "api":
  // null skip the section. TakeList does its own lookup because it must tell the two apart.
  const ordered_json* v = FindKeyFold(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

// The scalar kinds of serve.json: how a value reads as each, and its name in errors.
std::optional<std::string> ScalarOf(const ordered_json& v, std::string*) {
  // The unnamed pointer is a tag. Overloads cannot differ by return type alone, so TakeScalar
  // passes a typed null pointer that selects the reader and is never dereferenced.
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}
std::optional<bool> ScalarOf(const ordered_json& v, bool*) {
  // There is no conversion: the string "true" or the number 1 gives nothing here, which TakeScalar
  // turns into a type error.
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}
std::optional<int64_t> ScalarOf(const ordered_json& v, int64_t*) {
  // A number with a fraction is refused rather than rounded: 1.5 for maxSessions ends as "expected
  // integer, got number".
  auto n = GetInt(v);
  if (!n) return std::nullopt;
  return *n;
}
std::optional<double> ScalarOf(const ordered_json& v, double*) {
  auto n = GetFloat(v);
  if (!n) return std::nullopt;
  return *n;
}
std::string_view ScalarName(std::string*) { return "string"; }
std::string_view ScalarName(bool*) { return "boolean"; }
std::string_view ScalarName(int64_t*) { return "integer"; }
std::string_view ScalarName(double*) { return "number"; }

// The member `key` of `obj` as a T: nothing when absent or null, an error for another type.
template <class T>
Result<std::optional<T>> TakeScalar(const ordered_json& obj, std::string_view key,
                                    std::string_view path) {
  const ordered_json* v = Member(obj, key);
  // Absent is a success without a value, so the caller's field keeps what the defaults or an
  // earlier pass put there.
  if (!v) return std::optional<T>();
  std::optional<T> got = ScalarOf(*v, static_cast<T*>(nullptr));
  // The path uses the spelling the reader asked for, not the one in the document: {"API":
  // {"Listen": 5}} is reported as "api.listen".
  if (!got) return Fail(WrongType(Join(path, key), ScalarName(static_cast<T*>(nullptr)), *v));
  return got;
}

// A list of strings: absent gives nothing; JSON null gives an empty optional inside.
Result<std::optional<std::optional<std::vector<std::string>>>> TakeList(const ordered_json& obj,
                                                                        std::string_view key,
                                                                        std::string_view path) {
  using Out = std::optional<std::optional<std::vector<std::string>>>;
  const ordered_json* v = FindKeyFold(obj, key);
  if (!v) return Out();
  // The inner optional is built explicitly so that the outer one is filled. A plain Out() would
  // say "absent", and the nested pass could no longer empty a list with null.
  if (v->is_null()) return Out(std::optional<std::vector<std::string>>());
  if (!v->is_array()) return Fail(WrongType(Join(path, key), "array", *v));
  std::vector<std::string> list;
  for (const auto& item : *v) {
    // A null element fails as well, since it is no string. The list is built aside, so a bad
    // element leaves the target field untouched.
    if (!item.is_string()) return Fail(WrongType(Join(path, key), "string", item));
    list.push_back(item.get<std::string>());
  }
  return Out(std::optional<std::vector<std::string>>(std::move(list)));
}

Result<const ordered_json*> TakeObject(const ordered_json& obj, std::string_view key,
                                       std::string_view path) {
  // The returned pointer leads into obj and is valid only as long as the document is.
  const ordered_json* v = Member(obj, key);
  if (v && !v->is_object()) return Fail(WrongType(Join(path, key), "object", *v));
  return v;
}

// ---- the two passes ----

// How a pass lays a value over the record. The nested shape: a present key replaces, null
// leaves a scalar and empties a list. The flat shape: a value counts as given when present
// (a string when non-empty; a list when not null).
enum class Pass { kNested, kFlat };

// A key as the two shapes spell it; most are spelled alike.
struct Key {
  // Needed beside the string_view constructor: going from a literal to string_view and on to Key
  // would take two user-defined conversions, and the language allows only one implicitly.
  Key(const char* both) : nested(both), flat(both) {}
  Key(std::string_view both) : nested(both), flat(both) {}
  Key(std::string_view nested_name, std::string_view flat_name)
      : nested(nested_name), flat(flat_name) {}
  std::string_view nested, flat;
};

// One object of the document together with its path and the current pass. It refers to the object
// without copying it, so the parsed document must outlive the reader and the readers made from it
// by Sub.
struct Reader {
  const ordered_json& obj;
  std::string path;
  Pass pass;

  std::string_view Name(const Key& key) const {
    return pass == Pass::kNested ? key.nested : key.flat;
  }
  Status Str(const Key& key, std::string& out) const {
    auto v = QUARN_TRY(TakeScalar<std::string>(obj, Name(key), path));
    // For a key spelled alike in a shared section, such as webUI.dir, an empty string is stored by
    // the nested pass and then passed over by the flat one, so it does clear the value. A
    // top-level "listen": "" is seen by the flat pass alone and changes nothing.
    if (v && (pass == Pass::kNested || !v->empty())) out = *v;
    return Ok();
  }
  // Whether a non-empty string was given (and taken).
  Result<bool> StrGiven(const Key& key, std::string& out) const {
    // Leaves out unchanged when it returns false, so a caller can try a second key with the same
    // variable.
    auto v = QUARN_TRY(TakeScalar<std::string>(obj, Name(key), path));
    if (!v || v->empty()) return false;
    out = *v;
    return true;
  }
  Result<std::optional<bool>> OptBool(const Key& key) const {
    return TakeScalar<bool>(obj, Name(key), path);
  }
  Status Bool(const Key& key, bool& out) const { return Scalar(key, out); }
  Status Int(const Key& key, int64_t& out) const { return Scalar(key, out); }
  Status Float(const Key& key, double& out) const { return Scalar(key, out); }
  template <class T>
  Status Scalar(const Key& key, T& out) const {
    auto v = QUARN_TRY(TakeScalar<T>(obj, Name(key), path));
    // Unlike an empty string, false and 0 count as given in both passes and replace the earlier
    // value.
    if (v) out = *v;
    return Ok();
  }
  Status List(const Key& key, std::vector<std::string>& out) const {
    auto v = QUARN_TRY(TakeList(obj, Name(key), path));
    // In the nested pass a null gives an empty list. In the flat pass a null leaves the list
    // alone, while [] still empties it.
    if (v && pass == Pass::kNested) out = v->value_or(std::vector<std::string>{});
    if (v && *v && pass == Pass::kFlat) out = **v;
    return Ok();
  }
  Status List(const Key& key, std::optional<std::vector<std::string>>& out) const {
    auto v = QUARN_TRY(TakeList(obj, Name(key), path));
    // The field here can itself be unset, so in the nested pass null resets it to unset, which
    // stays distinct from the empty list that [] gives. The flat pass skips null as above.
    if (v && (pass == Pass::kNested || *v)) out = *v;
    return Ok();
  }
  Result<std::optional<Reader>> Sub(const Key& key) const {
    const ordered_json* v = QUARN_TRY(TakeObject(obj, Name(key), path));
    if (!v) return std::optional<Reader>();
    // The child reader inherits the pass, so one section decoder serves both shapes, and it
    // extends the path so that errors inside the section name it in full.
    return std::optional<Reader>(Reader{*v, Join(path, Name(key)), pass});
  }
};

// ---- the sections both shapes carry (the flat one in camel case throughout) ----

Status DecodeAuth(const Reader& s, APIConfig& a) {
  // The nested pass gets here through "api"."auth" and the flat pass through the top-level "auth".
  // The flat one runs second, so the top-level values win where both are given.
  QUARN_TRY(s.Bool("enabled", a.auth.enabled));
  return s.List("tokens", a.auth.tokens);
}

Status DecodeSandbox(const Reader& s, APIConfig& a) {
  QUARN_TRY(s.Bool("enabled", a.sandbox.enabled));
  return s.Str("level", a.sandbox.level);
}

Status DecodeSession(const Reader& s, APIConfig& a) {
  // Integers are stored as they stand, negative ones too; no range is checked while decoding.
  QUARN_TRY(s.Int("idleTimeoutSeconds", a.session.idleTimeoutSeconds));
  return s.Int("maxSessions", a.session.maxSessions);
}

Status DecodeToolVisibility(const Reader& s, APIConfig& a) {
  QUARN_TRY(s.Str("mode", a.toolVisibility.mode));
  return s.Str("detail", a.toolVisibility.detail);
}

Status DecodeChannels(const Reader& s, Config& c) {
  // Both passes read the same top-level "channels" object, first for the snake_case keys and then
  // for the camelCase ones. A file may therefore mix the spellings, and with cred_path "a" and
  // credPath "b" the result is "b".
  QUARN_TRY(s.Bool("artifact", c.Channels.Artifact));
  QUARN_TRY(s.Bool("sandbox", c.Channels.Sandbox));
  if (auto w = QUARN_TRY(s.Sub("wechat"))) {
    QUARN_TRY(w->Bool("enabled", c.Channels.Wechat.Enabled));
    QUARN_TRY(w->Str({"cred_path", "credPath"}, c.Channels.Wechat.CredPath));
    QUARN_TRY(w->Str({"work_dir", "workDir"}, c.Channels.Wechat.WorkDir));
    QUARN_TRY(w->Bool({"auto_typing", "autoTyping"}, c.Channels.Wechat.AutoTyping));
    QUARN_TRY(w->List({"allowed_users", "allowedUsers"}, c.Channels.Wechat.AllowedUsers));
    QUARN_TRY(w->Str({"ilink_base_url", "ilinkBaseUrl"}, c.Channels.Wechat.IlinkBaseURL));
    QUARN_TRY(w->Str({"cdn_base_url", "cdnBaseUrl"}, c.Channels.Wechat.CdnBaseURL));
  }
  if (auto f = QUARN_TRY(s.Sub("feishu"))) {
    QUARN_TRY(f->Bool("enabled", c.Channels.Feishu.Enabled));
    QUARN_TRY(f->Str({"app_id", "appId"}, c.Channels.Feishu.AppID));
    QUARN_TRY(f->Str({"app_secret", "appSecret"}, c.Channels.Feishu.AppSecret));
    QUARN_TRY(f->Str({"work_dir", "workDir"}, c.Channels.Feishu.WorkDir));
    QUARN_TRY(f->List({"allowed_users", "allowedUsers"}, c.Channels.Feishu.AllowedUsers));
    QUARN_TRY(f->List({"allowed_chats", "allowedChats"}, c.Channels.Feishu.AllowedChats));
    QUARN_TRY(f->Str("domain", c.Channels.Feishu.Domain));
  }
  return Ok();
}

Status DecodeWebUI(const Reader& s, Config& c) {
  // This sets only the section's switch. Features.webUI is a field of its own, and a flag given
  // there overwrites this one at the end of the flat pass.
  QUARN_TRY(s.Bool("enabled", c.WebUI.Enabled));
  return s.Str("dir", c.WebUI.Dir);
}

Status DecodeCron(const Reader& s, Config& c) {
  QUARN_TRY(s.Bool("enabled", c.Cron.Enabled));
  return s.Int("interval", c.Cron.Interval);
}

Status DecodeMemory(const Reader& s, Config& c) {
  QUARN_TRY(s.Bool("enabled", c.Memory.Enabled));
  return s.Str("path", c.Memory.Path);
}

Status DecodeSecurity(const Reader& s, Config& c) {
  // As with the channels, the two spellings are two keys read in different passes: a camelCase
  // value replaces a snake_case one, and a list is replaced whole.
  QUARN_TRY(s.Bool({"smart_approvals", "smartApprovals"}, c.Security.SmartApprovals));
  return s.List({"allowed_work_dirs", "allowedWorkDirs"}, c.Security.AllowedWorkDirs);
}

Status DecodeHooks(const Reader& s, Config& c) {
  QUARN_TRY(s.Str({"pre_tool_call", "preToolCall"}, c.Hooks.PreToolCall));
  return s.Str({"post_tool_call", "postToolCall"}, c.Hooks.PostToolCall);
}

Status DecodeAgent(const Reader& s, Config& c) {
  // A value of 0 is stored here like any other. Restoring the section's defaults happens later, in
  // the normalize step of DecodeConfigBytes. In the duration keys below, the shapes differ in more
  // than case: "secs" in one and "Seconds" in the other.
  QUARN_TRY(s.Int({"max_turns", "maxTurns"}, c.Agent.MaxTurns));
  QUARN_TRY(s.Bool({"budget_pressure", "budgetPressure"}, c.Agent.BudgetPressure));
  QUARN_TRY(s.Bool({"context_pressure", "contextPressure"}, c.Agent.ContextPressure));
  QUARN_TRY(s.Float({"budget_pressure_threshold", "budgetPressureThreshold"},
                    c.Agent.BudgetPressureThreshold));
  QUARN_TRY(s.Float({"context_pressure_threshold", "contextPressureThreshold"},
                    c.Agent.ContextPressureThreshold));
  QUARN_TRY(
      s.Int({"run_stale_timeout_secs", "runStaleTimeoutSeconds"}, c.Agent.RunStaleTimeoutSecs));
  QUARN_TRY(s.Int({"run_max_duration_secs", "runMaxDurationSeconds"}, c.Agent.RunMaxDurationSecs));
  return s.Int({"background_run_max_secs", "backgroundRunMaxSeconds"},
               c.Agent.BackgroundRunMaxSecs);
}

// The sections read the same way in both passes, in the order each pass reads them.
using SectionDecoder = Status (*)(const Reader&, Config&);
// Pairs a top-level key with a decoder that takes the whole Config. The decoders for auth,
// sandbox, session and toolVisibility take an APIConfig and so do not fit; they are called
// directly.
struct Section {
  const char* key;
  SectionDecoder decode;
};

// Skips sections that are absent or null and stops at the first error. The order of the list
// therefore decides which error is reported when several sections are wrong.
Status DecodeSections(const Reader& top, std::initializer_list<Section> sections, Config& c) {
  for (const Section& section : sections) {
    if (auto s = QUARN_TRY(top.Sub(section.key))) QUARN_TRY(section.decode(*s, c));
  }
  return Ok();
}

// ---- nested pass ----

Status DecodeNestedAPI(const Reader& n, APIConfig& a) {
  // Some members, such as logLevel, cors and backgroundRunMaxSeconds, are read from "api" here and
  // have no counterpart among the top-level keys of the flat pass. A top-level "logLevel" is
  // simply not looked at.
  QUARN_TRY(n.Str("listen", a.listen));
  if (auto s = QUARN_TRY(n.Sub("auth"))) QUARN_TRY(DecodeAuth(*s, a));
  QUARN_TRY(n.Str("defaultMode", a.defaultMode));
  QUARN_TRY(n.Str("defaultThinkingLevel", a.defaultThinkingLevel));
  QUARN_TRY(n.Bool("enableSubAgents", a.enableSubAgents));
  QUARN_TRY(n.Bool("enableDelegate", a.enableDelegate));
  QUARN_TRY(n.Bool("enableWorkflows", a.enableWorkflows));
  QUARN_TRY(n.Bool("enableWebSearch", a.enableWebSearch));
  QUARN_TRY(n.Bool("enableBrowser", a.enableBrowser));
  QUARN_TRY(n.Bool("enableArtifact", a.enableArtifact));
  QUARN_TRY(n.Bool("enableA2AMaster", a.enableA2AMaster));
  if (auto s = QUARN_TRY(n.Sub("sandbox"))) QUARN_TRY(DecodeSandbox(*s, a));
  QUARN_TRY(n.List("allowedWorkDirs", a.allowedWorkDirs));
  if (auto s = QUARN_TRY(n.Sub("session"))) QUARN_TRY(DecodeSession(*s, a));
  QUARN_TRY(n.Str("defaultWorkDir", a.defaultWorkDir));
  QUARN_TRY(n.Str("workingDir", a.workingDir));
  if (auto s = QUARN_TRY(n.Sub("cors"))) {
    QUARN_TRY(s->Bool("enabled", a.cors.enabled));
    QUARN_TRY(s->List("allowOrigins", a.cors.allowOrigins));
  }
  QUARN_TRY(n.Str("provider", a.provider));
  QUARN_TRY(n.Str("model", a.model));
  if (auto s = QUARN_TRY(n.Sub("toolVisibility"))) QUARN_TRY(DecodeToolVisibility(*s, a));
  QUARN_TRY(n.Str("systemPromptMode", a.systemPromptMode));
  QUARN_TRY(n.Int("requestTimeoutSeconds", a.requestTimeoutSeconds));
  QUARN_TRY(n.Int("backgroundRunMaxSeconds", a.backgroundRunMaxSeconds));
  QUARN_TRY(n.Int("maxConcurrentRequests", a.maxConcurrentRequests));
  QUARN_TRY(n.Str("logLevel", a.logLevel));
  return Ok();
}

// Reads the document as the nested shape. Absent keys leave the record alone, so it works over
// defaults or over values from an earlier document, and unknown keys are ignored.
Status DecodeNested(const ordered_json& doc, Config& c) {
  Reader top{doc, "", Pass::kNested};
  if (auto s = QUARN_TRY(top.Sub("api"))) QUARN_TRY(DecodeNestedAPI(*s, c.API));
  if (auto s = QUARN_TRY(top.Sub("features"))) {
    // The flags are stored alone here, without touching the matching sections; only the flat pass
    // copies them across.
    QUARN_TRY(s->Bool("webUI", c.Features.webUI));
    QUARN_TRY(s->Bool("openaiAPI", c.Features.openaiAPI));
    QUARN_TRY(s->Bool("wechat", c.Features.wechat));
    QUARN_TRY(s->Bool("feishu", c.Features.feishu));
    QUARN_TRY(s->Bool("multiAgent", c.Features.multiAgent));
    QUARN_TRY(s->Bool("cron", c.Features.cron));
    QUARN_TRY(s->Bool("memory", c.Features.memory));
  }
  QUARN_TRY(DecodeSections(top, {{"channels", DecodeChannels}, {"webUI", DecodeWebUI}}, c));
  QUARN_TRY(top.Bool("autopilotMode", c.AutopilotMode));
  return DecodeSections(top,
                        {{"cron", DecodeCron},
                         {"memory", DecodeMemory},
                         {"security", DecodeSecurity},
                         {"hooks", DecodeHooks},
                         {"agent", DecodeAgent}},
                        c);
}

// ---- flat pass ----

// "webSearch" when given, else "api"."enableWebSearch" when given.
Status TopOrAPI(const Reader& top, const std::optional<Reader>& api, std::string_view key,
                std::string_view api_key, bool& out) {
  // Given means present and not null, so an explicit top-level false beats a true in "api", while
  // "webSearch": null falls through to "api".
  auto v = QUARN_TRY(top.OptBool(key));
  if (!v && api) v = QUARN_TRY(api->OptBool(api_key));
  if (v) out = *v;
  return Ok();
}

// Lays the top-level keys over what the nested pass stored, so it has to run second: with
// api.listen on port 1 and "listen" on port 2, the result is port 2.
Status ApplyFlat(const ordered_json& doc, Config& c) {
  Reader top{doc, "", Pass::kFlat};
  APIConfig& a = c.API;
  // Every section is read (and its types checked) before anything is laid over the record.
  QUARN_TRY(top.Str("listen", a.listen));
  QUARN_TRY(top.Str("provider", a.provider));
  QUARN_TRY(top.Str("model", a.model));
  QUARN_TRY(top.Str("mode", a.defaultMode));
  std::string work_dir;
  bool given = QUARN_TRY(top.StrGiven("defaultWorkDir", work_dir));
  // "workDir" is consulted only when "defaultWorkDir" is absent, null or empty, so "/y" in the
  // second wins over "/x" in the first.
  if (!given) given = QUARN_TRY(top.StrGiven("workDir", work_dir));
  if (given) {
    a.defaultWorkDir = work_dir;
    // The nested pass may have filled workingDir from "api". It is cleared so that the record does
    // not carry two different work folders.
    a.workingDir.clear();
  }
  if (auto s = QUARN_TRY(top.Sub("auth"))) QUARN_TRY(DecodeAuth(*s, a));
  if (auto s = QUARN_TRY(top.Sub("sandbox"))) QUARN_TRY(DecodeSandbox(*s, a));
  QUARN_TRY(top.List("allowedWorkDirs", a.allowedWorkDirs));
  if (auto s = QUARN_TRY(top.Sub("session"))) QUARN_TRY(DecodeSession(*s, a));
  if (auto s = QUARN_TRY(top.Sub("toolVisibility"))) QUARN_TRY(DecodeToolVisibility(*s, a));
  QUARN_TRY(top.Str("thinking", a.defaultThinkingLevel));
  QUARN_TRY(top.Str("systemPromptMode", a.systemPromptMode));
  QUARN_TRY(top.Int("requestTimeoutSeconds", a.requestTimeoutSeconds));
  QUARN_TRY(top.Int("maxConcurrentRequests", a.maxConcurrentRequests));
  // Stays empty when there is no "api" object, which is why the fallback and the block below test
  // it first.
  auto api = QUARN_TRY(top.Sub("api"));
  QUARN_TRY(TopOrAPI(top, api, "webSearch", "enableWebSearch", a.enableWebSearch));
  QUARN_TRY(TopOrAPI(top, api, "browser", "enableBrowser", a.enableBrowser));
  QUARN_TRY(TopOrAPI(top, api, "artifact", "enableArtifact", a.enableArtifact));
  QUARN_TRY(TopOrAPI(top, api, "a2aMaster", "enableA2AMaster", a.enableA2AMaster));
  if (api) {
    QUARN_TRY(api->Bool("enableDelegate", a.enableDelegate));
    QUARN_TRY(api->Bool("enableWorkflows", a.enableWorkflows));
  }
  QUARN_TRY(DecodeSections(top,
                           {{"agent", DecodeAgent},
                            {"webUI", DecodeWebUI},
                            {"cron", DecodeCron},
                            {"memory", DecodeMemory},
                            {"security", DecodeSecurity},
                            {"hooks", DecodeHooks},
                            {"channels", DecodeChannels}},
                           c));
  // After the sections, so that a given feature flag wins over a section's "enabled".
  if (auto s = QUARN_TRY(top.Sub("features"))) {
    // Copies a given flag to the feature and, through mirror, to the section's own switch. A
    // missing flag changes neither, so {"channels": {"wechat": {"enabled": true}}} without
    // "features" keeps what the section said.
    auto flag = [&](std::string_view key, bool& feature, bool* mirror) -> Status {
      auto v = QUARN_TRY(s->OptBool(key));
      if (!v) return Ok();
      feature = *v;
      if (mirror) *mirror = *v;
      return Ok();
    };
    QUARN_TRY(flag("webUI", c.Features.webUI, &c.WebUI.Enabled));
    // Passes no mirror, since this feature has no section; switching it off must not switch off
    // the web UI.
    QUARN_TRY(flag("openaiAPI", c.Features.openaiAPI, nullptr));
    QUARN_TRY(flag("wechat", c.Features.wechat, &c.Channels.Wechat.Enabled));
    QUARN_TRY(flag("feishu", c.Features.feishu, &c.Channels.Feishu.Enabled));
    // The partner of this flag is not a section but the API's sub-agent switch, which the nested
    // shape sets through api.enableSubAgents.
    QUARN_TRY(flag("multiAgent", c.Features.multiAgent, &a.enableSubAgents));
    QUARN_TRY(flag("cron", c.Features.cron, &c.Cron.Enabled));
    QUARN_TRY(flag("memory", c.Features.memory, &c.Memory.Enabled));
  }
  auto autopilot = QUARN_TRY(top.OptBool("autopilotMode"));
  // Only true is acted on here; a false has already been stored by the nested pass, which reads
  // the same key.
  if (autopilot && *autopilot) c.AutopilotMode = true;
  return Ok();
}

}  // namespace

// Applies one document to a record that already holds values, so several can be laid over each
// other in turn. It does not call normalize: the caller does that once the last document is in.
// The parsed document lives until both passes are done, as their readers point into it.
Status DecodeConfigBytesInto(Config& cfg, std::string_view data) {
  auto doc = ParseJSON(data);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return Ok();  // a null document sets nothing
  if (!doc->is_object()) return Fail(WrongType("serve config", "object", *doc));
  QUARN_TRY(DecodeNested(*doc, cfg));
  return ApplyFlat(*doc, cfg);
}

// Runs the nested pass alone: flat keys such as a top-level "listen" are ignored and nothing is
// normalised. Unlike DecodeConfigBytesInto it does not check that doc is an object.
Status DecodeNestedOnly(Config& cfg, const ordered_json& doc) { return DecodeNested(doc, cfg); }

// Decodes a single complete document: defaults first, then both passes, then normalize, which must
// come last because it acts on the combined values. On an error the partly filled record is
// dropped and only the error is returned.
Result<Config> DecodeConfigBytes(std::string_view data) {
  Config cfg = DefaultConfig();
  QUARN_TRY(DecodeConfigBytesInto(cfg, data));
  normalize(cfg);
  return cfg;
}

}  // namespace quarn::serve::config
