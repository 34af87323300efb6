/*
 * Turns session log records into their stored JSON and back. Writing first checks an entry for
 * values JSON cannot hold, repairs the message once if needed, then dispatches to the to_json of
 * its concrete type. Reading picks the concrete type from the row's type, tries a direct pass over
 * the text and falls back to a parsed document, which goes through ReadOver. Each to_json
 * therefore has a ReadOver with the same keys, and the two must change together.
 */
#include "internal/session/records.hpp"

#include <cmath>

#include "internal/provider/message_cursor.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/util/json_cursor.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session {
namespace {

// Replaces whatever `j` held with a new object, so it has to run before an entry adds its own
// members. Members keep the order of assignment, which puts these four first in the stored text.
void WriteBase(ordered_json& j, const EntryBase& v) {
  j = ordered_json::object();
  j["type"] = v.Type;
  j["id"] = v.ID;
  // Both branches are made ordered_json so that the conditional has one type; an absent parent is
  // stored as null, not left out.
  j["parentId"] = v.ParentID ? ordered_json(*v.ParentID) : ordered_json(nullptr);
  j["timestamp"] = v.Timestamp;
}

// Stops at the first field that fails, so `v` may be partly filled when an error comes back.
Status ReadBase(const ordered_json& j, EntryBase& v) {
  QUARN_TRY(ReadField(j, "type", v.Type));
  QUARN_TRY(ReadField(j, "id", v.ID));
  QUARN_TRY(ReadField(j, "parentId", v.ParentID));
  QUARN_TRY(ReadField(j, "timestamp", v.Timestamp));
  return Ok();
}

// What the stored JSON cannot hold as it is: tool-call arguments that are not JSON (the writer
// would have to turn them into a string) and numbers that are not finite.
Status CheckNumber(double value) {
  // JSON has no notation for NaN or infinity, so these are refused before anything is written.
  if (std::isfinite(value)) return Ok();
  return Fail(Sprintf("json: unsupported value: %v", value));
}

// Looks at tool-call arguments, image scales and usage costs, and reports the first problem found.
// It changes nothing; repair is left to marshalSessionEntry.
Status CheckMessage(const provider::Message& m) {
  for (const provider::ContentBlock& block : m.Contents) {
    // Absent or empty arguments count as valid. Text such as {"a": is not empty and does not
    // parse, so it fails with the tool's name in the error.
    if (block.ToolCall && block.ToolCall->Arguments && !block.ToolCall->Arguments->empty()) {
      if (auto parsed = ParseJSON(*block.ToolCall->Arguments); !parsed) {
        return Fail(Errorf("json: invalid raw arguments of tool call %q: %w", block.ToolCall->Name,
                           parsed.error()));
      }
    }
    if (block.Image) QUARN_TRY(CheckNumber(block.Image->Scale));
  }
  if (m.Usage) {
    const provider::Cost& c = m.Usage->Cost;
    for (double v : {c.Input, c.Output, c.CacheRead, c.CacheWrite, c.Total}) {
      QUARN_TRY(CheckNumber(v));
    }
  }
  return Ok();
}

// Only these two entry types carry a message; the others hold strings, integers and times and pass
// unchecked.
Status CheckEntry(const Entry& entry) {
  if (const auto* m = std::get_if<MessageEntry>(&entry)) return CheckMessage(m->Message);
  if (const auto* o = std::get_if<ContentOverrideEntry>(&entry)) return CheckMessage(*o->Message);
  return Ok();
}

std::string Encode(const ordered_json& j) { return WriteJSON(j); }

// This pair of overloads lets one template reach the message whether the entry holds it in place
// or through Indirect.
provider::Message& MessageOf(provider::Message& m) { return m; }
provider::Message& MessageOf(Indirect<provider::Message>& m) { return *m; }

// An entry read straight from its text: the envelope and the message by hand, any other
// member through the entry's ReadOver. False where the document path must read the text.
template <class T>
bool ReadEntryFromCursor(JSONCursor& cursor, T& out) {
  // Decided at compile time from the entry type: true when it has a Message member, as
  // MessageEntry and ContentOverrideEntry do.
  constexpr bool kHasMessage = requires { out.Message; };
  static constexpr std::string_view kKeys[] = {"type", "id", "parentId", "timestamp", "message"};
  // Entries without a message leave a "message" member to their ReadOver.
  constexpr std::span<const std::string_view> kNames =
      kHasMessage ? std::span(kKeys) : std::span(kKeys).first(4);
  // `field` is the position of the matched name in kNames, so the case numbers must follow the
  // order of kKeys: 0 is "type", 3 is "timestamp" and 4, the default, is "message".
  return ReadRecordFromCursor(cursor, out, kNames, [&](int field) {
    switch (field) {
      case 0:
        return ReadTextField(cursor, out.Type);
      case 1:
        return ReadTextField(cursor, out.ID);
      case 2:
        return ReadTextField(cursor, out.ParentID);
      case 3:
        return ReadTimeField(cursor, out.Timestamp);
      default:
        // Needs `if constexpr`: for an entry without a Message member this line would not compile.
        // Such entries pass four names, so the default case has no name of theirs to serve.
        if constexpr (kHasMessage) return provider::ReadFromCursor(cursor, MessageOf(out.Message));
        return false;
    }
  });
}

// Tries the fast way first and treats its failure as "not handled", not as an error. The second
// way starts with a new T, so fields half filled by the first attempt are thrown away, and errors
// returned to the caller come from the document path alone.
template <class T>
Result<Entry> DecodeAs(std::string_view data) {
  {
    JSONCursor cursor(data, {.keep_number_text = true});
    T direct{};
    // AtEnd matters as much as the read itself: a complete object followed by more text is not
    // accepted here but handed to the document path.
    if (ReadEntryFromCursor(cursor, direct) && cursor.AtEnd()) return Entry(std::move(direct));
  }
  // Whatever the cursor does not read, and every fault, goes the document's way.
  Result<T> decoded = provider::DecodeJSON<T>(data);
  if (!decoded) return Fail(decoded.error());
  return Entry(std::move(*decoded));
}

}  // namespace

