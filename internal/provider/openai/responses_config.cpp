/*
 * Checks the user's Responses settings, turns them into the adapter's internal form, and tests a
 * request against what the model supports. validateResponsesConfig must accept the settings before
 * prepareResponsesConfig is used, because the latter copies values without checking them and drops
 * the error from reading the hosted policies. For a request,
 * validateResponsesCapabilitiesForRequest combines the prepared settings, the request's own
 * options and the result of resolveResponsesCapabilities. One table of hosted item types supplies
 * the default tool capabilities, the item lookups and part of the reported vocabulary. Remote
 * server URLs are also checked by name lookup, by default through an asynchronous resolver.
 */
#include "internal/provider/openai/responses_config.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "internal/provider/openai/responses_text.hpp"
#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/url.hpp"

namespace quarn::provider::openai {
namespace {

using responses_text::OneOf;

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
    // The range test comes before the cast, since converting a double that does not fit int64_t is
    // undefined. With a max of 10000, 3.0 gives 3, while 3.5, -1.0 and 10001.0 give nothing; so
    // does the string "3", which matches neither number branch.
    if (std::isfinite(d) && d == std::trunc(d) && d >= 0 && d <= static_cast<double>(max)) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

std::string HostedType(const ordered_json& object, std::string_view fallback) {
  if (const ordered_json* t = FindKeyFold(object, "type"); t && t->is_string()) {
    std::string_view trimmed = TrimASCIISpace(t->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(fallback);
}

// Everything except type and skip_key goes into Extra unchanged, so members this code does not
// know are kept. An empty skip_key means that nothing more is left out.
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

}  // namespace

// Judges address literals only: empty text, a host name or other text that does not parse gives
// false. False therefore does not mean public, and a caller must first know that it holds an
// address.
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
    // The masks select fc00::/7 (0xfd & 0xfe is 0xfc, so fd addresses match too), fe80::/10
    // (second byte 0x80 to 0xbf) and the link-local multicast block ff02::/16.
    return IN6_IS_ADDR_LOOPBACK(&v6) || unspecified || (b[0] & 0xfe) == 0xfc ||
           (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && b[1] == 0x02);
  }
  return false;
}

// Works from cheap to costly: the form of the URL, local names, address literals, then the lookup.
// The messages start with server_url because validateResponsesRemoteMCP puts the entry's path and
// a dot in front of them.
Status validateRemoteMCPServerURLWithLookup(std::string_view raw, const HostLookup* lookup) {
  auto url = ParseURL(TrimASCIISpace(raw));
  if (!url || url->Scheme != "https" || url->Host.empty() || url->HasUserInfo) {
    return Fail("server_url must be a public https URL");
  }
  std::string host = ToLowerASCII(url->Hostname());
  // With a final dot, localhost is still the same host in DNS, so the dot goes before the
  // comparisons. A host of just a dot becomes empty and fails the next test.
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
  // A null pointer or an empty function turns the lookup off, and the URL is then judged on its
  // text alone.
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

// Walks the schema recursively; path names the current node in messages, such as
// $.properties.a.items. Callers must start with exactly $, since that value also marks the root,
// and child paths are always longer.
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
  // Having properties is enough to make a node an object here, so leaving out type below the root
  // does not lift the rules.
  if (type == "object" || props_object) {
    const ordered_json* extra = FindKeyFold(schema, "additionalProperties");
    // Only a literal false passes; a missing value, true or a nested schema is refused.
    if (!extra || !extra->is_boolean() || extra->get<bool>()) {
      return Fail(Sprintf("%s object requires additionalProperties=false when strict=true", path));
    }
    const ordered_json* required = FindKeyFold(schema, "required");
    if (!required || !required->is_array()) {
      return Fail(Sprintf("%s object requires every property in required when strict=true", path));
    }
    // Each property must be listed, but not the reverse: with properties a and b, required [a]
    // fails at b, whereas [a, b, c] passes. Duplicate names merge in the set.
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
  // An array given for items fails in the nested call, which accepts only an object.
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

// Empty or non-object entries are skipped but keep their place in the count, so the index in a
// message matches the position in the user's list. responsesConfigHostedTools skips the same
// entries.
Status validateResponsesRemoteMCP(const std::vector<config::AnyMap>& entries,
                                  const HostLookup* lookup) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const ordered_json& entry = entries[i];
    if (!entry.is_object() || entry.empty()) continue;
    auto text = [&](std::string_view key) -> std::string {
      const ordered_json* v = FindKeyFold(entry, key);
      return v && v->is_string() ? std::string(TrimASCIISpace(v->get_ref<const std::string&>()))
                                 : "";
    };
    std::string server = text("server_url"), connector = text("connector_id");
    if (server.empty() && connector.empty()) {
      return Fail(
          Sprintf("responses.hostedTools.remoteMCP[%d] requires server_url or connector_id", i));
    }
    if (server.empty()) continue;
    if (auto st = validateRemoteMCPServerURLWithLookup(server, lookup); !st) {
      return Fail(Errorf("responses.hostedTools.remoteMCP[%d].%w", i, st.error()));
    }
  }
  return Ok();
}

// The policy is stored only at the end, so an error leaves the map empty, and that is what
// prepareResponsesConfig gets when it takes the map and ignores err. A missing or empty quarn
// member gives neither a policy nor an error.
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
    // The flag tells a configured maximum, which may be 0, from one that was left out.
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

// Returns the first problem found, so the order of the checks decides which message the user sees.
// A null lookup selects the system resolver, so the call may wait on the network for each remote
// server in turn; a pointer to an empty HostLookup is the way to skip that.
Status validateResponsesConfig(config::ResponsesConfig cfg, const HostLookup* lookup) {
  if (lookup == nullptr) lookup = &SystemHostLookup();
  const auto& hosted = cfg.hostedTools;
  if (!hosted.computerUse.is_null())
    return Fail("responses.hostedTools.computerUse is not supported");
  QUARN_TRY(validateResponsesRemoteMCP(hosted.remoteMCP, lookup));
  if (auto p = responsesHostedPoliciesWithError(hosted); p.err) return Fail(*p.err);
  // The text is passed untrimmed, and the empty string stands for unset here and in the similar
  // lists below.
  if (!OneOf(cfg.stateMode, {"", "replay", "previous_response_id", "conversation"})) {
    return Fail(Sprintf(
        "responses.stateMode %q is invalid; use replay, previous_response_id, or conversation",
        cfg.stateMode));
  }
  // Blank text counts as no conversation. With stateMode empty neither of the next two tests
  // applies, so a conversation may be given without a mode, while replay and previous_response_id
  // exclude one.
  std::string_view conversation = TrimASCIISpace(cfg.conversation);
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
  if (cfg.promptCacheTTL != TrimASCIISpace(cfg.promptCacheTTL)) {
    return Fail("responses.promptCacheTTL must not contain leading or trailing whitespace");
  }
  if (cfg.metadata.size() > 16)
    return Fail("responses.metadata cannot contain more than 16 entries");
  for (const auto& [key, value] : cfg.metadata) {
    // Sizes are in bytes, so a key of 33 two-byte letters is 66 long and fails.
    if (key.empty() || key.size() > 64 || value.size() > 512) {
      return Fail(Sprintf("responses.metadata entry %q exceeds key/value limits", key));
    }
  }
  // A separate pass, so size errors anywhere in the map are reported first. The words match
  // anywhere in the lowercased key: max_tokens is refused because it contains token.
  for (const auto& [key, value] : cfg.metadata) {
    std::string lower = ToLowerASCII(key);
    for (std::string_view word : {"token", "secret", "authorization", "api_key"}) {
      if (lower.find(word) != std::string::npos) {
        return Fail(Sprintf("responses.metadata key %q is reserved for sensitive data", key));
      }
    }
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : cfg.include) {
    std::string value(TrimASCIISpace(raw));
    if (value.empty()) return Fail("responses.include cannot contain empty values");
    if (!seen.insert(value).second)
      return Fail(Sprintf("responses.include contains duplicate value %q", value));
  }
  if (cfg.serviceTier != TrimASCIISpace(cfg.serviceTier)) {
    return Fail("responses.serviceTier must not contain leading or trailing whitespace");
  }
  const auto& so = cfg.structuredOutput;
  std::optional<ordered_json> schema;
  // The schema is parsed even without strict, so broken JSON is caught here. A name, description
  // or strict flag without a schema is an error, as there would be nothing to apply it to.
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

// Blank gives null, which the request check reads as no configured choice. The three keywords pass
// as plain strings; other text is taken as a function name, so lookup becomes
// {"type":"function","name":"lookup"}. A function that is itself named auto cannot be chosen this
// way.
ordered_json responsesConfigToolChoice(std::string_view choice) {
  std::string_view c = TrimASCIISpace(choice);
  if (c.empty()) return nullptr;
  if (OneOf(c, {"auto", "none", "required"})) return std::string(c);
  return ordered_json{{"type", "function"}, {"name", std::string(c)}};
}

std::vector<responsesTool> responsesConfigHostedTools(
    const config::ResponsesHostedToolsConfig& tools) {
  std::vector<responsesTool> out;
  if (NonEmptyObject(tools.webSearch)) out.push_back(HostedTool(tools.webSearch, "web_search"));
  if (NonEmptyObject(tools.fileSearch)) out.push_back(HostedTool(tools.fileSearch, "file_search"));
  // The quarn member holds local policy, so an object with nothing else in it does not enable the
  // tool. With other members present, HostedTool leaves quarn out of Extra.
  if (NonEmptyObject(WithoutKey(tools.codeInterpreter, "quarn"))) {
    out.push_back(HostedTool(tools.codeInterpreter, "code_interpreter", "quarn"));
  }
  for (const auto& mcp : tools.remoteMCP) {
    if (!NonEmptyObject(mcp)) continue;
    responsesTool tool = HostedTool(mcp, "mcp");
    // Approval defaults to always; a value set by the user is kept.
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
  // Must cover the same fields as the check in validateResponsesConfig, which refuses them without
  // a schema; for settings that passed it, a format set here has schema text.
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

// ---------------------------------------------------------------------------------------
// System name lookup

namespace {

// One asynchronous lookup. The resolver's notification holds a reference, so a lookup that
// outlives its caller's deadline frees its state when it finishes.
struct LookupState {
  // The request's ar_name points into this string and its ar_request at hints, so neither may move
  // or change while the resolver works. Keeping the state on the heap behind a shared_ptr gives
  // them fixed addresses.
  std::string host;
  gaicb request{};
  addrinfo hints{};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                     // guarded by mu
  int rc = 0;                            // guarded by mu
  std::vector<std::string> addresses{};  // guarded by mu
};

// Called by the resolver on a separate thread once the request ends, whether or not LookupIP is
// still waiting.
void LookupFinished(sigval value) {
  // Takes over the pointer that LookupIP allocated. On return this deletes it and drops its
  // reference, which frees the state if the waiting side has given up.
  std::unique_ptr<std::shared_ptr<LookupState>> holder(
      static_cast<std::shared_ptr<LookupState>*>(value.sival_ptr));
  LookupState& st = **holder;
  std::vector<std::string> found;
  int rc = gai_error(&st.request);
  for (addrinfo* ai = st.request.ar_result; rc == 0 && ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) addr = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    if (ai->ai_family == AF_INET6) addr = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    if (addr && inet_ntop(ai->ai_family, addr, buf, sizeof buf)) found.emplace_back(buf);
  }
  if (st.request.ar_result) freeaddrinfo(st.request.ar_result);
  st.request.ar_result = nullptr;
  {
    // The addresses are converted to text before locking, so the mutex covers just the handover.
    // The waiter reads these three fields under the same lock.
    std::lock_guard lock(st.mu);
    st.rc = rc;
    st.addresses = std::move(found);
    st.done = true;
  }
  // The reference in holder still keeps the state alive here, so cv exists even if the waiter has
  // already timed out and left.
  st.cv.notify_all();
}

Result<std::vector<std::string>> LookupIP(const Context& ctx, std::string_view host) {
  auto state = std::make_shared<LookupState>();
  state->host = std::string(host);
  state->hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list an address once for each type.
  state->hints.ai_socktype = SOCK_STREAM;
  state->request.ar_name = state->host.c_str();
  state->request.ar_request = &state->hints;
  auto* holder = new std::shared_ptr<LookupState>(state);
  sigevent notify{};
  notify.sigev_notify = SIGEV_THREAD;
  notify.sigev_notify_function = LookupFinished;
  notify.sigev_value.sival_ptr = holder;
  gaicb* list[] = {&state->request};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &notify); rc != 0) {
    delete holder;
    return Fail(Sprintf("lookup %s: %s", host, gai_strerror(rc)));
  }
  auto deadline = ctx.Deadline().value_or(Context::Clock::now() + std::chrono::milliseconds(500));
  std::unique_lock lock(state->mu);
  // The predicate covers a lookup that finished before the wait began, as well as spurious
  // wakeups. A timeout does not cancel the request; LookupFinished still runs later and releases
  // the state.
  if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) {
    return Fail(Sprintf("lookup %s: i/o timeout", host));
  }
  if (state->rc != 0) return Fail(Sprintf("lookup %s: %s", host, gai_strerror(state->rc)));
  // The copy is made while the lock is held. Since lock is declared after state, the mutex is
  // released before this reference to its owner goes away.
  return state->addresses;
}

}  // namespace

