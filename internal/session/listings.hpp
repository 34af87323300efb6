// The read side of the session catalogue: the sessions of one sessions database (all, or
// those of one work directory), with message counts, previews and titles in the detailed
// form, and counts. Readers never create a database: without sessions.db every listing is
// empty and every count 0.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dao/session_list_filter.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

/// One listed session.
struct SessionInfo {
  std::string Path;  // its handle path
  Time ModTime;      // newest entry time, else CreatedAt
  Time CreatedAt;    // the zero time when unreadable
  std::string Name;  // the title; detailed listings only
  std::string Cwd;
  std::string ChannelType;
  std::string ChannelID;
  std::string ParentSession;
  std::int64_t ForkBoundarySeq = 0;
  std::int64_t SeedLength = 0;
  std::string ForkKind;
  std::string ExpertID;
};

struct SessionDetail : SessionInfo {
  std::string ID;
  std::int64_t MessageCount = 0;
  std::string Preview;  // the first message when it is the user's, cut at 60 bytes
};

struct listOptions {
  std::int64_t limit = 0;   // <= 0: none
  std::int64_t offset = 0;  // <= 0: none
  bool messagesOnly = false;
  std::string search;  // empty: none
};
using ListOption = std::function<void(listOptions&)>;
ListOption WithLimit(std::int64_t n);
ListOption WithOffset(std::int64_t n);
/// The text trimmed of surrounding white space; "%" and "_" in it are wildcards.
ListOption WithSearch(std::string_view text);
ListOption WithMessagesOnly();

/// Sessions whose work directory is exactly `cwd` (every session for an empty one), newest
/// activity first. An empty `dir` is the default sessions folder, here and below.
[[nodiscard]] Result<std::vector<SessionInfo>> ListForDir(std::string_view cwd,
                                                          std::string_view dir);
[[nodiscard]] Result<std::vector<SessionInfo>> ListAll(std::string_view dir,
                                                       const std::vector<ListOption>& options = {});
[[nodiscard]] Result<std::vector<SessionDetail>> ListForDirDetailed(std::string_view cwd,
                                                                    std::string_view dir);
[[nodiscard]] Result<std::vector<SessionDetail>> ListAllDetailed(
    std::string_view dir, const std::vector<ListOption>& options = {});
/// Fills the message counts, previews and titles of `details` (rows of a brief listing of
/// one database) with three statements over their ids.
[[nodiscard]] Status FillDetails(std::span<SessionDetail> details);

/// One page of the brief listing: rows [offset, offset + limit) in the detailed listings'
/// order of the sessions a filter keeps.
struct SessionPage {
  std::vector<SessionDetail> Sessions;
  bool More = false;  // rows follow the page
};
using SessionListFilter = dao::SessionListFilter;
/// Reads only the page's rows (and one more, to tell whether others follow), whatever the
/// number of sessions; `limit` must be positive. No database: an empty page.
[[nodiscard]] Result<SessionPage> ListPageBrief(std::string_view dir,
                                                const SessionListFilter& filter,
                                                std::int64_t offset, std::int64_t limit);
/// How many sessions ListPageBrief pages through.
[[nodiscard]] Result<std::int64_t> CountIn(std::string_view dir, const SessionListFilter& filter);
/// The row of session `id` in ListPageBrief's order; none when the filter does not keep it.
[[nodiscard]] Result<std::optional<std::int64_t>> RowIn(std::string_view dir,
                                                        const SessionListFilter& filter,
                                                        std::string_view id);
/// Sessions with at least one message that match the search; limit and offset ignored.
[[nodiscard]] Result<std::int64_t> CountWithMessages(std::string_view dir,
                                                     const std::vector<ListOption>& options = {});
[[nodiscard]] Result<std::int64_t> CountAll(std::string_view dir);

/// The preview of a first user message's text: whole up to 60 bytes, else cut at the last
/// character boundary at or before byte 60 and followed by "...".
std::string previewText(std::string_view text);

}  // namespace quarn::session