// The explicit return type is required: without it the lambda would return a copy of each concrete
// type, and std::visit needs one common type. The reference is valid as long as the entry lives
// and keeps its current alternative.
const EntryBase& BaseOf(const Entry& entry) {
  return std::visit([](const auto& e) -> const EntryBase& { return e; }, entry);
}

EntryBase& BaseOf(Entry& entry) {
  return std::visit([](auto& e) -> EntryBase& { return e; }, entry);
}

// The type is the constant "session", not header.Type, so a header whose Type field holds
// something else still reports "session".
EntryMetadata getEntryMetadata(const Header& header) {
  return {header.ID, std::string(kEntrySession), std::nullopt, header.Timestamp};
}

EntryMetadata getEntryMetadata(const Entry& entry) {
  const EntryBase& b = BaseOf(entry);
  return {b.ID, b.Type, b.ParentID, b.Timestamp};
}

// The visitor sees a Header or an Entry, and overload resolution picks the matching function
// above.
EntryMetadata getEntryMetadata(const LogRecord& record) {
  return std::visit([](const auto& r) { return getEntryMetadata(r); }, record);
}

// Works on a copy, so a repair made while marshalling affects the stored text and leaves the
// caller's entry as it was.
Entry normalizeSessionEntry(const Entry& entry) {
  Entry copy = entry;
  if (auto* m = std::get_if<MessageEntry>(&copy)) {
    m->Message = provider::NormalizeMessage(m->Message).Message;
  } else if (auto* o = std::get_if<ContentOverrideEntry>(&copy)) {
    o->Message = provider::NormalizeMessage(*o->Message).Message;
  }
  return copy;
}

// Needs no check or repair: a header has no message and no floating-point member.
Result<std::string> marshalSessionEntry(const Header& header) {
  ordered_json j = header;
  return Encode(j);
}

