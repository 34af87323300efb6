/*
 * Runs an agent against scripted providers and checks how a run recovers from failures or ends.
 * Most tests build an agent with the fixture, start a turn with Run, drain its events, and then
 * compare three records: the requests the provider received, the events sent, and what the session
 * log or response store kept. Answers are consumed in order, so the number of requests shows
 * whether a turn was sent again. Scripts marked "never" must stay unused. Retry delays are set to
 * zero, so the recoveries do not slow the tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "internal/agent/agent.hpp"
#include "internal/agent/agent_test_support.hpp"
#include "internal/agent/text.hpp"
#include "internal/provider/memory_response_store.hpp"
#include "internal/util/sprintf.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::agent {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One answer of the fake Responses provider: sees the request, fills the stream.
using Respond = std::function<void(const provider::ChatParams&, Channel<StreamEvent>&)>;

// A provider of the Responses API whose answers are scripted. Chat answers at once on the
// caller's thread; the archive callback runs before the stream closes, as on a real stream.
class FakeResponsesProvider : public provider::Provider,
                              public provider::ResponseStateModeProvider,
                              public provider::ResponseStateFallbackProvider,
                              public provider::ResponseStateFailureClassifier {
 public:
  FakeResponsesProvider(std::string mode, std::vector<Respond> answers)
      : mode_(std::move(mode)), answers_(answers.begin(), answers.end()) {}
  std::string API() const override { return api_; }
  std::string Name() const override { return "fake"; }
  // No model is looked up here; the agents get theirs from the loop configuration.
  provider::ModelPtr GetModel(std::string_view) const override { return nullptr; }
  std::vector<provider::ModelPtr> Models() const override { return {}; }
  std::string ResponseStateMode() const override { return mode_; }
  // The text of the error alone decides the class: a message that mentions previous_response_id is
  // "expired", and anything else, including no error, is "request_failed".
  std::string ResponseStateFailureClass(const std::optional<Error>& err) const override {
    if (err && Contains(err->message(), "previous_response_id")) return "expired";
    return "request_failed";
  }
  // Tied to the class above, so only an expired id lets the agent fall back to a replay.
  bool ResponseStateFallbackError(const std::optional<Error>& err) const override {
    return ResponseStateFailureClass(err) == "expired";
  }
  provider::StreamChannel Chat(const Context&, const provider::ChatParams& params) override {
    // The answer is written before the caller gets the channel and can read from it, so the
    // capacity has to hold a whole scripted answer.
    auto ch = MakeChannel<StreamEvent>(provider::kStreamChannelCapacity);
    // Recorded before the answer runs, so rejected requests count as well.
    calls.push_back(params);
    if (answers_.empty()) {
      // A request beyond the script ends in an ordinary stream error, so a surplus call shows up
      // in the assertions instead of reading an empty queue.
      ch->Send(StreamEvent{.Type = StreamEventType::kError, .Error = Error("no answer left")});
    } else {
      Respond answer = std::move(answers_.front());
      answers_.pop_front();
      answer(params, *ch);
    }
    ch->Close();
    return ch;
  }

  // Public so that a test can turn the same fake into a provider of another API between runs.
  std::string api_ = "openai-responses";
  std::vector<provider::ChatParams> calls;  // read after the run ended

 private:
  std::string mode_;
  std::deque<Respond> answers_;
};

// A completed response: text, done, then the archive of one message item.
Respond Completed(std::string id, std::string text) {
  // Captures copies, because the answer runs long after this function has returned.
  return [id, text](const provider::ChatParams& p, Channel<StreamEvent>& out) {
    out.Send(Text(text));
    out.Send(Done("stop"));
    // A request without response options has no callback to archive to; the text and the stop
    // reason have been sent by then.
    if (!p.ResponseOptions || !p.ResponseOptions->ResponseArchive) return;
    provider::ResponseArchive archive;
    archive.ResponseID = id;
    archive.Status = "completed";
    archive.StateMode = "previous_response_id";
    // The item id derives from the response id, so "resp_1" yields "msg_resp_1". Tests look for
    // that id to prove that a replay used the stored item.
    archive.Items = {{"msg_" + id, "message", "completed", 0,
                      R"({"content":[{"text":")" + text + R"(","type":"output_text"}],"id":"msg_)" +
                          id + R"(","role":"assistant","type":"message"})"}};
    p.ResponseOptions->ResponseArchive(archive);
  };
}

// Sends the given events first, then the error; with none given, the attempt fails without any
// output.
Respond Failing(std::string error, std::vector<StreamEvent> before = {}) {
  return [error, before](const provider::ChatParams&, Channel<StreamEvent>& out) {
    for (const auto& ev : before) out.Send(ev);
    StreamEvent ev{.Type = StreamEventType::kError, .Error = Error(error)};
    ev.StopReason = "error";
    out.Send(ev);
  };
}

// The session log with the records the recoveries keep.
class RecoveringSessionLog : public MemorySessionLog, public sessionRecoveryLog {
 public:
  // Keeps the arguments for the assertions and reports success with a fixed id.
  Result<std::string> AppendCompaction(const std::string& summary, const std::string& first_kept,
                                       int64_t tokens_before) override {
    compactions.push_back({summary, first_kept, tokens_before});
    return std::string("compaction-1");
  }
  // The third argument is ignored; the recovery under test passes an empty string there.
  Result<std::string> AppendContentOverride(const std::string& target, const std::string& reason,
                                            const std::string&,
                                            const provider::Message& message) override {
    overrides.push_back({target, reason, message});
    return std::string("override-1");
  }
  // Has nothing to replay: these tests hand earlier messages to the agent through
  // LoadHistoryState.
  std::pair<std::vector<provider::Message>, std::vector<std::string>> GetReplayState()
      const override {
    return {};
  }
  struct Compaction {
    std::string summary, first_kept;
    int64_t tokens_before;
  };
  struct Override {
    std::string target, reason;
    provider::Message message;
  };
  std::vector<Compaction> compactions;
  std::vector<Override> overrides;
};

// Holds the tool registry over a temporary directory and builds agents whose retries do not wait.
// A test may build several agents in turn, all sharing the registry.
class RecoveryTest : public ::testing::Test {
 protected:
  RecoveryTest()
      : registry_(tools::NewRegistry(dir_.path().string(), sandbox::NewNoneSandbox())) {}

  std::shared_ptr<Agent> Build(std::shared_ptr<provider::Provider> p, AgentLoopConfig cfg = {}) {
    cfg.Provider = std::move(p);
    cfg.Mode = "yolo";
    // A test that needs a small window brings its own model; the default of 128000 keeps short
    // prompts far from any overflow.
    if (!cfg.Model) {
      cfg.Model = std::make_shared<provider::Model>();
      cfg.Model->ID = "test-model";
      cfg.Model->ContextWindow = 128000;
    }
    auto agent = Agent::NewWithLoopConfig(registry_, std::move(cfg));
    // A delay of zero makes waitForStreamRecoveryRetry return at once.
    agent->SetStreamRecoveryRetryDelay([](int64_t) { return std::chrono::milliseconds(0); });
    return agent;
  }
  std::shared_ptr<Agent> BuildScripted(std::vector<Script> scripts, AgentLoopConfig cfg = {}) {
    // Replaced by each call, so scripted_->calls() belongs to the agent built last.
    scripted_ = std::make_shared<ScriptedProvider>(std::move(scripts));
    return Build(scripted_, std::move(cfg));
  }

  // Declared before the registry because members are initialised in this order and the registry's
  // constructor argument reads the path.
  testsupport::TempDir dir_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<ScriptedProvider> scripted_;
};

// Checks the helpers directly, without an agent: stop reasons, quoted suffixes, delays and the
// removal of images.
TEST(RecoveryTexts, TruncationReasonsSuffixesAndDelays) {
  // Case, outer spaces and hyphens in place of underscores make no difference, but a space between
  // the words does, as "max tokens" below shows.
  for (auto r : {"length", " MAX_TOKENS ", "max-tokens", "token_limit", "max_output_tokens"}) {
    EXPECT_TRUE(isOutputTruncationReason(r)) << r;
  }
  for (auto r : {"max tokens", "stop", "", "tool_calls"}) EXPECT_FALSE(isOutputTruncationReason(r)) << r;

  // The input has five code points, the invalid byte counting as one, so the last three are b, the
  // replacement character and c. The literal is split because a hex escape would otherwise take in
  // the c.
  EXPECT_EQ(lastCodePoints("añb\xff" "c", 3), "b\xEF\xBF\xBD" "c");
  EXPECT_EQ(lastCodePoints("short", 1200), "short");
  // Of the 5000 characters only the last 1200, all of them y, may appear between the tags.
  std::string long_text = std::string(3800, 'x') + std::string(1200, 'y');
  std::string prompt = Joined(buildOutputRecoveryMessage(long_text));
  EXPECT_THAT(prompt, HasSubstr("<previous_response_suffix>\n" + std::string(1200, 'y') +
                                "\n</previous_response_suffix>"));
  EXPECT_TRUE(buildOutputRecoveryMessage("x").SystemInjected);
  // Without partial text the word must not occur at all, so neither the tags nor the instruction
  // about them was added.
  EXPECT_EQ(Joined(buildStreamRecoveryMessage("")).find("suffix"), std::string::npos);

  // The delay doubles from 1000 ms and stops at 30000: attempt 6 would reach 32000 without the
  // cap. Attempt 0 is treated as attempt 1.
  const std::pair<int64_t, int64_t> delays[] = {{0, 1000}, {1, 1000}, {2, 2000}, {3, 4000},
                                                {5, 16000}, {6, 30000}, {9, 30000}};
  for (auto [attempt, ms] : delays) EXPECT_EQ(streamRecoveryRetryDelay(attempt).count(), ms) << attempt;

  provider::Message m;
  m.Contents = {provider::ContentBlock{.Type = "text", .Text = "look"},
                provider::ContentBlock{.Type = "image", .Image = provider::ImageContent{.Data = "AAAA"}}};
  // The blanks around the detail check that it is trimmed before it goes into the parentheses.
  auto [stripped, n] = stripImagesFromMessage(" unsafe ", m);
  EXPECT_EQ(n, 1);
  // The text block survives; the notice is in Content and adds no block.
  ASSERT_EQ(stripped.Contents.size(), 1u);
  EXPECT_THAT(stripped.Content, ::testing::StartsWith("[image unavailable] 1 image(s) could not be sent to "
                                           "the model: the provider's content filter rejected it "
                                           "(unsafe)."));
}

// Three runs share one agent and one store. The first sets the lineage, the second has its
// previous id rejected and is replayed within the same run, and the third continues from the
// replayed response.
TEST_F(RecoveryTest, LineageAdvancesAndARejectedPreviousResponseFallsBackToReplay) {
  auto store = std::make_shared<provider::MemoryResponseStore>();
  auto session = std::make_shared<RecoveringSessionLog>();
  auto fake = std::make_shared<FakeResponsesProvider>(
      "previous_response_id",
      std::vector<Respond>{
          Completed("resp_1", "hi there"),
          Failing("API error 400: previous_response_id resp_1 not found"),
          Completed("resp_2", "hello again"),
          Completed("resp_3", "third"),
      });
  AgentLoopConfig cfg;
  cfg.Session = session;
  cfg.ResponseStorage = store;
  auto agent = Build(fake, cfg);

  Drain(agent->Run(Context::Background(), "hello"));
  ASSERT_EQ(fake->calls.size(), 1u);
  ASSERT_TRUE(fake->calls[0].ResponseOptions);
  EXPECT_EQ(fake->calls[0].ResponseOptions->PreviousResponseID, "");  // first turn
  // The store files the lineage under the id of the session log.
  auto lineage = store->Lineage("session-1");
  ASSERT_TRUE(lineage);
  // One archived response makes version 1; the version is compared again later to see which
  // requests moved it.
  EXPECT_EQ(lineage->Version, 1);
  EXPECT_EQ(lineage->PreviousResponseID, "resp_1");

  auto events = Drain(agent->Run(Context::Background(), "again"));
  // The second run adds two requests, the rejected one and its replay.
  ASSERT_EQ(fake->calls.size(), 3u);
  EXPECT_EQ(fake->calls[1].ResponseOptions->PreviousResponseID, "resp_1");
  // The repeat replays the stored turn natively, without the rejected id.
  const auto& replay = *fake->calls[2].ResponseOptions;
  // Sending the rejected id again would only fail the same way, so the replay must leave it empty.
  EXPECT_EQ(replay.PreviousResponseID, "");
  ASSERT_FALSE(replay.ReplayItems.empty());
  // The assistant's item comes from the archive of the first response and keeps its own id.
  EXPECT_THAT(replay.ReplayItems, ::testing::Contains(HasSubstr(R"("id":"msg_resp_1")")));
  // The user's message is replayed as a full input item, compared here as exact JSON text.
  EXPECT_THAT(replay.ReplayItems,
              ::testing::Contains(R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hello"}]})"));
  auto retries = OfType(events, EventType::kRetry);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].RetryReason, "response_state");
  // Several status messages may be sent; it is enough that one of them carries the failure class.
  bool class_shown = false;
  for (const auto& s : OfType(events, EventType::kStatusMessage)) {
    class_shown = class_shown || s.ResponseStateFailureClass == "expired";
  }
  EXPECT_TRUE(class_shown);
  // The rejection stays internal to the run, which still ends well.
  EXPECT_EQ(Find(events, EventType::kRunFinished)->Status, "success");

  // The failed attempt is on record; the replayed response moved the lineage on, so the
  // rejected id is not sent again.
  bool failure_recorded = false;
  for (const auto& t : store->Turns()) {
    failure_recorded = failure_recorded || (t.Status == "failed" && t.IncompleteReason == "expired" &&
                                            t.PreviousResponseID == "resp_1");
  }
  EXPECT_TRUE(failure_recorded);
  lineage = store->Lineage("session-1");
  // The version rose by one over two requests, so the failed attempt left the lineage alone.
  EXPECT_EQ(lineage->Version, 2);
  EXPECT_EQ(lineage->PreviousResponseID, "resp_2");

  Drain(agent->Run(Context::Background(), "third"));
  ASSERT_EQ(fake->calls.size(), 4u);
  // The third turn goes back to sending an id and needs no replay.
  EXPECT_EQ(fake->calls[3].ResponseOptions->PreviousResponseID, "resp_2");
  EXPECT_EQ(store->Lineage("session-1")->Version, 3);
}

// Each half leaves out one of the two conditions: first the session, then the Responses API.
TEST_F(RecoveryTest, ResponsesOptionsOnlyForAResponsesProviderWithASession) {
  auto fake = std::make_shared<FakeResponsesProvider>("replay", std::vector<Respond>{
      Completed("r1", "a"), Completed("r2", "b")});
  auto without_session = Build(fake);
  Drain(without_session->Run(Context::Background(), "x"));
  EXPECT_FALSE(fake->calls.at(0).ResponseOptions);

  // The fake is reused, so its recorded calls go on and the second agent's request is at index 1.
  fake->api_ = "openai-chat";
  AgentLoopConfig cfg;
  cfg.Session = std::make_shared<RecoveringSessionLog>();
  auto other_api = Build(fake, cfg);
  Drain(other_api->Run(Context::Background(), "y"));
  EXPECT_FALSE(fake->calls.at(1).ResponseOptions);
}

// Covers tryRetryStreamTimeout: each attempt times out with no text or thinking, so the request is
// repeated until the bound is reached.
TEST_F(RecoveryTest, StreamTimeoutsBeforeOutputEndAfterFiveAttempts) {
  std::vector<Script> scripts;
  // Seven answers are more than the bound allows, so the run stops because of the limit and not
  // because the script is used up.
  for (int i = 0; i < 7; ++i) {
    scripts.push_back(Answer({StreamEvent{.Type = StreamEventType::kError,
                                          .Error = Error("stream read error: idle timeout")}}));
  }
  auto agent = BuildScripted(std::move(scripts));
  auto events = Drain(agent->Run(Context::Background(), "hi"));
  EXPECT_EQ(scripted_->calls().size(), 5u);
  auto retries = OfType(events, EventType::kRetry);
  // Five attempts make four retries; the fifth failure ends the run and announces no further one.
  ASSERT_EQ(retries.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(retries[i].RetryReason, "timeout");
    EXPECT_EQ(retries[i].RetryAttempt, i + 1);
    // The event names the bound of five attempts, which is why the last retry reads 4 of 5.
    EXPECT_EQ(retries[i].RetryMaxAttempts, 5);
    ASSERT_TRUE(retries[i].Error);
    EXPECT_EQ(retries[i].Error->message(), "stream read error: idle timeout");
  }
  const Event* err = Find(events, EventType::kError);
  ASSERT_TRUE(err && err->Error);
  // The text states that four automatic retries did not help and ends with the provider's own
  // error.
  EXPECT_EQ(err->Error->message(),
            "供应商响应超时，已自动重试 4 次仍未恢复，请稍后重试或检查网络/供应商状态: stream "
            "read error: idle timeout");
  EXPECT_EQ(Find(events, EventType::kRunFinished)->Status, "error");
}

// A provider that keeps retrying on its own, as an adapter with generous retry settings does
// against a server that never answers: notices, one per failed attempt, until its chat ends.
Script RetriesUntilStopped(std::atomic<int>* notices) {
  // Captures only the pointer, so the counter has to outlive the run.
  return [notices](const Context& ctx, Channel<StreamEvent>& out) {
    // Ten attempts are twice what the loop tolerates, so reaching the end would mean that the chat
    // was not stopped.
    for (int attempt = 1; attempt <= 10; ++attempt) {
      StreamEvent retry{.Type = StreamEventType::kRetry};
      retry.RetryAttempt = attempt;
      retry.RetryMax = retry.RetryMaxAttempts = 10;
      retry.RetryAfterMS = 5;
      retry.Error = Error("Retrying...");
      // The cause carries the attempt number, which lets the test tell which notice ended up in
      // which event.
      retry.RetryCause = Errorf("send request: timeout awaiting response headers (%d)", attempt);
      out.Send(retry);
      // Counted after the send, so the total is the number of notices given to the loop.
      ++*notices;
      // The loop has taken the notice, and had time to act on it, before the next attempt.
      while (out.Size() > 0 && !ctx.IsDone()) (void)ctx.WaitFor(std::chrono::milliseconds(1));
      // Ends the attempts as soon as the context does; otherwise the pause gives the loop time to
      // cancel before another notice is sent.
      if (ctx.WaitFor(std::chrono::milliseconds(200))) break;
    }
    StreamEvent end{.Type = StreamEventType::kError, .Error = ContextError(ctx)};
    // Used only when nobody stopped the chat; the number 11 sets it apart from the ten notices.
    if (!ctx.IsDone()) end.Error = Error("send request: timeout awaiting response headers (11)");
    out.Send(end);
  };
}

// The provider's own retries count towards the same bound as the agent's, so one chat can use up
// all the attempts.
TEST_F(RecoveryTest, AttemptsWithoutProgressAreBoundedAcrossProviderRetries) {
  std::atomic<int> notices{0};
  // The second answer is there to be left alone: if the run were sent again, it would succeed with
  // this text.
  auto agent = BuildScripted({RetriesUntilStopped(&notices), Answer({Text("never"), Done()})});
  auto events = Drain(agent->Run(Context::Background(), "hi"));
  // Five failed attempts: the provider's fifth notice stops its chat, and nothing is re-sent.
  EXPECT_EQ(scripted_->calls().size(), 1u);
  EXPECT_EQ(notices.load(), 5);
  auto retries = OfType(events, EventType::kRetry);
  // The first four notices are passed on as retries; the fifth reaches the bound and becomes the
  // error of the run.
  ASSERT_EQ(retries.size(), 4u);
  EXPECT_EQ(retries[3].RetryReason, "provider");
  ASSERT_TRUE(retries[3].Error);
  // The event shows the cause of the failure rather than the general "Retrying..." text of the
  // notice.
  EXPECT_EQ(retries[3].Error->message(), "send request: timeout awaiting response headers (4)");
  const Event* err = Find(events, EventType::kError);
  ASSERT_TRUE(err && err->Error);
  // Four retries are reported together with the fifth cause, the one that ended the run.
  EXPECT_THAT(err->Error->message(),
              HasSubstr("已自动重试 4 次仍未恢复，请稍后重试或检查网络/供应商状态: send request: "
                        "timeout awaiting response headers (5)"));
  EXPECT_EQ(Find(events, EventType::kRunFinished)->Status, "error");
}

// None of these errors is a time-out and none follows any output, so neither the retry nor the
// continuation applies.
TEST_F(RecoveryTest, AFailureWithoutOutputIsNotSentAgain) {
  struct Case {
    std::string error;
  };
  // A cut stream, a refused connection and a rejected key stand for failures at different stages
  // of a request.
  const Case cases[] = {
      {"stream read error: unexpected EOF"},
      {"send request: connection refused"},
      {"API error 401: {\"error\":{\"message\":\"invalid x-api-key\"}}"},
  };
  for (const auto& c : cases) {
    // Names the error in a failed assertion, since all the cases share the same lines.
    SCOPED_TRACE(c.error);
    auto agent = BuildScripted({Answer({StreamEvent{.Type = StreamEventType::kError,
                                                    .Error = Error(c.error)}}),
                                Answer({Text("never"), Done()})});
    auto events = Drain(agent->Run(Context::Background(), "hi"));
    // One request means that the second answer, which would have succeeded, was not used.
    EXPECT_EQ(scripted_->calls().size(), 1u);
    EXPECT_TRUE(OfType(events, EventType::kRetry).empty());
    const Event* err = Find(events, EventType::kError);
    ASSERT_TRUE(err && err->Error);
    // The provider's message reaches the user unchanged, without a count of retries.
    EXPECT_EQ(err->Error->message(), c.error);
  }
}

// Compaction shortens the history but not the new prompt, so a prompt that is too large by itself
// has to be refused before any request.
TEST_F(RecoveryTest, APromptLargerThanTheWindowIsRefusedNotCompacted) {
  AgentLoopConfig cfg;
  cfg.CompactionSettings.enabled = true;
  cfg.Model = std::make_shared<provider::Model>();
  cfg.Model->ID = "fake-1";
  cfg.Model->ContextWindow = 1000;
  // A compaction would take the first answer as its summary, so zero calls prove that it was not
  // tried either.
  auto agent = BuildScripted({Answer({Text("## Goal\nsummary"), Done()}),
                              Answer({Text("never"), Done()})},
                             cfg);
  std::string prompt;
  // Makes 25,890 characters: 5 per word for "word" and the space, plus 10,890 digits. That is far
  // over a window of 1000 tokens.
  for (int i = 0; i < 3000; ++i) prompt += "word" + std::to_string(i) + " ";
  auto events = Drain(agent->Run(Context::Background(), prompt));
  EXPECT_EQ(scripted_->calls().size(), 0u);
  EXPECT_EQ(Find(events, EventType::kCompactionStart), nullptr);
  const Event* err = Find(events, EventType::kError);
  ASSERT_TRUE(err && err->Error);
  // The estimate depends on the tokenizer, so only the form of its number is checked; the window
  // is exact and has its comma.
  EXPECT_THAT(err->Error->message(), ::testing::MatchesRegex("prompt of about [0-9,]+ tokens exceeds "
                                                  "fake-1's context window of 1,000"));
  EXPECT_EQ(Find(events, EventType::kRunFinished)->Status, "error");

  // The figures read as people write them.
  provider::Message big = provider::NewUserMessage(prompt);
  auto model = std::make_shared<provider::Model>();
  model->ID = "fake-1";
  model->ContextWindow = 128000;
  // Twice 25,890 is still well below 128000, so the cheap comparison should settle this without a
  // tokenizer.
  EXPECT_FALSE(promptExceedsWindow(big, model));
  // A number of three digits must stay without a comma.
  model->ContextWindow = 999;
  auto refused = promptExceedsWindow(big, model);
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused->message(), ::testing::EndsWith("fake-1's context window of 999"));
  model->ContextWindow = 0;  // no window known
  EXPECT_FALSE(promptExceedsWindow(big, model));
}

// Covers tryContinueStreamFailure and TakePreserved: the partial answer is shown to the model,
// continued and then saved as one message. Two more agents check the bound and the case of a
// streamed tool call.
TEST_F(RecoveryTest, InterruptedStreamIsContinuedAndTheAnswerSavedWhole) {
  const StreamEvent cut{.Type = StreamEventType::kError,
                        .Error = Error("stream read error: unexpected EOF")};
  AgentLoopConfig cfg;
  auto session = std::make_shared<RecoveringSessionLog>();
  cfg.Session = session;
  // The cut falls inside a word, so the second answer has to follow on from the exact suffix.
  auto agent = BuildScripted({Answer({Text("Hello wor"), cut}), Answer({Text("ld."), Done()})}, cfg);
  auto events = Drain(agent->Run(Context::Background(), "greet"));
  EXPECT_EQ(Find(events, EventType::kRunFinished)->Status, "success");
  auto retries = OfType(events, EventType::kRetry);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].RetryReason, "stream_interrupted");
  EXPECT_TRUE(retries[0].RetryContinue);
  // The bound is the default limit for interrupted streams, as the configuration sets none.
  EXPECT_EQ(retries[0].RetryMaxAttempts, 2);

  // The second request carries the partial answer and the resume prompt.
  auto second = scripted_->calls().at(1).Messages;
  ASSERT_GE(second.size(), 2u);
  // The request may hold other messages too, so both are searched for rather than expected at
  // fixed places.
  bool partial = false, resume = false;
  for (const auto& m : second) {
    partial = partial || (m.Role == "assistant" && Joined(m) == "Hello wor");
    resume = resume || (m.SystemInjected &&
                        Contains(Joined(m), "<previous_response_suffix>\nHello wor\n</previous_response_suffix>"));
  }
  EXPECT_TRUE(partial);
  EXPECT_TRUE(resume);
  // The session keeps one assistant message: the kept part, then the rest.
  const provider::Message& saved = session->entries.back();
  EXPECT_EQ(saved.Role, "assistant");
  // Two blocks show that the kept part was put in front of the rest and not merged with it.
  ASSERT_EQ(saved.Contents.size(), 2u);
  EXPECT_EQ(saved.Contents[0].Text, "Hello wor");
  EXPECT_EQ(saved.Contents[1].Text, "ld.");

  // Two continuations per turn; the third failure ends the run.
  auto again = BuildScripted({Answer({Text("a"), cut}), Answer({Text("b"), cut}), Answer({Text("c"), cut})});
  auto ended = Drain(again->Run(Context::Background(), "x"));
  EXPECT_EQ(scripted_->calls().size(), 3u);
  EXPECT_EQ(Find(ended, EventType::kError)->Error->message(), "stream read error: unexpected EOF");

  // A call that was already streamed is never continued.
  auto with_call = BuildScripted({Answer({Text("a"), Call("c1", "read", "{}"), cut})});
  Drain(with_call->Run(Context::Background(), "x"));
  EXPECT_EQ(scripted_->calls().size(), 1u);
}

// The first truncated answer raises the token cap, the next three are continued, and the fifth
// ends the run as incomplete.
TEST_F(RecoveryTest, OutputLimitRaisesTheCapOnceThenContinuesThreeTimes) {
  std::vector<Script> scripts;
  for (std::string part : {"p1", "p2", "p3", "p4", "p5"}) {
    // One answer stops with "max_tokens" instead of "length" to check that both count as
    // truncation within the same run.
    scripts.push_back(Answer({Text(part), Done(part == "p2" ? "max_tokens" : "length")}));
  }
  auto agent = BuildScripted(std::move(scripts));
  auto events = Drain(agent->Run(Context::Background(), "write a lot"));
  ASSERT_EQ(scripted_->calls().size(), 5u);
  auto retries = OfType(events, EventType::kRetry);
  ASSERT_EQ(retries.size(), 4u);
  EXPECT_EQ(retries[0].RetryReason, "output_limit");
  // This event belongs to the raised cap and so carries the new maximum; the following ones are
  // continuations.
  EXPECT_EQ(retries[0].RetryMaxTokens, 65536);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(retries[i].RetryReason, "continuation");
    // The raised cap counts as the first of four attempts, so the continuations are numbered 2, 3
    // and 4.
    EXPECT_EQ(retries[i].RetryAttempt, i + 1);
    EXPECT_EQ(retries[i].RetryMaxAttempts, 4);
  }
  // The raised cap stays in the agent's configuration after the run, not only in the one request.
  EXPECT_EQ(agent->LoopConfig().MaxTokens, 65536);
  EXPECT_EQ(scripted_->calls().at(1).MaxTokens, 65536);
  // The third request resumes after the second answer's text.
  auto third = scripted_->calls().at(2).Messages;
  bool resumed = false;
  for (const auto& m : third) {
    resumed = resumed || Contains(Joined(m), "<previous_response_suffix>\np2\n</previous_response_suffix>");
  }
  EXPECT_TRUE(resumed);
  const Event& finished = *Find(events, EventType::kRunFinished);
  // Truncation has a status of its own, apart from "error", although an error event is sent as
  // well.
  EXPECT_EQ(finished.Status, "incomplete");
  EXPECT_EQ(finished.StopReason, "output_limit");
  // The message quotes the reason of the last answer, which was "length" again.
  EXPECT_EQ(Find(events, EventType::kError)->Error->message(),
            "provider output truncated (stop reason \"length\")");

  // A cap the user set is never raised: the truncated answer ends the run at once.
  AgentLoopConfig user_set;
  user_set.MaxTokens = 1000;
  // The flag marks the cap as the user's choice; it is what keeps the value from being raised.
  user_set.MaxTokensUserSet = true;
  auto fixed = BuildScripted({Answer({Text("cut"), Done("length")})}, user_set);
  auto ended = Drain(fixed->Run(Context::Background(), "x"));
  // The script has a single answer and the run asks for no more: neither a raised cap nor a
  // continuation follows.
  EXPECT_EQ(scripted_->calls().size(), 1u);
  EXPECT_EQ(Find(ended, EventType::kRunFinished)->StopReason, "output_limit");
}

// The refused image is in an earlier turn, so the search has to widen before the request can be
// repeated.
TEST_F(RecoveryTest, RefusedImagesAreRemovedAndTheTurnRetried) {
  AgentLoopConfig cfg;
  auto session = std::make_shared<RecoveringSessionLog>();
  cfg.Session = session;
  auto agent = BuildScripted(
      {Answer({StreamEvent{.Type = StreamEventType::kError,
                           .Error = Error("API error 400: input image data may contain "
                                          "inappropriate content")}}),
       Answer({Text("ok"), Done()})},
      cfg);
  provider::Message with_image;
  with_image.Role = "user";
  with_image.Content = "see this";
  // The message has text in Content and the image as a block, which lets the test check that the
  // text survives.
  with_image.Contents = {provider::ContentBlock{.Type = "image", .Image = provider::ImageContent{.Data = "AAAA", .MimeType = "image/png"}}};
  provider::Message answer = provider::NewAssistantMessage({provider::ContentBlock{.Type = "text", .Text = "nice"}});
  // The ids link the messages to session entries; without them the removal would change memory
  // only and record no override.
  agent->LoadHistoryState({with_image, answer}, {"entry-img", "entry-ans"});

  auto events = Drain(agent->Run(Context::Background(), "and now?"));
  EXPECT_EQ(Find(events, EventType::kRunFinished)->Status, "success");
  auto retries = OfType(events, EventType::kRetry);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].RetryReason, "content_rejected");
  EXPECT_EQ(retries[0].RetryAttempt, 2);  // the current turn had none: widened at once
  EXPECT_EQ(retries[0].RetryMaxAttempts, 2);
  // The request that was sent again must be free of images in all its messages, not just in the
  // current turn.
  const auto retried = scripted_->calls().at(1).Messages;
  for (const auto& m : retried) {
    for (const auto& b : m.Contents) EXPECT_NE(b.Type, "image");
  }
  // The answer held no image, so only one of the two loaded entries is overridden.
  ASSERT_EQ(session->overrides.size(), 1u);
  EXPECT_EQ(session->overrides[0].target, "entry-img");
  // The notice follows the original text after a blank line, as stripImagesFromMessage appends it.
  EXPECT_THAT(session->overrides[0].message.Content, HasSubstr("see this\n\n[image unavailable] 1 image(s)"));
}

// Covers truncateHistoryForOverflow: the history is too large for the window, the summary fails,
// and the two large messages are dropped.
TEST_F(RecoveryTest, OverflowDropsTheOldestMessagesOnceWhenCompactionCannotHelp) {
  AgentLoopConfig cfg;
  auto session = std::make_shared<RecoveringSessionLog>();
  cfg.Session = session;
  cfg.CompactionSettings.enabled = true;
  cfg.Model = std::make_shared<provider::Model>();
  cfg.Model->ID = "small";
  cfg.Model->ContextWindow = 4000;
  // The summary request fails, so the recovery falls back to dropping messages.
  auto agent = BuildScripted({Answer({StreamEvent{.Type = StreamEventType::kError,
                                                  .Error = Error("summary refused")}}),
                              Answer({Text("fits now"), Done()})},
                             cfg);
  std::string big;
  // Makes 12,390 characters, and two messages carry them, so keeping even one of the two would
  // leave the request too large.
  for (int i = 0; i < 1500; ++i) big += "word" + std::to_string(i) + " ";
  provider::Message u1 = provider::NewUserMessage(big);
  provider::Message a1 = provider::NewAssistantMessage({provider::ContentBlock{.Type = "text", .Text = big}});
  provider::Message u2 = provider::NewUserMessage("short question");
  provider::Message a2 = provider::NewAssistantMessage({provider::ContentBlock{.Type = "text", .Text = "short answer"}});
  // Each message has an id, so every index from 1 on may become the cut.
  agent->LoadHistoryState({u1, a1, u2, a2}, {"e1", "e2", "e3", "e4"});

  auto events = Drain(agent->Run(Context::Background(), "next"));
  EXPECT_EQ(Find(events, EventType::kRunFinished)->Status, "success");
  auto history = agent->GetMessages();
  // The notice, the short question, its answer and the new prompt remain at least; the answer of
  // this run follows.
  ASSERT_GE(history.size(), 4u);
  EXPECT_TRUE(history[0].SystemInjected);
  // A cut at index 1 would keep the large answer, so the search goes on to index 2 and drops two
  // messages.
  EXPECT_THAT(history[0].Content, HasSubstr("so 2 older messages were dropped"));
  EXPECT_EQ(Joined(history[1]), "short question");
  ASSERT_EQ(session->compactions.size(), 1u);
  // The entry of the first kept message, which lets the session find where the remaining history
  // begins.
  EXPECT_EQ(session->compactions[0].first_kept, "e3");
  // Estimated before the cut, so both large messages are still part of the number.
  EXPECT_GT(session->compactions[0].tokens_before, 2000);
  std::vector<std::string> statuses;
  for (const auto& s : OfType(events, EventType::kStatusMessage)) statuses.push_back(s.StatusMessage);
  EXPECT_THAT(statuses, ::testing::Contains("Context recovery: dropped 2 oldest messages after provider context overflow"));
  // The status wraps the provider's reason, so the user can see why no summary was made.
  EXPECT_THAT(statuses, ::testing::Contains(::testing::AllOf(
                            HasSubstr("Context compaction failed (compaction failed: "),
                            HasSubstr("summary refused"))));
}

// The counterpart of the test above: the provider refuses the request, but the summary succeeds
// and replaces the old messages.
TEST_F(RecoveryTest, OverflowIsRecoveredByCompactingTheConversation) {
  AgentLoopConfig cfg;
  auto session = std::make_shared<RecoveringSessionLog>();
  cfg.Session = session;
  cfg.CompactionSettings.enabled = true;
  // A small number, so that the long question alone is enough recent text and the first two
  // messages go into the summary.
  cfg.CompactionSettings.keepRecentTokens = 40;
  // The provider refuses the request; the summary and the retried turn follow.
  auto agent = BuildScripted(
      {Answer({StreamEvent{.Type = StreamEventType::kError,
                           .Error = Error("API error 400: context_length_exceeded")}}),
       Answer({Text("## Goal\nshort summary"), Done()}), Answer({Text("fits now"), Done()})},
      cfg);
  std::string question;
  // The question is 540 characters long, which makes it the bulk of what is kept.
  for (int i = 0; i < 60; ++i) question += "question ";
  agent->LoadHistoryState({provider::NewUserMessage("old words"), provider::NewAssistantMessage({provider::ContentBlock{.Type = "text", .Text = "old answer"}}),
                           provider::NewUserMessage(question),
                           provider::NewAssistantMessage({provider::ContentBlock{.Type = "text", .Text = "short answer"}})},
                          {"e1", "e2", "e3", "e4"});

  auto events = Drain(agent->Run(Context::Background(), "next"));
  ASSERT_EQ(Find(events, EventType::kRunFinished)->Status, "success");
  auto history = agent->GetMessages();
  ASSERT_GE(history.size(), 3u);
  // The summary opens the history as an injected message and is not taken for something the user
  // wrote.
  EXPECT_TRUE(history[0].SystemInjected);
  EXPECT_EQ(history[0].Content, "## Goal\nshort summary");
  EXPECT_EQ(Joined(history[1]), question);
  // The answer to the repeated turn is appended after the kept messages.
  EXPECT_EQ(Joined(history.back()), "fits now");
  // The summary stands for the old messages; the record names the first kept entry, and
  // nothing was dropped without a summary.
  ASSERT_EQ(session->compactions.size(), 1u);
  EXPECT_EQ(session->compactions[0].summary, "## Goal\nshort summary");
  EXPECT_EQ(session->compactions[0].first_kept, "e3");
  ASSERT_NE(Find(events, EventType::kCompactionEnd), nullptr);
  std::vector<std::string> statuses;
  for (const auto& s : OfType(events, EventType::kStatusMessage)) statuses.push_back(s.StatusMessage);
  EXPECT_THAT(statuses, ::testing::Contains("Context too large (API error 400: "
                                            "context_length_exceeded); compacting context and "
                                            "retrying..."));
  // The fallback would mention dropped messages, so the absence of that word shows that it did not
  // run.
  EXPECT_THAT(statuses, ::testing::Not(::testing::Contains(HasSubstr("dropped"))));
  // The retried turn sent the compacted history.
  auto calls = scripted_->calls();
  // The refused request, the summary and the repeated turn, in that order.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& m : calls[2].Messages) EXPECT_NE(Joined(m), "old words");
}

}  // namespace
}  // namespace quarn::agent

namespace quarn::agent {
namespace {

// Builds parameters without running a turn, and checks that they carry the stored lineage or, for
// a replay, leave it out.
TEST_F(RecoveryTest, BackgroundParametersCarryTheResponsesState) {
  auto store = std::make_shared<provider::MemoryResponseStore>();
  provider::ResponseSessionState row;
  row.SessionID = "session-1";
  row.PreviousResponseID = "resp_9";
  // The store is still empty, so the row is written against version 0.
  ASSERT_TRUE(store->CompareAndSwapResponseSessionState("", 0, row).value());
  // There are no answers because nothing is sent; the fake only supplies its API and its state
  // mode.
  auto fake = std::make_shared<FakeResponsesProvider>("previous_response_id", std::vector<Respond>{});
  AgentLoopConfig cfg;
  cfg.Session = std::make_shared<RecoveringSessionLog>();
  cfg.ResponseStorage = store;
  // An unknown level must not reach the provider; the parameters below fall back to "medium".
  cfg.ThinkingLevel = "weird";
  cfg.Model = std::make_shared<provider::Model>();
  cfg.Model->ID = "bg-model";
  // Zero is a valid temperature, so it has to be told apart from one that was not set.
  cfg.Model->Temperature = 0.0;
  auto agent = Build(fake, cfg);

  // The role is not assigned here, yet the message has to appear in the parameters as one from the
  // user.
  provider::Message user;
  user.Content = "background job";
  auto params = agent->BuildBackgroundChatParams("turn-1", user);
  ASSERT_TRUE(params) << params.error().message();
  EXPECT_EQ(params->ModelID, "bg-model");
  EXPECT_EQ(params->ThinkingLevel, "medium");
  EXPECT_EQ(params->Temperature, std::optional<double>(0.0));  // an explicit 0 is sent
  ASSERT_GE(params->Messages.size(), 2u);
  // The job is second from last because the session context is placed after it.
  EXPECT_EQ(params->Messages[params->Messages.size() - 2].Role, "user");
  EXPECT_EQ(Joined(params->Messages[params->Messages.size() - 2]), "background job");
  EXPECT_TRUE(params->Messages.back().SystemInjected);  // the session context comes last
  ASSERT_TRUE(params->ResponseOptions);
  EXPECT_EQ(params->ResponseOptions->PreviousResponseID, "resp_9");
  // No archive callback is set in these parameters, although the rest of the response options is
  // filled in.
  EXPECT_FALSE(params->ResponseOptions->ResponseArchive);

  auto replay = agent->BuildBackgroundReplayParams("turn-2");
  ASSERT_TRUE(replay) << replay.error().message();
  // The stored id resp_9 is still in the lineage, but a replay must not refer to it.
  EXPECT_EQ(replay->ResponseOptions->PreviousResponseID, "");
  EXPECT_TRUE(replay->ResponseOptions->SuppressConversation);

  AgentLoopConfig no_model;
  no_model.Provider = fake;
  // Created without the fixture's Build, which would fill in a default model.
  auto bare = Agent::NewWithLoopConfig(registry_, no_model);
  auto refused = bare->BuildBackgroundContinuationParams("turn-3");
  // The missing model is returned as an error value, so the caller gets a message and no
  // half-filled parameters.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "agent provider and model are required");
}

}  // namespace
}  // namespace quarn::agent