// The static lives until program exit, so callers may hold its address, as validateResponsesConfig
// does for the length of its checks.
const HostLookup& SystemHostLookup() {
  static const HostLookup lookup = [](const Context& ctx,
                                      std::string_view host) -> Result<std::vector<std::string>> {
    return LookupIP(ctx, host);
  };
  return lookup;
}

// ---------------------------------------------------------------------------------------
// Wire vocabulary

const std::vector<responsesHostedItemRow>& responsesHostedItemTable() {
  static const std::vector<responsesHostedItemRow> table = {
      {"web_search_call", {"web_search", "web_search_preview"}, {"citation"}},
      {"file_search_call", {"file_search"}, {"citation", "file"}},
      {"code_interpreter_call", {"code_interpreter"}, {"artifact", "file"}},
      {"image_generation_call", {"image_generation"}, {"image"}},
      {"mcp_call", {"mcp"}, {}},
      {"mcp_call_output", {"mcp"}, {}},
  };
  return table;
}

// Tests the pointer, not the list: mcp_call has an empty list of kinds and is still a hosted type.
bool isResponsesHostedItemType(std::string_view item_type) {
  return responsesHostedItemAttachmentKinds(item_type) != nullptr;
}

const std::vector<std::string_view>* responsesHostedItemAttachmentKinds(
    std::string_view item_type) {
  for (const auto& row : responsesHostedItemTable()) {
    if (row.itemType == item_type) return &row.attachmentKinds;
  }
  return nullptr;
}

