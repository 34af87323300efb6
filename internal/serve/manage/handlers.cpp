/*
 * Serves the HTTP management API: builds status views, reads and changes the serve configuration,
 * environment variables and settings, and binds these and the neighbouring handlers to URL paths.
 * The route callback fills one shared context, which the handlers that need it then hold as
 * read-only. Reads mask secrets before replying; writes first swap returned masks for the stored
 * secrets, then save and apply. Configuration changes go through the runtime's config state, while
 * the environment and settings files are guarded by a lock per path. When a saved change cannot be
 * applied to the server or the channels, the earlier state is put back before the error is
 * reported.
 */
#include "internal/serve/manage/handlers.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/config/env.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/config/settings_json.hpp"
#include "internal/serve/manage/browse.hpp"
#include "internal/serve/manage/experts.hpp"
#include "internal/serve/manage/memory_mcp.hpp"
#include "internal/serve/manage/projects.hpp"
#include "internal/serve/manage/services_api.hpp"
#include "internal/serve/manage/sessions/routes.hpp"
#include "internal/serve/manage/stats_api.hpp"
#include "internal/serve/openaiapi/esm/esm.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/serve/webui/handler.hpp"
#include "internal/session/listings.hpp"
#include "internal/util/files.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::manage {

using httpserver::Request;
using httpserver::ResponseWriter;
using runtime::writeJSON;
using runtime::writeJSONError;

namespace {

// Four bullet characters, 12 bytes in UTF-8. Both the masking and the recognition of returned
// masks rest on this one constant, so a mask a client got before a change here would no longer be
// recognised afterwards.
constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022";
// 1 MiB, in bytes. The handlers cut a longer body at this length before parsing instead of
// refusing it by size.
constexpr size_t kPatchBodyLimit = 1048576;
// Must stay equal to the path registered for the channel patch handler, which strips it to find
// the platform name.
constexpr std::string_view kChannelPatchPrefix = "/api/serve/config/channels/";

void MethodNotAllowed(ResponseWriter& w) { w.WriteHeader(405); }

// Counts code points, so that the last four characters of a secret stay whole.
std::vector<std::string> Characters(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence: 0xE2, the first byte of a bullet, shifts to
    // 0xE and so takes three bytes. A stray continuation byte counts as one character, which keeps
    // the loop moving on malformed input, and substr shortens a sequence cut off at the end.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Such a value says where the secret is found and does not contain it, so it is shown whole and
// comes back from a client unchanged, with no unmasking needed.
bool IsReference(std::string_view v) { return v.starts_with("${") && v.ends_with("}"); }

// A masked value back to the stored secret it shows: the one at the same place first.
std::optional<std::string> Unmask(const std::string& value, const std::vector<std::string>& stored,
                                  size_t index) {
  // Secrets with the same last four characters share one mask, so the position decides between
  // them. With stored tokens A and B that look alike, a mask at index 1 gives B, where a plain
  // search would give A.
  if (index < stored.size() && maskSecret(stored[index]) == value) return stored[index];
  // Reached when the client removed or reordered entries: if the first of three tokens is deleted,
  // the mask of the second arrives at index 0 and is found here.
  for (const auto& s : stored) {
    if (maskSecret(s) == value) return s;
  }
  return std::nullopt;
}

// Finds a member whatever the ASCII case of its key. If several keys differ only in case, the last
// one wins. The pointer leads into obj, so it must not be used after members are added or removed.
ordered_json* MemberFold(ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  ordered_json* found = nullptr;
  std::string lower = ToLowerASCII(key);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (ToLowerASCII(it.key()) == lower) found = &it.value();
  }
  return found;
}

// Rewrites the token list in place. Entries without the mask prefix are new tokens and stay as
// sent; a mask that fits no stored token fails the whole request, so that bullets are not saved as
// a token. A missing list is not an error.
Status UnmaskTokens(ordered_json* auth, const std::vector<std::string>& stored) {
  if (!auth) return Ok();
  ordered_json* tokens = MemberFold(*auth, "tokens");
  if (!tokens || !tokens->is_array()) return Ok();
  for (size_t i = 0; i < tokens->size(); ++i) {
    ordered_json& t = (*tokens)[i];
    if (!t.is_string() || !looksMasked(t.get<std::string>())) continue;
    auto real = Unmask(t.get<std::string>(), stored, i);
    if (!real) return Fail("decode serve config: masked secret does not match a stored value");
    t = *real;
  }
  return Ok();
}

// The counterpart of UnmaskTokens for a single secret: there is just one stored value to compare
// with, so no search is needed. An absent, non-string or unmasked member is left alone.
Status UnmaskValue(ordered_json* obj, std::string_view key, const std::string& stored) {
  if (!obj) return Ok();
  ordered_json* v = MemberFold(*obj, key);
  if (!v || !v->is_string() || !looksMasked(v->get<std::string>())) return Ok();
  if (stored.empty() || maskSecret(stored) != v->get<std::string>()) {
    return Fail("decode serve config: masked secret does not match a stored value");
  }
  *v = stored;
  return Ok();
}

// Takes and returns null so that calls can be nested: a body without "api" makes the inner call
// return null, and the outer one passes it on.
ordered_json* Sub(ordered_json* obj, std::string_view key) {
  if (!obj) return nullptr;
  ordered_json* v = MemberFold(*obj, key);
  return v && v->is_object() ? v : nullptr;
}

// Matches the key exactly, unlike the unmasking helpers, so a caller must name each spelling its
// document may use.
void MaskString(ordered_json& obj, const char* key) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_string()) {
    obj[key] = maskSecret(obj[key].get<std::string>());
  }
}

