/*
 * Drives the management routes for cron jobs, knowledge bases and channel tools in process: a
 * fixture builds a runtime over temporary folders, registers the routes on a mux and hands it
 * requests without a socket. The tests compare status codes, error texts and JSON, and where a
 * request must change nothing they look at the stored state afterwards. Derived fixtures add note
 * files or a dispatcher for IM sessions. Config changes go through Configure between requests, and
 * tests with background work wait for it before judging its result.
 */
#include "internal/serve/manage/services_api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/cron/scheduler.hpp"
#include "internal/cron/store.hpp"
#include "internal/session/bindings.hpp"
#include "internal/session/knowledge_bases.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/url.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::manage {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;
namespace fs = std::filesystem;

// A runtime over a real sessions folder and configuration folder, with no API server.
class ServicesAPITest : public ::testing::Test {
 protected:
  // The handlers share this context and runtime with the fixture, so a test can change rt_ later
  // and the next request sees it. Cron is switched on here because most cron tests need it; the
  // test for the disabled feature turns it off again.
  void SetUp() override {
    fs::create_directories(tmp_ / "sessions");
    fs::create_directories(tmp_ / "work");
    rt_ = std::make_shared<runtime::channelRuntime>();
    rt_->sessionDir = (tmp_ / "sessions").string();
    rt_->hub = std::make_shared<runtime::logHub>();
    auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
    cfg->Features.cron = true;
    cfg->API.defaultWorkDir = (tmp_ / "work").string();
    rt_->cfg = cfg;
    auto ctx = std::make_shared<handlerContext>();
    ctx->rt = rt_;
    registerManagementRoutes(mux_, ctx);
  }
  // Edits the snapshot first and takes the exclusive lock just for storing the pointer, so the
  // edit callback runs without rt_->mu held.
  void Configure(const std::function<void(config::Config&)>& edit) {
    auto cfg = rt_->configSnapshot();
    edit(*cfg);
    std::unique_lock lock(rt_->mu);
    rt_->cfg = cfg;
  }

  // Splits the target at the first question mark, as a server would: /api/cron?sessionId=s1 gives
  // the path /api/cron and the query sessionId=s1. Nothing is decoded here, so escapes such as %2F
  // reach the routes as written. The call is synchronous, and the recorder holds the whole answer
  // on return.
  ResponseRecorder Do(std::string method, std::string target, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.target = target;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.body = std::move(body);
    ResponseRecorder w;
    mux_.Serve(w, r);
    return w;
  }
  // An answer that is not JSON gives a null value. Indexing that yields null again, so a
  // comparison with an expected text fails instead of ending the test run.
  static ordered_json Body(const ResponseRecorder& w) {
    auto doc = ParseJSON(w.body());
    return doc ? *doc : ordered_json();
  }
  std::string SessionsDir() const { return rt_->sessionDir; }
  // The assertion returns from this helper, not from the calling test, so a test goes on after a
  // failed session setup.
  void NewSession(const std::string& id, const fs::path& cwd) {
    auto m = ::quarn::session::Manager::New(cwd.string(), SessionsDir());
    ASSERT_TRUE(m->InitWithID(id));
  }

  // Declaration order matters: dir_ is built from tmp_, so tmp_ must come first. Destruction runs
  // the other way, so the mux and the fixture's hold on the runtime go before the environment
  // setting and the folder they rely on.
  testsupport::TempDir tmp_;
  testsupport::ScopedEnv dir_{"QUARN_DIR", (tmp_ / "cfg").c_str()};
  std::shared_ptr<runtime::channelRuntime> rt_;
  httpserver::Mux mux_;
};

// ---------------------------------------------------------------- cron

