/*
 * Checks the text helpers behind the knowledge index: cutting text into line-based chunks, finding
 * section and symbol markers, normalising labels and building the librarian's session id. Chunk
 * cases that compare a whole result go through Shapes, which reduces each chunk to its line range
 * and text. The expected values pin limits and edge cases, such as a line longer than the limit,
 * input of blank lines only and labels just inside and outside the length range.
 */
#include "internal/agentruntime/knowledge/chunks.hpp"

#include <gtest/gtest.h>

#include "internal/agentruntime/knowledge/candidate_label.hpp"
#include "internal/agentruntime/knowledge/labels.hpp"
#include "internal/agentruntime/knowledge/librarian_session.hpp"
#include "internal/util/crypto.hpp"

namespace quarn::agentruntime::knowledge {
namespace {

struct ChunkShape {
  int start, end;
  std::string text;
  bool operator==(const ChunkShape&) const = default;
};

std::vector<ChunkShape> Shapes(std::string_view text, int max) {
  std::vector<ChunkShape> out;
  for (const auto& c : knowledgeChunks("s", "f", text, max)) {
    out.push_back({c.StartLine, c.EndLine, c.Text});
  }
  return out;
}

TEST(KnowledgeChunks, LineChunksByByteLimit) {
  std::string hundred(100, 'x');
  std::string lines;
  for (int i = 0; i < 120; ++i) lines += hundred + "\n";
  const auto full = knowledgeChunks("s", "f", lines, 6000);
  ASSERT_EQ(full.size(), 3u);
  EXPECT_EQ(full[0].StartLine, 1);
  EXPECT_EQ(full[0].EndLine, 59);  // 59 * 101 = 5959; a 60th line would make 6060
  EXPECT_EQ(full[1].StartLine, 60);
  EXPECT_EQ(full[1].EndLine, 118);
  // Ordinals count from zero, so the third chunk has 2.
  EXPECT_EQ(full[2].Ordinal, 2);
  EXPECT_EQ(full[0].ContentSHA256, Sha256Hex(full[0].Text));
  EXPECT_EQ(full[0].FileID, "f");
  EXPECT_EQ(full[0].ID.size(), 16u);

  const std::string wide(10000, 'w');
  // A line is never split here: 10000 bytes against a limit of 6000 stay whole in a chunk of their
  // own, and the short neighbours are not joined to it.
  EXPECT_EQ(Shapes("a\n" + wide + "\nb", 6000),
            (std::vector<ChunkShape>{{1, 1, "a"}, {2, 2, wide}, {3, 3, "b"}}));
  // The newline after b opens an empty third line, which counts in the range but is trimmed from
  // the text.
  EXPECT_EQ(Shapes("a\nb\n", 6000), (std::vector<ChunkShape>{{1, 3, "a\nb"}}));
  // Blank lines that fill more than the limit after a flush stay in the buffer; the next
  // line is then flushed on its own.
  EXPECT_EQ(Shapes("aaaa\n" + std::string(15, '\n') + "bbbb\ncccc\ndddd", 10),
            (std::vector<ChunkShape>{{1, 6, "aaaa"}, {17, 17, "bbbb"}, {18, 19, "cccc\ndddd"}}));
  EXPECT_TRUE(Shapes("\n \n\t\n", 10).empty());
}

TEST(KnowledgeMarkers, SectionsAndSymbols) {
  struct Case {
    std::string line;
    std::string kind, label;  // empty kind: no marker
  };
  for (const Case& c : std::vector<Case>{
           {"## Title ##", "section", "Title ##"},
           {"###", "", ""},
           {"  # build settings", "section", "build settings"},
           {"func main() {", "symbol", "main"},
           {"func (r *T) Name() {", "", ""},
           {"type Server struct {", "symbol", "Server"},
           {"export function f() {", "", ""},
           {"def f():", "", ""},
           {"public class C {", "", ""},
           {"class Widget:", "symbol", "Widget"},
           {"function go_2() {", "symbol", "go_2"},
           {"functional programming", "", ""},
       }) {
    const auto markers = knowledgeMarkers("any/path.go", "\n" + c.line + "\n");
    if (c.kind.empty()) {
      EXPECT_TRUE(markers.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(markers.size(), 1u) << c.line;
    EXPECT_EQ(markers[0].kind, c.kind) << c.line;
    EXPECT_EQ(markers[0].label, c.label) << c.line;
    EXPECT_EQ(markers[0].line, 2) << c.line;
  }
}

TEST(KnowledgeLabels, NormalisationAndCandidates) {
  EXPECT_EQ(normalizeKnowledgeLabel("  Foo\t\u00a0Bar\u2003BAZ  "), "foo bar baz");
  EXPECT_EQ(normalizeKnowledgeLabel("ÄRGER Über"), "ärger über");
  // The explicit length keeps the NUL inside the string: 9 bytes of path, the NUL and 5 bytes of
  // heading make 15.
  EXPECT_EQ(normalizeKnowledgeLabel(std::string("Docs/A.md\0Intro", 15)),
            std::string("docs/a.md\0intro", 15));
  EXPECT_EQ(normalizeKnowledgeLabel(" \n "), "");

  // Unlike the normalised form above, a candidate keeps its case; the control byte is dropped and
  // the run of blanks becomes one space.
  EXPECT_EQ(normalizeKnowledgeCandidateLabel("  API \t key\x01  "), "API key");
  EXPECT_EQ(normalizeKnowledgeCandidateLabel("x"), "");
  EXPECT_EQ(normalizeKnowledgeCandidateLabel(std::string(80, 'a')), std::string(80, 'a'));
  EXPECT_EQ(normalizeKnowledgeCandidateLabel(std::string(81, 'a')), "");
  EXPECT_EQ(normalizeKnowledgeCandidateLabel("äö"), "äö");  // code points, not bytes
}

TEST(KnowledgeLibrarian, SessionIDDependsOnBaseAndRoot) {
  // The hashed text is 3 bytes of id, a NUL and 9 bytes of path, 13 in all; the NUL marks where
  // the id ends.
  const std::string id = KnowledgeLibrarianSessionID("kb1", "/srv/docs");
  EXPECT_EQ(id,
            "knowledge-librarian-" + Sha256Hex(std::string("kb1\0/srv/docs", 13)).substr(0, 24));
  EXPECT_NE(id, KnowledgeLibrarianSessionID("kb1", "/srv/other"));
}

}  // namespace
}  // namespace quarn::agentruntime::knowledge
