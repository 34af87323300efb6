// `serve`, `serve init-config` and `knowledge-mcp serve`: the flags and values handed to the
// long-running servers, which live in their own parts of the program and are installed by
// the command services (CommandServices), so that tests of the command tree can run without
// them.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quarn/flags.hpp"
#include "internal/serve/openaiapi/config/config.hpp"
#include "internal/util/error.hpp"

namespace quarn::cli {

/// The values `serve` hands to the serve runtime.
struct ServeRunOptions {
  std::string ConfigPath, Port, WebUIDir, Provider, Model, WorkDir;
  bool Unsafe = false, Sandbox = false, MultiAgent = false, Delegate = false, Workflows = false,
       WebSearch = false, Browser = false, Artifact = false, A2AMaster = false, Autopilot = false,
       Verbose = false, Debug = false;
};
ServeRunOptions serveRunOptions(const cliFlags& flags);

using ServeRunner = std::function<Status(const std::string& version, const ServeRunOptions&)>;
/// The serve runtime: runs `serve` from its layered serve.json (`--config` alone when given;
/// else the global file with `.quarn/serve.json` laid over it) with the management routes,
/// until it is stopped. Errors: the serve configuration's, the server's.
ServeRunner ServeRuntime();
Status runServe(const cliFlags& flags, const std::string& version, const ServeRunner& runner);

/// The placeholder API token that older serve.json templates shipped; the serve runtime
/// warns while it is configured.
inline constexpr std::string_view kServePlaceholderToken =
    serve::openaiapi::config::kPlaceholderAuthToken;

/// `serve init-config [global|project]`: writes the template with a freshly generated API
/// token, which is printed once on `err`. Errors: "invalid scope %q: expected global or
/// project", "serve.json already exists: %s" (with a warning when the existing file still
/// holds the public placeholder token).
Status runServeInitConfig(std::ostream& err, const std::vector<std::string>& args, bool force);
/// The knowledge-base MCP server over stdio: (session directory, ids, in, out) -> error.
using KnowledgeMCPRunner =
    std::function<Status(const std::string& session_dir, const std::vector<std::string>& ids,
                         std::istream& in, std::ostream& out)>;
/// The knowledge search MCP server on the given streams.
KnowledgeMCPRunner KnowledgeMCPServer();

/// Ids from repeated and comma-separated `--knowledge-base` values, blanks dropped.
std::vector<std::string> knowledgeBaseIDs(const std::vector<std::string>& values);
/// Errors: "load settings for knowledge MCP: %w", "at least one knowledge base ID is
/// required", the server's, or that the server is not available.
Status runKnowledgeMCPServe(const std::vector<std::string>& knowledge_bases,
                            std::string_view session_dir, std::istream& in, std::ostream& out,
                            const KnowledgeMCPRunner& runner);

}  // namespace quarn::cli
