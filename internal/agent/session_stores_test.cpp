// The agent over a stored session: its recoveries and compactions land in the session log
// and survive reopening, and the factory gives stored sessions their Responses archive.
#include "internal/agent/session_stores.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.hpp"
#include "internal/agent/agent_adapter.hpp"
#include "internal/agent/agent_test_support.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/response_runs.hpp"
#include "internal/session/session_test_env.hpp"

namespace quarn::agent {
namespace {

using namespace testing;
using session::testenv::SessionDir;
using ::testing::HasSubstr;

// Binding this reference at namespace scope makes Env() run during static initialization, before
// the test bodies. The tests don't read the name itself.
const auto& kEnv = session::testenv::Env();

// The text goes into Content and the picture into Contents, so the text can outlive the image
// block. The first test relies on that split: once the image is refused, Contents is empty and
// "see this" is still in Content.
provider::Message ImageMessage(std::string text) {
  provider::Message m;
  m.Role = "user";
  m.Content = std::move(text);
  m.Contents = {provider::ContentBlock{
      .Type = "image", .Image = provider::ImageContent{.Data = "AAAA", .MimeType = "image/png"}}};
  return m;
}

// The agent writes through log_, while the tests read the same store through manager_ or through a
// second Manager opened by Reopened().
class StoredSessionTest : public ::testing::Test {
 protected:
  StoredSessionTest()
      : registry_(tools::NewRegistry(work_.path().string(), sandbox::NewNoneSandbox())),
        manager_(session::Manager::New(work_.path().string(), dir_.path())),
        log_(NewManagerSessionLog(manager_)) {}

  // Provider, Mode and Session are overwritten whatever `cfg` holds. Model is filled in only when
  // it is null, so a test can pass its own small context window; the default is 128000.
  std::shared_ptr<Agent> Build(std::vector<Script> scripts, AgentLoopConfig cfg = {}) {
    scripted_ = std::make_shared<ScriptedProvider>(std::move(scripts));
    cfg.Provider = scripted_;
    cfg.Mode = "yolo";
    cfg.Session = log_;
    if (!cfg.Model) {
      cfg.Model = std::make_shared<provider::Model>();
      cfg.Model->ID = "test-model";
      cfg.Model->ContextWindow = 128000;
    }
    auto agent = Agent::NewWithLoopConfig(registry_, std::move(cfg));
    // With a zero delay, a recovery that retries the stream doesn't make the test wait.
    agent->SetStreamRecoveryRetryDelay([](int64_t) { return std::chrono::milliseconds(0); });
    return agent;
  }

  // The stored conversation, as a later process sees it.
  session::ReplayState Reopened() const {
    // Opening by ID gives a Manager of its own, so the replay comes from storage and not from what
    // manager_ holds in memory. Something must have been appended first, because the header is
    // dereferenced unchecked and a session has none before its first write. A failed open is
    // recorded as a test failure and gives an empty state.
    auto reopened = session::OpenByIDExact(dir_.path(), manager_->GetHeader()->ID);
    EXPECT_TRUE(reopened) << reopened.error().message();
    return reopened ? (*reopened)->GetReplayState() : session::ReplayState{};
  }