const std::vector<std::string>& responsesSupportedEvents() {
  static const std::vector<std::string> events = {
      "response.created",
      "response.queued",
      "response.in_progress",
      "response.content_part.added",
      "response.content_part.done",
      "response.output_item.added",
      "response.output_item.done",
      "response.output_text.delta",
      "response.output_text.done",
      "response.refusal.delta",
      "response.refusal.done",
      "response.reasoning_summary_part.added",
      "response.reasoning_summary_part.done",
      "response.reasoning_summary_text.delta",
      "response.reasoning_summary_text.done",
      "response.reasoning_text.delta",
      "response.reasoning_text.done",
      "response.function_call_arguments.delta",
      "response.function_call_arguments.done",
      "response.custom_tool_call_input.delta",
      "response.custom_tool_call_input.done",
      "response.completed",
      "response.incomplete",
      "response.failed",
      "error",
  };
  return events;
}

const std::vector<std::string>& responsesSupportedItems() {
  static const std::vector<std::string> items = [] {
    std::vector<std::string> out = {"message",          "reasoning",
                                    "function_call",    "function_call_output",
                                    "custom_tool_call", "custom_tool_call_output",
                                    "item_reference"};
    for (const auto& row : responsesHostedItemTable()) out.emplace_back(row.itemType);
    return out;
  }();
  return items;
}

