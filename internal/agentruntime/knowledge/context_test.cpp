/*
 * Tests how capsules are built and how a request's references turn into them. The first tests call
 * the text and capsule functions directly on hand-made query results and check exact bytes. The
 * fixture tests create real bases in a session directory, index a small folder and go through
 * WithKnowledgeContext or the function below it. Together they pin the size limits, the difference
 * between optional and required references, and the budget shared by the bases of one request.
 */
#include "internal/agentruntime/knowledge/context.hpp"

#include <gtest/gtest.h>

#include "internal/agentruntime/knowledge/knowledge_test_support.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/session/manager.hpp"
#include "internal/tools/registry.hpp"

namespace quarn::agentruntime::knowledge {
namespace {

TEST(KnowledgeText, CutsWithoutSplittingCharacters) {
  // The accented letter takes bytes 2 and 3, so a limit of 2 would cut it in half and only the "a"
  // remains.
  EXPECT_EQ(truncateKnowledgeText("a\xc3\xa9", 2), "a");
  EXPECT_EQ(truncateKnowledgeText("a\xc3\xa9", 3), "a\xc3\xa9");
  EXPECT_EQ(truncateKnowledgeText("abc", 0), "");
  // The literal is written in two parts because a hex escape takes in every hex digit that
  // follows, and "c" and "d" are hex digits.
  EXPECT_EQ(truncateKnowledgeText("ab\xff"
                                  "cd",
                                  4),
            "ab")
      << "an invalid byte ends the prefix";
  EXPECT_EQ(truncateKnowledgeText("\xff"
                                  "abc",
                                  2),
            "");
}

store::KnowledgeGraphQuery knowledgeQueryOf(std::vector<store::KnowledgeChunk> chunks) {
  store::KnowledgeGraphQuery q;
  q.Base.ID = "kb1";
  q.Base.Spec.Name = "Docs";
  q.Snapshot.ID = "snap1";
  q.Chunks = std::move(chunks);
  return q;
}

TEST(KnowledgeText, EvidenceCapsuleShowsSourcesAndStaysInItsBudget) {
  // The first chunk has a blank path and padded text, to show the "unknown" source and the
  // trimming; the second is long enough to be shortened to 1100 bytes and an ellipsis.
  const auto q = knowledgeQueryOf(
      {{.ID = "c1", .RelativePath = " ", .Text = "  short  ", .StartLine = 1, .EndLine = 2},
       {.ID = "c2",
        .RelativePath = "long.md",
        .Text = std::string(2000, 'x'),
        .StartLine = 3,
        .EndLine = 9}});
  const KnowledgeCapsule capsule = makeKnowledgeCapsule(4800, q);
  EXPECT_EQ(capsule.Text, "Source: unknown (lines 1-2)\nshort\nSource: long.md (lines 3-9)\n" +
                              std::string(1100, 'x') + "\u2026");
  ASSERT_EQ(capsule.Citations.size(), 2u);
  EXPECT_EQ(capsule.Citations[1].RelativePath, "long.md");
  EXPECT_EQ(capsule.Citations[1].EndLine, 9);
  EXPECT_EQ(capsule.SnapshotID, "snap1");
  // A small budget cuts the finished text wherever it falls, even within a header: the first
  // header with its newline is 28 bytes, "short" with its newline makes 34, and "Source" fills the
  // last 6 of 40.
  EXPECT_EQ(makeKnowledgeCapsule(40, q).Text, "Source: unknown (lines 1-2)\nshort\nSource");
  EXPECT_TRUE(makeKnowledgeCapsule(0, q).Text.empty());
  // A larger budget does not lift the capsule's own ceiling. Five excerpts of 1100 bytes come to
  // 5500 before any header, and the result still stops at 4800.
  EXPECT_EQ(makeKnowledgeCapsule(9999, knowledgeQueryOf({{.Text = std::string(6000, 'y')},
                                                         {.Text = std::string(6000, 'y')},
                                                         {.Text = std::string(6000, 'y')},
                                                         {.Text = std::string(6000, 'y')},
                                                         {.Text = std::string(6000, 'y')}}))
                .Text.size(),
            4800u);
}

TEST(KnowledgeText, LibrarianAnswerIsCutAndCitesEveryChunk) {
  const auto q = knowledgeQueryOf(
      {{.ID = "c1", .RelativePath = "a.md"}, {.ID = "c2", .RelativePath = "b.md"}});
  std::string answer;
  while (answer.size() < 6000) answer += "\xc3\xa9";  // two-byte characters only
  // 4800 is even, so the cut falls between two-byte characters and no byte is lost.
  EXPECT_EQ(makeLibrarianKnowledgeCapsule(answer, 5000, q).Text.size(), 4800u);
  // The extra "a" shifts each character to an odd offset: 1 byte and 149 pairs make 299, and the
  // next pair would end at 301, past the limit of 300.
  const KnowledgeCapsule small = makeLibrarianKnowledgeCapsule("a" + answer, 300, q);
  EXPECT_EQ(small.Text.size(), 299u) << "a two-byte character at the cut is left out whole";
  EXPECT_EQ(small.Citations.size(), 2u);
  EXPECT_TRUE(makeLibrarianKnowledgeCapsule("  ", 300, q).Text.empty());
  EXPECT_TRUE(makeLibrarianKnowledgeCapsule("x", 0, q).Text.empty());
}

// Gives each test a folder with one guide that mentions "retry" on its second line, and an open
// session runtime to act as the caller. Bases are then made per test through base().
class KnowledgeContextTest : public KnowledgeTest {
 protected:
  void SetUp() override {
    root_.Write("guide.md", "# Guide\nThe retry policy doubles the wait.\n");
    auto manager = quarn::session::Manager::New(root_.path().string(), sessions_.path().string());
    ASSERT_TRUE(manager->InitWithID("caller-session"));
    session::SessionResources resources;
    resources.WorkDir = root_.path().string();
    resources.Manager = std::move(manager);
    resources.Registry = std::make_shared<tools::Registry>(root_.path().string(), nullptr);
    resources.Services = std::make_shared<const session::RuntimeServices>();
    auto runtime = session::AttachSessionResources(resources);
    ASSERT_TRUE(runtime) << runtime.error().message();
    runtime_ = *runtime;
  }
  void TearDown() override {
    // The runtime can be null, since TearDown also runs after a failed assertion in SetUp. It is
    // closed before the base class tears down, because it was built on directories held there.
    if (runtime_) runtime_->Close();
    KnowledgeTest::TearDown();
  }
  // Creates a base over the shared folder and can index or disable it. It uses EXPECT because the
  // fatal ASSERT macros do not compile in a function that returns a value. The returned record
  // dates from creation, so it still reads as enabled after the update below.
  store::KnowledgeBase base(std::string name, bool indexed, bool enabled = true,
                            std::string provider = "", std::string model = "") {
    store::KnowledgeBaseSpec spec;
    spec.Name = std::move(name);
    spec.RootDir = root_.path().string();
    spec.PreprocessProfile = "notes";
    spec.Enabled = true;
    spec.Provider = std::move(provider);
    spec.Model = std::move(model);
    auto made = store::CreateKnowledgeBase(Context::Background(), sessions_.path().string(), spec);
    EXPECT_TRUE(made) << made.error().message();
    if (indexed) {
      auto service = NewTestKnowledgeService(sessions_.path());
      auto snap = service->IndexDurable(Context::Background(), made->ID, "");
      EXPECT_TRUE(snap) << snap.error().message();
    }
    // Disabling comes last, so the index is built while the base is enabled and the disabled cases
    // cannot fail merely for want of an index.
    if (!enabled) {
      spec.Enabled = false;
      EXPECT_TRUE(store::UpdateKnowledgeBase(Context::Background(), sessions_.path().string(),
                                             made->ID, spec));
    }
    return *made;
  }
  std::shared_ptr<session::SessionRuntime> runtime_;
};

TEST_F(KnowledgeContextTest, ReferencesBecomeCapsulesOrFailTheRequest) {
  const std::string docs = base("Docs", true).ID;
  const std::string unindexed = base("Empty", false).ID;
  const std::string disabled = base("Off", true, false).ID;
  const std::string unresolved = base("Modelled", true, true, "nope", "x").ID;
  // Only the model is set here. Creation and indexing accept that, and the mistake surfaces when a
  // request is prepared.
  const std::string half = base("Half", true, true, "", "only-model").ID;
  struct Case {
    std::string name;
    std::string question;
    std::vector<KnowledgeBaseReference> refs;
    std::string error;                  // empty: accepted
    std::vector<std::string> capsules;  // base ids of the capsules
  };
  // The second value of a reference is its Required flag, false when left out. Several cases run
  // the same base both ways, so the optional row shows the skip or the fallback and the required
  // row shows the error.
  const std::vector<Case> cases = {
      {"five references",
       "retry",
       {{docs}, {docs}, {docs}, {docs}, {docs}},
       "at most 4 knowledge bases may be referenced by one request",
       {}},
      {"blank id even optional", "retry", {{docs}, {"  "}}, "knowledge base ID is required", {}},
      {"duplicates give one capsule", "retry", {{docs}, {" " + docs + " "}}, "", {docs}},
      {"unknown optional", "retry", {{"kb_missing"}, {docs}}, "", {docs}},
      {"unknown required", "retry", {{"kb_missing", true}}, "knowledge base not found", {}},
      {"disabled optional", "retry", {{disabled}}, "", {}},
      {"disabled required", "retry", {{disabled, true}}, "knowledge base is disabled: Off", {}},
      {"unindexed optional", "retry", {{unindexed}}, "", {}},
      {"unindexed required",
       "retry",
       {{unindexed, true}},
       "knowledge base has no completed index",
       {}},
      {"no evidence optional", "zzzqqq", {{docs}}, "", {}},
      {"no evidence required",
       "zzzqqq",
       {{docs, true}},
       "knowledge base \"Docs\" has no matching indexed evidence",
       {}},
      {"librarian failure falls back", "retry", {{unresolved}}, "", {unresolved}},
      {"librarian failure required",
       "retry",
       {{unresolved, true}},
       "resolve librarian model: ",
       {}},
      {"provider without model",
       "retry",
       {{half, true}},
       "knowledge base \"Half\" must configure provider and model together",
       {}},
  };
  for (const Case& c : cases) {
    session::InputSubmission submission;
    submission.Text = c.question;
    submission.IdempotencyKey = "key";
    auto out = WithKnowledgeContext(Context::Background(), *runtime_, submission, c.refs);
    if (!c.error.empty()) {
      ASSERT_FALSE(out) << c.name;
      // Only the start is compared, since a message such as the one for an unresolved model goes
      // on with details from further down.
      EXPECT_TRUE(out.error().message().starts_with(c.error))
          << c.name << ": " << out.error().message();
      continue;
    }
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    // The references are kept as sent, duplicates included, even where they give fewer capsules.
    EXPECT_EQ(out->KnowledgeBaseReferences.size(), c.refs.size()) << c.name;
    EXPECT_EQ(out->IdempotencyKey, "key");
    std::vector<std::string> ids;
    for (const KnowledgeCapsule& cap : out->KnowledgeCapsules) ids.push_back(cap.KnowledgeBaseID);
    EXPECT_EQ(ids, c.capsules) << c.name;
    for (const KnowledgeCapsule& cap : out->KnowledgeCapsules) {
      // A source header shows that the text was built from the evidence itself, which for the
      // unresolved model proves the fallback.
      EXPECT_NE(cap.Text.find("Source: guide.md (lines "), std::string::npos) << c.name;
      EXPECT_FALSE(cap.Citations.empty());
    }
  }
}

TEST_F(KnowledgeContextTest, BudgetIsSharedAndAFullCapsuleStopsTheRest) {
  // The files have to be written before base() indexes the folder. Each holds more than 1500 bytes
  // and matches "retry", so five excerpts of 1100 bytes overfill a capsule of 4800.
  for (int i = 0; i < 5; ++i) {
    root_.Write("r" + std::to_string(i) + ".md", "retry " + std::string(1500, 'r') + "\n");
  }
  const std::string a = base("A", true).ID;
  const std::string b = base("B", true).ID;
  auto service = NewTestKnowledgeService(sessions_.path());
  auto capsules = prepareKnowledgeContextWithLibrarian(Context::Background(), service.get(),
                                                       runtime_.get(), "retry", {{a}, {b}});
  ASSERT_TRUE(capsules) << capsules.error().message();
  ASSERT_EQ(capsules->size(), 1u) << "the first capsule used the whole budget";
  EXPECT_EQ((*capsules)[0].Text.size(), 4800u);
  // Without a caller the request fails before any base is looked up.
  EXPECT_EQ(prepareKnowledgeContextWithLibrarian(Context::Background(), service.get(), nullptr,
                                                 "retry", {{a}})
                .error()
                .message(),
            "knowledge base runtime is unavailable");

  session::InputSubmission kept;
  // An empty reference list returns early, before a service is opened, so capsules already on the
  // submission pass through.
  kept.KnowledgeCapsules = {{"x", "X", "s", "kept", {}}};
  auto unchanged = WithKnowledgeContext(Context::Background(), *runtime_, kept, {});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->KnowledgeCapsules.size(), 1u) << "no references leave capsules as they are";
}

}  // namespace
}  // namespace quarn::agentruntime::knowledge
