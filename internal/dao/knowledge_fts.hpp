// The full-text index text of knowledge chunks, and its rebuild in a knowledge-base file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"

namespace quarn::dao {

/// The text to store in the knowledge full-text index for a chunk's `text`: unchanged
/// without CJK ideographs (U+4E00 to U+9FFF); otherwise each run of ideographs is written
/// with a blank before and after it, a single ideograph as itself and a longer run as its
/// overlapping pairs separated by blanks ("中文字" gives " 中文 文字 "). Everything else is
/// copied as it is, except that an invalid UTF-8 byte then becomes U+FFFD.
std::string KnowledgeFTSIndexText(std::string_view text);
/// Whether KnowledgeFTSIndexText gives another text than `text` (only one with ideographs
/// may), so that a caller can index the text itself without a copy.
bool KnowledgeFTSTextChanges(std::string_view text);

/// The full-text table of a knowledge-base file: it keeps no copy of what it indexes. Its
/// rowid is the chunk's fts_rowid; its columns read as NULL.
inline constexpr std::string_view kKnowledgeChunkFTSTable =
    "CREATE VIRTUAL TABLE knowledge_chunk_fts USING fts5(chunk_id UNINDEXED, snapshot_id "
    "UNINDEXED, text, content='')";

/// Refills knowledge_chunk_fts (empty) from knowledge_chunks with KnowledgeFTSIndexText,
/// inside the caller's transaction on a knowledge-base file. Errors are SQLite's, unwrapped;
/// rows inserted before a failure stay in the transaction.
[[nodiscard]] Status reindexKnowledgeChunkFTS(db::Executor& tx);

/// Takes chunks out of the full-text index: the index holds no text of its own, so each
/// row goes with the index text of the chunk's `text` that put it there. A row of a chunk
/// the index does not hold corrupts it: pass only chunks that are stored.
struct KnowledgeFTSRow {
  std::int64_t rowid = 0;
  std::string text;  // the chunk's text, as stored
};
[[nodiscard]] Status deleteKnowledgeChunkFTSRows(db::Executor& tx,
                                                 const std::vector<KnowledgeFTSRow>& rows);
/// Empties the full-text index of a knowledge-base file.
[[nodiscard]] Status clearKnowledgeChunkFTS(db::Executor& tx);

}  // namespace quarn::dao