TEST_F(ServicesAPITest, CronJobsAreScopedToTheirSessionAndHideTheirToken) {
  NewSession("s1", tmp_ / "work" / "one");
  // The name is trimmed while the prompt keeps its blanks and line break. The token is looked for
  // both by its key and by its value, so an answer that showed it under another key would fail
  // too.
  auto a = Do("POST", "/api/cron",
              R"({"sessionId":"s1","name":" nightly ","prompt":" check \n","a2aToken":"tok-123"})");
  ASSERT_EQ(a.code(), 201) << a.body();
  EXPECT_EQ(a.body().find("a2a_token"), std::string::npos);
  EXPECT_EQ(a.body().find("tok-123"), std::string::npos);
  ordered_json job = Body(a)["job"];
  EXPECT_EQ(job["name"], "nightly");
  EXPECT_EQ(job["prompt"], " check \n");
  EXPECT_EQ(job["mode"], "yolo");
  EXPECT_EQ(job["enabled"], true);
  EXPECT_EQ(job["oneshot"], true);  // no schedule: run once
  // The request named no directory, so the job took over the one session s1 was created with.
  EXPECT_EQ(job["work_dir"], (tmp_ / "work" / "one").string());
  // A job without a schedule has no next run: its text parses to the zero Time.
  EXPECT_EQ(cron::parseCronTime(job["next_run"].get<std::string>()).UnixNano(), Time().UnixNano());
  const std::string id = job["id"];

  // The clock is read on both sides of the request, because the handler computes the next run
  // somewhere in between.
  Time before = Time::Now();
  auto b = Do("POST", "/api/cron?sessionId=s2",
              R"({"name":"every","prompt":"p","schedule":"@every 2d","mode":""})");
  Time after = Time::Now();
  ASSERT_EQ(b.code(), 201) << b.body();
  ordered_json every = Body(b)["job"];
  // The body has no session, so the one in the query counts. The empty mode ends up as yolo, just
  // like the missing mode of the first job.
  EXPECT_EQ(every["session_id"], "s2");
  EXPECT_EQ(every["mode"], "yolo");
  // The member is left out for a scheduled job, not written as false.
  EXPECT_EQ(every.contains("oneshot"), false);
  auto next = cron::parseCronTime(every["next_run"].get<std::string>());
  // Two days are 48 hours, counted from a moment between before and after. The extra 1000000000
  // nanoseconds, one second, on either side let a time text cut to whole seconds pass.
  EXPECT_GE(next.UnixNano(), (before + std::chrono::hours(48)).UnixNano() - 1000000000);
  EXPECT_LE(next.UnixNano(), (after + std::chrono::hours(48)).UnixNano() + 1000000000);

  // The runtime's maintenance job is never listed.
  cron::SQLiteCronStore store(SessionsDir());
  // Written straight into the database, past the API. The store then holds three jobs, and the
  // listing below must still show two.
  cron::CronJob maintenance;
  maintenance.ID = "quarn-maintenance:storage";
  maintenance.Name = "maintenance";
  maintenance.Schedule = "@daily";
  ASSERT_TRUE(store.Create(maintenance));

  auto all = Body(Do("GET", "/api/cron"));
  EXPECT_EQ(all["enabled"], true);
  EXPECT_EQ(all["path"], (tmp_ / "sessions" / "sessions.db").string());
  ASSERT_EQ(all["jobs"].size(), 2u) << all.dump();
  auto one = Body(Do("GET", "/api/cron?sessionId=s1"));
  ASSERT_EQ(one["jobs"].size(), 1u);
  EXPECT_EQ(one["jobs"][0]["id"], id);

  // An update without the token keeps the stored one; a blank directory clears it.
  auto patched = Do("PATCH", "/api/cron/" + id, R"({"sessionId":"s1","workDir":"","name":"n2"})");
  ASSERT_EQ(patched.code(), 200) << patched.body();
  EXPECT_EQ(patched.body().find("a2a_token"), std::string::npos);
  // An empty directory is left out of the JSON, while the stored job, read below, has an empty
  // string there.
  EXPECT_EQ(Body(patched)["job"].contains("work_dir"), false);
  auto stored = store.Get(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->A2AToken, "tok-123");
  EXPECT_EQ(stored->Name, "n2");
  EXPECT_EQ(stored->WorkDir, "");

  // Another session cannot reach the job, and nothing changes.
  auto foreign = Do("PUT", "/api/cron/" + id, R"({"sessionId":"s2","name":"stolen"})");
  // The answer is worded like the one for an ID that does not exist, so the owner check shows up
  // as not found rather than as forbidden.
  EXPECT_EQ(foreign.code(), 404);
  EXPECT_EQ(Body(foreign)["error"], "cron job \"" + id + "\" not found");
  EXPECT_EQ(Do("DELETE", "/api/cron/" + id + "?sessionId=s2").code(), 404);
  EXPECT_EQ(store.Get(id)->Name, "n2");

  // DELETE takes the session from the query; the same ID in the body does not help, and the job is
  // still there for the proper call that follows.
  auto no_query = Do("DELETE", "/api/cron/" + id, R"({"sessionId":"s1"})");
  EXPECT_EQ(no_query.code(), 400);
  EXPECT_EQ(Body(no_query)["error"], "sessionId is required");
  auto deleted = Do("DELETE", "/api/cron/" + id + "?sessionId=s1");
  ASSERT_EQ(deleted.code(), 200);
  // Compared as raw text, so the order of the members and the closing line break count as well.
  EXPECT_EQ(deleted.body(), R"({"deleted":true,"id":")" + id + "\"}\n");
  EXPECT_FALSE(store.Get(id));
}

TEST_F(ServicesAPITest, CronRefusalsChangeNothing) {
  // The first row shows that a session given in the body wins over the query: the blank one is
  // refused although the query names s1. The last two rows show the order of checks on a path with
  // an ID: an empty ID fails before the missing session is noticed, and an unknown job is a 404.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"POST", "/api/cron?sessionId=s1", R"({"sessionId":" ","name":"n","prompt":"p"})", 400,
       "sessionId is required"},
      {"POST", "/api/cron?sessionId=s1", R"({"name":"n","prompt":"p","mode":"plan"})", 400,
       "mode must be agent or yolo"},
      {"POST", "/api/cron?sessionId=s1", R"({"name":"n","prompt":"p","schedule":"soon"})", 400,
       "unsupported schedule format: \"soon\" (use @every Xm, @hourly, @daily, @weekly, "
       "@monthly, or 5-field cron)"},
      {"POST", "/api/cron?sessionId=s1", R"({"name":" ","prompt":"p"})", 400, "name is required"},
      {"POST", "/api/cron?sessionId=s1", R"({"name":"n"})", 400, "prompt is required"},
      {"POST", "/api/cron?sessionId=s1", R"({"name":1})", 400, "invalid JSON body"},
      {"PATCH", "/api/cron/", R"({})", 400, "cron job ID required"},
      {"PATCH", "/api/cron/cron-missing", R"({"sessionId":"s1"})", 404,
       "cron job \"cron-missing\" not found"},
  };
  for (const auto& c : cases) {
    auto w = Do(c.method, c.target, c.body);
    EXPECT_EQ(w.code(), c.status) << c.body << ": " << w.body();
    EXPECT_EQ(Body(w)["error"], c.error) << c.body;
  }
  EXPECT_EQ(Do("GET", "/api/cron/x").code(), 405);
  EXPECT_EQ(Do("PUT", "/api/cron").code(), 405);
  // Shows that none of the refused requests above left a job behind.
  EXPECT_EQ(Body(Do("GET", "/api/cron"))["jobs"], ordered_json::array());
}

