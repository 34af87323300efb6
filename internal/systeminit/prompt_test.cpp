/*
 * Checks the prompt by its opening words, its closing line and the place of the optional blocks,
 * not against a full copy of the text.
 */
#include "internal/systeminit/prompt.hpp"

#include <gtest/gtest.h>

namespace quarn::systeminit {
namespace {

TEST(SystemInitPrompt, BlocksAndGuidance) {
  const std::string plain = systemInitPrompt(false, "");
  EXPECT_TRUE(plain.starts_with("You are setting up this project for future AI coding agents"));
  EXPECT_TRUE(plain.ends_with("\n\nWhen done, briefly summarize what you wrote and where."));
  // Stands in for the interview block: any mention of the word outside interactive mode fails
  // here.
  EXPECT_EQ(plain.find("question"), std::string::npos);
  // Blank guidance adds nothing.
  EXPECT_EQ(systemInitPrompt(false, "  \n\t "), plain);

  const std::string guided = systemInitPrompt(false, "  write it\nin English \n");
  EXPECT_NE(guided.find("\n\nAdditional user instructions (follow these closely):\n"
                        "write it\nin English\n\nWhen done"),
            std::string::npos);

  // The interview block is the only difference between the two modes.
  const std::string asked = systemInitPrompt(true, "x");
  const std::string unasked = systemInitPrompt(false, "x");
  auto start = asked.find("\n\nBefore writing the file, use the `question` tool");
  ASSERT_NE(start, std::string::npos);
  // The guidance "x" is passed only so that this heading exists and marks where the interview
  // block ends.
  auto end = asked.find("\n\nAdditional user instructions");
  EXPECT_EQ(asked.substr(0, start) + asked.substr(end), unasked);
}

}  // namespace
}  // namespace quarn::systeminit
