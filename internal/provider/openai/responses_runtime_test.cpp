/*
 * Runs the background run manager against a loopback HTTP server and an in-memory response store,
 * so that both the requests it sends and the records it writes can be inspected. A test queues the
 * server's answers first, because the manager's calls block on them, then calls the manager and
 * compares its result with the recorded requests, the stored runs and the archived turns. Server,
 * store and manager are shared through the fixture within one test, so request and save counts add
 * up from step to step and the order of the steps matters.
 */
#include "internal/provider/openai/responses_runtime.hpp"

#include <gtest/gtest.h>

#include "internal/provider/memory_response_store.hpp"
#include "internal/provider/openai/provider.hpp"
#include "internal/util/json.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::provider::openai {
namespace {

using testsupport::HttpTestServer;
using testsupport::Json;

// The three bodies share one response id, so after a start the polls in these tests go to
// /v1/responses/resp_bg.
const std::string kQueued = R"({"id":"resp_bg","status":"queued"})";
const std::string kInProgress = R"({"id":"resp_bg","status":"in_progress"})";
// A finished answer with one item of each kind the archive test needs: a message whose citation
// range 0 to 4 spans the four letters of "done", and a function call with an authorization member
// that must not reach the store in clear.
const std::string kCompleted = R"({"id":"resp_bg","status":"completed","output":[
  {"id":"msg_1","type":"message","status":"completed","content":[{"type":"output_text","text":"done","annotations":[
    {"type":"url_citation","url":"https://example.com/r","title":"R","start_index":0,"end_index":4}]}]},
  {"id":"fc_1","type":"function_call","status":"completed","call_id":"call_1","name":"read","arguments":"{\"path\":\"a\"}","authorization":"Bearer sk-x"}
 ],"usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}})";

class BackgroundRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = std::make_shared<Model>();
    m->ID = "m1";
    provider_ = NewProviderWithModels("sk-test", server_.url("/v1"), {m});
    provider_->SetUseResponsesAPI(true);
    store_ = std::make_shared<MemoryResponseStore>();
    manager_ = NewResponsesRunManager(provider_, "/sessions/s1", store_);
  }
  ChatParams Params() {
    ChatParams p;
    p.ModelID = "m1";
    Message m;
    m.Role = "user";
    m.Content = "long job";
    p.Messages = {m};
    return p;
  }
  // Returns a value, so it cannot use the fatal ASSERT macros; a failed start is reported here and
  // yields an empty run, whose blank fields then fail the caller's checks.
  ResponseRun StartQueued() {
    server_.Enqueue("POST", "/v1/responses", Json(200, kQueued));
    auto run = manager_->Start(Context::Background(), "s1", "turn-1", Params());
    EXPECT_TRUE(run) << (run ? "" : run.error().message());
    return run ? *run : ResponseRun{};
  }
  std::string Poll(const ResponseRun& run) {
    auto got = manager_->Get(Context::Background(), "s1", run.LocalRunID);
    if (!got) return "error: " + got.error().message();
    return *got ? (*got)->State : "<none>";
  }

  // Declared first and therefore destroyed last, after the manager and the provider that hold its
  // URL.
  HttpTestServer server_;
  std::shared_ptr<Provider> provider_;
  std::shared_ptr<MemoryResponseStore> store_;
  std::unique_ptr<ResponsesRunManager> manager_;
};