TEST_F(ServicesAPITest, CronWorkDirsFollowTheSecurityListUnlessTheAPIHasOne) {
  const std::string allowed = (tmp_ / "allowed").string();
  fs::create_directories(tmp_ / "allowed" / "inner");
  fs::create_directories(tmp_ / "allowed-2");
  // From here the security list decides. The folder inner lies below the allowed one and passes;
  // allowed-2 merely starts with the same characters, so a plain comparison of text prefixes would
  // wrongly let it through.
  Configure([&](config::Config& c) { c.Security.AllowedWorkDirs = {allowed}; });
  auto body = [](const fs::path& dir) {
    return WriteJSON(ordered_json{{"name", "n"}, {"prompt", "p"}, {"workDir", dir.string()}});
  };
  EXPECT_EQ(Do("POST", "/api/cron?sessionId=s1", body(tmp_ / "allowed" / "inner")).code(), 201);
  auto sibling = Do("POST", "/api/cron?sessionId=s1", body(tmp_ / "allowed-2"));
  EXPECT_EQ(sibling.code(), 403);
  EXPECT_EQ(Body(sibling)["error"],
            "working directory " + (tmp_ / "allowed-2").string() + " not in allowed_work_dirs");

  // The API's own list, even empty, takes over.
  Configure([&](config::Config& c) { c.API.allowedWorkDirs = std::vector<std::string>{}; });
  auto none = Do("POST", "/api/cron?sessionId=s1", body(tmp_ / "allowed" / "inner"));
  // An empty API list is not the same as an unset one: set but empty, it refuses the very
  // directory that the security list had just accepted, and with a different message.
  EXPECT_EQ(none.code(), 403);
  EXPECT_EQ(Body(none)["error"], "x_working_dir overrides are disabled");
  // The one job is that of the first request; the two refused ones were not stored.
  EXPECT_EQ(Body(Do("GET", "/api/cron"))["jobs"].size(), 1u);
}

TEST_F(ServicesAPITest, CronOffRefusesChangesAndShowsAnEmptyStatus) {
  Configure([](config::Config& c) { c.Features.cron = false; });
  auto w = Do("POST", "/api/cron?sessionId=s1", R"({"name":"n","prompt":"p"})");
  // The disabled feature is reported before the job is looked up, so deleting the unknown job x
  // gives 403 as well and not 404.
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(Body(w)["error"], "cron is disabled");
  EXPECT_EQ(Do("DELETE", "/api/cron/x?sessionId=s1").code(), 403);
  auto status = Do("GET", "/api/cron");
  // The status still names the database path and has an empty array for the jobs, so a client can
  // read the same members whether cron is on or off.
  EXPECT_EQ(status.body(), R"({"enabled":false,"running":false,"path":")" +
                               (tmp_ / "sessions" / "sessions.db").string() + R"(","jobs":[]})" +
                               "\n");
}

// The store the runtime's scheduler was built on is the one the API opens: a request must
// not stop a running scheduler of the same database.
TEST_F(ServicesAPITest, CronRequestsKeepTheRunningSchedulerOfTheSameDatabase) {
  const std::string dir = rt_->sessionDir;
  auto store = std::make_shared<cron::SQLiteCronStore>(dir);
  cron::SchedulerOptions o;
  o.store = store;
  o.sessionDir = dir;
  // With an hour between passes, the periodic timer stays out of the way of the few requests made
  // here.
  o.interval = std::chrono::hours(1);
  auto scheduler = std::make_shared<cron::Scheduler>(std::move(o));
  {
    // Store, path and scheduler are set together under cronMu. The path must be the one the API
    // derives from the session directory, since a different path makes ensureCronStore stop the
    // scheduler.
    std::lock_guard lock(rt_->cronMu);
    rt_->cronStore = store;
    rt_->cronStorePath = JoinPath(dir, "sessions.db");
    rt_->cronScheduler = scheduler;
  }
  scheduler->Start();
  EXPECT_EQ(Body(Do("GET", "/api/cron"))["running"], true);
  EXPECT_EQ(Do("POST", "/api/cron?sessionId=s1", R"({"name":"n","prompt":"p"})").code(), 201);
  EXPECT_EQ(Body(Do("GET", "/api/cron"))["running"], true);
  // Compares the pointer and not just the running flag, because a scheduler that had been replaced
  // by a new one would report running too.
  EXPECT_EQ(rt_->cronSchedulerSnapshot(), scheduler);
  rt_->stopCronScheduler();
}

