// A growing answer rendered for the terminal at any moment.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/mdstream/renderer/renderer.hpp"

namespace quarn::mdstream::tvk {

/// Holds the whole text so far; each Output re-parses and re-renders all of it, hiding an
/// unfinished emphasis marker or table at its end. One thread at a time.
class Stream {
 public:
  /// Replaces the text: callers pass the whole text so far each time.
  void Update(std::string_view text) { builder_.assign(text); }
  std::string Output();

 private:
  friend std::unique_ptr<Stream> NewStream(int width, const renderer::Theme* theme);
  Stream(int width, const renderer::Theme& theme)
      : width_(width), theme_(&theme), renderer_(renderer::New(&theme, width)) {}

  int width_;
  const renderer::Theme* theme_;
  renderer::Renderer renderer_;
  std::string builder_;
};

/// A stream at `width` columns (0 or less: 80) with `theme` (null: the built-in theme).
std::unique_ptr<Stream> NewStream(int width, const renderer::Theme* theme = nullptr);

}  // namespace quarn::mdstream::tvk
