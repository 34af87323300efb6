// The endpoint over a real sessions database and a scripted provider on a loopback socket.
#include "internal/serve/openaiapi/completions/endpoint.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/agentruntime/execution/admission.hpp"
#include "internal/db/timings.hpp"
#include "internal/serve/openaiapi/completions/completions_test_env.hpp"
#include "internal/session/manager.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/sqlite_full_disk.hpp"

namespace quarn::serve::openaiapi::completions {
namespace {

using namespace std::chrono_literals;
using testing::ChatEndpointTest;

// The smallest body the endpoint accepts: it names no model, does not ask for a stream and carries
// no history. Tests can therefore put down any refusal or extra text to something other than this
// body.
const std::string kHello = R"({"messages":[{"role":"user","content":"hello"}]})";

// The rows share one provider and one database, so the two checks at the end cover all of them
// together: a single refused body that reached the model or stored a run would fail the test.
TEST_F(ChatEndpointTest, RefusesBadRequestsWithoutStoringARun) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;  // a prefix of the error message
    std::string method = "POST";
  };
  // Key names match whatever their case, role values do not: X_BACKGROUND is recognised as
  // x_background, while the role "User" does not count as a user message. The two background rows
  // also fix an order: combined with streaming the request is a 400, alone it is a 501.
  const Case cases[] = {
      {"method", kHello, 405, "method not allowed", "GET"},
      {"not JSON", "{", 400, "invalid JSON at line 1, column 2: "},
      {"not an object", "[1]", 400, "invalid JSON: "},
      {"extension key", R"({"x_trace":1,"messages":[{"role":"user","content":"a"}]})", 400,
       "unsupported extension field \"x_trace\""},
      {"wrong type", R"({"messages":"a"})", 400, "invalid JSON: "},
      {"bad content", R"({"messages":[{"role":"user","content":42}]})", 400,
       "invalid JSON: field \"messages\": element 0: content must be a string or content array"},
      {"no messages", "{}", 400, "messages array is required and must not be empty"},
      {"empty messages", R"({"messages":[]})", 400,
       "messages array is required and must not be empty"},
      {"unknown model", R"({"model":"nope","messages":[{"role":"user","content":"a"}]})", 400,
       "model \"nope\" not found — available: m1, m2"},
      {"blank user", R"({"messages":[{"role":"user","content":"   "}]})", 400,
       "no user message found"},
      {"capitalised role", R"({"messages":[{"role":"User","content":"a"}]})", 400,
       "no user message found"},
      {"remote image",
       R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://h/x.png"}}]}]})",
       400, "image_url must be a data:image URL"},
      {"background stream",
       R"({"X_BACKGROUND":true,"stream":true,"messages":[{"role":"user","content":"a"}]})", 400,
       "x_background is only supported for non-streaming chat completions"},
      {"background", R"({"x_background":true,"messages":[{"role":"user","content":"a"}]})", 501,
       "x_background requires an available Responses background runtime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Post(c.body, {}, c.method);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    auto doc = ParseJSON(rec.body());
    ASSERT_TRUE(doc) << rec.body();
    std::string message = (*doc)["error"].value("message", "");
    // rfind with position 0 can match only at the start, so the result is 0 exactly when the
    // message begins with the expected text. The decoder's own wording after that prefix stays
    // free to change.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    if (c.status == 501) {
      EXPECT_EQ((*doc)["error"].value("type", ""), "capability_error");
    }
  }
  // A cut body fails to decode rather than being refused as too large.
  std::string huge = R"({"messages":[{"role":"user","content":")" +
                     std::string(kMaxChatCompletionBody, 'a') + R"("}]})";
  auto rec = Post(huge);
  EXPECT_EQ(rec.code(), 400);
  const std::string cut = ParseJSON(rec.body()).value_or(ordered_json())["error"].value("message", "");
  EXPECT_TRUE(cut.starts_with("invalid JSON at line 1, column ")) << cut;
  EXPECT_EQ(provider.request_count(), 0u);
  EXPECT_TRUE(runs().empty());
}

