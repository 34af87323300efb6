/*
 * Reads the "api" settings, fills in defaults, applies the run's overrides, and judges whether the
 * listen address and a working directory are acceptable. ConfigFromJSON keeps only what was set;
 * loadRunConfig then fills gaps and lets applyRunOverrides have the last word. The validators
 * change nothing and report the first problem as an error. Addresses are taken apart by
 * SplitHostPort throughout, and what counts as loopback decides both how strict the token rules
 * are and what unsafe mode rewrites.
 */
#include "internal/serve/openaiapi/config/config.hpp"

#include <arpa/inet.h>

#include <filesystem>
#include <system_error>

#include "internal/platform/platform.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/symlinks.hpp"

namespace quarn::serve::openaiapi::config {

namespace {

// path is the full dotted name shown to the user, such as "api.cors.enabled", while the readers
// look up only its last piece.
Status TypeError(std::string_view path, std::string_view want, const ordered_json& got) {
  return Fail(Sprintf("%s: expected %s, got %s", path, want, JSONTypeName(got)));
}

// An absent or null key leaves the output untouched, so whatever the caller put there stands. The
// readers for booleans, integers and lists keep the same rule.
Status ReadString(const ordered_json& obj, std::string_view key, std::string_view path,
                  std::string& out) {
  const ordered_json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return TypeError(path, "string", *v);
  out = v->get<std::string>();
  return Ok();
}

Status ReadBool(const ordered_json& obj, std::string_view key, std::string_view path, bool& out) {
  const ordered_json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_boolean()) return TypeError(path, "boolean", *v);
  out = v->get<bool>();
  return Ok();
}

Status ReadInt(const ordered_json& obj, std::string_view key, std::string_view path, int64_t& out) {
  const ordered_json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return Ok();
  auto n = GetInt(*v);
  if (!n) return TypeError(path, "integer", *v);
  out = *n;
  return Ok();
}

// The optional tells a missing list from an empty one. One element of a wrong type fails the whole
// list and leaves the output as it was.
Status ReadStrings(const ordered_json& obj, std::string_view key, std::string_view path,
                   std::optional<std::vector<std::string>>& out) {
  const ordered_json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_array()) return TypeError(path, "array", *v);
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (!item.is_string()) return TypeError(path, "string", item);
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return Ok();
}

// Sets the output on each call, to null for an absent section, which lets ConfigFromJSON reuse one
// pointer without seeing the previous section. The pointer leads into obj and is valid only as
// long as that lives.
Status ReadObject(const ordered_json& obj, std::string_view key, std::string_view path,
                  const ordered_json*& out) {
  out = FindKeyFold(obj, key);
  if (out && out->is_null()) out = nullptr;
  if (out && !out->is_object()) return TypeError(path, "object", *out);
  return Ok();
}

// Takes numeric addresses only; a name, "localhost" included, gives false, so callers test that
// name themselves.
bool IsLoopbackIP(std::string_view host) {
  // inet_pton wants a terminated string, which a string_view does not promise.
  std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped loopback address counts as loopback too.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

// "[::1]:8080" gives "::1" and "8080", and ":8080" an empty host; an IPv6 address without brackets
// is refused. The port may be empty and is not checked to be a number. After false the outputs
// must not be used, since the bracket branch may already have written them.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
    return port.find(':') == std::string::npos;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;  // "too many colons"
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  return true;
}

// Used by loadRunConfig only when there is no settings object at all.
Config DefaultConfig() {
  Config c;
  c.listen = std::string(kDefaultListen);
  c.defaultMode = "yolo";
  c.defaultThinkingLevel = "medium";
  c.session.idleTimeoutSeconds = 1800;
  c.cors.allowOrigins = {"*"};
  c.toolVisibility = {"content", "collapsed"};
  c.systemPromptMode = "append";
  c.requestTimeoutSeconds = 1800;
  c.logLevel = "info";
  return c;
}