// One process-wide lock per file for the load-change-save of env.json and settings.json.
std::mutex& FileMutex(const std::string& path) {
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  // Guards the lookup alone; the caller locks the returned mutex afterwards. Entries are not
  // removed from the table, so the reference stays valid for later requests.
  std::lock_guard lock(table_mu);
  auto& m = table[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Both branches must list the same feature names, so that a client sees the same keys whether or
// not a configuration is loaded. Web search counts as on if either the configuration enables it or
// the caller reports it available.
ordered_json FeatureStatus(const config::Config* c, bool web_search_available) {
  if (!c) {
    ordered_json off = ordered_json::object();
    for (const char* k : {"webUI", "openaiAPI", "wechat", "feishu", "multiAgent", "delegate",
                          "webSearch", "browser", "a2aMaster", "workflows", "cron", "memory"}) {
      off[k] = false;
    }
    if (web_search_available) off["webSearch"] = true;
    return off;
  }
  return {{"webUI", c->Features.webUI},
          {"openaiAPI", c->Features.openaiAPI},
          {"wechat", c->Features.wechat},
          {"feishu", c->Features.feishu},
          {"multiAgent", c->Features.multiAgent},
          {"delegate", c->API.enableDelegate},
          {"webSearch", c->API.enableWebSearch || web_search_available},
          {"browser", c->API.enableBrowser},
          {"a2aMaster", c->API.enableA2AMaster},
          {"workflows", c->API.enableWorkflows},
          {"cron", c->Features.cron},
          {"memory", c->Features.memory}};
}

// Tells a patch the client got wrong (400) from a failure on the server's side (500). The error's
// text is the only sign, so rewording a message in the config code can change the HTTP status.
bool IsRejectedPatch(const std::string& message) {
  return message.starts_with("decode ") || message.find("unsupported") != std::string::npos ||
         message.find("must be") != std::string::npos;
}

// Lists names only; the values stay on the server. A variable set to an empty string is also
// reported as configured.
ordered_json EnvView(const quarn::config::EnvConfig& env) {
  ordered_json rows = ordered_json::array();
  for (const auto& [name, value] : env.Vars) {
    rows.push_back({{"name", name}, {"valueConfigured", true}});
  }
  return {{"variables", std::move(rows)}};
}

// Three-way: `g` is the file's value, `s` what the client was shown, `b` what it sent.
ordered_json MergeEdit(const ordered_json* g, const ordered_json* s, const ordered_json& b) {
  // Member-wise merging needs objects on both the shown and the sent side. Scalars and arrays are
  // replaced whole, so changing one array entry writes the entire array.
  if (!b.is_object() || !s || !s->is_object()) return b;
  // Starting from the file's own object keeps members the client was not shown. If the file has
  // none, the result holds just the changes: with s {x:1, y:2} and b {x:1, y:3}, the output is
  // {y:3}, and x is not copied into the file.
  ordered_json out = g && g->is_object() ? *g : ordered_json::object();
  for (auto it = b.begin(); it != b.end(); ++it) {
    const ordered_json* shown = s->contains(it.key()) ? &(*s)[it.key()] : nullptr;
    if (shown && *shown == it.value()) continue;
    const ordered_json* mine = out.contains(it.key()) ? &out[it.key()] : nullptr;
    ordered_json merged = MergeEdit(mine, shown, it.value());
    // The merge is finished before out is written to, because mine points into out and adding a
    // key could move its members.
    out[it.key()] = std::move(merged);
  }
  // A key that was shown but not sent back counts as deleted by the client; erasing one the file
  // does not hold changes nothing.
  for (auto it = s->begin(); it != s->end(); ++it) {
    if (!b.contains(it.key())) out.erase(it.key());
  }
  return out;
}

// Brings back the state before a save: the old bytes if there was a file, otherwise no file at
// all. A file that is already gone counts as success, since that is the wanted result.
Status RestoreFile(const std::string& path, bool existed, const std::string& bytes) {
  if (existed) return WritePrivateFile(path, bytes);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(ErrnoError("remove", path, errno));
  }
  return Ok();
}

}  // namespace

