/*
 * Checks the exact texts that mailbox items turn into, and how the queue and its wake-up signal
 * behave together. The second test runs on one thread and depends on its order, since each step
 * uses up or leaves behind state that the next one relies on.
 */
#include "internal/agent/mailbox.hpp"

#include <gtest/gtest.h>

namespace quarn::agent {
namespace {

// Builds a completion notice: Kind stays empty, so formatMemberItem takes the completion branch.
MemberCompletion Notice(std::string status, std::string payload) {
  MemberCompletion item;
  item.MemberID = "reviewer";
  item.DisplayName = "Rita";
  item.Status = std::move(status);
  item.Payload = std::move(payload);
  return item;
}

TEST(TeamMailboxTest, ItemsEnterTheLeadsConversationAsInjectedBlocks) {
  MemberCompletion question;
  question.Kind = "question";
  question.MemberID = "agent-2";
  question.Status = "question";
  question.Payload = "Which branch?";
  question.QuestionID = "q-1";
  // At this point there is no display name and there are no options, so the member line has no
  // brackets and the options line is absent.
  EXPECT_EQ(formatMemberItem(question),
            "[MEMBER_QUESTION] 系统注入的成员提问上下文（非用户输入）。成员正在等待你的回答。\n"
            "member: agent-2\nquestion_id: q-1\nquestion:\nWhich branch?\n"
            "下一步：用 subagent_answer(handle:\"agent-2\", question_id:\"q-1\", answer:\"…\") "
            "回答；成员会继续执行。");
  question.Options = {"main", "dev"};
  question.DisplayName = "Rita";
  EXPECT_NE(formatMemberItem(question).find("member: agent-2（Rita）\n"), std::string::npos);
  EXPECT_NE(formatMemberItem(question).find("\noptions: main | dev\n"), std::string::npos);

  // One character over the 3000 limit for errors but under the 3500 limit for other statuses, so
  // the same payload is cut in the first case and whole in the second.
  std::string long_payload(3001, 'x');
  std::string failed = formatMemberItem(Notice("error", long_payload));
  EXPECT_EQ(failed, "[MEMBER_COMPLETION] 系统注入的成员状态上下文（非用户输入）。\n"
                    "member: reviewer（Rita）\nstatus: error\npayload:\n" +
                        std::string(3000, 'x') +
                        "…[truncated]\n下一步：如仍需该成员，用 subagent_spawn(member:\"reviewer\", "
                        "task:…) 重新派发任务。");
  EXPECT_EQ(formatMemberItem(Notice("done", long_payload)).find("truncated"), std::string::npos);

  std::string wide;
  // The character takes three bytes in UTF-8, so this is 10500 bytes but exactly 3500 code points.
  // A byte-based limit would cut it.
  for (int i = 0; i < 3500; ++i) wide += "字";
  EXPECT_EQ(truncateCodePoints(wide, 3500), wide) << "cut by code points, not bytes";
  EXPECT_EQ(truncateCodePoints(wide + "字", 3500), wide + "…[truncated]");
}

TEST(TeamMailboxTest, OneWakeUpPerBurstAndDrainTakesEverything) {
  TeamMailbox box;
  EXPECT_FALSE(box.RunningChildren());
  box.Enqueue(Notice("done", "a"));
  box.Enqueue(Notice("error", "b"));
  // The signal was stored by Enqueue before the wait began, so this returns at once despite the 60
  // seconds.
  auto woke = box.WaitForActivity(Context::Background(), std::chrono::seconds(60));
  ASSERT_TRUE(woke);
  EXPECT_FALSE(*woke) << "woken, not timed out";
  EXPECT_EQ(box.PendingSummary().size(), 2u) << "the summary leaves items queued";
  std::vector<provider::Message> drained = box.DrainSteering();
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_NE(drained[0].Content.find("payload:\na"), std::string::npos);
  EXPECT_NE(drained[1].Content.find("status: error"), std::string::npos);
  EXPECT_FALSE(box.HasPending());

  // Two items were enqueued but the slot held one signal, which the first wait took, so this wait
  // has to run out.
  auto timed = box.WaitForActivity(Context::Background(), std::chrono::milliseconds(1));
  ASSERT_TRUE(timed);
  EXPECT_TRUE(*timed) << "the burst's wake-up was used up";

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // No signal is pending, so the ended context is what stops the wait, and it is reported as an
  // error, not as a timeout.
  auto canceled = box.WaitForActivity(ctx, std::chrono::seconds(60));
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "wait for member activity: context canceled");
  // The null check comes before the context is looked at, so the canceled ctx does not change the
  // message.
  EXPECT_EQ(WaitForMemberActivity(nullptr, ctx, std::chrono::seconds(1)).error().message(),
            "member mailbox is not initialized");
}

}  // namespace
}  // namespace quarn::agent
