// The management routes of `quarn serve` and the handlers built so far: status, the serve
// configuration (read, replace, patch one channel), the channel list, the extra environment
// variables and the settings. Secrets never leave in clear: tokens, the Feishu application
// secret and literal provider keys are shown masked, and a masked value sent back means
// "keep the stored one".
//
// Every handler runs on a request thread of the API server, behind its authentication, peer,
// Host, Origin and Content-Type checks, and holds no state of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/serve/manage/manager.hpp"
#include "internal/serve/runtime/runtime.hpp"
#include "internal/util/httpserver/server.hpp"
#include "internal/util/json.hpp"

namespace quarn::serve::manage {

/// What every handler is bound to when the routes are registered.
struct handlerContext {
  std::shared_ptr<runtime::channelRuntime> rt;
  std::string configPath;
  openaiapi::Server* server = nullptr;  // owned by the API server's Run
  std::shared_ptr<activeSessionManager> manager;
  managerCapabilities caps;
};

/// The route callback of the serve runtime: registers the management table on the API
/// server's router after the server's own routes.
runtime::RouteCallback routes(std::shared_ptr<runtime::channelRuntime> rt,
                              const std::string& config_path);
/// Registers the table for an already bound context (tests).
void registerManagementRoutes(httpserver::Mux& mux, std::shared_ptr<const handlerContext> ctx);

ordered_json statusSnapshot(const handlerContext& ctx);
ordered_json channelStatuses(const runtime::channelRuntime* rt);

httpserver::Handler handleStatus(std::shared_ptr<const handlerContext> ctx);
httpserver::Handler handleServeConfig(std::shared_ptr<const handlerContext> ctx);
httpserver::Handler handleChannelConfigPatch(std::shared_ptr<const handlerContext> ctx);
httpserver::Handler handleChannels(std::shared_ptr<const handlerContext> ctx);
httpserver::Handler handleEnv();
httpserver::Handler handleSettings(std::shared_ptr<const handlerContext> ctx);

/// "••••" and the last four characters; the mask alone up to eight characters; empty for
/// empty; a "${VAR}" reference is not a secret and stays as it is.
std::string maskSecret(std::string_view value);
bool looksMasked(std::string_view value);
/// The canonical document with its tokens and the Feishu secret masked.
ordered_json maskServeConfigJSON(ordered_json doc);
/// Puts the stored values back for the masked ones of a serve configuration body (either
/// shape). Error: "decode serve config: masked secret does not match a stored value".
[[nodiscard]] Result<ordered_json> unmaskServeConfigBody(ordered_json body,
                                                         const config::Config& stored);
/// A settings document with its secrets masked: the providers' API keys and header values,
/// the image generation token and the skill markets' API tokens.
ordered_json maskSettingsJSON(ordered_json doc);
/// Puts the stored values of `shown` (the effective document) back for the masked secrets of
/// a settings body (a market's by its id). Error: "masked <what> does not match a stored
/// value", <what> as "API key for provider \"x\"" or "header \"H\" of provider \"x\"".
[[nodiscard]] Result<ordered_json> unmaskSettingsBody(ordered_json body, const ordered_json& shown);

/// The global settings document after a whole-document save, changing only what differs
/// from what was shown: `shown` is the effective document a client read, `body` what it
/// sent back, `global` the global file's own document. Returns the key-level edits.
std::map<std::string, std::optional<ordered_json>, std::less<>> settingsEdits(
    const ordered_json& global, const ordered_json& shown, const ordered_json& body);

}  // namespace quarn::serve::manage
