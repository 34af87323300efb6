// Tab-aligned columns for the auxiliary commands' reports: cells end with a tab, and the
// cells of one column across consecutive lines are padded to the widest of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::cli {

/// Collects text and lays it out on Flush. A cell is the text before a tab; the text after
/// the last tab of a line is written as it is. A column block runs over consecutive lines
/// that all have a cell in that column, so a line without tabs ends every block. Widths
/// count characters (code points). Not thread-safe.
class TabWriter {
 public:
  /// `min_width` is the least width of a column, `padding` the spaces added to the widest
  /// cell.
  explicit TabWriter(std::size_t min_width = 0, std::size_t padding = 2)
      : min_width_(min_width), padding_(padding) {}

  void Write(std::string_view text) { pending_.append(text); }
  /// The laid-out text of everything written so far; the writer is empty afterwards.
  std::string Flush();

 private:
  using Line = std::vector<std::string>;
  void Format(std::string& out, std::size_t line0, std::size_t line1,
              std::vector<std::size_t>& widths) const;
  void WriteLines(std::string& out, std::size_t line0, std::size_t line1,
                  const std::vector<std::size_t>& widths) const;

  std::size_t min_width_;
  std::size_t padding_;
  std::string pending_;
  std::vector<Line> lines_;
  std::vector<bool> ended_;  // whether each line ended with a line feed
};

}  // namespace quarn::cli