TEST_F(ChatEndpointTest, SingleAnswerIsADurableRun) {
  // The order of the two queued replies is the script of the run: the first model call asks for
  // the tool, the second, made with the tool's result, gives the text.
  provider.Enqueue("POST", "/v1/chat/completions",
                   testsupport::CallTool("read", {{"path", "a.txt"}}));
  provider.Enqueue("POST", "/v1/chat/completions", testsupport::Answer("it says alpha"));
  server([](config::Config& c) { c.toolVisibility.mode = "content"; });
  // "Messages" is capitalised on purpose, since the key must be found whatever its case. The model
  // is named so that the checks below can follow m2 from the request to the stored run and the
  // provider call.
  auto rec = Post(R"({"model":"m2","Messages":[{"role":"system","content":"be brief"},
                     {"role":"user","content":"what is in a.txt?"}],"temperature":0})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto doc = ParseJSON(rec.body());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["object"], "chat.completion");
  EXPECT_EQ((*doc)["model"], "m2");
  const auto& choice = (*doc)["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "stop");
  EXPECT_EQ(choice["message"]["role"], "assistant");
  // In content mode a single answer carries the tool line inside the message itself, set off from
  // the model's text by a blank line.
  EXPECT_EQ(choice["message"]["content"], "🔧 read: a.txt ✅\n\nit says alpha");
  EXPECT_EQ((*doc)["usage"]["total_tokens"], 30);

  auto stored = runs();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Status, "completed");
  EXPECT_EQ(stored[0].Model, "m2");
  EXPECT_EQ(stored[0].ID.rfind("run_", 0), 0u);
  EXPECT_EQ(stored[0].IntentID.rfind("intent_", 0), 0u);
  // The user message is logged under an entry ID built from the run's ID, which is what ties the
  // stored run to its place in the conversation.
  auto state = defaultSession()->Manager->GetReplayState();
  EXPECT_NE(std::find(state.EntryIDs.begin(), state.EntryIDs.end(), "run-user-" + stored[0].ID),
            state.EntryIDs.end());
  auto types = runEventTypes();
  EXPECT_NE(std::find(types.begin(), types.end(), "started"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "finished"), types.end());

  // The model asked for is the one called, without the sampling value set to 0.
  auto reqs = provider.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto sent = ParseJSON(reqs[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["model"], "m2");
  EXPECT_FALSE(sent->contains("temperature"));
  // This phrase is in neither the posted body nor the provider script, so finding it shows that
  // the server added it to the prompt.
  EXPECT_NE(reqs[0].body.find("Client Instructions"), std::string::npos);

  // The session log is the conversation: the next request sees both earlier turns.
  provider.Enqueue("POST", "/v1/chat/completions", testsupport::Answer("again"));
  // kHello mentions no file, so the earlier question can reach the third provider call only
  // through the session log.
  ASSERT_EQ(Post(kHello).code(), 200);
  auto again = provider.requests();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_NE(again[2].body.find("what is in a.txt?"), std::string::npos);
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(ChatEndpointTest, StreamShowsToolLinesAndEndsWithDone) {
  provider.Enqueue("POST", "/v1/chat/completions",
                   testsupport::CallTool("read", {{"path", "a.txt"}}));
  provider.Enqueue("POST", "/v1/chat/completions", testsupport::Answer("alpha it is"));
  auto rec = Post(R"({"stream":true,"messages":[{"role":"user","content":"read a.txt"}]})");
  ASSERT_EQ(rec.code(), 200);
  const std::string& body = rec.body();
  EXPECT_EQ(body.rfind("data: {", 0), 0u);
  // A role delta that never came would also fail here: find then returns npos, the largest size_t,
  // which is less than nothing.
  EXPECT_LT(body.find(R"("delta":{"role":"assistant"},"finish_reason":null)"),
            body.find("⏳ read: a.txt"));
  // The newlines are searched for as backslash and n because the text travels inside a JSON
  // string. Real newlines appear only between frames.
  size_t running = body.find("⏳ read: a.txt\\n\\n");
  size_t done_block = body.find("🔧 read: a.txt ✅\\n\\n");
  size_t text = body.find("alpha it is");
  // These stop the test before the order checks, where npos would compare as a very late position
  // and could let an absent piece pass.
  ASSERT_NE(running, std::string::npos) << body;
  ASSERT_NE(done_block, std::string::npos) << body;
  ASSERT_NE(text, std::string::npos) << body;
  EXPECT_LT(running, done_block);
  EXPECT_LT(done_block, text);
  // The finish reason and the usage arrive in the same frame, so a client need not look for a
  // separate usage frame.
  EXPECT_NE(body.find(R"("finish_reason":"stop"}],"usage":{"prompt_tokens":24)"), std::string::npos)
      << body;
  // The marker is 12 characters plus two newlines, 14 in all, so this also proves that nothing
  // follows it.
  EXPECT_EQ(body.substr(body.size() - 14), "data: [DONE]\n\n");
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].Status, "completed");
}