std::string maskSecret(std::string_view value) {
  if (value.empty() || IsReference(value)) return std::string(value);
  auto chars = Characters(value);
  // Showing four of eight or fewer characters would give away half or more of the secret. From
  // nine on, more stays hidden than is shown: "sk-abc123" becomes the mask followed by "c123". The
  // bare mask also hides how short the secret is.
  if (chars.size() <= 8) return std::string(kMask);
  std::string out(kMask);
  for (size_t i = chars.size() - 4; i < chars.size(); ++i) out += chars[i];
  return out;
}

// Looks at the prefix alone, so a new secret that itself begins with four bullets is taken for a
// mask and refused unless it matches a stored one.
bool looksMasked(std::string_view value) { return value.starts_with(kMask); }

// Expects the canonical layout, with "auth" at the top level and camel-case keys. The document is
// taken by value, so the caller's copy keeps its secrets.
ordered_json maskServeConfigJSON(ordered_json doc) {
  if (doc.contains("auth") && doc["auth"].contains("tokens")) {
    for (auto& t : doc["auth"]["tokens"]) {
      if (t.is_string()) t = maskSecret(t.get<std::string>());
    }
  }
  if (doc.contains("channels") && doc["channels"].contains("feishu")) {
    MaskString(doc["channels"]["feishu"], "appSecret");
  }
  return doc;
}

Result<ordered_json> unmaskServeConfigBody(ordered_json body, const config::Config& stored) {
  if (!body.is_object()) return body;
  const auto& tokens = stored.API.auth.tokens;
  // A client may send the tokens at the top level or under "api", and the Feishu secret in either
  // spelling. Each place is tried on its own, and those the body lacks are skipped.
  QUARN_TRY(UnmaskTokens(Sub(&body, "auth"), tokens));
  QUARN_TRY(UnmaskTokens(Sub(Sub(&body, "api"), "auth"), tokens));
  ordered_json* feishu = Sub(Sub(&body, "channels"), "feishu");
  QUARN_TRY(UnmaskValue(feishu, "appSecret", stored.Channels.Feishu.AppSecret));
  QUARN_TRY(UnmaskValue(feishu, "app_secret", stored.Channels.Feishu.AppSecret));
  return body;
}

namespace {

// Each secret a settings document holds, with what names it in an error; `visit` may change it.
void EachSettingsSecret(ordered_json& doc,
                        const std::function<void(ordered_json& value, const std::string& what,
                                                 const std::vector<std::string>& where)>& visit) {
  // Masking and unmasking both use this walk, so a new kind of secret has to be added here once to
  // be covered in both directions. Keys are matched exactly, which suits documents produced by
  // SettingsToJSON.
  if (!doc.is_object()) return;
  if (doc.contains("providers") && doc["providers"].is_object()) {
    for (auto& [id, provider] : doc["providers"].items()) {
      if (!provider.is_object()) continue;
      if (provider.contains("apiKey")) {
        visit(provider["apiKey"], Sprintf("API key for provider %q", id),
              {"providers", id, "apiKey"});
      }
      if (provider.contains("headers") && provider["headers"].is_object()) {
        // Every header value is treated as a secret, whatever its name, because providers may take
        // credentials in headers of their own choosing.
        for (auto& [name, value] : provider["headers"].items()) {
          visit(value, Sprintf("header %q of provider %q", name, id),
                {"providers", id, "headers", name});
        }
      }
    }
  }
  if (doc.contains("imageGeneration") && doc["imageGeneration"].is_object() &&
      doc["imageGeneration"].contains("token")) {
    visit(doc["imageGeneration"]["token"], "image generation token",
          {"imageGeneration", "token"});
  }
  if (doc.contains("skillHub") && doc["skillHub"].is_object() &&
      doc["skillHub"].contains("markets") && doc["skillHub"]["markets"].is_array()) {
    for (auto& market : doc["skillHub"]["markets"]) {
      if (!market.is_object() || !market.contains("apiToken")) continue;
      std::string id = market.contains("id") && market["id"].is_string()
                           ? market["id"].get<std::string>()
                           : std::string();
      // Markets are matched by id: their order may change between a read and a write.
      visit(market["apiToken"], Sprintf("API token of skill market %q", id),
            {"skillHub", "markets", "#" + id, "apiToken"});
    }
  }
}

// The value at `where` in a document EachSettingsSecret walked ("#id" picks the array entry
// whose "id" is id); null when there is none.
const ordered_json* SecretAt(const ordered_json& doc, const std::vector<std::string>& where) {
  const ordered_json* at = &doc;
  for (const auto& step : where) {
    // The array test matters: provider ids and header names are steps too, and one that begins
    // with '#' must still be looked up as an ordinary object key.
    if (step.starts_with('#') && at->is_array()) {
      const ordered_json* found = nullptr;
      for (const auto& item : *at) {
        // The search does not stop at the first match, so of several entries with the same id the
        // last is used. An entry without an id is not matched.
        if (item.is_object() && item.contains("id") && item["id"] == step.substr(1)) {
          found = &item;
        }
      }
      if (!found) return nullptr;
      at = found;
      continue;
    }
    if (!at->is_object() || !at->contains(step)) return nullptr;
    at = &(*at)[step];
  }
  return at;
}

}  // namespace

