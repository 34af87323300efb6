/*
 * Drives the replay of pending background replies against a scripted dispatcher and a stored
 * wechat session. The fixture writes transcript messages and run events straight into the session,
 * marks runs as pending through their "finished" event, and collects what a reconciliation would
 * send. All steps of one test share that session, so a run closed by an earlier step must stay
 * silent in later ones. The tests cover paging, text assembly, a missing reply and the race
 * between the two ways of sending; a separate table checks which sources count as channels.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/provider/message_ops.hpp"
#include "internal/serve/channels/channels_test_support.hpp"
#include "internal/serve/channels/managers.hpp"
#include "internal/session/manager.hpp"

namespace quarn::serve::channels {
namespace {

class ReconcileTest : public testing::ScriptedDispatcherTest {
 protected:
  // Resolves the chat through the dispatcher, so the manager and session id used by the helpers
  // are those of a real channel session.
  void SetUp() override {
    d_ = make(DefaultConfig());
    ASSERT_TRUE(d_);
    auto s = d_->resolveSession("wechat", "wx1");
    ASSERT_TRUE(s) << s.error().message();
    s_ = *s;
  }

  // Pushes later messages further down the transcript; more than 500 are needed to move a reply
  // off the first page.
  void fill(int count) {
    std::vector<provider::Message> filler;
    for (int i = 0; i < count; ++i)
      filler.push_back(provider::NewUserMessage("m" + std::to_string(i)));
    auto ids = s_->Manager->AppendMessages(filler);
    ASSERT_TRUE(ids) << ids.error().message();
  }

  // Forces the assistant role and returns the entry id that pendingRun needs. It uses EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  std::string reply(provider::Message message) {
    message.Role = "assistant";
    auto id = s_->Manager->AppendMessage(message);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  // Saves one run event directly, without a run. Only a "finished" event gets the status
  // "completed"; the source is a parameter so that tests can write events the replay must ignore.
  void event(const std::string& run_id, const std::string& type, const std::string& source,
             const ordered_json& data) {
    quarn::session::SessionRunEvent e;
    e.SessionID = s_->SessionID;
    e.RunID = run_id;
    e.EventType = type;
    e.Source = source;
    e.Status = type == "finished" ? "completed" : "running";
    e.Data = WriteJSON(data);
    auto saved = quarn::session::SaveSessionRunEvent(sessionDir(), e);
    ASSERT_TRUE(saved) << saved.Written.error().message();
  }

  // These two data fields are what makes the replay see the run as pending and know which
  // transcript entry holds its answer.
  void pendingRun(const std::string& run_id, const std::string& entry) {
    event(run_id, "finished", "wechat",
          {{"channelDeliveryPending", true}, {"assistantEntryId", entry}});
  }

  // Sends into a local list, so the result is exactly what this one call put into the chat, in
  // order.
  std::vector<std::string> reconcile() {
    std::vector<std::string> sent;
    d_->reconcileCompletedBackgroundRun(s_, [&](const std::string& text) { sent.push_back(text); });
    return sent;
  }

  std::shared_ptr<Dispatcher> d_;
  std::shared_ptr<ChannelSession> s_;
};

// 600 fillers put the answer at message 601, on the second page of 500, so a search that stopped
// after one page would send nothing.
TEST_F(ReconcileTest, ReplaysProgressAndReplyOnceEvenFarDownALongTranscript) {
  fill(600);
  provider::Message answer;
  answer.Content = "  all done  ";
  std::string entry = reply(answer);
  event("run-1", "tool_progress", "wechat",
        {{"tool", "bash"}, {"status", "done"}, {"summary", "ok"}});
  event("run-1", "tool_progress", "wechat",
        {{"tool", "read"}, {"status", "done"}, {"summary", "(empty result)"}});
  // This source is not a channel, so its line must not appear in the chat.
  event("run-1", "tool_progress", "web", {{"tool", "grep"}, {"status", "done"}});
  // Tool and status are both blank after trimming, so this event yields no line at all.
  event("run-1", "tool_progress", "wechat", {{"tool", " "}, {"status", ""}});
  pendingRun("run-1", entry);

  EXPECT_EQ(reconcile(),
            (std::vector<std::string>{"Tool bash done: ok", "Tool read done", "all done"}));
  auto closed = events(s_->SessionID, "channel_delivery_reconciled");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].RunID, "run-1");
  EXPECT_EQ(closed[0].Source, "channel");
  EXPECT_EQ(closed[0].Status, "delivered");
  // Data that does not parse becomes a JSON null here, which fails the comparison instead of
  // dereferencing an empty result.
  EXPECT_EQ(ParseJSON(closed[0].Data).value_or(nullptr),
            (ordered_json{{"reason", "dispatcher_restart"}}));

  EXPECT_TRUE(reconcile().empty()) << "a reconciled run is not replayed again";
}

// Both runs live in one session. The second reconciliation returns a single text because
// "run-blocks" was closed by the first.
TEST_F(ReconcileTest, ReplyTextComesFromBlocksAndAttachments) {
  provider::Message blocks;
  blocks.Contents = {provider::ContentBlock{.Type = "text", .Text = "a"},
                     provider::ContentBlock{.Type = "thinking", .Text = "hidden"},
                     provider::ContentBlock{.Type = "text", .Text = "b"}};
  pendingRun("run-blocks", reply(blocks));
  EXPECT_EQ(reconcile(), std::vector<std::string>{"ab"});

  provider::Message files;
  provider::Attachment report;
  report.Kind = "file";
  report.Name = "report.pdf";
  report.ProviderRef = "file-123";
  files.Attachments = {report};
  pendingRun("run-files", reply(files));
  std::vector<std::string> sent = reconcile();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], FormatAttachmentSummary(files.Attachments));
  EXPECT_FALSE(sent[0].empty());
}

// Without the reply the progress line is held back as well, and no delivery record may be written,
// since that would close the run for good.
TEST_F(ReconcileTest, MissingReplyEntryStaysPendingAndSendsNothing) {
  fill(3);
  pendingRun("run-lost", "no-such-entry");
  event("run-lost", "tool_progress", "wechat", {{"tool", "bash"}, {"status", "done"}});
  EXPECT_TRUE(reconcile().empty());
  EXPECT_TRUE(events(s_->SessionID, "channel_delivery_reconciled").empty());
}

// A background run's answer and the next message's reconciliation of it: whichever comes
// first sends it, the other sends nothing; an answer the platform refused stays pending.
TEST_F(ReconcileTest, AnswerReachesTheChatOnceWhicheverWaySendsItFirst) {
  // The three lists hold the texts expected from each route: the platform function, the progress
  // callback and the replay.
  struct Case {
    const char* name;
    bool reconcileFirst;
    bool platformFails;
    bool platformDelivers;  // the message has a DeliverFunc
    std::vector<std::string> delivered, progressed, reconciled;
  } cases[] = {
      {"run sends, message after", false, false, true, {"answer"}, {}, {}},
      {"run sends through progress", false, false, false, {}, {"answer"}, {}},
      {"platform refuses", false, true, true, {}, {}, {"answer"}},
      {"message first", true, false, true, {}, {}, {"answer"}},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbered from 1 in table order; the final check of the reasons relies on these ids.
    const std::string run_id = "run-" + std::to_string(++number);
    provider::Message answer;
    answer.Content = "answer";
    pendingRun(run_id, reply(answer));
    std::vector<std::string> delivered, progressed, reconciled;
    // Stays empty when the case has no platform function, which makes the callback fall back to
    // progress.
    std::function<Status(const std::string&)> platform;
    if (c.platformDelivers) {
      platform = [&](const std::string& text) -> Status {
        if (c.platformFails) return Fail("send failed");
        delivered.push_back(text);
        return Ok();
      };
    }
    auto deliver = d_->backgroundAnswerDelivery(
        s_->SessionID, run_id, platform,
        [&](const std::string& text) { progressed.push_back(text); });
    ASSERT_TRUE(deliver);
    // In the "message first" case this replay sends and records the answer, so the callback below
    // finds the record and sends nothing.
    if (c.reconcileFirst) reconciled = reconcile();
    deliver("answer");
    // Runs in each case: it must add the answer only after a refused delivery and nothing once
    // either way has recorded it.
    for (const auto& text : reconcile()) reconciled.push_back(text);
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(progressed, c.progressed);
    EXPECT_EQ(reconciled, c.reconciled);
    EXPECT_TRUE(reconcile().empty()) << "never a second time";
  }
  // Every run is closed once, by whichever way sent it.
  std::map<std::string, std::string> reasons;
  for (const auto& e : events(s_->SessionID, "channel_delivery_reconciled")) {
    // emplace reports false for a run id already present, so a run closed twice fails here.
    EXPECT_TRUE(reasons.emplace(e.RunID, ParseJSON(e.Data).value_or(nullptr).value("reason", ""))
                    .second)
        << e.RunID;
  }
  // Runs 1 and 2 were closed by the callback, 3 after the platform refused and 4 because the
  // message came first.
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"run-1", "delivered"},
                                                         {"run-2", "delivered"},
                                                         {"run-3", "dispatcher_restart"},
                                                         {"run-4", "dispatcher_restart"}}));
}

TEST(ChannelRunSourceTest, ChatSourcesAreRecognisedWhateverTheirCase) {
  struct Case {
    std::string source;
    bool channel;
  };
  // "wechat-bot" shows that platform names must match in full, whereas "channel:" is matched as a
  // prefix.
  for (const auto& c : std::vector<Case>{{" WeChat ", true},
                                         {"feishu", true},
                                         {"channel:matrix", true},
                                         {"Channel:x", true},
                                         {"web", false},
                                         {"", false},
                                         {"wechat-bot", false}}) {
    EXPECT_EQ(isChannelRunSource(c.source), c.channel) << "'" << c.source << "'";
  }
}

}  // namespace
}  // namespace quarn::serve::channels
