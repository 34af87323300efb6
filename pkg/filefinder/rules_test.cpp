/*
 * Checks glob translation, gitignore matching, the size, time and owner filters, and the parsing
 * of templates, commands and colours. The larger groups run a table of inputs and expected results
 * through one loop and then probe single edge cases. Two tests reach beyond their own values: the
 * time test swaps the shared clock and puts the real one back as its last step, and the gitignore
 * test reads a rule file from a temporary directory. The owner test relies on "root" being uid 0
 * on the host.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include "pkg/filefinder/filter.hpp"
#include "pkg/filefinder/format.hpp"
#include "pkg/filefinder/gitignore.hpp"
#include "pkg/filefinder/glob.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::filefinder {
namespace {

// Translates with "/" kept apart from the wildcards and with case respected. PartialMatch is
// enough to test the whole text, because the expression carries its own "^" and "$".
bool GlobMatches(std::string_view glob, std::string_view text) {
  RE2 re(*ToRegex(glob, true, false));
  EXPECT_TRUE(re.ok()) << glob << ": " << re.error();
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

TEST(Glob, Translation) {
  EXPECT_EQ(*ToRegex("*.go", true, false), "(?s)^[^/]*\\.go$");
  EXPECT_EQ(*ToRegex("*.go", true, true), "(?s)(?i)^[^/]*\\.go$");
  // Without the separator flag both wildcards become forms of ".", so they may match "/" too.
  EXPECT_EQ(*ToRegex("a*?", false, false), "(?s)^a.*.$");
  // Malformed globs such as "[abc" and "{a,b" match their own text. "[!a]" matches "/" because the
  // separator flag does not reach into classes, while "?" does not match it. "{a,}" matches empty
  // text through its empty second branch.
  struct Case {
    std::string glob, text;
    bool want;
  } cases[] = {
      {"*.{go,rs}", "app.go", true},  {"*.{go,rs}", "lib.rs", true},
      {"*.{go,rs}", "app.c", false},  {"[!.]*", "name", true},
      {"[!.]*", ".hidden", false},    {"[]]", "]", true},
      {"[abc", "[abc", true},         {"{a,b", "{a,b", true},
      {"\\*", "*", true},             {"\\*", "x", false},
      {"x\\", "x\\", true},           {"**", "a/b/c", true},
      {"**/x", "x", true},            {"**/x", "a/b/x", true},
      {"a/**", "a/b/c", true},        {"a**b", "a/x/b", true},
      {"*.go", "a/b.go", false},      {"{a,}", "", true},
      {"{a,{b,c}}d", "cd", true},     {"[a-c]x", "bx", true},
      {"[!a]", "/", true},            {"?", "/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobMatches(c.glob, c.text), c.want) << c.glob << " vs " << c.text;
  // The translation copies a reversed range through as it stands, so the error appears only when
  // RE2 compiles it. Quiet keeps this expected failure out of the log.
  RE2 reversed(*ToRegex("[z-a]", true, false), RE2::Quiet);
  EXPECT_FALSE(reversed.ok());
}

TEST(Gitignore, Rules) {
  // Order matters, since the last matching rule decides: "keep.log" matches both "*.log" and the
  // later "!keep.log", and is therefore kept.
  auto set = Gitignore::NewFromLines(
      "", {"*.log", "!keep.log", "/build", "doc/*.txt", "logs/", "**/foo", "a/**/b", "xx/**",
           "\\#notes", "sp\\ ", "trail   ", "[z-a]", "#comment", "", "name\r"});
  EXPECT_EQ(set->size(), 12u);  // the reversed class, the comment and the blank line are dropped
  struct Case {
    std::string path;
    bool dir;
    Answer want;
  } cases[] = {
      {"a.log", false, Answer::kIgnore},     {"dir/b.log", false, Answer::kIgnore},
      {"keep.log", false, Answer::kKeep},    {"build", true, Answer::kIgnore},
      {"src/build", true, Answer::kNoMatch}, {"build/x/y.o", false, Answer::kIgnore},
      {"doc/a.txt", false, Answer::kIgnore}, {"x/doc/a.txt", false, Answer::kNoMatch},
      {"logs", true, Answer::kIgnore},       {"logs", false, Answer::kNoMatch},
      {"q/logs", true, Answer::kIgnore},     {"deep/er/foo", false, Answer::kIgnore},
      {"a/b", false, Answer::kIgnore},       {"a/x/y/b", false, Answer::kIgnore},
      {"xx", true, Answer::kNoMatch},        {"xx/in", false, Answer::kIgnore},
      {"#notes", false, Answer::kIgnore},    {"sp ", false, Answer::kIgnore},
      {"sp", false, Answer::kNoMatch},       {"trail", false, Answer::kIgnore},
      {"/a.log", false, Answer::kIgnore},    {"name", false, Answer::kIgnore},
  };
  for (const auto& c : cases) EXPECT_EQ(set->Matches(c.path, c.dir), c.want) << c.path;

  testsupport::TempDir dir;
  // The carriage returns must not end up in the patterns, or neither name below would match.
  dir.Write("crlf", "*.tmp\r\n!x.tmp\r\n");
  auto file = Gitignore::NewFromFile((dir / "crlf").string(), "/base");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)->Matches("a.tmp", false), Answer::kIgnore);
  EXPECT_EQ((*file)->Matches("x.tmp", false), Answer::kKeep);
  EXPECT_EQ((*file)->base(), "/base");
  // A missing file is reported as an error and does not pass for an empty rule set.
  EXPECT_FALSE(Gitignore::NewFromFile((dir / "missing").string(), ""));
}