// Checks before writing, since the writer would not refuse bad arguments but turn them into a
// string. For example, arguments of {"a": fail the first check; the normalized copy is checked
// again and, if it passes, is written with a warning.
Result<std::string> marshalSessionEntry(const Entry& entry) {
  Status first = CheckEntry(entry);
  if (first) {
    ordered_json j = entry;
    return Encode(j);
  }
  const Entry repaired = normalizeSessionEntry(entry);
  // The repaired copy must pass the same check. If it does not, the caller gets the first error,
  // which describes the entry as it was passed in.
  if (!CheckEntry(repaired)) return Fail(Errorf("marshal entry: %w", first.error()));
  log::Warn("session", Sprintf("repaired an invalid message payload after marshal failure: %v",
                               first.error()));
  ordered_json j = repaired;
  return Encode(j);
}

Result<std::string> marshalSessionEntry(const LogRecord& record) {
  return std::visit([](const auto& r) { return marshalSessionEntry(r); }, record);
}

// The row's `type` alone selects the struct; the "type" member inside the data is read into Type
// without being compared. "session" is not in the list and ends in the error, because a header is
// not an Entry. A new entry type needs a line here, a place in the Entry variant, a to_json and a
// ReadOver.
Result<Entry> decodeSessionEntry(std::string_view type, std::string_view data) {
  if (type == kEntryMessage) return DecodeAs<MessageEntry>(data);
  if (type == kEntryModelChange) return DecodeAs<ModelChangeEntry>(data);
  if (type == kEntryModeChange) return DecodeAs<ModeChangeEntry>(data);
  if (type == kEntryThinkingLevelChange) return DecodeAs<ThinkingLevelChangeEntry>(data);
  if (type == kEntryAdditionalDirectories) return DecodeAs<AdditionalDirectoriesEntry>(data);
  if (type == kEntryCompaction) return DecodeAs<CompactionEntry>(data);
  if (type == kEntryContentOverride) return DecodeAs<ContentOverrideEntry>(data);
  if (type == kEntrySessionInfo) return DecodeAs<SessionInfoEntry>(data);
  if (type == kEntryTurnStart) return DecodeAs<TurnStartEntry>(data);
  if (type == kEntryTurnEnd) return DecodeAs<TurnEndEntry>(data);
  if (type == kEntryLabel) return DecodeAs<LabelEntry>(data);
  if (type == kEntryBranchSummary) return DecodeAs<BranchSummaryEntry>(data);
  return Fail(Sprintf("unknown session entry type %q", type));
}

// ---- writing ----------------------------------------------------------------------------

void to_json(ordered_json& j, const Header& v) {
  j = ordered_json::object();
  j["type"] = v.Type;
  j["version"] = v.Version;
  j["id"] = v.ID;
  j["timestamp"] = v.Timestamp;
  j["cwd"] = v.Cwd;
  SetUnlessEmpty(j, "parentSession", v.ParentSession);
  SetUnlessEmpty(j, "channelType", v.ChannelType);
  SetUnlessEmpty(j, "channelId", v.ChannelID);
  SetUnlessEmpty(j, "forkBoundarySeq", v.ForkBoundarySeq);
  SetUnlessEmpty(j, "seedLength", v.SeedLength);
  SetUnlessEmpty(j, "forkKind", v.ForkKind);
  SetUnlessEmpty(j, "expertId", v.ExpertID);
}

void to_json(ordered_json& j, const MessageEntry& v) {
  WriteBase(j, v);
  j["message"] = v.Message;
}

void to_json(ordered_json& j, const ModelChangeEntry& v) {
  WriteBase(j, v);
  j["provider"] = v.Provider;
  j["modelId"] = v.ModelID;
}

void to_json(ordered_json& j, const ModeChangeEntry& v) {
  WriteBase(j, v);
  j["mode"] = v.Mode;
}

void to_json(ordered_json& j, const ThinkingLevelChangeEntry& v) {
  WriteBase(j, v);
  j["thinkingLevel"] = v.ThinkingLevel;
}

