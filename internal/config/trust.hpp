// Project trust. A project's `.quarn/settings.json`, `allow.json` and `mcp.json` come with its
// work tree, so any cloned repository can write them. The keys of those files that would send
// the user's secrets elsewhere or widen what runs without asking ("gated" keys) are honoured
// only while the trust record in the configuration folder vouches for them; every other key
// applies as it always did.
//
// The record (`trusted-projects.json`, mode 0600, replaced atomically) holds, per project root
// (its real path) and per file, a SHA-256 of that file's gated keys and values. A file whose
// gated values changed no longer matches and is untrusted again. A "don't trust" answer is kept
// the same way under "declined", which grants nothing and only spares the question. The loaders
// drop the gated keys of an untrusted file and name them in one warning line that says how to trust
// them.
//
// Gated in `settings.json`: a provider's `baseUrl`, `apiKey`, `headers` and `httpProxy` that
// differ from the user's value; `imageGeneration.baseUrl` and a `${NAME}` image token;
// `defaultMode` above the user's; `sandbox` keys that turn off or loosen the user's sandbox
// (and any other `bwrapPath`); `approval` keys that approve more than the user's. In
// `allow.json`: `autoEdit` true over a global false, `bashCommands`, `bashPrefixes`. In
// `mcp.json`: a stdio server the global file does not define the same way, and a remote
// server whose headers or environment name a variable.
//
// `serve.json` is gated the same way; its keys are judged where its record lives (serve), and
// the callers that link serve pass them in (ExtraProjectGates).
//
// AllowConfig holds an untrusted file's gated entries back; its SaveProject writes them back
// into the file unchanged and, when the file held none, records the written content trusted
// (those approvals were granted in this program). The settings loaders read every file through
// ReadFileLimited, so a device, a FIFO or a huge file counts as unreadable.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/mcp.hpp"
#include "internal/config/settings.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::config {

enum class ProjectFile { kSettings, kAllow, kMCP, kServe };

/// "settings.json", "allow.json", "mcp.json", "serve.json": the names the record uses.
std::string_view ProjectFileName(ProjectFile file);

/// One value of a project file that is honoured only for a trusted project.
struct GatedKey {
  ProjectFile file = ProjectFile::kSettings;
  /// The dotted path as the file spells it: "providers.openai.baseUrl", "bashPrefixes",
  /// "mcpServers.build".
  std::string key;
  ordered_json value;
  /// The object keys leading to the value in the parsed document (settings.json only).
  std::vector<std::string> where;
};

/// How much a mode lets run unasked: "plan" 0, "agent" 1, any other 2.
int ModeReach(std::string_view mode);

/// The gated keys of a project file this library cannot read itself, for `project_dir`.
using ExtraProjectGates = std::function<std::vector<GatedKey>(std::string_view project_dir)>;

/// `trusted-projects.json` in the configuration folder.
std::string TrustRecordPath();

/// The real path of `project_dir` (the current folder when empty): the record's key.
std::string ProjectRootOf(std::string_view project_dir);

/// The gated keys of a parsed project document, judged against what the user's own
/// configuration gives: `below` is the settings built from the defaults and the global file,
/// `global_auto_edit` the global allow switch, `global_mcp` the global server list.
std::vector<GatedKey> GatedSettingsKeys(const ordered_json& document, const Settings& below);
std::vector<GatedKey> GatedAllowKeys(const ordered_json& document, bool global_auto_edit);
std::vector<GatedKey> GatedMCPKeys(const ordered_json& document, const MCPConfig& global_mcp);

/// Removes the keys found by GatedSettingsKeys from `document`.
void EraseGatedKeys(ordered_json& document, const std::vector<GatedKey>& keys);

/// The hash the record holds for one file's gated keys; independent of their order.
std::string GatedValuesHash(const std::vector<GatedKey>& keys);

/// True when `keys` is empty or the record holds their hash for `file` of `root`. A record
/// that cannot be read trusts nothing.
bool IsFileTrusted(std::string_view root, ProjectFile file, const std::vector<GatedKey>& keys);

/// Records `hash` as trusted for `file` of `root`, under a lock beside the record.
/// Errors: "create config directory: %w", "lock trust record: %w", "read trust record: %w",
/// "replace trust record: %w".
Status RecordFileTrust(std::string_view root, ProjectFile file, std::string_view hash);

/// What the first-start dialog shows: every gated key of the project's three files, and those
/// of them the record does not trust (empty when the project is trusted or has none).
struct ProjectTrustReport {
  std::string root;
  std::vector<GatedKey> gated;
  std::vector<GatedKey> untrusted;
};

/// Reads the three project files of `project_dir` (the current folder when empty) and the
/// user's configuration, and adds what `more` finds. Files that are missing or unreadable
/// have no gated keys.
ProjectTrustReport InspectProjectTrust(std::string_view project_dir = {},
                                       const ExtraProjectGates& more = {});

/// True when every file with untrusted keys in `report` was declined with these very values
/// (the question is then not asked again; the keys stay ignored).
bool IsProjectTrustDeclined(const ProjectTrustReport& report);
/// True when the record holds the user's "don't trust" for exactly these keys of `file`.
bool IsFileDeclined(std::string_view root, ProjectFile file, const std::vector<GatedKey>& keys);

/// Records the user's "don't trust" for the untrusted keys of `report`, per file, under
/// "declined" (which grants nothing). Errors as RecordFileTrust.
Status DeclineProjectTrust(const ProjectTrustReport& report);

/// Trusts the present gated values of all three files of `project_dir` and of what `more`
/// finds.
Status TrustProject(std::string_view project_dir = {}, const ExtraProjectGates& more = {});
/// Trusts the gated values a report shows, file by file (what the user saw is what is trusted).
Status TrustReport(const ProjectTrustReport& report);

/// Writes one "Warning: " line naming the keys of `ignored` that this process has not named
/// yet for `root`, with the record entry that would trust them. Nothing when none is left.
void WarnUntrustedProject(std::string_view root, const std::vector<GatedKey>& ignored);

/// The untrusted gated keys of the allow and MCP files of `project_dir`, for the settings
/// loader's warning line, which names the keys of all three files at once.
std::vector<GatedKey> UntrustedAllowAndMCPKeys(std::string_view project_dir, std::string_view root);

/// Decodes a parsed `mcp.json` document. Errors: "parse MCP config: %w".
Result<MCPConfig> ParseMCPConfig(const ordered_json& document);

/// The enabled servers of the global `mcp.json` and then the project's one of `work_dir`; the
/// project's gated servers are left out, with the warning, unless the project trusts them.
/// Errors: "load MCP config <path>: %w".
Result<std::vector<MCPServer>> LoadMCPServers(std::string_view work_dir);

}  // namespace quarn::config
