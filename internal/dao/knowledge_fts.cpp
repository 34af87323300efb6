/*
 * Turns chunk text into what the full-text index tokenizes, and fills, trims and empties that
 * index. Insertion and deletion both go through KnowledgeFTSIndexText, and they have to agree: the
 * index keeps no text, so a deletion must present the same words the insertion did. A change to
 * the splitting rule therefore calls for the index to be cleared and refilled.
 */
#include "internal/dao/knowledge_fts.hpp"

#include <vector>

#include "internal/dao/knowledge_chunk_text.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::dao {
namespace {

bool IsIdeograph(char32_t r) { return r >= 0x4E00 && r <= 0x9FFF; }

}  // namespace

// False is exact, true only a hint: E4 also starts characters just below the ideographs, such as
// U+4DFF (E4 B7 BF). Continuation bytes lie in 80 to BF and cannot be mistaken for a lead byte.
bool KnowledgeFTSTextChanges(std::string_view text) {
  // An ideograph's UTF-8 form starts with a byte from E4 to E9.
  for (std::size_t i = NextNonASCII(text, 0); i < text.size(); i = NextNonASCII(text, i + 1)) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xE4 && c <= 0xE9) return true;
  }
  return false;
}

std::string KnowledgeFTSIndexText(std::string_view text) {
  if (!KnowledgeFTSTextChanges(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  std::vector<std::string_view> run;  // the ideographs of the current run, as bytes
  bool any = false;
  auto flush = [&] {
    if (run.empty()) return;
    out += ' ';
    if (run.size() == 1) {
      out.append(run.front());
    } else {
      for (std::size_t i = 0; i + 1 < run.size(); ++i) {
        if (i > 0) out += ' ';
        out.append(run[i]).append(run[i + 1]);
      }
    }
    out += ' ';
    run.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune d = DecodeRune(text.substr(pos));
    // A decoded size of 0 still advances by one byte, or the loop would not end.
    const std::size_t size = d.size == 0 ? 1 : d.size;
    const std::string_view bytes = text.substr(pos, size);
    if (d.size > 0 && IsIdeograph(d.rune)) {
      run.push_back(bytes);
      any = true;
    } else {
      flush();
      if (d.rune == kRuneError && size == 1) {
        AppendRune(out, kRuneError);  // an invalid byte; the text is returned as is without runs
      } else {
        out.append(bytes);
      }
    }
    pos += size;
  }
  flush();
  // Without an ideograph the original is returned, which also drops any U+FFFD put into out.
  return any ? out : std::string(text);
}

Status reindexKnowledgeChunkFTS(db::Executor& tx) {
  // The rows are collected first, so the read is finished before the inserts start; the text of
  // the whole file is in memory meanwhile.
  std::vector<KnowledgeFTSRow> rows;
  {
    db::Statement st = QUARN_TRY(tx.Query("SELECT fts_rowid, text FROM knowledge_chunks"));
    while (QUARN_TRY(st.Step())) rows.push_back({st.Int(0), QUARN_TRY(KnowledgeChunkTextAt(st, 1))});
  }
  db::Statement insert =
      QUARN_TRY(tx.Prepare("INSERT INTO knowledge_chunk_fts(rowid, text) VALUES (?, ?)"));
  for (const KnowledgeFTSRow& row : rows) {
    QUARN_TRY(insert.Reset());
    QUARN_TRY(insert.Bind(1, row.rowid));
    QUARN_TRY(insert.Bind(2, KnowledgeFTSIndexText(row.text)));
    QUARN_TRY(insert.Exec());
  }
  return Ok();
}

Status deleteKnowledgeChunkFTSRows(db::Executor& tx, const std::vector<KnowledgeFTSRow>& rows) {
  if (rows.empty()) return Ok();
  db::Statement st = QUARN_TRY(tx.Prepare(
      "INSERT INTO knowledge_chunk_fts(knowledge_chunk_fts, rowid, text) VALUES ('delete', ?, ?)"));
  for (const KnowledgeFTSRow& row : rows) {
    QUARN_TRY(st.Reset());
    QUARN_TRY(st.Bind(1, row.rowid));
    QUARN_TRY(st.Bind(2, KnowledgeFTSIndexText(row.text)));
    QUARN_TRY(st.Exec());
  }
  return Ok();
}

Status clearKnowledgeChunkFTS(db::Executor& tx) {
  QUARN_TRY(tx.Exec("INSERT INTO knowledge_chunk_fts(knowledge_chunk_fts) VALUES ('delete-all')"));
  return Ok();
}

}  // namespace quarn::dao