// Starts from a plain Config and not from DefaultConfig, so an unset field stays recognisable as
// empty. Null settings are no error, and unknown keys are ignored because nothing looks for them.
Result<Config> ConfigFromJSON(const ordered_json& api) {
  Config c;
  if (api.is_null()) return c;
  if (!api.is_object()) return Fail(Sprintf("api: expected object, got %s", JSONTypeName(api)));
  QUARN_TRY(ReadString(api, "listen", "api.listen", c.listen));
  const ordered_json* sub = nullptr;
  QUARN_TRY(ReadObject(api, "auth", "api.auth", sub));
  if (sub) {
    QUARN_TRY(ReadBool(*sub, "enabled", "api.auth.enabled", c.auth.enabled));
    // Read through a local optional, so that a missing key leaves the list alone while an explicit
    // [] replaces it.
    std::optional<std::vector<std::string>> tokens;
    QUARN_TRY(ReadStrings(*sub, "tokens", "api.auth.tokens", tokens));
    if (tokens) c.auth.tokens = std::move(*tokens);
  }
  QUARN_TRY(ReadString(api, "defaultMode", "api.defaultMode", c.defaultMode));
  QUARN_TRY(
      ReadString(api, "defaultThinkingLevel", "api.defaultThinkingLevel", c.defaultThinkingLevel));
  QUARN_TRY(ReadBool(api, "enableSubAgents", "api.enableSubAgents", c.enableSubAgents));
  QUARN_TRY(ReadBool(api, "enableDelegate", "api.enableDelegate", c.enableDelegate));
  QUARN_TRY(ReadBool(api, "enableWorkflows", "api.enableWorkflows", c.enableWorkflows));
  QUARN_TRY(ReadBool(api, "enableWebSearch", "api.enableWebSearch", c.enableWebSearch));
  QUARN_TRY(ReadBool(api, "enableBrowser", "api.enableBrowser", c.enableBrowser));
  QUARN_TRY(ReadBool(api, "enableArtifact", "api.enableArtifact", c.enableArtifact));
  QUARN_TRY(ReadBool(api, "enableA2AMaster", "api.enableA2AMaster", c.enableA2AMaster));
  QUARN_TRY(ReadObject(api, "sandbox", "api.sandbox", sub));
  if (sub) {
    QUARN_TRY(ReadBool(*sub, "enabled", "api.sandbox.enabled", c.sandbox.enabled));
    QUARN_TRY(ReadString(*sub, "level", "api.sandbox.level", c.sandbox.level));
  }
  // Handed over as an optional, because ValidateWorkDir treats a missing list and an empty one in
  // opposite ways.
  QUARN_TRY(ReadStrings(api, "allowedWorkDirs", "api.allowedWorkDirs", c.allowedWorkDirs));
  QUARN_TRY(ReadObject(api, "session", "api.session", sub));
  if (sub) {
    QUARN_TRY(ReadInt(*sub, "idleTimeoutSeconds", "api.session.idleTimeoutSeconds",
                      c.session.idleTimeoutSeconds));
    QUARN_TRY(ReadInt(*sub, "maxSessions", "api.session.maxSessions", c.session.maxSessions));
  }
  QUARN_TRY(ReadString(api, "defaultWorkDir", "api.defaultWorkDir", c.defaultWorkDir));
  QUARN_TRY(ReadString(api, "workingDir", "api.workingDir", c.workingDir));
  QUARN_TRY(ReadObject(api, "cors", "api.cors", sub));
  if (sub) {
    QUARN_TRY(ReadBool(*sub, "enabled", "api.cors.enabled", c.cors.enabled));
    std::optional<std::vector<std::string>> origins;
    QUARN_TRY(ReadStrings(*sub, "allowOrigins", "api.cors.allowOrigins", origins));
    if (origins) c.cors.allowOrigins = std::move(*origins);
  }
  QUARN_TRY(ReadString(api, "provider", "api.provider", c.provider));
  QUARN_TRY(ReadString(api, "model", "api.model", c.model));
  QUARN_TRY(ReadObject(api, "toolVisibility", "api.toolVisibility", sub));
  if (sub) {
    QUARN_TRY(ReadString(*sub, "mode", "api.toolVisibility.mode", c.toolVisibility.mode));
    QUARN_TRY(ReadString(*sub, "detail", "api.toolVisibility.detail", c.toolVisibility.detail));
  }
  QUARN_TRY(ReadString(api, "systemPromptMode", "api.systemPromptMode", c.systemPromptMode));
  QUARN_TRY(
      ReadInt(api, "requestTimeoutSeconds", "api.requestTimeoutSeconds", c.requestTimeoutSeconds));
  QUARN_TRY(ReadInt(api, "backgroundRunMaxSeconds", "api.backgroundRunMaxSeconds",
                    c.backgroundRunMaxSeconds));
  QUARN_TRY(
      ReadInt(api, "maxConcurrentRequests", "api.maxConcurrentRequests", c.maxConcurrentRequests));
  QUARN_TRY(ReadString(api, "logLevel", "api.logLevel", c.logLevel));
  return c;
}

