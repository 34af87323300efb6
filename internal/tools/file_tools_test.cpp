// read, write, edit, their diffs and the file locks under them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/tools/atomic_write.hpp"
#include "internal/tools/file_diff.hpp"
#include "internal/tools/file_locks.hpp"
#include "internal/tools/test_workspace.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::tools {
namespace {

using testing::AsNobody;
using ::testing::ElementsAre;
using testing::ErrorText;
using ::testing::HasSubstr;
using testing::J;
using ::testing::MatchesRegex;
using testing::ModeOf;
using ::testing::StartsWith;
using testing::Workspace;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both ends are included, and each line ends in a newline: Lines(1, 2) gives "line1\nline2\n".
// With `from` above `to` the text is empty.
std::string Lines(int from, int to, std::string_view prefix = "line") {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::string(prefix) + std::to_string(i) + "\n";
  return out;
}

// Looks at the names directly in `dir`, not in its subfolders. An empty answer after a failed
// write shows that no temporary file stayed behind.
std::vector<std::string> TempLeftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos || name.find(".quarn-insert-") != std::string::npos) {
      found.push_back(name);
    }
  }
  return found;
}

// ---------------------------------------------------------------------------------------
// read

TEST(Read, NumbersLinesFromOffsetForLimit) {
  Workspace ws;
  ws.Write("ab.txt", "a\nb\n");
  ws.Write("empty.txt", "");
  ws.Write("crlf.txt", "x\r\ny");
  // A final newline opens one more, empty line, so "a\nb\n" has three: offset 3 still answers
  // "3\t\n" and offset 4 is past the end. An offset below 1 or given as a string reads from the
  // start, and 2.9 counts as 2. A limit of 0 or less means no limit. The carriage return of a CRLF
  // line stays in the text.
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {R"({"path":"ab.txt"})", "1\ta\n2\tb\n3\t\n"},
      {R"({"path":"empty.txt"})", "1\t\n"},
      {R"({"path":"crlf.txt"})", "1\tx\r\n2\ty\n"},
      {R"({"path":"ab.txt","offset":0})", "1\ta\n2\tb\n3\t\n"},
      {R"({"path":"ab.txt","offset":0.5})", "1\ta\n2\tb\n3\t\n"},
      {R"({"path":"ab.txt","offset":-4})", "1\ta\n2\tb\n3\t\n"},
      {R"({"path":"ab.txt","offset":2.9})", "2\tb\n3\t\n"},
      {R"({"path":"ab.txt","offset":"2"})", "1\ta\n2\tb\n3\t\n"},
      {R"({"path":"ab.txt","limit":1})", "1\ta\n"},
      {R"({"path":"ab.txt","limit":0})", "1\ta\n2\tb\n3\t\n"},
      {R"({"path":"ab.txt","limit":-1})", "1\ta\n2\tb\n3\t\n"},
      {R"({"path":"ab.txt","offset":2,"limit":500})", "2\tb\n3\t\n"},
      {R"({"path":"ab.txt","offset":3})", "3\t\n"},
      {R"({"path":"ab.txt","offset":4})", "(end of file)"},
  };
  for (const auto& c : cases) {
    auto result = ws.Run("read", J(c.args));
    // Stops the test at the first failed call, because the next line reads the value of `result`.
    ASSERT_TRUE(result) << c.args << ": " << result.error().message();
    EXPECT_EQ(result->Text, c.want) << c.args;
  }
}

