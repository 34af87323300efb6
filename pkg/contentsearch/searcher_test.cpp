/*
 * Checks the line search on texts in memory and on real files in a temporary directory. The
 * helpers turn a pattern into a Searcher, run it over a text and render the reported lines as
 * short strings, so a case can state its expectation as a list such as "5:hit5", "6-line6". The
 * test of compressed files builds its archives with the shell tools gzip, bzip2 and zip, which
 * must be installed where the tests run.
 */
#include "pkg/contentsearch/searcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/util/process.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::contentsearch {
namespace {

using testsupport::TempDir;

Searcher Make(std::string_view pattern) {
  Searcher s;
  s.Matcher = std::shared_ptr<const Matcher>(*BuildMatcher(pattern, false, false, false));
  return s;
}

// "num:text" per reported line, context lines marked with "-".
std::vector<std::string> Lines(const FileResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.Matches) {
    out.push_back(std::to_string(m.LineNum) + (m.IsContext ? "-" : ":") + m.Line);
  }
  return out;
}

FileResult Search(const Searcher& s, std::string_view text) {
  StringReader reader(text);
  auto r = s.SearchReader(reader, "mem");
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return *r;
}

TEST(Searcher, CountsLinesAndStripsTerminators) {
  struct Case {
    std::string text;
    int64_t lines;
    std::vector<std::string> want;
  } cases[] = {
      {"", 0, {}},
      {"x\n", 1, {"1:x"}},
      {"x\ny", 2, {"1:x"}},
      {"a\r\r\nx\r\nbx", 3, {"2:x", "3:bx"}},
      {"\n\n\nx", 4, {"4:x"}},
  };
  // Each text must give the same lines whichever road the pattern takes. In "a\r\r\nx\r\nbx" the
  // line x ends in "\r\n" and still matches "x$", since the terminator is stripped before
  // matching; the last line bx counts without one.
  for (const auto& c : cases) {
    for (const char* pattern : {"x", "x$", "[x]"}) {  // the literal, scan and line roads
      FileResult r = Search(Make(pattern), c.text);
      EXPECT_EQ(r.Stats.SearchedLines, c.lines) << pattern << " on " << c.text;
      EXPECT_EQ(Lines(r), c.want) << pattern;
      EXPECT_EQ(r.Stats.Matches, static_cast<int64_t>(c.want.size()));
    }
  }
}

TEST(Searcher, ContextLinesAreListedOnce) {
  std::string text;
  for (int i = 1; i <= 10; ++i) text += (i == 5 || i == 7 ? "hit" : "line") + std::to_string(i) + "\n";
  Searcher s = Make("hit");
  s.ContextBefore = 2;
  s.ContextAfter = 1;
  EXPECT_EQ(Lines(Search(s, text)), (std::vector<std::string>{"3-line3", "4-line4", "5:hit5",
                                                              "6-line6", "7:hit7", "8-line8"}));
  Searcher limited = Make("hit");
  limited.MaxMatches = 1;
  limited.ContextAfter = 3;
  FileResult r = Search(limited, text);
  EXPECT_EQ(Lines(r), (std::vector<std::string>{"5:hit5"}));
  EXPECT_EQ(r.Stats.SearchedLines, 5);
}

TEST(Searcher, InvertAndReplacement) {
  Searcher inv = Make(".");
  inv.Invert = true;
  FileResult r = Search(inv, "a\nb\n");
  // Both lines match ".", so the inverted search selects neither, yet both count as searched.
  EXPECT_TRUE(r.Matches.empty());
  EXPECT_EQ(r.Stats.SearchedLines, 2);

  Searcher rest = Make("b");
  rest.Invert = true;
  r = Search(rest, "a\nb\nc\n");
  EXPECT_EQ(Lines(r), (std::vector<std::string>{"1:a", "3:c"}));
  EXPECT_TRUE(r.Matches[0].Submatches.empty());

  Searcher rep = Make("(\\w+)=");
  rep.UseReplacement = true;
  rep.Replacement = "[$1]";
  r = Search(rep, "key=v\n");
  ASSERT_EQ(r.Matches.size(), 1u);
  EXPECT_EQ(r.Matches[0].Line, "[key]v");
  // The span covers the inserted text in the rewritten line: "key=" is 4 bytes but "[key]" is 5,
  // so it ends at 5.
  EXPECT_EQ(r.Matches[0].Submatches, (std::vector<Submatch>{{0, 5, "[key]"}}));
}

TEST(Searcher, BinaryProbeLooksAtTheFirst1024Bytes) {
  // The zero byte is at offset 100, inside the probed range; the result keeps its path but has no
  // matches and a line count of 0.
  std::string early = std::string(100, 'a') + '\0' + "\nmatch\n";
  FileResult r = Search(Make("match"), early);
  EXPECT_TRUE(r.Matches.empty());
  EXPECT_EQ(r.Stats.SearchedLines, 0);
  EXPECT_EQ(r.Path, "mem");
  std::string late = std::string(2000, 'a') + '\0' + "\nmatch\n";
  EXPECT_EQ(Lines(Search(Make("match"), late)), (std::vector<std::string>{"2:match"}));
}

