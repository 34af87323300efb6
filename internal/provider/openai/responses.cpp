#include "internal/provider/openai/responses.hpp"

#include <arpa/inet.h>

#include <cmath>
#include <set>

#include "internal/util/sprintf.hpp"
#include "internal/util/url.hpp"

namespace quarn::provider::openai {
namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (v == w) return true;
  }
  return false;
}

bool NonEmptyObject(const ordered_json& v) { return v.is_object() && !v.empty(); }

// A whole number in [0, max]: an integer or a float equal to its integer conversion.
std::optional<int64_t> BoundedWhole(const ordered_json& v, int64_t max) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    auto n = GetInt(v);
    if (n && *n >= 0 && *n <= max) return *n;
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && d >= 0 && d <= static_cast<double>(max)) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

std::string HostedType(const ordered_json& object, std::string_view fallback) {
  if (const ordered_json* t = FindKeyFold(object, "type"); t && t->is_string()) {
    std::string_view trimmed = TrimSpace(t->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(fallback);
}

responsesTool HostedTool(const ordered_json& object, std::string_view fallback,
                         std::string_view skip_key = {}) {
  responsesTool tool;
  tool.Type = HostedType(object, fallback);
  for (const auto& [key, value] : object.items()) {
    if (key == "type" || (!skip_key.empty() && key == skip_key)) continue;
    tool.Extra[key] = value;
  }
  return tool;
}

ordered_json WithoutKey(const ordered_json& object, std::string_view key) {
  ordered_json copy = object;
  if (copy.is_object()) copy.erase(std::string(key));
  return copy;
}

Status ValidateRemoteMCP(const std::vector<config::AnyMap>& entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const ordered_json& entry = entries[i];
    if (!entry.is_object() || entry.empty()) continue;
    auto text = [&](std::string_view key) -> std::string {
      const ordered_json* v = FindKeyFold(entry, key);
      return v && v->is_string() ? std::string(TrimSpace(v->get_ref<const std::string&>())) : "";
    };
    std::string server = text("server_url"), connector = text("connector_id");
    if (server.empty() && connector.empty()) {
      return Fail(
          Sprintf("responses.hostedTools.remoteMCP[%d] requires server_url or connector_id", i));
    }
    if (server.empty()) continue;
    if (auto st = validateRemoteMCPServerURLWithLookup(server, nullptr); !st) {
      return Fail(Errorf("responses.hostedTools.remoteMCP[%d].%w", i, st.error()));
    }
  }
  return Ok();
}

}  // namespace

std::string responseToolOutput(const Message& message) {
  if (!message.Content.empty()) return message.Content;
  std::string out;
  for (const auto& block : message.Contents) {
    if (block.Type != "text" || block.Text.empty()) continue;
    if (!out.empty()) out += "\n";
    out += block.Text;
  }
  return out;
}

bool isPrivateNetworkIP(std::string_view address) {
  if (address.empty()) return false;
  std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) ||
           (a >> 16) == (192u << 8 | 168) || a == 0 || (a >> 16) == (169u << 8 | 254) ||
           (a >> 8) == (224u << 16);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf);
      return isPrivateNetworkIP(buf);
    }
    const uint8_t* b = v6.s6_addr;
    bool unspecified = IN6_IS_ADDR_UNSPECIFIED(&v6);
    return IN6_IS_ADDR_LOOPBACK(&v6) || unspecified || (b[0] & 0xfe) == 0xfc ||
           (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && b[1] == 0x02);
  }
  return false;
}