TEST(Read, CutsLongOutputOnACharacterBoundary) {
  Workspace ws;
  ws.Write("wide.txt", std::string(60000, 'x'));
  auto wide = ws.Run("read", J(R"({"path":"wide.txt"})"));
  ASSERT_TRUE(wide);
  // The cap counts the line number too: 2 bytes of "1\t" and 49998 of text make 50000. The note
  // comes on top of that.
  EXPECT_EQ(wide->Text, "1\t" + std::string(49998, 'x') + "\n... (truncated, total 1 lines)");

  // "1\tx" then three-byte characters: the one that would end past byte 50000 is left out.
  std::string euros;
  for (int i = 0; i < 20000; ++i) euros += "€";
  ws.Write("euro.txt", "x" + euros + "\nsecond\n");
  auto euro = ws.Run("read", J(R"({"path":"euro.txt"})"));
  ASSERT_TRUE(euro);
  // The total covers the whole file, not just the part shown: the long line, "second" and the
  // empty line after the final newline.
  const std::string note = "\n... (truncated, total 3 lines)";
  // Has to hold before the subtraction below, which would wrap around on an answer shorter than
  // the note.
  ASSERT_TRUE(euro->Text.ends_with(note)) << euro->Text.substr(euro->Text.size() - 60);
  std::string body = euro->Text.substr(0, euro->Text.size() - note.size());
  // The 3 bytes "1\tx" and 16665 characters of 3 bytes make 49998; one more character would end at
  // 50001.
  EXPECT_EQ(body.size(), 49998u);
  EXPECT_TRUE(IsValidUTF8(body));

  // Many lines that fit are returned whole, with no line cap of its own.
  std::string many;
  // With their numbers these lines come to just under 20000 bytes, well below the cap, so only a
  // limit on the number of lines could cut them.
  for (int i = 0; i < 3000; ++i) many += "l\n";
  ws.Write("many.txt", many);
  auto all = ws.Run("read", J(R"({"path":"many.txt"})"));
  ASSERT_TRUE(all);
  EXPECT_THAT(all->Text, HasSubstr("3000\tl\n3001\t\n"));
}

TEST(Read, StreamsLargeFilesAndCountsAllTheirLines) {
  Workspace ws;
  {
    // The enclosing block closes the stream, so the whole file is written out before the first
    // read.
    std::ofstream out(ws.tmp / "w/big.log", std::ios::binary);
    std::string line(99, 'y');
    line += '\n';
    for (int i = 0; i < 200000; ++i) out << line;  // 20 MB, 200000 newline-ended lines
  }
  // Starts two lines before the end, so the numbering has to be right after nearly 20 MB of
  // skipped text, and the skipped part must not count towards the output cap.
  auto tail = ws.Run("read", J(R"({"path":"big.log","offset":199999})"));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->Text, "199999\t" + std::string(99, 'y') + "\n200000\t" + std::string(99, 'y') +
                            "\n200001\t\n");
  auto head = ws.Run("read", J(R"({"path":"big.log"})"));
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->Text.ends_with("\n... (truncated, total 200001 lines)"));
  // The 50000 bytes of the cap and the 36 of the note leave some slack below this bound.
  EXPECT_LT(head->Text.size(), 50100u);
}

