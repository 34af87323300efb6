// The text of the transcript's entries: appended once, never changed until the transcript is
// reset, read by index.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace quarn::tui::app {

/// Append-only list of texts kept in a few large blocks rather than one heap string each: a
/// long session puts thousands of history lines here, and a string per line costs its header,
/// its allocation's overhead and the vector's growth on top of the text. Views returned stay
/// valid until clear(). Not thread-safe: the update thread owns it.
class TranscriptLines {
 public:
  using const_iterator = std::vector<std::string_view>::const_iterator;

  /// Appends a copy of `text` as the next entry.
  void push_back(std::string_view text);
  /// Appends an empty entry (a placeholder whose text lives elsewhere).
  void emplace_back() { lines_.emplace_back(); }

  std::size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  std::string_view operator[](std::size_t index) const { return lines_[index]; }
  std::string_view back() const { return lines_.back(); }
  const_iterator begin() const { return lines_.begin(); }
  const_iterator end() const { return lines_.end(); }

  /// Drops every entry and the blocks that held them.
  void clear();

 private:
  std::vector<std::string_view> lines_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;       // the unused tail of the newest shared block
  std::size_t free_size_ = 0;  // its length
};

}  // namespace quarn::tui::app
