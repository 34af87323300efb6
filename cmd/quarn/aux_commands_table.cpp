/*
 * Splits the collected text into lines and cells, then aligns it by recursion over columns. Flush
 * does the splitting, Format finds a run of lines that share a column and measures it before
 * descending to the next one, and WriteLines pads with the widths gathered on the way down. ended_
 * runs parallel to lines_, so an unfinished last line gets no line feed.
 */
#include "cmd/quarn/aux_commands_table.hpp"

#include "internal/util/utf8.hpp"

namespace quarn::cli {

std::string TabWriter::Flush() {
  lines_.clear();
  ended_.clear();
  Line line;
  std::string cell;
  for (char c : pending_) {
    if (c == '\t') {
      line.push_back(std::move(cell));
      cell.clear();
    } else if (c == '\n') {
      line.push_back(std::move(cell));
      cell.clear();
      lines_.push_back(std::move(line));
      ended_.push_back(true);
      line.clear();
    } else {
      cell.push_back(c);
    }
  }
  if (!cell.empty() || !line.empty()) {
    line.push_back(std::move(cell));
    lines_.push_back(std::move(line));
    ended_.push_back(false);
  }
  pending_.clear();
  std::string out;
  std::vector<std::size_t> widths;
  Format(out, 0, lines_.size(), widths);
  return out;
}

// widths has one entry for each enclosing column, so its size is the column now handled. With no
// minimum width and padding 2, the rows (a, bb) and (ccc, d) give column 0 the width 3 + 2 = 5: a
// is followed by four spaces, ccc by two.
void TabWriter::Format(std::string& out, std::size_t line0, std::size_t line1,
                       std::vector<std::size_t>& widths) const {
  const std::size_t column = widths.size();
  for (std::size_t at = line0; at < line1; ++at) {
    if (column + 1 >= lines_[at].size()) continue;
    // This line has a cell in `column`: it starts a block of that column.
    WriteLines(out, line0, at, widths);
    line0 = at;
    std::size_t width = min_width_;
    for (; at < line1; ++at) {
      if (column + 1 >= lines_[at].size()) break;
      std::size_t w = RuneCount(lines_[at][column]) + padding_;
      if (w > width) width = w;
    }
    widths.push_back(width);
    Format(out, line0, at, widths);
    widths.pop_back();
    line0 = at;
    // The line at `at` (if any) has no cell in this column: the loop's step passes it.
  }
  WriteLines(out, line0, line1, widths);
}

void TabWriter::WriteLines(std::string& out, std::size_t line0, std::size_t line1,
                           const std::vector<std::size_t>& widths) const {
  for (std::size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (std::size_t j = 0; j < line.size(); ++j) {
      out += line[j];
      if (j < widths.size() && j + 1 < line.size()) {
        std::size_t w = RuneCount(line[j]);
        if (widths[j] > w) out.append(widths[j] - w, ' ');
      }
    }
    if (ended_[i]) out.push_back('\n');
  }
}

}  // namespace quarn::cli
