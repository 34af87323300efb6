// serve.json: the configuration of `quarn serve` in its three places (global, project,
// explicit), read in both of its shapes (the API settings nested under "api" with snake_case
// channel keys, or flat with camelCase keys), normalised after every load, and written in one
// canonical flat form. Pure values and functions: nothing here holds a lock or starts a thread,
// and a record is never shared while it is decoded, normalised or encoded.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/serve/channels/channels.hpp"
#include "internal/serve/openaiapi/config/config.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::serve::openaiapi {
class Server;
}
namespace quarn::serve::channels {
class Dispatcher;
}

namespace quarn::serve::config {

/// The API server's own record: the "api" section.
using APIConfig = openaiapi::config::Config;

using openaiapi::config::kPlaceholderAuthToken;

struct FeatureConfig {
  bool webUI = true;
  bool openaiAPI = true;
  bool wechat = false;
  bool feishu = false;
  bool multiAgent = false;
  bool cron = true;
  bool memory = true;
};

struct ChannelConfig {
  bool Artifact = false;
  /// Channel sessions run their shell in the bubblewrap sandbox (where bwrap works): a chat
  /// account is not the user, and an IM sender's command should not reach the user's files.
  bool Sandbox = true;
  channels::WechatConfig Wechat;
  channels::FeishuConfig Feishu;
};

struct WebUIConfig {
  bool Enabled = true;
  std::string Dir = "ui/dist";
};

struct Config {
  APIConfig API;
  FeatureConfig Features;
  ChannelConfig Channels;
  WebUIConfig WebUI;
  bool AutopilotMode = false;
  channels::CronConfig Cron;
  channels::MemoryConfig Memory;
  channels::SecurityConfig Security;
  channels::HooksConfig Hooks;
  channels::AgentConfig Agent;
};

/// The defaults, features included; the API section's BackgroundRunMaxSecs is 0 until
/// normalize takes the agent section's.
Config DefaultConfig();

/// serve.json in the configuration folder.
std::string ConfigPath();
/// ".quarn/serve.json", relative to the current folder.
std::string ProjectConfigPath();

/// Lays a document over `cfg`: the nested pass, then the flat keys in their fixed order
/// (a given flat key wins; a given feature flag wins over its section's "enabled"). Keys
/// match without regard to case, unknown keys are ignored. Errors: the parser's, or
/// "<key path>: expected <type>, got <type>"; `cfg` may then be partly changed.
[[nodiscard]] Status DecodeConfigBytesInto(Config& cfg, std::string_view data);
/// DefaultConfig, the document, normalize.
[[nodiscard]] Result<Config> DecodeConfigBytes(std::string_view data);

/// Fills empty values with their defaults and derives the dependent ones (agent section,
/// background limit, autopilot, the mirrored feature flags), in place.
void normalize(Config& cfg);
/// Copies the six mirrored feature flags into their sections' switches.
void applyRuntimeFeatures(Config& cfg);

/// The canonical flat document of a normalised copy of `cfg`.
ordered_json CanonicalJSON(const Config& cfg);
/// Its text: two-space indentation, "<", ">", "&", U+2028 and U+2029 escaped, no final
/// newline.
std::string MarshalJSON(const Config& cfg);
/// The canonical members laid over a document as a file holds it: each member the record
/// models takes its canonical place, or goes when the canonical form leaves it out, and its
/// key in the other shape goes too; members the record does not model stay where they are.
ordered_json LayCanonicalOver(const ordered_json& file_doc, const Config& cfg);

/// True when `doc` is an object with a member the record models (in either shape, any case).
bool NamesConfigKey(const ordered_json& doc);

/// The nested shape, as deep copies use it (no flat keys, no normalisation).
ordered_json NestedJSON(const Config& cfg);
/// A deep copy through the nested shape; null for null or when the copy fails.
std::shared_ptr<Config> cloneServeConfig(const Config* cfg);

/// One file over the defaults, normalised; a missing file gives the defaults as they are.
/// Errors: "read serve config %s: %w", "parse serve config %s: %w" (a file of zero bytes too).
[[nodiscard]] Result<Config> LoadConfigFrom(const std::string& path);
/// One serve.json a load read, for the banner: its path, its layer ("global", "project" or
/// "explicit") and, for the project's file, whether the trust record vouched for it and which
/// gated keys it had ignored.
struct ConfigRead {
  std::string Path;
  std::string Layer;
  bool Trusted = true;
  std::vector<std::string> Ignored;
};

/// The global file with the project file laid over it, normalised. The project file's gated
/// keys (project_trust.hpp) count only while the trust record vouches for them; otherwise the
/// global file's values stay, with the one warning line. Each file read is added to `reads`.
/// `warn` false keeps the warning back (a look before the load that counts). Errors:
/// LoadConfigFrom's, "read project serve config %s: %w", "parse project serve config %s: %w".
[[nodiscard]] Result<Config> LoadConfig(std::vector<ConfigRead>* reads = nullptr,
                                        bool warn = true);

/// Writes the canonical form to `path` (0600 in a folder created 0700), laid over the JSON
/// object the file already holds so that hand-written members the record does not model
/// survive; a missing or unparsable file gets the canonical text alone. Errors: "create
/// config directory: %w", the writer's.
[[nodiscard]] Status SaveConfig(const std::string& path, const Config& cfg);

/// The starter file: the defaults with authentication on, `token` as its only token and
/// "~/projects" as the default work folder; written to the project file when `project` is
/// set, else the global one, and a project file is recorded trusted as written. The caller
/// makes the token and shows it once. Returns the path written. Errors: "serve.json already
/// exists: %s" unless `force`, SaveConfig's, "record project trust: %w".
[[nodiscard]] Result<std::string> InitConfigForProject(bool project, bool force,
                                                       const std::string& token);
[[nodiscard]] Result<std::string> InitConfig(bool force, const std::string& token);

/// For a start that would otherwise answer anyone who can reach it: when the file at `path`
/// holds no token, a new one (32 random bytes in hex) goes into it with authentication on,
/// the file's other members kept (0600, synced). Returns the new token, or "" when the file
/// already held one. Errors: "read serve config %s: %w", "parse serve config %s: %w", the
/// random source's, the writer's.
[[nodiscard]] Result<std::string> EnsureAuthToken(const std::string& path);

using openaiapi::config::IsPlaceholderAuthToken;
/// True when authentication is on and one of the tokens is the public placeholder.
bool UsesPlaceholderAuthToken(const Config* cfg);

/// The command-line options of `serve`. A string counts as given when non-empty, a switch
/// when on.
struct RunOptions {
  std::string ConfigPath, Port, WebUIDir, Provider, Model, WorkDir;
  bool Unsafe = false, Sandbox = false, MultiAgent = false, Delegate = false, Workflows = false,
       WebSearch = false, Browser = false, Artifact = false, A2AMaster = false, Autopilot = false,
       Verbose = false, Debug = false;
  /// Called once the platforms have been started, before the server listens (callers other
  /// than the serve command).
  std::function<void(openaiapi::Server&, channels::Dispatcher&)> OnReady;
  /// Called with the bound address once the server accepts.
  std::function<void(const std::string& addr)> Ready;
  /// Its end stops the server.
  std::optional<Context> Shutdown;
};

/// Lays the options over `cfg`, then normalize.
void applyOverrides(Config& cfg, const RunOptions& options);
/// Puts back into `to_write`, from `from_file`, every field a given option governs, so that
/// no override ever reaches the file.
void stripRunOverrides(Config& to_write, const Config& from_file, const RunOptions& options);

}  // namespace quarn::serve::config