ordered_json maskSettingsJSON(ordered_json doc) {
  // Non-string values are passed over, and maskSecret leaves empty strings and references
  // readable.
  EachSettingsSecret(doc, [](ordered_json& value, const std::string&,
                             const std::vector<std::string>&) {
    if (value.is_string()) value = maskSecret(value.get<std::string>());
  });
  return doc;
}

Result<ordered_json> unmaskSettingsBody(ordered_json body, const ordered_json& shown) {
  // The walk cannot be stopped from inside the visitor, so the first refusal is kept here and
  // turns the remaining visits into no-ops. The half-changed body is then dropped in favour of the
  // error.
  std::optional<std::string> refused;
  EachSettingsSecret(body, [&](ordered_json& value, const std::string& what,
                               const std::vector<std::string>& where) {
    if (refused || !value.is_string() || !looksMasked(value.get<std::string>())) return;
    // The shown document must hold the real secrets, not the masked copy sent to the client: it is
    // the source of the value put back and is masked here just for the comparison.
    const ordered_json* stored = SecretAt(shown, where);
    if (!stored || !stored->is_string() || stored->get<std::string>().empty() ||
        maskSecret(stored->get<std::string>()) != value.get<std::string>()) {
      refused = Sprintf("masked %s does not match a stored value", what);
      return;
    }
    value = *stored;
  });
  if (refused) return Fail(*refused);
  return body;
}

// Compares at the top level and leaves nested changes to MergeEdit. With shown {a:1, b:2}, body
// {a:1, b:3} and an empty global document, the one edit is b = 3; a stays out of the global file
// because the client did not change it.
std::map<std::string, std::optional<ordered_json>, std::less<>> settingsEdits(
    const ordered_json& global, const ordered_json& shown, const ordered_json& body) {
  std::map<std::string, std::optional<ordered_json>, std::less<>> edits;
  const ordered_json empty = ordered_json::object();
  const ordered_json& g = global.is_object() ? global : empty;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const ordered_json* s = shown.contains(it.key()) ? &shown[it.key()] : nullptr;
    if (s && *s == it.value()) continue;
    const ordered_json* mine = g.contains(it.key()) ? &g[it.key()] : nullptr;
    edits[it.key()] = MergeEdit(mine, s, it.value());
  }
  // An empty optional stands for removing the key. It is recorded only if the global file has the
  // key, since a value that comes from elsewhere cannot be removed there.
  for (auto it = shown.begin(); it != shown.end(); ++it) {
    if (!body.contains(it.key()) && g.contains(it.key())) edits[it.key()] = std::nullopt;
  }
  return edits;
}

// The two built-in channels have a row even when they are not running or no configuration exists,
// and they come first. Other platforms appear only while the runtime lists them, which is why
// their rows say enabled.
ordered_json channelStatuses(const runtime::channelRuntime* rt) {
  auto cfg = rt ? rt->configSnapshot() : nullptr;
  ordered_json wechat = {
      {"name", "wechat"}, {"enabled", cfg && cfg->Channels.Wechat.Enabled}, {"connected", false}};
  ordered_json feishu = {
      {"name", "feishu"}, {"enabled", cfg && cfg->Channels.Feishu.Enabled}, {"connected", false}};
  ordered_json extra = ordered_json::array();
  if (cfg) {
    for (const auto& p : rt->platformSnapshot()) {
      if (!p) continue;
      std::string name = p->Name();
      if (name == "wechat") {
        wechat["connected"] = p->IsConnected();
      } else if (name == "feishu") {
        feishu["connected"] = p->IsConnected();
      } else {
        extra.push_back({{"name", name}, {"enabled", true}, {"connected", p->IsConnected()}});
      }
    }
  }
  ordered_json rows = ordered_json::array({wechat, feishu});
  for (auto& row : extra) rows.push_back(std::move(row));
  return rows;
}

