/*
 * Tests the scan from its smallest part upwards: glob matching, ignore rules, whole scans of
 * temporary trees, and the admission of single files. The glob matcher is compared with a slow
 * recursive reference on small inputs and timed on patterns that would trap a backtracking one.
 * The scan tests write a tree, run scanFileManifest and compare both the manifest and the
 * discovery summary, since a file may be left out with or without a record. Two tests reach states
 * a plain tree cannot give: an unprivileged child process and a hand-made walk entry.
 */
#include "internal/agentruntime/knowledge/manifest_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <span>

#include "internal/agentruntime/knowledge/errors.hpp"
#include "internal/agentruntime/knowledge/ignore_rules.hpp"
#include "internal/agentruntime/knowledge/knowledge_test_support.hpp"
#include "internal/util/crypto.hpp"
#include "testsupport/child_process.hpp"

namespace quarn::agentruntime::knowledge {
namespace {

namespace fs = std::filesystem;

// Drops the order so that tests can compare path and reason pairs. A path listed twice would
// collapse into one entry, which is why the counters are checked as well.
std::map<std::string, std::string> EntryMap(const std::vector<store::KnowledgeDiscoveryEntry>& l) {
  std::map<std::string, std::string> out;
  for (const auto& e : l) out[e.Path] = e.Reason;
  return out;
}

// Keeps the manifest's order, so comparing the result also checks the walk order.
std::vector<std::string> ManifestPaths(const std::vector<store::KnowledgeFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.RelativePath);
  return out;
}

TEST(KnowledgeGlob, SegmentsWildcardsAndClasses) {
  struct Case {
    std::string pattern, path;
    bool match;
  };
  const std::vector<Case> cases = {
      {"*.log", "a/b/x.log", true},           // no "/": any segment at any depth
      {"docs/*.md", "docs/a.md", true},       // with "/": from the first segment
      {"docs/*.md", "x/docs/a.md", false},    //
      {"docs/*.md", "docs/sub/a.md", false},  // "*" stays within one segment
      {"docs/**", "docs/sub/a.md", true},     //
      {"docs/**", "docs", true},              // "**" last matches nothing more too
      {"**/gen/*.go", "a/b/gen/x.go", true},  //
      {"**/gen/*.go", "gen/x.go", true},      //
      {"a/**/b", "a/x/y/b", true},            //
      {"/build", "src/build", true},          // a leading "/" does not anchor
      {"build/", "build", true},              // a trailing "/" is not directory-only
      {"./tmp", "tmp", true},                 //
      {"f?o", "fao", true},                   //
      {"f?o", "fo", false},                   //
      {"[a-c]x", "bx", true},                 //
      {"[^a-c]x", "bx", false},               //
      {"[^a-c]x", "dx", true},                //
      {"[abc", "a", false},                   // malformed: matches nothing
      {"x\\*.md", "x/a.md", true},            // "\" is a separator, not an escape
      {"", "a", false},                       //
      {"*", "", false},                       //
  };
  for (const Case& c : cases) {
    EXPECT_EQ(knowledgeMatchGlob(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

// Tries every split for every star: exponential, but the plain statement of what a segment
// pattern means, for short texts.
bool ReferenceSegmentMatch(std::string_view p, std::string_view n) {
  // With the pattern used up, the match holds only if the name is used up too.
  if (p.empty()) return n.empty();
  if (p[0] == '*') {
    // Runs up to and including n.size(), so a star may take nothing or all that is left. For "a*b"
    // against "ab", k = 0 gives the star nothing and "b" meets "b".
    for (std::size_t k = 0; k <= n.size(); ++k) {
      if (ReferenceSegmentMatch(p.substr(1), n.substr(k))) return true;
    }
    return false;
  }
  // Any other pattern character, "?" included, needs one character of the name.
  if (n.empty()) return false;
  if (p[0] != '?' && p[0] != n[0]) return false;
  return ReferenceSegmentMatch(p.substr(1), n.substr(1));
}

// The same recursion one level up, over whole segments: "**" may take any number of them, none
// included, and every other piece matches exactly one.
bool ReferenceSegmentsMatch(std::span<const std::string_view> p,
                            std::span<const std::string_view> n) {
  if (p.empty()) return n.empty();
  if (p[0] == "**") {
    for (std::size_t k = 0; k <= n.size(); ++k) {
      if (ReferenceSegmentsMatch(p.subspan(1), n.subspan(k))) return true;
    }
    return false;
  }
  if (n.empty() || !ReferenceSegmentMatch(p[0], n[0])) return false;
  return ReferenceSegmentsMatch(p.subspan(1), n.subspan(1));
}

// Every pattern of stars, "?" and two letters up to five long against every name up to six
// long agrees with the plain statement; so do segment lists with "**".
TEST(KnowledgeGlob, AgreesWithTryingEverySplit) {
  // Lists all words up to the given length, shortest first, by extending each word while the loop
  // is still moving through the list. Words are reached by index because push_back may move the
  // storage.
  auto all_words = [](std::string_view alphabet, std::size_t longest) {
    std::vector<std::string> words{""};
    for (std::size_t start = 0; start < words.size(); ++start) {
      if (words[start].size() == longest) continue;
      for (char c : alphabet) words.push_back(words[start] + c);
    }
    return words;
  };
  // Four symbols up to length 5 give 1 + 4 + 16 + 64 + 256 + 1024 = 1365 patterns, and two letters
  // up to length 6 give 127 names. That is 173355 pairs, few enough for the exponential reference.
  const std::vector<std::string> patterns = all_words("ab*?", 5);
  const std::vector<std::string> names = all_words("ab", 6);
  for (const std::string& p : patterns) {
    for (const std::string& n : names) {
      ASSERT_EQ(knowledgeMatchGlobSegment(p, n), ReferenceSegmentMatch(p, n)) << p << " vs " << n;
    }
  }
  const std::vector<std::string_view> pieces = {"**", "a*", "b", "*"};
  const std::vector<std::string_view> segments = {"a", "b", "ab"};
  std::vector<std::vector<std::string_view>> lists{{}};
  // Grows lists of up to four pieces in the same way: 1 + 4 + 16 + 64 + 256 = 341 of them,
  // starting with the empty list.
  for (std::size_t start = 0; start < lists.size(); ++start) {
    if (lists[start].size() == 4) continue;
    for (std::string_view piece : pieces) {
      lists.push_back(lists[start]);
      lists.back().push_back(piece);
    }
  }
  for (const auto& p : lists) {
    for (const auto& n : lists) {
      // The same lists also serve as paths. Those with "**" are left out, "*" is replaced by the
      // name "ab", and "a*" stays as a literal name that happens to contain a star.
      if (std::find(n.begin(), n.end(), "**") != n.end()) continue;
      std::vector<std::string_view> path;
      for (std::string_view piece : n) path.push_back(piece == "*" ? segments[2] : piece);
      EXPECT_EQ(knowledgeMatchGlobSegments(p, path), ReferenceSegmentsMatch(p, path));
    }
  }
}

// A line of a cloned repository's ignore file that backtracks exponentially under a naive
// matcher, and one file that tries it: matched at once, and the scan of that tree ends.
TEST(KnowledgeGlob, ManyStarsMatchInLinearTime) {
  // The name has no "b", so a backtracking matcher would try every way of sharing the 40 letters
  // among the stars before giving up.
  const std::string name(40, 'a');
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*b";
  std::vector<std::string_view> deep_pattern(12, "**");
  for (std::size_t i = 1; i < deep_pattern.size(); i += 2) deep_pattern[i] = "a";
  deep_pattern.push_back("b");
  const std::vector<std::string_view> deep_path(40, "a");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(knowledgeMatchGlob(pattern, name));
  EXPECT_FALSE(knowledgeMatchGlob(pattern, "dir/" + name));
  // The same pattern with a "b" to find, so that a matcher which simply gives up early does not
  // pass.
  EXPECT_TRUE(knowledgeMatchGlob(pattern, name + "b"));
  EXPECT_FALSE(knowledgeMatchGlobSegments(deep_pattern, deep_path));
  // Far from the years a naive matcher takes; the bound only tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Covers how the ignore files are parsed and in which order their patterns and the base's own
// globs decide.
TEST(KnowledgeIgnore, BaseGlobsWinAndTheLastPatternDecides) {
  testsupport::TempDir root;
  root.Write(".gitignore", "# comment\n*.log\n!keep.log\r\n  \nbuild/\n");
  root.Write(".quarnignore", "!secret.txt\n");
  const knowledgeIgnoreRules rules = newKnowledgeIgnoreRules(
      root.path().string(), TestKnowledgeBase(root.path(), "mixed", {"secret.txt"}));
  // The comment and the blank line yield no pattern, which leaves three from .gitignore and one
  // from .quarnignore.
  ASSERT_EQ(rules.patterns.size(), 4u);
  // The line was "!keep.log" with a carriage return: the mark became the negated flag and the line
  // ending was dropped.
  EXPECT_EQ(rules.patterns[1].pattern, "keep.log");
  EXPECT_TRUE(rules.patterns[1].negated);

  struct Case {
    std::string path;
    bool ignored;
    std::string reason;
  };
  // "x/keep.log" matches "*.log" first and the negated "keep.log" after it, so the later one wins.
  // The reason quotes the pattern as written, including the slash of "build/".
  for (const Case& c : std::vector<Case>{
           {"x/app.log", true, "gitignore:*.log"},
           {"x/keep.log", false, ""},
           {"secret.txt", true, "ignore_glob:secret.txt"},  // the negation cannot undo it
           {"build", true, "gitignore:build/"},
           {"./# comment", false, ""},
           {"", false, ""},
       }) {
    const knowledgeIgnoreDecision d = ignored(rules, c.path);
    EXPECT_EQ(d.ignored, c.ignored) << c.path;
    EXPECT_EQ(d.reason, c.reason) << c.path;
  }
}

class KnowledgeScanTest : public KnowledgeTest {};

// One tree with an example of nearly every outcome. Each file should end up in the manifest, among
// the ignored, among the skipped, or in none of them.
TEST_F(KnowledgeScanTest, FixtureTreeAdmitsIgnoresAndSkips) {
  // The third line is a comment, so notes.md must still be admitted.
  root_.Write(".gitignore", "*.log.md\n!keep.log.md\n# notes.md\nbuild/\n");
  // Tries to bring back a file that the base's own glob excludes, and must fail.
  root_.Write(".quarnignore", "!private.md\n");
  root_.Write("sub/.gitignore", "*.md\n");  // not read: only the root's files count
  root_.Write("sub/a.md", "# A\n");
  root_.Write("sub/x.log.md", "log\n");
  root_.Write("keep.log.md", "kept\n");
  root_.Write("notes.md", "notes\n");
  root_.Write("private.md", "private\n");
  // In capitals, to show that the built-in list of skipped directories disregards case.
  root_.Write("NODE_MODULES/m.md", "dep\n");
  root_.Write("build", "#!/bin/sh\n");  // no extension: never a candidate
  root_.Write("docs.rst", "rst\n");
  // A byte order mark followed by white space counts as empty, although the file has bytes.
  root_.Write("empty.md", "\xEF\xBB\xBF\n\n  \n");
  // The length is given because a string built from the literal alone would end at the NUL.
  root_.Write("nul.md", std::string("a\0b", 3));
  root_.Write("crlf.md", "line one\r\nline two\r\n");
  root_.Write("bad.md", "\xff\xfe");
  // One link points inside the root and one outside. Neither may appear in the manifest or in the
  // summary.
  fs::create_symlink(root_ / "notes.md", root_ / "link.md");
  fs::create_symlink("/etc/hostname", root_ / "outside.md");

  auto service = NewTestKnowledgeService(sessions_.path());
  store::KnowledgeDiscoverySummary summary;
  const store::KnowledgeBase base = TestKnowledgeBase(root_.path(), "documents", {"private.md"});
  // No job is passed: a scan can run without anyone following its progress.
  auto manifest = service->scanFileManifest(Context::Background(), nullptr, base, &summary);
  ASSERT_TRUE(manifest) << manifest.error().message();

  // Byte-wise order, depth first; links are never followed, whatever they point to.
  EXPECT_EQ(
      ManifestPaths(*manifest),
      (std::vector<std::string>{"crlf.md", "docs.rst", "keep.log.md", "notes.md", "sub/a.md"}));
  const store::KnowledgeFile& crlf = manifest->front();
  // The hash covers the bytes as stored, with the carriage returns: 8 + 2 + 8 + 2 = 20 bytes.
  EXPECT_EQ(crlf.ContentSHA256, Sha256Hex("line one\r\nline two\r\n"));
  EXPECT_EQ(crlf.ByteSize, 20);
  EXPECT_EQ(crlf.MediaType, "text/markdown");
  EXPECT_EQ(crlf.Status, "indexed");
  EXPECT_EQ((*manifest)[1].MediaType, "text/x-rst");

  EXPECT_EQ(summary.Discovered, 5);
  // NODE_MODULES has a single entry and m.md none, since a skipped directory is not entered.
  // "sub/x.log.md" shows a pattern of the root's file working at depth.
  EXPECT_EQ(EntryMap(summary.IgnoredEntries),
            (std::map<std::string, std::string>{{"NODE_MODULES", "ignored_directory"},
                                                {"build", "gitignore:build/"},
                                                {"private.md", "ignore_glob:private.md"},
                                                {"sub/x.log.md", "gitignore:*.log.md"}}));
  EXPECT_EQ(summary.Ignored, 4);
  EXPECT_EQ(EntryMap(summary.SkippedEntries),
            (std::map<std::string, std::string>{{"bad.md", "binary_or_non_utf8"},
                                                {"empty.md", "empty"},
                                                {"nul.md", "binary_or_non_utf8"}}));
  EXPECT_EQ(summary.Skipped, 3);
}

// The same tree under every profile, to show which file types each admits, while the ignored file
// is recorded whichever profile is set.
TEST_F(KnowledgeScanTest, BuildFileIgnoredByDirectoryLineAndProfiles) {
  root_.Write(".gitignore", "build/\n");
  root_.Write("build", "x\n");
  root_.Write("a.md", "a\n");
  root_.Write("b.txt", "b\n");
  root_.Write("c.rst", "c\n");
  root_.Write("d.go", "package d\n");
  auto service = NewTestKnowledgeService(sessions_.path());
  struct Case {
    std::string profile;
    std::vector<std::string> paths;
  };
  // Profile names are case-sensitive: "Mixed" admits nothing, and the scan still succeeds with an
  // empty manifest.
  for (const Case& c : std::vector<Case>{
           {"notes", {"a.md", "b.txt"}},
           {"code", {"a.md", "d.go"}},
           {"documents", {"a.md", "b.txt", "c.rst"}},
           {"mixed", {"a.md", "b.txt", "c.rst", "d.go"}},
           {"Mixed", {}},
       }) {
    store::KnowledgeDiscoverySummary summary;
    auto manifest = service->scanFileManifest(Context::Background(), nullptr,
                                              TestKnowledgeBase(root_.path(), c.profile), &summary);
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ(ManifestPaths(*manifest), c.paths) << c.profile;
    ASSERT_EQ(summary.IgnoredEntries.size(), 1u);
    EXPECT_EQ(summary.IgnoredEntries[0].Path, "build");
    EXPECT_EQ(summary.IgnoredEntries[0].Reason, "gitignore:build/");
  }
}

// A file of exactly the limit is admitted and one byte more is skipped as too large.
TEST_F(KnowledgeScanTest, SizeLimitIsInclusive) {
  root_.Write("exact.md", std::string(64, 'a'));
  root_.Write("over.md", std::string(65, 'a'));
  // The last two arguments are the limits: 5000 files and 64 bytes per file.
  auto service = NewTestKnowledgeService(sessions_.path(), {}, 5000, 64);
  store::KnowledgeDiscoverySummary summary;
  auto manifest = service->scanFileManifest(Context::Background(), nullptr,
                                            TestKnowledgeBase(root_.path(), "notes"), &summary);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(ManifestPaths(*manifest), std::vector<std::string>{"exact.md"});
  EXPECT_EQ(EntryMap(summary.SkippedEntries),
            (std::map<std::string, std::string>{{"over.md", "too_large"}}));
}

TEST_F(KnowledgeScanTest, CandidatePastTheLimitFailsTheScanEvenWhenSkipped) {
  root_.Write("a.md", "a\n");
  root_.Write("b.md", "");  // skipped as empty, still a candidate
  root_.Write("c.md", "c\n");
  // With a limit of two files, a.md and the empty b.md use it up, so c.md fails the scan although
  // just two files could be indexed.
  auto service = NewTestKnowledgeService(sessions_.path(), {}, 2);
  store::KnowledgeDiscoverySummary summary;
  auto manifest = service->scanFileManifest(Context::Background(), nullptr,
                                            TestKnowledgeBase(root_.path(), "notes"), &summary);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message(),
            "scan knowledge base manifest: knowledge base exceeds 2 indexable files");
  EXPECT_EQ(summary.Discovered, 0);  // a failed scan leaves the summary empty
}

// The whole-scan counterpart of the timing test above: the difficult patterns come from an ignore
// file and meet paths made to provoke them.
TEST_F(KnowledgeScanTest, AHostileIgnoreLineCannotHoldTheScan) {
  root_.Write(".gitignore", "*a*a*a*a*a*a*a*a*a*a*a*b\n**/a/**/a/**/a/**/a/**/a/**/b\n");
  root_.Write(std::string(40, 'a') + ".md", "x\n");
  std::string deep;
  // Thirty nested directories named "a", with no "b" at the end for the "**" pattern to settle on.
  for (int i = 0; i < 30; ++i) deep += "a/";
  root_.Write(deep + "note.md", "y\n");
  auto service = NewTestKnowledgeService(sessions_.path());
  store::KnowledgeDiscoverySummary summary;
  auto scanned = service->scanFileManifest(Context::Background(), nullptr,
                                           TestKnowledgeBase(root_.path(), "notes"), &summary);
  ASSERT_TRUE(scanned) << scanned.error().message();
  // Neither file is ignored, as neither name ends in "b". The directory "a" sorts before the
  // longer name that starts with it.
  EXPECT_EQ(ManifestPaths(*scanned), (std::vector<std::string>{deep + "note.md",
                                                              std::string(40, 'a') + ".md"}));
}

// The summary lists at most 500 ignored paths, but its counter goes on.
TEST_F(KnowledgeScanTest, IgnoredListIsCappedButCounted) {
  // Starting at 1000 keeps all numbers four digits long, so byte order equals numeric order and
  // the 500th entry is f1499.
  for (int i = 0; i < 600; ++i) root_.Write("gen/f" + std::to_string(1000 + i) + ".md", "x");
  root_.Write(".gitignore", "f*.md\n");
  auto service = NewTestKnowledgeService(sessions_.path());
  store::KnowledgeDiscoverySummary summary;
  ASSERT_TRUE(service->scanFileManifest(Context::Background(), nullptr,
                                        TestKnowledgeBase(root_.path(), "notes"), &summary));
  EXPECT_EQ(summary.Ignored, 600);
  ASSERT_EQ(summary.IgnoredEntries.size(), 500u);
  EXPECT_EQ(summary.IgnoredEntries.front().Path, "gen/f1000.md");
  EXPECT_EQ(summary.IgnoredEntries.back().Path, "gen/f1499.md");
}

// Each way a scan can be refused before or during the walk, plus a linked root, which must work.
TEST_F(KnowledgeScanTest, BadRootsAndDisabledBases) {
  auto service = NewTestKnowledgeService(sessions_.path());
  root_.Write("file.md", "x\n");
  store::KnowledgeDiscoverySummary summary;

  auto missing = service->scanFileManifest(Context::Background(), nullptr,
                                           TestKnowledgeBase(root_ / "missing", "notes"), &summary);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), kKnowledgeBaseRootUnavailable));

  auto file = service->scanFileManifest(Context::Background(), nullptr,
                                        TestKnowledgeBase(root_ / "file.md", "notes"), &summary);
  // The root exists but is a file, so resolving the path succeeds and the directory check refuses
  // it.
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            "knowledge base root directory is unavailable: not a directory");

  // A root reached through a link is resolved; paths are relative to the resolved root.
  fs::create_symlink(root_.path(), sessions_ / "rootlink");
  auto linked = service->scanFileManifest(
      Context::Background(), nullptr, TestKnowledgeBase(sessions_ / "rootlink", "notes"), &summary);
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(ManifestPaths(*linked), std::vector<std::string>{"file.md"});

  // The root is valid here, so the refusal can only come from the flag.
  store::KnowledgeBase disabled = TestKnowledgeBase(root_.path(), "notes");
  disabled.Spec.Enabled = false;
  auto refused = service->scanFileManifest(Context::Background(), nullptr, disabled, &summary);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsError(refused.error(), kKnowledgeBaseDisabled));
  // Without the "scan knowledge base manifest" prefix, since the check comes before the walk.
  EXPECT_EQ(refused.error().message(), "knowledge base is disabled: kb1");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the scan starts, so the walk stops at its first entry.
  cancel();
  auto cancelled =
      service->scanFileManifest(ctx, nullptr, TestKnowledgeBase(root_.path(), "notes"), &summary);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "scan knowledge base manifest: context canceled");
}

