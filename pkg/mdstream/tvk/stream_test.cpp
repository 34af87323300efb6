#include "pkg/mdstream/tvk/stream.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quarn::mdstream::tvk