// ---------------------------------------------------------------- knowledge bases

class KnowledgeAPITest : public ServicesAPITest {
 protected:
  // The 25 notes all contain the word lighthouse, which is more than the highest number of chunks
  // a query returns, 20, so the limit test can see the cap at work. Each is short enough to become
  // a single chunk, as the scheduler test's result text shows.
  void SetUp() override {
    ServicesAPITest::SetUp();
    for (int i = 0; i < 25; ++i) {
      tmp_.Write("kb/notes/note" + std::to_string(i) + ".md",
                 "# Note " + std::to_string(i) + "\n\nThe lighthouse keeper logs entry " +
                     std::to_string(i) + " about the lighthouse lamp.\n");
    }
  }
  // The extra text goes inside the knowledgeBase object after the profile, so it must begin with a
  // comma, as in ,"enabled":false. The status is checked with EXPECT because ASSERT needs a
  // function that returns void.
  std::string Create(const std::string& extra = "") {
    auto w = Do("POST", "/api/knowledge-bases",
                R"({"knowledgeBase":{"name":"Notes","rootDir":")" + (tmp_ / "kb").string() +
                    R"(","preprocessProfile":"notes")" + extra + "}}");
    EXPECT_EQ(w.code(), 201) << w.body();
    return Body(w)["knowledgeBase"]["id"].get<std::string>();
  }
  // Waits (generously) for the base's index job to end and returns the base's view.
  ordered_json WaitIndexed(const std::string& id) {
    ordered_json view;
    // Polls up to 600 times with 100 ms between, about a minute plus the time of the requests.
    // Both conditions are needed: a new base without a visible run has no indexing member either,
    // but is still unindexed. When time runs out the last view is returned, so callers must check
    // it. For a base indexed before, the loop can end before a new run shows.
    for (int i = 0; i < 600; ++i) {
      view = Body(Do("GET", "/api/knowledge-bases/" + id));
      if (!view.contains("indexing") && view["status"] != "unindexed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return view;
  }
};

TEST_F(KnowledgeAPITest, CreateRefusalsLeaveTheStoreEmpty) {
  fs::create_directories(tmp_ / "elsewhere");
  // The root used by the table is on the allowed list, so its rows fail for their own reason and
  // not with the 403 tested after them.
  Configure([&](config::Config& c) {
    c.API.allowedWorkDirs = std::vector<std::string>{(tmp_ / "kb").string()};
  });
  // The spec is appended to a complete object. In the last row the name thus appears twice, first
  // N and then empty, and the expected error shows that the later one counts.
  struct Case {
    std::string spec;
    int status;
    std::string error;
  } cases[] = {
      {R"("provider":"p")", 400, "provider and model must be configured together"},
      {R"("schedule":"@daily")", 400,
       "scheduled knowledge base indexing is not available in WebUI"},
      {R"("mode":"fast")", 400, "unsupported knowledge base mode \"fast\""},
      {R"("name":"")", 400, "knowledge base name is required"},
  };
  const std::string root = (tmp_ / "kb").string();
  for (const auto& c : cases) {
    auto w = Do("POST", "/api/knowledge-bases",
                R"({"knowledgeBase":{"name":"N","rootDir":")" + root +
                    R"(","preprocessProfile":"notes",)" + c.spec + "}}");
    EXPECT_EQ(w.code(), c.status) << c.spec << ": " << w.body();
    EXPECT_EQ(Body(w)["error"], c.error) << c.spec;
  }
  // The folder exists, so the refusal is about the list and not about a missing directory.
  auto outside = Do("POST", "/api/knowledge-bases",
                    R"({"knowledgeBase":{"name":"N","rootDir":")" + (tmp_ / "elsewhere").string() +
                        R"(","preprocessProfile":"notes"}})");
  EXPECT_EQ(outside.code(), 403) << outside.body();
  EXPECT_NE(Body(outside)["error"].get<std::string>().find("is not in allowedWorkDirs"),
            std::string::npos);
  EXPECT_EQ(Do("POST", "/api/knowledge-bases", "{").code(), 400);
  EXPECT_EQ(Do("GET", "/api/knowledge-bases").body(), "{\"knowledgeBases\":[]}\n");
}

