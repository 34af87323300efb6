/*
 * Runs executeA2AJob against a local HTTP server and checks both the request it posts and how it
 * turns the reply into success or an error text. RemoteJob aims a job at the server, and the tests
 * vary the token, the target or the prepared reply. The last test goes through a Scheduler and its
 * store instead, following a job from the handler that declines it to the error saved with it.
 */
#include <gtest/gtest.h>

#include "internal/cron/scheduler.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/util/json.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::cron {
namespace {

using testsupport::HttpTestServer;
using testsupport::Json;

CronJob RemoteJob(const HttpTestServer& server, std::string token = "") {
  CronJob job;
  job.ID = "remote";
  job.Name = "remote";
  job.Prompt = "status report";
  job.A2ATarget = server.url();
  job.A2AToken = std::move(token);
  job.Enabled = true;
  return job;
}

TEST(A2AJob, PostsOneMessageAndJudgesOnlyTheErrorMember) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  // A result whose state is "failed" still counts as success, because only a non-null "error"
  // member is judged. The 503 reply has such a member too, but the status is checked before the
  // body is read. The endless reply is 11 characters longer than 1 MiB before its string even
  // closes, so the part that is read cannot be parsed.
  const Case cases[] = {
      {"result", 200, R"({"jsonrpc":"2.0","id":1,"result":{"status":{"state":"failed"}}})", ""},
      {"rpc error", 200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"busy"}})",
       "a2a error: busy"},
      {"trailing text", 200, R"({"result":{}} and then some)", ""},
      {"status", 503, R"({"error":"down"})", "a2a request: status 503"},
      {"not json", 200, "<html>", "decode response: "},
      // The object does not end within the first MiB.
      {"endless", 200, R"({"result":")" + std::string(1 << 20, 'x') + R"("})", "decode response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    server.On("POST", "/a2a", Json(c.status, c.body));
    Status st = executeA2AJob(Context::Background(), RemoteJob(server, "tok"));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    }
  }
}

TEST(A2AJob, RequestCarriesThePromptAndTheToken) {
  HttpTestServer server;
  server.On("POST", "/a2a", Json(200, R"({"result":{}})"));
  // The second job posts to the doubled slash, so that path needs its own reply for the call to
  // succeed.
  server.On("POST", "//a2a", Json(200, R"({"result":{}})"));
  ASSERT_TRUE(executeA2AJob(Context::Background(), RemoteJob(server, "secret")));
  CronJob slash = RemoteJob(server);
  slash.A2ATarget += "/";
  ASSERT_TRUE(executeA2AJob(Context::Background(), slash));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/a2a");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer secret");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  // Compared as exact text, so the order in which executeA2AJob sets the keys matters:
  // ordered_json writes them as inserted.
  EXPECT_EQ(requests[0].body,
            R"({"jsonrpc":"2.0","method":"message/send","id":1,"params":{"message":)"
            R"({"role":"user","parts":[{"type":"text","text":"status report"}]}}})");
  // Plain concatenation: a target ending in "/" gives a doubled slash.
  EXPECT_EQ(requests[1].path, "//a2a");
  // With an empty token the header is left out altogether, not sent as a bare "Bearer ".
  EXPECT_FALSE(requests[1].HasHeader("Authorization"));
}

TEST(A2AJob, BadTargetsFailBeforeAnyRequest) {
  CronJob job;
  job.A2ATarget = "ftp://example.invalid";
  Status st = executeA2AJob(Context::Background(), job);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("create request: ")) << st.error().message();

  // This target passes the scheme check and fails only on connecting, hence the different prefix.
  job.A2ATarget = "http://127.0.0.1:1";
  st = executeA2AJob(Context::Background(), job);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("a2a request: ")) << st.error().message();
}

TEST(A2AJob, ASchedulerSendsJobsItsHandlerDeclines) {
  const auto& env = session::testenv::Env();
  (void)env;
  session::testenv::SessionDir dir;
  HttpTestServer server;
  server.On("POST", "/a2a", Json(200, R"({"error":{"message":"no such skill"}})"));
  auto store = std::make_shared<SQLiteCronStore>(dir.path());
  CronJob job = RemoteJob(server);
  // NextRun is still zero, which makes a job that has never run due at once.
  ASSERT_TRUE(store->Create(job));
  int asked = 0;
  SchedulerOptions o;
  o.store = store;
  o.sessionDir = dir.path();
  o.jobHandler = [&](const Context&, const CronJob&) {
    ++asked;
    return JobHandlerOutcome{};
  };
  Scheduler s(std::move(o));
  s.checkAndRun();
  // Wait before looking at the results, as the job may still be running when checkAndRun returns.
  s.waitForJobs();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(store->Get("remote")->LastError, "a2a error: no such skill");
}

}  // namespace
}  // namespace quarn::cron