TEST_F(ChatEndpointTest, FailedRunEndsTheStreamWithOneErrorFrame) {
  // On sets a standing reply, unlike the queued ones, so the streamed and the single request both
  // meet the same failure.
  provider.On("POST", "/v1/chat/completions",
              testsupport::Json(400, R"({"error":{"message":"model exploded"}})"));
  auto streamed = Post(R"({"stream":true,"messages":[{"role":"user","content":"a"}]})");
  const std::string& body = streamed.body();
  EXPECT_EQ(body.find("[DONE]"), std::string::npos) << body;
  size_t err = body.find("data: {\"error\":{\"message\":");
  ASSERT_NE(err, std::string::npos) << body;
  // The match starts at "data: {", seven characters before the key, so err + 10 already lies
  // inside the first "error" and a further hit must be a second one.
  EXPECT_EQ(body.find("\"error\"", err + 10), std::string::npos) << "one error frame only";
  EXPECT_EQ(body.substr(body.size() - 2), "\n\n");

  // Without a stream the status line is still open when the run fails, so the failure shows as a
  // 500 rather than as a frame in the body.
  auto single = Post(kHello);
  EXPECT_EQ(single.code(), 500) << single.body();
  auto stored = runs();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& run : stored) EXPECT_EQ(run.Status, "failed");
}

TEST_F(ChatEndpointTest, BusySessionAndFullRunSlotsAreRefusedAtOnce) {
  provider.On("POST", "/v1/chat/completions", testsupport::Stall());
  // Two run slots matter here: the first request takes one, so the second is turned away because
  // of the session and not for want of a slot.
  server([](config::Config& c) { c.requestTimeoutSeconds = 3; }, 2);
  auto first = std::async(std::launch::async, [&] { return Post(kHello); });
  // Once the provider has been asked, the first run is under way and holds the session. Posting
  // earlier would race with its admission.
  ASSERT_TRUE(provider.WaitForRequests(1, 30s));
  auto start = std::chrono::steady_clock::now();
  auto second = Post(kHello);
  // Two seconds leaves room for a slow machine yet stays under the three-second run limit, so a
  // request that queued behind the stalled run would be likely to show.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(second.code(), 409) << second.body();
  EXPECT_NE(second.body().find("session_run_active"), std::string::npos) << second.body();

  // The configured time limit ends the stalled run: answered, and stored as timed out.
  auto answered = first.get();
  EXPECT_EQ(answered.code(), 409) << answered.body();
  EXPECT_NE(answered.body().find("request_canceled"), std::string::npos) << answered.body();
  auto stored = runs();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Status, "timed_out");

  // Another operation holds the session: refused at once, not queued.
  auto session = defaultSession();
  // The test gives the lock back only after Post returns, so a handler that waited for it would
  // hang here instead of answering.
  session->Lock();
  auto reserved = Post(kHello);
  session->Unlock();
  EXPECT_EQ(reserved.code(), 409) << reserved.body();
  EXPECT_NE(reserved.body().find("The session is reserved for another operation."),
            std::string::npos)
      << reserved.body();

  // Every slot held elsewhere: 429 before anything is accepted.
  auto [release_a, ok_a] = server().acquireRunSlot();
  auto [release_b, ok_b] = server().acquireRunSlot();
  ASSERT_TRUE(ok_a && ok_b);
  auto full = Post(kHello);
  EXPECT_EQ(full.code(), 429) << full.body();
  EXPECT_NE(full.body().find("maximum concurrent requests reached"), std::string::npos);
  release_a();
  release_b();
  // Still the one stalled run: none of the three refusals left a row behind.
  EXPECT_EQ(runs().size(), 1u);
}

