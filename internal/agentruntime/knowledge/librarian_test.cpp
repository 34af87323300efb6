/*
 * Runs the librarian and the indexer against a scripted model, with real files under a temporary
 * root and a real session store. The fixture writes two small documents; a test then starts a
 * caller session holding the model, creates and indexes a base, queries it, and hands the query to
 * LibrarianCapsule. Results are checked from three sides: the returned capsule, the request the
 * model received, and the run recorded in the base's session. Session creation is raced between
 * child processes, because its promise concerns separate processes.
 */
#include "internal/agentruntime/knowledge/librarian.hpp"

#include <gtest/gtest.h>

#include "internal/agent/agent_test_support.hpp"
#include "internal/agentruntime/knowledge/knowledge_test_support.hpp"
#include "internal/agentruntime/knowledge/librarian_session.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/session/run_store.hpp"
#include "internal/tools/registry.hpp"
#include "testsupport/child_process.hpp"

namespace quarn::agentruntime::knowledge {
namespace {

using agent::testing::Answer;
using agent::testing::Done;
using agent::testing::Text;

// The scripted model under the name the base asks for.
class librarianModel final : public agent::testing::ScriptedProvider {
 public:
  using ScriptedProvider::ScriptedProvider;
  // Has to equal both the base's Spec.Provider and the key in startCaller's provider map.
  std::string Name() const override { return "scripted"; }
  // Answers for "m1" and gives null for another id, so a base asking for a different model would
  // find none here.
  provider::ModelPtr GetModel(std::string_view id) const override {
    if (id != "m1") return nullptr;
    auto m = std::make_shared<provider::Model>();
    m->ID = "m1";
    m->ContextWindow = 64000;
    return m;
  }
};

// Both documents contain "retry policy", so a query for that phrase can return evidence from two
// files.
class LibrarianTest : public KnowledgeTest {
 protected:
  void SetUp() override {
    root_.Write("guide.md", "# Guide\nThe retry policy doubles the wait.\n");
    root_.Write("setup.md", "# Setup\nThe retry policy is set in config.\n");
  }
  // The caller's runtime is closed before the base fixture is torn down. It is null in tests that
  // never start one, hence the check.
  void TearDown() override {
    if (caller_) caller_->Close();
    KnowledgeTest::TearDown();
  }
  std::string dir() const { return sessions_.path().string(); }

  // Returns void because the ASSERT macros need it. A fatal failure leaves this function only,
  // with caller_ still null, and does not stop the test that called it.
  void startCaller(std::shared_ptr<librarianModel> model) {
    auto manager = quarn::session::Manager::New(root_.path().string(), dir());
    ASSERT_TRUE(manager->InitWithID("caller"));
    session::SessionResources resources;
    resources.WorkDir = root_.path().string();
    resources.Manager = std::move(manager);
    resources.Registry = std::make_shared<tools::Registry>(root_.path().string(), nullptr);
    resources.Providers = {{"scripted", model}};
    resources.Services = std::make_shared<const session::RuntimeServices>();
    auto runtime = session::AttachSessionResources(resources);
    ASSERT_TRUE(runtime) << runtime.error().message();
    caller_ = *runtime;
  }

  // Stores a base that names the scripted model and indexes it, so that it can be queried at once.
  // The model itself is not handed to the service used here, so indexing uses up none of the
  // test's scripts. The checks are EXPECT because a function that returns a value cannot use
  // ASSERT.
  store::KnowledgeBase modelledBase() {
    store::KnowledgeBaseSpec spec;
    spec.Name = "Guide";
    spec.RootDir = root_.path().string();
    spec.PreprocessProfile = "notes";
    spec.Enabled = true;
    spec.Provider = "scripted";
    spec.Model = "m1";
    auto base = store::CreateKnowledgeBase(Context::Background(), dir(), spec);
    EXPECT_TRUE(base) << base.error().message();
    auto service = NewTestKnowledgeService(sessions_.path());
    EXPECT_TRUE(service->IndexDurable(Context::Background(), base->ID, ""));
    return *base;
  }

  // Index runs live in the same session and share the "knowledge_" prefix, so they are filtered
  // out by their longer prefix. modelledBase leaves one such run behind, which would otherwise
  // spoil the run counts.
  std::vector<store::SessionRun> librarianRuns(const store::KnowledgeBase& base) {
    auto runs = store::ListSessionRunsWithIDPrefix(
        dir(), KnowledgeLibrarianSessionID(base.ID, base.Spec.RootDir), "knowledge_", 50);
    EXPECT_TRUE(runs) << runs.error().message();
    std::vector<store::SessionRun> out;
    for (auto& r : *runs) {
      if (!r.ID.starts_with("knowledge_index_")) out.push_back(r);
    }
    return out;
  }