std::string Config::GetListenAddr() const {
  return listen.empty() ? std::string(kDefaultListen) : listen;
}

// defaultWorkDir wins over workingDir, and the process's current directory is the last resort. The
// result is empty if even that cannot be read.
std::string Config::GetWorkDir() const {
  std::string dir = !defaultWorkDir.empty() ? defaultWorkDir : workingDir;
  if (dir.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? "" : cwd.string();
  }
  if (dir.starts_with('~')) {
    std::string home = platform::HomeDir();
    if (!home.empty()) {
      // Leading slashes are removed before joining, so the rest is a relative path: "~/src"
      // becomes "src" below the home directory, and a lone "~" the home directory itself. With no
      // home known the path keeps its tilde.
      std::string rest = dir.substr(1);
      while (rest.starts_with('/')) rest.erase(0, 1);
      return rest.empty() ? home : JoinPath(home, rest);
    }
  }
  return dir;
}

std::string Config::GetToolDetail() const {
  return toolVisibility.detail.empty() ? "collapsed" : toolVisibility.detail;
}

// Clears the tokens as well as the flag, so TokensInForce is false afterwards. A loopback address
// is widened to all interfaces, with the port kept.
void Config::ApplyUnsafeAccess() {
  auth.enabled = false;
  auth.tokens.clear();
  listen = unsafeListenAddr(listen.empty() ? kDefaultListen : std::string_view(listen));
}

// No list allows every directory, an empty list refuses each override, and otherwise the directory
// must equal an entry or lie below one.
Status Config::ValidateWorkDir(std::string_view dir) const {
  if (!allowedWorkDirs) return Ok();
  if (allowedWorkDirs->empty()) return Fail("x_working_dir overrides are disabled");
  auto resolved = ResolvePathWithExistingSymlinks(dir);
  if (!resolved) return Fail(Wrap(resolved.error(), Sprintf("resolve directory %q", dir)));
  for (const std::string& entry : *allowedWorkDirs) {
    auto root = ResolvePathWithExistingSymlinks(entry);
    // An entry that cannot be resolved ends the check with an error and is not skipped, unless an
    // earlier entry has already matched.
    if (!root) {
      return Fail(Wrap(root.error(), Sprintf("resolve allowedWorkDirs entry %q", entry)));
    }
    if (*root == *resolved) return Ok();
    auto rel = Rel(*root, *resolved);
    // From /srv/a, the directory /srv/a/x is "x" and passes, while /srv/b is "../b" and does not.
    // The slash in "../" matters: a directory below the root may itself have a name that begins
    // with two dots.
    if (rel && *rel != ".." && !rel->starts_with("../")) return Ok();
  }
  return Fail(Sprintf("directory %q is not in allowedWorkDirs", dir));
}

Config loadRunConfig(const Config* api, const RunOverrides& overrides) {
  Config cfg;
  // Settings that are present get only the fallbacks listed here, not all the values of
  // DefaultConfig.
  if (api) {
    cfg = *api;  // values, so the lists are the copy's own
    if (cfg.listen.empty()) cfg.listen = std::string(kDefaultListen);
    if (cfg.defaultMode.empty()) cfg.defaultMode = "yolo";
    if (cfg.toolVisibility.mode.empty()) cfg.toolVisibility.mode = "content";
    if (cfg.toolVisibility.detail.empty()) cfg.toolVisibility.detail = "collapsed";
    if (cfg.systemPromptMode.empty()) cfg.systemPromptMode = "append";
    // Zero and negative timeouts are both taken as unset.
    if (cfg.requestTimeoutSeconds <= 0) cfg.requestTimeoutSeconds = 1800;
  } else {
    cfg = DefaultConfig();
  }
  // Must come after the fallbacks, because overrides win over settings and defaults alike.
  applyRunOverrides(cfg, overrides);
  return cfg;
}

void applyRunOverrides(Config& cfg, const RunOverrides& o) {
  if (!o.Port.empty()) cfg.listen = listenFromPortOverride(o.Port);
  if (o.Unsafe) cfg.ApplyUnsafeAccess();
  if (o.MultiAgent) cfg.enableSubAgents = true;
  if (o.Delegate) cfg.enableDelegate = true;
  if (o.Workflows) cfg.enableWorkflows = true;
  if (o.WebSearch) cfg.enableWebSearch = true;
  if (o.Browser) cfg.enableBrowser = true;
  if (o.Artifact) cfg.enableArtifact = true;
  if (o.A2AMaster) cfg.enableA2AMaster = true;
  if (o.Sandbox) cfg.sandbox.enabled = true;
  if (!o.WorkDir.empty()) {
    cfg.defaultWorkDir = o.WorkDir;
    cfg.workingDir.clear();
  }
}

