/*
 * Connects the server-related commands to the code that does the work: running the server, writing
 * its first configuration, and serving knowledge bases over MCP. The two serving commands receive
 * their runner as a parameter, so argument handling is separate from the server itself. For a
 * server run, the flags are first copied into ServeRunOptions, and the runner from ServeRuntime()
 * copies them again into the server's own option type. An option therefore has to be added in both
 * copies to reach the server.
 */
#include "cmd/quarn/serve_cmd.hpp"

#include <malloc.h>

#include <filesystem>
#include <system_error>

#include "internal/config/settings_files.hpp"
#include "internal/platform/platform.hpp"
#include "internal/serve/config/config.hpp"
#include "internal/serve/manage/handlers.hpp"
#include "internal/serve/openaiapi/completions/endpoint.hpp"
#include "internal/serve/runtime/runtime.hpp"
#include "internal/util/files.hpp"
#include "internal/util/id.hpp"
#include "internal/util/json.hpp"
#include "internal/util/log.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::cli {

ServeRunOptions serveRunOptions(const cliFlags& f) {
  ServeRunOptions o;
  o.ConfigPath = f.serveConfig;
  o.Port = f.servePort;
  o.WebUIDir = f.serveWebUIDir;
  o.Provider = f.provider;
  o.Model = f.model;
  o.WorkDir = f.workDir;
  o.Unsafe = f.serveUnsafe;
  o.Sandbox = f.sandbox;
  o.MultiAgent = f.multiAgent;
  o.Delegate = f.delegate;
  o.Workflows = f.workflows;
  o.WebSearch = f.webSearch;
  o.Browser = f.browser;
  o.Artifact = f.artifact;
  o.A2AMaster = f.enableA2AMaster;
  o.Autopilot = f.autopilotMode;
  o.Verbose = f.verbose;
  o.Debug = f.debug;
  return o;
}

// Only builds the runner; no memory setting is changed and no server starts until it is called.
ServeRunner ServeRuntime() {
  return [](const std::string& version, const ServeRunOptions& o) -> Status {
    serve::config::RunOptions r;
    r.ConfigPath = o.ConfigPath;
    r.Port = o.Port;
    r.WebUIDir = o.WebUIDir;
    r.Provider = o.Provider;
    r.Model = o.Model;
    r.WorkDir = o.WorkDir;
    r.Unsafe = o.Unsafe;
    r.Sandbox = o.Sandbox;
    r.MultiAgent = o.MultiAgent;
    r.Delegate = o.Delegate;
    r.Workflows = o.Workflows;
    r.WebSearch = o.WebSearch;
    r.Browser = o.Browser;
    r.Artifact = o.Artifact;
    r.A2AMaster = o.A2AMaster;
    r.Autopilot = o.Autopilot;
    r.Verbose = o.Verbose;
    r.Debug = o.Debug;
    // Each run's threads would otherwise get allocator arenas of their own, up to eight per
    // core, and every arena keeps what it once held: a long-lived server's memory would
    // follow how many runs it served, not what it holds.
    (void)mallopt(M_ARENA_MAX, 4);
    // Runs after the arena cap so that the limit is in place before the server creates its
    // threads. The result of mallopt is ignored: if the cap is refused, the server runs with the
    // allocator's defaults.
    return serve::runtime::Run(version, r, serve::manage::routes,
                               serve::openaiapi::completions::ChatCompletionsHandler);
  };
}

Status runServe(const cliFlags& flags, const std::string& version, const ServeRunner& runner) {
  if (!runner) return Fail("serve: no serve runtime was given");
  return runner(version, serveRunOptions(flags));
}

// Only the first argument is read, and without one the scope is "global". The scope is checked
// before a token is generated or a file is touched.
Status runServeInitConfig(std::ostream& err, const std::vector<std::string>& args, bool force) {
  std::string scope = args.empty() ? "global" : args.front();
  if (scope != "global" && scope != "project") {
    return Fail(Sprintf("invalid scope %q: expected global or project", scope));
  }
  // A token of its own per installation: a template token would be public.
  auto token = RandomHex(32);
  if (!token) return Fail(token.error());
  auto path = serve::config::InitConfigForProject(scope == "project", force, *token);
  if (!path) {
    // Creation failed, possibly because a configuration is already there. If that file can be read
    // and contains the placeholder token anywhere in its text, a warning is added; the original
    // error is returned either way.
    std::string existing =
        scope == "project" ? serve::config::ProjectConfigPath() : serve::config::ConfigPath();
    if (auto text = ReadFile(existing);
        text && text->find(kServePlaceholderToken) != std::string::npos) {
      err << "WARNING: " << existing << " holds the placeholder API token ("
          << kServePlaceholderToken
          << "),\n         which is public. Replace auth.tokens before enabling auth or "
             "exposing this server.\n";
    }
    return Fail(path.error());
  }
  err << Sprintf("Created serve config: %s\n", *path);
  err << "Generated API token (shown once; stored in auth.tokens): " << *token << "\n";
  err.flush();
  return Ok();
}

// Accepts repeated values and comma lists together, keeping order and duplicates and dropping
// blank parts: {"a, b", ",c"} gives a, b, c.
std::vector<std::string> knowledgeBaseIDs(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    std::string_view rest = value;
    while (true) {
      auto comma = rest.find(',');
      // Without a further comma, `comma` is npos and substr takes the whole rest, so the last part
      // is added before the loop ends.
      std::string_view id = TrimSpace(rest.substr(0, comma));
      if (!id.empty()) out.emplace_back(id);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

Status runKnowledgeMCPServe(const std::vector<std::string>& knowledge_bases,
                            std::string_view session_dir, std::istream& in, std::ostream& out,
                            const KnowledgeMCPRunner& runner) {
  std::string dir(TrimSpace(session_dir));
  // Trimming serves only this test. A blank directory falls back to the one from the settings,
  // which are loaded in that case alone.
  if (dir.empty()) {
    auto loaded = config::LoadSettingsWithMeta();
    if (!loaded) return Fail(Wrap(loaded.error(), "load settings for knowledge MCP"));
    dir = loaded->settings.GetSessionDir();
  } else {
    dir = std::string(session_dir);  // a non-blank value is used verbatim
  }
  std::vector<std::string> ids = knowledgeBaseIDs(knowledge_bases);
  // Checked after trimming and splitting, so values such as "," count as no ID at all.
  if (ids.empty()) return Fail("at least one knowledge base ID is required");
  if (!runner) return Fail("knowledge-mcp serve: no knowledge base MCP server was given");
  return runner(dir, ids, in, out);
}

}  // namespace quarn::cli
