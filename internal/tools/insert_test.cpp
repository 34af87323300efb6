/*
 * Runs the insert tool with JSON arguments and checks the reply or error text as well as the bytes
 * and permission bits left on disk. Each test builds its own Workspace, but steps inside a test
 * share its files, so later expected sizes, offsets and line counts depend on the inserts before
 * them. The small-file tests cover placement, reporting, file creation and refusals. The rest
 * write a file of about 40 MiB to reach the path that omits the diff and checks the text block by
 * block.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/tools/test_workspace.hpp"

namespace quarn::tools {
namespace {

using testing::ErrorText;
using ::testing::HasSubstr;
using testing::J;
using testing::ModeOf;
using ::testing::StartsWith;
using testing::Workspace;
namespace fs = std::filesystem;

TEST(Insert, PlacesTextAtStructuralPositions) {
  Workspace ws;
  struct Case {
    const char* file;  // initial content
    const char* args;  // without "path"
    const char* want;  // content afterwards
  } cases[] = {
      {"a\nb\n", R"({"content":"x","position":{"type":"before_line","line":1}})", "x\na\nb\n"},
      {"a\nb\n", R"({"content":"x","position":{"type":"after_line","line":2}})", "a\nb\nx\n"},
      {"a\nb\n", R"({"content":"x","position":{"type":"after_line","line":1.0}})", "a\nx\nb\n"},
      {"a\nb\n", R"({"content":"x","position":{"type":"head"}})", "x\na\nb\n"},
      {"a\nb\n", R"({"content":"x","position":{"type":"tail"}})", "a\nb\nx"},
      {"a\nb", R"({"content":"x","position":{"type":"after_line","line":2}})", "a\nb\nx\n"},
      {"a\nb", R"({"content":"x","position":{"type":"tail"}})", "a\nb\nx"},
      {"a\nb", R"({"content":"x","position":{"type":"before_line","line":2}})", "a\nx\nb"},
      {"", R"({"content":"x","position":{"type":"tail"}})", "x"},
      {"", R"({"content":"x","position":{"type":"head"}})", "x"},
      {"a\n", R"({"content":"x","position":{"type":"head"},"ensure_newline":false})", "xa\n"},
      // Dedupe in line mode inserts only the lines not yet present.
      {"a\nb\n",
       R"({"content":"b\nc","position":{"type":"head"},"dedupe":{"enabled":true,"mode":"line"}})",
       "c\na\nb\n"},
  };
  // One workspace serves all rows, so f.txt is rewritten first and no row sees the result of the
  // one before.
  for (const auto& c : cases) {
    ws.Write("f.txt", c.file);
    ToolArgs args = J(c.args);
    args["path"] = "f.txt";
    auto result = ws.Run("insert", args);
    ASSERT_TRUE(result) << c.args << ": " << result.error().message();
    EXPECT_EQ(ws.Read("f.txt"), c.want) << c.file << " + " << c.args;
    ASSERT_TRUE(result->Insert);
    // Every row must change the file, including the line dedupe row, where "b" is dropped but "c"
    // is still inserted.
    EXPECT_TRUE(result->Insert->Changed);
    EXPECT_TRUE(result->Diff) << c.args;
  }
}

// The dry run comes first, on the same file as the real insert, so the unchanged content it leaves
// is also the starting point for the second half.
TEST(Insert, ReportsWhatItDidOrWouldDo) {
  Workspace ws;
  ws.Write("f.txt", "a\nb\n");
  // An unusual mode is set so that the check after the real insert can tell kept permission bits
  // from default ones.
  fs::permissions(ws.tmp / "w/f.txt", fs::perms(0750));
  auto dry = ws.Run("insert", J(R"({"path":"f.txt","content":"x","position":{"type":"after_line",
      "line":1},"dry_run":true})"));
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(dry->Text, "Would insert 2 bytes into " + ws.Path("f.txt") +
                           "\nDiff: +1 -0\n- lines: none\n+ lines: 2");
  EXPECT_EQ(ws.Read("f.txt"), "a\nb\n");
  EXPECT_EQ(*dry->Insert, (InsertResult{.Path = ws.Path("f.txt"), .Changed = true, .DryRun = true,
                                        .InsertedBytes = 2, .Position = "after_line", .Line = 1,
                                        .Offset = 2, .Deduped = false}));

  auto done = ws.Run("insert", J(R"({"path":"f.txt","content":"x","position":{"type":"after_line",
      "line":1}})"));
  ASSERT_TRUE(done);
  EXPECT_THAT(done->Text, StartsWith("Inserted 2 bytes into " + ws.Path("f.txt") + "\nDiff: +1"));
  EXPECT_EQ(ws.Read("f.txt"), "a\nx\nb\n");
  EXPECT_EQ(ModeOf(ws.tmp / "w/f.txt"), 0750u);

  // The file now holds "a\nx\nb\n", so each mode must find the content and skip the write. "  x\n"
  // matches in trimmed and line mode despite its leading spaces.
  for (const char* mode : {"exact", "trimmed", "line"}) {
    ToolArgs args = J(R"({"path":"f.txt","content":"  x\n","position":{"type":"tail"}})");
    args["dedupe"] = {{"enabled", true}, {"mode", mode}};
    // Exact mode compares the bytes as given, and "  x\n" is not in the file, so this mode needs
    // the content without the spaces.
    if (std::string(mode) == "exact") args["content"] = "x\n";
    auto skipped = ws.Run("insert", args);
    ASSERT_TRUE(skipped) << mode;
    EXPECT_EQ(skipped->Text, "Content already exists; no changes made to " + ws.Path("f.txt"));
    EXPECT_TRUE(skipped->Insert->Deduped);
    EXPECT_FALSE(skipped->Insert->Changed);
    EXPECT_FALSE(skipped->Diff);
  }
  // Trimming " \t " leaves an empty string, which is found in any text, so the call reports a
  // duplicate and writes nothing.
  auto blank = ws.Run("insert", J(R"({"path":"f.txt","content":" \t ","position":{"type":"tail"},
      "dedupe":{"enabled":true,"mode":"trimmed"}})"));
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->Insert->Deduped) << "white space alone is always present";
  EXPECT_EQ(ws.Read("f.txt"), "a\nx\nb\n");
}

TEST(Insert, CreatesMissingFilesOnlyAtHeadOrTail) {
  Workspace ws;
  // The umask belongs to the whole process and decides the modes of new files. With 022, 0666
  // becomes 0644 and 0777 becomes 0755. It is restored before the first ASSERT, which could leave
  // the test early.
  const mode_t old_umask = ::umask(022);
  auto created = ws.Run("insert", J(R"({"path":"new/dir/f.txt","content":"hello",
      "position":{"type":"head"},"create_if_missing":true})"));
  ::umask(old_umask);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(ws.Read("new/dir/f.txt"), "hello");
  EXPECT_EQ(ModeOf(ws.tmp / "w/new/dir/f.txt"), 0644u);
  EXPECT_EQ(ModeOf(ws.tmp / "w/new/dir"), 0755u);
  // A created file has no old text at all, which the diff keeps distinct from a file that was
  // there but empty.
  EXPECT_FALSE(created->Diff->OldText);

  // A line position has no meaning in a file that does not exist yet. The refusal must come before
  // any directory is made, hence the check that "other" is absent.
  EXPECT_EQ(ErrorText(ws.Run("insert", J(R"({"path":"other/f.txt","content":"x",
      "position":{"type":"after_line","line":1},"create_if_missing":true})"))),
            "create_if_missing only supports head or tail");
  EXPECT_FALSE(fs::exists(ws.tmp / "w/other"));
  // Without create_if_missing even a head insert fails on a missing file. Only the start of the
  // message is compared, so the system's reason may vary.
  EXPECT_THAT(ErrorText(ws.Run("insert", J(R"({"path":"missing.txt","content":"x",
      "position":{"type":"head"}})"))),
              StartsWith("read file: open " + ws.Path("missing.txt")));
}

TEST(Insert, RefusesBadArgumentsAndFiles) {
  Workspace ws;
  ws.Write("f.txt", "a\nb\n");
  // The length is passed because a plain literal would end at the NUL, the byte that makes this
  // file binary.
  ws.Write("bin.dat", std::string("a\0b", 3));
  // In UTF-8, 0xE9 opens a three-byte character, so the newline after it makes the text invalid.
  // There is no NUL, so the file gets the encoding error and not the binary one.
  ws.Write("latin1.txt", "caf\xe9\n");
  // Has no braces, so a row can add one more field before closing the object.
  const std::string head = R"("path":"f.txt","content":"x","position":{"type":"head"})";
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {R"({"content":"x"})", "path is required"},
      {R"({"path":"f.txt","content":""})", "content is required and must not be empty"},
      {R"({"path":"f.txt","content":"\u00ff"})", ""},  // valid: placeholder, replaced below
      {R"({"path":"f.txt","content":"x"})", "position is required and must be an object"},
      {R"({"path":"f.txt","content":"x","position":null})",
       "position is required and must be an object"},
      {R"({"path":"f.txt","content":"x","position":{"type":"head","where":1}})",
       "unsupported position field: where"},
      {R"({"path":"f.txt","content":"x","position":{"type":"middle"}})",
       "invalid position type: middle"},
      {R"({"path":"f.txt","content":"x","position":{"type":"head","line":null}})",
       "line is not allowed for position type head"},
      {R"({"path":"f.txt","content":"x","position":{"type":"before_line"}})",
       "line is required for position type before_line"},
      {R"({"path":"f.txt","content":"x","position":{"type":"after_line","line":2.5}})",
       "line must be an integer greater than or equal to 1"},
      {R"({"path":"f.txt","content":"x","position":{"type":"after_line","line":"3"}})",
       "line must be an integer greater than or equal to 1"},
      {R"({"path":"f.txt","content":"x","position":{"type":"after_line","line":0}})",
       "line must be an integer greater than or equal to 1"},
      {R"({"path":"f.txt","content":"x","position":{"type":"after_line","line":3}})",
       "line 3 out of range; file has 2 lines"},
      {"{" + head + R"(,"create_if_missing":"yes"})", "create_if_missing must be a boolean"},
      {"{" + head + R"(,"ensure_newline":1})", "ensure_newline must be a boolean"},
      {"{" + head + R"(,"dedupe":true})", "dedupe must be an object"},
      {"{" + head + R"(,"dedupe":{"on":true}})", "unsupported dedupe field: on"},
      {"{" + head + R"(,"dedupe":{"enabled":"yes"}})", "dedupe.enabled must be a boolean"},
      {"{" + head + R"(,"dedupe":{"mode":"fuzzy"}})", "invalid dedupe mode: fuzzy"},
      {"{" + head + R"(,"dry_run":"no"})", "dry_run must be a boolean"},
      {"{" + head + R"(,"match":null})", "match is not supported; use edit for text-matched insertion"},
      {"{" + head + R"(,"occurrence":1})",
       "occurrence is not supported; use edit for text-matched insertion"},
      {R"({"path":"bin.dat","content":"x","position":{"type":"head"}})",
       "refusing to modify binary file: " + ws.Path("bin.dat")},
      {R"({"path":"latin1.txt","content":"x","position":{"type":"head"}})",
       "file is not valid UTF-8: " + ws.Path("latin1.txt")},
      {R"({"path":"../f.txt","content":"x","position":{"type":"head"}})",
       "invalid path: path " + ws.root + "/f.txt escapes session workspace roots"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) continue;
    EXPECT_EQ(ErrorText(ws.Run("insert", J(c.args))), c.error) << c.args;
  }
  // The JSON escape for U+00FF would give a valid two-byte character, so the lone byte 0xFF is put
  // straight into the parsed value.
  ToolArgs bad_utf8 = J(R"({"path":"f.txt","position":{"type":"head"}})");
  bad_utf8["content"] = std::string("\xff");
  EXPECT_EQ(ErrorText(ws.Run("insert", bad_utf8)), "content is not valid UTF-8");
  // One check at the end covers all the calls above, since none of them may have touched f.txt.
  EXPECT_EQ(ws.Read("f.txt"), "a\nb\n");
}

// A file just over the streaming threshold: 40 MiB of 64-byte lines.
std::string WriteLargeFile(const Workspace& ws, std::string_view rel, bool final_newline) {
  const std::string path = ws.Path(rel);
  std::ofstream out(path, std::ios::binary);
  std::string line(63, 'z');
  line += '\n';
  // 41943040 / 64 gives 655360 lines, written as 640 blocks of 1024 lines. The division leaves no
  // remainder, so the size is exact.
  const size_t lines = 40 * 1024 * 1024 / line.size();
  std::string block;
  for (int i = 0; i < 1024; ++i) block += line;
  for (size_t i = 0; i < lines / 1024; ++i) out << block;
  // Adds four bytes with no newline after them, for tests of an unterminated last line.
  if (!final_newline) out << "last";
  return path;
}

// The steps build on each other: the tail insert adds 1 byte and "mid\n" adds 4, so the file stays
// at size + 5 through the refused calls and the dry run.
TEST(Insert, StreamsFilesLargerThan32MiB) {
  Workspace ws;
  const std::string path = WriteLargeFile(ws, "big.txt", true);
  const auto size = fs::file_size(path);
  auto tail = ws.Run("insert", J(R"({"path":"big.txt","content":"x","position":{"type":"tail"}})"));
  ASSERT_TRUE(tail) << tail.error().message();
  EXPECT_EQ(tail->Text, "Inserted 1 bytes into " + path + " (large file; diff omitted)");
  EXPECT_FALSE(tail->Diff);
  EXPECT_EQ(fs::file_size(path), size + 1) << "a newline-ended file gets x alone";

  auto middle = ws.Run("insert", J(R"({"path":"big.txt","content":"mid",
      "position":{"type":"before_line","line":3}})"));
  ASSERT_TRUE(middle) << middle.error().message();
  EXPECT_EQ(middle->Insert->Offset, 128);
  {
    std::ifstream in(path, std::ios::binary);
    std::string start(140, '\0');
    in.read(start.data(), 140);
    EXPECT_EQ(start.substr(128, 4), "mid\n");
    EXPECT_EQ(start.substr(132, 8), std::string(8, 'z'));
  }
  EXPECT_EQ(fs::file_size(path), size + 5);

  // Taken from the size before the inserts: 655360 lines. "mid" and the unterminated "x" at the
  // end each add one, so the error must report 655362.
  const int64_t lines = int64_t(size / 64);
  ToolArgs beyond = J(R"({"path":"big.txt","content":"x","position":{"type":"after_line"}})");
  beyond["position"]["line"] = lines + 5;
  EXPECT_EQ(ErrorText(ws.Run("insert", beyond)),
            "line " + std::to_string(lines + 5) + " out of range; file has " +
                std::to_string(lines + 2) + " lines");
  // Fails on size alone: the limit is 32 MiB and the file is over it, whatever the content.
  EXPECT_EQ(ErrorText(ws.Run("insert", J(R"({"path":"big.txt","content":"x",
      "position":{"type":"tail"},"dedupe":{"enabled":true}})"))),
            "dedupe is not supported for files larger than 33554432 bytes");
  auto dry = ws.Run("insert", J(R"({"path":"big.txt","content":"x","position":{"type":"head"},
      "dry_run":true})"));
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->Text, "Would insert 2 bytes into " + path + " (large file; diff omitted)");
  EXPECT_EQ(fs::file_size(path), size + 5);
}

// The large-file counterpart of the "a\nb" tail row: a newline must separate the old last line
// from the new text.
TEST(Insert, LargeFileWithoutFinalNewline) {
  Workspace ws;
  const std::string path = WriteLargeFile(ws, "big.txt", false);
  const auto size = fs::file_size(path);
  auto tail = ws.Run("insert", J(R"({"path":"big.txt","content":"x","position":{"type":"tail"}})"));
  ASSERT_TRUE(tail) << tail.error().message();
  std::ifstream in(path, std::ios::binary);
  // `size` predates the insert, so this is the start of "last", and the six bytes from there are
  // "last", the separator and "x".
  in.seekg(int64_t(size) - 4);
  std::string end(6, '\0');
  in.read(end.data(), 6);
  EXPECT_EQ(end, "last\nx");
}

TEST(Insert, LargeFilesAreCheckedForTextAcrossReadBlocks) {
  Workspace ws;
  const std::string path = WriteLargeFile(ws, "big.txt", true);
  // Opening for both reading and writing overwrites in place without truncating. The stream closes
  // on return, so the bytes are on file before the tool runs.
  auto patch = [&](int64_t offset, std::string_view bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(offset);
    f.write(bytes.data(), std::streamsize(bytes.size()));
  };
  // A dry run leaves the file alone, so the patched offset stays on the block boundary for every
  // call.
  const ToolArgs args = J(R"({"path":"big.txt","content":"x","position":{"type":"head"},
      "dry_run":true})");
  // A character split by the 131072-byte read blocks is still one valid character.
  patch(131071, "€");
  EXPECT_TRUE(ws.Run("insert", args));
  // Each patch is three bytes at the same offset and replaces the last one fully. Here the lead
  // byte ends one block, and the "z" opening the next cannot continue it.
  patch(131071, "\xe9zz");
  EXPECT_EQ(ErrorText(ws.Run("insert", args)), "file is not valid UTF-8");
  // Puts the NUL at byte 131072, the first of the second block, so looking at the first block
  // alone would miss it.
  patch(131071, std::string_view("z\0z", 3));
  EXPECT_EQ(ErrorText(ws.Run("insert", args)), "refusing to modify binary file");
}

}  // namespace
}  // namespace quarn::tools