// Kept by hand: a kind newly used in the hosted item table has to be added here to be reported.
const std::vector<std::string>& responsesAttachmentKinds() {
  static const std::vector<std::string> kinds = {"artifact", "citation", "file", "image"};
  return kinds;
}

const std::vector<std::string>& responsesSupportedAnnotations() {
  static const std::vector<std::string> annotations = {"url_citation", "file_citation",
                                                       "container_file_citation"};
  return annotations;
}

// ---------------------------------------------------------------------------------------
// Model capabilities and the per-request check

bool CompatExplicitlyFalse(const Model* model, std::optional<bool> ModelCompat::*field) {
  // An unset optional does not equal false, so a missing model, a missing Compat and an unset flag
  // all count as not denied. The member pointer lets one function serve the different flags.
  return model && model->Compat && (*model->Compat).*field == false;
}

namespace {

Error CapabilityError(const Model* model, std::string_view ending) {
  std::string id = model && !model->ID.empty() ? model->ID : "unknown";
  return Error(Sprintf("Responses capability error: model %q does not support %s", id, ending));
}

// A type missing from the map is not off, so tool types unknown to the table pass and just an
// explicit false blocks one.
bool HostedToolOff(const responsesCapabilities& caps, std::string_view type) {
  auto it = caps.hostedTools.find(type);
  return it != caps.hostedTools.end() && !it->second;
}

}  // namespace

