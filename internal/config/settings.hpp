// The settings document as the program holds it: `Settings` and its sub-records, one provider
// entry (`ProviderConfig`) and one model entry (`ModelConfig`), the defaults and the accessors
// through which the rest of the program asks for an effective value.
//
// Members carry the JSON key of the document as their name. All records are plain values: a
// copy can be changed freely without changing the original. Copying one copies every list, map
// and nested record, except the provider entries, which copies share until one changes them
// (see ProviderMap).
// Nothing here takes a lock; a record that several threads read must not change meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/sandbox/options.hpp"
#include "internal/util/json.hpp"

namespace quarn::config {

/// The JSON keys that the settings documents held for one provider or model entry, spelled as
/// the documents wrote them. Absent for an entry built in memory or copied from the catalogue;
/// present (possibly empty) for an entry read from a document. Never written.
using FieldSet = std::optional<std::set<std::string, std::less<>>>;

/// A free-form JSON object (hosted-tool settings); null stands for absent.
using AnyMap = ordered_json;

struct ToolExecutionSettings {
  std::string mode;
  std::int64_t maxConcurrency = 0;

  /// "sequential" when `mode`, trimmed, equals it in any letter case; else "parallel".
  std::string EffectiveMode() const;
  /// `maxConcurrency` when above 0, else 10.
  std::int64_t EffectiveMaxConcurrency() const;
};

struct StatusLineSettings {
  bool enabled = false;
  std::string type;
  std::string command;
  std::int64_t padding = 0;
  std::int64_t refreshInterval = 0;
  std::int64_t timeoutMs = 0;
  std::string fallback;
};

struct WebSearchSettings {
  std::optional<bool> enabled;
  std::string provider;
  std::string providerType;
  std::string model;
};

struct ImageGenerationSettings {
  std::optional<bool> enabled;
  std::string provider;
  std::string apiType;
  std::string baseUrl;
  std::string token;
  std::string model;
  /// True when `token` came from the project's settings file, whose value forms are limited
  /// (see ResolveValue). Never written.
  bool tokenFromProject = false;
};

struct ContextFilesSettings {
  bool enabled = false;
  std::vector<std::string> extraFiles;
};

struct SkillsSettings {
  std::vector<std::string> disabled;
};

struct SkillHubMarketSettings {
  std::string id;
  std::string name{};
  std::string siteURL{};
  std::string apiURL{};
  bool enabled = false;
  std::string apiToken{};
};

struct SkillHubSettings {
  std::string defaultMarket;
  std::string defaultInstallScope;
  std::vector<std::string> officialHandles;
  std::vector<SkillHubMarketSettings> markets;
};

struct CompactionSettings {
  bool enabled = false;
  std::int64_t reserveTokens = 0;
  std::int64_t keepRecentTokens = 0;
  std::string tokenizer;
  std::string tokenizerModel;
  std::string template_;  // JSON key "template"
};

struct SandboxSettings {
  bool enabled = false;
  std::string level;
  std::string bwrapPath;
  bool allowNetwork = false;
  std::vector<std::string> allowedRead;
  std::vector<std::string> allowedWrite;
  std::vector<std::string> deniedPaths;
  std::vector<std::string> passEnv;
  std::string tmpSize;
  bool protectGit = false;

