/*
 * Checks the section functions on literal strings, comparing whole results so that a stray or lost
 * newline fails. The tables for adding and for refused replacements name each case in the failure
 * output. Several expectations pin edge behaviour that callers can see, such as prefix matches on
 * headings and the blank lines left around an entry. No file or Store is involved.
 */
#include "internal/memory/sections.hpp"

#include <gtest/gtest.h>

namespace quarn::memory {
namespace {

// Guards the template's exact text length, since new memory files start from it.
TEST(SectionsTest, TemplateIsSeventyOneBytes) { EXPECT_EQ(kMemoryTemplate.size(), 71u); }

// Covers the branches of AddEntry: section in the middle, section last, section missing, and
// heading without a newline. The "## A\n- a\n## B" case gains a blank line, because the entry
// brings its own newline and the one before "## B" is kept.
TEST(SectionsTest, AddEntry) {
  struct Case {
    std::string label, content, section, text, want;
  };
  const std::vector<Case> cases = {
      {"into the template", std::string(kMemoryTemplate), "User Profile", "Prefers tabs",
       "# Agent Memory\n\n## User Profile\n- Prefers tabs\n\n## Working Memory\n\n"
       "## Lessons Learned\n"},
      {"last section, trailing blank lines collapse",
       "## Working Memory\n\n## Lessons Learned\n- a\n\n\n", "Lessons Learned", "b",
       "## Working Memory\n\n## Lessons Learned\n- a\n- b\n"},
      {"entry directly followed by the next heading", "## A\n- a\n## B\n- b\n", "A", "c",
       "## A\n- a\n- c\n\n## B\n- b\n"},
      {"after the last entry, before the blank line", "## A\n- a\n\n## B\n", "A", "- c  ",
       "## A\n- a\n- c\n\n## B\n"},
      {"missing section appended", "## A\n- a\n\n", "Tools", "  t  ",
       "## A\n- a\n\n## Tools\n\n- t\n"},
      {"empty content", "", "User Profile", "x", "\n\n## User Profile\n\n- x\n"},
      {"heading at the very end", "## A", "A", "x", "## A\n\n- x\n"},
      {"a prefix of a longer heading", std::string(kMemoryTemplate), "Work", "w",
       "# Agent Memory\n\n## User Profile\n\n## Working Memory\n- w\n\n## Lessons Learned\n"},
      {"a heading on the very next line does not end the section", "## A\n## B\n- b\n", "A", "a",
       "## A\n## B\n- b\n- a\n"},
      {"level-three headings stay inside", "## A\n### sub\n- a\n\n## B\n", "A", "x",
       "## A\n### sub\n- a\n- x\n\n## B\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddEntry(c.content, c.section, c.text), c.want) << c.label;
  }
}

// "Work" reaches "## Working Memory" by prefix. A missing section and a heading with nothing after
// it both read as empty.
TEST(SectionsTest, ExtractSection) {
  const std::string content = "## User Profile\n\n- u\n\n## Working Memory\n  - w  \n";
  EXPECT_EQ(extractSection(content, "Work"), "- w");
  EXPECT_EQ(extractSection(content, "User Profile"), "- u");
  EXPECT_EQ(extractSection(content, "Missing"), "");
  EXPECT_EQ(extractSection("## Tail", "Tail"), "");
}

// "same" stands in both sections, so the edit must search from B's body and leave A's line alone.
TEST(SectionsTest, ReplaceInSection) {
  const std::string content = "## A\n- same\n\n## B\n- same\n- other\n";
  auto got = ReplaceInSection(content, "B", "same", "new");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "## A\n- same\n\n## B\n- new\n- other\n");

  struct Bad {
    std::string content, section, old_text, want;
  };
  // The second case has a heading with only blank space below it, which is reported as not found.
  // The last has "other" in B only, so a match outside the named section must not count.
  const std::vector<Bad> bad = {
      {"", "A", "x", "no memory file to update"},
      {"## A\n\n## B\n- x\n", "A", "x", "section 'A' not found"},
      {content, "Missing", "x", "section 'Missing' not found"},
      {content, "A", "other", "text not found in section 'A'"},
  };
  for (const auto& c : bad) {
    auto r = ReplaceInSection(c.content, c.section, c.old_text, "n");
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Of the two "twice" lines in A one goes, and B's stays. The second call starts from the unchanged
// `content` and shows that dash and outer spaces in the request are ignored.
TEST(SectionsTest, DeleteEntry) {
  const std::string content = "## A\n- keep\n- twice\n- twice\n\n## B\n- twice\n";
  auto got = DeleteEntry(content, "A", "twice");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "## A\n- keep\n- twice\n\n## B\n- twice\n");
  got = DeleteEntry(content, "A", "  - keep ");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "## A\n- twice\n- twice\n\n## B\n- twice\n");

  EXPECT_EQ(DeleteEntry("", "A", "x").error().message(), "no memory file to delete from");
  EXPECT_EQ(DeleteEntry(content, "C", "x").error().message(), "entry not found in section 'C'");
  EXPECT_EQ(DeleteEntry(content, "B", "keep").error().message(), "entry not found in section 'B'");
}

}  // namespace
}  // namespace quarn::memory
