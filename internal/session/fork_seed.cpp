// Writing a fork's child: its session row, the seed (the source's entries up to the boundary
// with new ids and rewritten references), the seed's completed turns, the source's
// capabilities and project, and a numbered title entry. All in the fork's second
// transaction, so a failure leaves nothing.
#include <string>

#include "internal/dao/session_dao.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/fork.hpp"
#include "internal/session/records.hpp"
#include "internal/util/id.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::session {
namespace {

// Each number tried costs one query, so this also bounds the search before it ends in an error.
constexpr int kMaxForkTitleNumber = 9999;

// A reference missing from the map is left as it is, including an empty one. With a map of a to x,
// "a" becomes "x" and "b" stays "b".
void Remap(std::string& reference, const forkIDMap& ids) {
  if (auto it = ids.find(reference); it != ids.end()) reference = it->second;
}

// Unlike Remap, a missing key gives the fallback, so the caller can drop a reference instead of
// keeping the old id.
std::string MapOr(const forkIDMap& ids, const std::string& key, std::string fallback) {
  auto it = ids.find(key);
  return it == ids.end() ? std::move(fallback) : it->second;
}

// The types whose data refers to no other entry or turn.
bool CopiedVerbatim(std::string_view type) {
  // Add a type here only if its data holds no such reference, or the child would keep ids of the
  // source. The entry's own id and parent are still replaced later, by rewriteForkEntryIdentity.
  // Session headers are listed too, though writeForkChildTx sends them through RewriteHeader
  // instead.
  for (std::string_view t :
       {kEntryMessage, kEntrySession, kEntryModeChange, kEntryModelChange, kEntrySessionInfo,
        kEntryThinkingLevelChange, kEntryAdditionalDirectories}) {
    if (type == t) return true;
  }
  return false;
}

// An absent time stays absent, so InsertTurn stores NULL for it.
std::optional<std::string> formatOptionalTime(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return FormatRFC3339Nano(*t);
}

// Reads the source's header, then replaces its identity, channel and fork fields; the other fields
// read into it keep the source's values. The replaced values mirror the columns that
// InsertSessionFrom writes, so the two must change together.
Result<std::string> RewriteHeader(std::string_view data, const std::string& child_id,
                                  const forkSeed& seed) {
  const ordered_json object = QUARN_TRY(ParseJSON(data));
  Header header;
  QUARN_TRY(ReadOver(object, header));
  header.ID = child_id;
  header.ParentSession = seed.SourceID;
  header.ChannelType = "local";
  header.ChannelID = "";
  header.ForkBoundarySeq = seed.Boundary.Seq;
  // Counts every seeded entry, the header included, and equals the seed_length stored in the
  // session row. The title entry added later is not part of it.
  header.SeedLength = static_cast<std::int64_t>(seed.Entries.size());
  header.ForkKind = seed.Boundary.Kind;
  // Without an override the header keeps the source's expert id, just as the session row does.
  if (seed.ExpertID) header.ExpertID = *seed.ExpertID;
  return marshalSessionEntry(header);
}

// Must run after the seed is written: the newest entry at that point becomes the title's parent.
Status WriteTitleTx(const Context& ctx, db::Tx& tx, const std::string& child_id,
                    const forkSeed& seed) {
  Result<std::string> current = ForkDAO::CurrentEntryID(ctx, tx, child_id);
  // A child without entries is acceptable and leads to a title with no parent; any other error
  // stops the fork.
  if (!current && !IsError(current.error(), db::ErrNoRows)) return Fail(current.error());
  const std::string current_id = current ? *current : "";
  const std::string title =
      QUARN_TRY(nextForkTitleTx(ctx, tx, seed.SourceID, titleFromEntries(seed.Entries)));
  // A blank base title means that no title entry is written, which is not a failure.
  if (title.empty()) return Ok();
  SessionInfoEntry info;
  info.Type = std::string(kEntrySessionInfo);
  info.ID = GenerateID();
  if (!current_id.empty()) info.ParentID = current_id;
  info.Timestamp = Time::Now();
  info.Name = title;
  info.Source = "auto";
  const std::string data = QUARN_TRY(marshalSessionEntry(Entry(info)));
  // The id, parent and time are stored both in the columns and inside the data, so both are taken
  // from the same values.
  return ForkDAO::InsertRawEntry(ctx, tx, child_id, info.ID, kEntrySessionInfo, current_id,
                                 FormatRFC3339Nano(info.Timestamp), data);
}

}  // namespace

