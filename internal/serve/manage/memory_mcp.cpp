/*
 * Serves reads and writes of the memory file and of MCP server lists over HTTP. A memory request
 * takes a fresh config snapshot and goes through a store built for that request. The global and
 * the session MCP routes differ in how they find the path, then share one handler: GET loads,
 * masks and answers; PUT parses, normalises, restores masked values from the stored list, saves
 * and answers masked. Restoring must come before saving, or the masks would replace the stored
 * values in the file.
 */
#include "internal/serve/manage/memory_mcp.hpp"

#include "internal/config/settings_files.hpp"
#include "internal/config/trust.hpp"
#include "internal/memory/store.hpp"
#include "internal/serve/manage/request_input.hpp"
#include "internal/util/files.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::manage {

using httpserver::Request;
using httpserver::ResponseWriter;
using runtime::writeJSON;
using runtime::writeJSONError;

namespace {

// Bytes of a PUT body that the MCP handler parses: a longer body is cut here, and the parser sees
// the cut text.
constexpr size_t kMCPBodyLimit = 1048576;

ordered_json MemoryAnswer(const memory::Contents& c) {
  return {{"enabled", true}, {"path", c.path}, {"source", c.source}, {"content", c.content}};
}

}  // namespace

httpserver::Handler handleMemory(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    auto cfg = ctx->rt ? ctx->rt->configSnapshot() : nullptr;
    // A missing runtime or config counts as the feature being off, so the code below can use cfg
    // without a check.
    if (!cfg || !cfg->Features.memory) {
      if (r.method == "GET") return writeJSON(w, 200, {{"enabled", false}, {"content", ""}});
      if (r.method == "PUT") return writeJSONError(w, 403, "memory is disabled");
      return w.WriteHeader(405);
    }
    memory::Store store(cfg->Memory.Path, cfg->API.GetWorkDir());
    if (r.method == "GET") {
      auto read = store.Read();
      if (!read) return writeJSONError(w, 500, read.error().message());
      return writeJSON(w, 200, MemoryAnswer(*read));
    }
    if (r.method != "PUT") return w.WriteHeader(405);
    auto body = decodeBodyObject(r.body);
    std::optional<std::string> content;
    if (body) {
      // A body without content, or with null there, gives an empty string and so writes an empty
      // file. The optional stays unset when the body does not decode or the member is not a
      // string, and that leads to the 400.
      if (auto member = stringMember(*body, "content")) content = member->value_or("");
    }
    if (!content) return writeJSONError(w, 400, "invalid JSON body");
    if (Status st = store.WriteAll(*content); !st) {
      return writeJSONError(w, 500, st.error().message());
    }
    // Read back so that the answer carries what the store now holds, with its path and source.
    auto read = store.Read();
    if (!read) return writeJSONError(w, 500, read.error().message());
    writeJSON(w, 200, MemoryAnswer(*read));
  };
}

Result<quarn::config::MCPConfig> loadMCPConfig(const std::string& path) {
  auto loaded = quarn::config::LoadMCPConfig(path);
  if (!loaded) {
    // A missing file becomes an empty list, but a file that fails to load in another way is an
    // error, which stops a PUT before it saves over that file.
    if (IsError(loaded.error(), kNotExist)) return quarn::config::MCPConfig{};
    return Fail(loaded.error());
  }
  quarn::config::NormalizeMCPConfig(&*loaded);
  return std::move(*loaded);
}