// Assumes support until the model says otherwise: without a model or Compat the defaults are
// returned, and an unset flag becomes true.
responsesCapabilities resolveResponsesCapabilities(const Model* model) {
  responsesCapabilities caps;
  for (const auto& row : responsesHostedItemTable()) {
    for (auto type : row.toolTypes) caps.hostedTools[std::string(type)] = true;
  }
  caps.include = {"reasoning.encrypted_content", "file_search_call.results"};
  if (!model || !model->Compat) return caps;
  const ModelCompat& c = *model->Compat;
  caps.responses = c.SupportsResponses.value_or(true);
  caps.previousResponse = c.SupportsPreviousResponseID.value_or(true);
  caps.conversation = c.SupportsConversation.value_or(true);
  caps.background = c.SupportsBackground.value_or(true);
  caps.structuredOutput = c.SupportsStructuredOutput.value_or(true);
  caps.serviceTier = c.SupportsServiceTier.value_or(true);
  caps.parallelTools = c.SupportsParallelToolCalls.value_or(true);
  caps.toolChoice = c.SupportsToolChoice.value_or(true);
  // Applied over the table's defaults one type at a time: turning web_search off leaves
  // web_search_preview on.
  for (const auto& [type, on] : c.SupportsHostedTools) caps.hostedTools[type] = on;
  // A given list replaces the default includes rather than adding to them, so an empty one allows
  // no include at all.
  if (c.SupportedInclude) {
    caps.include.clear();
    for (const auto& value : *c.SupportedInclude) {
      std::string_view trimmed = TrimASCIISpace(value);
      if (!trimmed.empty()) caps.include.emplace(trimmed);
    }
  }
  return caps;
}

Status validateResponsesCustomTool(const ToolDefinition& tool) {
  std::string name(TrimASCIISpace(tool.Name));
  if (name.empty()) return Fail("Responses custom tool must define a name");
  if (tool.Format.empty()) return Ok();
  auto parsed = ParseJSON(tool.Format);
  if (!parsed) return Fail(Sprintf("Responses custom tool %q format must be valid JSON", name));
  struct Format {
    std::string type, syntax, definition;
  } format;
  // Gathers the decoding failures in one place so that they all get the same message prefix with
  // the tool's name.
  auto read = [&]() -> Status {
    if (!parsed->is_object()) return Fail(Error("expected an object, got " +
                                                std::string(JSONTypeName(*parsed))));
    QUARN_TRY(ReadField(*parsed, "type", format.type));
    QUARN_TRY(ReadField(*parsed, "syntax", format.syntax));
    QUARN_TRY(ReadField(*parsed, "definition", format.definition));
    return Ok();
  };
  if (auto st = read(); !st) {
    return Fail(Errorf("decode Responses custom tool %q format: %w", name, st.error()));
  }
  if (format.type == "text") return Ok();
  if (format.type == "grammar") {
    if (format.syntax != "lark" && format.syntax != "regex") {
      return Fail(Sprintf("Responses custom tool %q grammar syntax must be lark or regex", name));
    }
    if (TrimASCIISpace(format.definition).empty()) {
      return Fail(Sprintf("Responses custom tool %q grammar definition is required", name));
    }
    return Ok();
  }
  return Fail(Sprintf("Responses custom tool %q format type must be text or grammar", name));
}

