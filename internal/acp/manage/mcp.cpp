// The MCP servers of the global or a session's project mcp.json: listed with their secrets
// masked, and replaced whole, each entry merged with the stored one of its name.
#include "internal/config/mcp.hpp"

#include <tuple>

#include "internal/acp/manage/manage.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/util/files.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

// What a listing shows in place of a header or environment value, and what an editor sends
// back to keep the stored one.
constexpr std::string_view kMCPMaskedValue = "***";

const std::set<std::string, std::less<>>& WritableMCPKeys() {
  static const std::set<std::string, std::less<>> keys = {
      "name", "type", "command", "args", "url", "messageUrl", "enabled", "headers", "env"};
  return keys;
}

rpc::RPCError MCPServerInvalid(std::string message) {
  return manageRPCError(rpc::kInvalidParams, std::move(message), "mcp_server_invalid");
}

ordered_json MaskedPairs(const std::vector<config::MCPNameValue>& pairs) {
  ordered_json list = ordered_json::array();
  for (const auto& pair : pairs) {
    list.push_back({{"name", pair.Name},
                    {"value", pair.Value.empty() ? std::string() : std::string(kMCPMaskedValue)}});
  }
  return list;
}

// Scope and session id of a request, matched without regard to letter case; none when a
// member is not a string.
std::optional<std::pair<std::string, std::string>> DecodeMCPScope(const RawObject& object) {
  std::string scope;
  std::string session_id;
  for (auto [key, target] : {std::pair{"scope", &scope}, std::pair{"sessionId", &session_id}}) {
    if (const ordered_json* value = FindRawMemberFold(object, key)) {
      auto decoded = manageDecodeOptionalString(RawText(*value));
      if (!decoded) return std::nullopt;
      *target = std::move(decoded->value);
    }
  }
  return std::pair{std::move(scope), std::move(session_id)};
}

ordered_json MCPAnswer(const MCPTarget& target, const config::MCPConfig& config) {
  return {{"scope", target.scope},
          {"sessionId", target.sessionId},
          {"path", target.path},
          {"servers", manageMCPViews(config)}};
}

// The name/value list of `key`; `stored` gives the values that a masked value keeps.
std::expected<std::vector<config::MCPNameValue>, rpc::RPCError> DecodeMCPPairs(
    const std::string& server, std::string_view key, const ordered_json& raw,
    const std::vector<config::MCPNameValue>& stored) {
  const auto shape = [&] {
    return MCPServerInvalid(
        Sprintf("server %s: %s must be an array of name/value objects", server, key));
  };
  auto parsed = ParseJSON(RawText(raw));
  if (!parsed) return std::unexpected(shape());
  std::vector<config::MCPNameValue> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) return std::unexpected(shape());
  for (const auto& item : *parsed) {
    if (!item.is_object()) return std::unexpected(shape());
    config::MCPNameValue pair;
    for (const auto& [member, value] : item.items()) {
      const std::string lower = ToLowerASCII(member);
      if (lower != "name" && lower != "value") continue;
      if (value.is_null()) continue;
      if (!value.is_string()) return std::unexpected(shape());
      (lower == "name" ? pair.Name : pair.Value) = value.get<std::string>();
    }
    pair.Name = std::string(TrimSpace(pair.Name));
    if (pair.Name.empty()) {
      return std::unexpected(
          MCPServerInvalid(Sprintf("server %s: %s entries require a non-empty name", server, key)));
    }
    if (pair.Value == kMCPMaskedValue) {
      const config::MCPNameValue* kept = nullptr;
      for (const auto& old : stored) {
        if (old.Name == pair.Name) kept = &old;
      }
      if (kept == nullptr) {
        return std::unexpected(MCPServerInvalid(
            Sprintf("server %s: %s %q has no stored value to keep", server, key, pair.Name)));
      }
      pair.Value = kept->Value;
    }
    out.push_back(std::move(pair));
  }
  return out;
}

