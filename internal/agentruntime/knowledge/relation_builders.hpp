// The rule-based relation builders, applied by the graph build to the whole snapshot in a
// fixed order: references; tested_by, imports, configured_by, calls; defines and requires,
// supersedes. Each reads only the snapshot's files, chunks, nodes and evidence (its file nodes
// through lookups, which may stand for them), and never fails: what it cannot resolve gives no
// edge.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/agentruntime/knowledge/store.hpp"

namespace quarn::agentruntime::knowledge {

/// The kinds of the entity nodes the builders make: one per label across the whole tree,
/// cited where the walk first meets it.
bool knowledgeEntityNodeKind(std::string_view kind);

/// The kinds of the nodes that belong to one file: its own, its sections and its symbols.
bool knowledgeFileScopedKind(std::string_view kind);

/// The document builders stop after this many defines/requires edges.
inline constexpr int kKnowledgeDocumentEdgeCap = 500;

/// Where the document builder reads statements: the chunks before `chunkEnd`, until it has
/// made `edges` edges (what a build in parts has left of the cap).
struct knowledgeDocumentLimit {
  std::size_t chunkEnd = static_cast<std::size_t>(-1);
  int edges = kKnowledgeDocumentEdgeCap;
};

struct KnowledgeFileNodeLookups;  // edge_set.hpp
struct KnowledgeRelationInputs;

/// Every builder below, in that order, over one set of inputs. `file_nodes`, when given, stands
/// in for the snapshot's file nodes: lookups made from the file nodes to resolve against, in
/// walk order, among them every one the snapshot holds (a build in parts makes them once for
/// all its parts).
void appendKnowledgeRelations(store::KnowledgeGraphSnapshot* snapshot, std::string_view profile,
                              knowledgeDocumentLimit document_limit = {},
                              const KnowledgeFileNodeLookups* file_nodes = nullptr);

// Code relations; profiles "code" and "mixed" only.
void appendKnowledgeTestedByEdges(KnowledgeRelationInputs& inputs, std::string_view profile);
void appendKnowledgeImportEdges(KnowledgeRelationInputs& inputs, std::string_view profile);
void appendKnowledgeConfiguredByEdges(KnowledgeRelationInputs& inputs, std::string_view profile);
void appendKnowledgeCallEdges(KnowledgeRelationInputs& inputs, std::string_view profile);

/// Test files of the same directory that may test `relative_path`, in order.
std::vector<std::string> knowledgeTestFilePaths(std::string_view relative_path);

struct knowledgeImportHit {
  std::string text;
  int line = 0;  // 1-based within the chunk
};
/// Import targets of one chunk by the file's lower-cased extension (Go, Python, JS/TS).
std::vector<knowledgeImportHit> knowledgeImportHits(std::string_view extension,
                                                    std::string_view text);
/// True when `line` calls `name`: not preceded by a word character, followed by spaces and "(".
bool knowledgeLineCallsSymbol(std::string_view line, std::string_view name);
/// True for a trimmed line starting "//", "#", "*", "/*" or "*/".
bool knowledgeLineIsComment(std::string_view trimmed_line);

// Document relations: references for every profile; the others "documents" and "mixed".
void appendKnowledgeReferenceEdges(KnowledgeRelationInputs& inputs);
void appendKnowledgeDocumentEdges(KnowledgeRelationInputs& inputs, std::string_view profile,
                                  knowledgeDocumentLimit limit = {});
void appendKnowledgeSupersedesEdges(KnowledgeRelationInputs& inputs, std::string_view profile);

/// What follows the last "/" of a path; the whole path without one.
std::string knowledgeLastPathElement(std::string_view path);

/// File nodes by normalised label (a later node wins) and by normalised name (the first).
struct knowledgeFileNodeIndex {
  std::unordered_map<std::string, std::string> byLabel;
  std::unordered_map<std::string, std::string> byName;
};
knowledgeFileNodeIndex buildKnowledgeFileNodeIndex(const std::vector<store::KnowledgeNode>& nodes);
/// The file node a link target names, ignoring fragment and query; empty when none.
std::string resolveKnowledgeLinkTarget(std::string_view raw, const knowledgeFileNodeIndex& index);
/// Quoted texts, then path-like tokens, of a line; trimmed, unique, non-empty.
std::vector<std::string> knowledgeSupersedeReferences(std::string_view line);

/// Gives every node its own kind and normalised label, as the store requires: file, section
/// and symbol nodes of files whose paths differ only in case stay apart (all but the byte-wise
/// first path carry their path after the label); other nodes that share one merge into the
/// first, their edges and evidence moving with them. Run after the builders, before aliases.
void separateKnowledgeNodeIdentities(store::KnowledgeGraphSnapshot* snapshot);

/// Aliases for file nodes: the normalised file name where no node and no earlier file owns it.
std::vector<store::KnowledgeEntityAlias> buildKnowledgeEntityAliases(
    const store::KnowledgeGraphSnapshot* snapshot);

}  // namespace quarn::agentruntime::knowledge
