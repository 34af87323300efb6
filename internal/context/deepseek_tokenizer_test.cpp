#include "internal/context/deepseek_tokenizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/util/files.hpp"
#include "testsupport/fixture_paths.hpp"

namespace quarn::context {
namespace {

using ::testing::ElementsAre;

// Expected counts were computed once, by hand, with the JavaScript package that publishes the
// vocabulary: its own BPE model counted the pieces produced by the same pre-tokenisation
// rules. Where the package's full encoder differs (it splits white space before a word with a
// look-ahead, and isolates runs of digits and ideographs in separate passes) the value it
// gives is noted.
TEST(DeepSeekTokenCount, MatchesIndependentCounts) {
  struct Case {
    std::string text;
    int64_t tokens;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"Hello, world!", 4},
      {"12345", 2},
      {"The quick brown fox jumps over the lazy dog.", 10},
      {"3.14159 and 1,000,000", 11},
      {"https://example.com/path?q=1&r=2", 14},
      {"  two spaces", 3},
      {"line1\r\n\r\nline2\n", 9},
      // Chinese and Japanese.
      {"你好，世界！", 4},
      {"我们今天去公园散步。", 5},
      {"こんにちは世界", 6},
      {"abc中文", 2},
      {" 中文", 2},
      // Emoji and other symbols (the package's encoder gives 13 for the second).
      {"😀", 2},
      {"I ❤️ emoji 👩‍💻🚀", 12},
      {"Ω≈ç√∫", 5},
      // Letters with marks, precomposed and combining.
      {"naïve café", 3},
      {"e\u0301t\u00e9", 4},
      // Code.
      {"def add(a, b):\n    return a + b\n", 12},
      {"for (int i = 0; i < n; ++i) {\n\tsum += v[i];\n}\n", 22},
      // Added tokens count one each and split the text around them.
      {"<｜end▁of▁sentence｜>", 1},
      {"<｜place▁holder▁no▁12｜>", 1},
      {"before<｜User｜>after<｜Assistant｜>", 4},
      {"<｜tool▁calls▁begin｜><｜tool▁call▁begin｜>x", 3},
      // Control characters: one before a letter joins it; alone, the segment is one piece.
      {"x\x01y", 3},
      {"\x01", 1},
  };
  ASSERT_TRUE(DeepSeekTokenizerAvailable());
  for (const Case& c : cases) {
    EXPECT_EQ(deepSeekTokenCount(c.text), c.tokens) << "text: " << c.text;
  }
}

TEST(DeepSeekTokenCount, MixedDocumentMatchesIndependentCount) {
  auto text = ReadFile((testsupport::AreaSourceDir() / "testdata/mixed.txt").string());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(deepSeekTokenCount(*text), 424);
}

TEST(DeepSeekTokenCount, SameCountsFromManyThreads) {
  const std::string text = "for (int i = 0; i < n; ++i) {\n\tsum += v[i];\n} 你好，世界！";
  const int64_t want = deepSeekTokenCount(text);
  std::vector<int64_t> got(8);
  {
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] {
        int64_t sum = 0;
        for (int i = 0; i < 50; ++i) sum += deepSeekTokenCount(text);
        got[t] = sum;
      });
    }
  }
  for (int64_t sum : got) EXPECT_EQ(sum, want * 50);
}

TEST(DeepSeekPretokenize, SplitsByTheOrderedAlternatives) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(deepSeekPretokenize("Hello, world!"), (Pieces{"Hello", ",", " world", "!"}));
  EXPECT_EQ(deepSeekPretokenize("12345"), (Pieces{"123", "45"}));
  // Numbers win over letters; ideographs and kana form their own runs after punctuation.
  EXPECT_EQ(deepSeekPretokenize("1abc"), (Pieces{"1", "abc"}));
  EXPECT_EQ(deepSeekPretokenize("你好，世界"), (Pieces{"你好", "，", "世界"}));
  // An ASCII punctuation character takes the ASCII letters after it.
  EXPECT_EQ(deepSeekPretokenize("_init.x"), (Pieces{"_init", ".x"}));
  // A space before punctuation, line breaks after it.
  EXPECT_EQ(deepSeekPretokenize("a ;;\n\nb"), (Pieces{"a", " ;;\n\n", "b"}));
  // White space up to its last line break, then the rest of the run on its own.
  EXPECT_EQ(deepSeekPretokenize("a \n \n  b"), (Pieces{"a", " \n \n", "  ", "b"}));
  EXPECT_EQ(deepSeekPretokenize("  two"), (Pieces{"  ", "two"}));
  // Only ASCII white space counts: a no-break space leads a word like any other character.
  EXPECT_EQ(deepSeekPretokenize("a\u00a0b"), (Pieces{"a", "\u00a0b"}));
  // Text between matches is dropped; a segment without any match is one piece.
  EXPECT_EQ(deepSeekPretokenize("a\x01\x02"), (Pieces{"a"}));
  EXPECT_EQ(deepSeekPretokenize("\x01\x02"), (Pieces{"\x01\x02"}));
  // An invalid byte reads as a symbol.
  EXPECT_EQ(deepSeekPretokenize("a\xff"), (Pieces{"a", "\xff"}));
  EXPECT_THAT(deepSeekPretokenize(""), ElementsAre());
}

TEST(DeepSeekByteToRune, FollowsTheByteLevelTable) {
  struct Case {
    int byte;
    char32_t rune;
  };
  for (Case c : std::vector<Case>{{'!', U'!'},
                                  {'~', U'~'},
                                  {0xA1, 0xA1},
                                  {0xFF, 0xFF},
                                  {0x00, 256},
                                  {' ', 288},
                                  {0x7F, 289},
                                  {0xA0, 322},
                                  {0xAD, 323}}) {
    EXPECT_EQ(deepSeekByteToRune(uint8_t(c.byte)), c.rune) << "byte " << c.byte;
  }
}

}  // namespace
}  // namespace quarn::context