TEST(Searcher, OverLongLineIsCutAtTenMiB) {
  // The match lies beyond the first 10 MiB of a 12 MiB line, so the line is not selected;
  // the next line keeps its number.
  std::string text(12 * 1024 * 1024, 'x');
  text += "needle\nneedle two\n";
  for (const char* pattern : {"needle", "needle$|needle two"}) {
    FileResult r = Search(Make(pattern), text);
    EXPECT_EQ(Lines(r), (std::vector<std::string>{"2:needle two"})) << pattern;
    EXPECT_EQ(r.Stats.SearchedLines, 2);
  }
  // A 10 MiB line that matches is reported shortened to the cap.
  std::string big(kMaxLineBytes + 5, 'y');
  big[0] = 'Q';
  FileResult r = Search(Make("Q"), big + "\nQ\n");
  // The Q is the first byte and so lies in the kept part; the 5 bytes over the cap are dropped,
  // and the next line is still number 2.
  ASSERT_EQ(r.Matches.size(), 2u);
  EXPECT_EQ(r.Matches[0].Line.size(), kMaxLineBytes);
  EXPECT_EQ(r.Matches[1].LineNum, 2);
}

TEST(Searcher, CompressedFilesByExtension) {
  TempDir dir;
  dir.Write("plain.txt", "one\nfind me\n");
  dir.Write("LOG.GZ.src", "a\nfind me gz\n");
  dir.Write("b.bz2.src", "find me bz\n");
  dir.Write("z/dir/a.txt", "x\nfind me zip\n");
  dir.Write("z/b.txt", "nothing\n");
  std::string d = dir.path().string();
  auto sh = [&](std::string cmd) {
    ProcessOptions o;
    o.argv = {"sh", "-c", cmd};
    o.cwd = d;
    auto r = RunProcess(Context::Background(), o);
    ASSERT_TRUE(r && r->exit_code == 0) << cmd << (r ? r->stderr_data : "");
  };
  // The upper-case extension checks that case is ignored. twice.gz holds two gzip members in a row
  // with one match each, so 2 matches show that decoding goes on after the first.
  sh("gzip -c LOG.GZ.src > LOG.GZ && cat LOG.GZ LOG.GZ > twice.gz");
  sh("bzip2 -c b.bz2.src > b.bz2 && printf 'not gzip' > bad.gz");
  // Zipping from inside z keeps that directory out of the entry names.
  sh("cd z && zip -q -r ../x.zip dir b.txt");

  Searcher s = Make("find me");
  s.SearchCompressed = true;
  auto gz = s.SearchFile(d + "/LOG.GZ");
  ASSERT_TRUE(gz) << gz.error().message();
  ASSERT_EQ(gz->size(), 1u);
  EXPECT_EQ(Lines((*gz)[0]), (std::vector<std::string>{"2:find me gz"}));
  auto twice = s.SearchFile(d + "/twice.gz");
  ASSERT_TRUE(twice);
  EXPECT_EQ((*twice)[0].Stats.Matches, 2);
  auto bz = s.SearchFile(d + "/b.bz2");
  ASSERT_TRUE(bz) << bz.error().message();
  EXPECT_EQ(Lines((*bz)[0]), (std::vector<std::string>{"1:find me bz"}));
  auto zip = s.SearchFile(d + "/x.zip");
  ASSERT_TRUE(zip) << zip.error().message();
  ASSERT_EQ(zip->size(), 2u);  // the directory entry is skipped
  EXPECT_EQ((*zip)[0].Path, d + "/x.zip//dir/a.txt");
  EXPECT_EQ(Lines((*zip)[0]), (std::vector<std::string>{"2:find me zip"}));
  EXPECT_EQ((*zip)[1].Path, d + "/x.zip//b.txt");
  EXPECT_TRUE((*zip)[1].Matches.empty());
  auto bad = s.SearchFile(d + "/bad.gz");
  ASSERT_FALSE(bad);
  // A broken archive returns the decoder's error and is not searched as plain bytes instead.
  EXPECT_EQ(bad.error().message(), "gzip: invalid header");
  auto plain = s.SearchFile(d + "/plain.txt");
  ASSERT_TRUE(plain);
  EXPECT_EQ(Lines((*plain)[0]), (std::vector<std::string>{"2:find me"}));

  // Without the flag the compressed bytes themselves are searched.
  s.SearchCompressed = false;
  auto raw = s.SearchFile(d + "/LOG.GZ");
  ASSERT_TRUE(raw);
  EXPECT_TRUE((*raw)[0].Matches.empty());
}

TEST(Searcher, ErrorsAndCancellation) {
  Searcher s = Make("x");
  auto missing = s.SearchFile("/nonexistent/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent/file: no such file or directory");
  TempDir dir;
  auto is_dir = s.SearchFile(dir.path().string());
  ASSERT_FALSE(is_dir);
  EXPECT_THAT(is_dir.error().message(), testing::HasSubstr("is a directory"));
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(s.SearchFile((dir / "fifo").string()));  // refused, never blocks

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  s.Ctx = ctx;
  auto cancelled = s.SearchFile((dir.Write("f", "x\n")).string());
  ASSERT_FALSE(cancelled);
  // SearchFile looks at the context before it opens the file, and SearchReader makes the same
  // check for itself.
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  StringReader reader("x\n");
  EXPECT_FALSE(s.SearchReader(reader, "mem"));
}

}  // namespace
}  // namespace quarn::contentsearch
