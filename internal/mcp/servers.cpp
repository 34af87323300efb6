/*
 * Merges the global and the project MCP configuration into one list of servers to connect. Both
 * files are loaded and normalized first, then the project entries are laid one by one over a copy
 * of the global list. An enabled project entry that would start a command needs a matching global
 * entry, the environment switch or a trusted project. Disabled and template entries are dropped
 * only at the end, because a disabled project entry must first take the place of its global
 * namesake to switch it off.
 */
#include "internal/mcp/servers.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "internal/config/settings_files.hpp"
#include "internal/config/trust.hpp"
#include "internal/util/bounded_read.hpp"
#include "internal/util/files.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::mcp {
namespace {

// The whole trimmed value must match: " fill-token " counts, "fill-token-2" does not.
bool holdsTemplateToken(std::string_view value) { return TrimSpace(value) == kTemplateToken; }

// Names are not compared, so a project may offer a global command under another name. Args and env
// must agree in order as well as in content.
bool sameStdioEntry(const config::MCPServer& a, const config::MCPServer& b) {
  auto env_equal = [](const std::vector<config::MCPNameValue>& x,
                      const std::vector<config::MCPNameValue>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (x[i].Name != y[i].Name || x[i].Value != y[i].Value) return false;
    }
    return true;
  };
  return a.Type == "stdio" && b.Type == "stdio" && TrimSpace(a.Command) == TrimSpace(b.Command) &&
         a.Args == b.Args && env_equal(a.Env, b.Env);
}

bool shellConfigAllowed() {
  const char* value = std::getenv(kAllowShellConfigEnv);
  // Only the exact text "1" turns the switch on; "true" or " 1" leaves it off.
  return value != nullptr && std::string_view(value) == "1";
}

// The trust record vouches for the project file as a whole (the hash of its gated entries).
bool projectFileTrusted(std::string_view work_dir, const std::string& path,
                        const config::MCPConfig& global) {
  auto data = ReadFileLimited(path);
  // A file that cannot be read or parsed counts as not trusted, so its commands stay off.
  if (!data) return false;
  auto document = ParseJSON(*data);
  if (!document) return false;
  return config::IsFileTrusted(config::ProjectRootOf(work_dir), config::ProjectFile::kMCP,
                               config::GatedMCPKeys(*document, global));
}

}  // namespace

bool isTemplateServer(const config::MCPServer& server) {
  if (TrimSpace(server.Name).empty()) return true;
  if (server.Command.find(kTemplateCommand) != std::string::npos) return true;
  if (server.URL.find(kTemplateHost) != std::string::npos ||
      server.MessageURL.find(kTemplateHost) != std::string::npos) {
    return true;
  }
  for (const auto& header : server.Headers) {
    if (holdsTemplateToken(header.Value) ||
        header.Value.find("Bearer fill-token") != std::string::npos) {
      return true;
    }
  }
  for (const auto& env : server.Env) {
    if (holdsTemplateToken(env.Value)) return true;
  }
  return false;
}

Result<std::vector<config::MCPServer>> LoadConfiguredServers(std::string_view work_dir) {
  const std::string global_path = config::GlobalMCPPath();
  const std::string project_path =
      config::ProjectPathFor(work_dir.empty() ? std::string_view(".") : work_dir, {"mcp.json"});
  config::MCPConfig files[2];
  bool present[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    const std::string& path = i == 0 ? global_path : project_path;
    auto loaded = config::LoadMCPConfig(path);
    if (!loaded) {
      if (IsError(loaded.error(), kNotExist)) continue;
      return Fail(Errorf("load MCP config %s: %w", path, loaded.error()));
    }
    config::NormalizeMCPConfig(&*loaded);
    files[i] = std::move(*loaded);
    present[i] = true;
  }

  std::vector<config::MCPServer> out = files[0].MCPServers;
  if (present[1]) {
    std::optional<bool> trusted;  // read the record only when an entry needs it
    // Runs parallel to out, so both must grow together. True marks a slot already filled by a
    // project entry, which a later project entry of the same name may not overwrite; it is
    // appended instead.
    std::vector<bool> replaced(out.size(), false);
    for (const auto& entry : files[1].MCPServers) {
      if (entry.Type == "stdio" && entry.Enabled.value_or(true) && !isTemplateServer(entry)) {
        bool known =
            std::any_of(files[0].MCPServers.begin(), files[0].MCPServers.end(),
                        [&](const config::MCPServer& g) { return sameStdioEntry(g, entry); });
        if (!known && !shellConfigAllowed()) {
          if (!trusted) trusted = projectFileTrusted(work_dir, project_path, files[0]);
          if (!*trusted) {
            log::Warning(Sprintf(
                "MCP server %q of %s is not started: the project is not trusted, so its "
                "commands do not run (trust the project, or set %s=1 to allow commands from "
                "configuration files)",
                entry.Name, project_path, kAllowShellConfigEnv));
            // Skipping before the merge leaves a global entry of the same name in place.
            continue;
          }
        }
      }
      bool merged = false;
      for (size_t i = 0; i < replaced.size(); ++i) {
        if (!replaced[i] && !entry.Name.empty() && out[i].Name == entry.Name) {
          out[i] = entry;
          replaced[i] = true;
          merged = true;
          break;
        }
      }
      if (!merged) {
        out.push_back(entry);
        replaced.push_back(true);
      }
    }
  }
  std::erase_if(out, [](const config::MCPServer& server) {
    return !server.Enabled.value_or(true) || isTemplateServer(server);
  });
  return out;
}

}  // namespace quarn::mcp
