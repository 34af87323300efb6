/*
 * Compares two texts line by line and packs the outcome into a FileDiff: changed line numbers, a
 * unified diff and both texts. BuildFileDiff splits the texts into views, LineChanges finds the
 * deleted and added line numbers, and FormatUnified turns those into hunks. Inputs above a size
 * limit skip the comparison and are reported as wholly replaced. FormatFileDiffSummary renders a
 * finished FileDiff as a short text.
 */
#include "internal/tools/file_diff.hpp"

#include <algorithm>
#include <cstdint>

#include "internal/util/sprintf.hpp"

namespace quarn::tools {
namespace {

// Limits old lines times new lines, and with it the time and memory of the table: 447 by 447 lines
// (199809) are compared, 448 by 448 (200704) are not.
constexpr uint64_t kMaxComparedPairs = 200000;
constexpr size_t kContextLines = 3;

// The views point into text, which must outlive them. One final newline ends the last line rather
// than opening another, so "a\nb\n" and "a\nb" both give two lines.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty text has no lines, whereas "\n" has one empty line. The check also guards back(), which
  // is undefined on an empty view.
  if (text.empty()) return lines;
  if (text.back() == '\n') text.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool TooLarge(size_t n, size_t m) { return uint64_t(n) * uint64_t(m) > kMaxComparedPairs; }

// The deleted and added line numbers (1-based) of a longest-common-subsequence comparison.
void LineChanges(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                 std::vector<int64_t>& deleted, std::vector<int64_t>& added) {
  const size_t n = a.size(), m = b.size();
  if (n == 0 && m == 0) return;
  // Here every old line counts as deleted and every new one as added, even where they are equal.
  if (TooLarge(n, m)) {
    for (size_t i = 1; i <= n; ++i) deleted.push_back(int64_t(i));
    for (size_t j = 1; j <= m; ++j) added.push_back(int64_t(j));
    return;
  }
  const size_t width = m + 1;
  // Cell (i, j) holds the length of the longest common subsequence of a from i on and b from j on.
  // The extra row and column stay 0 and stand for an exhausted side.
  std::vector<uint32_t> table((n + 1) * width, 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return table[i * width + j]; };
  // Runs from the end backwards because each cell reads its neighbours at i + 1 and j + 1.
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      ++i;
      ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      added.push_back(int64_t(++j));
    } else {
      deleted.push_back(int64_t(++i));
    }
  }
  while (i < n) deleted.push_back(int64_t(++i));
  while (j < m) added.push_back(int64_t(++j));
}

// One output line of the diff; text is a view into the compared input.
struct Record {
  char kind;  // ' ', '-' or '+'
  std::string_view text;
  int64_t old_line;  // 0 where the line does not exist on that side
  int64_t new_line;
};

