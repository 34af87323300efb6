#include "internal/tui/renderutil/sanitize.hpp"

#include <gtest/gtest.h>

#include "internal/tui/renderutil/wrap.hpp"

namespace quarn::tui::renderutil {
namespace {

TEST(SanitizeTest, OutsideTextCannotDriveTheTerminal) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text\twith tab\nand line", "plain text\twith tab\nand line"},
      {"a\x1b[2Jb", "ab"},              // clear screen
      {"x\x1b[31mred\x1b[0m", "xred"},  // colours are ours to give
      {"copy\x1b]52;c;ZXZpbA==\x07"
       "done",
       "copydone"},                            // clipboard write, BEL end
      {"t\x1b]0;title\x1b\\after", "tafter"},  // title, ST end
      {"\x1bP+q544e\x1b\\x", "x"},             // device control string
      {"a\x1b"
       "cb",
       "ab"},                                  // full reset
      {"bell\x07 bs\x08 nul", "bell bs nul"},  // other C0 controls go
      {"over\rwrite", "over\nwrite"},          // no overwriting of shown text
      {"crlf\r\nline", "crlf\nline"},
      {"c1 \xc2\x9b"
       "2J csi",
       "c1  csi"},  // C1 CSI in UTF-8
      {"c1 \xc2\x9d"
       "52;c;eA==\xc2\x9c osc",
       "c1  osc"},  // C1 OSC ended by C1 ST
      {"del\x7f", "del"},
      {"wide 中文 ok ✓", "wide 中文 ok ✓"},
      {"broken \xe4\xb8 end", "broken  end"},
      {"unterminated \x1b]52;c;AAAA", "unterminated "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sanitize(c.in), c.want) << testing::PrintToString(c.in);
    std::string out = "kept ";
    SanitizeInto(out, c.in);
    EXPECT_EQ(out, "kept " + c.want) << testing::PrintToString(c.in);
  }
}

TEST(WrapTest, WrapsAtTheWidthAndTrimsBlankEdges) {
  EXPECT_EQ(WrapANSI("alpha beta gamma", 10), "alpha beta\ngamma");
  EXPECT_EQ(WrapANSI("abcdefghijkl", 5), "abcde\nfghij\nkl");
  EXPECT_EQ(WrapANSI("keep", 0), "keep");
  EXPECT_EQ(TrimANSIBlankLines("\n  \n\x1b[0m\ntext\n\x1b[31m \x1b[0m\n"), "text");
}

}  // namespace
}  // namespace quarn::tui::renderutil