TEST_F(KnowledgeAPITest, ScanIndexesQueriesAndAnUpdateDropsTheIndex) {
  const std::string id = Create();
  // Before a scan the snapshot is present but null, while the indexing member is absent
  // altogether.
  auto fresh = Body(Do("GET", "/api/knowledge-bases"))["knowledgeBases"][0];
  EXPECT_EQ(fresh["status"], "unindexed");
  EXPECT_TRUE(fresh["snapshot"].is_null());
  EXPECT_FALSE(fresh.contains("indexing"));
  EXPECT_EQ(fresh["knowledgeBase"]["enabled"], true);

  auto never = Do("POST", "/api/knowledge-bases/" + id + "/query", R"({"query":"lamp"})");
  // The base exists but has no index yet, so the query is a conflict, not a 404 and not an empty
  // result.
  EXPECT_EQ(never.code(), 409);
  EXPECT_EQ(Body(never)["error"], "knowledge base has no completed index");

  auto scan = Do("POST", "/api/knowledge-bases/" + id + "/scan");
  ASSERT_EQ(scan.code(), 200) << scan.body();
  ordered_json view = WaitIndexed(id);
  ASSERT_FALSE(view["snapshot"].is_null()) << view.dump();
  EXPECT_EQ(view["snapshot"]["fileCount"], 25);

  // Pairs of requested and returned counts: 0 stands for the default of 8, and 50 is cut to 20.
  // With 25 matching notes neither count is held down by a lack of results.
  for (auto [limit, want] : {std::pair{0, 8}, std::pair{50, 20}}) {
    auto q = Do("POST", "/api/knowledge-bases/" + id + "/query",
                R"({"query":"lighthouse","limit":)" + std::to_string(limit) + "}");
    ASSERT_EQ(q.code(), 200) << q.body();
    EXPECT_EQ(Body(q)["query"]["chunks"].size(), static_cast<size_t>(want)) << limit;
  }
  EXPECT_EQ(Body(Do("POST", "/api/knowledge-bases/" + id + "/query", R"({"query":" "})"))["error"],
            "query is required");
  EXPECT_EQ(Body(Do("GET", "/api/knowledge-bases/" + id + "/sources"))["sources"].size(), 25u);
  auto runs = Body(Do("GET", "/api/knowledge-bases/" + id + "/runs"))["runs"];
  // One scan makes one run, whose ID then fetches the single run; an unknown run ID is answered
  // with 409.
  ASSERT_EQ(runs.size(), 1u);
  std::string run_id = runs[0]["runId"];
  EXPECT_EQ(Do("GET", "/api/knowledge-bases/" + id + "/runs/" + run_id).code(), 200);
  EXPECT_EQ(Do("GET", "/api/knowledge-bases/" + id + "/runs/other-run").code(), 409);

  // The whole spec is replaced: "enabled" left out means enabled, the index is gone.
  auto updated = Do("PATCH", "/api/knowledge-bases/" + id,
                    R"({"knowledgeBase":{"name":"Renamed","rootDir":")" + (tmp_ / "kb").string() +
                        R"(","preprocessProfile":"notes"}})");
  ASSERT_EQ(updated.code(), 200) << updated.body();
  // The new spec keeps the same root and profile, yet the index is dropped all the same, so a
  // client has to scan again after an update.
  EXPECT_EQ(Body(updated)["status"], "unindexed");
  EXPECT_EQ(Body(updated)["knowledgeBase"]["name"], "Renamed");

  auto disabled = Do("PATCH", "/api/knowledge-bases/" + id,
                     R"({"knowledgeBase":{"name":"Off","rootDir":")" + (tmp_ / "kb").string() +
                         R"(","preprocessProfile":"notes","enabled":false}})");
  ASSERT_EQ(disabled.code(), 200);
  // A disabled base refuses a scan, but clearing and deleting it still work, as the next calls
  // show.
  auto refused = Do("POST", "/api/knowledge-bases/" + id + "/scan");
  EXPECT_EQ(refused.code(), 409);
  EXPECT_EQ(Body(refused)["error"], "knowledge base is disabled: " + id);

  EXPECT_EQ(Body(Do("POST", "/api/knowledge-bases/" + id + "/clear"))["cleared"], true);
  EXPECT_EQ(Do("DELETE", "/api/knowledge-bases/" + id).code(), 200);
  EXPECT_EQ(Do("GET", "/api/knowledge-bases/" + id).code(), 404);
}