std::string FormatUnified(std::string_view path, const std::vector<std::string_view>& a,
                          const std::vector<std::string_view>& b, bool truncated,
                          const std::vector<int64_t>& deleted, const std::vector<int64_t>& added) {
  std::string out = Sprintf("--- %s\n+++ %s\n", path.empty() ? "old" : path,
                            path.empty() ? "new" : path);
  if (truncated) {
    out += "@@ large file diff omitted @@\n";
    out += "-" + FormatLineRanges(deleted) + "\n";
    out += "+" + FormatLineRanges(added) + "\n";
    return out;
  }
  // Without changes the result is just the two header lines.
  if (deleted.empty() && added.empty()) return out;

  // Indexed by 1-based line number, so slot 0 stays unused.
  std::vector<bool> is_deleted(a.size() + 2, false), is_added(b.size() + 2, false);
  for (auto line : deleted) is_deleted[size_t(line)] = true;
  for (auto line : added) is_added[size_t(line)] = true;
  std::vector<Record> records;
  const int64_t n = int64_t(a.size()), m = int64_t(b.size());
  // o and p are the next old and new line. Deletions go out before additions, so a replaced line
  // shows as '-' and then '+'. Lines marked on neither side pair up one to one when the lists come
  // from LineChanges; the last two branches cover lists where they do not.
  int64_t o = 1, p = 1;
  while (o <= n || p <= m) {
    if (o <= n && is_deleted[size_t(o)]) {
      records.push_back({'-', a[size_t(o - 1)], o, 0});
      ++o;
    } else if (p <= m && is_added[size_t(p)]) {
      records.push_back({'+', b[size_t(p - 1)], 0, p});
      ++p;
    } else if (o <= n && p <= m) {
      records.push_back({' ', a[size_t(o - 1)], o, p});
      ++o;
      ++p;
    } else if (o <= n) {
      records.push_back({'-', a[size_t(o - 1)], o, 0});
      ++o;
    } else {
      records.push_back({'+', b[size_t(p - 1)], 0, p});
      ++p;
    }
  }

  std::vector<std::pair<size_t, size_t>> hunks;  // half-open record ranges
  for (size_t k = 0; k < records.size(); ++k) {
    if (records[k].kind == ' ') continue;
    // The index is unsigned, so subtracting near the top would wrap around to a huge value.
    size_t start = k >= kContextLines ? k - kContextLines : 0;
    size_t end = std::min(records.size(), k + kContextLines + 1);
    // Ranges that overlap or touch are merged. Changes at records 10 and 17 give [7,14) and a
    // start of 14, hence one hunk [7,21); with the second at 18 the start is 15 and a new hunk
    // opens.
    if (hunks.empty() || hunks.back().second < start) {
      hunks.emplace_back(start, end);
    } else {
      hunks.back().second = std::max(hunks.back().second, end);
    }
  }
  for (const auto& [start, end] : hunks) {
    int64_t old_start = 0, new_start = 0, old_count = 0, new_count = 0;
    for (size_t k = start; k < end; ++k) {
      if (records[k].old_line != 0) {
        if (old_start == 0) old_start = records[k].old_line;
        ++old_count;
      }
      if (records[k].new_line != 0) {
        if (new_start == 0) new_start = records[k].new_line;
        ++new_count;
      }
    }
    // A side without lines in the hunk has start 0, printed as 1: a new two-line file gives "@@
    // -1,0 +1,2 @@".
    out += Sprintf("@@ -%d,%d +%d,%d @@\n", old_start == 0 ? 1 : old_start, old_count,
                   new_start == 0 ? 1 : new_start, new_count);
    for (size_t k = start; k < end; ++k) {
      out += records[k].kind;
      out += records[k].text;
      out += '\n';
    }
  }
  return out;
}

}  // namespace

// Expects ascending numbers, as LineChanges produces them; {1, 2, 3, 7} becomes "1-3,7".
std::string FormatLineRanges(const std::vector<int64_t>& lines) {
  if (lines.empty()) return "none";
  std::string out;
  size_t i = 0;
  while (i < lines.size()) {
    size_t j = i;
    while (j + 1 < lines.size() && lines[j + 1] == lines[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += j == i ? Sprintf("%d", lines[i]) : Sprintf("%d-%d", lines[i], lines[j]);
    i = j + 1;
  }
  return out;
}

FileDiff BuildFileDiff(std::string_view path, const std::optional<std::string>& old_text,
                       const std::string& new_text) {
  // A missing old text is compared like an empty one; only OldText in the result keeps the two
  // apart.
  const std::string_view old_view = old_text ? std::string_view(*old_text) : std::string_view();
  auto a = SplitLines(old_view);
  auto b = SplitLines(new_text);
  FileDiff diff;
  diff.Path = std::string(path);
  LineChanges(a, b, diff.DeletedLines, diff.AddedLines);
  // Uses the same test on the same sizes as LineChanges, so the flag agrees with how the line
  // lists were made.
  diff.Truncated = TooLarge(a.size(), b.size());
  diff.Unified = FormatUnified(path, a, b, diff.Truncated, diff.DeletedLines, diff.AddedLines);
  diff.Added = int64_t(diff.AddedLines.size());
  diff.Deleted = int64_t(diff.DeletedLines.size());
  diff.OldText = old_text;
  diff.NewText = new_text;
  return diff;
}

std::string FormatFileDiffSummary(const FileDiff* diff) {
  // Matches the text that a diff without changes would give.
  if (!diff) return "Diff: +0 -0\n- lines: none\n+ lines: none";
  return Sprintf("Diff: +%d -%d%s\n- lines: %s\n+ lines: %s", diff->Added, diff->Deleted,
                 diff->Truncated ? " (large file; line ranges approximate)" : "",
                 FormatLineRanges(diff->DeletedLines), FormatLineRanges(diff->AddedLines));
}

}  // namespace quarn::tools
