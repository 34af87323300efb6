// /init_mcp and /mcps: a starter MCP server list and a view of both lists. They touch only
// the files; the running session's MCP connections stay as they are.
#include "internal/config/mcp.hpp"

#include <sys/stat.h>

#include "internal/config/settings_files.hpp"
#include "internal/tui/commands/handlers.hpp"
#include "internal/util/files.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::commands {

namespace {

// The parser takes these words in any order and letter case, so the brackets show the choices
// rather than fixed positions.
constexpr std::string_view kInitMCPUsage = "/init_mcp [project|global] [basic|full] [--force]";

// Only "basic" is told apart: it gives a single stdio server, and any other name gives the full
// set of three, one per transport. The caller has already limited the name to the two words, so no
// error path is needed here.
config::MCPConfig mcpTemplate(std::string_view name) {
  config::MCPConfig cfg;
  if (name == "basic") {
    config::MCPServer s;
    s.Name = "example-stdio";
    s.Type = "stdio";
    s.Command = "/absolute/path/to/mcp-server";
    cfg.MCPServers.push_back(std::move(s));
    return cfg;
  }
  config::MCPServer local;
  local.Name = "local-stdio";
  local.Type = "stdio";
  local.Command = "/absolute/path/to/mcp-server";
  local.Args = {"--port", "8080"};
  local.Env = {{"API_KEY", "fill-token"}};
  config::MCPServer http;
  http.Name = "remote-http";
  http.Type = "http";
  http.URL = "https://mcp.example.com/mcp";
  http.Headers = {{"Authorization", "Bearer fill-token"}};
  config::MCPServer sse;
  sse.Name = "legacy-sse";
  sse.Type = "sse";
  sse.URL = "https://mcp.example.com/sse";
  sse.MessageURL = "https://mcp.example.com/messages";
  sse.Headers = {{"Authorization", "Bearer fill-token"}};
  cfg.MCPServers = {std::move(local), std::move(http), std::move(sse)};
  return cfg;
}

// The project path is built from ".", the process's working directory, and not from the host's
// currentCwd(). Both commands resolve their files here, so /mcps reads the same file that
// /init_mcp writes.
std::string mcpTargetPath(std::string_view target) {
  if (target == "global") return config::GlobalMCPPath();
  return config::ProjectPathFor(".", {"mcp.json"});
}

}  // namespace

// Parses all the words first, then checks for an existing file, then saves; a bad word therefore
// ends the command before the disk is touched. Words are lowercased and a later one replaces an
// earlier one of its kind: "/init_mcp basic GLOBAL full" ends as template "full", target "global".
term::Cmd handleInitMCPCommand(Host& host, const words& args) {
  std::string tmpl = "full";
  std::string target = "project";
  bool force = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string word = ToLowerASCII(args[i]);
    if (word == "basic" || word == "full") {
      tmpl = word;
    } else if (word == "project" || word == "global") {
      target = word;
    } else if (word == "--force") {
      force = true;
    } else {
      host.addCommandOutput(true, host.translator().Text("commands.usage", kInitMCPUsage));
      return nullptr;
    }
  }
  const std::string path = mcpTargetPath(target);
  struct stat st {};
  // An existing file is reported as plain information and kept, whatever its content. With --force
  // the check is skipped and the save goes ahead.
  if (!force && ::stat(path.c_str(), &st) == 0) {
    host.addCommandOutput(
        false, Sprintf("MCP config already exists: %s (use --force to overwrite)", path));
    return nullptr;
  }
  const config::MCPConfig cfg = mcpTemplate(tmpl);
  if (Status saved = config::SaveMCPConfig(path, &cfg); !saved) {
    host.addCommandOutput(true, "Init MCP config failed: " + saved.error().message());
    return nullptr;
  }
  host.addCommandOutput(false, Sprintf("✅ Created MCP config: %s", path));
  host.addCommandOutput(false, Sprintf("Template: %s | Target: %s", tmpl, target));
  return nullptr;
}

// Builds one message from both files. Each file is loaded on its own, so an invalid global list
// still leaves the project list visible.
term::Cmd handleMCPsCommand(Host& host) {
  std::string out = "MCP servers:\n";
  // Counts as true once a server is listed, not once a file is found: two files with empty lists
  // still end with the /init_mcp hint.
  bool any = false;
  const std::pair<std::string_view, std::string> files[] = {{"Global", mcpTargetPath("global")},
                                                            {"Project", mcpTargetPath("project")}};
  for (const auto& [label, path] : files) {
    out += Sprintf("\n%s (%s):\n", label, path);
    auto loaded = config::LoadMCPConfig(path);
    if (!loaded) {
      // A file that does not exist is a normal state; other load errors show their reason so the
      // user can mend the file.
      if (IsError(loaded.error(), kNotExist)) {
        out += "  (not configured)\n";
      } else {
        out += Sprintf("  (invalid: %s)\n", loaded.error().message());
      }
      continue;
    }
    // Works on the loaded copy only; nothing is written back.
    config::NormalizeMCPConfig(&*loaded);
    if (loaded->MCPServers.empty()) {
      out += "  (empty)\n";
      continue;
    }
    for (const auto& s : loaded->MCPServers) {
      any = true;
      // The command wins over the URL, and "-" stands in when both are empty. Because of the "-"
      // branch the expression yields a temporary string, which the const reference keeps alive for
      // the loop body.
      const std::string& where = !s.Command.empty() ? s.Command : !s.URL.empty() ? s.URL : "-";
      out += Sprintf("  - %s [%s] %s\n", s.Name, s.Type, where);
    }
  }
  if (!any) out += "\nUse /init_mcp to create project mcp.json.";
  host.addCommandOutput(false, out);
  return nullptr;
}

}  // namespace quarn::tui::commands