// Gathers the answer of the status route, which is also attached to management events and handed
// to the log socket, so a change to its shape reaches all three.
ordered_json statusSnapshot(const handlerContext& ctx) {
  int64_t sessions = 0;
  if (ctx.manager) {
    bool counted = false;
    if (ctx.caps.SessionDir) {
      std::string dir = ctx.caps.SessionDir();
      if (!dir.empty()) {
        // The stored count is used only when it is above zero. A failed count, an empty directory
        // name or no stored sessions falls back to the number of active ones; without a manager
        // the total stays 0.
        if (auto n = quarn::session::CountAll(dir); n && *n > 0) {
          sessions = *n;
          counted = true;
        }
      }
    }
    if (!counted) sessions = static_cast<int64_t>(ctx.manager->ListActiveSessions().size());
  }
  auto cfg = ctx.rt ? ctx.rt->configSnapshot() : nullptr;
  bool web_search = ctx.caps.IsWebSearchAvailable && ctx.caps.IsWebSearchAvailable();
  ordered_json webui = {{"enabled", cfg && cfg->WebUI.Enabled}};
  if (cfg && !cfg->WebUI.Dir.empty()) webui["dir"] = cfg->WebUI.Dir;
  return {{"status", "ok"},
          {"listen", cfg ? cfg->API.GetListenAddr() : std::string()},
          {"features", FeatureStatus(cfg.get(), web_search)},
          {"webUI", std::move(webui)},
          {"channels", channelStatuses(ctx.rt.get())},
          {"sessions", sessions}};
}

httpserver::Handler handleStatus(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    if (r.method != "GET") return MethodNotAllowed(w);
    writeJSON(w, 200, statusSnapshot(*ctx));
  };
}

httpserver::Handler handleChannels(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    if (r.method != "GET") return MethodNotAllowed(w);
    writeJSON(w, 200, channelStatuses(ctx->rt.get()));
  };
}

httpserver::Handler handleServeConfig(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    auto& rt = ctx->rt;
    if (r.method == "GET") {
      auto cfg = rt->configSnapshot();
      writeJSON(w, 200,
                maskServeConfigJSON(config::CanonicalJSON(cfg ? *cfg : config::DefaultConfig())));
      return;
    }
    if (r.method != "PUT") return MethodNotAllowed(w);
    auto state = rt->configStateSnapshot(ctx->configPath, "explicit");
    // Taken before the update because it serves twice: its secrets replace the masks in the body,
    // and it is what the runtime returns to if the server refuses the new configuration.
    std::shared_ptr<const config::Config> previous = rt->configSnapshot();
    std::string body = r.body;
    // A body that does not parse goes on as it was sent, leaving UpdateFull to judge it. Without
    // an earlier configuration there are no stored secrets to put back.
    if (auto doc = ParseJSON(body); doc && previous) {
      auto unmasked = unmaskServeConfigBody(std::move(*doc), *previous);
      if (!unmasked) return writeJSONError(w, 400, unmasked.error().message());
      body = WriteJSON(*unmasked);
    }
    openaiapi::Server* server = ctx->server;
    auto updated =
        state->UpdateFull(body, [&](std::shared_ptr<const config::Config> next) -> Status {
          // The runtime takes the configuration first and the API server second. If the server
          // refuses, the runtime gets the earlier one again, so that the two do not run on
          // different configurations; the refusal is what gets reported, not the outcome of the
          // step back.
          QUARN_TRY(rt->applyConfigUpdate(next));
          if (server) {
            auto api = std::make_shared<const config::APIConfig>(next->API);
            if (Status st = server->ApplyServeConfig(api); !st) {
              if (previous) (void)rt->applyConfigUpdate(previous);
              return st;
            }
          }
          return Ok();
        });
    if (!updated) {
      const std::string& message = updated.error().message();
      return writeJSONError(w, message.starts_with("decode ") ? 400 : 500, message);
    }
    rt->publishManagementEvent("config_changed", {{"scope", "serve"}}, statusSnapshot(*ctx));
    writeJSON(w, 200, maskServeConfigJSON(config::CanonicalJSON(**updated)));
  };
}

