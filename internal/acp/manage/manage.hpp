// The management methods "quarn/manage/<area>/<op>" of the editor server: the dispatcher,
// the reply guard every handler answers through, and the helpers the handlers share.
//
// Every handler runs on the thread that calls HandleManageRequest: the server's
// request-reading thread, or for the concurrent methods a thread the server owns. Nothing
// here keeps state between calls; settings files are read anew on every call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acp/manage/host.hpp"
#include "internal/acp/rpc/message.hpp"
#include "internal/config/mcp.hpp"
#include "internal/config/settings.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::cron {
struct CronJob;
}

namespace quarn::acp::manage {

inline constexpr std::string_view kManagePrefix = "quarn/manage/";

/// Routes one management request to its handler, which answers it exactly once (nothing for
/// a notification). An unknown name is answered -32601 "unknown management method %q" with
/// data {"code": "manage_method_not_found"}.
void HandleManageRequest(Host& host, const rpc::rpcRequest& req);

/// True for the methods that reach the network and so must run off the reading thread.
bool IsConcurrentManageMethod(std::string_view method);

/// The one answer of a request. A handler answers through it once; the guard asserts that in
/// debug builds and, should a path return silently, answers a server error on destruction so
/// the editor never waits forever.
class Reply {
 public:
  Reply(Host& host, std::string_view raw_id) : host_(host), id_(raw_id) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void Result(const ordered_json& result);
  void Error(const rpc::RPCError& err);
  bool answered() const { return answered_; }

