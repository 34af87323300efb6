#include "pkg/mdstream/tvk/stream.hpp"

#include <gtest/gtest.h>

#include <random>

#include "pkg/mdstream/parser/node.hpp"

namespace quarn::mdstream::tvk {
namespace {

TEST(Stream, RendersTheWholeTextSoFar) {
  auto stream = NewStream(0);
  EXPECT_EQ(stream->Output(), "");
  stream->Update("");
  EXPECT_EQ(stream->Output(), "");
  stream->Update("a");
  stream->Update("ab");
  EXPECT_EQ(stream->Output(), "ab\n\n");
  // Width 0 means 80 columns, a null theme the built-in colours.
  stream->Update("---");
  EXPECT_EQ(stream->Output(), renderer::Render("---", 80));
}

TEST(Stream, HidesWhatHasOnlyBegun) {
  auto stream = NewStream(80);
  stream->Update("Here is **");
  EXPECT_EQ(stream->Output(), "Here is \33[1m\33[0m\n\n");
  EXPECT_EQ(renderer::Render("Here is **", 80), "Here is **\n\n");
  stream->Update("| a | b");
  EXPECT_EQ(stream->Output(), "\n\n");
  // Both entry points read TeX math as code.
  stream->Update("$x$");
  EXPECT_EQ(stream->Output(), "\33[91m$x$\33[0m\n\n");
  EXPECT_EQ(renderer::Render("$x$", 80), "\33[91m$x$\33[0m\n\n");
}

TEST(Stream, GrowingAnswerReRendersAtEveryStep) {
  // Every prefix of a mixed document renders, and the last one equals the one-shot form.
  const std::string text =
      "# Plan\n\nSome **bold** and `code`, then a table:\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n"
      "```cpp\nint x;\n```\n\n> quoted *words*\n\n- [x] one\n- two\n";
  auto stream = NewStream(40);
  std::string last;
  for (size_t n = 1; n <= text.size(); ++n) {
    stream->Update(text.substr(0, n));
    last = stream->Output();
    EXPECT_FALSE(last.empty()) << n;
  }
  EXPECT_EQ(last, renderer::Render(text, 40));
}

// What Output must equal: the whole text so far parsed and rendered at once.
std::string RenderWhole(std::string_view text, int width) {
  if (text.empty()) return {};
  auto document = parser::Parse(text, /*speculative=*/true, /*latex=*/true);
  return renderer::New(&renderer::DefaultTheme(), width).Render(*document);
}

// Feeds `text` to a stream in pieces of 1 to 12 bytes; every Output must be the whole
// rendering of the text so far.
void ExpectFollowsWhole(const std::string& text, int width, std::mt19937& rng) {
  auto stream = NewStream(width);
  size_t end = 0;
  while (end < text.size()) {
    end = std::min(text.size(), end + 1 + rng() % 12);
    std::string_view prefix = std::string_view(text).substr(0, end);
    stream->Update(prefix);
    ASSERT_EQ(stream->Output(), RenderWhole(prefix, width)) << "at " << end << " of:\n" << text;
  }
}

TEST(Stream, SettledBlocksRenderAsTheWholeText) {
  // Blocks chosen to reach past blank lines: fences with blank lines inside, display math
  // over a blank line, code spans and "\(" math left open across paragraphs, loose lists,
  // quotes, tables, indented code, prices, headings and prose at the margin.
  const std::vector<std::string> blocks = {
      "Plain prose with **bold** and `code`.\n\n",
      "# Heading\n\n",
      "```py\nx = 1\n\nAfter blank inside fence\n```\n\n",
      "~~~~\nA\n\nB ~~~\n~~~~\n\n",
      "$$\na + b\n\nStill math\n$$\n\n",
      "\\[\nx^2\n\nY\n\\]\n\n",
      "Costs $5 and $x^2$ here.\n\n",
      "Open \\( math\n\nClosed \\) now $y$.\n\n",
      "A stray ` tick\n\nThen $z$ and ` again.\n\n",
      "- one\n- two\n\n- three\n\nAfter list.\n\n",
      "1. first\n\n2. second\n\n",
      "> quoted\n\n> again\n\nLazy line\n\n",
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n",
      "    indented code\n\n    more code\n\n",
      "Setext title\n===\n\n",
      "***\n\n",
      "\u00e9t\u00e9 unicode start *em*\n\n",
      "Para without blank after\n",
      "Trailing **open",
  };
  // --gtest_random_seed explores other documents; the default is fixed.
  std::mt19937 rng(GTEST_FLAG_GET(random_seed) + 7);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    int count = 2 + static_cast<int>(rng() % 8);
    for (int i = 0; i < count; ++i) text += blocks[rng() % blocks.size()];
    ExpectFollowsWhole(text, 60, rng);
    if (HasFailure()) return;
  }
}

TEST(Stream, LooksSettledButIsNot) {
  const char* texts[] = {
      // A tab-only line is not blank to a list: the next line at the margin continues it.
      "Intro.\n\n+ item\n\t\nlazy continuation\n\nAfter.\n",
      // A private-use character changes how the whole run of prose is rewritten.
      "`$a$` is code.\n\nSecond paragraph.\n\nThird with \uE000 late and `$b$`.\n\nEnd.\n",
      // Display math opened at the margin after text that only looked like a closer.
      "Open $$\n\n$$\nx\n\nStill math\n$$\n\nAfter.\n",
      // Invalid UTF-8 inside display math and beside its delimiters: bytes, not characters,
      // decide where the math ends.
      "$$\n\xff\n$$\n\nProse $$ and more\n\n$$\nb\n$$\n\nAfter.\n",
      "$$ a \xc3 $$\n\nNext $$\n\nx $$\n",
      "\\[\n\xe2\x82\n\\]\n\nText \\( y \xff \\) and \\[\n\nz\n\\]\n",
  };
  std::mt19937 rng(11);
  for (const char* text : texts) {
    ExpectFollowsWhole(text, 50, rng);
    if (HasFailure()) return;
  }
}

TEST(Stream, ATextThatDoesNotExtendTheLastStartsOver) {
  auto stream = NewStream(40);
  const std::string first = "Alpha one.\n\nBeta two.\n\nGamma";
  stream->Update(first);
  EXPECT_EQ(stream->Output(), RenderWhole(first, 40));
  for (std::string next : {std::string("Alpha one.\n\nBeta"), std::string("Other.\n\nText"),
                           std::string("Alpha one.\n\nBeta two.\n\nGamma ray.\n\nDelta")}) {
    stream->Update(next);
    EXPECT_EQ(stream->Output(), RenderWhole(next, 40)) << next;
  }
}

}  // namespace
}  // namespace quarn::mdstream::tvk
