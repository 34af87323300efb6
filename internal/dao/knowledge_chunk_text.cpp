/*
 * Chunk text is held either as plain text or as a blob of four length bytes, low byte first, and a
 * raw deflate stream. Packing returns nullopt when a blob would save nothing or zlib fails.
 * Reading tells the two forms apart by the column's storage type alone, so packed bytes must be
 * bound as a blob.
 */
#include "internal/dao/knowledge_chunk_text.hpp"

#include <zlib.h>

#include <cstdint>
#include <limits>

namespace quarn::dao {

namespace {

constexpr std::size_t kLengthBytes = 4;
// Shorter texts gain too little to pay for the stream's own bytes.
constexpr std::size_t kSmallestPacked = 64;

}  // namespace

std::optional<std::string> PackKnowledgeChunkText(std::string_view text) {
  if (text.size() < kSmallestPacked || text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  z_stream z{};
  // The fastest level: an index run stores every chunk, and most of the gain comes at once.
  if (deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // Room for deflateBound's worst case lets a single Z_FINISH call complete the stream.
  std::string out(kLengthBytes + deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  const auto length = static_cast<std::uint32_t>(text.size());
  // A length of 300 is written as the bytes 2C 01 00 00.
  for (std::size_t i = 0; i < kLengthBytes; ++i) out[i] = static_cast<char>(length >> (8 * i));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + kLengthBytes);
  z.avail_out = static_cast<uInt>(out.size() - kLengthBytes);
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t used = kLengthBytes + z.total_out;
  deflateEnd(&z);
  // The prefix counts too: a 100-byte text is packed only if its stream takes 95 bytes or fewer.
  if (rc != Z_STREAM_END || used >= text.size()) return std::nullopt;
  out.resize(used);
  return out;
}

Result<std::string> KnowledgeChunkTextAt(const db::Statement& st, int column) {
  if (!st.IsBlob(column)) return st.Text(column);
  const std::string_view packed = st.TextView(column);
  if (packed.size() < kLengthBytes) return Fail("knowledge chunk text is damaged");
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < kLengthBytes; ++i) {
    // Without the unsigned char cast, a byte from 0x80 up could sign-extend over the higher bytes.
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(packed[i])) << (8 * i);
  }
  std::string text(length, '\0');
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Fail("knowledge chunk text is damaged");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data() + kLengthBytes));
  z.avail_in = static_cast<uInt>(packed.size() - kLengthBytes);
  z.next_out = reinterpret_cast<Bytef*>(text.data());
  z.avail_out = static_cast<uInt>(text.size());
  const int rc = inflate(&z, Z_FINISH);
  // The stream must end, yield exactly the prefixed length and use up its input, so cut-off or
  // trailing bytes are an error.
  const bool whole = rc == Z_STREAM_END && z.total_out == length && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return Fail("knowledge chunk text is damaged");
  return text;
}

}  // namespace quarn::dao
