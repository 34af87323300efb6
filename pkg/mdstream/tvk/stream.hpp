// A growing answer rendered for the terminal at any moment.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/mdstream/renderer/renderer.hpp"

namespace quarn::mdstream::tvk {

/// Holds the whole text so far and renders it, hiding an unfinished emphasis marker or table
/// at its end. Blocks that nothing later can change (a blank line, then a line that can only
/// begin a new block, with no fence, math or code span left open before it) are rendered
/// once and kept, so each Output costs the unsettled tail, not the whole answer. The output
/// is always that of rendering the whole text at once. One thread at a time.
class Stream {
 public:
  /// Replaces the text: callers pass the whole text so far each time. A text that does not
  /// extend the settled part starts over.
  void Update(std::string_view text);
  /// The rendering of the whole text so far, valid until the next call.
  const std::string& Output();

 private:
  friend std::unique_ptr<Stream> NewStream(int width, const renderer::Theme* theme);
  Stream(int width, const renderer::Theme& theme)
      : width_(width), theme_(&theme), renderer_(renderer::New(&theme, width)) {}

  /// What an unsettled span leaves open, read line by line from the last settled point.
  struct OpenSpans {
    char fence = 0;  // as the block parser reads fences
    size_t fence_len = 0;
    char math_fence = 0;  // as the math rewriting reads them: not inside lists
    size_t math_fence_len = 0;
    bool in_list = false;
    size_t backticks = 0;  // an open code span's run length
    bool display_dollars = false;
    bool display_brackets = false;
    bool inline_parens = false;
    bool tangled = false;
    bool previous_blank = false;
    bool Closed() const {
      return fence == 0 && math_fence == 0 && backticks == 0 && !display_dollars &&
             !display_brackets && !inline_parens && !tangled;
    }
  };
  void scanLine(std::string_view line);
  void settle();
  void reset();

  int width_;
  const renderer::Theme* theme_;
  renderer::Renderer renderer_;
  std::string builder_;
  size_t settled_ = 0;         // bytes of builder_ rendered once, at the start of output_
  size_t settled_output_ = 0;  // bytes of output_ they became
  std::string output_;
  size_t scanned_ = 0;  // a line start at or after settled_
  bool whole_ = false;  // nothing settles: the text is rendered whole each time
  OpenSpans open_;
};

/// A stream at `width` columns (0 or less: 80) with `theme` (null: the built-in theme).
std::unique_ptr<Stream> NewStream(int width, const renderer::Theme* theme = nullptr);

}  // namespace quarn::mdstream::tvk
