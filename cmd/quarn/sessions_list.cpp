/*
 * Reads recent sessions and prints them as an aligned table followed by a hint. listRecentSessions
 * finds the session directory through the settings, pages through brief rows, keeps those that
 * match the filter, fills in their details and hands them to printSessionList. The printing, path
 * and text helpers work only on their arguments, so they can run without a database.
 */
#include "cmd/quarn/sessions_list.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "cmd/quarn/aux_commands_table.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::cli {
namespace {

constexpr std::int64_t kDefaultListLimit = 20;

// Changes ASCII letters only, so the bytes of UTF-8 sequences stay intact and the locale has no
// influence.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Status listRecentSessions(std::ostream& out, std::int64_t limit, std::string_view cwd_filter) {
  auto loaded = config::LoadSettingsWithMeta();
  if (!loaded) return Fail(Wrap(loaded.error(), "load settings"));
  const std::string dir = loaded->settings.GetSessionDir();
  if (limit <= 0) limit = kDefaultListLimit;
  const std::string_view filter = TrimSpace(cwd_filter);
  // With a filter the directory's own sessions are picked first and the limit applies to
  // them, so older sessions of a quiet directory still show. The listing is read a chunk
  // at a time until enough match, and only the kept rows get their details.
  const std::int64_t chunk = filter.empty() ? limit : std::max<std::int64_t>(limit, 200);
  std::vector<session::SessionDetail> rows;
  // With a filter and a limit of 20, pages of 200 are read at offsets 0, 200, 400 and so on.
  // Without one, the page size is the limit itself.
  for (std::int64_t offset = 0;; offset += chunk) {
    auto page = session::ListPageBrief(dir, {.messages_only = true}, offset, chunk);
    if (!page) return Fail(Wrap(page.error(), "list sessions"));
    for (auto& detail : page->Sessions) {
      if (!filter.empty() && !sessionPathsMatch(detail.Cwd, filter)) continue;
      rows.push_back(std::move(detail));
      // Leaves only the inner loop; the check after it ends the paging.
      if (static_cast<std::int64_t>(rows.size()) >= limit) break;
    }
    // The More test ends the search when fewer sessions match than the limit asks for.
    if (!page->More || static_cast<std::int64_t>(rows.size()) >= limit) break;
  }
  if (Status filled = session::FillDetails(rows); !filled) {
    return Fail(Wrap(filled.error(), "list sessions"));
  }
  std::error_code ec;
  // The error_code overload reports a failure, such as a deleted working directory, instead of
  // throwing. The table is then printed with an empty `here`.
  const std::string here = std::filesystem::current_path(ec).string();
  return printSessionList(out, rows, ec ? std::string() : here);
}

// "/home/u/proj" with tail "proj" leaves "/home/u/", which ends in a slash: true. "/home/u/myproj"
// leaves "/home/u/my": false. Equal paths leave nothing and give false, so the caller tests
// equality itself.
bool hasPathBoundary(std::string_view path, std::string_view tail) {
  if (tail.empty() || !path.ends_with(tail)) return false;
  std::string_view before = path.substr(0, path.size() - tail.size());
  return !before.empty() && before.ends_with('/');
}

// Letter case is ignored only when whole paths are compared; the tail comparison is exact. Either
// side may be the shorter one. Blank input matches nothing.
bool sessionPathsMatch(std::string_view session_dir, std::string_view filter) {
  std::string_view a = TrimSpace(session_dir), b = TrimSpace(filter);
  if (a.empty() || b.empty()) return false;
  std::string ca = CleanPath(a), cb = CleanPath(b);
  if (Lower(ca) == Lower(cb)) return true;
  return hasPathBoundary(ca, cb) || hasPathBoundary(cb, ca);
}

std::string formatSessionListTime(const Time& t) {
  if (t.IsZero()) return "-";
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

std::string oneLine(std::string_view text, int max_bytes) {
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  // A limit of 0 or less means no cut, though line breaks are still replaced.
  if (max_bytes <= 0 || static_cast<std::size_t>(max_bytes) >= flat.size()) return flat;
  // The byte cut may split a character, so bytes are dropped until the rest is valid UTF-8. The
  // ellipsis comes on top of `max_bytes`.
  std::string cut = flat.substr(0, static_cast<std::size_t>(max_bytes));
  while (!cut.empty() && !IsValidUTF8(cut)) cut.pop_back();
  return cut + "…";
}

Status printSessionList(std::ostream& out, const std::vector<session::SessionDetail>& sessions,
                        std::string_view here) {
  TabWriter table(0, 2);
  table.Write("SESSION ID\tLAST USED\tMSGS\tWORKDIR\tTITLE\n");
  if (sessions.empty()) {
    table.Write("  No sessions with messages yet.\n");
    out << table.Flush();
    if (!out) return Fail("write session list: output failed");
    out << "\nRun one with: quarn --session <id>\n";
    return Ok();
  }
  for (const auto& s : sessions) {
    // A name of blanks counts as missing, and so does a blank preview.
    std::string title(TrimSpace(s.Name));
    if (title.empty()) title = std::string(TrimSpace(s.Preview));
    if (title.empty()) title = "(no title)";
    std::string cwd = TrimSpace(s.Cwd).empty() ? std::string("-") : s.Cwd;
    table.Write(Sprintf("%s\t%s\t%d\t%s\t%s\n", s.ID, formatSessionListTime(s.ModTime),
                        s.MessageCount, cwd, oneLine(title, 60)));
  }
  out << table.Flush();
  if (!out) return Fail("write session list: output failed");
  // One session from another directory is enough to switch the hint for the whole list.
  const bool elsewhere =
      !here.empty() && std::any_of(sessions.begin(), sessions.end(), [&](const auto& s) {
        return CleanPath(TrimSpace(s.Cwd)) != CleanPath(here);
      });
  if (elsewhere) {
    out << "\nOpen one from its WORKDIR: cd <WORKDIR> && quarn --session <id>\n";
  } else {
    out << "\nContinue one with: quarn --continue   Open one with: quarn --session <id>\n";
  }
  return Ok();
}

}  // namespace quarn::cli