namespace {

// The values of the servers' environment variables and headers are secrets as often as not
// (tokens, keys): shown masked, as the API keys of the settings are.
quarn::config::MCPConfig MaskMCP(quarn::config::MCPConfig config) {
  for (auto& server : config.MCPServers) {
    for (auto* pairs : {&server.Env, &server.Headers}) {
      for (auto& pair : *pairs) pair.Value = maskSecret(pair.Value);
    }
  }
  return config;
}

// A masked value sent back keeps the stored one of the same server and name. Error: "masked
// value of <env|header> %q of server %q does not match a stored value".
Status UnmaskMCP(quarn::config::MCPConfig& body, const quarn::config::MCPConfig& stored) {
  for (auto& server : body.MCPServers) {
    const quarn::config::MCPServer* old = nullptr;
    for (const auto& s : stored.MCPServers) {
      // There is no break, so of several stored servers with one name the last is used.
      if (s.Name == server.Name) old = &s;
    }
    for (bool env : {true, false}) {
      auto& pairs = env ? server.Env : server.Headers;
      for (auto& pair : pairs) {
        // A value that does not look masked is taken as new and stays as sent.
        if (!looksMasked(pair.Value)) continue;
        std::optional<std::string> found;
        if (old) {
          for (const auto& p : env ? old->Env : old->Headers) {
            // The mask must equal that of the stored value, so renaming a server or a pair while
            // its value is still masked finds no match and fails the save.
            if (p.Name == pair.Name && !p.Value.empty() && maskSecret(p.Value) == pair.Value) {
              found = p.Value;
            }
          }
        }
        if (!found) {
          return Fail(Sprintf("masked value of %s %q of server %q does not match a stored value",
                              env ? "env" : "header", pair.Name, server.Name));
        }
        pair.Value = *found;
      }
    }
  }
  return Ok();
}

}  // namespace

void handleMCPConfigAtPath(ResponseWriter& w, const Request& r, const std::string& path) {
  if (r.method == "GET") {
    auto loaded = loadMCPConfig(path);
    if (!loaded) return writeJSONError(w, 500, loaded.error().message());
    return writeJSON(w, 200, quarn::config::MCPConfigToJSON(MaskMCP(std::move(*loaded))));
  }
  if (r.method != "PUT") return w.WriteHeader(405);
  auto doc = ParseJSON(std::string_view(r.body).substr(0, kMCPBodyLimit));
  if (!doc) return writeJSONError(w, 400, "invalid MCP config: " + doc.error().message());
  auto decoded = quarn::config::ParseMCPConfig(*doc);
  if (!decoded) {
    // The decoder's own words, without the loader's "parse MCP config" wrapping.
    const Error& err = decoded.error();
    const std::string& why = err.causes().empty() ? err.message() : err.causes()[0]->message();
    return writeJSONError(w, 400, "invalid MCP config: " + why);
  }
  quarn::config::NormalizeMCPConfig(&*decoded);
  auto stored = loadMCPConfig(path);
  if (!stored) return writeJSONError(w, 500, stored.error().message());
  if (Status st = UnmaskMCP(*decoded, *stored); !st) {
    return writeJSONError(w, 400, "invalid MCP config: " + st.error().message());
  }
  if (Status st = quarn::config::SaveMCPConfig(path, &*decoded); !st) {
    return writeJSONError(w, 500, st.error().message());
  }
  writeJSON(w, 200, quarn::config::MCPConfigToJSON(MaskMCP(std::move(*decoded))));
}

httpserver::Handler handleMCPConfig() {
  return [](ResponseWriter& w, const Request& r) {
    handleMCPConfigAtPath(w, r, quarn::config::GlobalMCPPath());
  };
}

void handleSessionMCPConfig(ResponseWriter& w, const Request& r, activeSessionManager* manager,
                            const std::string& session_id) {
  if (!manager) return writeJSONError(w, 503, "API server not ready");
  std::string work_dir;
  for (const auto& info : manager->ListActiveSessions()) {
    if (info.ID != session_id) continue;
    // The same ID may be listed twice if both entries have one work directory: /a and /a pass, /a
    // and /b are ambiguous. A lone entry with an empty directory ends in the 404 below.
    if (!work_dir.empty() && info.WorkDir != work_dir) {
      return writeJSONError(w, 400, "active session ID is ambiguous");
    }
    work_dir = info.WorkDir;
  }
  if (work_dir.empty()) return writeJSONError(w, 404, "session not found");
  handleMCPConfigAtPath(w, r, quarn::config::ProjectPathFor(work_dir, {"mcp.json"}));
}

}  // namespace quarn::serve::manage