// Scans the root given on the command line as the unprivileged user when started as root
// (root lists every directory), and says the scan's error.
std::string ScanAsUnprivileged(const std::string& root) {
  // The group has to be changed first: once the user id is given up, the process may no longer
  // change its group. Started as an ordinary user, it goes on unchanged.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return "setuid failed";
  auto service =
      NewKnowledgeBaseServiceWithProviderFactory("/tmp", 5000, 2097152, 6000, nullptr, {});
  if (!service) return service.error().message();
  store::KnowledgeDiscoverySummary summary;
  auto manifest = (*service)->scanFileManifest(Context::Background(), nullptr,
                                               TestKnowledgeBase(root, "notes"), &summary);
  // "scanned" does not contain the text the parent searches for, so an unexpected success fails
  // the test there.
  return manifest ? "scanned" : manifest.error().message();
}

// Lets the scan run in a child process, because giving up root cannot be undone in the test's own
// process.
const bool kUnprivilegedScanRole = testsupport::RegisterChildRole(
    "kb-unprivileged-scan", [](const std::vector<std::string>& args) {
      testsupport::ChildSay(ScanAsUnprivileged(args.at(0)));
      return 0;
    });

// A directory that cannot be listed must end the scan with an error that names it, not vanish
// quietly from the manifest.
TEST_F(KnowledgeScanTest, UnlistableDirectoryFailsTheScan) {
  root_.Write("locked/a.md", "a\n");
  root_.Write("open.md", "a\n");
  // The unprivileged user must be able to enter the root itself, or the error would be about the
  // root and not about "locked".
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ / "locked").c_str(), 0), 0);
  std::string said;
  if (::geteuid() == 0) {
    auto child = testsupport::SelfChild::Start("kb-unprivileged-scan", {root_.path().string()});
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE((*child)->Wait());
    // The child's output holds the test runner's lines too; take the scan's.
    const std::string output = (*child)->Output();
    const std::size_t at = output.find("scan knowledge base");
    ASSERT_NE(at, std::string::npos) << output;
    said = output.substr(at, output.find('\n', at) - at);
  } else {
    // An ordinary user is already denied by mode 0, so no child is needed.
    said = ScanAsUnprivileged(root_.path().string());
  }
  ::chmod((root_ / "locked").c_str(), 0755);
  // Only the start and the end are compared, as the temporary path between them changes from run
  // to run.
  EXPECT_TRUE(said.starts_with("scan knowledge base manifest: open ")) << said;
  EXPECT_TRUE(said.ends_with("/locked: permission denied")) << said;
}