Status validateRemoteMCPServerURLWithLookup(std::string_view raw, const HostLookup* lookup) {
  auto url = ParseURL(TrimSpace(raw));
  if (!url || url->Scheme != "https" || url->Host.empty() || url->HasUserInfo) {
    return Fail("server_url must be a public https URL");
  }
  std::string host = Lower(url->Hostname());
  if (host.ends_with('.')) host.pop_back();
  if (host.empty() || host == "localhost" || host.ends_with(".localhost")) {
    return Fail("server_url must not target localhost");
  }
  in6_addr probe{};
  if (inet_pton(AF_INET, host.c_str(), &probe) == 1 ||
      inet_pton(AF_INET6, host.c_str(), &probe) == 1) {
    if (isPrivateNetworkIP(host)) return Fail("server_url must not target a private IP address");
    return Ok();
  }
  if (lookup == nullptr || !*lookup) return Ok();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(500));
  auto addrs = (*lookup)(ctx, host);
  cancel();
  if (!addrs) return Ok();
  for (const auto& a : *addrs) {
    if (isPrivateNetworkIP(a)) return Fail("server_url resolves to a private IP address");
  }
  return Ok();
}

Status validateStrictResponsesSchema(const ordered_json& schema, const std::string& path) {
  if (!schema.is_object()) return Fail(Sprintf("%s must be an object", path));
  std::string type;
  if (const ordered_json* t = FindKeyFold(schema, "type"); t && t->is_string())
    type = t->get<std::string>();
  const ordered_json* props = FindKeyFold(schema, "properties");
  bool props_object = props && props->is_object();
  if (path == "$" && type != "object") {
    return Fail(Sprintf("%s root type must be object when strict=true", path));
  }
  if (type == "object" || props_object) {
    const ordered_json* extra = FindKeyFold(schema, "additionalProperties");
    if (!extra || !extra->is_boolean() || extra->get<bool>()) {
      return Fail(Sprintf("%s object requires additionalProperties=false when strict=true", path));
    }
    const ordered_json* required = FindKeyFold(schema, "required");
    if (!required || !required->is_array()) {
      return Fail(Sprintf("%s object requires every property in required when strict=true", path));
    }
    std::set<std::string, std::less<>> names;
    for (const auto& r : *required) {
      if (!r.is_string()) return Fail(Sprintf("%s required entries must be strings", path));
      names.insert(r.get<std::string>());
    }
    if (props_object) {
      for (const auto& [key, value] : props->items()) {
        if (!names.contains(key)) {
          return Fail(
              Sprintf("%s.properties.%s must appear in required when strict=true", path, key));
        }
        QUARN_TRY(validateStrictResponsesSchema(value, path + ".properties." + key));
      }
    }
  }
  if (const ordered_json* items = FindKeyFold(schema, "items")) {
    QUARN_TRY(validateStrictResponsesSchema(*items, path + ".items"));
  }
  if (const ordered_json* any = FindKeyFold(schema, "anyOf"); any && any->is_array()) {
    for (size_t i = 0; i < any->size(); ++i) {
      QUARN_TRY(validateStrictResponsesSchema((*any)[i], Sprintf("%s.anyOf[%d]", path, i)));
    }
  }
  return Ok();
}

HostedPolicies responsesHostedPoliciesWithError(const config::ResponsesHostedToolsConfig& tools) {
  HostedPolicies out;
  const ordered_json& ci = tools.codeInterpreter;
  const ordered_json* ext = ci.is_object() ? FindKeyFold(ci, "quarn") : nullptr;
  if (!ext || !NonEmptyObject(*ext)) return out;
  responsesHostedPolicy policy;
  policy.Configured = true;
  if (const ordered_json* max = FindKeyFold(*ext, "maxCalls")) {
    auto n = BoundedWhole(*max, 10000);
    if (!n) {
      out.err = Error(
          "responses.hostedTools.codeInterpreter.quarn.maxCalls must be an integer from 0 to "
          "10000");
      return out;
    }
    policy.MaxCalls = *n;
    policy.MaxCallsSet = true;
  }
  if (const ordered_json* secs = FindKeyFold(*ext, "timeoutSecs")) {
    auto n = BoundedWhole(*secs, 86400);
    if (!n) {
      out.err = Error(
          "responses.hostedTools.codeInterpreter.quarn.timeoutSecs must be an integer from 0 to "
          "86400");
      return out;
    }
    policy.Timeout = std::chrono::seconds(*n);
  }
  out.policies["code_interpreter"] = policy;
  return out;
}

