#include "internal/context/vocabulary.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/util/crypto.hpp"

namespace quarn::context {
namespace {

TEST(TokenizerVocabulary, IsThePublishedFileWhole) {
  std::string_view vocab = TokenizerVocabulary();
  struct stat st {};
  ASSERT_EQ(::stat(QUARN_TOKENIZER_VOCABULARY_PATH, &st), 0);
  EXPECT_EQ(vocab.size(), size_t(st.st_size));
  EXPECT_EQ(Sha256Hex(vocab), "621ac2e32d0dba658404412318818aaa8ce8cda492e59830109d8da6b517fb41");

  auto doc = nlohmann::json::parse(vocab);
  EXPECT_EQ(doc.at("model").at("vocab").size(), 128000u);
  EXPECT_EQ(doc.at("model").at("merges").size(), 127741u);
  EXPECT_EQ(doc.at("added_tokens").size(), 818u);
}

}  // namespace
}  // namespace quarn::context
