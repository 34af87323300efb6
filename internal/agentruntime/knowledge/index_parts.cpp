// A build of a base in parts, first or beside the active one: the files in walk order, a
// hundred or so at a time, each part built against the file nodes of every file (looked up
// through one index for all parts) and the entities earlier parts met, and
// stored on a thread of its own while the next part is read (on a few threads) and built, so
// that at most two parts' graphs are held. What the whole-graph build shares across files
// comes out the same: every admitted file has chunks and so a file node, whose id is given
// before the first part, so links, mentions and tests resolve against every file; an entity
// is cited where the walk first meets it and later parts meet it under its id; the cap on
// document edges is what earlier parts left of it.
#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>

#include "internal/agentruntime/knowledge/admission.hpp"
#include "internal/agentruntime/knowledge/edge_set.hpp"
#include "internal/agentruntime/knowledge/errors.hpp"
#include "internal/agentruntime/knowledge/labels.hpp"
#include "internal/agentruntime/knowledge/manifest_scan.hpp"
#include "internal/agentruntime/knowledge/relation_builders.hpp"
#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/util/id.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::knowledge {

namespace {

// A part holds up to this many files, or about this much text.
constexpr std::size_t kPartFiles = 128;
constexpr std::int64_t kPartBytes = 2 << 20;

constexpr std::size_t kWholeBuild = static_cast<std::size_t>(-1);
std::atomic<std::size_t> g_part_files_for_test{0};  // 0: kPartFiles

bool DocumentEdge(const store::KnowledgeEdge& e) {
  return e.RelationType == "defines" || e.RelationType == "requires";
}

// One file of a part as read and indexed: its own graph, or why it has none.
struct PartFile {
  Status read = Ok();
  bool admitted = false;
  store::KnowledgeGraphSnapshot graph;
};

}  // namespace