void to_json(ordered_json& j, const AdditionalDirectoriesEntry& v) {
  WriteBase(j, v);
  // Keeps two cases apart: no list is stored as null, an empty list as [].
  j["directories"] = v.Directories ? ordered_json(*v.Directories) : ordered_json(nullptr);
}

void to_json(ordered_json& j, const CompactionEntry& v) {
  WriteBase(j, v);
  j["summary"] = v.Summary;
  j["firstKeptEntryId"] = v.FirstKeptEntry;
  j["tokensBefore"] = v.TokensBefore;
  SetUnlessEmpty(j, "summaryVersion", v.SummaryVersion);
  SetUnlessEmpty(j, "previousCompactionId", v.PreviousCompactionID);
  SetUnlessEmpty(j, "lastSummarizedEntryId", v.LastSummarizedEntry);
}

void to_json(ordered_json& j, const ContentOverrideEntry& v) {
  WriteBase(j, v);
  j["targetEntryId"] = v.TargetEntryID;
  // Dereferenced because the message is held through Indirect; the JSON has the same shape as in a
  // "message" entry.
  j["message"] = *v.Message;
  SetUnlessEmpty(j, "reason", v.Reason);
  SetUnlessEmpty(j, "code", v.Code);
}

void to_json(ordered_json& j, const SessionInfoEntry& v) {
  WriteBase(j, v);
  j["name"] = v.Name;
  SetUnlessEmpty(j, "source", v.Source);
}

void to_json(ordered_json& j, const TurnStartEntry& v) {
  WriteBase(j, v);
  j["turnId"] = v.TurnID;
  SetUnlessEmpty(j, "intentId", v.IntentID);
  SetUnlessEmpty(j, "runId", v.RunID);
  SetUnlessEmpty(j, "attempt", v.Attempt);
}

void to_json(ordered_json& j, const TurnEndEntry& v) {
  WriteBase(j, v);
  j["turnId"] = v.TurnID;
  SetUnlessEmpty(j, "intentId", v.IntentID);
  SetUnlessEmpty(j, "runId", v.RunID);
  j["status"] = v.Status;
  SetUnlessEmpty(j, "stopReason", v.StopReason);
}

void to_json(ordered_json& j, const LabelEntry& v) {
  WriteBase(j, v);
  j["targetId"] = v.TargetID;
  // An absent label leaves the key out, unlike "parentId", which becomes null. A label that is
  // present but empty is still written, as "label":"".
  if (v.Label) j["label"] = *v.Label;
}

void to_json(ordered_json& j, const BranchSummaryEntry& v) {
  WriteBase(j, v);
  j["summary"] = v.Summary;
  j["fromId"] = v.FromID;
}

// Each alternative must have its own to_json: one without it would convert back to Entry, select
// this overload again and recurse without end.
void to_json(ordered_json& j, const Entry& v) {
  std::visit([&j](const auto& e) { to_json(j, e); }, v);
}

// ---- reading ----------------------------------------------------------------------------

Status ReadOver(const ordered_json& j, Header& v) {
  QUARN_TRY(ReadField(j, "type", v.Type));
  QUARN_TRY(ReadField(j, "version", v.Version));
  QUARN_TRY(ReadField(j, "id", v.ID));
  QUARN_TRY(ReadField(j, "timestamp", v.Timestamp));
  QUARN_TRY(ReadField(j, "cwd", v.Cwd));
  QUARN_TRY(ReadField(j, "parentSession", v.ParentSession));
  QUARN_TRY(ReadField(j, "channelType", v.ChannelType));
  QUARN_TRY(ReadField(j, "channelId", v.ChannelID));
  QUARN_TRY(ReadField(j, "forkBoundarySeq", v.ForkBoundarySeq));
  QUARN_TRY(ReadField(j, "seedLength", v.SeedLength));
  QUARN_TRY(ReadField(j, "forkKind", v.ForkKind));
  QUARN_TRY(ReadField(j, "expertId", v.ExpertID));
  return Ok();
}