// A store step holds the base's writer for as long as it writes; the status, the query and
// the sources answer meanwhile from the index stored before, and the status shows the run.
TEST_F(KnowledgeAPITest, StatusQueryAndSourcesAnswerWhileAStoreStepHoldsTheWriter) {
  const std::string id = Create();
  ASSERT_EQ(Do("POST", "/api/knowledge-bases/" + id + "/scan").code(), 200);
  const ordered_json first = WaitIndexed(id);
  ASSERT_TRUE(first.contains("snapshot") && !first["snapshot"].is_null()) << first.dump();
  // Kept to tell the old index from the new one: while the writer is held the answers must show
  // this ID, and after the release a different one.
  const std::string first_snapshot = first["snapshot"]["id"];
  // Changes one note, which gives the second run something new to store, and puts in the word
  // ferry that no other note has, so that a later query can find the new index by it.
  tmp_.Write("kb/notes/note0.md", "# Note 0\n\nThe ferry timetable changed.\n");

  // Two signals between the threads: entered tells the test that the store step has begun, and
  // release lets that step go on. The hook has its own copy of the shared future, while entered
  // and held are captured by reference and so are declared before the hook. It is installed after
  // the first scan, which therefore runs unhindered.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  ::quarn::session::ScopedKnowledgeStoreStepHookForTest hook([&, released] {
    // A promise may be set just once and throws the second time, so the counter lets the first
    // entry alone signal, however often the hook runs.
    if (held.fetch_add(1) == 0) entered.set_value();
    // Bounded, so that a fault shows as failed expectations rather than a hung suite.
    released.wait_for(std::chrono::seconds(60));
  });
  ASSERT_EQ(Do("POST", "/api/knowledge-bases/" + id + "/scan").code(), 200);
  // Without this wait the reads could run before the writer is held and would prove nothing.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the re-index never reached its store step";

  // Each read runs beside the held writer; had it waited for the writer it would not be
  // ready until the hook gave up.
  auto beside_the_writer = [&](auto read) {
    // The read runs on a thread of its own so that the test can put a limit on it. The 30 seconds
    // are shorter than the hook's 60, so a read that is blocked by a freshly held writer fails
    // this expectation before the hook gives up.
    auto answer = std::async(std::launch::async, read);
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(released.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    return answer.get();
  };
  auto view = beside_the_writer([&] { return Do("GET", "/api/knowledge-bases/" + id); });
  ASSERT_EQ(view.code(), 200) << view.body();
  EXPECT_EQ(Body(view)["snapshot"]["id"], first_snapshot);
  // Shows that the status combines two sources: the stored snapshot from before and the phase of
  // the run in progress.
  EXPECT_EQ(Body(view)["indexing"]["phase"], "committing") << view.body();
  auto list = beside_the_writer([&] { return Do("GET", "/api/knowledge-bases"); });
  EXPECT_EQ(Body(list)["knowledgeBases"][0]["snapshot"]["id"], first_snapshot);
  auto query = beside_the_writer([&] {
    return Do("POST", "/api/knowledge-bases/" + id + "/query", R"({"query":"lighthouse"})");
  });
  ASSERT_EQ(query.code(), 200) << query.body();
  EXPECT_FALSE(Body(query)["query"]["chunks"].empty());
  auto sources =
      beside_the_writer([&] { return Do("GET", "/api/knowledge-bases/" + id + "/sources"); });
  EXPECT_EQ(Body(sources)["sources"].size(), 25u);

  // Must come before the wait below, since the new snapshot cannot appear while the store step is
  // held.
  release.set_value();
  // A view read as the run ends may still show the snapshot before it: on a loaded machine
  // the new one is looked for until it is there, within a bound.
  ordered_json after;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    after = WaitIndexed(id);
    // The end of WaitIndexed is not enough here, because the base already counts as indexed from
    // the first run. The loop ends early just when the snapshot has a new ID.
    if (after.contains("snapshot") && !after["snapshot"].is_null() &&
        after["snapshot"]["id"] != first_snapshot) {
      break;
    }
  }
  ASSERT_TRUE(after.contains("snapshot") && !after["snapshot"].is_null()) << after.dump();
  EXPECT_NE(after["snapshot"]["id"], first_snapshot);
  auto ferry = Do("POST", "/api/knowledge-bases/" + id + "/query", R"({"query":"ferry"})");
  ASSERT_EQ(ferry.code(), 200) << ferry.body();
  EXPECT_FALSE(Body(ferry)["query"]["chunks"].empty());
}

TEST_F(KnowledgeAPITest, PathsAndMethods) {
  // An ID is decoded before it is judged: a%2Fb turns into a/b, which is refused, and %zz does not
  // decode at all. No base is created in this test, so the 405 rows show that the method is
  // checked before the base is looked up. An empty error text in a row means that the body must be
  // empty too.
  struct Case {
    const char* method;
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/knowledge-bases/a/b/c/d", 400, "invalid knowledge base path"},
      {"GET", "/api/knowledge-bases/a%2Fb", 400, "invalid knowledge base ID"},
      {"GET", "/api/knowledge-bases/%zz", 400, "invalid knowledge base ID"},
      {"PUT", "/api/knowledge-bases/kb-1", 405, ""},
      {"GET", "/api/knowledge-bases/kb-1/scan", 405, ""},
      {"POST", "/api/knowledge-bases/kb-1/other", 405, ""},
      {"DELETE", "/api/knowledge-bases", 405, ""},
      {"GET", "/api/knowledge-bases/kb-1", 404, "knowledge base not found"},
  };
  for (const auto& c : cases) {
    auto w = Do(c.method, c.path);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.path << ": " << w.body();
    if (c.error.empty()) {
      EXPECT_EQ(w.body(), "") << c.path;
    } else {
      EXPECT_EQ(Body(w)["error"], c.error) << c.path;
    }
  }
  // With no session directory there is no place for the database, so the service cannot be had and
  // the route answers 503. This comes last because the rows above rely on the directory.
  rt_->sessionDir.clear();
  auto none = Do("GET", "/api/knowledge-bases");
  EXPECT_EQ(none.code(), 503);
  EXPECT_EQ(Body(none)["error"], "knowledge base runtime is unavailable");
}