// Refuses any type whose references it cannot rewrite, rather than copying data that may still
// point into the source. One refused entry fails the whole fork, because writeForkChildTx returns
// the error.
Result<std::string> remapForkData(std::string_view type, std::string_view data,
                                  const forkIDMap& entry_ids, const forkIDMap& turn_ids) {
  if (CopiedVerbatim(type)) return std::string(data);
  if (type == "custom" || type == "custom_message") {
    return Fail(Sprintf("custom entry type %s has no declared reference rewrite policy", type));
  }
  // A type added here also needs a Remap step below; without it the entry would pass with its old
  // references.
  const bool known = type == kEntryLabel || type == kEntryContentOverride ||
                     type == kEntryBranchSummary || type == kEntryCompaction ||
                     type == kEntryTurnStart || type == kEntryTurnEnd;
  if (!known) return Fail(Sprintf("unknown entry type %s", type));
  // The decoded entry is a variant, so at most one kind of the branches below applies.
  Entry entry = QUARN_TRY(decodeSessionEntry(type, data));
  if (auto* e = std::get_if<LabelEntry>(&entry)) Remap(e->TargetID, entry_ids);
  if (auto* e = std::get_if<ContentOverrideEntry>(&entry)) Remap(e->TargetEntryID, entry_ids);
  if (auto* e = std::get_if<BranchSummaryEntry>(&entry)) Remap(e->FromID, entry_ids);
  if (auto* e = std::get_if<CompactionEntry>(&entry)) {
    Remap(e->FirstKeptEntry, entry_ids);
    Remap(e->PreviousCompactionID, entry_ids);
    Remap(e->LastSummarizedEntry, entry_ids);
  }
  // Turn ids have their own map, which holds only turns completed within the boundary; the id of
  // any other turn is left unchanged.
  if (auto* e = std::get_if<TurnStartEntry>(&entry)) Remap(e->TurnID, turn_ids);
  if (auto* e = std::get_if<TurnEndEntry>(&entry)) Remap(e->TurnID, turn_ids);
  return marshalSessionEntry(entry);
}

Result<std::string> rewriteForkEntryIdentity(std::string_view data, std::string_view new_id,
                                             std::string_view new_parent_id) {
  // Number texts are kept as they are, so large integers and fractions stay exact.
  ordered_json object = QUARN_TRY(ParseJSON(data, {.keep_number_text = true}));
  // A null, an array or a string has no keys to replace, so it is refused before the assignments.
  if (!object.is_object()) {
    return Fail(Sprintf("json: cannot unmarshal %s into an object", JSONTypeName(object)));
  }
  object["id"] = std::string(new_id);
  object["parentId"] =
      new_parent_id.empty() ? ordered_json(nullptr) : ordered_json(std::string(new_parent_id));
  // Sorted keys make the stored text independent of the key order in the input.
  return WriteJSON(object, {.sort_keys = true});
}

// Walks from the end, so the latest name wins, and entries that cannot be decoded are skipped. An
// empty latest name is returned as it is, without looking further back. With no usable entry the
// result is "Session", which leads to a title such as "Session (1)".
std::string titleFromEntries(const std::vector<forkSourceEntry>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->Type != kEntrySessionInfo) continue;
    Result<Entry> decoded = decodeSessionEntry(kEntrySessionInfo, it->Data);
    if (!decoded) continue;
    return std::get<SessionInfoEntry>(*decoded).Name;
  }
  return "Session";
}

// Takes the lowest free number: if children of the source already use "Plan (1)" and "Plan (2)",
// the result is "Plan (3)". An existing suffix is not stripped, so the base "Plan (1)" gives "Plan
// (1) (1)".
Result<std::string> nextForkTitleTx(const Context& ctx, db::Tx& tx, std::string_view source_id,
                                    std::string_view base) {
  if (TrimSpace(base).empty()) return std::string();
  for (int n = 1; n <= kMaxForkTitleNumber; ++n) {
    std::string candidate = Sprintf("%s (%d)", base, n);
    const bool taken =
        QUARN_TRY(ForkDAO::TitleExists(ctx, tx, source_id, kEntrySessionInfo, candidate));
    if (!taken) return candidate;
  }
  return Fail("unable to allocate fork title");
}

