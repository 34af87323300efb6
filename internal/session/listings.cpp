/*
 * Reads session listings and counts from the sessions database. Rows become SessionInfo values,
 * briefDetails turns those into details sorted newest first, and FillDetails adds message counts,
 * previews and names with one aggregate query for the whole batch. The listing and counting
 * functions treat a missing database as an empty result and not as an error. FillDetails finds its
 * database through the path of the first detail, so the details of one call must all come from the
 * same database.
 */
#include "internal/session/listings.hpp"

#include <algorithm>
#include <map>

#include "internal/dao/session_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/provider/message.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/records.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::session {
namespace {

constexpr std::size_t kPreviewBytes = 60;

// Options run in order, so a later one overrides an earlier one for the same field; empty ones are
// skipped. `start` carries a caller's own defaults, which the options are applied on top of.
listOptions Apply(const std::vector<ListOption>& options, listOptions start = {}) {
  for (const ListOption& option : options) {
    if (option) option(start);
  }
  return start;
}

std::vector<SessionInfo> sessionInfosFromRecords(std::string_view dir,
                                                 std::vector<dao::SessionRecord> rows) {
  std::vector<SessionInfo> out;
  out.reserve(rows.size());
  for (dao::SessionRecord& r : rows) {
    SessionInfo info;
    info.CreatedAt = parseSessionTimestamp(r.Timestamp);
    info.ModTime = parseSessionTimestamp(r.LastActiveAt);
    // A row without a usable last-active time falls back to its creation time, so it is sorted by
    // that and not behind all the others.
    if (info.ModTime.IsZero()) info.ModTime = info.CreatedAt;
    // The path is computed from the id and creation time, not read from the row. briefDetails
    // later gets the id back out of it with sessionFileID, so the two must agree on the format.
    info.Path = virtualSessionFile(dir, r.ID, info.CreatedAt);
    info.Cwd = std::move(r.CWD);
    info.ChannelType = std::move(r.ChannelType);
    info.ChannelID = std::move(r.ChannelID);
    info.ParentSession = std::move(r.ParentSession).value_or("");
    info.ForkBoundarySeq = r.ForkBoundarySeq;
    info.SeedLength = r.SeedLength;
    info.ForkKind = std::move(r.ForkKind);
    info.ExpertID = std::move(r.ExpertID);
    out.push_back(std::move(info));
  }
  return out;
}

// Gives a preview only when the entry decodes and is a user message. Plain Content wins; if it is
// empty, the first non-empty text block is used. Anything else yields an empty preview, not an
// error.
std::string PreviewOf(std::string_view data) {
  Result<MessageEntry> entry = provider::DecodeJSON<MessageEntry>(data);
  if (!entry || entry->Message.Role != "user") return "";
  std::string text = entry->Message.Content;
  if (text.empty()) {
    for (const provider::ContentBlock& block : entry->Message.Contents) {
      if (block.Type == "text" && !block.Text.empty()) {
        text = block.Text;
        break;
      }
    }
  }
  return previewText(text);
}

std::vector<SessionDetail> briefDetails(std::vector<SessionInfo> infos) {
  std::vector<SessionDetail> details;
  details.reserve(infos.size());
  for (SessionInfo& info : infos) {
    SessionDetail d;
    // Moves the row's fields into the base part of the detail; the detail's own fields keep their
    // defaults until FillDetails.
    static_cast<SessionInfo&>(d) = std::move(info);
    d.ID = sessionFileID(d.Path);
    details.push_back(std::move(d));
  }
  // Newest first. The stable sort keeps sessions with equal times in the order the query returned
  // them.
  std::stable_sort(details.begin(), details.end(),
                   [](const auto& a, const auto& b) { return a.ModTime > b.ModTime; });
  return details;
}

Result<std::vector<SessionDetail>> buildSessionDetails(std::vector<SessionInfo> infos) {
  std::vector<SessionDetail> details = briefDetails(std::move(infos));
  QUARN_TRY(FillDetails(details));
  return details;
}

// The folder of the root database file. The virtual paths are built on it, and FillDetails later
// resolves the database from such a path.
std::string RootDBDir(std::string_view dir) { return Dir(dao::rootDBPath(dir)); }

}  // namespace

ListOption WithLimit(std::int64_t n) {
  return [n](listOptions& o) { o.limit = n; };
}
ListOption WithOffset(std::int64_t n) {
  return [n](listOptions& o) { o.offset = n; };
}
ListOption WithSearch(std::string_view text) {
  // Trims and copies the text when the option is made, since the caller's view may be gone by the
  // time the option is applied.
  return [text = std::string(TrimSpace(text))](listOptions& o) { o.search = text; };
}
ListOption WithMessagesOnly() {
  return [](listOptions& o) { o.messagesOnly = true; };
}

std::string previewText(std::string_view text) {
  // The limit counts bytes, not characters: 60 bytes are returned unchanged, while 61 are cut to
  // the limit and get three dots on top of it.
  if (text.size() <= kPreviewBytes) return std::string(text);
  return std::string(TruncateUTF8(text, kPreviewBytes)) + "...";
}

