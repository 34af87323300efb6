// Answers built to exhaust the stack or the heap: each is parsed and rendered whole and
// streamed in pieces, within a stated memory bound, and keeps its text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pkg/mdstream/parser/node.hpp"
#include "pkg/mdstream/renderer/renderer.hpp"
#include "pkg/mdstream/tvk/stream.hpp"
#include "testsupport/heap_peak.hpp"

namespace quarn::mdstream {
namespace {

std::string Times(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Depth of the tree and the longest ID in it, walked without recursion.
struct Shape {
  int depth = 0;
  size_t longest_id = 0;
  size_t nodes = 0;
};
Shape Measure(parser::Node& root) {
  Shape shape;
  std::vector<std::pair<parser::Node*, int>> pending{{&root, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    ++shape.nodes;
    shape.depth = std::max(shape.depth, depth);
    shape.longest_id = std::max(shape.longest_id, node->ID.size());
    for (auto& child : node->Children) pending.push_back({child.get(), depth + 1});
  }
  return shape;
}

size_t Count(std::string_view text, std::string_view piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) {
    ++n;
  }
  return n;
}

TEST(HostileMarkdown, BoundedDepthAndMemory) {
  struct Case {
    std::string name;
    std::string text;
    std::string_view kept;  // text that must still be shown
    // The bound: heap held at once per byte of input. Measured today up to about 300 (a
    // node per marker); before the bounds 28,000 quotes held 35,000 per byte.
    size_t heap_per_byte;
  };
  const Case cases[] = {
      {"20000 nested quotes", Times(">", 20000) + " x", "x", 1024},
      {"28000 nested quotes", Times(">", 28000) + " x", "x", 1024},
      {"nested quotes on many lines", Times(Times("> ", 100) + "q\n", 200), "q", 1024},
      {"brackets around x", Times("[", 16384) + "x" + Times("]", 16384), "x", 1024},
      {"nested links", Times("[", 8000) + "x" + Times("](u)", 8000), "x", 1024},
      {"nested emphasis", Times("**a *", 4000) + "x", "x", 1024},
      {"nested strikethrough", Times("~~a ", 8000) + "x" + Times("~~", 8000), "x", 1024},
      {"open backtick runs", Times("`", 20000) + "x", "x", 1024},
      {"open angles", Times("<", 30000) + ">", ">", 1024},
      {"openers without closers", Times(" _a", 10000) + Times(" **a", 5000), "a", 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t bound = c.heap_per_byte * c.text.size();
    size_t peak = testsupport::PeakHeapDuring([&] {
      auto document = parser::Parse(c.text, /*speculative=*/false, /*latex=*/true);
      Shape shape = Measure(*document);
      // Quotes, then a paragraph, then nested inline nodes: each part capped.
      EXPECT_LE(shape.depth, 2 * parser::kMaxNestingDepth + 4);
      EXPECT_LE(shape.longest_id, static_cast<size_t>(8 * (2 * parser::kMaxNestingDepth + 4)));
      EXPECT_LE(shape.nodes, 2 * c.text.size() + 8);
      std::string out = renderer::New(nullptr, 80).Render(*document);
      EXPECT_NE(out.find(c.kept), std::string::npos);
    });
    EXPECT_LE(peak, bound) << "peak heap " << peak << " bytes";
  }
}

TEST(HostileMarkdown, DeepQuoteKeepsItsTextInTheInnermostQuote) {
  std::string text = Times(">", 20000) + " x";
  auto document = parser::Parse(text, false, false);
  const parser::Node* node = document.get();
  int quotes = 0;
  while (node->Children.size() == 1 && node->Children[0]->Type == parser::NodeBlockquote) {
    node = node->Children[0].get();
    ++quotes;
  }
  EXPECT_EQ(quotes, parser::kMaxNestingDepth);
  ASSERT_EQ(node->Children.size(), 1u);
  EXPECT_EQ(node->Children[0]->Type, parser::NodeParagraph);
  EXPECT_EQ(node->Children[0]->TextContent(),
            Times(">", 20000 - parser::kMaxNestingDepth) + " x\n");
  // Each rendered line carries one bar per allowed level.
  std::string out = renderer::Render(text, 80);
  std::string first_line = out.substr(0, out.find('\n'));
  EXPECT_EQ(Count(first_line, "│"), static_cast<size_t>(parser::kMaxNestingDepth));
}

TEST(HostileMarkdown, StreamedInPiecesEndsAsRenderedWhole) {
  std::string text = Times(">", 20000) + " x\n\n" + Times("[", 2000) + "y" + Times("]", 2000);
  auto stream = tvk::NewStream(80);
  for (size_t end = 0; end < text.size(); end += 997) {
    stream->Update(std::string_view(text).substr(0, end));
    EXPECT_FALSE(stream->Output().empty() && end > 0);
  }
  stream->Update(text);
  EXPECT_EQ(stream->Output(), renderer::Render(text, 80));
}

}  // namespace
}  // namespace quarn::mdstream
