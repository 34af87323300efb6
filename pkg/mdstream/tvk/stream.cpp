#include "pkg/mdstream/tvk/stream.hpp"

namespace quarn::mdstream::tvk {

std::unique_ptr<Stream> NewStream(int width, const renderer::Theme* theme) {
  return std::unique_ptr<Stream>(
      new Stream(width <= 0 ? 80 : width, theme != nullptr ? *theme : renderer::DefaultTheme()));
}

std::string Stream::Output() {
  if (builder_.empty()) return {};
  auto document = parser::Parse(builder_, /*speculative=*/true, /*latex=*/true);
  return renderer_.Render(*document);
}

}  // namespace quarn::mdstream::tvk
