// Cancelling, closing and deleting sessions and paging their transcripts through a real
// server record over real session databases.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "internal/acp/server/prompt_server_fixture.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/crypto.hpp"

namespace quarn::acp::server {
namespace {

// Drives a server through its JSON-RPC methods and checks both the answers and what remains in the
// session databases. The fixture supplies a scripted provider, a project directory and the
// collected notifications; the helpers here build on it to produce finished, forked and stored
// sessions. The tests cover cancelling before a prompt starts, closing and deleting a family of
// sessions, and paging or replaying a transcript. A last test skips the protocol and converts
// stored messages straight into updates. Forking needs a parent with a finished turn, so the tests
// that fork start from one.
class SessionCloseTest : public ServerFixture {
 protected:
  // A session with one finished turn, so it can be forked.
  std::string SessionWithTurn() {
    const std::string sid = NewSession();
    // The answer must be queued before the prompt is sent, since the prompt's turn consumes it.
    provider_.Enqueue(testsupport::Answer("hello"));
    auto r = Call("session/prompt",
                  {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}});
    EXPECT_EQ(r["result"]["stopReason"], "end_turn") << r.dump();
    // The prompt's answer alone is not enough: this waits for the event that reports the run as no
    // longer running.
    Until([](const ordered_json& m) {
      return m.value("method", "") == "_quarn/session_event" &&
             m["params"].value("event", "") == "run_status" &&
             m["params"].value("status", "") != "running";
    });
    return sid;
  }
  // Retries only while the parent reads as active, up to 100 times with 100 ms between tries, so
  // about ten seconds. Another error ends the loop at once and fails the expectation; the empty id
  // returned then lets the calling test go on.
  std::string Fork(const std::string& parent) {
    ordered_json r;
    // The run's status goes out before its lease is given back, so the parent can read as
    // active for a moment after the prompt ended.
    for (int i = 0; i < 100; ++i) {
      r = Call("session/fork", {{"sessionId", parent},
                                {"cwd", project().string()},
                                {"mcpServers", ordered_json::array()}});
      if (!r.contains("error") || r["error"].value("message", "") != "source session is active") {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.contains("result") ? r["result"]["sessionId"].get<std::string>() : "";
  }
  // Looks at the database and not at the open records, so a closed session still counts as stored.
  bool Stored(const std::string& id) {
    return quarn::session::OpenByIDExact(settings_->GetSessionDir(), id).has_value();
  }
  // A successful answer gives null, so comparing its code or message simply fails the expectation.
  ordered_json ErrorOf(const ordered_json& answer) {
    return answer.contains("error") ? answer["error"] : ordered_json();
  }
  // The user texts of a page, in order.
  static std::vector<std::string> Texts(const ordered_json& page) {
    std::vector<std::string> out;
    // An empty page carries null instead of an array and yields an empty list.
    if (!page["updates"].is_array()) return out;
    for (const auto& u : page["updates"]) out.push_back(u["content"]["text"]);
    return out;
  }
};

// Covers the three outcomes of a cancel request (bad id, unknown session, open session) and then
// the silence that notifications must get.
TEST_F(SessionCloseTest, CancelAndWithdrawAnswerAsTheyShould) {
  // Requests without a usable id are refused; notifications are never answered.
  EXPECT_EQ(ErrorOf(Call("session/cancel", {{"sessionId", "  "}}))["code"], -32602);
  EXPECT_EQ(ErrorOf(Call("session/cancel", {{"sessionId", "nope"}}))["message"], "unknown session");
  const std::string sid = NewSession();
  // No prompt is running here: an open session is enough for a success.
  EXPECT_TRUE(Call("session/cancel", {{"sessionId", sid}}).contains("result"));
  notes_.clear();
  // The params are a number and there is no id, so the handler finds no session and has no one to
  // answer.
  const std::string line = R"({"jsonrpc":"2.0","method":"session/cancel","params":7})";
  // The line is handed directly to the server, because Call would wait for an answer that must not
  // come.
  s_->handleLine(*rpc::decodeRequest(rpc::Line::Copy(line)));
  const std::string unknown =
      R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":"acp-999"}})";
  s_->handleLine(*rpc::decodeRequest(rpc::Line::Copy(unknown)));
  // Nothing was written for either: the next line is the answer to this call.
  EXPECT_TRUE(Call("session/cancel", {{"sessionId", sid}}).contains("result"));
  // The streamed front() is evaluated only when the expectation fails, so it is not reached on an
  // empty list.
  EXPECT_TRUE(notes_.empty()) << notes_.front().dump();
}

// Cancels a prompt twice while it is still queued, first through its session and then through its
// request id. In both cases it must end as cancelled without reaching the provider.
TEST_F(SessionCloseTest, AQueuedPromptStartsCancelled) {
  const std::string sid = NewSession();
  // Hold the session's lane, so the prompt waits in its queue.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  // The job takes the shared future by value and the promise by reference, so the promise has to
  // outlive the job's set_value call.
  s_->ops.dispatch(sid, [&holding, released] {
    holding.set_value();
    released.wait();
  });
  // Waiting until the job really runs guarantees that the prompt sent next lands behind it.
  holding.get_future().wait();
  // Sent without waiting for the answer, which cannot come while the lane is held.
  Send("session/prompt", {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "one"}}}}},
       "1");
  // The answer arrives although the lane is still blocked, which shows that cancelling does not
  // queue behind the session's work.
  EXPECT_TRUE(Call("session/cancel", {{"sessionId", sid}}).contains("result"));
  release.set_value();
  ordered_json answer = Await("1");
  EXPECT_EQ(answer["result"]["stopReason"], "cancelled") << answer.dump();
  // No answer was queued for the provider; an empty request list proves that the turn did not get
  // that far.
  EXPECT_TRUE(provider_.requests().empty());
  auto runs = session::ListSessionRuns(settings_->GetSessionDir(), sid, 10);
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->empty()) << "a prompt cancelled before it began stores nothing";

  // Withdrawn by its own id while queued, the same.
  std::promise<void> release2;
  std::shared_future<void> released2 = release2.get_future().share();
  std::promise<void> holding2;
  s_->ops.dispatch(sid, [&holding2, released2] {
    holding2.set_value();
    released2.wait();
  });
  holding2.get_future().wait();
  Send("session/prompt", {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "two"}}}}},
       "2");
  // The number 2 has to match the prompt's id after both are turned into text. The withdrawal has
  // an id of its own, but its handler writes no answer, so none is awaited.
  Send("$/cancel_request", {{"requestId", 2}}, "\"c\"");
  release2.set_value();
  EXPECT_EQ(Await("2")["result"]["stopReason"], "cancelled");
  EXPECT_TRUE(provider_.requests().empty());
}