Result<std::vector<SessionInfo>> ListForDir(std::string_view cwd, std::string_view dir) {
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(dir));
  if (!database) return std::vector<SessionInfo>();
  dao::SessionDAO sessions(*database);
  auto rows = QUARN_TRY(sessions.ListForDir(Context::Background(), cwd));
  return sessionInfosFromRecords(RootDBDir(dir), std::move(rows));
}

Result<std::vector<SessionInfo>> ListAll(std::string_view dir,
                                         const std::vector<ListOption>& options) {
  const listOptions o = Apply(options);
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(dir));
  if (!database) return std::vector<SessionInfo>();
  dao::SessionDAO sessions(*database);
  auto rows = QUARN_TRY(
      sessions.List(Context::Background(), "", o.search, o.messagesOnly, o.limit, o.offset));
  return sessionInfosFromRecords(RootDBDir(dir), std::move(rows));
}

Result<std::vector<SessionDetail>> ListForDirDetailed(std::string_view cwd, std::string_view dir) {
  return buildSessionDetails(QUARN_TRY(ListForDir(cwd, dir)));
}

Result<SessionPage> ListPageBrief(std::string_view dir, const SessionListFilter& filter,
                                  std::int64_t offset, std::int64_t limit) {
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(dir));
  if (!database) return SessionPage{};
  dao::SessionDAO sessions(*database);
  // Asks for one row too many to learn whether another page exists without a count. With a limit
  // of 20, 21 rows set More and are cut back to 20; 20 rows or fewer leave it false.
  auto rows = QUARN_TRY(sessions.ListIn(Context::Background(), filter, limit + 1, offset));
  SessionPage page;
  page.More = static_cast<std::int64_t>(rows.size()) > limit;
  if (page.More) rows.resize(static_cast<std::size_t>(limit));
  // The sort covers this page only; which sessions are on it is decided by the query. Counts,
  // previews and names stay unfilled, and a caller that needs them passes the sessions to
  // FillDetails.
  page.Sessions = briefDetails(sessionInfosFromRecords(RootDBDir(dir), std::move(rows)));
  return page;
}

Result<std::int64_t> CountIn(std::string_view dir, const SessionListFilter& filter) {
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(dir));
  if (!database) return 0;
  dao::SessionDAO sessions(*database);
  return sessions.CountIn(Context::Background(), filter);
}

Result<std::optional<std::int64_t>> RowIn(std::string_view dir, const SessionListFilter& filter,
                                          std::string_view id) {
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(dir));
  // An empty optional is a success here: there is no row to point at, and nothing failed.
  if (!database) return std::optional<std::int64_t>();
  dao::SessionDAO sessions(*database);
  return sessions.RowOf(Context::Background(), filter, id);
}

Status FillDetails(std::span<SessionDetail> details) {
  // Must come before the next line, as front() on an empty span is undefined.
  if (details.empty()) return {};
  db::Database database = QUARN_TRY(dao::cachedDB(resolveDBPath(details.front().Path)));
  std::vector<std::string> ids;
  ids.reserve(details.size());
  for (const SessionDetail& d : details) ids.push_back(d.ID);
  dao::SessionDAO sessions(database);
  const dao::SessionDetailAggregates agg =
      QUARN_TRY(sessions.DetailAggregates(Context::Background(), ids));
  for (SessionDetail& d : details) {
    // The preview is looked up only for sessions that have a message count. A session missing from
    // the aggregates keeps the values it came with.
    if (auto it = agg.MessageCounts.find(d.ID); it != agg.MessageCounts.end()) {
      d.MessageCount = it->second;
      if (auto first = agg.FirstMessageData.find(d.ID); first != agg.FirstMessageData.end()) {
        if (!first->second.empty()) d.Preview = PreviewOf(first->second);
      }
    }
    if (auto title = agg.LatestTitleData.find(d.ID); title != agg.LatestTitleData.end()) {
      // A title that does not decode leaves the name as it was, so one bad entry does not fail the
      // whole listing.
      if (Result<SessionInfoEntry> info = provider::DecodeJSON<SessionInfoEntry>(title->second)) {
        d.Name = info->Name;
      }
    }
  }
  return {};
}

Result<std::vector<SessionDetail>> ListAllDetailed(std::string_view dir,
                                                   const std::vector<ListOption>& options) {
  return buildSessionDetails(QUARN_TRY(ListAll(dir, options)));
}

Result<std::int64_t> CountWithMessages(std::string_view dir,
                                       const std::vector<ListOption>& options) {
  listOptions start;
  // Set before the options are applied, so the count covers sessions with messages even when the
  // caller does not pass WithMessagesOnly.
  start.messagesOnly = true;
  const listOptions o = Apply(options, start);
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(dir));
  if (!database) return 0;
  dao::SessionDAO sessions(*database);
  // Limit and offset are not passed on: a caller can reuse the options of a page and still get the
  // total number of matches.
  return sessions.Count(Context::Background(), "", o.search, o.messagesOnly);
}

Result<std::int64_t> CountAll(std::string_view dir) {
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(dir));
  if (!database) return 0;
  dao::SessionDAO sessions(*database);
  return sessions.Count(Context::Background(), "", "", false);
}

}  // namespace quarn::session