Status validateResponsesConfig(config::ResponsesConfig cfg) {
  const auto& hosted = cfg.hostedTools;
  if (!hosted.computerUse.is_null())
    return Fail("responses.hostedTools.computerUse is not supported");
  QUARN_TRY(ValidateRemoteMCP(hosted.remoteMCP));
  if (auto p = responsesHostedPoliciesWithError(hosted); p.err) return Fail(*p.err);
  if (!OneOf(cfg.stateMode, {"", "replay", "previous_response_id", "conversation"})) {
    return Fail(Sprintf(
        "responses.stateMode %q is invalid; use replay, previous_response_id, or conversation",
        cfg.stateMode));
  }
  std::string_view conversation = TrimSpace(cfg.conversation);
  if (cfg.stateMode == "conversation" && conversation.empty()) {
    return Fail("responses.conversation is required when stateMode is conversation");
  }
  if ((cfg.stateMode == "replay" || cfg.stateMode == "previous_response_id") &&
      !conversation.empty()) {
    return Fail("responses.conversation requires stateMode conversation");
  }
  if (!OneOf(cfg.truncation, {"", "auto", "disabled"})) {
    return Fail(
        Sprintf("responses.truncation %q is invalid; use auto or disabled", cfg.truncation));
  }
  if (!OneOf(cfg.reasoningSummary, {"", "auto", "concise", "detailed", "none", "off"})) {
    return Fail(Sprintf(
        "responses.reasoningSummary %q is invalid; use auto, concise, detailed, none, or off",
        cfg.reasoningSummary));
  }
  if (!OneOf(cfg.reasoningContext, {"", "auto", "current_turn", "all_turns"})) {
    return Fail(
        Sprintf("responses.reasoningContext %q is invalid; use auto, current_turn, or all_turns",
                cfg.reasoningContext));
  }
  if (!OneOf(cfg.reasoningMode, {"", "standard", "pro"})) {
    return Fail(
        Sprintf("responses.reasoningMode %q is invalid; use standard or pro", cfg.reasoningMode));
  }
  if (!OneOf(cfg.promptCacheMode, {"", "implicit", "explicit"})) {
    return Fail(Sprintf("responses.promptCacheMode %q is invalid; use implicit or explicit",
                        cfg.promptCacheMode));
  }
  if (cfg.promptCacheTTL != TrimSpace(cfg.promptCacheTTL)) {
    return Fail("responses.promptCacheTTL must not contain leading or trailing whitespace");
  }
  if (cfg.metadata.size() > 16)
    return Fail("responses.metadata cannot contain more than 16 entries");
  for (const auto& [key, value] : cfg.metadata) {
    if (key.empty() || key.size() > 64 || value.size() > 512) {
      return Fail(Sprintf("responses.metadata entry %q exceeds key/value limits", key));
    }
  }
  for (const auto& [key, value] : cfg.metadata) {
    std::string lower = Lower(key);
    for (std::string_view word : {"token", "secret", "authorization", "api_key"}) {
      if (lower.find(word) != std::string::npos) {
        return Fail(Sprintf("responses.metadata key %q is reserved for sensitive data", key));
      }
    }
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : cfg.include) {
    std::string value(TrimSpace(raw));
    if (value.empty()) return Fail("responses.include cannot contain empty values");
    if (!seen.insert(value).second)
      return Fail(Sprintf("responses.include contains duplicate value %q", value));
  }
  if (cfg.serviceTier != TrimSpace(cfg.serviceTier)) {
    return Fail("responses.serviceTier must not contain leading or trailing whitespace");
  }
  const auto& so = cfg.structuredOutput;
  std::optional<ordered_json> schema;
  if (!so.schema.empty()) {
    auto parsed = ParseJSON(so.schema);
    if (!parsed) return Fail("responses.structuredOutput.schema must be valid JSON");
    schema = std::move(*parsed);
  } else if (!so.name.empty() || !so.description.empty() || so.strict.has_value()) {
    return Fail(
        "responses.structuredOutput.schema is required when structured output is configured");
  }
  if (schema && so.strict.value_or(false)) {
    if (auto st = validateStrictResponsesSchema(*schema, "$"); !st) {
      return Fail(Errorf("responses.structuredOutput.schema: %w", st.error()));
    }
  }
  if (cfg.toolControl.maxCalls < 0)
    return Fail("responses.toolControl.maxCalls cannot be negative");
  return Ok();
}