// Depends on both arguments: web_search stays web_search for a responses provider but gets another
// type for a messages provider, and openai_responses_web_search maps to web_search. Other pairs
// return the trimmed provider type, so a hosted tool declared as file_search keeps that value.
std::string responsesHostedRequestToolType(std::string_view name, std::string_view provider_type) {
  bool responses = provider_type == "responses" || provider_type == "openai-responses";
  bool messages = provider_type == "messages" || provider_type == "anthropic-messages";
  if (name == "web_search" && messages) return "web_search_20250305";
  if (name == "web_search" && responses) return "web_search";
  if (name == "image_generation" && responses) return "image_generation";
  if (name == "openai_responses_web_search" && responses) return "web_search";
  return std::string(TrimASCIISpace(provider_type));
}

Status validateResponsesCapabilitiesForRequest(const Adapter& adapter, const Model* model,
                                               bool background, const ChatParams& params) {
  // Used when the adapter has no settings, so the checks below need no null test.
  static const responsesConfig kNone;
  const responsesConfig& cfg = adapter.responses ? *adapter.responses : kNone;
  responsesCapabilities caps = resolveResponsesCapabilities(model);
  if (!caps.responses) return Fail(CapabilityError(model, "the Responses API"));
  // The resolved capabilities do not carry this flag, nor those for the cache key, retention,
  // reasoning summary and strict mode, so they are read from the model directly.
  if (cfg.store && CompatExplicitlyFalse(model, &ModelCompat::SupportsStore)) {
    return Fail(CapabilityError(model, "configured store"));
  }
  if (!cfg.promptCacheKey.empty() &&
      CompatExplicitlyFalse(model, &ModelCompat::SupportsPromptCacheKey)) {
    return Fail(CapabilityError(model, "configured prompt_cache_key"));
  }
  if (!cfg.promptCacheRetention.empty() &&
      CompatExplicitlyFalse(model, &ModelCompat::SupportsLongCacheRetention)) {
    return Fail(CapabilityError(model, "configured prompt_cache_retention"));
  }
  if (!cfg.reasoningSummary.empty() &&
      CompatExplicitlyFalse(model, &ModelCompat::SupportsReasoningSummary)) {
    return Fail(CapabilityError(model, "configured reasoning summary"));
  }
  // Both the call and the settings must ask for a background run before the capability matters.
  if (background && cfg.background && !caps.background) {
    return Fail(CapabilityError(model, "background runs"));
  }
  if (cfg.stateMode == "previous_response_id" && !caps.previousResponse) {
    return Fail(CapabilityError(model, "previous_response_id"));
  }
  if (cfg.stateMode == "conversation" && !caps.conversation) {
    return Fail(CapabilityError(model, "conversation state"));
  }
  if (!cfg.serviceTier.empty() && !caps.serviceTier) {
    return Fail(CapabilityError(model, "service_tier"));
  }
  if (cfg.include) {
    for (const auto& value : *cfg.include) {
      if (!caps.include.contains(TrimASCIISpace(value))) {
        return Fail(CapabilityError(model, Sprintf("include %q", value)));
      }
    }
  }
  for (const auto& tool : cfg.hostedTools) {
    if (HostedToolOff(caps, tool.Type)) {
      return Fail(CapabilityError(model, Sprintf("hosted tool %q", tool.Type)));
    }
  }
  for (const auto& tool : params.Tools) {
    if (tool.Kind == "custom") {
      QUARN_TRY(validateResponsesCustomTool(tool));
    } else if (tool.Kind == "hosted") {
      // The name has to be translated first because the capability map is keyed by request tool
      // types, not by tool names.
      std::string type = responsesHostedRequestToolType(tool.Name, tool.ProviderType);
      if (HostedToolOff(caps, type)) {
        return Fail(CapabilityError(model, Sprintf("hosted tool %q", type)));
      }
    }
  }
  if (cfg.parallelToolCalls && !caps.parallelTools) {
    return Fail(CapabilityError(model, "parallel tool calls"));
  }
  if (!cfg.toolChoice.is_null() && !caps.toolChoice) {
    return Fail(CapabilityError(model, "tool_choice"));
  }
  if (cfg.structuredOutput && !caps.structuredOutput) {
    return Fail(CapabilityError(model, "structured output"));
  }
  if (cfg.structuredOutput && cfg.structuredOutput->Strict.value_or(false) &&
      CompatExplicitlyFalse(model, &ModelCompat::SupportsStrictMode)) {
    return Fail(CapabilityError(model, "strict structured output"));
  }
  // Together with the store check above, this means that conversation mode cannot be used with a
  // model that explicitly denies store.
  if (cfg.stateMode == "conversation" && cfg.store != true) {
    return Fail("Responses state mode conversation requires store=true");
  }
  // The request's options can ask for things that the settings did not, so several of the same
  // capabilities are tested again for them.
  if (!params.ResponseOptions) return Ok();
  const ResponseOptions& opts = *params.ResponseOptions;
  if (opts.StructuredOutput && opts.StructuredOutput->Strict &&
      CompatExplicitlyFalse(model, &ModelCompat::SupportsStrictMode)) {
    return Fail(CapabilityError(model, "strict structured output"));
  }
  if (!TrimASCIISpace(opts.PreviousResponseID).empty() && !caps.previousResponse) {
    return Fail(CapabilityError(model, "previous_response_id"));
  }
  if (opts.ParallelTools && !caps.parallelTools) {
    return Fail(CapabilityError(model, "parallel tool calls"));
  }
  if (opts.ToolChoice && !caps.toolChoice) return Fail(CapabilityError(model, "tool_choice"));
  if (opts.StructuredOutput && !caps.structuredOutput) {
    return Fail(CapabilityError(model, "structured output"));
  }
  return Ok();
}

