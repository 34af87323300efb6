// How a knowledge chunk's text is kept in its row: compressed, as a BLOB of the text's length
// (4 bytes, little endian) and its raw deflate stream, or as TEXT where that does not make it
// smaller. Rows of files written before compression hold TEXT and read as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/db/database.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

/// The BLOB to store for `text`, or nothing when the text is to be stored as TEXT.
std::optional<std::string> PackKnowledgeChunkText(std::string_view text);

/// The text of a chunk's text column `column` of the current row, TEXT or BLOB alike. A BLOB
/// that does not unpack to its recorded length is "knowledge chunk text is damaged".
[[nodiscard]] Result<std::string> KnowledgeChunkTextAt(const db::Statement& st, int column);

}  // namespace quarn::dao