TEST(Filters, Sizes) {
  // The sign picks the kind: "+" at least, "-" at most, none exactly. "k" is 1000 and "ki" 1024,
  // in either letter case. 18446744073709551615 is the largest uint64_t and still fits, while
  // 20000000000t is 2 * 10^22 and must be refused instead of wrapping round. A number without a
  // unit is invalid.
  struct Case {
    std::string text;
    bool ok;
    SizeKind kind;
    uint64_t limit;
  } cases[] = {
      {"+1k", true, SizeKind::kAtLeast, 1000},
      {"-1ki", true, SizeKind::kAtMost, 1024},
      {"1KB", true, SizeKind::kExactly, 1000},
      {"1kb", true, SizeKind::kExactly, 1000},
      {"3GiB", true, SizeKind::kExactly, 3ull << 30},
      {"18446744073709551615b", true, SizeKind::kExactly, 18446744073709551615ull},
      {"20000000000t", false, {}, 0},
      {"10", false, {}, 0},
      {"1x", false, {}, 0},
  };
  for (const auto& c : cases) {
    auto f = ParseSize(c.text);
    ASSERT_EQ(f.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(f.error().message(), "'" + c.text + "' is not a valid size constraint. See 'vorn --help'.");
      continue;
    }
    EXPECT_EQ(f->Kind, c.kind) << c.text;
    EXPECT_EQ(f->Limit, c.limit) << c.text;
  }
  // Both bounds are inclusive: exactly 1000 passes "+1k" and exactly 1024 passes "-1ki".
  EXPECT_TRUE(ParseSize("+1k")->IsWithin(1000));
  EXPECT_FALSE(ParseSize("+1k")->IsWithin(999));
  EXPECT_TRUE(ParseSize("-1ki")->IsWithin(1024));
  EXPECT_FALSE(ParseSize("-1ki")->IsWithin(1025));
}

TEST(Filters, Times) {
  Time now = Time::FromUnix(1700000000);
  // Durations count back from this clock, so freezing it makes each expected limit exact to the
  // second.
  clock_now = [now] { return now; };
  // Parts add up: "1h30min" is 3600 + 1800 = 5400 seconds. Blanks may stand between or around
  // them, and a month counts as 30 days, which makes "2mo" 60 days.
  struct Case {
    std::string text;
    int64_t seconds_back;  // -1: invalid
  } cases[] = {
      {"2weeks", 14 * 86400}, {"1h30min", 5400}, {"1d 12h", 36 * 3600},
      {" 10s ", 10},          {"3 fortnights", -1}, {"2mo", 60 * 86400},
  };
  for (const auto& c : cases) {
    auto f = After(c.text);
    if (c.seconds_back < 0) {
      ASSERT_FALSE(f) << c.text;
      EXPECT_EQ(f.error().message(), "'" + c.text + "' is not a valid date or duration. See 'vorn --help'.");
      continue;
    }
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->Limit.Unix(), now.Unix() - c.seconds_back) << c.text;
  }
  EXPECT_EQ(Before("@0")->Limit.Unix(), 0);
  EXPECT_EQ(Before("2024-01-02T03:04:05Z")->Limit.Unix(), 1704164645);
  // 2024 is a leap year, so 29 February is accepted and the 30th is not.
  EXPECT_FALSE(Before("2024-02-30"));
  EXPECT_TRUE(Before("2024-02-29"));
  EXPECT_TRUE(Before("2024-02-29 10:11"));
  EXPECT_TRUE(Before("2024-02-29 10:11:12"));
  EXPECT_TRUE(Before("2024-02-29T10:11:12"));
  EXPECT_FALSE(Before("2024-02-29 25:00"));
  // The limit itself is excluded, unlike the size bounds: with 100 as the limit, 101 applies and
  // 100 does not.
  TimeFilter after = *After("@100");
  EXPECT_TRUE(after.AppliesTo(Time::FromUnix(101)));
  EXPECT_FALSE(after.AppliesTo(Time::FromUnix(100)));
  // The clock outlives this test, so later tests in the same process would otherwise still see the
  // frozen time.
  clock_now = [] { return Time::Now(); };
}

