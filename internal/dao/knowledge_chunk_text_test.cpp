/*
 * Checks both halves of the chunk text storage against a real SQLite file in a temporary
 * directory. The first test packs a text, inserts it as a BLOB or as TEXT depending on what the
 * packer answered, and reads the row back through the reader. The second damages a good BLOB in
 * several ways and expects the same error message for each.
 */
#include "internal/dao/knowledge_chunk_text.hpp"

#include <gtest/gtest.h>

#include <random>

#include "internal/db/cache.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::dao {
namespace {

// Each text goes into a text column as the store puts it there and reads back through the
// store's reader, compressed or not.
TEST(KnowledgeChunkText, ReadsBackWhatWasStoredWhicheverFormItTook) {
  // A fixed seed gives the same bytes in each run, so the noise case cannot shrink in one run and
  // fail to in another.
  std::mt19937 random(7);
  std::string noise(3000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string prose;
  for (int i = 0; i < 200; ++i) prose += "func Fn" + std::to_string(i) + "(x int) int { return x }\n";
  const struct {
    const char* name;
    std::string text;
    bool packed;
  } cases[] = {
      {"empty", "", false},
      {"short", "package main\n", false},
      {"code", prose, true},
      {"beyond ASCII", std::string(400, 'x') + "知识库 café \xF0\x9F\x98\x80\n" + std::string(400, 'y'), true},
      {"noise that does not shrink", noise, false},
  };
  testsupport::TempDir dir;
  Result<db::Database> db = db::Open((dir.path() / "t.db").string());
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, text TEXT NOT NULL)"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> packed = PackKnowledgeChunkText(c.text);
    EXPECT_EQ(packed.has_value(), c.packed);
    if (packed) {
      EXPECT_LT(packed->size(), c.text.size());
      ASSERT_TRUE(db->Exec("INSERT INTO t (text) VALUES (?)", {db::Blob{*packed}}));
    } else {
      ASSERT_TRUE(db->Exec("INSERT INTO t (text) VALUES (?)", {c.text}));
    }
    // Each case adds one row to the same table, so the greatest id is the row just inserted.
    db::Statement st = *db->Query("SELECT text, typeof(text) FROM t ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(*st.Step());
    // typeof reports the storage class of the value itself: a column of TEXT affinity keeps a BLOB
    // as a BLOB.
    EXPECT_EQ(st.Text(1), c.packed ? "blob" : "text");
    Result<std::string> read = KnowledgeChunkTextAt(st, 0);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.text);
  }
  ASSERT_TRUE(db::Close((dir.path() / "t.db").string()));
}

TEST(KnowledgeChunkText, ADamagedBlobIsAnErrorNotAText) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "line " + std::to_string(i) + " of a chunk\n";
  const std::string packed = *PackKnowledgeChunkText(text);
  std::string longer = packed;
  // The length is little endian, so byte 0 is its low byte. The text has 1890 bytes (0x762); 0x62
  // becomes 0x63 and the BLOB claims 1891.
  longer[0] = static_cast<char>(longer[0] + 1);  // a length the stream does not fill
  const struct {
    const char* name;
    std::string blob;
  } cases[] = {
      {"cut short", packed.substr(0, packed.size() / 2)},
      {"no length", packed.substr(0, 3)},
      {"wrong length", longer},
      {"not a stream", std::string(4, '\x10') + "plain bytes"},
  };
  testsupport::TempDir dir;
  Result<db::Database> db = db::Open((dir.path() / "t.db").string());
  ASSERT_TRUE(db) << db.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader needs only a current row with the value in it, so a bound BLOB is selected
    // without a table.
    db::Statement st = *db->Query("SELECT ?", {db::Blob{c.blob}});
    ASSERT_TRUE(*st.Step());
    Result<std::string> read = KnowledgeChunkTextAt(st, 0);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "knowledge chunk text is damaged");
  }
  ASSERT_TRUE(db::Close((dir.path() / "t.db").string()));
}

}  // namespace
}  // namespace quarn::dao
