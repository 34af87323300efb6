/*
 * Builds, serializes and stores the server configuration, and creates the first template with its
 * own secret. InitA2AConfig drives the rest: it refuses an existing file unless forced, generates
 * a token, fills in a Config and hands it to SaveConfig. That creates the private parent folder
 * first and then writes the file through ToJSON.
 */
#include "internal/a2a/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/platform/platform.hpp"
#include "internal/util/files.hpp"
#include "internal/util/id.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::a2a {

std::string Config::GetListenAddr() const { return Sprintf("%s:%d", Host, Port); }

std::string Config::GetWorkDir() const {
  if (!WorkDir.empty() && WorkDir != ".") return WorkDir;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

Config DefaultConfig() { return Config{}; }

// Empty strings are left out rather than written as "". A card that is set but has only empty
// members still gives an empty "agent_card" object.
ordered_json ToJSON(const Config& config) {
  ordered_json out = {{"enabled", config.Enabled}, {"port", config.Port}, {"host", config.Host}};
  if (!config.AuthToken.empty()) out["auth_token"] = config.AuthToken;
  if (!config.WorkDir.empty()) out["work_dir"] = config.WorkDir;
  if (config.AgentCard) {
    ordered_json card = ordered_json::object();
    if (!config.AgentCard->Name.empty()) card["name"] = config.AgentCard->Name;
    if (!config.AgentCard->Description.empty()) card["description"] = config.AgentCard->Description;
    if (!config.AgentCard->Version.empty()) card["version"] = config.AgentCard->Version;
    out["agent_card"] = std::move(card);
  }
  return out;
}

std::string ConfigPath() { return JoinPath(platform::ConfigDir(), "a2a.json"); }

Status CreatePrivateParent(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return Ok();
  std::filesystem::path partial;
  // Creates one level at a time so that each new folder gets mode 0700. For "/a/b/f.json" it tries
  // "/", "/a" and "/a/b"; levels that exist answer EEXIST and keep the mode they have.
  for (const auto& piece : dir) {
    partial /= piece;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(
          Errorf("create config directory: %w", ErrnoError("mkdir", partial.string(), errno)));
    }
  }
  return Ok();
}

Status SaveConfig(const std::string& path, const Config& config) {
  QUARN_TRY(CreatePrivateParent(path));
  // Through a temporary file and a rename: a failed write leaves the old file whole.
  return WritePrivateFile(path, WriteJSON(ToJSON(config), kIndentedJSON));
}

bool IsPlaceholderToken(std::string_view token) {
  return token == "fill-in-your-own-long-phrase" || token == "your-secret-token-here";
}

Result<std::string> GenerateToken() { return RandomHex(32); }

Result<std::string> InitA2AConfig(bool force, std::ostream& out) {
  const std::string path = ConfigPath();
  std::error_code ec;
  if (!force && std::filesystem::exists(path, ec)) {
    // This look into the file only decides whether to add a warning. An unreadable or malformed
    // file skips it, and the call fails with "already exists" in either case.
    if (auto text = ReadFile(path); text) {
      auto doc = ParseJSON(*text);
      if (doc && doc->is_object() && doc->contains("auth_token") &&
          (*doc)["auth_token"].is_string() &&
          IsPlaceholderToken((*doc)["auth_token"].get<std::string>())) {
        out << "Warning: " << path
            << " holds the public placeholder auth_token; replace it with a secret of your own.\n";
      }
    }
    return Fail(Sprintf("a2a.json already exists: %s", path));
  }
  // A fresh random secret per installation: a shared sample one would be public.
  auto token = GenerateToken();
  if (!token) return Fail(token.error());
  std::string home = platform::HomeDir();
  if (home.empty()) home = "/home/user";
  Config config = DefaultConfig();
  config.AuthToken = *token;
  config.WorkDir = JoinPath(home, "projects");
  // The version is left empty, so ToJSON omits it and the card's default applies.
  config.AgentCard =
      AgentCardCfg{"My A2A Agent", "An AI coding agent accessible via A2A protocol", ""};
  // Saving comes before printing, so a token is shown only once it is really stored.
  if (Status st = SaveConfig(path, config); !st) return Fail(st.error());
  out << "Generated auth token (shown once; also stored in a2a.json): " << *token << "\n";
  return path;
}

}  // namespace quarn::a2a
