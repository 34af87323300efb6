/*
 * Packs the result of a graph query into a capsule of bounded text with citations. One builder
 * assembles the text from the query's chunks, the other takes a finished answer; both cap the
 * length, trim, and share one helper that fills in the base, snapshot and citations. An empty text
 * gives a default capsule without any of these.
 */
#include "internal/agentruntime/knowledge/capsules.hpp"

#include <algorithm>

#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::agentruntime::knowledge {

namespace {

// Limits one excerpt so that a long chunk cannot use up the whole budget.
constexpr std::size_t kEvidenceExcerptBytes = 1100;

// Cites every chunk of the query, also those the budget kept out of the text.
std::vector<KnowledgeCitation> knowledgeQueryCitations(const store::KnowledgeGraphQuery& query) {
  std::vector<KnowledgeCitation> out;
  out.reserve(query.Chunks.size());
  for (const store::KnowledgeChunk& c : query.Chunks) {
    out.push_back({c.ID, c.RelativePath, c.StartLine, c.EndLine});
  }
  return out;
}

KnowledgeCapsule capsuleOfQuery(const store::KnowledgeGraphQuery& query, std::string text) {
  KnowledgeCapsule capsule;
  capsule.KnowledgeBaseID = query.Base.ID;
  capsule.KnowledgeBaseName = query.Base.Spec.Name;
  capsule.SnapshotID = query.Snapshot.ID;
  capsule.Text = std::move(text);
  capsule.Citations = knowledgeQueryCitations(query);
  return capsule;
}

}  // namespace

std::string truncateKnowledgeText(std::string_view text, int max_bytes) {
  if (max_bytes <= 0) return {};
  if (text.size() <= static_cast<std::size_t>(max_bytes)) return std::string(text);
  std::size_t n = static_cast<std::size_t>(max_bytes);
  while (n > 0 && !IsValidUTF8(text.substr(0, n))) --n;
  return std::string(text.substr(0, n));
}

KnowledgeCapsule makeKnowledgeCapsule(int max_bytes, const store::KnowledgeGraphQuery& query) {
  if (max_bytes <= 0) return {};
  const std::size_t limit =
      static_cast<std::size_t>(std::min(max_bytes, kKnowledgeContextBudgetBytes));
  std::string text;
  for (const store::KnowledgeChunk& chunk : query.Chunks) {
    if (text.size() >= limit) break;
    std::string source(TrimSpace(chunk.RelativePath));
    if (source.empty()) source = "unknown";
    std::string excerpt(TrimSpace(chunk.Text));
    // The ellipsis comes on top of the cut, so a shortened excerpt can take 1103 bytes.
    if (excerpt.size() > kEvidenceExcerptBytes) {
      excerpt =
          std::string(TrimSpace(truncateKnowledgeText(excerpt, kEvidenceExcerptBytes))) + "\u2026";
    }
    std::string entry =
        Sprintf("Source: %s (lines %d-%d)\n%s\n", source, chunk.StartLine, chunk.EndLine, excerpt);
    const std::size_t rest = limit - text.size();
    // With 4700 of 4800 bytes used, a 300-byte entry is cut to at most 100.
    if (entry.size() > rest) entry = truncateKnowledgeText(entry, static_cast<int>(rest));
    if (entry.empty()) break;
    text += entry;
  }
  std::string trimmed(TrimSpace(text));
  if (trimmed.empty()) return {};
  return capsuleOfQuery(query, std::move(trimmed));
}

KnowledgeCapsule makeLibrarianKnowledgeCapsule(std::string_view answer, int max_bytes,
                                               const store::KnowledgeGraphQuery& query) {
  if (max_bytes < 1) return {};
  std::string text(
      TrimSpace(truncateKnowledgeText(answer, std::min(max_bytes, kKnowledgeContextBudgetBytes))));
  if (text.empty()) return {};
  return capsuleOfQuery(query, std::move(text));
}

}  // namespace quarn::agentruntime::knowledge