TEST_F(KnowledgeScanTest, EntryThatTurnedIntoALinkOutOfTheRootStopsTheScan) {
  // The walk passes links over; an entry that was a file when listed and a link when read
  // must not lead the reader out of the root.
  testsupport::TempDir outside;
  outside.Write("secret.md", "secret\n");
  // The link is there from the start. The entry below claims a regular file, which gives the state
  // after such a swap without having to time one.
  fs::create_symlink(outside / "secret.md", root_ / "raced.md");
  // The canonical form, because the reader expects a root whose links are already resolved.
  const std::string root = fs::canonical(root_.path()).string();
  // The entry carries a descriptor of its parent directory, so this must stay open until the read
  // is done.
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  const std::string path = root + "/raced.md";
  const KnowledgeWalkEntry entry{"raced.md", "raced.md", path, dir, KnowledgeWalkType::kRegular,
                                 false};
  auto admitted = readIndexableKnowledgeFile(Context::Background(), root, entry, 1024);
  ::close(dir);
  ASSERT_FALSE(admitted);
  // An error and not a skip reason: a path that leaves the root ends the scan, where an unsuitable
  // file would just be noted.
  EXPECT_TRUE(IsError(admitted.error(), kKnowledgeBaseRootUnavailable));
  EXPECT_EQ(admitted.error().message(),
            "knowledge base root directory is unavailable: path escaped root");
}

TEST(KnowledgeAdmission, TitlesAndMediaTypes) {
  // A title is the first line that starts with "#", with those marks removed. This holds for
  // scripts too, so a "#!" line gives "!/bin/sh".
  EXPECT_EQ(knowledgeFileTitle("scripts/run.sh", "#!/bin/sh\necho\n"), "!/bin/sh");
  // Text before the heading and spaces in front of it are passed over, while closing marks stay in
  // the title.
  EXPECT_EQ(knowledgeFileTitle("docs/a.md", "intro\n  ## Getting started ##\n"),
            "Getting started ##");
  // A heading without text gives no title, and plain lines are not used, so the file name is the
  // fallback.
  EXPECT_EQ(knowledgeFileTitle("docs/a.md", "###\nplain\n"), "a.md");
  EXPECT_EQ(knowledgeMediaType("A.MD"), "text/markdown");
  EXPECT_EQ(knowledgeMediaType("x.json"), "application/json");
  // Unknown extensions and names without one both fall back to plain text.
  EXPECT_EQ(knowledgeMediaType("x.unknownext"), "text/plain");
  EXPECT_EQ(knowledgeMediaType("Makefile"), "text/plain");
}

}  // namespace
}  // namespace quarn::agentruntime::knowledge