  // Declaration order matters here: the initializers of registry_ and manager_ read the paths of
  // work_ and dir_, and log_ takes manager_. Destruction runs in reverse, so the members that use
  // the directories are destroyed before them.
  SessionDir dir_;
  testsupport::TempDir work_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<session::Manager> manager_;
  std::shared_ptr<ManagerSessionLog> log_;
  std::shared_ptr<ScriptedProvider> scripted_;
};

// One session goes through two kinds of rewriting, an override of a refused image and then a
// forced compaction. After each, the stored replay is compared with what the agent did.
TEST_F(StoredSessionTest, RefusedImagesAndCompactionsAreKeptInTheLog) {
  auto ids =
      log_->AppendMessages({ImageMessage("see this"), AssistantText("a picture"),
                            provider::NewUserMessage("what else?"), AssistantText("nothing")});
  ASSERT_TRUE(ids) << ids.error().message();
  AgentLoopConfig cfg;
  cfg.CompactionSettings.enabled = true;
  cfg.CompactionSettings.keepRecentTokens = 1;
  // The scripts follow the order of the requests: the provider refuses the image, the repeated
  // question gets "ok", and the last text becomes the summary that CompactForced asks for further
  // down.
  auto agent =
      Build({Answer({StreamEvent{.Type = StreamEventType::kError,
                                 .Error = Error("API error 400: input image data may contain "
                                                "inappropriate content")}}),
             Answer({Text("ok"), Done()}), Answer({Text("## Goal\nlook at pictures"), Done()})},
            cfg);
  // The entry IDs are loaded along with the messages because overrides and compactions refer to
  // stored entries by ID. Without them the agent could not name the entry it replaces.
  auto [messages, entry_ids] = log_->GetReplayState();
  EXPECT_EQ(entry_ids, *ids);
  agent->LoadHistoryState(messages, entry_ids);

  auto events = Drain(agent->Run(Context::Background(), "and now?"));
  ASSERT_EQ(Find(events, EventType::kRunFinished)->Status, "success");
  // A successful run is not taken as proof that the log was written, so the status messages are
  // searched for a failed write as well.
  for (const auto& s : OfType(events, EventType::kStatusMessage)) {
    EXPECT_THAT(s.StatusMessage, ::testing::Not(HasSubstr("failed to persist")));
  }
  // The override replaces the stored message for every later replay.
  session::ReplayState stored = Reopened();
  ASSERT_EQ(stored.Messages.size(), 6u);  // four, the new question and the answer
  // The override keeps the ID and the place of the entry it replaces, so it adds no message to the
  // count: 4 loaded + 1 question + 1 answer = 6.
  EXPECT_EQ(stored.EntryIDs[0], (*ids)[0]);
  EXPECT_TRUE(stored.Messages[0].Contents.empty());
  EXPECT_THAT(stored.Messages[0].Content, HasSubstr("see this\n\n[image unavailable] 1 image(s)"));
  EXPECT_EQ(Joined(stored.Messages[5]), "ok");

  ASSERT_TRUE(agent->CompactForced(Context::Background(), nullptr));
  auto latest = manager_->GetLatestCompaction();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Summary, "## Goal\nlook at pictures");
  EXPECT_EQ(latest->SummaryVersion, 1);
  // The log and the Manager return different types for a compaction, and both must describe the
  // same stored record.
  EXPECT_EQ(log_->GetLatestCompaction()->id, latest->ID);

