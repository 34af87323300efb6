// The full-text index text of knowledge chunks, and its rebuild in a knowledge-base file.
#pragma once

#include <string>
#include <string_view>

#include "internal/db/database.hpp"

namespace quarn::dao {

/// The text to store in the knowledge full-text index for a chunk's `text`: unchanged
/// without CJK ideographs (U+4E00 to U+9FFF); otherwise each run of ideographs is written
/// with a blank before and after it, a single ideograph as itself and a longer run as its
/// overlapping pairs separated by blanks ("中文字" gives " 中文 文字 "). Everything else is
/// copied as it is, except that an invalid UTF-8 byte then becomes U+FFFD.
std::string KnowledgeFTSIndexText(std::string_view text);

/// Refills knowledge_chunk_fts from knowledge_chunks with KnowledgeFTSIndexText, inside the
/// caller's transaction on a knowledge-base file. Errors are SQLite's, unwrapped; rows
/// inserted before a failure stay in the transaction.
[[nodiscard]] Status reindexKnowledgeChunkFTS(db::Executor& tx);

}  // namespace quarn::dao
