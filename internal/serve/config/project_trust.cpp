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

ordered_json OptionalStrings(const std::optional<std::vector<std::string>>& list) {
  return list ? ordered_json(*list) : ordered_json(nullptr);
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

// Gates over one field, which `get` reaches in a record (const or not): its value as the file
// would show it, and the user's put back.
template <class Get>
ServeGate FieldGate(const char* key, Get get,
                    std::function<bool(const Config&, const Config&, std::string_view)> widens) {
  return {key, std::move(widens), [get](const Config& l) { return ordered_json(get(l)); },
          [get](Config& l, const Config& b) { get(l) = get(b); }};
}
// Any other value than the user's.
template <class Get>
ServeGate Changed(const char* key, Get get) {
  return FieldGate(key, get, [get](const Config& b, const Config& l, std::string_view) {
    return get(l) != get(b);
  });
}
// A switch the user left off, on.
template <class Get>
ServeGate TurnedOn(const char* key, Get get) {
  return FieldGate(key, get, [get](const Config& b, const Config& l, std::string_view) {
    return get(l) && !get(b);
  });
}
// A switch the user left on, off.
template <class Get>
ServeGate TurnedOff(const char* key, Get get) {
  return FieldGate(key, get, [get](const Config& b, const Config& l, std::string_view) {
    return get(b) && !get(l);
  });
}
// A list with an entry the user's does not hold.
template <class Get>
ServeGate Widened(const char* key, Get get) {
  return FieldGate(key, get, [get](const Config& b, const Config& l, std::string_view) {
    return AddsEntries(get(l), get(b));
  });
}
// A folder other than the user's that leads out of the project.
template <class Get>
ServeGate MovedOut(const char* key, Get get) {
  return FieldGate(key, get, [get](const Config& b, const Config& l, std::string_view root) {
    return get(l) != get(b) && Outside(get(l), root);
  });
}
// A command other than the user's (none is no command).
template <class Get>
ServeGate NewCommand(const char* key, Get get) {
  return FieldGate(key, get, [get](const Config& b, const Config& l, std::string_view) {
    return get(l) != get(b) && !get(l).empty();
  });
}

#define QUARN_FIELD(path) [](auto& c) -> auto& { return c.path; }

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
      TurnedOff("auth.enabled", QUARN_FIELD(API.auth.enabled)),
      Widened("auth.tokens", QUARN_FIELD(API.auth.tokens)),
      {"cors",
       [](const Config& b, const Config& l, std::string_view) {
         if (!l.API.cors.enabled) return false;
         return !b.API.cors.enabled || AddsEntries(l.API.cors.allowOrigins, b.API.cors.allowOrigins);
       },
       [](const Config& l) {
         return ordered_json{{"enabled", l.API.cors.enabled},
                             {"allowOrigins", l.API.cors.allowOrigins}};
       },
       [](Config& l, const Config& b) { l.API.cors = b.API.cors; }},
      Changed("webUI.dir", QUARN_FIELD(WebUI.Dir)),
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
      FieldGate("mode", QUARN_FIELD(API.defaultMode),
                [](const Config& b, const Config& l, std::string_view) {
                  return quarn::config::ModeReach(l.API.defaultMode) >
                         quarn::config::ModeReach(b.API.defaultMode);
                }),
      {"sandbox",
       [](const Config& b, const Config& l, std::string_view) {
         return SandboxLooseness(l.API.sandbox) > SandboxLooseness(b.API.sandbox);
       },
       [](const Config& l) {
         return ordered_json{{"enabled", l.API.sandbox.enabled}, {"level", l.API.sandbox.level}};
       },
       [](Config& l, const Config& b) { l.API.sandbox = b.API.sandbox; }},
      TurnedOff("channels.sandbox", QUARN_FIELD(Channels.Sandbox)),
      NewCommand("hooks.preToolCall", QUARN_FIELD(Hooks.PreToolCall)),
      NewCommand("hooks.postToolCall", QUARN_FIELD(Hooks.PostToolCall)),
      TurnedOn("channels.wechat.enabled", QUARN_FIELD(Channels.Wechat.Enabled)),
      Changed("channels.wechat.credPath", QUARN_FIELD(Channels.Wechat.CredPath)),
      Widened("channels.wechat.allowedUsers", QUARN_FIELD(Channels.Wechat.AllowedUsers)),
      Changed("channels.wechat.ilinkBaseUrl", QUARN_FIELD(Channels.Wechat.IlinkBaseURL)),
      Changed("channels.wechat.cdnBaseUrl", QUARN_FIELD(Channels.Wechat.CdnBaseURL)),
      MovedOut("channels.wechat.workDir", QUARN_FIELD(Channels.Wechat.WorkDir)),
      TurnedOn("channels.feishu.enabled", QUARN_FIELD(Channels.Feishu.Enabled)),
      Changed("channels.feishu.appId", QUARN_FIELD(Channels.Feishu.AppID)),
      Changed("channels.feishu.appSecret", QUARN_FIELD(Channels.Feishu.AppSecret)),
      Widened("channels.feishu.allowedUsers", QUARN_FIELD(Channels.Feishu.AllowedUsers)),
      Widened("channels.feishu.allowedChats", QUARN_FIELD(Channels.Feishu.AllowedChats)),
      Changed("channels.feishu.domain", QUARN_FIELD(Channels.Feishu.Domain)),
      MovedOut("channels.feishu.workDir", QUARN_FIELD(Channels.Feishu.WorkDir)),
      {"defaultWorkDir",
       [](const Config& b, const Config& l, std::string_view root) {
         return l.API.GetWorkDir() != b.API.GetWorkDir() && Outside(l.API.GetWorkDir(), root);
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
      MovedOut("memory.path", QUARN_FIELD(Memory.Path)),
  };
  return gates;
}

#undef QUARN_FIELD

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