TEST(Filters, Owners) {
  // An empty side of the ":" turns that side's check off, leaving only the group to compare.
  auto group_only = ParseOwner(":0");
  ASSERT_TRUE(group_only);
  EXPECT_EQ(group_only->filter.UserCheck, OwnerFilter::Check::kNone);
  EXPECT_EQ(group_only->filter.GroupCheck, OwnerFilter::Check::kEqual);
  auto not_root = ParseOwner("!root");
  ASSERT_TRUE(not_root);
  EXPECT_EQ(not_root->filter.UserCheck, OwnerFilter::Check::kNotEqual);
  EXPECT_EQ(not_root->filter.Uid, 0u);
  // Only the uid changes between the two checks: "!root" turns away 0 and lets 1000 through.
  struct stat st {};
  st.st_uid = 0;
  EXPECT_FALSE(not_root->filter.Matches(st));
  st.st_uid = 1000;
  EXPECT_TRUE(not_root->filter.Matches(st));
  EXPECT_EQ(ParseOwner("a:b:c").error().message(),
            "more than one ':' present in owner string 'a:b:c'. See 'vorn --help'.");
  // The message quotes the bare name, without the "!" or the ":" that came before it.
  EXPECT_EQ(ParseOwner("!nosuchuserhere").error().message(), "'nosuchuserhere' is not a recognized user name");
  EXPECT_EQ(ParseOwner(":nosuchgrouphere").error().message(), "'nosuchgrouphere' is not a recognized group name");
  // With no name on either side parsing still succeeds, and the result says that it restricts
  // nothing.
  EXPECT_FALSE(ParseOwner(":")->constrains);
  EXPECT_FALSE(ParseOwner("")->constrains);
}

TEST(Format, TemplatesCommandsAndColours) {
  // Doubled braces stand for literal single ones, so this is the text "{}" and not a path
  // placeholder.
  Template escaped = Parse("{{}}");
  EXPECT_FALSE(escaped.hasToken);
  EXPECT_EQ(escaped.text, "{}");
  Template three = Parse("a{}b");
  EXPECT_EQ(three.tokens, (std::vector<Token>{{TokenKind::kText, "a"}, {TokenKind::kPath, ""},
                                              {TokenKind::kText, "b"}}));
  // Braces around something unknown are plain text, not an error.
  EXPECT_FALSE(Parse("{x}").hasToken);
  EXPECT_EQ(Parse("{//}").tokens, (std::vector<Token>{{TokenKind::kParent, ""}}));
  EXPECT_EQ(Parse("{/.}").tokens, (std::vector<Token>{{TokenKind::kBasenameNoExt, ""}}));

  // A command without a placeholder gets one appended, so "echo" alone ends up with two arguments,
  // the second holding the token.
  auto echo = NewCommandSet({{"echo"}});
  ASSERT_TRUE(echo);
  ASSERT_EQ(echo->commands[0].size(), 2u);
  EXPECT_TRUE(echo->commands[0][1].hasToken);
  EXPECT_EQ(NewCommandSet({{}}).error().message(), "No executable provided for --exec or --exec-batch");
  EXPECT_EQ(NewBatchCommandSet({{"rm", "{}", "{}"}}).error().message(),
            "Only one placeholder allowed for batch commands");
  EXPECT_EQ(NewBatchCommandSet({{"{}"}}).error().message(),
            "First argument of exec-batch is expected to be a fixed executable");

  LsColors def = ParseLsColors(kDefaultLsColors);
  EXPECT_EQ(def.extensions.at(".md"), "0;38;5;185");
  EXPECT_EQ(def.names.at("~"), "0;38;5;243");
  EXPECT_EQ(def.indicators.at("di"), "0;38;5;81");
  // The total over the three tables shows when an entry of the default string is lost or filed
  // twice.
  EXPECT_EQ(def.indicators.size() + def.extensions.size() + def.names.size(), 35u);
  // Extension keys are stored in lower case, so "*.MD" is found under ".md". The piece without "="
  // and the empty one do not stop the parsing, and the later "di" replaces the earlier.
  LsColors custom = ParseLsColors("*.MD=1:bad::di=2:di=3");
  EXPECT_EQ(custom.extensions.at(".md"), "1");
  EXPECT_EQ(custom.indicators.at("di"), "3");
}

}  // namespace
}  // namespace quarn::filefinder