TEST_F(BackgroundRunsTest, PolledThroughQueuedInProgressCompleted) {
  ResponseRun run = StartQueued();
  EXPECT_EQ(run.State, "queued");
  EXPECT_EQ(run.ResponseID, "resp_bg");
  EXPECT_EQ(run.API, "openai-responses");

  auto submit = server_.requests().at(0);
  // The local run id doubles as the idempotency key, so it has to exist before the request goes
  // out.
  EXPECT_EQ(submit.Header("Idempotency-Key"), run.LocalRunID);
  EXPECT_EQ(submit.Header("Authorization"), "Bearer sk-test");
  ordered_json body = *ParseJSON(submit.body);
  EXPECT_EQ(body["background"], true);
  EXPECT_EQ(body["stream"], false);

  // The same path is queued three times and the answers are used up in order, one for each of the
  // first three polls below.
  server_.Enqueue("GET", "/v1/responses/resp_bg", Json(200, kQueued));
  server_.Enqueue("GET", "/v1/responses/resp_bg", Json(200, kInProgress));
  server_.Enqueue("GET", "/v1/responses/resp_bg", Json(200, kCompleted));
  // Counted after the start, so the writes of the submission itself do not enter the comparisons
  // below.
  int saves = store_->RunSaves();
  EXPECT_EQ(Poll(run), "queued");
  EXPECT_EQ(store_->RunSaves(), saves) << "a poll that learns nothing writes nothing";
  // The update time is checked too: a poll that finds the state still "queued" must not leave a
  // new stamp in the store.
  EXPECT_EQ(store_->GetResponseRun("", "s1", run.LocalRunID).value()->UpdatedAt, run.UpdatedAt);
  EXPECT_EQ(Poll(run), "in_progress");
  EXPECT_EQ(store_->RunSaves(), saves + 1);
  EXPECT_EQ(store_->GetResponseRun("", "s1", run.LocalRunID).value()->State, "in_progress");
  EXPECT_TRUE(store_->Turns().empty()) << "nothing is archived before the end";
  EXPECT_EQ(Poll(run), "completed");
  EXPECT_FALSE(server_.requests().at(1).HasHeader("Idempotency-Key"));

  // Archived once: the turn with its summary, the items redacted.
  auto turns = store_->Turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].LocalTurnID, "turn-1");
  EXPECT_EQ(turns[0].ResponseID, "resp_bg");
  EXPECT_EQ(turns[0].Status, "completed");
  ordered_json summary = *ParseJSON(turns[0].ResponseSummary);
  EXPECT_EQ(summary["itemCount"], 2);
  EXPECT_EQ(summary["usage"]["totalTokens"], 7);
  EXPECT_EQ(summary["attachments"][0]["url"], "https://example.com/r");
  auto items = store_->Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].ItemType, "function_call");
  // The member stays and its value is replaced as a whole; the next check makes sure the token
  // does not survive elsewhere in the item.
  EXPECT_NE(items[1].SanitizedJSON.find(R"("authorization":"[REDACTED]")"), std::string::npos);
  EXPECT_EQ(items[1].SanitizedJSON.find("sk-x"), std::string::npos);

  // A finished run is never polled again.
  size_t before = server_.request_count();
  // No answer is queued for this poll, so the state has to come from the store, which the
  // unchanged request count confirms.
  EXPECT_EQ(Poll(run), "completed");
  EXPECT_EQ(server_.request_count(), before);
}

TEST_F(BackgroundRunsTest, CancelledRun) {
  ResponseRun run = StartQueued();
  server_.Enqueue("POST", "/v1/responses/resp_bg/cancel",
                  Json(200, R"({"id":"resp_bg","status":"cancelled"})"));
  ASSERT_TRUE(manager_->Cancel(Context::Background(), "s1", run.LocalRunID));
  auto cancel = server_.requests().back();
  // The prefix keeps this key apart from that of the submission, which is the bare run id.
  EXPECT_EQ(cancel.Header("Idempotency-Key"), "cancel-" + run.LocalRunID);
  EXPECT_TRUE(cancel.body.empty());
  auto stored = store_->GetResponseRun("", "s1", run.LocalRunID).value();
  ASSERT_TRUE(stored);
  // The server has already answered "cancelled", yet the stored state is the interim "cancelling".
  // A terminal state here would make Get treat the run as finished, and its response would not be
  // fetched and archived.
  EXPECT_EQ(stored->State, "cancelling");
  EXPECT_TRUE(stored->CancelRequested);

  server_.Enqueue("GET", "/v1/responses/resp_bg",
                  Json(200, R"({"id":"resp_bg","status":"cancelled","output":[]})"));
  EXPECT_EQ(Poll(run), "cancelled");
  // Finished: a second cancel sends nothing; an unknown run is an error.
  size_t before = server_.request_count();
  // Cancelling a finished run succeeds without doing anything, so callers need not check the state
  // first.
  EXPECT_TRUE(manager_->Cancel(Context::Background(), "s1", run.LocalRunID));
  EXPECT_EQ(server_.request_count(), before);
  auto unknown = manager_->Cancel(Context::Background(), "s1", "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "background run \"nope\" not found");
}

TEST_F(BackgroundRunsTest, FailedArchiveOfAnImmediateAnswerIsRepeatedByTheNextPoll) {
  server_.Enqueue("POST", "/v1/responses", Json(200, kCompleted));
  // Makes the archive step inside Start fail once, although the provider has already delivered the
  // finished response.
  store_->FailNextTurnSaves(1);
  auto run = manager_->Start(Context::Background(), "s1", "turn-1", Params());
  ASSERT_TRUE(run) << run.error().message();
  // The response id is kept, so the run is not orphaned; its state stays unfinished.
  EXPECT_EQ(run->ResponseID, "resp_bg");
  // Had "completed" been stored, the next Get would skip the provider and the turn would be lost.
  EXPECT_EQ(run->State, "queued");
  EXPECT_TRUE(store_->Turns().empty());
  auto stored = store_->GetResponseRun("", "s1", run->LocalRunID).value();
  EXPECT_EQ(stored->ResponseID, "resp_bg");

  server_.Enqueue("GET", "/v1/responses/resp_bg", Json(200, kCompleted));
  EXPECT_EQ(Poll(*run), "completed");
  EXPECT_EQ(store_->Turns().size(), 1u);

  // Without a failure the immediate answer is archived during the start.
  server_.Enqueue("POST", "/v1/responses", Json(200, kCompleted));
  auto direct = manager_->Start(Context::Background(), "s1", "turn-2", Params());
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->State, "completed");
  // One turn comes from the repeated archive above and one from this direct start.
  EXPECT_EQ(store_->Turns().size(), 2u);
}

