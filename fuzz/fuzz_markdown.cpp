// Streaming Markdown: the answer arrives in pieces cut where the input says, each prefix
// is rendered, and the last rendering equals rendering the whole text at once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "pkg/mdstream/parser/node.hpp"
#include "pkg/mdstream/renderer/renderer.hpp"
#include "pkg/mdstream/tvk/stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the width, the second how many cuts; the cuts use later bytes.
  const int width = 1 + data[0] % 120;
  const size_t cuts = data[1] % 16;
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<size_t> ends;
  for (size_t i = 0; i < cuts && i < text.size(); ++i) {
    ends.push_back(static_cast<unsigned char>(text[i]) * text.size() / 256);
  }
  std::sort(ends.begin(), ends.end());
  auto stream = quarn::mdstream::tvk::NewStream(width);
  for (size_t end : ends) {
    stream->Update(text.substr(0, end));
    (void)stream->Output();
  }
  stream->Update(text);
  const std::string& last = stream->Output();
  // The stream renders its settled blocks once; the result must be the whole-text rendering.
  using namespace quarn::mdstream;
  if (!text.empty()) {
    auto document = parser::Parse(text, /*speculative=*/true, /*latex=*/true);
    if (last != renderer::New(&renderer::DefaultTheme(), width).Render(*document)) std::abort();
  }
  (void)renderer::Render(text, width);
  return 0;
}
