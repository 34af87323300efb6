// What every part of the skill markets exchanges: market identity and capabilities, skill
// summaries and details, queries and pages, and the interface each market client implements.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/http.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::skillhub {

/// A market's id: its domain name. Compared exactly.
using Market = std::string;

/// The fixed facts of one market. The public hosts are not ours to name, so the defaults sit
/// under ".invalid": requests fail clearly until the user configures `apiURL`.
struct MarketConstants {
  std::string_view id;
  std::string_view name;
  std::string_view site_url;
  std::string_view api_url;
  std::string_view storage_url;  // empty: the market serves archives from its API only
};

inline constexpr MarketConstants kSkillHubConstants{
    .id = config::kDefaultSkillMarket,
    .name = "SkillHub",
    .site_url = "https://market.quarn.invalid",
    .api_url = "https://api.market.quarn.invalid",
    .storage_url = "https://files.market.quarn.invalid",
};
inline constexpr MarketConstants kClawHubConstants{
    .id = "claws.quarn.invalid",
    .name = "ClawHub",
    .site_url = "https://claws.quarn.invalid",
    .api_url = "https://api.claws.quarn.invalid",
    .storage_url = "",
};
inline constexpr std::string_view kSkillHubMarket = kSkillHubConstants.id;
inline constexpr std::string_view kClawHubMarket = kClawHubConstants.id;
/// The publisher whose skills are the official recommendations unless settings say otherwise.
inline constexpr std::string_view kOfficialHandle = config::kOfficialSkillHandle;

/// Written under the field names as they stand ("Search", "List", ...).
struct MarketCapabilities {
  bool Search = false;
  bool List = false;
  bool CursorPagination = false;
  bool PagePagination = false;
  bool Categories = false;
  bool Showcase = false;
  bool AuthorFilter = false;
  bool UserSkills = false;
  bool FileList = false;
  bool FileContent = false;
  bool Evaluation = false;
};

struct MarketInfo {
  std::string ID;
  std::string Name;
  std::string SiteURL;
  MarketCapabilities Capabilities;
};

struct SkillID {
  std::string Market;
  std::string ID;
};

/// The local install state of one skill, as the index of installed skills finds it.
struct InstalledState {
  bool Installed = false;
  std::string Scope;
  std::string Dir;
  std::string Market;
  std::string ID;
  std::string Name;
  bool Local = false;
  std::string Version;
  bool Active = false;
  bool UpdateAvailable = false;
};

struct SkillSummary {
  std::string Market;
  std::string ID;
  std::string Slug;
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string Version;
  std::string Author;
  std::string Category;
  std::vector<std::string> Tags;
  std::string IconURL;
  std::string Homepage;
  std::string SourceURL;
  std::string Source;
  std::string PublisherName;
  std::string CertifiedName;
  bool PublisherVerified = false;
  std::int64_t Downloads = 0;
  std::int64_t Installs = 0;
  std::int64_t Stars = 0;
  double Score = 0;
  bool Verified = false;
  bool Suspicious = false;
  Time UpdatedAt;
  std::optional<InstalledState> Installed;
};

struct SkillFile {
  std::string Path;
  std::string SHA256;
  std::int64_t Size = 0;
};

struct DownloadSource {
  std::string URL;
  std::string Kind;  // "api" or "cdn"
  bool Fallback = false;
};

struct SkillDetail : SkillSummary {
  std::vector<SkillFile> Files;
  std::vector<DownloadSource> DownloadSources;
  std::string Readme;
  std::optional<ordered_json> SecurityReports;
  std::optional<ordered_json> Evaluation;
};

struct DownloadMeta {
  std::string SourceURL;
  std::string Filename;
};

/// A zip archive being received: the open body (read it, then drop it) and where it came from.
struct ArchiveDownload {
  std::unique_ptr<HttpStream> body;
  DownloadMeta meta;
};

struct Category {
  std::string Key;
  std::string Name;
  std::string NameEn;
  std::vector<Category> Children;
};

struct SearchQuery {
  std::string Query;
  int Limit = 0;
  int Page = 0;
  std::string Cursor;
  std::string Sort;
  std::string Order;
  std::string Category;
  std::string Author;
  bool VerifiedOnly = false;
  bool NonSuspiciousOnly = false;
};

