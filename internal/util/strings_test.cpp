#include "internal/util/strings.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "internal/util/fields.hpp"

namespace quarn {
namespace {

TEST(Strings, TrimSpaceTakesUnicodeBlanksAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\u00a0x y\u3000\r\n"), "x y");
  EXPECT_EQ(TrimSpace("\u2003"), "");
  EXPECT_EQ(TrimSpace(""), "");
  // A broken sequence at the end is not white space and stays.
  EXPECT_EQ(TrimSpace("a \xe2\x80"), "a \xe2\x80");
}

TEST(Strings, TrimASCIISpaceLeavesOtherSpaces) {
  EXPECT_EQ(TrimASCIISpace("\v x \f"), "x");
  EXPECT_EQ(TrimASCIISpace("\u00a0x"), "\u00a0x");
  EXPECT_EQ(TrimASCIISpace(" \t "), "");
}

TEST(Strings, ToLowerASCIILowersOnlyASCIILetters) {
  EXPECT_EQ(ToLowerASCII("Content-TYPE: X_1"), "content-type: x_1");
  EXPECT_EQ(ToLowerASCII("\xc3\x84"), "\xc3\x84") << "UTF-8 bytes are kept";
}

TEST(Strings, FieldsSplitsAtRunsOfUnicodeBlanks) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"/mode", {"/mode"}},
      {"  /mode   plan\textra ", {"/mode", "plan", "extra"}},
      // Ideographic space and no-break space separate words too.
      {"/tuilang\u3000global\u00a0zh", {"/tuilang", "global", "zh"}},
      // A bad byte is part of a word, not a separator.
      {"a\xff b", {"a\xff", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quarn
