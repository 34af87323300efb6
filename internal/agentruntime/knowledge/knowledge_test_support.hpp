// Shared fixtures of the knowledge tests: a service over a temporary sessions folder, bases
// with a root of their own, and snapshots built from in-memory files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/agentruntime/knowledge/admission.hpp"
#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/agentruntime/knowledge/store.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/util/id.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::agentruntime::knowledge {

// The defaults give limits that small tests do not reach; a test of a limit passes its own lower
// value. The runner is moved into the service, and left empty unless a test supplies one.
inline std::unique_ptr<KnowledgeBaseService> NewTestKnowledgeService(
    const std::filesystem::path& dir, KnowledgeIndexRunner runner = {}, int max_files = 5000,
    std::int64_t max_file_bytes = 2097152, int max_chunk_bytes = 6000) {
  auto service = NewKnowledgeBaseServiceWithProviderFactory(
      dir.string(), max_files, max_file_bytes, max_chunk_bytes, nullptr, {}, std::move(runner));
  // An EXPECT, since gtest's fatal assertions work only in functions that return void.
  EXPECT_TRUE(service.has_value()) << service.error().message();
  // Moved because a unique_ptr cannot be copied; the caller owns the service from here.
  return std::move(*service);
}

/// A base value as the store would return it, for scans that need no stored base.
inline store::KnowledgeBase TestKnowledgeBase(const std::filesystem::path& root,
                                              std::string profile,
                                              std::vector<std::string> globs = {}) {
  // The ID "kb1" and revision 1 are the same values TestKnowledgeSnapshot writes, so a base and a
  // snapshot from these helpers belong together.
  store::KnowledgeBase base;
  base.ID = "kb1";
  base.Spec.Name = "Test";
  base.Spec.RootDir = root.string();
  base.Spec.PreprocessProfile = std::move(profile);
  base.Spec.Enabled = true;
  base.Spec.IgnoreGlobs = std::move(globs);
  base.ConfigRevision = 1;
  return base;
}

// Goes through the store's create call in the sessions folder. The spec has no ID, so callers must
// use the one in the returned base, not "kb1".
inline store::KnowledgeBase CreateTestKnowledgeBase(const std::filesystem::path& sessions,
                                                    const std::filesystem::path& root,
                                                    std::string profile) {
  store::KnowledgeBaseSpec spec;
  spec.Name = "Test";
  spec.RootDir = root.string();
  spec.PreprocessProfile = std::move(profile);
  spec.Enabled = true;
  auto base = store::CreateKnowledgeBase(Context::Background(), sessions.string(), spec);
  EXPECT_TRUE(base.has_value()) << base.error().message();
  return *base;
}

// The path does double duty: it names the source and selects its media type through
// knowledgeMediaType.
struct TestSourceFile {
  std::string path;
  std::string text;
};

/// A snapshot of the given files through indexSourceFile, without any relation builder.
inline store::KnowledgeGraphSnapshot TestKnowledgeSnapshot(
    const KnowledgeBaseService& service, const std::vector<TestSourceFile>& files) {
  store::KnowledgeGraphSnapshot snapshot;
  snapshot.BaseConfigRevision = 1;
  // Set before the loop, so indexSourceFile already sees the snapshot's ID while it adds to it.
  snapshot.Snapshot.ID = GenerateID();
  snapshot.Snapshot.KnowledgeBaseID = "kb1";
  for (const TestSourceFile& f : files) {
    knowledgeSourceFile source{f.path, f.text, f.text, knowledgeMediaType(f.path)};
    // Each call adds to the same snapshot, so content follows the order of the given files.
    service.indexSourceFile(&source, &snapshot);
  }
  return snapshot;
}

// Compares kind and label exactly, without normalising, and returns the first match or null. The
// pointer refers into the snapshot's node list: keep the snapshot alive and do not add nodes while
// using it.
inline const store::KnowledgeNode* FindKnowledgeNode(const store::KnowledgeGraphSnapshot& s,
                                                     std::string_view kind,
                                                     std::string_view label) {
  for (const store::KnowledgeNode& n : s.Nodes) {
    if (n.Kind == kind && n.Label == label) return &n;
  }
  return nullptr;
}

/// "from-label -relation-> to-label" for every edge of `relation`, in edge order.
inline std::vector<std::string> KnowledgeEdgeTexts(const store::KnowledgeGraphSnapshot& s,
                                                   std::string_view relation) {
  std::vector<std::string> out;
  // Maps node IDs to labels held by the snapshot, without copying them. If an ID occurs twice,
  // emplace keeps the first label.
  std::unordered_map<std::string, const std::string*> labels;
  for (const store::KnowledgeNode& n : s.Nodes) labels.emplace(n.ID, &n.Label);
  auto label = [&](const std::string& id) {
    const auto it = labels.find(id);
    // An edge end without a node shows as "?", so a dangling edge appears in the compared text.
    return it == labels.end() ? std::string("?") : *it->second;
  };
  for (const store::KnowledgeEdge& e : s.Edges) {
    // The relation is left out of the text since every entry shares it: an edge from Intro to
    // Setup reads "Intro -> Setup".
    if (e.RelationType == relation) out.push_back(label(e.FromNodeID) + " -> " + label(e.ToNodeID));
  }
  return out;
}

// Results follow edge order, then evidence order within an edge; an edge without evidence adds
// nothing. The pointers refer into the snapshot, which must outlive them.
inline std::vector<const store::KnowledgeEvidence*> KnowledgeEdgeEvidence(
    const store::KnowledgeGraphSnapshot& s, std::string_view relation) {
  std::vector<const store::KnowledgeEvidence*> out;
  for (const store::KnowledgeEdge& e : s.Edges) {
    if (e.RelationType != relation) continue;
    for (const store::KnowledgeEvidence& ev : s.Evidence) {
      if (ev.EdgeID == e.ID) out.push_back(&ev);
    }
  }
  return out;
}

class KnowledgeTest : public ::testing::Test {
 protected:
  // gtest runs TearDown before it destroys the fixture, so the databases are closed while both
  // temporary folders still exist.
  void TearDown() override { ASSERT_TRUE(dao::CloseDatabases()); }
  testsupport::TempDir sessions_;
  testsupport::TempDir root_;
};

}  // namespace quarn::agentruntime::knowledge