  /// None when not enabled; strict when `level` is exactly "strict"; standard otherwise.
  sandbox::Level EffectiveLevel() const;
  /// The sandbox options, member for member.
  sandbox::Options Options() const;
};

struct RetrySettings {
  bool enabled = false;
  std::int64_t maxRetries = 0;
  std::int64_t baseDelayMs = 0;
};

struct ApprovalSettings {
  std::vector<std::string> bashWhitelist;
  std::vector<std::string> bashBlacklist;
  std::optional<bool> confirmBeforeWrite;
};

struct WorktreeSettings {
  std::optional<bool> enabled;
  std::string branchPrefix;
  std::string startCommand;
  bool perChildSubagents = false;
  bool esm = false;
};

struct MaintenanceSettings {
  std::optional<bool> reclaimAttachmentStorage;
  std::string storageReconcileSchedule;
};

/// Prices in currency units per million tokens.
struct CostConfig {
  double input = 0;
  double output = 0;
  double cacheRead = 0;
  double cacheWrite = 0;
};

/// Compatibility switches read by the wire adapters. Optional booleans stay absent unless
/// given, so an adapter can tell "not given" from false.
struct ModelCompat {
  std::string thinkingFormat;
  bool requiresReasoningContentOnAssistant = false;
  bool requiresReasoningContentOnAssistantMessages = false;
  bool forceAdaptiveThinking = false;
  bool parseReasoningInContent = false;
  std::optional<bool> supportsDeveloperRole;
  std::optional<bool> supportsStore;
  std::optional<bool> supportsResponses;
  std::optional<bool> supportsPreviousResponseId;
  std::optional<bool> supportsConversation;
  std::optional<bool> supportsBackground;
  std::optional<bool> supportsStructuredOutput;
  std::optional<bool> supportsServiceTier;
  std::optional<bool> supportsParallelToolCalls;
  std::optional<bool> supportsToolChoice;
  std::map<std::string, bool, std::less<>> supportsHostedTools;
  std::vector<std::string> supportedInclude;
  std::optional<bool> supportsReasoningEffort;
  std::optional<bool> supportsStrictMode;
  std::string maxTokensField;
  std::optional<bool> disableSamplingParams;
  std::optional<bool> supportsCacheControlOnTools;
  std::optional<bool> supportsLongCacheRetention;
  std::optional<bool> supportsPromptCacheKey;
  std::optional<bool> supportsReasoningSummary;
  bool sendSessionAffinityHeaders = false;
  std::optional<bool> supportsEagerToolInputStreaming;
};

struct ResponsesStructuredOutputConfig {
  std::string name;
  std::string description;
  std::optional<bool> strict;
  /// Any JSON value, held as its text; empty when not given.
  std::string schema;
};

struct ResponsesToolControlConfig {
  std::string choice;
  std::optional<bool> parallel;
  std::int64_t maxCalls = 0;
};

struct ResponsesHostedToolsConfig {
  AnyMap webSearch;
  AnyMap fileSearch;
  AnyMap codeInterpreter;
  AnyMap computerUse;
  AnyMap imageGeneration;
  std::vector<AnyMap> remoteMCP;
};

/// Options of the Responses API; their meaning belongs to the Responses adapter.
struct ResponsesConfig {
  std::string reasoningSummary;
  std::string reasoningContext;
  std::string reasoningMode;
  std::optional<bool> promptCacheEnabled;
  std::string promptCacheKey;
  std::string promptCacheRetention;
  std::string promptCacheMode;
  std::string promptCacheTTL;
  std::string safetyIdentifier;
  std::map<std::string, std::string, std::less<>> metadata;
  std::string stateMode;
  std::optional<bool> store;
  std::string conversation;
  std::string truncation;
  std::optional<bool> background;
  std::vector<std::string> include;
  std::string serviceTier;
  ResponsesStructuredOutputConfig structuredOutput;
  ResponsesToolControlConfig toolControl;
  ResponsesHostedToolsConfig hostedTools;
};

/// One model entry.
struct ModelConfig {
  std::string id;
  std::string name;
  bool reasoning = false;
  std::int64_t contextWindow = 0;
  std::int64_t maxTokens = 0;  // 0: not set
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<CostConfig> cost;
  std::vector<std::string> input;
  std::optional<ModelCompat> compat;
  FieldSet fieldSet;