struct UserSkillsQuery {
  std::string Query;
  int Limit = 0;
  int Page = 0;
};

struct SearchPage {
  std::vector<SkillSummary> Items;
  std::int64_t Total = 0;
  int Page = 0;
  int PageSize = 0;
  std::string NextCursor;
};

void to_json(ordered_json& j, const MarketCapabilities& v);
void to_json(ordered_json& j, const MarketInfo& v);
void to_json(ordered_json& j, const SkillID& v);
void to_json(ordered_json& j, const InstalledState& v);
void to_json(ordered_json& j, const SkillSummary& v);
void to_json(ordered_json& j, const SkillFile& v);
void to_json(ordered_json& j, const DownloadSource& v);
void to_json(ordered_json& j, const SkillDetail& v);
void to_json(ordered_json& j, const DownloadMeta& v);
void to_json(ordered_json& j, const Category& v);
void to_json(ordered_json& j, const SearchPage& v);
/// The compact text WriteJSON gives of the record's to_json, appended to `out` without
/// building the document (an answer of fifty summaries is mostly that document).
void AppendJSON(std::string& out, const InstalledState& v);
void AppendJSON(std::string& out, const SkillSummary& v);
void AppendJSON(std::string& out, const SkillFile& v);
void AppendJSON(std::string& out, const DownloadSource& v);
void AppendJSON(std::string& out, const SkillDetail& v);
void AppendJSON(std::string& out, const SearchPage& v);

/// One market's client. Every operation that sends a request blocks the calling thread for
/// it (20 seconds at most per exchange) and honours the context. Implementations are safe to
/// share between threads. On failure an operation returns an error and no usable result.
class MarketClient {
 public:
  virtual ~MarketClient() = default;

  virtual Result<std::vector<Category>> Categories(const Context& ctx) const = 0;
  virtual Result<SkillDetail> Detail(const Context& ctx, const SkillID& id) const = 0;
  /// The zip archive of `id` at `version` (empty: the latest).
  virtual Result<ArchiveDownload> Download(const Context& ctx, const SkillID& id,
                                           std::string_view version) const = 0;
  /// Where the archive can be fetched; sends nothing.
  virtual std::vector<DownloadSource> DownloadSources(const SkillID& id,
                                                      std::string_view version) const = 0;
  /// The market's evaluation; nothing when it has none.
  virtual Result<std::optional<ordered_json>> Evaluation(const Context& ctx,
                                                         const SkillID& id) const = 0;
  virtual Result<std::vector<SkillFile>> Files(const Context& ctx, const SkillID& id,
                                               std::string_view version) const = 0;
  /// A constant of the client.
  virtual MarketInfo Market() const = 0;
  virtual Result<SearchPage> Search(const Context& ctx, const SearchQuery& query) const = 0;
  virtual Result<SearchPage> UserSkills(const Context& ctx, std::string_view handle,
                                        const UserSkillsQuery& query) const = 0;
};

/// Offered by clients whose market serves named showcase lists (found with dynamic_cast).
class ShowcaseClient {
 public:
  virtual ~ShowcaseClient() = default;
  virtual Result<SearchPage> Showcase(const Context& ctx, std::string_view name,
                                      const SearchQuery& query) const = 0;
};

/// Offered by clients that can fetch the text of one file of a skill.
class FileContentClient {
 public:
  virtual ~FileContentClient() = default;
  virtual Result<std::string> FileContent(const Context& ctx, const SkillID& id,
                                          std::string_view version,
                                          std::string_view path) const = 0;
};

using ClientList = std::vector<std::shared_ptr<const MarketClient>>;

/// The clients for the `skillHub` settings, in order: with no `markets` entries a SkillHub
/// and a ClawHub client with their defaults; otherwise one per enabled entry of a known id.
ClientList ClientsForSettings(const config::SkillHubSettings& settings);

/// The entries `query` (trimmed, lower-cased) matches in name, display name or description;
/// all of them for an empty query. Order kept.
std::vector<SkillSummary> filterSkills(std::vector<SkillSummary> items, std::string_view query);

}  // namespace quarn::skillhub