// A blank port gives an empty address, which GetListenAddr turns into the default. Anything with a
// colon is taken as a full address, so ":9000" passes unchanged.
std::string listenFromPortOverride(std::string_view port) {
  std::string_view p = TrimSpace(port);
  if (p.empty()) return "";
  if (p.find(':') != std::string_view::npos) return std::string(p);
  // A bare port stays on loopback; ":port" is how to ask for every interface.
  return "127.0.0.1:" + std::string(p);
}

// An address that cannot be split, or has an empty host as in ":8080", counts as not loopback and
// so falls under the stricter token rules.
bool isLoopbackListen(std::string_view addr) {
  std::string host, port;
  if (!SplitHostPort(TrimSpace(addr), host, port)) return false;
  if (ToLowerASCII(host) == "localhost") return true;
  return IsLoopbackIP(host);
}

// The flag alone is not enough: enabled authentication without a token does not count.
bool TokensInForce(const AuthConfig& auth) { return auth.enabled && !auth.tokens.empty(); }

bool IsPlaceholderAuthToken(std::string_view token) {
  return TrimSpace(token) == kPlaceholderAuthToken;
}

// Blank tokens are refused even with authentication off. The placeholder and length rules apply
// only once it is on and the address is not loopback.
Status validateAuthTokens(const Config& cfg) {
  for (const std::string& token : cfg.auth.tokens) {
    if (TrimSpace(token).empty()) return Fail("auth.tokens holds an empty token");
  }
  if (!cfg.auth.enabled) return Ok();
  if (cfg.auth.tokens.empty()) return Fail("authentication is enabled but auth.tokens is empty");
  std::string addr = cfg.GetListenAddr();
  if (isLoopbackListen(addr)) return Ok();
  for (const std::string& token : cfg.auth.tokens) {
    if (IsPlaceholderAuthToken(token)) {
      return Fail(Sprintf("the placeholder API token cannot guard public listen address %q", addr));
    }
    if (token.size() < kMinPublicTokenLength) {
      return Fail(Sprintf(
          "an API token of %d characters cannot guard public listen address %q: use at least %d",
          static_cast<int64_t>(token.size()), addr, static_cast<int64_t>(kMinPublicTokenLength)));
    }
  }
  return Ok();
}

// Checks the tokens themselves first, so a bad one is reported even on loopback. After that a
// public address still needs tokens in force, which fails when authentication is off. A null
// config passes.
Status validateListenSecurity(const Config* cfg, bool unsafe) {
  if (!cfg || unsafe) return Ok();
  QUARN_TRY(validateAuthTokens(*cfg));
  std::string addr = cfg->GetListenAddr();
  if (isLoopbackListen(addr) || TokensInForce(cfg->auth)) return Ok();
  return Fail(Sprintf(
      "public listen address %q requires at least one configured API token; use --unsafe to "
      "override",
      addr));
}

std::string unsafeListenAddr(std::string_view addr) {
  std::string_view a = TrimSpace(addr);
  if (a.empty()) a = kDefaultListen;
  std::string host, port;
  if (!SplitHostPort(a, host, port)) {
    if (a.starts_with(':')) return "0.0.0.0" + std::string(a);
    if (a.find(':') == std::string_view::npos) return "0.0.0.0:" + std::string(a);
    return std::string(a);
  }
  if (shouldUnsafeBindAll(host)) return "0.0.0.0:" + port;
  return std::string(a);
}

// An empty host is included because ":port" names no interface.
bool shouldUnsafeBindAll(std::string_view host) {
  if (host.empty() || ToLowerASCII(host) == "localhost") return true;
  return IsLoopbackIP(host);
}

// An empty string means there is nothing to warn about. Another mode, or tokens in force, settles
// that before the address is looked at.
std::string apiSecurityWarning(const Config& cfg) {
  if (cfg.defaultMode != "yolo" || TokensInForce(cfg.auth)) return "";
  const std::string& l = cfg.listen;
  if (l.starts_with(':') || l.starts_with("0.0.0.0:") || l.starts_with("[::]:")) {
    return "API is listening beyond loopback in yolo mode without authentication";
  }
  return "";
}

}  // namespace quarn::serve::openaiapi::config