TEST(Read, Failures) {
  Workspace ws;
  ws.Write("secret.txt", "s");
  fs::create_directories(ws.tmp / "w/dir");
  // The extension alone makes this an image, in capitals too, whatever the content. In
  // notes.png.txt just the last extension counts, so that file is read as text.
  ws.Write("shot.PNG", "not an image");
  ws.Write("notes.png.txt", "text");
  EXPECT_EQ(ErrorText(ws.Run("read", J("{}"))), "path is required");
  EXPECT_EQ(ErrorText(ws.Run("read", J(R"({"path":""})"))), "path is required");
  EXPECT_EQ(ErrorText(ws.Run("read", J(R"({"path":"missing"})"))),
            "cannot read file: open " + ws.Path("missing") + ": no such file or directory");
  // Here the message says "read", not "open" as for the missing file: a folder can be opened for
  // reading, and the failure comes with the first read.
  EXPECT_EQ(ErrorText(ws.Run("read", J(R"({"path":"dir"})"))),
            "cannot read file: read " + ws.Path("dir") + ": is a directory");
  EXPECT_THAT(ErrorText(ws.Run("read", J(R"({"path":"/etc/hostname"})"))),
              StartsWith("invalid path: path /etc/hostname escapes"));
  EXPECT_THAT(ErrorText(ws.Run("read", J(R"({"path":"shot.PNG"})"))),
              StartsWith("cannot read image file: "));
  auto text = ws.Run("read", J(R"({"path":"notes.png.txt"})"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Text, "1\ttext\n");

  // Root reads anything; the permission error needs an ordinary user.
  fs::permissions(ws.tmp.path(), fs::perms::all);
  // The folders are opened to everyone so that the other user can reach the file. The refusal then
  // comes from the file's own mode, 0600, and not from a folder on the way.
  fs::permissions(ws.tmp / "w", fs::perms::all);
  fs::permissions(ws.tmp / "w/secret.txt", fs::perms::owner_read | fs::perms::owner_write);
  auto read = ws.registry->Get("read");
  const std::string want =
      "cannot read file: open " + ws.Path("secret.txt") + ": permission denied";
  EXPECT_EQ(AsNobody([&] {
              auto r = read->Execute(Context::Background(), J(R"({"path":"secret.txt"})"));
              return !r && r.error().message() == want;
            }),
            0);
}

// ---------------------------------------------------------------------------------------
// write and the diff

TEST(Write, CreatesFoldersAndReportsTheDiff) {
  Workspace ws;
  // The expected modes, 0644 and 0755, depend on the mask, so it is pinned for this call. It
  // belongs to the whole process and is put back straight afterwards.
  const mode_t old_umask = ::umask(022);
  auto result = ws.Run("write", J(R"({"path":"deep/er/new.txt","content":"a\nb\nc\n"})"));
  ::umask(old_umask);
  ASSERT_TRUE(result) << result.error().message();
  const std::string path = ws.Path("deep/er/new.txt");
  EXPECT_EQ(result->Text, "File written: " + path +
                              " (6 bytes)\nDiff: +3 -0\n- lines: none\n+ lines: 1-3");
  EXPECT_EQ(ws.Read("deep/er/new.txt"), "a\nb\nc\n");
  EXPECT_EQ(ModeOf(ws.tmp / "w/deep/er/new.txt"), 0644u);
  EXPECT_EQ(ModeOf(ws.tmp / "w/deep"), 0755u);
  EXPECT_EQ(ModeOf(ws.tmp / "w/deep/er"), 0755u);
  ASSERT_TRUE(result->Diff);
  EXPECT_FALSE(result->Diff->OldText) << "no old file";
  // Without an old file the old side of the hunk is a range of no lines, "-1,0", and every new
  // line is an addition.
  EXPECT_EQ(result->Diff->Unified,
            "--- " + path + "\n+++ " + path + "\n@@ -1,0 +1,3 @@\n+a\n+b\n+c\n");

  // The same three lines without the final newline: the bytes change but no line does. The diff is
  // therefore just its two header lines, while OldText still holds the earlier bytes with the
  // newline.
  auto again = ws.Run("write", J(R"({"path":"deep/er/new.txt","content":"a\nb\nc"})"));
  ASSERT_TRUE(again);
  EXPECT_THAT(again->Text, HasSubstr("\nDiff: +0 -0\n- lines: none\n+ lines: none"));
  EXPECT_EQ(again->Diff->Unified, "--- " + path + "\n+++ " + path + "\n");
  EXPECT_EQ(again->Diff->OldText, std::optional<std::string>("a\nb\nc\n"));

  // Empty content is valid and creates an empty file; it is not treated as a missing argument.
  auto empty = ws.Run("write", J(R"({"path":"empty","content":""})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(fs::exists(ws.tmp / "w/empty"));
  EXPECT_EQ(fs::file_size(ws.tmp / "w/empty"), 0u);
}

TEST(Write, KeepsPermissionBitsAndLeavesNothingBehindOnFailure) {
  Workspace ws;
  ws.Write("run.sh", "old");
  // Set-user-id on top of 0755. The rewrite must keep the 0755 and drop the special bit.
  fs::permissions(ws.tmp / "w/run.sh", fs::perms(04755));
  ASSERT_TRUE(ws.Run("write", J(R"({"path":"run.sh","content":"new"})")));
  EXPECT_EQ(ModeOf(ws.tmp / "w/run.sh"), 0755u) << "set-user-id is not carried over";

  // A folder in the place of the target makes the write fail. The folder must survive, and no
  // temporary file may remain beside it.
  fs::create_directories(ws.tmp / "w/taken");
  EXPECT_THAT(ErrorText(ws.Run("write", J(R"({"path":"taken","content":"x"})"))),
              StartsWith("write file: "));
  EXPECT_TRUE(fs::is_directory(ws.tmp / "w/taken"));
  EXPECT_THAT(TempLeftovers(ws.tmp / "w"), ElementsAre());

  EXPECT_EQ(ErrorText(ws.Run("write", J(R"({"path":"x"})"))), "content is required");
  // Content that is not a string counts as missing. The path is missing here as well, so this also
  // fixes the order of the checks: content first.
  EXPECT_EQ(ErrorText(ws.Run("write", J(R"({"content":5})"))), "content is required");
  EXPECT_EQ(ErrorText(ws.Run("write", J(R"({"content":"x"})"))), "path is required");
  EXPECT_THAT(ErrorText(ws.Run("write", J(R"({"path":"../x","content":"x"})"))),
              StartsWith("invalid path: "));
}

TEST(FileDiff, HunksAndRanges) {
  std::string old20 = Lines(1, 20);
  std::string new20 = Lines(1, 4) + "changed\n" + Lines(6, 20);
  FileDiff one = BuildFileDiff("f", old20, new20);
  EXPECT_EQ(one.Unified,
            "--- f\n+++ f\n@@ -2,7 +2,7 @@\n line2\n line3\n line4\n-line5\n+changed\n line6\n"
            " line7\n line8\n");
  EXPECT_THAT(one.DeletedLines, ElementsAre(5));
  EXPECT_THAT(one.AddedLines, ElementsAre(5));

  // Context windows that touch merge; one more line apart, they do not.
  auto hunks = [](const std::string& text) {
    // A hunk header holds four at signs, two at each end, and the texts compared here contain
    // none, so a quarter of the count is the number of hunks.
    return std::count(text.begin(), text.end(), '@') / 4;
  };
  std::string gap6 = Lines(1, 1) + Lines(3, 8) + Lines(10, 12);
  EXPECT_EQ(hunks(BuildFileDiff("f", Lines(1, 12), gap6).Unified), 1);
  std::string gap7 = Lines(1, 1) + Lines(3, 9) + Lines(11, 13);
  EXPECT_EQ(hunks(BuildFileDiff("f", Lines(1, 13), gap7).Unified), 2);

  EXPECT_EQ(BuildFileDiff("f", std::string("a\nb"), "a\nb\n").Added, 0);
  // An empty path puts the names "old" and "new" in the header.
  EXPECT_EQ(BuildFileDiff("", std::string("a"), "b").Unified, "--- old\n+++ new\n@@ -1,1 +1,1 @@\n-a\n+b\n");

  // Above 200000 line pairs nothing is compared, even for equal texts.
  std::string big = Lines(1, 500);
  // 500 old lines times 500 new ones are 250000 pairs, above the limit, so even equal texts are
  // reported as 500 lines removed and 500 added.
  FileDiff large = BuildFileDiff("big", big, big);
  EXPECT_TRUE(large.Truncated);
  EXPECT_EQ(large.Added, 500);
  EXPECT_EQ(large.Unified, "--- big\n+++ big\n@@ large file diff omitted @@\n-1-500\n+1-500\n");
  EXPECT_EQ(FormatFileDiffSummary(&large),
            "Diff: +500 -500 (large file; line ranges approximate)\n- lines: 1-500\n+ lines: 1-500");
  EXPECT_EQ(FormatFileDiffSummary(nullptr), "Diff: +0 -0\n- lines: none\n+ lines: none");
  EXPECT_EQ(FormatLineRanges({1, 2, 3, 5, 7, 8}), "1-3,5,7-8");
}

// ---------------------------------------------------------------------------------------
// edit

TEST(Edit, AppliesDisjointEditsTogether) {
  Workspace ws;
  ws.Write("f.txt", "alpha beta gamma\n");
  // The entries are not in file order, and each is matched on its own place in the text. Removing
  // "alpha " and "beta" leaves the space before "gamma", hence " GAMMA".
  auto result = ws.Run("edit", J(R"({"path":"f.txt","edits":[
      {"oldText":"gamma","newText":"GAMMA"},{"oldText":"alpha ","newText":""},
      {"oldText":"beta"}]})"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(ws.Read("f.txt"), " GAMMA\n") << "a missing newText deletes";
  EXPECT_EQ(result->Text, "Applied 3 edit(s) to " + ws.Path("f.txt") +
                              "\nDiff: +1 -1\n- lines: 1\n+ lines: 1");

  ws.Write("touch.txt", "abcdef");
  // "def" begins exactly where "abc" ends; edits that merely touch do not overlap.
  ASSERT_TRUE(ws.Run("edit", J(R"({"path":"touch.txt","edits":[
      {"oldText":"abc","newText":"1"},{"oldText":"def","newText":"2"}]})")));
  EXPECT_EQ(ws.Read("touch.txt"), "12");

  // After the match at 0 the count goes on at 2, where just one "a" is left. That makes one
  // occurrence, so the text passes as unique although "aa" also fits at 1.
  ws.Write("aaa.txt", "aaa");
  ASSERT_TRUE(ws.Run("edit", J(R"({"path":"aaa.txt","edits":[{"oldText":"aa","newText":"X"}]})")));
  EXPECT_EQ(ws.Read("aaa.txt"), "Xa") << "occurrences are counted without overlap";
}

TEST(Edit, RefusesAndLeavesTheFileAlone) {
  Workspace ws;
  const std::string original = "0123456789 dup dup\n";
  ws.Write("f.txt", original);
  // Several entries break more than one rule and so fix the order of the checks. A missing path is
  // reported before an empty edits array, and an entry without oldText before the "zzz" that is
  // not in the file. In the last case the matches lie at 1, 2 and 7, so the two that collide are
  // called 0 and 1, though they are entries 1 and 2.
  struct Case {
    const char* args;
    std::string error;
  } cases[] = {
      {R"({"edits":[]})", "path is required"},
      {R"({"path":"missing.txt","edits":[{"oldText":"a"}]})",
       "read file: open " + ws.Path("missing.txt") + ": no such file or directory"},
      {R"({"path":"f.txt"})", "edits array is required and must not be empty"},
      {R"({"path":"f.txt","edits":{"oldText":"0"}})",
       "edits array is required and must not be empty"},
      {R"({"path":"f.txt","edits":["0"]})", "invalid edit format"},
      {R"({"path":"f.txt","edits":[{"oldText":"zzz"},{"oldText":"1"},{"newText":"x"}]})",
       "oldText is required for each edit"},
      {R"({"path":"f.txt","edits":[{"oldText":"0"},{"oldText":"zzz"}]})",
       "edit 1: oldText not found in file"},
      {R"({"path":"f.txt","edits":[{"oldText":"dup"}]})",
       "edit 0: oldText matches 2 times (must be unique). Make the match text more specific"},
      {R"({"path":"f.txt","edits":[{"oldText":"01"},{"oldText":"01"}]})",
       "edit 0 and edit 1 overlap"},
      // Numbers name places in the order of the matches, not of the entries.
      {R"({"path":"f.txt","edits":[{"oldText":"789"},{"oldText":"123"},{"oldText":"234"}]})",
       "edit 0 and edit 1 overlap"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(ws.Run("edit", J(c.args))), c.error) << c.args;
  // One look after all the cases is enough: a change made by any of them would show here unless a
  // later one undid it.
  EXPECT_EQ(ws.Read("f.txt"), original);
}

TEST(Edit, ParallelEditsOfOneFileAreSerialised) {
  Workspace ws;
  constexpr int kEdits = 16;
  std::string content;
  // The semicolon keeps the texts unique: "token1" alone would also match in token10 to token15,
  // seven places in all, and the edit would be refused.
  for (int i = 0; i < kEdits; ++i) content += "token" + std::to_string(i) + ";\n";
  ws.Write("shared.txt", content);
  // Each edit reads the file and writes it back whole: without the lock, two edits would
  // read the same text and the later write would drop the other's change.
  std::vector<std::jthread> threads;
  // The threads only count their failures, and the test thread checks the sum once they have
  // ended.
  std::atomic<int> failures{0};
  for (int i = 0; i < kEdits; ++i) {
    // `i` is copied because the loop goes on changing it while the threads run; the rest is
    // captured by reference and outlives them.
    threads.emplace_back([&, i] {
      ToolArgs args = J(R"({"path":"shared.txt"})");
      args["edits"] = ordered_json::array(
          {{{"oldText", "token" + std::to_string(i) + ";"}, {"newText", "done" + std::to_string(i) + ";"}}});
      if (!ws.registry->Get("edit")->Execute(Context::Background(), args)) ++failures;
    });
  }
  // Destroying a jthread joins it, so all the edits are finished before the counter and the file
  // are read.
  threads.clear();
  EXPECT_EQ(failures, 0);
  std::string want;
  for (int i = 0; i < kEdits; ++i) want += "done" + std::to_string(i) + ";\n";
  EXPECT_EQ(ws.Read("shared.txt"), want);
}

// ---------------------------------------------------------------------------------------
// file locks

// ---------------------------------------------------------------------------------------
// files that are not files

TEST(FileTools, RefuseAFifoAtOnceWithoutOpeningIt) {
  Workspace ws;
  const std::string fifo = ws.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The link checks that the type of the target decides, not that of the link itself.
  fs::create_symlink(fifo, ws.tmp / "w/to-pipe");
  struct Case {
    const char* tool;
    const char* args;
  } cases[] = {
      {"read", R"({"path":"pipe"})"},
      {"read", R"({"path":"to-pipe"})"},
      {"edit", R"({"path":"pipe","edits":[{"oldText":"a","newText":"b"}]})"},
      {"write", R"({"path":"pipe","content":"x"})"},
  };
  for (const auto& c : cases) {
    std::promise<Result<ToolResult>> done;
    auto result = done.get_future();
    // The call runs in its own thread so that a tool blocked on the FIFO shows up as a failure
    // after 5 seconds instead of hanging the whole test run.
    std::thread call([&] { done.set_value(ws.Run(c.tool, J(c.args))); });
    if (result.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << c.tool << " " << c.args << " blocked on the FIFO";
      // A writer end that opens and closes lets a blocked open and read finish.
      int unblock = ::open(fifo.c_str(), O_RDWR);
      ::close(unblock);
    }
    // Needed on both ways here, as destroying a thread that is still joinable ends the program.
    call.join();
    // The expected text names the FIFO for the link too, because the tool reports the resolved
    // path.
    EXPECT_EQ(ErrorText(result.get()), "path is not a regular file: " + fifo)
        << c.tool << " " << c.args;
  }
  struct stat st {};
  // lstat examines the entry itself, so a write that had renamed a regular file over the FIFO
  // would be seen.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "write left the FIFO in place";
}

TEST(FileLocks, WaitsUntilReleaseOrTheContextEnds) {
  // A manager of its own keeps these paths apart from the process-wide table that the tools use.
  FileLockManager locks;
  auto first = locks.Acquire(Context::Background(), "/w/f", "edit");
  ASSERT_TRUE(first);

  auto [short_ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  auto timed_out = locks.Acquire(short_ctx, "/w/f", "write");
  ASSERT_FALSE(timed_out);
  EXPECT_THAT(timed_out.error().message(),
              MatchesRegex("wait for file lock /w/f held by edit since "
                           "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(Z|[-+][0-9:]{5}): context "
                           "deadline exceeded"));
  // The long message wraps the context's error, so callers can still recognise the deadline by its
  // kind.
  EXPECT_TRUE(IsError(timed_out.error(), kDeadlineExceeded));

  auto [cancelled, cancel_now] = Context::WithCancel(Context::Background());
  cancel_now();
  auto free_path = locks.Acquire(cancelled, "/w/other", "write");
  ASSERT_FALSE(free_path) << "a done context fails even for a free path";
  EXPECT_EQ(free_path.error().message(), "context canceled");
  EXPECT_EQ(locks.Acquire(Context::Background(), "", "x").error().message(), "path is required");

  // A waiter takes the lock once it is released; the old release no longer touches it.
  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    // The release function is dropped without being called, and dropping it releases nothing. The
    // path therefore stays held under the empty owner after the thread ends, which the last check
    // relies on.
    auto second = locks.Acquire(Context::Background(), "/w/f", "");
    got = bool(second);
  });
  // Gives the waiter time to reach its wait. A slow start can't fail the next check, since the
  // path is still held either way.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got);
  (*first)();
  waiter.join();
  EXPECT_TRUE(got);
  (*first)();  // a second call must not free the new holder's lock
  auto [ctx3, cancel3] = Context::WithTimeout(Context::Background(), 20ms);
  // Running into the deadline proves that the second call of the first release left the waiter's
  // lock in place. The empty owner shows up as "unknown".
  auto blocked = locks.Acquire(ctx3, "/w/f", "insert");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), HasSubstr("held by unknown since"));
}

TEST(FileLocks, ToolWaitingForAHeldPathGivesUpAtItsDeadline) {
  Workspace ws;
  ws.Write("f.txt", "abc");
  // Locks the resolved path, the same key the edit tool uses; a relative name would be a different
  // entry and block nothing.
  auto held = ws.registry->AcquireFileLock(Context::Background(), ws.Path("f.txt"), "write");
  ASSERT_TRUE(held);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto result = ws.Run("edit", J(R"({"path":"f.txt","edits":[{"oldText":"a","newText":"b"}]})"), ctx);
  EXPECT_THAT(ErrorText(result),
              MatchesRegex("wait for file lock " + ws.Path("f.txt") +
                           " held by write since .*: context deadline exceeded"));
  (*held)();
  // The edit gave up before it wrote, so the text is still the original one.
  EXPECT_EQ(ws.Read("f.txt"), "abc");
}

}  // namespace
}  // namespace quarn::tools
