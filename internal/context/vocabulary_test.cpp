/*
 * Tests the embedded token table and the tokc tool that makes it. The first test compares the
 * table linked into the program with the vocabulary document on disk. The others run tokc as a
 * child process through runTokc, on files in a temporary folder, and judge it by exit status,
 * printed text and the file it leaves.
 */
#include "internal/context/vocabulary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "internal/context/vocabulary_format.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/files.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::context {
namespace {

using ::testing::HasSubstr;
namespace vf = vocab_format;

TEST(TokenTable, IsMadeFromThePublishedVocabulary) {
  auto document = ReadFile(QUARN_TOKENIZER_VOCABULARY_PATH);
  ASSERT_TRUE(document) << document.error().message();
  const std::string sha = Sha256Hex(*document);
  // The digest is pinned, as are the counts below, so moving to another vocabulary document means
  // updating them together.
  EXPECT_EQ(sha, "621ac2e32d0dba658404412318818aaa8ce8cda492e59830109d8da6b517fb41");
  EXPECT_EQ(TokenTableSourceSha256(), sha);

  std::string_view table = TokenTable();
  ASSERT_EQ(vf::CheckHeader(table, sha), nullptr);
  // Section offsets are multiples of 64 from the start of the table, so the sections are aligned
  // in memory only when the start is too.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(table.data()) % vf::kSectionAlign, 0u);
  vf::Header h;
  std::memcpy(&h, table.data(), sizeof h);
  EXPECT_EQ(h.vocab_size, 128000u);
  EXPECT_EQ(h.added_count, 818u);
  EXPECT_NE(vf::CheckHeader(table, std::string(64, '0')), nullptr);
}

struct ToolRun {
  // Stays -1 when the tool could not be started or did not exit normally.
  int status = -1;
  std::string output;
};

// The command goes through a shell, so callers quote the paths in args; 2>&1 puts error messages
// into the same output.
ToolRun runTokc(const std::string& args) {
  ToolRun run;
  const std::string command = std::string("'") + QUARN_TOKC_PATH + "' " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) run.output.append(buf, n);
  // pclose waits for the child and returns a wait status, from which the exit code still has to be
  // taken.
  int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The build runs this check on the table it embeds and stops when it fails.
TEST(TokenTableCheck, RefusesDamagedOrMismatchedTables) {
  auto table = ReadFile(QUARN_TOKEN_TABLE_PATH);
  auto document = ReadFile(QUARN_TOKENIZER_VOCABULARY_PATH);
  ASSERT_TRUE(table && document);
  testsupport::TempDir tmp;
  const std::string vocabulary = quoted(QUARN_TOKENIZER_VOCABULARY_PATH);

  ToolRun intact = runTokc("check " + quoted(tmp.Write("intact.bin", *table)) + " " + vocabulary);
  EXPECT_EQ(intact.status, 0) << intact.output;
  EXPECT_EQ(intact.output, "");

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* message;
  };
  // The header is checked in the order magic, version, size, hash, so each damage leaves the
  // earlier checks passing. An empty table is shorter than the header and is reported like a wrong
  // magic. The flipped byte in the middle lies after the header, where CheckHeader does not look
  // and the body checksum has to catch it.
  const std::vector<Case> cases = {
      {"magic", [](std::string& t) { t[0] = 'X'; }, "wrong magic"},
      {"version", [](std::string& t) { t[offsetof(vf::Header, version)] ^= 0x7f; },
       "another version"},
      {"hash", [](std::string& t) { t[offsetof(vf::Header, source_sha256)] ^= 1; },
       "another vocabulary"},
      {"body", [](std::string& t) { t[t.size() / 2] ^= 0x40; }, "corrupted"},
      {"truncated", [](std::string& t) { t.resize(t.size() - 64); }, "wrong size"},
      {"empty", [](std::string& t) { t.clear(); }, "wrong magic"},
  };
  for (const Case& c : cases) {
    std::string damaged = *table;
    c.damage(damaged);
    ToolRun run = runTokc("check " + quoted(tmp.Write(c.name, damaged)) + " " + vocabulary);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_THAT(run.output, HasSubstr(": refused, ")) << c.name;
    EXPECT_THAT(run.output, HasSubstr(c.message)) << c.name;
  }

  // The intact table checked against an edited vocabulary document.
  std::string edited = *document;
  // A space before the last brace leaves the meaning of the JSON alone but changes its hash.
  edited.insert(edited.rfind('}'), " ");
  ToolRun other = runTokc("check " + quoted(tmp / "intact.bin") + " " +
                          quoted(tmp.Write("edited.json", edited)));
  EXPECT_EQ(other.status, 1);
  EXPECT_THAT(other.output, HasSubstr("another vocabulary"));
}

TEST(TokenTableCompile, RefusesWhatIsNotAVocabulary) {
  testsupport::TempDir tmp;
  struct Case {
    const char* document;
    const char* message;
  };
  // Ids 0 and 2 leave a gap, and the third document lacks closing braces. In the last one rank 0
  // makes "ba" with id 3 and rank 1 makes "ab" with id 2, which no single merge_base can express
  // as rank + base.
  for (const Case& c : std::vector<Case>{
           {"{\"model\": {\"vocab\": {\"a\": 0, \"b\": 2}}}", "out of id order"},
           {"{\"model\": {\"vocab\": {}}}", "vocabulary is empty"},
           {"{\"model\": {\"vocab\": {\"a\": 0}", "not a vocabulary document"},
           // The table keeps no merge results: they must follow the merges' order.
           {"{\"model\": {\"vocab\": {\"a\": 0, \"b\": 1, \"ab\": 2, \"ba\": 3},"
            " \"merges\": [\"b a\", \"a b\"]}}",
            "must follow the merges' order"},
       }) {
    ToolRun run =
        runTokc("compile " + quoted(tmp.Write("v.json", c.document)) + " " + quoted(tmp / "t.bin"));
    EXPECT_EQ(run.status, 1) << c.document;
    EXPECT_THAT(run.output, HasSubstr(c.message)) << c.document;
    // A refused document must leave no table behind.
    EXPECT_FALSE(std::filesystem::exists(tmp / "t.bin")) << c.document;
  }
  ToolRun ok = runTokc("compile " +
                       quoted(tmp.Write("ok.json",
                                        "{\"model\": {\"vocab\": {\"a\": 0, \"b\": 1, "
                                        "\"ab\": 2}, \"merges\": [\"a b\"]}}")) +
                       " " + quoted(tmp / "t.bin"));
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_TRUE(std::filesystem::exists(tmp / "t.bin"));
}

}  // namespace
}  // namespace quarn::context