// Index jobs created elsewhere run through the scheduler's job handler.
TEST_F(KnowledgeAPITest, SchedulerRunsKnowledgeBaseJobsThroughTheRuntimeHandler) {
  const std::string id = Create();
  auto store = std::make_shared<cron::SQLiteCronStore>(SessionsDir());
  cron::SchedulerOptions o;
  o.store = store;
  o.sessionDir = SessionsDir();
  // The handler holds the runtime weakly, so the scheduler does not keep it alive; when it is
  // gone, a default outcome is returned.
  std::weak_ptr<runtime::channelRuntime> owner = rt_;
  o.jobHandler = [owner](const Context& ctx, const cron::CronJob& job) {
    auto rt = owner.lock();
    return rt ? rt->runKnowledgeBaseCronJob(ctx, job) : cron::JobHandlerOutcome{};
  };
  // The clock reads this variable by reference, so it is declared before the scheduler and
  // outlives it. Time stands still for the whole test.
  Time now = Time::Now();
  o.clock = [&now] { return now; };
  cron::Scheduler scheduler(std::move(o));
  std::string result;
  scheduler.SetJobCompletionObserver(
      [&result](const cron::CronJob&, const std::string& text, const std::optional<Error>& err) {
        result = err ? "error: " + err->message() : text;
      });
  cron::CronJob job;
  // The part after the prefix tells the runtime's handler which base to index.
  job.ID = "knowledge-base-index:" + id;
  job.Name = "index";
  job.Prompt = "index";
  job.Mode = "yolo";
  job.Enabled = true;
  job.OneShot = true;
  ASSERT_TRUE(store->Create(job));
  // Runs one pass by hand instead of starting the scheduler's own loop. The wait is needed before
  // result is read, because the observer fills it when the job ends.
  scheduler.checkAndRun();
  scheduler.waitForJobs();
  EXPECT_EQ(result, "indexed knowledge base " + id + ": 25 files, 25 chunks");

  cron::CronJob blank;
  // After the prefix there is nothing but a blank, which names no base, so the handler leaves the
  // job unhandled rather than failing it.
  blank.ID = "knowledge-base-index: ";
  EXPECT_FALSE(rt_->runKnowledgeBaseCronJob(Context::Background(), blank).Handled);
}

// ---------------------------------------------------------------- channel tools

// The dispatcher of IM sessions as far as these routes reach it: three tools, "cron"
// unavailable; the states come from the stored selection.
class standInToolDispatcher final : public channels::ChannelDispatcher {
 public:
  explicit standInToolDispatcher(std::string dir) : dir_(std::move(dir)) {}
  Status ApplySettings(std::shared_ptr<const quarn::config::Settings>) override { return Ok(); }
  Status ApplyConfig(const channels::DispatcherConfig&) override { return Ok(); }
  std::string PlatformWorkDir(const std::string&) const override { return ""; }
  void RefreshBinding(const std::string&, const std::string&) override {}
  void RemoveSession(const std::string&) override {}
  // Keeps a record of the calls, so that tests can tell a refresh that happened once from none or
  // several.
  void RefreshSessionTools(const std::string& id) override { refreshed.push_back(id); }
  // The values are name, available, on by default, and the reason when unavailable. The three
  // entries cover the cases the routes must tell apart: on by default, not available, and
  // available but off by default.
  std::vector<channels::ToolCatalogItem> ToolCatalog(const std::string&) override {
    return {{"browser", true, true, ""},
            {"cron", false, false, "cron scheduler is disabled"},
            {"memory", true, false, ""}};
  }
  Result<std::pair<std::vector<channels::ChannelToolState>, int64_t>> SessionToolStates(
      const std::string& id, const std::string& platform) override {
    auto stored = QUARN_TRY(::quarn::session::ListChannelTools(dir_, id));
    auto generation = QUARN_TRY(::quarn::session::GetChannelToolGeneration(dir_, id));
    std::vector<channels::ChannelToolState> out;
    for (const auto& item : ToolCatalog(platform)) {
      // Generation 0 means that no selection was stored yet, so the defaults hold and browser is
      // on. From generation 1 a tool without a stored row counts as off, and a stored row
      // overrides either start value.
      bool on = generation == 0 ? item.defaultOn : false;
      for (const auto& s : stored) {
        if (s.ToolName == item.name) on = s.Enabled;
      }
      // What was asked for and what takes effect are kept apart: a stored cron with enabled true
      // would be requested but not effective, as it is unavailable.
      out.push_back({item.name, on, item.available, on && item.available, false,
                     on && item.available, item.unavailableReason});
    }
    return std::make_pair(out, generation);
  }
  std::vector<std::string> refreshed;

 private:
  std::string dir_;
};

class ChannelToolsAPITest : public ServicesAPITest {
 protected:
  // One session is bound to a channel and one is not, so the tests can compare both. The lock is
  // taken last and covers just the storing of the dispatcher.
  void SetUp() override {
    ServicesAPITest::SetUp();
    NewSession("bound", tmp_ / "work");
    NewSession("local", tmp_ / "work");
    ASSERT_TRUE(::quarn::session::BindSession(SessionsDir(), "bound", "wechat", "u1"));
    dispatcher_ = std::make_shared<standInToolDispatcher>(SessionsDir());
    std::unique_lock lock(rt_->mu);
    rt_->dispatcher = dispatcher_;
  }
  static std::string Tools(const std::string& entries) { return R"({"tools":[)" + entries + "]}"; }
  std::shared_ptr<standInToolDispatcher> dispatcher_;
};

