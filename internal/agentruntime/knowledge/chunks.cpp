#include "internal/agentruntime/knowledge/chunks.hpp"

#include <re2/re2.h>

#include "internal/agentruntime/knowledge/admission.hpp"
#include "internal/util/id.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::knowledge {

namespace {

const RE2& KnowledgeSymbolPattern() {
  // Compiled once and anchored at the start: "type Config struct" yields "Config", while "export
  // class A" does not match.
  static const RE2 pattern(
      R"(^(?:func|type|var|const|class|interface|struct|enum|function)\s+([A-Za-z_][A-Za-z0-9_]*))");
  return pattern;
}

}  // namespace

std::vector<store::KnowledgeChunk> knowledgeChunks(std::string_view snapshot_id,
                                                   std::string_view file_id, std::string_view text,
                                                   int max_bytes) {
  std::vector<store::KnowledgeChunk> chunks;
  std::size_t line_count = 1;
  for (char c : text) line_count += c == '\n' ? 1 : 0;
  chunks.reserve(line_count / 16 + 1);

  std::string buffer;
  std::size_t bytes = 0;
  int start_line = 1;
  int ordinal = 0;
  auto flush = [&](int end_line) {
    const std::string_view trimmed = TrimSpace(buffer);
    if (trimmed.empty()) return;
    store::KnowledgeChunk chunk;
    chunk.ID = GenerateSequentialID();
    chunk.SnapshotID = std::string(snapshot_id);
    chunk.FileID = std::string(file_id);
    chunk.Ordinal = ordinal++;
    // Copies the text, since `trimmed` is a view into the buffer cleared below.
    chunk.Text = std::string(trimmed);
    chunk.StartLine = start_line;
    chunk.EndLine = end_line;
    chunk.ContentSHA256 = knowledgeSHA256(chunk.Text);
    chunks.push_back(std::move(chunk));
    buffer.clear();
    bytes = 0;
  };
  const std::size_t max = max_bytes > 0 ? static_cast<std::size_t>(max_bytes) : 0;
  int last_line = 0;
  forEachKnowledgeLine(text, 1, [&](std::string_view line, int number) {
    // The extra 1 is the line feed. With a limit of 10, lines of 4, 4 and 2 bytes count 5, 5 and
    // 3, so the third starts a new chunk. Testing `bytes` first lets an overlong line into an
    // empty buffer whole.
    if (bytes > 0 && bytes + line.size() + 1 > max) {
      // The current line is not in the buffer yet, so the chunk ends one line earlier;
      // `start_line` changes afterwards because flush reads it.
      flush(number - 1);
      start_line = number;
    }
    buffer.append(line);
    buffer.push_back('\n');
    bytes += line.size() + 1;
    last_line = number;
  });
  // Stores what is left, as the loop flushes only when another line follows.
  flush(last_line);
  return chunks;
}

std::vector<knowledgeMarker> knowledgeMarkers(std::string_view /*relative_path*/,
                                              std::string_view text) {
  std::vector<knowledgeMarker> markers;
  forEachKnowledgeLine(text, 1, [&](std::string_view raw, int number) {
    const std::string_view line = TrimSpace(raw);
    if (line.starts_with('#')) {
      std::string_view label = line.substr(std::min(line.find_first_not_of('#'), line.size()));
      label = TrimSpace(label);
      if (!label.empty()) markers.push_back({"section", std::string(label), number});
      // A "#" line is never tried as a declaration, even when its label is empty.
      return;
    }
    // Cheap test first: most lines start with none of the keywords' letters.
    if (line.empty()) return;
    // A keyword added to the pattern needs its first letter here too, or its lines are skipped.
    const char first = line.front();
    if (first != 'f' && first != 't' && first != 'v' && first != 'c' && first != 'i' &&
        first != 's' && first != 'e') {
      return;
    }
    re2::StringPiece name;
    if (RE2::PartialMatch(line, KnowledgeSymbolPattern(), &name)) {
      markers.push_back({"symbol", std::string(name.data(), name.size()), number});
    }
  });
  return markers;
}

}  // namespace quarn::agentruntime::knowledge