// Uses a chain of three sessions, so the cascade has to follow more than the direct children.
TEST_F(SessionCloseTest, CloseTakesTheDescendantsAlong) {
  const std::string parent = SessionWithTurn();
  const std::string child = Fork(parent);
  const std::string grandchild = Fork(child);
  // Makes sure the fork is open beforehand; otherwise the null checks after the close would prove
  // nothing.
  ASSERT_NE(s_->sessionRuntime(grandchild), nullptr);
  ordered_json r = Call("session/close", {{"sessionId", parent}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  for (const auto& id : {parent, child, grandchild}) {
    EXPECT_EQ(s_->sessionRuntime(id), nullptr) << id;
    // Closing ends the runtime only, so each session must still be found in the database.
    EXPECT_TRUE(Stored(id)) << id;
  }
  // Closing what is not open succeeds and changes nothing.
  EXPECT_TRUE(Call("session/close", {{"sessionId", parent}}).contains("result"));
  EXPECT_EQ(ErrorOf(Call("session/close", {{"sessionId", ""}}))["message"], "invalid params");
}

// Two forks of one parent give a cascade of three, with one member reopened to block the delete.
TEST_F(SessionCloseTest, DeleteRemovesTheWholeCascadeOrNothing) {
  const std::string parent = SessionWithTurn();
  const std::string a = Fork(parent);
  const std::string b = Fork(parent);
  // An open child blocks the delete, and nothing is deleted.
  ASSERT_TRUE(Call("session/close", {{"sessionId", parent}}).contains("result"));
  // The close above took both forks along, so loading b leaves it as the only open session of the
  // family.
  ASSERT_TRUE(Call("session/load", {{"sessionId", b},
                                    {"cwd", project().string()},
                                    {"mcpServers", ordered_json::array()},
                                    {"historyLimit", 1}})
                  .contains("result"));
  // The refusal comes from the check that runs over the cascade before the first removal, which is
  // why the next line finds all three stored.
  EXPECT_EQ(ErrorOf(Call("session/delete", {{"sessionId", parent}}))["message"],
            "cannot delete an active session");
  for (const auto& id : {parent, a, b}) EXPECT_TRUE(Stored(id)) << id;

  ASSERT_TRUE(Call("session/close", {{"sessionId", b}}).contains("result"));
  // This call uses the prefixed method name and the others the plain one; both are expected to
  // behave alike.
  ordered_json r = Call("quarn/session/delete", {{"sessionId", parent}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  for (const auto& id : {parent, a, b}) EXPECT_FALSE(Stored(id)) << id;
  // Deleting what is gone succeeds.
  EXPECT_TRUE(Call("session/delete", {{"sessionId", parent}}).contains("result"));
}

// Pages through 130 messages from the newest to the oldest, then tries limits and cursors at and
// beyond their bounds, and last compares the paged ids with those of a full replay.
TEST_F(SessionCloseTest, TranscriptPagesBackwardsWithStableIds) {
  const std::string sid = NewSession();
  auto rec = s_->sessionRuntime(sid);
  std::vector<provider::Message> messages;
  for (int i = 0; i < 130; ++i)
    messages.push_back(provider::NewUserMessage("m" + std::to_string(i)));
  // Writing through the record's manager fills the log without running 130 turns.
  ASSERT_TRUE(rec->mgr->AppendMessages(messages));

  auto page = [&](const ordered_json& extra) {
    ordered_json params = {{"sessionId", sid}};
    // An argument of {} arrives as null and not as an empty object, and update would throw on
    // null.
    if (extra.is_object()) params.update(extra);
    ordered_json r = Call("quarn/session/history", params);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r["result"];
  };
  // The upper bound is excluded: range(90, 130) is m90 to m129, which makes 40 texts.
  auto range = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("m" + std::to_string(i));
    return out;
  };
  ordered_json p = page({});
  EXPECT_EQ(Texts(p), range(90, 130));
  // Kept to check that later calls and the replay give the same ids.
  const ordered_json first_ids = p["updates"];
  // Each page ends where the previous one began. With 40 messages a page, 130 leaves 90, 50 and
  // 10, so the fourth page is short and carries no further cursor.
  for (auto [from, to] : std::vector<std::pair<int, int>>{{50, 90}, {10, 50}, {0, 10}}) {
    ASSERT_TRUE(p.contains("nextCursor")) << from;
    p = page({{"cursor", p["nextCursor"]}});
    EXPECT_EQ(Texts(p), range(from, to));
  }
  EXPECT_FALSE(p.contains("nextCursor"));

  // A limit above the maximum is cut to 100, while a negative one falls back to the default of 40.
  EXPECT_EQ(page({{"limit", 500}})["updates"].size(), 100u);
  EXPECT_EQ(page({{"limit", -3}})["updates"].size(), 40u);
  // Position 0 is a valid cursor with nothing before it, so the page is empty and not an error.
  ordered_json empty = page({{"cursor", encodeTranscriptCursor(0)}});
  EXPECT_TRUE(empty["updates"].is_null());
  EXPECT_FALSE(empty.contains("nextCursor"));
  EXPECT_EQ(page({})["updates"], first_ids);  // ids come from the log, not from the call

  // The cases are text that is no cursor, a position one past the 130 messages, a different
  // version prefix and a negative position.
  for (const std::string& bad :
       {std::string("x"), encodeTranscriptCursor(131), Base64RawURLEncode("acp-history-v2:3"),
        Base64RawURLEncode("acp-history-v1:-1")}) {
    ordered_json r = Call("quarn/session/history", {{"sessionId", sid}, {"cursor", bad}});
    EXPECT_EQ(ErrorOf(r)["code"], -32602) << bad;
    EXPECT_EQ(ErrorOf(r)["message"], "invalid history cursor") << bad;
  }
  EXPECT_EQ(ErrorOf(Call("quarn/session/history", {{"sessionId", "nope"}}))["message"],
            "unknown session");

  // Loading without a positive limit replays every message before the answer.
  notes_.clear();
  ordered_json loaded = Call("session/load", {{"sessionId", sid},
                                              {"cwd", project().string()},
                                              {"mcpServers", ordered_json::array()},
                                              {"historyLimit", 0}});
  ASSERT_TRUE(loaded.contains("result")) << loaded.dump();
  EXPECT_FALSE(loaded["result"].contains("history"));
  std::vector<std::string> replayed;
  for (const auto& n : notes_) {
    if (n.value("method", "") == "session/update") {
      const auto& u = n["params"]["update"];
      // Other session updates may be among the notifications, so only the user's messages are
      // counted.
      if (u.value("sessionUpdate", "") == "user_message_chunk") {
        replayed.push_back(u["content"]["text"]);
        // The newest page starts at m90, the 91st message replayed. When 91 texts are collected
        // the index is 91 - 91 = 0, and the last message gives 130 - 91 = 39.
        if (replayed.size() > 90) {
          EXPECT_EQ(u["messageId"], first_ids[replayed.size() - 91]["messageId"]);
        }
      }
    }
  }
  EXPECT_EQ(replayed, range(0, 130));
  // With a positive limit the newest messages come back inside the result, here the last 20 of
  // 130.
  ordered_json limited = Call("session/load", {{"sessionId", sid},
                                               {"cwd", project().string()},
                                               {"mcpServers", ordered_json::array()},
                                               {"historyLimit", 20}});
  EXPECT_EQ(Texts(limited["result"]["history"]), range(110, 130));
}

// Calls the conversion directly, first for an assistant message with several blocks, then for a
// tool result, and finally for user messages without an entry id.
TEST(TranscriptReplay, MessagesBecomeTheUpdatesOfALiveTurn) {
  server s(-1, -1);
  provider::Message assistant;
  assistant.Role = "assistant";
  // The blocks below produce the four expected updates, so this plain text must not add a fifth.
  assistant.Content = "not replayed";
  assistant.Contents.push_back({.Type = "thinking", .Thinking = "hmm"});
  assistant.Contents.push_back({.Type = "text", .Text = "a"});
  assistant.Contents.push_back({.Type = "text", .Text = "a"});
  provider::ToolCallBlock call{.ID = "c1", .Name = "read", .Arguments = R"({"path":"/w/x.txt"})"};
  assistant.Contents.push_back({.Type = "toolCall", .ToolCall = call});
  auto updates = s.messageUpdates("s1", "e7", assistant);
  ASSERT_EQ(updates.size(), 4u);
  EXPECT_EQ(updates[0]["sessionUpdate"], "agent_thought_chunk");
  // The id is built from the entry id and the block's index, here e7 and 0, which is what keeps
  // the two equal texts apart.
  EXPECT_EQ(updates[0]["messageId"], replayMessageID("s1", "thought", "e7:0"));
  // Two equal texts of one message still get ids of their own.
  EXPECT_NE(updates[1]["messageId"], updates[2]["messageId"]);
  EXPECT_EQ(updates[3]["sessionUpdate"], "tool_call");
  EXPECT_EQ(updates[3]["kind"], "read");
  EXPECT_EQ(updates[3]["rawInput"]["path"], "/w/x.txt");
  // The result message has no arguments to build a title from, so the call's title is saved for
  // comparison.
  const std::string title = updates[3]["title"];

  provider::Message result;
  result.Role = "toolResult";
  result.ToolCallID = "c1";
  result.ToolName = "read";
  result.IsError = true;
  auto end = s.messageUpdates("s1", "", result);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["status"], "failed");
  // A failed result without content still reports its status, and its content is null.
  EXPECT_TRUE(end[0]["content"].is_null());
  EXPECT_EQ(end[0]["title"], title);  // remembered from the call

  // Without an entry id the text is the key: equal texts share an id.
  const auto u1 = s.messageUpdates("s1", "", provider::NewUserMessage("same"));
  const auto u2 = s.messageUpdates("s1", "", provider::NewUserMessage("same"));
  EXPECT_EQ(u1[0]["messageId"], u2[0]["messageId"]);
  EXPECT_TRUE(std::string(u1[0]["messageId"]).starts_with("acp_replay_user_"));
  // Sixteen characters follow the prefix, which is itself sixteen long, so the whole id has 32.
  EXPECT_EQ(std::string(u1[0]["messageId"]).size(), std::string("acp_replay_user_").size() + 16);
}

}  // namespace
}  // namespace quarn::acp::server
