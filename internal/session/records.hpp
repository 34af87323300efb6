// The records of a session log: the header and the typed entries, their JSON form (compact,
// keys in field order, "parentId" always present, times as RFC 3339 with nanoseconds and the
// offset) and how a record becomes a row of "entries". The JSON is a stored format: change
// none of the keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/provider/message.hpp"
#include "internal/util/boxed.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

using EntryType = std::string;

inline constexpr std::string_view kEntrySession = "session";
inline constexpr std::string_view kEntryMessage = "message";
inline constexpr std::string_view kEntryModelChange = "model_change";
inline constexpr std::string_view kEntryModeChange = "mode_change";
inline constexpr std::string_view kEntryThinkingLevelChange = "thinking_level_change";
inline constexpr std::string_view kEntryAdditionalDirectories = "additional_directories";
inline constexpr std::string_view kEntryCompaction = "compaction";
inline constexpr std::string_view kEntryContentOverride = "content_override";
inline constexpr std::string_view kEntrySessionInfo = "session_info";
inline constexpr std::string_view kEntryTurnStart = "turn_start";
inline constexpr std::string_view kEntryTurnEnd = "turn_end";
inline constexpr std::string_view kEntryLabel = "label";
inline constexpr std::string_view kEntryBranchSummary = "branch_summary";

/// The session header (type "session"); it has no envelope.
struct Header {
  EntryType Type{kEntrySession};
  int Version = 0;
  std::string ID;
  Time Timestamp;
  std::string Cwd;
  std::string ParentSession;
  std::string ChannelType;
  std::string ChannelID;
  std::int64_t ForkBoundarySeq = 0;
  std::int64_t SeedLength = 0;
  std::string ForkKind;
  std::string ExpertID;
  friend bool operator==(const Header&, const Header&) = default;
};

/// The four fields every entry but the header begins with.
struct EntryBase {
  EntryType Type;
  std::string ID;
  std::optional<std::string> ParentID;  // written as null when absent
  Time Timestamp;
  friend bool operator==(const EntryBase&, const EntryBase&) = default;
};

struct MessageEntry : EntryBase {
  provider::Message Message;
  friend bool operator==(const MessageEntry&, const MessageEntry&) = default;
};
struct ModelChangeEntry : EntryBase {
  std::string Provider;
  std::string ModelID;
  friend bool operator==(const ModelChangeEntry&, const ModelChangeEntry&) = default;
};
struct ModeChangeEntry : EntryBase {
  std::string Mode;
  friend bool operator==(const ModeChangeEntry&, const ModeChangeEntry&) = default;
};
struct ThinkingLevelChangeEntry : EntryBase {
  std::string ThinkingLevel;
  friend bool operator==(const ThinkingLevelChangeEntry&,
                         const ThinkingLevelChangeEntry&) = default;
};
struct AdditionalDirectoriesEntry : EntryBase {
  std::optional<std::vector<std::string>> Directories;  // null when absent
  friend bool operator==(const AdditionalDirectoriesEntry&,
                         const AdditionalDirectoriesEntry&) = default;
};
struct CompactionEntry : EntryBase {
  std::string Summary;
  std::string FirstKeptEntry;  // always written, may be empty
  std::int64_t TokensBefore = 0;
  std::int64_t SummaryVersion = 0;
  std::string PreviousCompactionID;
  std::string LastSummarizedEntry;
  friend bool operator==(const CompactionEntry&, const CompactionEntry&) = default;
};
struct ContentOverrideEntry : EntryBase {
  std::string TargetEntryID;
  // Out of line: the largest member of a rare entry would set the size of every entry.
  Indirect<provider::Message> Message;
  std::string Reason;
  std::string Code;
  friend bool operator==(const ContentOverrideEntry&, const ContentOverrideEntry&) = default;
};
struct SessionInfoEntry : EntryBase {
  std::string Name;
  std::string Source;
  friend bool operator==(const SessionInfoEntry&, const SessionInfoEntry&) = default;
};
struct TurnStartEntry : EntryBase {
  std::string TurnID;
  std::string IntentID;
  std::string RunID;
  std::int64_t Attempt = 0;
  friend bool operator==(const TurnStartEntry&, const TurnStartEntry&) = default;
};
struct TurnEndEntry : EntryBase {
  std::string TurnID;
  std::string IntentID;
  std::string RunID;
  std::string Status;
  std::string StopReason;
  friend bool operator==(const TurnEndEntry&, const TurnEndEntry&) = default;
};
struct LabelEntry : EntryBase {
  std::string TargetID;
  std::optional<std::string> Label;
  friend bool operator==(const LabelEntry&, const LabelEntry&) = default;
};
struct BranchSummaryEntry : EntryBase {
  std::string Summary;
  std::string FromID;
  friend bool operator==(const BranchSummaryEntry&, const BranchSummaryEntry&) = default;
};

