// The editor's pages for the application settings, the environment file, the serve
// configuration and the IM channels: their handlers, and the value checks that the serve and
// channel patches share. Every handler runs on the server's request-reading thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "internal/acp/manage/manage.hpp"
#include "internal/serve/config/config.hpp"

namespace quarn::acp::manage {

void handleManageApplicationGet(Host& host, const rpc::rpcRequest& req, Reply& reply);
/// Checks every section before the one save of the global settings file, then re-applies the
/// editor's artifact switch to the live sessions.
void handleManageApplicationPatch(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageEnvGet(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageEnvPatch(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageServeConfigGet(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageServeConfigPatch(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageChannelsGet(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageChannelsPatch(Host& host, const rpc::rpcRequest& req, Reply& reply);

/// The value of a raw JSON integer: an optional minus and digits only (no fraction, no
/// exponent), within 64 bits; none otherwise.
std::optional<std::int64_t> ManageRawJSONInteger(std::string_view raw);

// ---- the global serve.json and its value checks ----

/// The global serve.json alone (no project file): the defaults when it is missing, which is
/// not created. A read or parse failure is -32000 with the loader's text,
/// "serve_config_unavailable".
std::expected<serve::config::Config, rpc::RPCError> manageServeLoadGlobalConfig();
/// Normalises `cfg` in place and saves it over the global file, keeping the members the
/// record does not model. A failure is -32000 with the writer's text,
/// "serve_config_save_failed"; the old file then stays.
std::expected<void, rpc::RPCError> manageServeSaveGlobalConfig(serve::config::Config& cfg);

/// -32602 "field %s: %s", data {"code": "serve_field_invalid", "field"}.
rpc::RPCError manageServeFieldInvalid(std::string_view field, std::string_view detail);

/// A JSON string that is not blank; its trimmed text. "a non-empty string is required".
std::expected<std::string, rpc::RPCError> manageServeRequireString(std::string_view raw,
                                                                   std::string_view field);
/// Exactly true or false. "a boolean value is required".
std::expected<bool, rpc::RPCError> manageServeRequireBool(std::string_view raw,
                                                          std::string_view field);
/// A JSON integer (no fraction, no exponent) of at least `min`; null fails.
/// "an integer >= %d is required".
std::expected<std::int64_t, rpc::RPCError> manageServeRequireInt(std::string_view raw,
                                                                 std::string_view field,
                                                                 std::int64_t min);
/// A JSON number from `lo` to `hi`, both included; null fails.
/// "a number between %.0f and %.0f is required".
std::expected<double, rpc::RPCError> manageServeRequireFloat(std::string_view raw,
                                                             std::string_view field, double lo,
                                                             double hi);

}  // namespace quarn::acp::manage