// One entry of a set request over the stored entry of its name.
std::expected<config::MCPServer, rpc::RPCError> BuildMCPServer(
    const RawObject& element, const std::map<std::string, config::MCPServer>& stored,
    std::set<std::string>& seen) {
  for (const auto& [key, value] : element) {
    if (!WritableMCPKeys().contains(key)) {
      return std::unexpected(manageRPCError(
          rpc::kInvalidParams,
          Sprintf("MCP server field %q is not writable through quarn/manage/mcp/set", key),
          "mcp_field_not_allowed", {{"field", key}}));
    }
  }
  std::string name;
  if (auto it = element.find("name"); it != element.end()) {
    auto decoded = manageDecodeOptionalString(RawText(it->second));
    if (decoded && TrimASCIISpace(RawText(it->second)) != "null") {
      name = std::string(TrimSpace(decoded->value));
    }
  }
  if (name.empty())
    return std::unexpected(MCPServerInvalid("each server entry requires a non-empty name"));
  if (!seen.insert(name).second) {
    return std::unexpected(MCPServerInvalid(Sprintf("duplicate MCP server name %q", name)));
  }
  config::MCPServer entry;
  if (auto it = stored.find(name); it != stored.end()) entry = it->second;
  const config::MCPServer old = entry;
  entry.Name = name;

  if (auto it = element.find("type"); it != element.end()) {
    auto decoded = manageDecodeOptionalString(RawText(it->second));
    if (!decoded) {
      return std::unexpected(MCPServerInvalid(Sprintf("server %s: type must be a string", name)));
    }
    std::string type(TrimSpace(decoded->value));
    if (!type.empty() && type != "stdio" && type != "http" && type != "sse") {
      return std::unexpected(
          MCPServerInvalid(Sprintf("server %s: type must be one of stdio, http, sse", name)));
    }
    entry.Type = std::move(type);
  }
  for (auto [key, target] : {std::pair{"command", &entry.Command}, std::pair{"url", &entry.URL},
                             std::pair{"messageUrl", &entry.MessageURL}}) {
    auto it = element.find(key);
    if (it == element.end()) continue;
    auto decoded = manageDecodeOptionalString(RawText(it->second));
    if (!decoded) {
      return std::unexpected(
          MCPServerInvalid(Sprintf("server %s: %s must be a string", name, key)));
    }
    *target = std::string(TrimSpace(decoded->value));
  }
  if (auto it = element.find("args"); it != element.end()) {
    const auto shape = [&] {
      return MCPServerInvalid(Sprintf("server %s: args must be an array of strings", name));
    };
    auto parsed = ParseJSON(RawText(it->second));
    if (!parsed || !(parsed->is_null() || parsed->is_array())) return std::unexpected(shape());
    entry.Args.clear();
    if (parsed->is_array()) {
      for (const auto& arg : *parsed) {
        if (!arg.is_string()) return std::unexpected(shape());
        entry.Args.push_back(arg.get<std::string>());
      }
    }
  }
  for (auto [key, target, kept] : {std::tuple{"headers", &entry.Headers, &old.Headers},
                                   std::tuple{"env", &entry.Env, &old.Env}}) {
    auto it = element.find(key);
    if (it == element.end()) continue;
    auto pairs = DecodeMCPPairs(name, key, it->second, *kept);
    if (!pairs) return std::unexpected(pairs.error());
    *target = std::move(*pairs);
  }
  if (auto it = element.find("enabled"); it != element.end()) {
    auto decoded = manageDecodeOptionalBool(RawText(it->second));
    if (!decoded) {
      return std::unexpected(
          MCPServerInvalid(Sprintf("server %s: enabled must be a boolean", name)));
    }
    entry.Enabled = decoded->value;
  }
  return entry;
}

}  // namespace

Result<MCPTarget> resolveManageMCPTarget(Host& host, std::string_view scope,
                                         std::string_view session_id) {
  const std::string_view trimmed = TrimSpace(scope);
  if (trimmed.empty() || trimmed == "global") {
    return MCPTarget{"global", "", config::GlobalMCPPath()};
  }
  if (trimmed != "project") return Fail("MCP scope must be global or project");
  const std::string id(TrimSpace(session_id));
  if (id.empty()) return Fail("project MCP management requires sessionId");
  const std::string work_dir = host.activeSessionWorkDir(id);
  if (work_dir.empty()) return Fail(Sprintf("session %q is not active", id));
  return MCPTarget{"project", id, config::ProjectPathFor(work_dir, {"mcp.json"})};
}

Result<config::MCPConfig> manageMCPConfigAtPath(std::string_view path) {
  auto loaded = config::LoadMCPConfig(path);
  config::MCPConfig config;
  if (loaded) {
    config = std::move(*loaded);
  } else if (!IsError(loaded.error(), kNotExist)) {
    return Fail(loaded.error());
  }
  config::NormalizeMCPConfig(&config);
  return config;
}

