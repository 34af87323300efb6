#include "internal/serve/config/project_trust.hpp"

#include <algorithm>
#include <functional>

#include "internal/config/settings_files.hpp"
#include "internal/platform/platform.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::config {

namespace {

using quarn::config::GatedKey;
using quarn::config::ProjectFile;

// True when `path` (as serve would use it) leads out of `root`. Relative paths are taken from
// the project root, where serve runs; "~" is the user's home.
bool Outside(std::string_view path, std::string_view root) {
  std::string p(TrimSpace(path));
  if (p.empty()) return false;
  p = platform::ExpandHome(p);
  if (!IsAbs(p)) p = JoinPath(root, p);
  return !IsWithin(root, quarn::config::ProjectRootOf(p));
}

// True when `list` holds an entry that `below` does not.
bool AddsEntries(const std::vector<std::string>& list, const std::vector<std::string>& below) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    return std::find(below.begin(), below.end(), entry) == below.end();
  });
}

ordered_json Strings(const std::vector<std::string>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

ordered_json OptionalStrings(const std::optional<std::vector<std::string>>& list) {
  return list ? Strings(*list) : ordered_json(nullptr);
}

// How loose a sandbox setting is: off 2, standard 1, strict 0.
int SandboxLooseness(const openaiapi::config::SandboxConfig& sandbox) {
  if (!sandbox.enabled) return 2;
  return TrimSpace(sandbox.level) == "strict" ? 0 : 1;
}

// One gated key: when `widens` holds for the project's layered record against the user's
// record, its value counts only for a trusted project; `restore` puts the user's value back.
struct ServeGate {
  const char* key;
  std::function<bool(const Config& below, const Config& layered, std::string_view root)> widens;
  std::function<ordered_json(const Config& layered)> value;
  std::function<void(Config& layered, const Config& below)> restore;
};

// A work folder a channel or the API would run in: gated when it differs from the user's and
// leads out of the project.
bool MovesOut(const std::string& below, const std::string& layered, std::string_view root) {
  return layered != below && Outside(layered, root);
}

const std::vector<ServeGate>& ServeGates() {
  using openaiapi::config::isLoopbackListen;
  static const std::vector<ServeGate> gates = {
      {"listen",
       [](const Config& b, const Config& l, std::string_view) {
         return l.API.GetListenAddr() != b.API.GetListenAddr() &&
                !isLoopbackListen(l.API.GetListenAddr());
       },
       [](const Config& l) { return ordered_json(l.API.listen); },
       [](Config& l, const Config& b) { l.API.listen = b.API.listen; }},
      {"auth.enabled",
       [](const Config& b, const Config& l, std::string_view) {
         return b.API.auth.enabled && !l.API.auth.enabled;
       },
       [](const Config& l) { return ordered_json(l.API.auth.enabled); },
       [](Config& l, const Config& b) { l.API.auth.enabled = b.API.auth.enabled; }},
      {"auth.tokens",
       [](const Config& b, const Config& l, std::string_view) {
         return AddsEntries(l.API.auth.tokens, b.API.auth.tokens);
       },
       [](const Config& l) { return Strings(l.API.auth.tokens); },
       [](Config& l, const Config& b) { l.API.auth.tokens = b.API.auth.tokens; }},
      {"cors",
       [](const Config& b, const Config& l, std::string_view) {
         if (!l.API.cors.enabled) return false;
         return !b.API.cors.enabled || AddsEntries(l.API.cors.allowOrigins, b.API.cors.allowOrigins);
       },
       [](const Config& l) {
         return ordered_json{{"enabled", l.API.cors.enabled},
                             {"allowOrigins", Strings(l.API.cors.allowOrigins)}};
       },
       [](Config& l, const Config& b) { l.API.cors = b.API.cors; }},
      {"webUI.dir",
       [](const Config& b, const Config& l, std::string_view) { return l.WebUI.Dir != b.WebUI.Dir; },
       [](const Config& l) { return ordered_json(l.WebUI.Dir); },
       [](Config& l, const Config& b) { l.WebUI.Dir = b.WebUI.Dir; }},
      {"autopilotMode",
       [](const Config& b, const Config& l, std::string_view) {
         return l.AutopilotMode && !b.AutopilotMode;
       },
       [](const Config& l) { return ordered_json(l.AutopilotMode); },
       [](Config& l, const Config& b) {
         // Autopilot had set the mode, the sandbox and the sub-agents; the user's come back.
         l.AutopilotMode = b.AutopilotMode;
         l.API.defaultMode = b.API.defaultMode;
         l.API.sandbox = b.API.sandbox;
         l.API.enableSubAgents = b.API.enableSubAgents;
       }},
      {"mode",
       [](const Config& b, const Config& l, std::string_view) {
         return quarn::config::ModeReach(l.API.defaultMode) >
                quarn::config::ModeReach(b.API.defaultMode);
       },
       [](const Config& l) { return ordered_json(l.API.defaultMode); },
       [](Config& l, const Config& b) { l.API.defaultMode = b.API.defaultMode; }},
      {"sandbox",
       [](const Config& b, const Config& l, std::string_view) {
         return SandboxLooseness(l.API.sandbox) > SandboxLooseness(b.API.sandbox);
       },
       [](const Config& l) {
         return ordered_json{{"enabled", l.API.sandbox.enabled}, {"level", l.API.sandbox.level}};
       },
       [](Config& l, const Config& b) { l.API.sandbox = b.API.sandbox; }},
      {"channels.sandbox",
       [](const Config& b, const Config& l, std::string_view) {
         return b.Channels.Sandbox && !l.Channels.Sandbox;
       },
       [](const Config& l) { return ordered_json(l.Channels.Sandbox); },
       [](Config& l, const Config& b) { l.Channels.Sandbox = b.Channels.Sandbox; }},
      {"hooks.preToolCall",
       [](const Config& b, const Config& l, std::string_view) {
         return l.Hooks.PreToolCall != b.Hooks.PreToolCall && !l.Hooks.PreToolCall.empty();
       },
       [](const Config& l) { return ordered_json(l.Hooks.PreToolCall); },
       [](Config& l, const Config& b) { l.Hooks.PreToolCall = b.Hooks.PreToolCall; }},
      {"hooks.postToolCall",
       [](const Config& b, const Config& l, std::string_view) {
         return l.Hooks.PostToolCall != b.Hooks.PostToolCall && !l.Hooks.PostToolCall.empty();
       },
       [](const Config& l) { return ordered_json(l.Hooks.PostToolCall); },
       [](Config& l, const Config& b) { l.Hooks.PostToolCall = b.Hooks.PostToolCall; }},
      {"channels.wechat.enabled",
       [](const Config& b, const Config& l, std::string_view) {
         return l.Channels.Wechat.Enabled && !b.Channels.Wechat.Enabled;
       },
       [](const Config& l) { return ordered_json(l.Channels.Wechat.Enabled); },
       [](Config& l, const Config& b) { l.Channels.Wechat.Enabled = b.Channels.Wechat.Enabled; }},
      {"channels.wechat.credPath",
       [](const Config& b, const Config& l, std::string_view) {
         return l.Channels.Wechat.CredPath != b.Channels.Wechat.CredPath;
       },
       [](const Config& l) { return ordered_json(l.Channels.Wechat.CredPath); },
       [](Config& l, const Config& b) { l.Channels.Wechat.CredPath = b.Channels.Wechat.CredPath; }},
      {"channels.wechat.allowedUsers",
       [](const Config& b, const Config& l, std::string_view) {
         return AddsEntries(l.Channels.Wechat.AllowedUsers, b.Channels.Wechat.AllowedUsers);
       },
       [](const Config& l) { return Strings(l.Channels.Wechat.AllowedUsers); },
       [](Config& l, const Config& b) {
         l.Channels.Wechat.AllowedUsers = b.Channels.Wechat.AllowedUsers;
       }},
      {"channels.wechat.ilinkBaseUrl",
       [](const Config& b, const Config& l, std::string_view) {
         return l.Channels.Wechat.IlinkBaseURL != b.Channels.Wechat.IlinkBaseURL;
       },
       [](const Config& l) { return ordered_json(l.Channels.Wechat.IlinkBaseURL); },
       [](Config& l, const Config& b) {
         l.Channels.Wechat.IlinkBaseURL = b.Channels.Wechat.IlinkBaseURL;
       }},
      {"channels.wechat.cdnBaseUrl",
       [](const Config& b, const Config& l, std::string_view) {
         return l.Channels.Wechat.CdnBaseURL != b.Channels.Wechat.CdnBaseURL;
       },
       [](const Config& l) { return ordered_json(l.Channels.Wechat.CdnBaseURL); },
       [](Config& l, const Config& b) {
         l.Channels.Wechat.CdnBaseURL = b.Channels.Wechat.CdnBaseURL;
       }},
      {"channels.wechat.workDir",
       [](const Config& b, const Config& l, std::string_view root) {
         return MovesOut(b.Channels.Wechat.WorkDir, l.Channels.Wechat.WorkDir, root);
       },
       [](const Config& l) { return ordered_json(l.Channels.Wechat.WorkDir); },
       [](Config& l, const Config& b) { l.Channels.Wechat.WorkDir = b.Channels.Wechat.WorkDir; }},
      {"channels.feishu.enabled",
       [](const Config& b, const Config& l, std::string_view) {
         return l.Channels.Feishu.Enabled && !b.Channels.Feishu.Enabled;
       },
       [](const Config& l) { return ordered_json(l.Channels.Feishu.Enabled); },
       [](Config& l, const Config& b) { l.Channels.Feishu.Enabled = b.Channels.Feishu.Enabled; }},
      {"channels.feishu.appId",
       [](const Config& b, const Config& l, std::string_view) {
         return l.Channels.Feishu.AppID != b.Channels.Feishu.AppID;
       },
       [](const Config& l) { return ordered_json(l.Channels.Feishu.AppID); },
       [](Config& l, const Config& b) { l.Channels.Feishu.AppID = b.Channels.Feishu.AppID; }},
      {"channels.feishu.appSecret",
       [](const Config& b, const Config& l, std::string_view) {
         return l.Channels.Feishu.AppSecret != b.Channels.Feishu.AppSecret;
       },
       [](const Config& l) { return ordered_json(l.Channels.Feishu.AppSecret); },
       [](Config& l, const Config& b) { l.Channels.Feishu.AppSecret = b.Channels.Feishu.AppSecret; }},
      {"channels.feishu.allowedUsers",
       [](const Config& b, const Config& l, std::string_view) {
         return AddsEntries(l.Channels.Feishu.AllowedUsers, b.Channels.Feishu.AllowedUsers);
       },
       [](const Config& l) { return Strings(l.Channels.Feishu.AllowedUsers); },
       [](Config& l, const Config& b) {
         l.Channels.Feishu.AllowedUsers = b.Channels.Feishu.AllowedUsers;
       }},
      {"channels.feishu.allowedChats",
       [](const Config& b, const Config& l, std::string_view) {
         return AddsEntries(l.Channels.Feishu.AllowedChats, b.Channels.Feishu.AllowedChats);
       },
       [](const Config& l) { return Strings(l.Channels.Feishu.AllowedChats); },
       [](Config& l, const Config& b) {
         l.Channels.Feishu.AllowedChats = b.Channels.Feishu.AllowedChats;
       }},
      {"channels.feishu.domain",
       [](const Config& b, const Config& l, std::string_view) {
         return l.Channels.Feishu.Domain != b.Channels.Feishu.Domain;
       },
       [](const Config& l) { return ordered_json(l.Channels.Feishu.Domain); },
       [](Config& l, const Config& b) { l.Channels.Feishu.Domain = b.Channels.Feishu.Domain; }},
      {"channels.feishu.workDir",
       [](const Config& b, const Config& l, std::string_view root) {
         return MovesOut(b.Channels.Feishu.WorkDir, l.Channels.Feishu.WorkDir, root);
       },
       [](const Config& l) { return ordered_json(l.Channels.Feishu.WorkDir); },
       [](Config& l, const Config& b) { l.Channels.Feishu.WorkDir = b.Channels.Feishu.WorkDir; }},
      {"defaultWorkDir",
       [](const Config& b, const Config& l, std::string_view root) {
         return MovesOut(b.API.GetWorkDir(), l.API.GetWorkDir(), root);
       },
       [](const Config& l) { return ordered_json(l.API.GetWorkDir()); },
       [](Config& l, const Config& b) {
         l.API.defaultWorkDir = b.API.defaultWorkDir;
         l.API.workingDir = b.API.workingDir;
       }},
      {"allowedWorkDirs",
       [](const Config& b, const Config& l, std::string_view) {
         // Absent allows any folder; a list the user set is only narrowed.
         if (!b.API.allowedWorkDirs) return false;
         return !l.API.allowedWorkDirs ||
                AddsEntries(*l.API.allowedWorkDirs, *b.API.allowedWorkDirs);
       },
       [](const Config& l) { return OptionalStrings(l.API.allowedWorkDirs); },
       [](Config& l, const Config& b) { l.API.allowedWorkDirs = b.API.allowedWorkDirs; }},
      {"security.allowedWorkDirs",
       [](const Config& b, const Config& l, std::string_view) {
         // Empty or absent allows any folder here.
         const auto& below = b.Security.AllowedWorkDirs;
         if (!below || below->empty()) return false;
         const auto& layered = l.Security.AllowedWorkDirs;
         return !layered || layered->empty() || AddsEntries(*layered, *below);
       },
       [](const Config& l) { return OptionalStrings(l.Security.AllowedWorkDirs); },
       [](Config& l, const Config& b) { l.Security.AllowedWorkDirs = b.Security.AllowedWorkDirs; }},
      {"memory.path",
       [](const Config& b, const Config& l, std::string_view root) {
         return MovesOut(b.Memory.Path, l.Memory.Path, root);
       },
       [](const Config& l) { return ordered_json(l.Memory.Path); },
       [](Config& l, const Config& b) { l.Memory.Path = b.Memory.Path; }},
  };
  return gates;
}

}  // namespace