ordered_json responsesConfigToolChoice(std::string_view choice) {
  std::string_view c = TrimSpace(choice);
  if (c.empty()) return nullptr;
  if (OneOf(c, {"auto", "none", "required"})) return std::string(c);
  return ordered_json{{"type", "function"}, {"name", std::string(c)}};
}

std::vector<responsesTool> responsesConfigHostedTools(
    const config::ResponsesHostedToolsConfig& tools) {
  std::vector<responsesTool> out;
  if (NonEmptyObject(tools.webSearch)) out.push_back(HostedTool(tools.webSearch, "web_search"));
  if (NonEmptyObject(tools.fileSearch)) out.push_back(HostedTool(tools.fileSearch, "file_search"));
  if (NonEmptyObject(WithoutKey(tools.codeInterpreter, "quarn"))) {
    out.push_back(HostedTool(tools.codeInterpreter, "code_interpreter", "quarn"));
  }
  for (const auto& mcp : tools.remoteMCP) {
    if (!NonEmptyObject(mcp)) continue;
    responsesTool tool = HostedTool(mcp, "mcp");
    if (!tool.Extra.contains("require_approval")) tool.Extra["require_approval"] = "always";
    out.push_back(std::move(tool));
  }
  return out;
}

responsesConfig prepareResponsesConfig(const config::ResponsesConfig& cfg) {
  responsesConfig out;
  out.reasoningSummary = cfg.reasoningSummary;
  out.reasoningContext = cfg.reasoningContext;
  out.reasoningMode = cfg.reasoningMode;
  out.promptCacheEnabled = cfg.promptCacheEnabled.value_or(true);
  out.promptCacheKey = cfg.promptCacheKey;
  out.promptCacheRetention = cfg.promptCacheRetention;
  out.promptCacheMode = cfg.promptCacheMode;
  out.promptCacheTTL = cfg.promptCacheTTL;
  out.safetyIdentifier = cfg.safetyIdentifier;
  out.metadata = cfg.metadata;
  out.stateMode = cfg.stateMode;
  out.store = cfg.store;
  out.conversation = cfg.conversation;
  out.truncation = cfg.truncation;
  out.background = cfg.background.value_or(false);
  if (!cfg.include.empty()) out.include = cfg.include;
  out.serviceTier = cfg.serviceTier;
  const auto& so = cfg.structuredOutput;
  if (!so.name.empty() || !so.description.empty() || so.strict || !so.schema.empty()) {
    out.structuredOutput =
        responsesTextFormat{"json_schema", so.name, so.description, so.strict, so.schema};
  }
  out.toolChoice = responsesConfigToolChoice(cfg.toolControl.choice);
  out.parallelToolCalls = cfg.toolControl.parallel;
  out.maxToolCalls = cfg.toolControl.maxCalls;
  out.hostedTools = responsesConfigHostedTools(cfg.hostedTools);
  out.hostedPolicies = responsesHostedPoliciesWithError(cfg.hostedTools).policies;
  return out;
}

StreamChannel chatResponses(std::shared_ptr<const Adapter> adapter, StreamThreads& threads,
                            const Context& ctx, const ChatParams& params) {
  (void)params;
  auto ch = MakeChannel<StreamEvent>(kStreamChannelCapacity);
  Context lifetime = threads.Lifetime();
  threads.Start(ctx, [ch, adapter = std::move(adapter), lifetime](const Context&) {
    StreamEvent ev;
    ev.Type = StreamEventType::kError;
    ev.Error = Error("Responses API is not available yet");
    ch->Send(std::move(ev), lifetime);
    ch->Close();
  });
  return ch;
}

}  // namespace quarn::provider::openai