// All new ids are drawn before any entry is written, so a reference resolves whether its target
// comes earlier or later in the seed. The caller owns the transaction and must roll it back on
// failure, since rows may already have been written.
Result<std::string> writeForkChildTx(const Context& ctx, db::Tx& tx, const forkSeed& seed) {
  const std::int64_t boundary = seed.Boundary.Seq;
  const std::int64_t seed_length = static_cast<std::int64_t>(seed.Entries.size());

  std::string child_id = GenerateID();
  if (child_id == seed.SourceID) child_id = GenerateID();
  forkIDMap entry_ids;
  for (const forkSourceEntry& entry : seed.Entries) entry_ids[entry.ID] = GenerateID();
  forkIDMap turn_ids;
  for (const ConversationTurn& turn : seed.Turns) {
    // With a boundary of 20, a turn ending at 20 is copied, while one ending at 21 or still
    // without an end is not.
    if (turn.EndSeq && *turn.EndSeq <= boundary) turn_ids[turn.ID] = GenerateID();
  }

  // The session row comes first because the expert id update and the join in TitleExists both rely
  // on it.
  QUARN_TRY(ForkDAO::InsertSessionFrom(ctx, tx, child_id, seed.SourceID, boundary, seed_length,
                                       seed.Boundary.Kind));
  if (seed.ExpertID) {
    QUARN_TRY(dao::SessionDAO::UpdateSessionExpertID(tx, "sessions", child_id, *seed.ExpertID));
  }

  // Maps each source seq to the seq the database gave the child's copy, for the turns below.
  std::map<std::int64_t, std::int64_t> seqs;
  for (const forkSourceEntry& entry : seed.Entries) {
    const std::string new_id = entry_ids.at(entry.ID);
    std::string new_parent;
    // A parent outside the seed becomes no parent, so the copy never links to an entry of the
    // source.
    if (entry.ParentID) new_parent = MapOr(entry_ids, *entry.ParentID, "");
    std::string data;
    // The header skips rewriteForkEntryIdentity, which would replace the identity that
    // RewriteHeader has just set.
    if (entry.Type == kEntrySession) {
      Result<std::string> header = RewriteHeader(entry.Data, child_id, seed);
      if (!header) {
        return Fail(
            Errorf("%w: session header: %v", Error(ErrForkUnsupportedEntry), header.error()));
      }
      data = std::move(*header);
      new_parent.clear();
    } else {
      // References inside the data are rewritten first, then the entry's own id and parent. For
      // types copied verbatim, only the second step changes anything.
      Result<std::string> remapped = remapForkData(entry.Type, entry.Data, entry_ids, turn_ids);
      if (!remapped) {
        return Fail(
            Errorf("%w: entry %s: %v", Error(ErrForkUnsupportedEntry), entry.ID, remapped.error()));
      }
      Result<std::string> rewritten = rewriteForkEntryIdentity(*remapped, new_id, new_parent);
      if (!rewritten) {
        return Fail(Errorf("%w: entry identity %s: %v", Error(ErrForkUnsupportedEntry), entry.ID,
                           rewritten.error()));
      }
      data = std::move(*rewritten);
    }
    ForkEntryRecord row{.SessionID = child_id,
                        .ID = new_id,
                        .Type = entry.Type,
                        .Timestamp = entry.Timestamp,
                        .Data = std::move(data)};
    if (!new_parent.empty()) row.ParentID = new_parent;
    seqs[entry.Seq] = QUARN_TRY(ForkDAO::InsertEntry(ctx, tx, row));
  }

  for (const ConversationTurn& turn : seed.Turns) {
    // The same test as the one that filled `turn_ids`, so the at() below finds every turn that
    // gets past it.
    if (!turn.EndSeq || *turn.EndSeq > boundary) continue;
    const auto start = seqs.find(turn.StartSeq);
    const auto end = seqs.find(*turn.EndSeq);
    // Both ends must fall on seeded entries. If source seqs 7 and 9 became 31 and 33, a turn from
    // 7 to 9 is stored as 31 to 33; an end without a mapping fails the fork.
    if (start == seqs.end() || end == seqs.end()) {
      return Fail(Errorf("%w: turn %s boundary mapping", Error(ErrForkUnsupportedEntry), turn.ID));
    }
    QUARN_TRY(ForkDAO::InsertTurn(ctx, tx,
                                  ForkTurnRow{.ID = turn_ids.at(turn.ID),
                                              .SessionID = child_id,
                                              .IntentID = turn.IntentID,
                                              .Kind = turn.Kind,
                                              .Status = turn.Status,
                                              .StartSeq = start->second,
                                              .EndSeq = end->second,
                                              .StartedAt = FormatRFC3339Nano(turn.StartedAt),
                                              .EndedAt = formatOptionalTime(turn.EndedAt)}));
  }

  QUARN_TRY(ForkDAO::CopyCapabilities(ctx, tx, seed.SourceID, child_id));
  QUARN_TRY(ForkDAO::CopyProject(ctx, tx, seed.SourceID, child_id));
  // Comes after all seeded entries, so that the title becomes the child's newest entry.
  QUARN_TRY(WriteTitleTx(ctx, tx, child_id, seed));
  return child_id;
}

}  // namespace quarn::session