Result<std::optional<store::KnowledgeSnapshot>> KnowledgeBaseService::indexInParts(
    const Context& ctx, const store::KnowledgeBase& base,
    const std::vector<store::KnowledgeFile>& manifest, std::string_view run_id,
    KnowledgeIndexJob* job, const store::KnowledgeDiffSummary& diff,
    const store::KnowledgeDiscoverySummary& discovery) const {
  using None = std::optional<store::KnowledgeSnapshot>;
  const std::size_t test_files = g_part_files_for_test.load();
  if (test_files == kWholeBuild) return None{};
  const std::size_t part_files = test_files == 0 ? kPartFiles : test_files;
  // Names that differ only in case share a key that only a whole build shares out.
  {
    std::unordered_set<std::string> keys;
    keys.reserve(manifest.size());
    for (const store::KnowledgeFile& m : manifest) {
      if (!keys.insert(normalizeKnowledgeLabel(m.RelativePath)).second) return None{};
    }
  }
  const std::string root = QUARN_TRY(resolveKnowledgeBaseRoot(base));
  const std::string snapshot_id = GenerateID();
  std::unique_ptr<store::KnowledgeBuildWriter> writer =
      QUARN_TRY(store::KnowledgeBuildWriter::Begin(ctx, session_dir_, base.ID, snapshot_id));
  if (!writer) return None{};
  // One part at a time is stored beside the build, in order; joined before the writer goes.
  Status part_stored = Ok();
  std::jthread storing;
  auto drain = [&]() -> Status {
    if (storing.joinable()) storing.join();
    return std::exchange(part_stored, Ok());
  };
  auto store = [&](std::vector<store::KnowledgeNode> titled,
                   store::KnowledgeGraphSnapshot rows) -> Status {
    // Converted here, while the last part is still being stored: the storing thread is the
    // slower of the two.
    store::KnowledgeBuildPart part(std::move(rows));
    QUARN_TRY(drain());
    storing = std::jthread([&writer, &part_stored, titled = std::move(titled),
                            part = std::move(part)]() mutable {
      part_stored = writer->Add(part, titled);
    });
    return Ok();
  };

  std::vector<store::KnowledgeNode> file_nodes(manifest.size());
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    store::KnowledgeNode& n = file_nodes[i];
    n.ID = GenerateSequentialID();
    n.SnapshotID = snapshot_id;
    n.Kind = "file";
    n.Label = manifest[i].RelativePath;
    n.NormalizedLabel = normalizeKnowledgeLabel(n.Label);
  }
  // Every file node goes first: a part's edges point at files of later parts too. Its title
  // comes with its part.
  {
    store::KnowledgeGraphSnapshot nodes;
    nodes.Snapshot.ID = snapshot_id;
    nodes.Nodes = file_nodes;
    QUARN_TRY(store({}, std::move(nodes)));
  }
  // The builders resolve against every file's node, in walk order, through lookups made once:
  // a part holds only its own files' nodes.
  const KnowledgeFileNodeLookups file_lookups(file_nodes);
  std::vector<store::KnowledgeNode> entities;  // met by earlier parts
  int document_edges = 0;
  std::int64_t chunks = 0;
  std::size_t parts = 0;
  KnowledgeIndexJob::update(job, [&](KnowledgeIndexProgress& p) {
    p.Phase = "indexing";
    p.FilesTotal = static_cast<std::int64_t>(manifest.size());
    p.FilesDone = 0;
  });

  for (std::size_t begin = 0; begin < manifest.size();) {
    std::size_t end = begin;
    for (std::int64_t bytes = 0; end < manifest.size() && end - begin < part_files &&
                                 (end == begin || bytes < kPartBytes);
         ++end) {
      bytes += manifest[end].ByteSize;
    }
    store::KnowledgeGraphSnapshot part;
    part.Snapshot.ID = snapshot_id;
    part.Snapshot.KnowledgeBaseID = base.ID;
    std::vector<PartFile> read(end - begin);
    readKnowledgeFilesInParallel(
        ctx, root, policy_.MaxFileBytes, end - begin,
        [&](std::size_t i) -> const std::string& { return manifest[begin + i].RelativePath; },
        [&](std::size_t i, Result<knowledgeAdmission> admitted) {
          PartFile& f = read[i];
          if (!admitted) {
            f.read = Fail(admitted.error());
            return;
          }
          if (!admitted->file) return;
          f.admitted = true;
          f.graph.Snapshot.ID = snapshot_id;
          indexSourceFile(&*admitted->file, &f.graph);
        });
    if (ctx.IsDone()) return Fail(ContextError(ctx));
    for (std::size_t i = begin; i < end; ++i) {
      PartFile& f = read[i - begin];
      QUARN_TRY(std::move(f.read));
      // A file that changed since the scan changes the file set: a whole build decides.
      if (!f.admitted) return None{};
      store::KnowledgeGraphSnapshot& local = f.graph;
      if (local.Nodes.empty() || local.Nodes.front().Kind != "file") return None{};
      const std::string fresh = local.Nodes.front().ID;
      local.Nodes.front().ID = file_nodes[i].ID;
      for (store::KnowledgeEdge& e : local.Edges) {
        if (e.FromNodeID == fresh) e.FromNodeID = file_nodes[i].ID;
      }
      for (store::KnowledgeEvidence& e : local.Evidence) {
        if (e.NodeID == fresh) e.NodeID = file_nodes[i].ID;
      }
      for (auto& f : local.Files) part.Files.push_back(std::move(f));
      for (auto& c : local.Chunks) part.Chunks.push_back(std::move(c));
      for (auto& n : local.Nodes) part.Nodes.push_back(std::move(n));
      for (auto& e : local.Edges) part.Edges.push_back(std::move(e));
      for (auto& e : local.Evidence) part.Evidence.push_back(std::move(e));
      KnowledgeIndexJob::update(job, [](KnowledgeIndexProgress& p) { ++p.FilesDone; });
    }
    // The entities earlier parts met follow the part's own nodes, which the builders only
    // append to: the part refers to them and stores none.
    const std::size_t met_at = part.Nodes.size();
    part.Nodes.insert(part.Nodes.end(), entities.begin(), entities.end());
    appendKnowledgeRelations(&part, base.Spec.PreprocessProfile,
                             {.edges = kKnowledgeDocumentEdgeCap - document_edges}, &file_lookups);
    part.Nodes.erase(part.Nodes.begin() + static_cast<std::ptrdiff_t>(met_at),
                     part.Nodes.begin() + static_cast<std::ptrdiff_t>(met_at + entities.size()));
    for (const store::KnowledgeEdge& e : part.Edges) document_edges += DocumentEdge(e) ? 1 : 0;
    std::vector<store::KnowledgeNode> titled;
    std::erase_if(part.Nodes, [&](store::KnowledgeNode& n) {
      if (n.Kind == "file") {
        titled.push_back(std::move(n));
        return true;
      }
      if (knowledgeEntityNodeKind(n.Kind)) entities.push_back(n);
      return false;
    });
    chunks += static_cast<std::int64_t>(part.Chunks.size());
    QUARN_TRY(store(std::move(titled), std::move(part)));
    ++parts;
    begin = end;
  }

  store::KnowledgeGraphSnapshot names;
  names.Snapshot.ID = snapshot_id;
  names.Nodes = std::move(file_nodes);  // labels are all aliases need
  for (store::KnowledgeNode& e : entities) names.Nodes.push_back(std::move(e));
  store::KnowledgeGraphSnapshot aliases;
  aliases.Snapshot.ID = snapshot_id;
  aliases.Aliases = buildKnowledgeEntityAliases(&names);
  QUARN_TRY(store({}, std::move(aliases)));
  QUARN_TRY(drain());

  KnowledgeIndexJob::update(job, [&](KnowledgeIndexProgress& p) {
    p.Phase = "committing";
    p.Chunks = chunks;
  });
  store::KnowledgeSnapshot s;
  s.RunID = std::string(TrimSpace(run_id));
  s.DiffSummary = diff;
  s.DiscoverySummary = discovery;
  store::KnowledgeSnapshot stored =
      QUARN_TRY(writer->Commit(ctx, std::move(s), base.ConfigRevision));
  tellKnowledgeIndexObserverForTest("parts", parts);
  return None{std::move(stored)};
}

ScopedKnowledgeBuildPartsForTest::ScopedKnowledgeBuildPartsForTest(std::size_t files_per_part)
    : previous_(g_part_files_for_test.exchange(files_per_part == 0 ? kWholeBuild
                                                                   : files_per_part)) {}

ScopedKnowledgeBuildPartsForTest::~ScopedKnowledgeBuildPartsForTest() {
  g_part_files_for_test.store(previous_);
}

}  // namespace quarn::agentruntime::knowledge
