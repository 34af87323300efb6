// Cutting a file's text into line chunks, and the heading and declaration lines in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agentruntime/knowledge/store.hpp"

namespace quarn::agentruntime::knowledge {

/// Chunks of whole lines of at most `max_bytes` (a longer line is a chunk of its own),
/// trimmed, blank-only chunks left out, with fresh ids and the hash of the stored text.
std::vector<store::KnowledgeChunk> knowledgeChunks(std::string_view snapshot_id,
                                                   std::string_view file_id, std::string_view text,
                                                   int max_bytes);

struct knowledgeMarker {
  std::string kind;  // "section" or "symbol"
  std::string label;
  int line = 0;  // 1-based
};

/// Heading lines ("#...") as sections, declaration lines as symbols, in line order. The
/// path does not change the result.
std::vector<knowledgeMarker> knowledgeMarkers(std::string_view relative_path,
                                              std::string_view text);

/// Calls `fn(line, number)` for each LF-separated line of `text`, numbered from `first`.
template <class Fn>
void forEachKnowledgeLine(std::string_view text, int first, Fn&& fn) {
  std::size_t start = 0;
  int number = first;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      fn(text.substr(start), number);
      return;
    }
    fn(text.substr(start, end - start), number);
    start = end + 1;
    ++number;
  }
}

}  // namespace quarn::agentruntime::knowledge
