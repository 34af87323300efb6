#include "cmd/quarn/serve_cmd.hpp"

#include <filesystem>
#include <system_error>

#include "internal/config/settings_files.hpp"
#include "internal/platform/platform.hpp"
#include "internal/serve/openaiapi/config/config.hpp"
#include "internal/serve/openaiapi/completions/endpoint.hpp"
#include "internal/serve/openaiapi/run.hpp"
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

ServeRunner ServeRuntime() {
  return [](const std::string& version, const ServeRunOptions& o) -> Status {
    if (!o.WebUIDir.empty()) return Fail("--web-ui-dir: the web UI is not part of this build yet");
    if (o.Autopilot) return Fail("--autopilot: autopilot mode is not part of this build yet");
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    auto path = serve::openaiapi::config::FindServeConfigFile(o.ConfigPath, ec ? "." : cwd.string(),
                                                              platform::ConfigDir());
    if (!path) return Fail(path.error());
    serve::openaiapi::APIRunOptions a;
    if (!path->empty()) {
      auto loaded = serve::openaiapi::config::LoadServeConfigFile(*path);
      if (!loaded) return Fail(loaded.error());
      for (const std::string& token : loaded->api.auth.tokens) {
        if (token == kServePlaceholderToken) {
          log::Warning(*path + " holds the public placeholder API token; replace api.auth.tokens");
        }
      }
      a.DisableOpenAIAPI = loaded->openaiAPI.has_value() && !*loaded->openaiAPI;
      a.ServeConfig =
          std::make_shared<const serve::openaiapi::config::ServeConfig>(std::move(*loaded));
    }
    a.Port = o.Port;
    a.Provider = o.Provider;
    a.Model = o.Model;
    a.WorkDir = o.WorkDir;
    a.Unsafe = o.Unsafe;
    a.Sandbox = o.Sandbox;
    a.MultiAgent = o.MultiAgent;
    a.Delegate = o.Delegate;
    a.Workflows = o.Workflows;
    a.WebSearch = o.WebSearch;
    a.Browser = o.Browser;
    a.Artifact = o.Artifact;
    a.A2AMaster = o.A2AMaster;
    a.Verbose = o.Verbose;
    a.Debug = o.Debug;
    a.ChatCompletions = serve::openaiapi::completions::ChatCompletionsHandler;
    return serve::openaiapi::Run(version, std::move(a));
  };
}

Status runServe(const cliFlags& flags, const std::string& version, const ServeRunner& runner) {
  if (!runner) return Fail("serve: no serve runtime was given");
  return runner(version, serveRunOptions(flags));
}

Result<std::string> InitConfigForProject(bool project, bool force, const std::string& token) {
  std::string path;
  if (project) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    path = config::ProjectPathFor(ec ? "." : cwd.string(), {"serve.json"});
  } else {
    path = JoinPath(platform::ConfigDir(), "serve.json");
  }
  std::error_code ec;
  if (!force && std::filesystem::exists(path, ec)) {
    return Fail(Sprintf("serve.json already exists: %s", path));
  }
  std::string home = platform::HomeDir();
  if (home.empty()) home = "/home/user";
  ordered_json doc = {
      {"server", {{"listen", "127.0.0.1:7872"}}},
      {"api", {{"auth", {{"enabled", true}, {"tokens", ordered_json::array({token})}}}}},
      {"workDir", JoinPath(home, "projects")}};
  if (Status st = WritePrivateFile(path, WriteJSON(doc, kIndentedJSON)); !st)
    return Fail(st.error());
  return path;
}

Status runServeInitConfig(std::ostream& err, const std::vector<std::string>& args, bool force) {
  std::string scope = args.empty() ? "global" : args.front();
  if (scope != "global" && scope != "project") {
    return Fail(Sprintf("invalid scope %q: expected global or project", scope));
  }
  // A token of its own per installation: a template token would be public.
  auto token = RandomHex(32);
  if (!token) return Fail(token.error());
  auto path = InitConfigForProject(scope == "project", force, *token);
  if (!path) {
    std::string existing = scope == "project" ? config::ProjectPathFor(".", {"serve.json"})
                                              : JoinPath(platform::ConfigDir(), "serve.json");
    if (auto text = ReadFile(existing);
        text && text->find(kServePlaceholderToken) != std::string::npos) {
      err << "WARNING: " << existing << " holds the placeholder API token ("
          << kServePlaceholderToken
          << "),\n         which is public. Replace api.auth.tokens before enabling auth or "
             "exposing this server.\n";
    }
    return Fail(path.error());
  }
  err << Sprintf("Created serve config: %s\n", *path);
  err << "Generated API token (shown once; stored in api.auth.tokens): " << *token << "\n";
  err.flush();
  return Ok();
}

std::vector<std::string> knowledgeBaseIDs(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    std::string_view rest = value;
    while (true) {
      auto comma = rest.find(',');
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
  if (dir.empty()) {
    auto loaded = config::LoadSettingsWithMeta();
    if (!loaded) return Fail(Wrap(loaded.error(), "load settings for knowledge MCP"));
    dir = loaded->settings.GetSessionDir();
  } else {
    dir = std::string(session_dir);  // a non-blank value is used verbatim
  }
  std::vector<std::string> ids = knowledgeBaseIDs(knowledge_bases);
  if (ids.empty()) return Fail("at least one knowledge base ID is required");
  if (!runner) return Fail("knowledge-mcp serve: no knowledge base MCP server was given");
  return runner(dir, ids, in, out);
}

}  // namespace quarn::cli