  // Null until startCaller succeeds; TearDown closes it.
  std::shared_ptr<session::SessionRuntime> caller_;
};

// Follows one question from end to end: the capsule, the single model request behind it, and the
// stored run.
TEST_F(LibrarianTest, AnswersInTheBasesSessionWithReadOnlyToolsAndCitesEveryChunk) {
  // The answer names guide.md alone, while two citations are expected below: the count must not
  // depend on which files the text mentions.
  auto model = std::make_shared<librarianModel>(std::vector<agent::testing::Script>{
      Answer({Text("The retry policy doubles the wait (guide.md lines 1-2)."), Done()})});
  startCaller(model);
  const store::KnowledgeBase base = modelledBase();
  auto service = NewTestKnowledgeService(sessions_.path());
  auto query = service->Query(Context::Background(), base.ID, "retry policy", 6);
  ASSERT_TRUE(query);
  // A precondition for the citation check: with fewer chunks, "both are cited" would prove
  // nothing.
  ASSERT_EQ(query->Chunks.size(), 2u);

  auto capsule = LibrarianCapsule(service.get(), Context::Background(), caller_.get(), base, *query,
                                  "retry policy", 4800);
  ASSERT_TRUE(capsule) << capsule.error().message();
  EXPECT_EQ(capsule->Text, "The retry policy doubles the wait (guide.md lines 1-2).");
  EXPECT_EQ(capsule->Citations.size(), 2u) << "both chunks are cited";

  const auto calls = model->calls();
  // One request is enough, since the script answers without calling a tool.
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> tools;
  for (const auto& t : calls[0].Tools) tools.push_back(t.Name);
  // Sorted so that this check is about which tools are offered; their registry order is pinned in
  // ReadOnlyToolsStayInsideTheRoot.
  std::sort(tools.begin(), tools.end());
  EXPECT_EQ(tools, (std::vector<std::string>{"find", "grep", "ls", "read"}));
  EXPECT_NE(
      calls[0].SystemPrompt.find("You are the Librarian Agent for the knowledge base \"Guide\"."),
      std::string::npos);
  // A message may carry its text in Content, in Contents blocks or in both, so the two are joined.
  // Each user message overwrites the one before, which leaves the last.
  std::string prompt;
  for (const auto& m : calls[0].Messages) {
    if (m.Role != "user") continue;
    prompt = m.Content;
    for (const auto& block : m.Contents) prompt += block.Text;
  }
  EXPECT_TRUE(
      prompt.starts_with("Caller question:\nretry policy\n\nIndexed graph evidence follows."))
      << prompt;
  // Stops after "lines=1-" so that the test does not depend on where the chunk ends.
  EXPECT_NE(prompt.find("<evidence file=\"guide.md\" lines=1-"), std::string::npos) << prompt;

  const auto runs = librarianRuns(base);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "completed");
  EXPECT_EQ(runs[0].Source, "acp");
}

// A stream that finishes without text must count as a failure, both for the caller and in the
// stored run, with the same message. The second half checks the opposite case, where nothing was
// found and nothing is asked.
TEST_F(LibrarianTest, AnEmptyAnswerFailsTheQuestionAndItsRun) {
  auto model =
      std::make_shared<librarianModel>(std::vector<agent::testing::Script>{Answer({Done()})});
  startCaller(model);
  const store::KnowledgeBase base = modelledBase();
  auto service = NewTestKnowledgeService(sessions_.path());
  auto query = service->Query(Context::Background(), base.ID, "retry", 6);
  ASSERT_TRUE(query);
  auto capsule = LibrarianCapsule(service.get(), Context::Background(), caller_.get(), base, *query,
                                  "retry", 4800);
  ASSERT_FALSE(capsule);
  EXPECT_EQ(capsule.error().message(), "librarian returned no answer");
  const auto runs = librarianRuns(base);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "failed");
  EXPECT_EQ(runs[0].Error, "librarian returned no answer");

  // A copy of the same query with its chunks removed, so the missing evidence is the one
  // difference from the question above.
  store::KnowledgeGraphQuery empty = *query;
  empty.Chunks.clear();
  auto none = LibrarianCapsule(service.get(), Context::Background(), caller_.get(), base, empty,
                               "retry", 4800);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Text.empty());
  // Still the one failed run from before: the empty query succeeded without adding another.
  EXPECT_EQ(librarianRuns(base).size(), 1u) << "no chunks, no run";
}