httpserver::Handler handleChannelConfigPatch(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    if (r.method != "PATCH") return MethodNotAllowed(w);
    std::string_view rest = r.path;
    // Surrounding slashes are dropped as well, so ".../channels//feishu/" still names feishu. A
    // further segment, as in "feishu/x", remains in the name and ends in the 404 below.
    if (rest.starts_with(kChannelPatchPrefix)) rest.remove_prefix(kChannelPatchPrefix.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    std::string platform(rest);
    if (platform != "wechat" && platform != "feishu") {
      return writeJSONError(w, 404, "channel must be wechat or feishu");
    }
    auto& rt = ctx->rt;
    std::string_view body = std::string_view(r.body).substr(0, kPatchBodyLimit);
    auto state = rt->configStateSnapshot(ctx->configPath, "explicit");
    // Has to be read before UpdateChannel, which applies the new configuration; the restart check
    // below compares the two snapshots.
    auto before = rt->configSnapshot();
    auto result = state->UpdateChannel(
        platform, body,
        [&](std::shared_ptr<const config::Config> c) { return rt->applyConfigUpdate(c); });
    if (!result) {
      const std::string& message = result.error().message();
      return writeJSONError(w, IsRejectedPatch(message) ? 400 : 500, message);
    }
    auto after = rt->configSnapshot();
    ordered_json restart = {
        {"platform", platform},
        {"required", runtime::platformRestartNeeded(before.get(), after.get(), platform)}};
    // Subscribers learn the platform, the layer and the path of the change, but not the configured
    // values, which may include the secret.
    rt->publishManagementEvent("channel_config_changed",
                               {{"platform", platform},
                                {"layer", result->Layer},
                                {"path", result->Path},
                                {"restart", restart}},
                               statusSnapshot(*ctx));
    // Masking is done on copies made for the reply. The configured part may carry the secret under
    // either spelling, so both are covered.
    ordered_json configured = result->Configured;
    MaskString(configured, "appSecret");
    MaskString(configured, "app_secret");
    ordered_json effective = result->Effective;
    MaskString(effective, "app_secret");
    writeJSON(w, 200,
              {{"layer", result->Layer},
               {"path", result->Path},
               {"platform", platform},
               {"configured", std::move(configured)},
               {"effective", std::move(effective)},
               {"restart", std::move(restart)}});
  };
}

httpserver::Handler handleEnv() {
  return [](ResponseWriter& w, const Request& r) {
    if (r.method != "GET" && r.method != "PUT" && r.method != "PATCH") return MethodNotAllowed(w);
    // Held from the load to the save, so that two requests changing different variables cannot
    // overwrite each other's work.
    std::lock_guard lock(FileMutex(quarn::config::GlobalEnvPath()));
    quarn::config::EnvConfig env = quarn::config::LoadEnv();
    if (r.method == "GET") return writeJSON(w, 200, EnvView(env));
    auto doc = ParseJSON(std::string_view(r.body).substr(0, kPatchBodyLimit));
    if (!doc || !doc->is_object()) return writeJSONError(w, 400, "invalid JSON");
    // PUT replaces the whole set: variables missing from the body are gone afterwards, and an
    // absent or null "vars" leaves none.
    if (r.method == "PUT") {
      quarn::config::EnvConfig next;
      if (const ordered_json* vars = FindKeyFold(*doc, "vars"); vars && !vars->is_null()) {
        if (!vars->is_object()) return writeJSONError(w, 400, "invalid JSON");
        for (auto it = vars->begin(); it != vars->end(); ++it) {
          if (!it.value().is_string()) return writeJSONError(w, 400, "invalid JSON");
          next.Vars[it.key()] = it.value().get<std::string>();
        }
      }
      // All names are checked before the save, so one bad name leaves the file as it was.
      for (const auto& [name, value] : next.Vars) {
        if (!quarn::config::ValidateEnvName(name)) {
          return writeJSONError(w, 400, "invalid environment variable name");
        }
      }
      if (Status st = next.Save(); !st) return writeJSONError(w, 500, st.error().message());
      return writeJSON(w, 200, EnvView(next));
    }
    // PATCH gathers and checks both lists in full before touching env, so an invalid entry late in
    // the body does not leave an earlier one applied.
    std::map<std::string, std::string, std::less<>> set;
    std::vector<std::string> unset;
    if (const ordered_json* entries = FindKeyFold(*doc, "set"); entries && !entries->is_null()) {
      if (!entries->is_array()) return writeJSONError(w, 400, "invalid JSON");
      for (const auto& e : *entries) {
        if (!e.is_object()) return writeJSONError(w, 400, "invalid JSON");
        std::string name, value;
        const ordered_json* n = FindKeyFold(e, "name");
        const ordered_json* v = FindKeyFold(e, "value");
        if ((n && !n->is_null() && !n->is_string()) || (v && !v->is_null() && !v->is_string())) {
          return writeJSONError(w, 400, "invalid JSON");
        }
        if (n && n->is_string()) name = n->get<std::string>();
        if (v && v->is_string()) value = v->get<std::string>();
        // Trimming comes before the check and before the insertion, so " A " and "A" are the same
        // variable, and the later entry wins. A missing or null value sets an empty string.
        name = std::string(TrimSpace(name));
        if (!quarn::config::ValidateEnvName(name)) {
          return writeJSONError(w, 400, Sprintf("invalid name %q", name));
        }
        set[name] = value;
      }
    }
    if (const ordered_json* names = FindKeyFold(*doc, "unset"); names && !names->is_null()) {
      if (!names->is_array()) return writeJSONError(w, 400, "invalid JSON");
      for (const auto& n : *names) {
        if (!n.is_string()) return writeJSONError(w, 400, "invalid JSON");
        std::string name(TrimSpace(n.get<std::string>()));
        if (!quarn::config::ValidateEnvName(name)) {
          return writeJSONError(w, 400, Sprintf("invalid name %q", name));
        }
        unset.push_back(name);
      }
    }
    if (Status st = env.ApplyPatch(set, unset); !st) {
      return writeJSONError(w, 400, st.error().message());
    }
    writeJSON(w, 200, EnvView(env));
  };
}

