#include "internal/util/strings.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quarn