  /// True when the documents gave "maxTokens" explicitly (also as 0).
  bool MaxTokensWasSet() const;
  /// Sets `maxTokens` and records it as given explicitly, so an explicit 0 survives a save.
  void SetMaxTokens(std::int64_t value);
};

/// Where the values of a provider entry that may name a secret came from, when that was the
/// project's settings file (a file of the work tree, which the user may not have written).
/// Never written.
struct ProjectValues {
  bool apiKey = false;
  std::set<std::string, std::less<>> headers;  // header names as the document wrote them
};

/// One provider entry (a value of `providers`, and each catalogue row).
struct ProviderConfig {
  std::string vendor;
  std::string apiKey;
  std::string baseUrl;
  std::string httpProxy;
  bool forceHTTP11 = false;
  std::map<std::string, std::string, std::less<>> headers;
  std::string api;
  std::string thinkingFormat;
  std::optional<bool> cacheControl;
  std::int64_t maxImagesPerRequest = 0;  // 0: the adapter's default; -1: no limit
  ResponsesConfig responses;
  std::vector<ModelConfig> models;
  FieldSet fieldSet;
  ProjectValues fromProject;
};

/// The provider entries of a record by id, in ascending byte order of the ids. Copies share
/// the map and its entries until one of them changes an entry: copying a record that holds the
/// whole catalogue costs next to nothing, and a change gives the changed copy its own map of
/// shared entries and its own copy of the one entry changed, so it never reaches another copy
/// or the built-in catalogue. Reading never writes, also through a non-const map (iteration
/// and lookups are read-only), so a record read by several threads stays safe to read. Only
/// `operator[]`, `Edit`, the inserts, `erase` and `clear` change. A reference taken before a
/// change may still name the shared entry: take it again after changing.
class ProviderMap {
  using Entries = std::map<std::string, std::shared_ptr<const ProviderConfig>, std::less<>>;

 public:
  using key_type = std::string;
  using mapped_type = ProviderConfig;
  using value_type = std::pair<const std::string, ProviderConfig>;
  using size_type = std::size_t;

  /// Iterates (id, entry) pairs of references in id order.
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using iterator_concept = std::bidirectional_iterator_tag;
    using value_type = std::pair<std::string, ProviderConfig>;
    using reference = std::pair<const std::string&, const ProviderConfig&>;
    using difference_type = std::ptrdiff_t;
    struct pointer {
      reference ref;
      const reference* operator->() const { return &ref; }
    };

    const_iterator() = default;
    reference operator*() const { return {it_->first, *it_->second}; }
    pointer operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++it_;
      return old;
    }
    const_iterator& operator--() {
      --it_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator old = *this;
      --it_;
      return old;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class ProviderMap;
    explicit const_iterator(Entries::const_iterator it) : it_(it) {}
    Entries::const_iterator it_;
  };
  using iterator = const_iterator;

  ProviderMap() = default;
  ProviderMap(std::initializer_list<value_type> entries);