 private:
  Host& host_;
  std::string_view id_;
  bool answered_ = false;
};

// ---- errors and decoders ----

/// An error whose data holds "code" first, then each of `extra`'s members (replacing a
/// "code" among them).
rpc::RPCError manageRPCError(int code, std::string message, std::string_view error_code,
                             const ordered_json& extra = ordered_json::object());
/// The error of a settings load or merge failure: -32000 with the error's text.
rpc::RPCError settingsUnavailable(const quarn::Error& err);

/// (value, present). Blank raw text: not present. A string: its value; null: empty text;
/// anything else: present with "value must be a string".
struct OptionalString {
  std::string value;
  bool present = false;
};
Result<OptionalString> manageDecodeOptionalString(std::string_view raw);
/// Exactly true or false; blank raw text is not present; anything else (null, "true", 1,
/// TRUE) is "value must be a boolean".
struct OptionalBool {
  bool value = false;
  bool present = false;
};
Result<OptionalBool> manageDecodeOptionalBool(std::string_view raw);

/// A JSON object as its members' raw values, in name order; a member that repeats keeps
/// its last value. Untouched values stay RawJSON, so writing the object again keeps their
/// stored text.
using RawObject = std::map<std::string, ordered_json, std::less<>>;
/// The text of `raw` as a RawObject; none when it is not one object.
std::optional<RawObject> DecodeRawObject(std::string_view raw);
/// The object to write (members in name order).
ordered_json EncodeRawObject(const RawObject& object);
/// The member of a request record named `name` without regard to ASCII letter case (an
/// exact match first); null when absent.
const ordered_json* FindRawMemberFold(const RawObject& object, std::string_view name);
/// The raw text of a member value (RawJSON text, or the value written compactly).
std::string RawText(const ordered_json& value);

/// The params as a RawObject of the allowed members. Blank or null params give an empty
/// object; params that are not an object give -32602 "params must be a JSON object"; names
/// outside `allowed` give -32602 "field %q is not allowed" with "field", "rejected" and
/// "allowed" (both sorted).
std::expected<RawObject, rpc::RPCError> manageDecodeWhitelist(
    std::string_view raw, const std::set<std::string, std::less<>>& allowed,
    std::string_view rejection_code);

// ---- settings ----

/// The effective settings, loaded afresh ("load settings: %w"). A global file that is not a
/// JSON object fails the load and is left untouched.
Result<config::Settings> manageSettings();
/// The global settings file as a RawObject: missing, blank or null gives an empty one.
/// Errors: "read global settings: %w", "parse global settings: %w" (also when the file holds
/// anything but an object).
Result<RawObject> manageRawGlobalSettings();
/// Replaces `raw[member]` by the object that `edit` makes of it (an absent, blank or null
/// member starts empty). Errors: "parse settings key %s: %w", or edit's own, which leaves
/// `raw` unchanged.
Status manageMergeRawObject(RawObject& raw, std::string_view member,
                            const std::function<Status(RawObject&)>& edit);
/// Whether a provider id names a non-null entry of the settings or a catalogue row.
bool manageProviderKnown(const config::Settings& settings, std::string_view id);

// ---- secrets ----

/// Not blank, and neither an unresolved "${...}" reference nor an unrun "!command".
bool manageSecretUsable(std::string_view text);
/// The masked form of the provider's resolved key: first 3 bytes, "***" and last 3 for a key
/// of 16 bytes or more, "***" for a shorter one; none when no usable key resolves.
std::optional<std::string> manageMaskedKey(const config::Settings& settings,
                                           std::string_view provider_id);
/// The mask of one key text, as manageMaskedKey shows it.
std::string MaskKeyText(std::string_view key);
/// Every provider key, the image-generation token and the skill-market tokens (usable and
/// longer than 3 bytes) replaced by "***".
std::string manageRedactSecrets(std::string_view text, const config::Settings* settings);
/// Every occurrence of `secret` in `text` replaced by "***", when the secret is usable and
/// longer than 3 bytes.
void RedactSecretValue(std::string& text, std::string_view secret);
/// The URL with the password of its user-info shown as "***"; other URLs unchanged.
std::string MaskURLPassword(std::string_view url);

/// The draft of a provider save as its allowed members, checked to decode as a provider entry
/// with non-empty, unrepeated model ids.
std::expected<RawObject, rpc::RPCError> manageDecodeProviderDraft(std::string_view raw);

// ---- the serve configuration's memory switch ----

/// The "memory" feature of the effective serve configuration (global serve.json, then the
/// project's); true when a file cannot be read or parsed.
bool manageServeMemoryEnabled();

// ---- handlers (one file per area) ----

using Handler = void (*)(Host& host, const rpc::rpcRequest& req, Reply& reply);

void handleManageSettingsGet(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageSettingsPatch(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageProvidersList(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageProvidersSave(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageProvidersDelete(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageProvidersDiscover(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageProvidersTest(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageStatsSummary(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageStatsTimeseries(Host& host, const rpc::rpcRequest& req, Reply& reply);

// ---- views shared by the settings and provider methods ----

/// One summary view per provider of the settings, in provider-id order.
std::vector<ordered_json> manageProviderViews(const config::Settings& settings);
/// The settings view of freshly loaded settings.
Result<ordered_json> manageSettingsView();
/// The provider catalogue of `settings`: views in usage order, configuration views, models,
/// defaults. Errors: those of the global settings file.
Result<ordered_json> manageProvidersCatalog(const config::Settings& settings);

/// One provider's usage row.
struct ProviderUsageRow {
  std::string provider;
  std::int64_t requests = 0;
  Time lastUsedAt;
};
/// The rows ranked: later last use first, then more requests, then id.
std::vector<ProviderUsageRow> sortedProviderUsage(
    const std::map<std::string, ProviderUsageRow, std::less<>>& usage);
/// The summary views reordered (default first, then used ones by rank, then the rest as they
/// came) with "usageCount" and "lastUsedAt" filled.
std::vector<ordered_json> manageOrderProviderViews(
    std::vector<ordered_json> views, std::string_view default_provider,
    const std::map<std::string, ProviderUsageRow, std::less<>>& usage);

// ---- skills, MCP servers and cron jobs ----

void handleManageSkillsList(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageSkillsSet(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageMCPList(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageMCPSet(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageCronList(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageCronCreate(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageCronUpdate(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageCronRemove(Host& host, const rpc::rpcRequest& req, Reply& reply);
void handleManageCronRun(Host& host, const rpc::rpcRequest& req, Reply& reply);

/// A freshly loaded catalogue of the built-in, global and project skills of the requested
/// directory (trimmed; the management work directory when empty), and that directory.
/// Errors: "cwd must be an absolute path", "load settings: %w".
Result<std::pair<std::shared_ptr<skills::Manager>, std::string>> manageSkillsManager(
    Host& host, std::string_view requested_cwd);

/// The MCP file a request names.
struct MCPTarget {
  std::string scope;      // "global" or "project"
  std::string sessionId;  // empty for global
  std::string path;
};
/// "global" (also for a blank scope), or "project" of a session this server has open.
/// Errors: "project MCP management requires sessionId", "session %q is not active", "MCP
/// scope must be global or project".
Result<MCPTarget> resolveManageMCPTarget(Host& host, std::string_view scope,
                                         std::string_view session_id);
/// The normalised list at `path`; a missing file is an empty list.
Result<config::MCPConfig> manageMCPConfigAtPath(std::string_view path);
/// One view per server in file order, header and environment values masked.
ordered_json manageMCPViews(const config::MCPConfig& config);

/// The editor's view of a job: times in UTC whole seconds, never the A2A token.
ordered_json manageCronJobView(const cron::CronJob& job);
/// The job with the request's name, prompt, schedule, mode and enabled applied over `job`,
/// checked and its schedule normalised; the invalid-params answer otherwise.
std::expected<cron::CronJob, rpc::RPCError> manageCronJobFromFields(const RawObject& fields,
                                                                    cron::CronJob job);

}  // namespace quarn::acp::manage
