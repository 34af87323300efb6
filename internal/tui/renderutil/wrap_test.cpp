/*
 * Checks both wraps against one table, then the trimming of blank edge lines, the Markdown test
 * and the limits of the Markdown width. Inputs carry real escape sequences, since blankness and
 * width have to ignore them.
 */
#include "internal/tui/renderutil/wrap.hpp"

#include <gtest/gtest.h>

namespace quarn::tui::renderutil {
namespace {

TEST(WrapTest, LinesKeepTheirBlanksAndLoseTrailingOnes) {
  // `ansi` is what WrapANSI must give and `plain` what WrapPlainText must give. They differ in the
  // path case alone, where the word wrap may break after a slash and the hard wrap cuts at cell
  // 12.
  const struct {
    std::string name, in;
    int width;
    std::string ansi, plain;
  } cases[] = {
      {"no width", "0123456789", 0, "0123456789", "0123456789"},
      {"a tab counts three columns", "a\tb", 4, "a\nb", "a\nb"},
      {"one empty line between paragraphs", "one\n\ntwo", 10, "one\n\ntwo", "one\n\ntwo"},
      {"a line of spaces becomes empty", "one\n   \ntwo", 10, "one\n\ntwo", "one\n\ntwo"},
      {"colours stay, trailing blanks go", "\x1b[31mred   \x1b[0m", 20, "\x1b[31mred\x1b[0m",
       "\x1b[31mred\x1b[0m"},
      {"a path breaks after a slash", "see /usr/local/share", 12, "see /usr/\nlocal/share",
       "see /usr/loc\nal/share"},
      {"no blank pieces from the wrap", "aaaa    bbbb", 4, "aaaa\nbbbb", "aaaa\nbbbb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WrapANSI(c.in, c.width), c.ansi);
    EXPECT_EQ(WrapPlainText(c.in, c.width), c.plain);
  }
}

TEST(WrapTest, TrimmingBlankEdgeLines) {
  EXPECT_EQ(TrimANSIBlankLines("\n  \n\x1b[0m\ntext\n\x1b[31m \x1b[0m\n"), "text");
  // Blanks inside the first and last kept lines stay, and so does the empty line between them.
  EXPECT_EQ(TrimANSIBlankLines("\x1b[1m\x1b[0m\n a \n\n b \n\n"), " a \n\n b ");
  EXPECT_EQ(TrimANSIBlankLines(" \n\t\n"), "");
  EXPECT_EQ(TrimANSIBlankLinesView("x"), "x");
}

TEST(MarkdownTest, WhatLooksLikeMarkdown) {
  // The false cases sit next to true ones: a missing blank after the marker, or a seventh "#", is
  // enough to fail.
  const std::pair<std::string, bool> cases[] = {
      {"use `code` here", true},
      {"```\nfence\n```", true},
      {"# Title", true},
      {"#Title", false},
      {"####### seven", false},
      {"1. first", true},
      {"1.first", false},
      {"some **bold** word", true},
      {"> quoted", true},
      {"- item", true},
      {"| a | b |", true},
      {"hello", false},
      {"plain line one\nplain line two", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(LooksLikeMarkdown(text), want) << text;
  EXPECT_EQ(MarkdownStyleWrapWidth(40), 80);
  EXPECT_EQ(MarkdownStyleWrapWidth(120), 120);
  EXPECT_EQ(MarkdownStyleWrapWidth(300), 160);
}

}  // namespace
}  // namespace quarn::tui::renderutil