// The pattern for the entries below: envelope first, then the entry's own members, with the last
// read giving the result. A failed envelope ends the read before those members are touched.
Status ReadOver(const ordered_json& j, MessageEntry& v) {
  QUARN_TRY(ReadBase(j, v));
  return ReadField(j, "message", v.Message);
}

Status ReadOver(const ordered_json& j, ModelChangeEntry& v) {
  QUARN_TRY(ReadBase(j, v));
  QUARN_TRY(ReadField(j, "provider", v.Provider));
  return ReadField(j, "modelId", v.ModelID);
}

Status ReadOver(const ordered_json& j, ModeChangeEntry& v) {
  QUARN_TRY(ReadBase(j, v));
  return ReadField(j, "mode", v.Mode);
}

Status ReadOver(const ordered_json& j, ThinkingLevelChangeEntry& v) {
  QUARN_TRY(ReadBase(j, v));
  return ReadField(j, "thinkingLevel", v.ThinkingLevel);
}

Status ReadOver(const ordered_json& j, AdditionalDirectoriesEntry& v) {
  QUARN_TRY(ReadBase(j, v));
  return ReadField(j, "directories", v.Directories);
}

Status ReadOver(const ordered_json& j, CompactionEntry& v) {
  QUARN_TRY(ReadBase(j, v));
  QUARN_TRY(ReadField(j, "summary", v.Summary));
  QUARN_TRY(ReadField(j, "firstKeptEntryId", v.FirstKeptEntry));
  QUARN_TRY(ReadField(j, "tokensBefore", v.TokensBefore));
  QUARN_TRY(ReadField(j, "summaryVersion", v.SummaryVersion));
  QUARN_TRY(ReadField(j, "previousCompactionId", v.PreviousCompactionID));
  return ReadField(j, "lastSummarizedEntryId", v.LastSummarizedEntry);
}

Status ReadOver(const ordered_json& j, ContentOverrideEntry& v) {
  QUARN_TRY(ReadBase(j, v));
  QUARN_TRY(ReadField(j, "targetEntryId", v.TargetEntryID));
  // Reads into the message object that the Indirect already holds instead of replacing the
  // Indirect.
  QUARN_TRY(ReadField(j, "message", *v.Message));
  QUARN_TRY(ReadField(j, "reason", v.Reason));
  return ReadField(j, "code", v.Code);
}

Status ReadOver(const ordered_json& j, SessionInfoEntry& v) {
  QUARN_TRY(ReadBase(j, v));
  QUARN_TRY(ReadField(j, "name", v.Name));
  return ReadField(j, "source", v.Source);
}

Status ReadOver(const ordered_json& j, TurnStartEntry& v) {
  QUARN_TRY(ReadBase(j, v));
  QUARN_TRY(ReadField(j, "turnId", v.TurnID));
  QUARN_TRY(ReadField(j, "intentId", v.IntentID));
  QUARN_TRY(ReadField(j, "runId", v.RunID));
  return ReadField(j, "attempt", v.Attempt);
}

Status ReadOver(const ordered_json& j, TurnEndEntry& v) {
  QUARN_TRY(ReadBase(j, v));
  QUARN_TRY(ReadField(j, "turnId", v.TurnID));
  QUARN_TRY(ReadField(j, "intentId", v.IntentID));
  QUARN_TRY(ReadField(j, "runId", v.RunID));
  QUARN_TRY(ReadField(j, "status", v.Status));
  return ReadField(j, "stopReason", v.StopReason);
}

Status ReadOver(const ordered_json& j, LabelEntry& v) {
  QUARN_TRY(ReadBase(j, v));
  QUARN_TRY(ReadField(j, "targetId", v.TargetID));
  // Label is optional, so reading needs the std::optional itself as its target to keep "no label"
  // distinct from an empty one.
  return ReadField(j, "label", v.Label);
}

Status ReadOver(const ordered_json& j, BranchSummaryEntry& v) {
  QUARN_TRY(ReadBase(j, v));
  QUARN_TRY(ReadField(j, "summary", v.Summary));
  return ReadField(j, "fromId", v.FromID);
}

}  // namespace quarn::session
