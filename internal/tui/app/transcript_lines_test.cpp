#include "internal/tui/app/transcript_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::tui::app {
namespace {

// Entries of every size, enough of them to fill several blocks: each reads back as appended,
// including the early ones once later blocks were added.
TEST(TranscriptLinesTest, EntriesReadBackAcrossBlocks) {
  TranscriptLines lines;
  std::vector<std::string> want;
  // A placeholder, a short line, one that often ends near a block's edge, one longer than a
  // block, and one with a NUL byte.
  auto text_of = [](int i) -> std::string {
    const std::string texts[] = {
        "", "line " + std::to_string(i), std::string(900, static_cast<char>('a' + i % 26)),
        std::string(20000, 'z') + std::to_string(i), std::string(1, '\0') + "nul inside"};
    return texts[i % 5];
  };
  for (int i = 0; i < 400; ++i) {
    const std::string text = text_of(i);
    if (i % 7 == 0) {
      lines.emplace_back();
      want.emplace_back();
    }
    lines.push_back(text);
    want.push_back(text);
  }
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << "entry " << i;
  EXPECT_EQ(lines.back(), want.back());
  std::size_t n = 0;
  for (std::string_view line : lines) EXPECT_EQ(line, want[n++]);
  EXPECT_EQ(n, want.size());
}

TEST(TranscriptLinesTest, ClearStartsOver) {
  TranscriptLines lines;
  lines.push_back("before");
  lines.clear();
  EXPECT_TRUE(lines.empty());
  lines.push_back("after");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "after");
}

}  // namespace
}  // namespace quarn::tui::app