ordered_json manageMCPViews(const config::MCPConfig& config) {
  ordered_json views = ordered_json::array();
  for (const auto& server : config.MCPServers) {
    ordered_json view = {
        {"name", server.Name}, {"type", server.Type}, {"enabled", server.Enabled.value_or(true)}};
    if (!server.Command.empty()) view["command"] = server.Command;
    if (!server.Args.empty()) view["args"] = server.Args;
    if (!server.URL.empty()) view["url"] = server.URL;
    if (!server.MessageURL.empty()) view["messageUrl"] = server.MessageURL;
    if (!server.Env.empty()) view["env"] = MaskedPairs(server.Env);
    if (!server.Headers.empty()) view["headers"] = MaskedPairs(server.Headers);
    views.push_back(std::move(view));
  }
  return views;
}

void handleManageMCPList(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  std::pair<std::string, std::string> scope;
  if (const std::string_view raw = TrimASCIISpace(req.Params); !raw.empty() && raw != "null") {
    auto object = DecodeRawObject(raw);
    std::optional<std::pair<std::string, std::string>> decoded;
    if (object) decoded = DecodeMCPScope(*object);
    if (!decoded) {
      return reply.Error(
          manageRPCError(rpc::kInvalidParams, "invalid MCP scope parameters", "invalid_params"));
    }
    scope = std::move(*decoded);
  }
  auto target = resolveManageMCPTarget(host, scope.first, scope.second);
  if (!target) {
    return reply.Error(
        manageRPCError(rpc::kInvalidParams, target.error().message(), "mcp_scope_invalid"));
  }
  auto config = manageMCPConfigAtPath(target->path);
  if (!config) {
    return reply.Error(manageRPCError(
        rpc::kServerError, Sprintf("load MCP config: %v", config.error()), "mcp_unavailable"));
  }
  reply.Result(MCPAnswer(*target, *config));
}

void handleManageMCPSet(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  const std::string_view raw = TrimASCIISpace(req.Params);
  if (raw.empty()) {
    return reply.Error(
        manageRPCError(rpc::kInvalidParams, "servers is required", "invalid_params"));
  }
  const auto required = [] {
    return manageRPCError(rpc::kInvalidParams, "servers array is required", "invalid_params");
  };
  auto object = DecodeRawObject(raw);
  if (!object) return reply.Error(required());
  auto scope = DecodeMCPScope(*object);
  if (!scope) return reply.Error(required());
  const ordered_json* servers_raw = FindRawMemberFold(*object, "servers");
  if (servers_raw == nullptr) return reply.Error(required());
  auto servers = ParseJSON(RawText(*servers_raw));
  if (!servers || !servers->is_array()) return reply.Error(required());

  auto target = resolveManageMCPTarget(host, scope->first, scope->second);
  if (!target) {
    return reply.Error(
        manageRPCError(rpc::kInvalidParams, target.error().message(), "mcp_scope_invalid"));
  }
  auto stored = manageMCPConfigAtPath(target->path);
  if (!stored) {
    return reply.Error(manageRPCError(
        rpc::kServerError, Sprintf("load MCP config: %v", stored.error()), "mcp_unavailable"));
  }
  std::map<std::string, config::MCPServer> by_name;
  for (const auto& server : stored->MCPServers) by_name.insert_or_assign(server.Name, server);

  config::MCPConfig next;
  std::set<std::string> seen;
  for (const auto& element : *servers) {
    auto members = DecodeRawObject(WriteJSON(element));
    if (!members) {
      return reply.Error(MCPServerInvalid("each server entry must be a JSON object"));
    }
    auto entry = BuildMCPServer(*members, by_name, seen);
    if (!entry) return reply.Error(entry.error());
    next.MCPServers.push_back(std::move(*entry));
  }
  config::NormalizeMCPConfig(&next);
  for (const auto& server : next.MCPServers) {
    if (server.Type == "stdio" && TrimSpace(server.Command).empty()) {
      return reply.Error(
          MCPServerInvalid(Sprintf("server %s: stdio transport requires a command", server.Name)));
    }
    if ((server.Type == "http" || server.Type == "sse") && TrimSpace(server.URL).empty()) {
      return reply.Error(MCPServerInvalid(
          Sprintf("server %s: %s transport requires a url", server.Name, server.Type)));
    }
  }
  if (Status saved = config::SaveMCPConfig(target->path, &next); !saved) {
    return reply.Error(manageRPCError(
        rpc::kServerError, Sprintf("save MCP config: %v", saved.error()), "mcp_unavailable"));
  }
  auto reloaded = manageMCPConfigAtPath(target->path);
  reply.Result(MCPAnswer(*target, reloaded ? *reloaded : next));
}

}  // namespace quarn::acp::manage