httpserver::Handler handleSettings(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    if (r.method != "GET" && r.method != "PUT") return MethodNotAllowed(w);
    const std::string global_path = quarn::config::GlobalSettingsPath();
    // Held until the handler returns, including any restoring of the file. Otherwise another save
    // could land between this one's write and its undoing, and be lost.
    std::unique_lock lock(FileMutex(global_path));
    auto effective = quarn::config::LoadSettingsFor("");
    if (!effective) return writeJSONError(w, 500, effective.error().message());
    // Still holds the real secrets. It is masked for a GET reply, and for a PUT it is both the
    // source of the unmasked values and the baseline for finding what changed.
    ordered_json shown = quarn::config::SettingsToJSON(*effective);
    if (r.method == "GET") return writeJSON(w, 200, maskSettingsJSON(shown));

    quarn::config::Settings decoded;
    if (Status st = quarn::config::UnmarshalSettings(r.body, decoded); !st) {
      return writeJSONError(w, 400, st.error().message());
    }
    // The body goes through the Settings type and back so that it has the same canonical form as
    // the shown document. Comparing the raw request instead could take a mere difference in
    // notation for an edit.
    auto unmasked = unmaskSettingsBody(quarn::config::SettingsToJSON(decoded), shown);
    if (!unmasked) return writeJSONError(w, 400, unmasked.error().message());
    ordered_json body = std::move(*unmasked);

    // The exact bytes are kept for undoing the save. A missing file is fine and is undone by
    // deletion; any other read error stops here, because a write could not be taken back.
    auto before = ReadFile(global_path);
    bool existed = before.has_value();
    if (!before && !IsError(before.error(), kNotExist)) {
      return writeJSONError(w, 500, before.error().message());
    }
    ordered_json global_doc = ordered_json::object();
    if (existed) {
      if (auto parsed = ParseJSON(*before, {.keep_number_text = true}); parsed) {
        global_doc = std::move(*parsed);
      }
    }
    // Only the differences are written. Saving the whole body would copy effective values from
    // other sources into the global file.
    auto edits = settingsEdits(global_doc, shown, body);
    if (Status st = quarn::config::SaveGlobalSettingsPatch(edits); !st) {
      return writeJSONError(w, 500, st.error().message());
    }
    // Puts the file back and answers 500 with the original cause, so callers can return straight
    // after it. An empty log_line means nothing is logged.
    auto restore = [&](const Error& cause, std::string_view log_line) {
      if (!log_line.empty()) log::Warn("serve", Sprintf(std::string(log_line), cause.message()));
      (void)RestoreFile(global_path, existed, existed ? *before : std::string());
      writeJSONError(w, 500, cause.message());
    };
    // What gets applied is the effective result read back after the save, not the request body, so
    // a file that no longer loads is noticed and undone before any component sees it.
    auto next = quarn::config::LoadSettingsFor("");
    if (!next) return restore(next.error(), "");
    auto next_ptr = std::make_shared<const quarn::config::Settings>(std::move(*next));
    if (ctx->server) {
      if (Status st = ctx->server->ApplySettings(next_ptr); !st) {
        return restore(st.error(), "serve: apply settings: %s");
      }
    }
    std::shared_ptr<channels::ChannelDispatcher> dispatcher;
    {
      // The lock covers just the copying of the pointer. The copy keeps the dispatcher alive while
      // its ApplySettings runs without the runtime's lock.
      std::shared_lock rt_lock(ctx->rt->mu);
      dispatcher = ctx->rt->dispatcher;
    }
    if (dispatcher) {
      if (Status st = dispatcher->ApplySettings(next_ptr); !st) {
        // The server has already accepted the new settings at this point, so it is given the old
        // ones again before the file is restored. Moving out of effective is fine here, as shown
        // was built from it earlier.
        if (ctx->server) {
          (void)ctx->server->ApplySettings(
              std::make_shared<const quarn::config::Settings>(std::move(*effective)));
        }
        return restore(st.error(), "serve: apply channel settings: %s");
      }
    }
    // Comes after all the steps that can fail, since nothing here would undo it.
    ctx->rt->refreshKnowledgeServiceSettings(next_ptr.get());
    writeJSON(w, 200, maskSettingsJSON(body));
  };
}