TEST_F(ChannelToolsAPITest, ReplacementNeedsTheWholeCatalogueAndAvailableTools) {
  // The first row has two entries and fails on the count. The next two have three, so they get
  // past the count and fail on the duplicate and on the unknown name. In the last row the list
  // itself is well formed, and the state of the tool makes it a 409 instead of a 400.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {Tools(R"({"name":"browser","enabled":true},{"name":"memory","enabled":true})"), 400,
       "tools must contain the complete catalog (3 entries)"},
      {Tools(R"({"name":"browser"},{"name":"browser"},{"name":"memory"})"), 400,
       "duplicate channel tool \"browser\""},
      {Tools(R"({"name":"browser"},{"name":"shell"},{"name":"memory"})"), 400,
       "unknown channel tool \"shell\""},
      {Tools(R"({"name":"browser"},{"name":"cron","enabled":true},{"name":"memory"})"), 409,
       "tool \"cron\" is unavailable: cron scheduler is disabled"},
  };
  for (const auto& c : cases) {
    auto w = Do("PUT", "/api/sessions/bound/channel-tools", c.body);
    EXPECT_EQ(w.code(), c.status) << c.body << ": " << w.body();
    EXPECT_EQ(Body(w)["error"], c.error) << c.body;
  }
  // Unknown members are refused both at the top level and inside a tool. The first body also has
  // an incomplete list, yet its error is about the JSON, so decoding comes before the catalogue
  // check.
  for (const char* extra : {R"({"tools":[],"x":1})", R"({"tools":[{"name":"a","on":true}]})"}) {
    auto w = Do("PUT", "/api/sessions/bound/channel-tools", extra);
    EXPECT_EQ(w.code(), 400) << extra;
    EXPECT_TRUE(Body(w)["error"].get<std::string>().starts_with("invalid JSON: ")) << w.body();
  }
  // After the six refusals the generation is still 0, the dispatcher was not asked to refresh, and
  // the hub has announced nothing.
  EXPECT_EQ(*::quarn::session::GetChannelToolGeneration(SessionsDir(), "bound"), 0);
  EXPECT_TRUE(dispatcher_->refreshed.empty());
  EXPECT_TRUE(rt_->hub->history().empty());
}

TEST_F(ChannelToolsAPITest, AStoredSelectionRaisesTheGenerationAndIsAnnouncedOnce) {
  auto before = Body(Do("GET", "/api/sessions/bound/channel-tools"));
  EXPECT_EQ(before["platform"], "wechat");
  EXPECT_EQ(before["generation"], 0);
  EXPECT_EQ(before["appliesTo"], "current");
  ASSERT_EQ(before["tools"].size(), 3u);

  // The blanks around browser are trimmed before the name is matched. Listing the unavailable cron
  // is fine as long as it is switched off.
  auto w = Do("PUT", "/api/sessions/bound/channel-tools",
              Tools(R"({"name":" browser ","enabled":false},{"name":"cron","enabled":false},)"
                    R"({"name":"memory","enabled":true})"));
  ASSERT_EQ(w.code(), 200) << w.body();
  ordered_json after = Body(w);
  // The generation rises by one per stored selection, not per tool: three entries take it from 0
  // to 1.
  EXPECT_EQ(after["generation"], 1);
  EXPECT_EQ(after["tools"][0]["requestedEnabled"], false);
  EXPECT_EQ(after["tools"][2]["effectiveEnabled"], true);
  // The whole list is compared, so a second refresh or one for another session would fail; the
  // single event below is checked in the same way.
  EXPECT_EQ(dispatcher_->refreshed, std::vector<std::string>{"bound"});
  auto events = rt_->hub->history();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("type":"channel_tools_changed")"), std::string::npos);
  EXPECT_NE(
      events[0].find(
          R"("data":{"sessionId":"bound","platform":"wechat","generation":1,"appliesTo":"current"})"),
      std::string::npos)
      << events[0];

  // This session exists but has no channel binding, which is a conflict and not a 404.
  auto local = Do("GET", "/api/sessions/local/channel-tools");
  EXPECT_EQ(local.code(), 409);
  EXPECT_EQ(Body(local)["error"], "session is not bound to wechat or feishu");
  EXPECT_EQ(Do("POST", "/api/sessions/bound/channel-tools").code(), 405);

  auto catalog = Do("GET", "/api/session-tools/catalog?platform=wechat");
  ASSERT_EQ(catalog.code(), 200);
  EXPECT_EQ(
      Body(catalog)["tools"][1],
      ordered_json::parse(
          R"({"name":"cron","available":false,"default":false,"unavailableReason":"cron scheduler is disabled"})"));
  // The platform name is matched with regard to case, and a missing one is refused in the same
  // way.
  EXPECT_EQ(Do("GET", "/api/session-tools/catalog?platform=WeChat").code(), 400);
  EXPECT_EQ(Do("GET", "/api/session-tools/catalog").code(), 400);
}

TEST_F(ChannelToolsAPITest, WithoutADispatcher) {
  {
    // The inner block gives up the exclusive lock before the requests, which run on this same
    // thread and read the runtime.
    std::unique_lock lock(rt_->mu);
    rt_->dispatcher = nullptr;
  }
  auto w = Do("GET", "/api/sessions/bound/channel-tools");
  // The two routes differ without a dispatcher: the session route reports the service as
  // unavailable, while the catalogue route answers 405 even to a valid platform.
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(Body(w)["error"], "channel dispatcher unavailable");
  EXPECT_EQ(Do("GET", "/api/session-tools/catalog?platform=wechat").code(), 405);
}

}  // namespace
}  // namespace quarn::serve::manage