// A database with no room left: the completion says so, with 507, whether its folder's session
// is still to be made or is stored already, and no model is asked.
TEST_F(ChatEndpointTest, AFullDatabaseIsTheReasonGiven) {
  // SQLite binds a connection to its VFS when it opens, so the hook is set before this test looks
  // up a session or sends a request.
  db::testhooks::SetVfs(quarn::testsupport::FullDiskVfsName());
  // A failed ASSERT returns from the test early, and the destructor still runs then. Otherwise the
  // full disk and the test VFS would carry over into later tests in the same process.
  struct restore {
    ~restore() {
      quarn::testsupport::SetDiskFull(false);
      db::testhooks::SetVfs("");
    }
  } restore;
  // The row without a session has to come first, because the rows share one database and the later
  // ones create the session.
  struct Case {
    const char* name;
    bool stored;  // the folder's session made while there was room
    std::string body;
  } cases[] = {
      {"no session yet", false, kHello},
      {"a stored session", true, kHello},
      {"a stored session, streamed", true,
       R"({"stream":true,"messages":[{"role":"user","content":"hello"}]})"},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      ASSERT_TRUE(defaultSession()) << c.name;
    }
    // The disk is full only while the request runs; making the next row's session needs room
    // again.
    quarn::testsupport::SetDiskFull(true);
    auto rec = Post(c.body);
    quarn::testsupport::SetDiskFull(false);
    // The streamed row expects the same status and JSON body, so the storage error has to surface
    // before the first frame commits the response to a stream.
    EXPECT_EQ(rec.code(), 507) << c.name << ": " << rec.body();
    auto doc = ParseJSON(rec.body());
    ASSERT_TRUE(doc) << c.name << ": " << rec.body();
    EXPECT_EQ((*doc)["error"]["message"], "database or disk is full") << c.name;
    EXPECT_EQ((*doc)["error"]["code"], "storage_full") << c.name;
  }
  EXPECT_TRUE(provider.requests().empty());
  EXPECT_TRUE(runs().empty());
}

// Floods the session's broker so that the answer's subscription is dropped before the run
// publishes anything.
ChatCompletionHooks DropSubscription(Server& s, APISessionPtr session) {
  ChatCompletionHooks hooks;
  // The session pointer is captured by value but the server by reference, so the server must
  // outlive the returned hooks.
  hooks.onSubscribed = [&s, session](broker::Subscription& sub) {
    // The bound allows one event more than the buffer holds: with a buffer of 4, i runs from 0 to
    // 4 and five events go out. The loop ends sooner once the subscription reports that it was
    // dropped.
    for (size_t i = 0; i <= broker::kSubscriberBuffer && !sub.Resynced(); ++i) {
      s.getEventBroker()->PublishWithResync({session->ID, "noise", "noise", "noise", 0, nullptr});
    }
  };
  return hooks;
}

TEST_F(ChatEndpointTest, DroppedSubscriptionNeverShortensTheAnswerSilently) {
  server([](config::Config& c) { c.toolVisibility.mode = "content"; });
  auto session = defaultSession();
  provider.Enqueue("POST", "/v1/chat/completions",
                   testsupport::CallTool("read", {{"path", "a.txt"}}));
  provider.Enqueue("POST", "/v1/chat/completions", testsupport::Answer("the whole text"));
  // The single answer must still hold both the tool line and the full text, though its
  // subscription was lost before the run began to publish.
  auto single = Post(kHello, DropSubscription(server(), session));
  ASSERT_EQ(single.code(), 200) << single.body();
  auto doc = ParseJSON(single.body());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["choices"][0]["message"]["content"], "🔧 read: a.txt ✅\n\nthe whole text");

  provider.Enqueue("POST", "/v1/chat/completions", testsupport::Answer("lost in the stream"));
  auto streamed = Post(R"({"stream":true,"messages":[{"role":"user","content":"b"}]})",
                       DropSubscription(server(), session));
  // Frames already sent cannot be mended, so the stream ends with an error that names the session
  // where the whole answer can be read, and without the marker of a normal end.
  EXPECT_NE(streamed.body().find("the answer stream fell behind; read the full answer in session " +
                                 session->ID),
            std::string::npos)
      << streamed.body();
  EXPECT_EQ(streamed.body().find("[DONE]"), std::string::npos);
  auto stored = runs();
  ASSERT_EQ(stored.size(), 2u);
  // Losing the subscription affects only the delivery: both runs still finish and are stored as
  // completed.
  for (const auto& run : stored) EXPECT_EQ(run.Status, "completed");
}