  // The agent's compacted history and the stored replay agree.
  std::vector<provider::Message> history = agent->GetMessages();
  // The earlier snapshot was taken before the compaction, so the session has to be opened again.
  stored = Reopened();
  ASSERT_EQ(stored.Messages.size(), history.size());
  EXPECT_TRUE(stored.Messages[0].SystemInjected);
  EXPECT_EQ(stored.Messages[0].Content, "## Goal\nlook at pictures");
  for (size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(Joined(stored.Messages[i]), Joined(history[i])) << i;
  }
  // Index 0 is the summary, so the first kept entry is at index 1. The size check must come first,
  // or that index could be out of range.
  ASSERT_GE(history.size(), 2u) << "something after the summary was kept";
  EXPECT_EQ(latest->FirstKeptEntry, stored.EntryIDs[1]);
}

// When the summary request itself fails, the run must still go on by dropping old messages, and
// that drop must be stored as a compaction so that a reopened session doesn't bring them back.
TEST_F(StoredSessionTest, TruncationAfterAFailedSummaryIsRecordedAsACompaction) {
  AgentLoopConfig cfg;
  cfg.CompactionSettings.enabled = true;
  cfg.Model = std::make_shared<provider::Model>();
  cfg.Model->ID = "small";
  cfg.Model->ContextWindow = 4000;
  auto agent = Build(
      {Answer({StreamEvent{.Type = StreamEventType::kError, .Error = Error("summary refused")}}),
       Answer({Text("fits now"), Done()})},
      cfg);
  std::string big;
  // The loop builds 12,390 characters: 1500 times the five of "word" and the space, plus 4,890
  // digits. Two such messages are loaded into a model with a window of 4000.
  for (int i = 0; i < 1500; ++i) big += "word" + std::to_string(i) + " ";
  auto ids = log_->AppendMessages({provider::NewUserMessage(big), AssistantText(big),
                                   provider::NewUserMessage("short question"),
                                   AssistantText("short answer")});
  ASSERT_TRUE(ids);
  auto [messages, entry_ids] = log_->GetReplayState();
  agent->LoadHistoryState(messages, entry_ids);

  auto events = Drain(agent->Run(Context::Background(), "next"));
  ASSERT_EQ(Find(events, EventType::kRunFinished)->Status, "success");
  auto latest = manager_->GetLatestCompaction();
  ASSERT_TRUE(latest);
  // The two big messages are ids[0] and ids[1]. Dropping both makes ids[2], the short question,
  // the first kept entry, which matches the count of 2 in the summary text.
  EXPECT_EQ(latest->FirstKeptEntry, (*ids)[2]);
  EXPECT_THAT(latest->Summary, HasSubstr("so 2 older messages were dropped without a summary"));
  session::ReplayState stored = Reopened();
  ASSERT_GE(stored.Messages.size(), 3u);
  EXPECT_THAT(stored.Messages[0].Content, HasSubstr("[Context recovery]"));
  EXPECT_EQ(Joined(stored.Messages[1]), "short question");
}

// A Responses provider that archives every answer as response "resp_<n>".
class ArchivingProvider : public provider::Provider, public provider::ResponseStateModeProvider {
 public:
  std::string API() const override { return "openai-responses"; }
  std::string Name() const override { return "archiving"; }
  provider::ModelPtr GetModel(std::string_view) const override { return nullptr; }
  std::vector<provider::ModelPtr> Models() const override { return {}; }
  std::string ResponseStateMode() const override { return "previous_response_id"; }
  // Both events are sent before the channel is returned, so nobody is reading yet and the
  // channel's capacity has to hold them.
  provider::StreamChannel Chat(const Context&, const provider::ChatParams& params) override {
    auto ch = MakeChannel<StreamEvent>(provider::kStreamChannelCapacity);
    // The ID is taken before the call is recorded, so the first call gives "resp_1" and the second
    // "resp_2".
    const std::string id = "resp_" + std::to_string(calls.size() + 1);
    calls.push_back(params);
    ch->Send(Text("answer " + id));
    ch->Send(Done("stop"));
    // The archive is handed over before Close, so it has been delivered by the time a reader sees
    // the end of the stream.
    if (params.ResponseOptions && params.ResponseOptions->ResponseArchive) {
      provider::ResponseArchive archive;
      archive.ResponseID = id;
      archive.Status = "completed";
      archive.StateMode = "previous_response_id";
      archive.Items = {{"msg_" + id, "message", "completed", 0,
                        R"({"id":"msg_)" + id + R"(","role":"assistant","type":"message"})"}};
      params.ResponseOptions->ResponseArchive(archive);
    }
    ch->Close();
    return ch;
  }
  std::vector<provider::ChatParams> calls;  // read after the runs ended
};

TEST(StoredSessionFactoryTest, AgentsOfStoredSessionsContinueFromTheStoredResponse) {
  SessionDir dir;
  testsupport::TempDir work;
  auto settings = std::make_shared<config::Settings>();
  settings->sessionDir = dir.path();
  auto provider = std::make_shared<ArchivingProvider>();
  AgentFactoryOptions fo;
  fo.NewSession = NewManagerSessionFactory();
  auto model = std::make_shared<provider::Model>();
  model->ID = "m";
  auto factory = NewAgentFactoryWithOptions(provider, model, settings, nullptr, "", "", fo);
  AgentOptions o;
  o.WorkDir = work.path().string();
  auto agent = factory->Create(o);
  AgentLoopConfig cfg = InnerAgent(agent.get())->LoopConfig();
  std::shared_ptr<session::Manager> manager = SessionManagerOf(cfg.Session);
  ASSERT_NE(manager, nullptr);
  EXPECT_FALSE(manager->IsSubAgent());
  EXPECT_FALSE(manager->GetHeader()) << "nothing is created before the first write";

  // The runs must follow one another, since the second continues from the response that the first
  // one archived. Drain finishes the first before the second starts.
  Drain(InnerAgent(agent.get())->Run(Context::Background(), "hello"));
  Drain(InnerAgent(agent.get())->Run(Context::Background(), "again"));
  ASSERT_EQ(provider->calls.size(), 2u);
  ASSERT_TRUE(provider->calls[1].ResponseOptions);
  EXPECT_EQ(provider->calls[1].ResponseOptions->PreviousResponseID, "resp_1");
  ASSERT_TRUE(manager->GetHeader());
  auto lineage = session::GetResponseSessionState(dir.path(), manager->GetHeader()->ID);
  ASSERT_TRUE(lineage) << lineage.error().message();
  ASSERT_TRUE(*lineage);
  // The second request continued from "resp_1", and its own answer then became the stored
  // continuation point. Two runs bring the version to 2.
  EXPECT_EQ((*lineage)->PreviousResponseID, "resp_2");
  EXPECT_EQ((*lineage)->Version, 2);

  // A child of the factory gets a sub-agent's session.
  AgentOptions child;
  child.WorkDir = work.path().string();
  // ParentID is what sets this agent apart from the first one, whose options left it unset and
  // whose session was not a sub-agent's.
  child.ParentID = "lead";
  auto built = factory->Create(child);
  auto child_manager = SessionManagerOf(InnerAgent(built.get())->LoopConfig().Session);
  ASSERT_NE(child_manager, nullptr);
  EXPECT_TRUE(child_manager->IsSubAgent());
}

}  // namespace
}  // namespace quarn::agent
