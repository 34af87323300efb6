/*
 * Loads, normalises and saves the list of MCP servers as JSON. Loading reads the file, parses the
 * text and decodes it into records without altering any value; trimming and the default type are a
 * separate step that the caller runs. Saving builds a new document from the records and replaces
 * the file, so JSON members that the records do not model are not carried over.
 */
#include "internal/config/mcp.hpp"

#include "internal/config/text.hpp"
#include "internal/config/trust.hpp"
#include "internal/platform/platform.hpp"
#include "internal/util/bounded_read.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::config {

Status ReadOver(const ordered_json& object, MCPNameValue& out) {
  QUARN_TRY(ReadField(object, "name", out.Name));
  QUARN_TRY(ReadField(object, "value", out.Value));
  return Ok();
}

// Stops at the first member that fails to decode, with the earlier ones already stored in out. A
// caller must discard the record on error.
Status ReadOver(const ordered_json& object, MCPServer& out) {
  QUARN_TRY(ReadField(object, "name", out.Name));
  QUARN_TRY(ReadField(object, "type", out.Type));
  QUARN_TRY(ReadField(object, "command", out.Command));
  QUARN_TRY(ReadField(object, "url", out.URL));
  QUARN_TRY(ReadField(object, "messageUrl", out.MessageURL));
  QUARN_TRY(ReadField(object, "args", out.Args));
  QUARN_TRY(ReadField(object, "enabled", out.Enabled));
  QUARN_TRY(ReadField(object, "headers", out.Headers));
  QUARN_TRY(ReadField(object, "env", out.Env));
  return Ok();
}

Status ReadOver(const ordered_json& object, MCPConfig& out) {
  return ReadField(object, "mcpServers", out.MCPServers);
}

namespace {

ordered_json PairsToJSON(const std::vector<MCPNameValue>& pairs) {
  ordered_json list = ordered_json::array();
  for (const auto& pair : pairs) {
    ordered_json item = ordered_json::object();
    item["name"] = pair.Name;
    item["value"] = pair.Value;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

ordered_json MCPConfigToJSON(const MCPConfig& config) {
  ordered_json document = ordered_json::object();
  // An empty list gives {} and not an empty "mcpServers" array.
  if (config.MCPServers.empty()) return document;
  ordered_json servers = ordered_json::array();
  for (const auto& s : config.MCPServers) {
    ordered_json item = ordered_json::object();
    // The name is written even when empty, unlike the members below. The order of these
    // assignments is the order in the file, since ordered_json keeps insertion order.
    item["name"] = s.Name;
    if (!s.Type.empty()) item["type"] = s.Type;
    if (!s.Command.empty()) item["command"] = s.Command;
    if (!s.URL.empty()) item["url"] = s.URL;
    if (!s.MessageURL.empty()) item["messageUrl"] = s.MessageURL;
    if (!s.Args.empty()) item["args"] = s.Args;
    // Tests whether a value is present, not whether it is true, so an explicit false is written
    // and an unset one stays absent.
    if (s.Enabled) item["enabled"] = *s.Enabled;
    if (!s.Headers.empty()) item["headers"] = PairsToJSON(s.Headers);
    if (!s.Env.empty()) item["env"] = PairsToJSON(s.Env);
    servers.push_back(std::move(item));
  }
  document["mcpServers"] = std::move(servers);
  return document;
}

std::string GlobalMCPPath() { return JoinPath(platform::ConfigDir(), "mcp.json"); }

Result<MCPConfig> LoadMCPConfig(std::string_view path) {
  // A read error passes through without the "parse MCP config" prefix, which is added only once
  // there is text to decode.
  auto data = QUARN_TRY(ReadFileLimited(std::string(path)));
  auto document = ParseJSON(data);
  if (!document) return Fail(Errorf("parse MCP config: %w", document.error()));
  return ParseMCPConfig(*document);
}

Result<MCPConfig> ParseMCPConfig(const ordered_json& document) {
  // Filled locally and returned only on success, so a half-decoded list never gets out.
  MCPConfig config;
  if (auto st = ReadJSONValue(document, config); !st) {
    return Fail(Errorf("parse MCP config: %w", st.error()));
  }
  return config;
}

void NormalizeMCPConfig(MCPConfig* config) {
  if (config == nullptr) return;
  for (auto& server : config->MCPServers) {
    server.Name = std::string(TrimSpace(server.Name));
    server.Type = std::string(TrimSpace(server.Type));
    // Follows the trim so that a type of blanks, such as "  ", also becomes "stdio".
    if (server.Type.empty()) server.Type = "stdio";
  }
}

Status SaveMCPConfig(std::string_view path, const MCPConfig* config) {
  // Declared outside the conditional because the reference below may bind to it and needs it alive
  // until the write is done.
  MCPConfig empty;
  const MCPConfig& list = config == nullptr ? empty : *config;
  // The folder has to exist before the file can be written into it; its failure gets its own
  // prefix to tell the two steps apart.
  if (auto st = EnsureDir(Dir(path), 0755); !st) {
    return Fail(Errorf("create MCP config dir: %w", st.error()));
  }
  JSONWriteOptions options = kIndentedJSON;
  options.trailing_newline = true;
  // The file is private to its owner even though the folder is not, as headers and env values can
  // hold credentials.
  AtomicWriteOptions write{.mode = 0600, .sync = true};
  if (auto st =
          WriteFileAtomic(std::string(path), WriteJSON(MCPConfigToJSON(list), options), write);
      !st) {
    return Fail(Errorf("replace MCP config: %w", st.error()));
  }
  return Ok();
}

}  // namespace quarn::config