struct ResponsesCapabilityReport responsesCapabilityReport(const Adapter& adapter,
                                                           std::string_view model_id) {
  // If model is null, the resolved capabilities are the defaults, so the report then shows what is
  // assumed, not what a model declared.
  ModelPtr model = adapter.FindModel(model_id);
  responsesCapabilities caps = resolveResponsesCapabilities(model.get());
  struct ResponsesCapabilityReport report;
  report.ModelID = std::string(model_id);
  report.Provider = adapter.name;
  report.API = adapter.api;
  report.SupportsResponses = caps.responses;
  report.SupportsPreviousResponse = caps.previousResponse;
  report.SupportsConversation = caps.conversation;
  report.SupportsBackground = caps.background;
  report.SupportsStructuredOutput = caps.structuredOutput;
  report.SupportsServiceTier = caps.serviceTier;
  report.SupportsParallelTools = caps.parallelTools;
  report.SupportsToolChoice = caps.toolChoice;
  // This depends on the adapter having a key and a client, not on the model.
  report.SupportsAttachmentDownload = !adapter.apiKey.empty() && adapter.client != nullptr;
  report.HostedTools = caps.hostedTools;
  report.HostedPolicies = {{"code_interpreter", true}};
  report.SupportedInclude.assign(caps.include.begin(), caps.include.end());
  report.SupportedEvents = responsesSupportedEvents();
  report.SupportedItems = responsesSupportedItems();
  report.AttachmentKinds = responsesAttachmentKinds();
  report.SupportedAnnotations = responsesSupportedAnnotations();
  return report;
}

}  // namespace quarn::provider::openai