TEST_F(ChatEndpointTest, HistorySeedsOnlyAnEmptySession) {
  provider.On("POST", "/v1/chat/completions", testsupport::Answer("ok"));
  const std::string body = R"({"messages":[{"role":"user","content":"earlier question"},
      {"role":"assistant","content":"earlier answer"},{"role":"user","content":"now"}]})";
  // The same body goes out twice, so any difference between the two provider calls comes from the
  // state of the session.
  ASSERT_EQ(Post(body).code(), 200);
  ASSERT_EQ(Post(body).code(), 200);
  auto reqs = provider.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(reqs[0].body, "earlier question"), 1u);
  // The second request's history comes from the session log only, which the seed never
  // entered.
  EXPECT_EQ(count(reqs[1].body, "earlier question"), 0u);
  // The quotes make this match the whole JSON string only. One hit is the first turn, read back
  // from the log, and the other is the new message.
  EXPECT_EQ(count(reqs[1].body, "\"now\""), 2u);
}

// A connection that notes, when the stream's last frame goes out, whether a new request could
// take the session's admission lease at that moment.
class EndWatchingWriter final : public httpserver::ResponseWriter {
 public:
  // Records the frames and lets the test act in the middle of a send. The writer and the handler
  // share it through a shared_ptr, so what was sent stays readable after the handler has let go.
  struct watchStream final : httpserver::Stream {
    std::function<void(const std::string&)> onSend;
    std::string sent;
    Context done;
    bool Send(std::string data) override {
      // The callback runs before the frame is recorded and before Send returns, so the handler
      // cannot go on to free anything while the test is looking.
      onSend(data);
      sent += data;
      return true;
    }
    void Close() override {}
    const Context& Done() const override { return done; }
    void OnData(std::function<void(std::string_view)>) override {}
  };
  explicit EndWatchingWriter(std::function<void(const std::string&)> on_send) {
    stream_->onSend = std::move(on_send);
  }
  void SetHeader(std::string_view, std::string) override {}
  void AddHeader(std::string_view, std::string) override {}
  std::string GetHeader(std::string_view) const override { return ""; }
  void WriteHeader(int status) override {
    // The first status wins, as on a real connection; 0 means that none has been written yet.
    if (status_ == 0) status_ = status;
  }
  // A plain response lands in the same buffer as the frames, so the failure message shows it if
  // the handler never starts a stream.
  void Write(std::string_view data) override { stream_->sent += data; }
  int Status() const override { return status_; }
  std::shared_ptr<httpserver::Stream> TakeOver() override { return stream_; }
  const std::string& sent() const { return stream_->sent; }

 private:
  int status_ = 0;
  std::shared_ptr<watchStream> stream_ = std::make_shared<watchStream>();
};

TEST_F(ChatEndpointTest, AStreamEndsOnlyOnceTheSessionIsFreeAgain) {
  provider.On("POST", "/v1/chat/completions", testsupport::Answer("fine"));
  auto session = defaultSession();
  // Both kinds of ending are tried, as success and failure close the stream with different frames.
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "error frame" : "[DONE]");
    if (failed) {
      provider.On("POST", "/v1/chat/completions",
                  testsupport::Json(400, R"({"error":{"message":"nope"}})"));
    }
    int ends = 0;
    bool free_at_end = false;
    EndWatchingWriter w([&](const std::string& data) {
      if (data.find("[DONE]") == std::string::npos && data.find("\"error\"") == std::string::npos) {
        return;
      }
      ++ends;
      // Asks for the lease just as a client could that sends its next request on seeing the last
      // frame. Were the session freed only after that frame, this would fail and such a client
      // would get a 409.
      auto lease = agentruntime::execution::AcquireExecutionAdmission(Context::Background(),
                                                                      sessions.path(), session->ID);
      free_at_end = lease.has_value();
    });
    httpserver::Request r;
    r.method = "POST";
    r.target = r.path = "/v1/chat/completions";
    r.body = R"({"stream":true,"messages":[{"role":"user","content":"go"}]})";
    // Called directly because the test needs its own writer. The checks follow at once, so the
    // last frame must have gone out by the time the handler returns.
    handleChatCompletions(server(), w, r);
    // Exactly one ending also means that free_at_end was set once and not overwritten by a later
    // frame.
    EXPECT_EQ(ends, 1) << w.sent();
    EXPECT_TRUE(free_at_end) << "the client saw the end while the session was still held";
  }
}

}  // namespace
}  // namespace quarn::serve::openaiapi::completions
