#include "internal/tui/app/transcript_lines.hpp"

#include <cstring>

namespace quarn::tui::app {

namespace {

// About a page with the allocator's header: blocks this size fit the holes that freed pages of
// the session's load leave in the heap, where larger ones would take fresh pages beside them.
constexpr std::size_t kBlockSize = 4096 - 32;

}  // namespace

void TranscriptLines::push_back(std::string_view text) {
  if (text.empty()) {
    lines_.emplace_back();
    return;
  }
  char* at;
  if (text.size() > kBlockSize / 4) {
    // A long entry gets a block of its own, so the shared block's tail is not wasted on it.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    at = blocks_.back().get();
  } else {
    if (text.size() > free_size_) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
      free_ = blocks_.back().get();
      free_size_ = kBlockSize;
    }
    at = free_;
    free_ += text.size();
    free_size_ -= text.size();
  }
  std::memcpy(at, text.data(), text.size());
  lines_.emplace_back(at, text.size());
}

void TranscriptLines::clear() {
  std::vector<std::string_view>().swap(lines_);
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  free_ = nullptr;
  free_size_ = 0;
}

}  // namespace quarn::tui::app
