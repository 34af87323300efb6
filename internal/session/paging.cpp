/*
 * Reads a session's rows from the sessions database and turns them into messages tagged with
 * sequence number and entry id. Each list function first opens a reader and returns an empty
 * vector when there is none. The replay then folds overrides and compactions into a running state,
 * while the paging functions leave selection to the DAO and only decode, copy and order its rows.
 * Nothing is kept between calls, so a caller pages by passing back a Seq it already holds.
 */
#include "internal/session/paging.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "internal/dao/session_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/records.hpp"

namespace quarn::session {
namespace {

constexpr std::int64_t kMaxPage = 500;

// An out-of-range limit is replaced, not clamped: with a fallback of 50, a limit of 501 gives 50
// and not 500, while 500 itself passes.
std::int64_t Normalize(std::int64_t limit, std::int64_t fallback) {
  return limit >= 1 && limit <= kMaxPage ? limit : fallback;
}

// An empty optional means there is nothing to read, which callers answer with an empty page; a
// failure to open the database stays an error.
Result<std::optional<dao::SessionDAO>> OpenReader(std::string_view dir,
                                                  std::string_view session_id) {
  if (session_id.empty()) return std::optional<dao::SessionDAO>();
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(dir));
  if (!database) return std::optional<dao::SessionDAO>();
  return std::optional<dao::SessionDAO>(dao::SessionDAO(*database));
}

std::vector<SequencedMessage> PageOf(const std::vector<dao::EntryRecord>& rows, bool reverse) {
  std::vector<SequencedMessage> out;
  for (const dao::EntryRecord& row : rows) {
    Result<MessageEntry> entry = provider::DecodeJSON<MessageEntry>(row.Data);
    // A row that does not decode is dropped without failing the page, so a page can hold fewer
    // messages than the DAO returned rows.
    if (!entry) continue;
    out.push_back({row.Seq, entry->ID, cloneMessage(entry->Message)});
  }
  // Rows selected from the newest end arrive newest first; turning them round keeps every page in
  // reading order.
  if (reverse) std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

Result<std::vector<SequencedMessage>> ListSessionMessagesWithSeq(std::string_view dir,
                                                                 std::string_view session_id) {
  std::optional<dao::SessionDAO> sessions = QUARN_TRY(OpenReader(dir, session_id));
  if (!sessions) return std::vector<SequencedMessage>();
  const std::vector<dao::EntryRecord> rows =
      QUARN_TRY(sessions->Messages(Context::Background(), session_id));

  // Overrides are gathered in a pass of their own because an override is logged after the message
  // it targets, too late for a single forward pass. When several name one target, the last row
  // wins.
  std::map<std::string, provider::Message> overrides;
  for (const dao::EntryRecord& row : rows) {
    if (row.Type != kEntryContentOverride) continue;
    Result<ContentOverrideEntry> o = provider::DecodeJSON<ContentOverrideEntry>(row.Data);
    if (o && !o->TargetEntryID.empty()) overrides[o->TargetEntryID] = *o->Message;
  }
  SequencedReplayState state;
  for (const dao::EntryRecord& row : rows) {
    if (row.Type == kEntryMessage) {
      Result<MessageEntry> m = provider::DecodeJSON<MessageEntry>(row.Data);
      if (!m) continue;
      auto it = overrides.find(m->ID);
      // An overridden message keeps the Seq and id of its own row; only the content comes from the
      // override.
      state.Messages.push_back(
          {row.Seq, m->ID, cloneMessage(it != overrides.end() ? it->second : m->Message)});
      state.EntryIDs.push_back(m->ID);
    } else if (row.Type == kEntryCompaction) {
      Result<CompactionEntry> c = provider::DecodeJSON<CompactionEntry>(row.Data);
      // Must run in row order, since a compaction acts on the messages replayed so far and later
      // rows are appended after its result.
      if (c) applySequencedCompactionEntry(&state, row.Seq, *c);
    }
  }
  // Messages is a member, so without the explicit move the return would copy the whole vector.
  return std::move(state.Messages);
}

Result<std::vector<SequencedMessage>> ListSessionMessagesAfter(std::string_view dir,
                                                               std::string_view session_id,
                                                               std::int64_t cursor,
                                                               std::int64_t limit) {
  std::optional<dao::SessionDAO> sessions = QUARN_TRY(OpenReader(dir, session_id));
  if (!sessions) return std::vector<SequencedMessage>();
  const auto rows = QUARN_TRY(sessions->MessagesAfter(Context::Background(), session_id, cursor,
                                                      Normalize(limit, kMaxPage)));
  return PageOf(rows, false);
}

Result<std::vector<SequencedMessage>> ListSessionMessagesLatest(std::string_view dir,
                                                                std::string_view session_id,
                                                                std::int64_t limit) {
  std::optional<dao::SessionDAO> sessions = QUARN_TRY(OpenReader(dir, session_id));
  if (!sessions) return std::vector<SequencedMessage>();
  const auto rows =
      QUARN_TRY(sessions->MessagesLatest(Context::Background(), session_id, Normalize(limit, 50)));
  return PageOf(rows, true);
}

Result<std::vector<SequencedMessage>> ListSessionMessagesBefore(std::string_view dir,
                                                                std::string_view session_id,
                                                                std::int64_t cursor,
                                                                std::int64_t limit) {
  std::optional<dao::SessionDAO> sessions = QUARN_TRY(OpenReader(dir, session_id));
  if (!sessions) return std::vector<SequencedMessage>();
  const auto rows = QUARN_TRY(
      sessions->MessagesBefore(Context::Background(), session_id, cursor, Normalize(limit, 50)));
  return PageOf(rows, true);
}

}  // namespace quarn::session