/// One entry of a log.
using Entry =
    std::variant<MessageEntry, ModelChangeEntry, ModeChangeEntry, ThinkingLevelChangeEntry,
                 AdditionalDirectoriesEntry, CompactionEntry, ContentOverrideEntry,
                 SessionInfoEntry, TurnStartEntry, TurnEndEntry, LabelEntry, BranchSummaryEntry>;

/// Any record of the log, the header included.
using LogRecord = std::variant<Header, Entry>;

/// The envelope of an entry.
const EntryBase& BaseOf(const Entry& entry);
EntryBase& BaseOf(Entry& entry);

/// (id, type, parent, timestamp) of a record: the header gives (id, "session", absent, start
/// time); an entry its envelope.
struct EntryMetadata {
  std::string ID;
  EntryType Type;
  std::optional<std::string> ParentID;
  Time Timestamp;
};
EntryMetadata getEntryMetadata(const Header& header);
EntryMetadata getEntryMetadata(const Entry& entry);
EntryMetadata getEntryMetadata(const LogRecord& record);

/// A copy whose message (of a "message" or "content_override" record) went through
/// NormalizeMessage; other records come back unchanged.
Entry normalizeSessionEntry(const Entry& entry);

/// The record's stored JSON. A record that cannot be written as it is (tool-call arguments
/// that are not valid JSON) is repaired once through normalizeSessionEntry, logging
/// "[session] repaired an invalid message payload after marshal failure: %v"; one that still
/// cannot be written (a number that is not finite) fails with "marshal entry: %w".
[[nodiscard]] Result<std::string> marshalSessionEntry(const Header& header);
[[nodiscard]] Result<std::string> marshalSessionEntry(const Entry& entry);
[[nodiscard]] Result<std::string> marshalSessionEntry(const LogRecord& record);

/// Decodes the JSON of a row of type `type` (one of the entry types); an error for other
/// types and for data that does not decode.
[[nodiscard]] Result<Entry> decodeSessionEntry(std::string_view type, std::string_view data);

// JSON forms (keys in field order). Reading matches keys without regard to case.
void to_json(ordered_json& j, const Header& v);
void to_json(ordered_json& j, const MessageEntry& v);
void to_json(ordered_json& j, const ModelChangeEntry& v);
void to_json(ordered_json& j, const ModeChangeEntry& v);
void to_json(ordered_json& j, const ThinkingLevelChangeEntry& v);
void to_json(ordered_json& j, const AdditionalDirectoriesEntry& v);
void to_json(ordered_json& j, const CompactionEntry& v);
void to_json(ordered_json& j, const ContentOverrideEntry& v);
void to_json(ordered_json& j, const SessionInfoEntry& v);
void to_json(ordered_json& j, const TurnStartEntry& v);
void to_json(ordered_json& j, const TurnEndEntry& v);
void to_json(ordered_json& j, const LabelEntry& v);
void to_json(ordered_json& j, const BranchSummaryEntry& v);
void to_json(ordered_json& j, const Entry& v);

Status ReadOver(const ordered_json& j, Header& v);
Status ReadOver(const ordered_json& j, MessageEntry& v);
Status ReadOver(const ordered_json& j, ModelChangeEntry& v);
Status ReadOver(const ordered_json& j, ModeChangeEntry& v);
Status ReadOver(const ordered_json& j, ThinkingLevelChangeEntry& v);
Status ReadOver(const ordered_json& j, AdditionalDirectoriesEntry& v);
Status ReadOver(const ordered_json& j, CompactionEntry& v);
Status ReadOver(const ordered_json& j, ContentOverrideEntry& v);
Status ReadOver(const ordered_json& j, SessionInfoEntry& v);
Status ReadOver(const ordered_json& j, TurnStartEntry& v);
Status ReadOver(const ordered_json& j, TurnEndEntry& v);
Status ReadOver(const ordered_json& j, LabelEntry& v);
Status ReadOver(const ordered_json& j, BranchSummaryEntry& v);

}  // namespace quarn::session