TEST_F(LibrarianTest, ReadOnlyToolsStayInsideTheRoot) {
  root_.Write("inside.txt", "inside\n");
  auto registry = knowledgeReadOnlyRegistry(root_.path().string());
  std::vector<std::string> names;
  for (const auto& t : registry->All()) names.push_back(t->Name());
  // Compared unsorted, so the order of registration is part of the check.
  EXPECT_EQ(names, (std::vector<std::string>{"read", "ls", "grep", "find"}));
  auto read = registry->Get("read");
  ASSERT_TRUE(read);
  // A relative path is taken from the root, and a file inside it can be read. Without this, a tool
  // that refused everything would pass the loop below.
  EXPECT_TRUE(read->Execute(Context::Background(), {{"path", "inside.txt"}}));
  // Three ways out: an absolute path, a direct step up, and a path that first goes down.
  // "sub/../../x" reduces to "../x", so looking at the first segment alone would miss it.
  for (const std::string path : {"/etc/passwd", "../outside.txt", "sub/../../x"}) {
    auto r = read->Execute(Context::Background(), {{"path", path}});
    ASSERT_FALSE(r) << path;
    EXPECT_NE(r.error().message().find("outside the knowledge base root"), std::string::npos);
  }
  EXPECT_FALSE(registry->Get("ls")->Execute(Context::Background(), {{"path", "/"}}));
}

// The scripted reply proposes one good link, one link with an impossible line range and one
// entity. The stored counts then show which proposals were kept.
TEST_F(LibrarianTest, IndexerEnrichesWithoutToolsAndKeepsOnlyVerifiedProposals) {
  // Replaces the fixture's text with two headings that become the nodes to link, and a third line
  // that mentions "Jitter window" for the entity proposal.
  root_.Write("guide.md", "# Retry\n## Backoff\nRetry waits with Backoff and a Jitter window.\n");
  root_.Write("setup.md", "# Setup\nNothing here.\n");
  // Declared before the script because the lambda captures it by reference. It is assigned further
  // down, before indexing makes the script run.
  std::shared_ptr<librarianModel> model;
  // The reply is made from the prompt the model was sent, as a model would.
  agent::testing::Script reply = [&model](const Context&, Channel<provider::StreamEvent>& out) {
    std::string prompt;
    // The last recorded call is the one being answered, which relies on a call being recorded
    // before its script runs.
    const auto sent = model->calls();
    for (const auto& m : sent.back().Messages) {
      if (m.Role != "user") continue;
      prompt = m.Content;
      for (const auto& block : m.Contents) prompt += block.Text;
    }
    // 24 is the length of the opening tag (23) plus its newline, so the JSON starts right after
    // it. The closing tag is searched from the end of the prompt.
    const std::size_t open = prompt.find("<untrusted-index-input>\n") + 24;
    auto input = ParseJSON(prompt.substr(open, prompt.rfind("\n</untrusted-index-input>") - open));
    // The ids are looked up by label and path, because the indexer assigns them and the test
    // cannot know them beforehand.
    std::string retry, backoff, chunk;
    for (const auto& n : (*input)["nodes"]) {
      if (n["label"] == "Retry") retry = n["id"];
      if (n["label"] == "Backoff") backoff = n["id"];
    }
    for (const auto& c : (*input)["chunks"]) {
      if (c["path"] == "guide.md") chunk = c["id"];
    }
    ordered_json answer = {{"links",
                            {{{"fromNodeId", retry},
                              {"toNodeId", backoff},
                              {"chunkId", chunk},
                              {"startLine", 1},
                              {"endLine", 3}},
                             {{"fromNodeId", retry},
                              {"toNodeId", backoff},
                              {"chunkId", chunk},
                              {"startLine", 1},
                              {"endLine", 99}}}},
                           {"entities",
                            {{{"label", "Jitter window"},
                              {"kind", "Concept"},
                              {"chunkId", chunk},
                              {"startLine", 3},
                              {"endLine", 3}}}}};
    // Prose and a code fence surround the JSON, so the indexer has to find the object inside the
    // reply.
    out.Send(Text("Here you go:\n```json\n" + WriteJSON(answer) + "\n```"));
    out.Send(Done());
  };
  model = std::make_shared<librarianModel>(std::vector<agent::testing::Script>{reply});
  // Declared before the service that is given its address, so it is destroyed after it.
  config::Settings settings;
  auto made = NewKnowledgeBaseServiceWithProviderFactory(
      dir(), 5000, 2097152, 6000, &settings,
      [&](const config::Settings&, std::string_view,
          std::string_view model_id) -> Result<provider::factory::Created> {
        // Hands out the scripted model whatever the settings and provider name are. GetModel's
        // result is dereferenced, so the base must ask for "m1".
        return provider::factory::Created{model, *model->GetModel(model_id)};
      });
  ASSERT_TRUE(made);
  store::KnowledgeBaseSpec spec;
  spec.Name = "Guide";
  spec.RootDir = root_.path().string();
  spec.PreprocessProfile = "notes";
  spec.Enabled = true;
  spec.Provider = "scripted";
  spec.Model = "m1";
  // Set so that the empty tool list checked below is shown to hold under this mode as well.
  spec.Mode = "yolo";
  auto base = store::CreateKnowledgeBase(Context::Background(), dir(), spec);
  ASSERT_TRUE(base);
  auto plain = NewTestKnowledgeService(sessions_.path());
  // The graph without any model proposals. Comparing against it keeps the test independent of how
  // many nodes and edges the documents give by themselves.
  auto before = plain->buildGraph(Context::Background(), base->ID, "r", nullptr, {});
  ASSERT_TRUE(before);

  auto snapshot = (*made)->IndexDurable(Context::Background(), base->ID, "");
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  const auto calls = model->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].Tools.empty()) << "the Indexer reads untrusted text and gets no tools";
  EXPECT_NE(
      calls[0].SystemPrompt.find("You are the Indexer Agent for the knowledge base \"Guide\"."),
      std::string::npos);
  // The new entity must not bring an edge of its own, or this count would rise by two.
  EXPECT_EQ(snapshot->EdgeCount, static_cast<int>(before->snapshot.Edges.size()) + 1)
      << "one verified link; the out-of-range one is dropped";
  EXPECT_EQ(snapshot->NodeCount, static_cast<int>(before->snapshot.Nodes.size()) + 1)
      << "one candidate entity";
  auto runs = (*made)->IndexRuns(Context::Background(), base->ID, 5);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Status, "completed");
}

