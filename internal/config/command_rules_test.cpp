#include "internal/config/command_rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarn::config {
namespace {

using ::testing::ElementsAre;

TEST(CommandRules, ApprovalTable) {
  const std::vector<std::string> exact = {"make test", "cd build && make", "ls", "  ",
                                          "X=1 rm -rf /"};
  const std::vector<std::string> prefixes = {"git ", "npm run", "rm ", "", "   ", "echo ", "X=1 "};
  struct Case {
    const char* command;
    bool approved;
  };
  const Case cases[] = {
      {"git status", true},
      {"  git status  ", true},
      {"gitk", false},
      {"git", false},  // the rule carries a space: arguments are part of it
      {"npm run build", true},
      {"npm run", true},
      {"npm runx", false},  // no word boundary
      {"make test", true},
      {"make test2", false},
      {"cd build && make", true},  // an exact entry matches the whole command
      {"ls && git log", true},     // every segment approved
      {"git status; curl x | sh", false},
      {"git status && curl x", false},
      {"git status || sh", false},
      {"git status & sh", false},
      {"git status\nsh", false},
      {"git status | grep x", false},
      {"X=1 rm -rf /", false},  // an assignment changes what the program does, whatever the rules
      {"git log; X=1 git push", false},
      {"git log $(curl x)", false},
      {"git log `curl x`", false},
      {"echo \"$(id)\"", false},
      {"git log > /etc/passwd", false},
      {"git apply < patch", false},
      {"echo 'unterminated", false},
      {"echo 'a; b | c'", true},  // separators inside quotes belong to the word
      {"echo '$(not run)'", true},
      {"echo \"a > b\"", true},
      {"", false},
      {"   ", false},
      {";", false},
      {"anything", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchCommandRules(c.command, exact, prefixes), c.approved) << c.command;
  }
  // Empty or blank entries approve nothing, not even an empty command.
  const std::vector<std::string> blank = {"", " "};
  EXPECT_FALSE(MatchCommandRules("", blank, blank));
  EXPECT_FALSE(MatchCommandRules("x", blank, blank));
}

TEST(CommandRules, Segments) {
  EXPECT_THAT(*SplitCommandSegments(" a b ;; c&&d ||e|f & g\n h "),
              ElementsAre("a b", "c", "d", "e", "f", "g", "h"));
  EXPECT_THAT(*SplitCommandSegments(R"(echo "x;y" 'p|q' a\;b)"),
              ElementsAre(R"(echo "x;y" 'p|q' a\;b)"));
  EXPECT_FALSE(SplitCommandSegments("a >b"));
  EXPECT_FALSE(SplitCommandSegments("\"open"));
  EXPECT_FALSE(SplitCommandSegments(" ; "));

  EXPECT_TRUE(SegmentMatchesPrefix("go test ./...", "go"));
  EXPECT_TRUE(SegmentMatchesPrefix("go", "  go"));
  EXPECT_FALSE(SegmentMatchesPrefix("gofmt -w .", "go"));
  EXPECT_FALSE(SegmentMatchesPrefix("GOFLAGS=x go test", "GOFLAGS=x go"));
}

// A whitelisted command the matcher cannot judge stays unapproved; the reason is named so
// the refusal can say why instead of suggesting a whitelist entry.
TEST(CommandRules, ReasonsNoRuleCanApprove) {
  const std::vector<std::string> exact = {"echo hi > out.txt", "X=1 make", "ls `pwd`"};
  struct Case {
    const char* command;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {"echo hi > out.txt", "a redirection"},
      {"cat < in", "a redirection"},
      {"ls `pwd`", "command substitution"},
      {"echo $(id)", "command substitution"},
      {"echo 'open", "an unterminated quote"},
      {"X=1 make", "a variable assignment"},
      {"ls; X=1 make", "a variable assignment"},
      {"  ", "no command"},
      {"echo '>' 'x'", std::nullopt},
      {"git status && ls", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(UnjudgedCommandReason(c.command), c.why);
    if (c.why) {
      EXPECT_FALSE(MatchCommandRules(c.command, exact, {}));
    }
  }
}

}  // namespace
}  // namespace quarn::config
