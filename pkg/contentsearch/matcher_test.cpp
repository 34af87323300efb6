/*
 * Checks the matchers with small tables of cases, comparing exact byte spans, replaced lines and
 * error texts. FixedMatcher is constructed directly, while regular-expression cases go through
 * Build or BuildMatcher, so the flag handling is exercised with them. The helpers that work on
 * pattern text and single bytes have their own short tests. The last test selects lines of one
 * text in two ways, line by line and through FindCandidate, and compares the line numbers. The
 * tests share no state and can run in any order.
 */
#include "pkg/contentsearch/matcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/contentsearch/regex_text.hpp"

namespace quarn::contentsearch {
namespace {

// For patterns that must compile: a failed expectation does not end the function, and the next
// step takes the matcher out of the result.
std::unique_ptr<Matcher> Build(std::string_view pattern, bool literal, bool icase, bool word) {
  auto m = BuildMatcher(pattern, literal, icase, word);
  EXPECT_TRUE(m.has_value()) << pattern;
  return std::move(*m);
}

TEST(FixedMatcher, SpansInBothCaseModes) {
  struct Case {
    std::string pattern, line;
    bool icase;
    std::vector<Span> want;
  } cases[] = {
      {"foo", "xFOOyfoo", true, {{1, 4}, {5, 8}}},
      {"foo", "xFOOyfoo", false, {{5, 8}}},
      {"aa", "aaa", false, {{0, 2}}},
      {"aa", "aaa", true, {{0, 2}}},
      {"_x", "a_X_x", true, {{1, 3}, {3, 5}}},
      {"", "anything", true, {{0, 0}}},
      {"", "anything", false, {{0, 0}}},
      // Non-ASCII: the lower-cased copy is searched and its offsets map back to the line.
      {"ÄB", "xäbyÄB", true, {{1, 4}, {5, 8}}},
      {"straße", "STRASSE straße", true, {{8, 15}}},
      // An invalid byte before the match grows in the copy; the span still fits the line.
      {"é", "\xff" "É", true, {{1, 3}}},
  };
  // Spans count bytes, not characters: in "xäbyÄB" the "ä" takes two, so "äb" is {1, 4}. The
  // search goes on after the end of a match, which is why "aa" is found once in "aaa". "STRASSE"
  // is no match for "straße", as "ß" is not folded to "ss".
  for (const auto& c : cases) {
    FixedMatcher m(c.pattern, c.icase);
    EXPECT_EQ(m.FindSpans(c.line), c.want) << c.pattern << " in " << c.line;
    EXPECT_EQ(m.Match(c.line), !c.want.empty());
  }
}

TEST(FixedMatcher, ReplaceInsertsLiterally) {
  FixedMatcher m("o", true);
  Replaced r = m.Replace("fOo", "$1");
  EXPECT_EQ(r.line, "f$1$1");
  // Spans refer to the new line: each "$1" is two bytes, so "f$1$1" holds them at 1 to 3 and 3 to
  // 5.
  EXPECT_EQ(r.spans, (std::vector<Span>{{1, 3}, {3, 5}}));
  FixedMatcher empty("", false);
  // The empty pattern matches once, at offset 0, so the replacement goes in front and nowhere
  // else.
  EXPECT_EQ(empty.Replace("abc", "X").line, "Xabc");
  EXPECT_EQ(m.Replace("zzz", "X").line, "zzz");
  EXPECT_TRUE(m.Replace("zzz", "X").spans.empty());
}

TEST(RegexMatcher, FindAllFollowsTheEmptyMatchRule) {
  struct Case {
    std::string pattern, line;
    std::vector<Span> want;
  } cases[] = {
      {"a*", "baaac", {{0, 0}, {1, 4}, {5, 5}}},
      {"x*", "", {{0, 0}}},
      {"\\d+", "a1b22c333", {{1, 2}, {3, 5}, {6, 9}}},
      {"^a", "aaa", {{0, 1}}},
      {"é?", "éa", {{0, 2}, {3, 3}}},
  };
  // An empty match is dropped where it touches the end of the previous match. In "baaac", "a*"
  // matches empty at 0 and "aaa" at {1, 4}; the empty match at 4 is left out and the one at 5
  // counts.
  for (const auto& c : cases) {
    auto m = Build(c.pattern, false, false, false);
    EXPECT_EQ(m->FindSpans(c.line), c.want) << c.pattern << " in " << c.line;
  }
}

TEST(RegexMatcher, ReplaceExpandsTemplates) {
  struct Case {
    std::string pattern, tmpl, line, want;
  } cases[] = {
      {"(\\w+)=", "[$1]", "key=v", "[key]v"},
      {"(\\w+)=", "$1x", "key=v", "v"},  // the group "1x" does not exist
      {"(\\w+)=", "${1}x", "key=v", "keyxv"},
      {"(?P<k>\\w+)=", "<$k>", "a=b", "<a>b"},
      {"a", "$$", "banana", "b$n$n$"},
      {"(a)|(b)", "[$2]", "ab", "[][b]"},
      {"a", "$", "a", "$"},
      {"a", "${x", "a", "${x"},
  };
  // In "(a)|(b)" the first match sets only group 1, so "$2" adds nothing and gives "[]"; the
  // second gives "[b]".
  for (const auto& c : cases) {
    auto m = Build(c.pattern, false, false, false);
    EXPECT_EQ(m->Replace(c.line, c.tmpl).line, c.want) << c.pattern << " / " << c.tmpl;
  }
  auto m = Build("(\\w+)=", false, false, false);
  Replaced r = m->Replace("key=v", "[$1]");
  EXPECT_EQ(r.line.size(), 6u);
  EXPECT_EQ(r.spans, (std::vector<Span>{{0, 5}}));
}

TEST(BuildMatcher, FlagsShapeTheExpression) {
  auto word = Build("a.b", true, false, true);
  EXPECT_TRUE(word->Match("x a.b y"));
  // The literal is escaped before the word boundaries go around it, so its dot does not match "_".
  EXPECT_FALSE(word->Match("a_b"));
  EXPECT_FALSE(word->Match("a.bc"));
  auto icase = Build("HeLLo", false, true, false);
  EXPECT_TRUE(icase->Match("say hello"));
  auto anchors = Build("^x$", false, false, false);
  EXPECT_TRUE(anchors->Match("x"));
  // "$" holds only at the very end of the text, not before a "\n" inside it.
  EXPECT_FALSE(anchors->Match("x\ny"));
  EXPECT_FALSE(Build("a.b", false, false, false)->Match("a\nb"));
}

TEST(BuildMatcher, CompileErrorsUseTheUsualWording) {
  struct Case {
    std::string pattern, want;
  } cases[] = {
      {"(", "error parsing regexp: missing closing ): `(`"},
      {"foo(", "error parsing regexp: missing closing ): `foo(`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
  };
  for (const auto& c : cases) {
    auto m = BuildMatcher(c.pattern, false, false, false);
    ASSERT_FALSE(m.has_value()) << c.pattern;
    EXPECT_EQ(m.error().message(), c.want);
    // The same text is accepted as a literal, since it is then not read as an expression.
    EXPECT_TRUE(BuildMatcher(c.pattern, true, false, false).has_value());
  }
}

TEST(IndexByte2, FindsEitherByte) {
  EXPECT_EQ(IndexByte2("xyzAb", 'a', 'A'), 3);
  EXPECT_EQ(IndexByte2("xyz", 'a', 'A'), -1);
  EXPECT_EQ(IndexByte2("__x", '_', '_'), 0);
}

TEST(RegexText, RequiredLiteralIsSound) {
  struct Case {
    std::string pattern, want;
  } cases[] = {
      {"(struct|class) \\w+Handler", "Handler"},
      {"foo|bar", ""},
      {"abc?d", "ab"},
      {"ab\\.cd", "ab.cd"},
      {"(?i)Handler", ""},
      {"x\\x41yz", ""},
      {"a{2}bcd", "bcd"},
      {"[abc]defg", "defg"},
      {"déjà+vu", "déj"},
  };
  // An empty result means that no literal is promised, not that the pattern cannot match.
  for (const auto& c : cases) EXPECT_EQ(RequiredLiteral(c.pattern), c.want) << c.pattern;
}

// The fast scan over many lines must select exactly the lines that matching one line at a
// time selects.
TEST(RegexMatcher, ScanAgreesWithLineByLine) {
  // The text mixes "\n" and "\r\n" endings, has an empty line and ends without a newline.
  const std::string text =
      "alpha beta\nfoo\r\nbar$\n\nfoo bar\r\nx\tfoo\nend foo";
  const char* patterns[] = {"foo$", "^foo", "o\\s*b", "\\bbar\\b", "a$", "^$", "\\Afoo",
                            "foo\\z", "(?-m)^x", "(?s).", "[^a]foo", "foo", "ba+r\\$"};
  for (const char* p : patterns) {
    auto m = Build(p, false, false, false);
    std::vector<int> want, got;
    int num = 0;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      size_t end = nl == std::string::npos ? text.size() : nl;
      std::string_view line(text.data() + pos, end - pos);
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++num;
      if (m->Match(line)) want.push_back(num);
      pos = end + 1;
    }
    // Walk the candidates as the searcher does.
    std::string_view rest = text;
    int line_no = 0;
    bool line_by_line = false;
    while (!rest.empty()) {
      size_t cand = m->FindCandidate(rest);
      if (cand == Matcher::kNoScan) {
        line_by_line = true;
        break;
      }
      if (cand == std::string_view::npos) break;
      // The candidate may be the "\n" that ends its line. Searching back from the byte before it
      // keeps that newline from being taken for the one before the line: with "alpha beta\n" and
      // candidate 10, the line still starts at 0.
      size_t start = rest.rfind('\n', cand == 0 ? 0 : cand - 1);
      start = (start == std::string_view::npos || cand == 0) ? 0 : start + 1;
      size_t nl = rest.find('\n', cand);
      size_t end = nl == std::string_view::npos ? rest.size() : nl + 1;
      // The newlines skipped since the last tested line, plus one for this line, carry the number
      // forward.
      line_no += static_cast<int>(std::count(rest.begin(), rest.begin() + start, '\n')) + 1;
      std::string_view line = rest.substr(start, end - start);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      if (m->Match(line)) got.push_back(line_no);
      // Dropping the whole line keeps a second match in it from selecting it again.
      rest.remove_prefix(end);
    }
    if (!line_by_line) {
      EXPECT_EQ(got, want) << p;
    }
  }
}

}  // namespace
}  // namespace quarn::contentsearch