namespace {

httpserver::Handler NotFoundJSON() {
  return [](ResponseWriter& w, const Request&) { writeJSONError(w, 404, "not found"); };
}

// The web UI's files; never for API paths, which answer a JSON 404 rather than a page.
httpserver::Handler WebUIFiles(std::shared_ptr<runtime::channelRuntime> rt) {
  // The page handler gets a function and not a snapshot, so it can pick up a configuration that
  // replaced the one present at registration.
  auto page = webui::handleWebUI([rt] { return rt->configSnapshot(); });
  return [page](ResponseWriter& w, const Request& r) {
    if (r.path.starts_with("/api/") || r.path.starts_with("/v1/") || r.path.starts_with("/ws/")) {
      return writeJSONError(w, 404, "not found");
    }
    page(w, r);
  };
}

}  // namespace

void registerManagementRoutes(httpserver::Mux& mux, std::shared_ptr<const handlerContext> ctx) {
  auto rt = ctx->rt;
  mux.Handle("/api/status", handleStatus(ctx));
  mux.Handle("/api/serve/config", handleServeConfig(ctx));
  mux.Handle("/api/serve/config/channels/", handleChannelConfigPatch(ctx));
  mux.Handle("/api/capabilities", handleCapabilities(ctx));
  mux.Handle("/api/session-id", handleSessionID(ctx));
  mux.Handle("/api/sessions", handleSessions(ctx));
  mux.Handle("/api/sessions/", handleSessionByID(ctx));
  mux.Handle("/api/experts", handleExperts(ctx));
  mux.Handle("/api/experts/", handleExperts(ctx));
  mux.Handle("/api/knowledge-bases", handleKnowledgeBases(ctx));
  mux.Handle("/api/knowledge-bases/", handleKnowledgeBases(ctx));
  mux.Handle("/api/projects", handleProjects(ctx));
  mux.Handle("/api/projects/", handleProjectByID(ctx));
  // The session directory is asked for once, at registration, and stays fixed for the statistics,
  // whereas the status snapshot asks again each time.
  mux.Handle("/api/stats/", handleStats(ctx->caps.SessionDir ? ctx->caps.SessionDir() : ""));
  mux.Handle("/api/settings", handleSettings(ctx));
  mux.Handle("/api/mcp", handleMCPConfig());
  mux.Handle("/api/env", handleEnv());
  mux.Handle("/api/memory", handleMemory(ctx));
  mux.Handle("/api/cron", handleCron(ctx));
  mux.Handle("/api/cron/", handleCronByID(ctx));
  mux.Handle("/api/channels", handleChannels(ctx));
  mux.Handle("/api/session-tools/catalog", handleSessionToolCatalog(ctx));
  mux.Handle("/api/session-bindings", handleSessionBindings(ctx));
  mux.Handle("/api/channels/wechat/login/qr", runtime::handleWechatLoginQR(rt));
  mux.Handle("/api/channels/wechat/login", runtime::handleWechatLogin(rt, ctx->configPath));
  // "/ws/runs" stays the API server's own.
  openaiapi::Server* server = ctx->server;
  mux.Handle("/ws/logs", runtime::handleLogs(
                             rt->hub, [ctx] { return statusSnapshot(*ctx); },
                             [server] {
                               auto cfg = server ? server->Config() : nullptr;
                               return cfg ? cfg->cors.allowOrigins : std::vector<std::string>{};
                             }));
  mux.Handle("/api/browse", handleBrowse(ctx));
  mux.Handle("/api/select-directory", handleSelectDirectory(ctx));
  mux.Handle("/api/skillhub/", handleSkillHub(ctx));
  // Unknown API paths get a JSON 404 here, and the root route below leaves everything else to the
  // web UI.
  mux.Handle("/api/", NotFoundJSON());
  mux.Handle("/", WebUIFiles(rt));
}

runtime::RouteCallback routes(std::shared_ptr<runtime::channelRuntime> rt,
                              const std::string& config_path) {
  // The path and the runtime pointer are copied into the callback, which may therefore run after
  // routes has returned.
  return [rt, config_path](openaiapi::Server& server, httpserver::Mux& mux) {
    auto ctx = std::make_shared<handlerContext>();
    ctx->rt = rt;
    ctx->configPath = config_path;
    ctx->server = &server;
    // Supervisor mode joins the server before its operations are collected.
    openaiapi::esm::InstallESM(server);
    // The context must be complete before registration: handlers see it as const, and the
    // statistics route already calls into caps while the table is being built.
    ctx->manager = activeSessionManagerFromAPI(&server);
    ctx->caps = capabilitiesFromAPI(&server);
    installSessionRotation(*ctx);
    registerManagementRoutes(mux, ctx);
  };
}

}  // namespace quarn::serve::manage