  const_iterator begin() const { return const_iterator(view().begin()); }
  const_iterator end() const { return const_iterator(view().end()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  bool empty() const { return view().empty(); }
  size_type size() const { return view().size(); }
  bool contains(std::string_view id) const { return view().contains(id); }
  size_type count(std::string_view id) const { return view().count(id); }
  const_iterator find(std::string_view id) const { return const_iterator(view().find(id)); }
  /// Throws std::out_of_range when there is no such entry.
  const ProviderConfig& at(std::string_view id) const;

  /// The entry for changing, or null (a miss changes nothing).
  ProviderConfig* Edit(std::string_view id);
  /// The entry for changing, made empty when missing.
  ProviderConfig& operator[](std::string_view id);
  /// Adds the entry unless the id is held; true when added.
  bool emplace(std::string id, ProviderConfig entry);
  bool try_emplace(std::string id, ProviderConfig entry = {}) {
    return emplace(std::move(id), std::move(entry));
  }
  /// Sets the entry; true when it was added rather than replaced.
  bool insert_or_assign(std::string id, ProviderConfig entry);
  /// Removes the entry; the number removed.
  size_type erase(std::string_view id);
  void clear() { entries_.reset(); }
  /// Removes the entries `pred` holds true for (it sees (id, entry) pairs); the number removed.
  template <typename Pred>
  friend size_type erase_if(ProviderMap& map, Pred pred) {
    std::vector<std::string> ids;
    for (const auto& entry : map) {
      if (pred(entry)) ids.push_back(entry.first);
    }
    for (const auto& id : ids) map.erase(id);
    return ids.size();
  }

  /// True when both hold the same entry object for `id`: neither copy has changed it since
  /// one was copied from the other.
  bool SharesEntry(const ProviderMap& other, std::string_view id) const;

 private:
  const Entries& view() const;
  Entries& own();

  std::shared_ptr<const Entries> entries_;  // null: empty
};

/// The whole settings document. A default-constructed record (like every record here) is
/// empty: the record the sparse loaders read over. DefaultSettings gives the defaults.
struct Settings {
  ProviderMap providers;
  std::string defaultProvider;
  std::string defaultModel;
  std::string defaultThinkingLevel;
  std::string defaultMode;
  bool authored = false;
  std::string tuilang;
  ToolExecutionSettings toolExecution;
  StatusLineSettings statusLine;
  std::optional<bool> enablePlanTool;
  std::optional<bool> enableArtifact;
  std::optional<bool> enableACPArtifact;
  WebSearchSettings webSearch;
  ImageGenerationSettings imageGeneration;
  std::int64_t maxContextTokens = 0;
  ContextFilesSettings contextFiles;
  std::string skillsDir;
  std::optional<SkillsSettings> skills;
  SkillHubSettings skillHub;
  CompactionSettings compaction;
  SandboxSettings sandbox;
  std::string sessionDir;
  std::string shellPath;
  std::string shellCommandPrefix;
  std::string theme;
  RetrySettings retry;
  ApprovalSettings approval;
  WorktreeSettings worktree;
  std::optional<MaintenanceSettings> maintenance;
  std::optional<bool> updateCheck;

  /// The held entry for `provider_id` (not a copy), or null; `providers.Edit` changes one.
  const ProviderConfig* GetProviderConfig(std::string_view provider_id) const;
  /// A copy of the first model of that entry whose id equals `model_id` byte for byte.
  std::optional<ModelConfig> GetModelConfig(std::string_view provider_id,
                                            std::string_view model_id) const;

  /// `shellPath` as written when not empty, else the platform's default shell.
  std::string GetShell() const;
  /// `sessionDir` with "~" expanded when not empty, else the platform's session folder.
  std::string GetSessionDir() const;
  /// `skillsDir` with "~" expanded when not empty, else the platform's skills folder.
  std::string GetGlobalSkillsDir() const;
  bool IsPlanToolEnabled() const;
  bool IsArtifactEnabled() const;
  bool IsACPArtifactEnabled() const;
  bool IsUpdateCheckEnabled() const;
  bool IsWebSearchEnabled() const;
  bool IsImageGenerationEnabled() const;
  bool IsWorktreeEnabled() const;
  /// The trimmed branch prefix, or "quarn" when that is empty.
  std::string WorktreeBranchPrefix() const;
  std::string WorktreeStartCommand() const;
  bool WorktreePerChildSubagents() const;
  bool WorktreeESMEnabled() const;
  bool IsAttachmentStorageReclaimEnabled() const;
  std::string AttachmentStorageReclaimSchedule() const;
  std::vector<std::string> SkillsDisabled() const;
};

/// A new record holding every default, with a copy of every catalogue provider as its
/// `providers` and the platform's skills and session folders of this moment. Builds the
/// catalogue on first use.
Settings DefaultSettings();

/// Deep copies, kept as named operations for callers that copy maps of entries.
ProviderMap cloneProviderConfigs(const ProviderMap* providers);
std::optional<ProviderConfig> cloneProviderConfig(const ProviderConfig* config);

/// A copy of the catalogue model of `provider_id` whose id equals `model_id` byte for byte;
/// never reads settings.
std::optional<ModelConfig> DefaultModelConfig(std::string_view provider_id,
                                              std::string_view model_id);

/// Implementer-chosen defaults that are not the catalogue's.
inline constexpr std::string_view kDefaultImageBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultSkillMarket = "market.quarn.invalid";
inline constexpr std::string_view kOfficialSkillHandle = "quarn";

}  // namespace quarn::config