TEST_F(BackgroundRunsTest, SubmissionFailures) {
  struct Case {
    std::vector<std::pair<int, std::string>> answers;
    // Repeats after the first attempt: 2 allows up to three requests.
    int retries;
    std::string error;
    size_t requests;
  };
  // A 503 is repeated until the retries run out, and the error then quotes the last body, "still
  // busy". A 200 with a broken body is not repeated even with two retries left, hence one request.
  // An empty 200 body decodes to an empty response and fails for want of an id.
  const Case cases[] = {
      {{{503, "busy"}}, 0, "background API error 503: busy", 1},
      {{{503, "busy"}, {503, "busy"}, {503, "still busy"}},
       2,
       "background API error 503: still busy",
       3},
      {{{503, "busy"}, {200, kQueued}}, 2, "", 2},
      {{{200, "<html>"}}, 2, "decode background response: invalid JSON", 1},
      {{{200, ""}}, 0, "background response did not return an id", 1},
  };
  for (const Case& c : cases) {
    // A server and a store per case, so the request and run counts start at zero.
    HttpTestServer server;
    auto m = std::make_shared<Model>();
    m->ID = "m1";
    auto provider = NewProviderWithModels("sk-test", server.url("/v1"), {m});
    provider->SetUseResponsesAPI(true);
    if (c.retries > 0) {
      provider->SetRetryConfig(std::make_shared<RetryConfig>(RetryConfig{true, c.retries, 1}));
    }
    auto store = std::make_shared<MemoryResponseStore>();
    auto manager = NewResponsesRunManager(provider, "/sessions/s1", store);
    for (const auto& [status, body] : c.answers)
      server.Enqueue("POST", "/v1/responses", Json(status, body));
    auto run = manager->Start(Context::Background(), "s1", "turn-1", Params());
    EXPECT_EQ(run ? "" : run.error().message(), c.error);
    EXPECT_EQ(server.request_count(), c.requests) << c.error;
    // Every attempt of one submission carries the same key.
    auto reqs = server.requests();
    for (const auto& r : reqs)
      EXPECT_EQ(r.Header("Idempotency-Key"), reqs[0].Header("Idempotency-Key"));
    auto runs = store->ListResponseRuns("", "s1", 10).value();
    // However many attempts were made, the submission leaves a single run record.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].State, c.error.empty() ? "queued" : "failed") << c.error;
  }
}

TEST_F(BackgroundRunsTest, ContinueAndRecover) {
  ResponseRun first = StartQueued();
  ChatParams params = Params();
  params.ResponseOptions.emplace();
  // This replay item must be dropped by Continue; if it were kept, it would take the place of the
  // tool result in the request's input.
  params.ResponseOptions->ReplayItems = {"{}"};
  ResponseRun blank = first;
  // An id of nothing but spaces counts as missing, and the call is refused before a request is
  // sent.
  blank.ResponseID = "  ";
  auto refused = manager_->Continue(Context::Background(), "s1", "turn-2", &blank, {}, params);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "previous Responses response ID is required");

  server_.Enqueue("POST", "/v1/responses",
                  Json(200, R"({"id":"resp_next","status":"in_progress"})"));
  Message tool_result;
  tool_result.Role = "toolResult";
  tool_result.ToolCallID = "call_1";
  tool_result.Content = "contents";
  auto next =
      manager_->Continue(Context::Background(), "s1", "turn-2", &first, {tool_result}, params);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(next->LocalRunID, first.LocalRunID);
  ordered_json body = *ParseJSON(server_.requests().back().body);
  EXPECT_EQ(body["previous_response_id"], "resp_bg");
  // The single item is the tool result; the "long job" message in the params has been replaced,
  // not extended.
  EXPECT_EQ(body["input"].size(), 1u);
  EXPECT_EQ(body["input"][0]["type"], "function_call_output");

  // Recovery refreshes the unfinished runs; a failing poll fails it.
  server_.Enqueue("GET", "/v1/responses/resp_bg", Json(200, kCompleted));
  server_.Enqueue("GET", "/v1/responses/resp_next",
                  Json(200, R"({"id":"resp_next","status":"in_progress"})"));
  auto recovered = manager_->Recover(Context::Background(), "s1");
  ASSERT_TRUE(recovered) << recovered.error().message();
  ASSERT_EQ(recovered->size(), 2u);
  EXPECT_EQ((*recovered)[0].State, "completed");
  EXPECT_EQ((*recovered)[1].State, "in_progress");

  // One answer is enough, since the first run is now completed and recovery no longer polls it.
  server_.Enqueue("GET", "/v1/responses/resp_next", Json(404, "gone"));
  auto failed = manager_->Recover(Context::Background(), "s1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "background API error 404: gone");
}

}  // namespace
}  // namespace quarn::provider::openai
