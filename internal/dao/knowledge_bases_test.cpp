#include "internal/dao/knowledge_bases.hpp"

#include <gtest/gtest.h>

#include "internal/dao/knowledge_fts.hpp"

namespace quarn::dao {
namespace {

TEST(KnowledgeFTSIndexText, BreaksIdeographRunsIntoBigrams) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"数据", " 数据 "},
      {"知识库2024", " 知识 识库 2024"},
      {"a中b", "a 中 b"},
      {"版本 2", " 版本  2"},
      {"hello", "hello"},
      {"", ""},
      // Without ideographs the text stays byte for byte, invalid bytes included.
      {"bad \xff byte", "bad \xff byte"},
      // With ideographs an invalid byte becomes U+FFFD.
      {"中\xff文", " 中 \xEF\xBF\xBD 文 "},
      // A real U+FFFD stays what it is.
      {"中\xEF\xBF\xBD", " 中 \xEF\xBF\xBD"},
      // An ideograph behind a run of eight ASCII bytes, and one at the very end.
      {"abcdefgh 中", "abcdefgh  中 "},
      {"abcdefghij中", "abcdefghij 中 "},
      // Other letters beyond ASCII, the bytes next to the ideographs' lead bytes included.
      {"café \xE3\x81\x82 \xEA\xB0\x80", "café \xE3\x81\x82 \xEA\xB0\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KnowledgeFTSIndexText(c.in), c.want) << c.in;
    EXPECT_EQ(KnowledgeFTSTextChanges(c.in), c.want != c.in) << c.in;
  }
}

TEST(KnowledgeFTSQuery, QuotesEveryTermSoNoOperatorSurvives) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"Build the Index-page 知识库!", R"("build" OR "the" OR "index-page" OR "知识 识库")"},
      {"", ""},
      {"!!! ... --- ///", ""},
      // Quotes, parentheses, stars and carets separate terms; operator words are only words.
      {R"(a" OR "b)", R"("a" OR "or" OR "b")"},
      {"NEAR(x y) AND z* ^w col:v",
       R"("near" OR "x" OR "y" OR "and" OR "z" OR "w" OR "col" OR "v")"},
      {"repeat repeat", R"("repeat" OR "repeat")"},
      // Letters outside ASCII separate; upper-case ASCII is lowered.
      {"ÄBC déf", R"("bc" OR "d" OR "f")"},
  };
  for (const auto& c : cases) EXPECT_EQ(knowledgeFTSQuery(c.in), c.want) << c.in;
}

TEST(KnowledgeAliasTerms, KeepsFieldsInOrderWithRepeats) {
  EXPECT_EQ(knowledgeAliasTerms("Redis cache-layer"),
            (std::vector<std::string>{"redis", "cache-layer"}));
  EXPECT_EQ(knowledgeAliasTerms("a, a ... 知识"),
            (std::vector<std::string>{"a", "a", "...", "知识"}));
  EXPECT_TRUE(knowledgeAliasTerms("  !? ").empty());
}

}  // namespace
}  // namespace quarn::dao
