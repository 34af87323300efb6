#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/context/deepseek_tokenizer.hpp"
#include "internal/util/files.hpp"

namespace quarn::context {
namespace {

// The fixture is cut into its lines (each with its line break), then taken whole. The
// expected file holds, per case, "<count>: <id> <id> ..." as the tokenizer that parsed the
// vocabulary document at start gave them, before the table was compiled at build time.
TEST(DeepSeekTokenIds, MatchTheReferenceOnMixedText) {
  auto text = ReadFile("testdata/token_reference.txt");
  auto expected = ReadFile("testdata/token_reference.expected");
  ASSERT_TRUE(text && expected);
  std::vector<std::string> cases;
  for (size_t pos = 0; pos < text->size();) {
    size_t end = text->find('\n', pos);
    end = end == std::string::npos ? text->size() : end + 1;
    cases.push_back(text->substr(pos, end - pos));
    pos = end;
  }
  cases.push_back(*text);

  std::istringstream lines(*expected);
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, cases.size()) << "more expected lines than cases";
    std::istringstream fields(line);
    int64_t count = 0;
    char colon = 0;
    fields >> count >> colon;
    std::vector<uint32_t> ids;
    for (uint32_t id; fields >> id;) ids.push_back(id);
    EXPECT_EQ(deepSeekTokenCount(cases[i]), count) << "case " << i << ": " << cases[i];
    EXPECT_EQ(deepSeekTokenIds(cases[i]), ids) << "case " << i << ": " << cases[i];
  }
  EXPECT_EQ(i, cases.size());
}

TEST(DeepSeekVocabularyId, FindsEntriesByTheirText) {
  EXPECT_EQ(deepSeekVocabularyId("Hello"), deepSeekTokenIds("Hello").at(0));
  // "Ġ" stands for the space byte.
  EXPECT_EQ(deepSeekVocabularyId("\xc4\xa0world"), deepSeekTokenIds(" world").at(0));
  EXPECT_EQ(deepSeekVocabularyId("<｜begin▁of▁sentence｜>"), 0u);
  EXPECT_EQ(deepSeekVocabularyId(""), std::nullopt);
  EXPECT_EQ(deepSeekVocabularyId("no such entry anywhere"), std::nullopt);
  EXPECT_EQ(deepSeekVocabularyId(" world"), std::nullopt);  // raw bytes are not entries
}

}  // namespace
}  // namespace quarn::context