std::vector<GatedKey> GatedServeKeys(const Config& below, const Config& layered,
                                     std::string_view root) {
  std::vector<GatedKey> out;
  for (const auto& gate : ServeGates()) {
    if (!gate.widens(below, layered, root)) continue;
    out.push_back(GatedKey{
        .file = ProjectFile::kServe, .key = gate.key, .value = gate.value(layered), .where = {}});
  }
  return out;
}

void KeepUserValues(Config& layered, const Config& below, const std::vector<GatedKey>& gated) {
  for (const auto& gate : ServeGates()) {
    bool named = std::any_of(gated.begin(), gated.end(),
                             [&](const GatedKey& key) { return key.key == gate.key; });
    if (named) gate.restore(layered, below);
  }
  normalize(layered);
}

std::vector<GatedKey> ProjectServeGates(std::string_view project_dir) {
  auto below = LoadConfigFrom(ConfigPath());
  if (!below) return {};
  auto text = ReadFile(quarn::config::ProjectPathFor(project_dir, {"serve.json"}));
  if (!text) return {};
  Config layered = *below;
  if (!DecodeConfigBytesInto(layered, *text)) return {};
  normalize(layered);
  return GatedServeKeys(*below, layered, quarn::config::ProjectRootOf(project_dir));
}

}  // namespace quarn::serve::config