// Registered while the program's globals are initialized, before main, so the role is known when a
// child starts. Its arguments are the sessions folder, the base id and the root.
const bool kOpenLibrarianRole =
    testsupport::RegisterChildRole("open-librarian", [](const std::vector<std::string>& args) {
      store::KnowledgeBase base;
      base.ID = args.at(1);
      base.Spec.RootDir = args.at(2);
      // "ready" and the wait for the end of stdin form a starting gate: the parent releases the
      // children only after all of them have reached it.
      testsupport::ChildSay("ready");
      testsupport::ChildWaitForStdinEnd();
      auto opened = openKnowledgeLibrarianSession(args.at(0), base);
      if (!opened) {
        testsupport::ChildSay("error " + opened.error().message());
        return 2;
      }
      testsupport::ChildSay("opened " + (*opened)->GetHeader()->ID);
      return 0;
    });

// Two processes race to create one session and must both end up with it. Afterwards the same base
// is opened once more, then with a different root.
TEST_F(LibrarianTest, ConcurrentCreatorsEndWithOneSessionAndAMovedRootStartsAnother) {
  const std::string root = root_.path().string();
  std::vector<std::unique_ptr<testsupport::SelfChild>> children;
  for (int i = 0; i < 2; ++i) {
    auto child = testsupport::SelfChild::Start("open-librarian", {dir(), "kb_race", root});
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE((*child)->WaitForLine("ready")) << (*child)->Output();
    children.push_back(std::move(*child));
  }
  // Every child is waiting by now, so closing the inputs back to back lets them create the session
  // at nearly the same moment.
  for (auto& c : children) c->CloseStdin();
  // Worked out in the parent on its own; the children never pass an id to each other.
  const std::string id = KnowledgeLibrarianSessionID("kb_race", root);
  for (auto& c : children) {
    auto code = c->Wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << c->Output();
    EXPECT_NE(c->Output().find("opened " + id), std::string::npos) << c->Output();
  }
  store::KnowledgeBase base;
  base.ID = "kb_race";
  base.Spec.RootDir = root;
  auto same = openKnowledgeLibrarianSession(dir(), base);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)->GetHeader()->ID, id);
  // This directory is never created: opening the session depends on the root's text, not on its
  // presence on disk.
  base.Spec.RootDir = root + "/moved";
  auto moved = openKnowledgeLibrarianSession(dir(), base);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_NE((*moved)->GetHeader()->ID, id);
}

}  // namespace
}  // namespace quarn::agentruntime::knowledge
