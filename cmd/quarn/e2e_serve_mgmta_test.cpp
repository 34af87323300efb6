// The web UI's project, expert, memory, MCP, browsing and statistics endpoints of the built
// `quarn serve`, over a scripted provider on loopback and the real sessions database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "testsupport/chat_frames.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using namespace std::chrono_literals;

// Both tests start from a token configuration and two expert folders written before the server is
// launched. Chats go through the completions endpoint, whose response is checked only for its
// status, so the session they ran in is looked up afterwards in the sessions database and its ID
// is then used to build the session URLs.
class ServeMgmtaE2E : public ServeE2E {
 protected:
  // A skip in the base SetUp returns only from that function, so it has to be checked again here
  // before anything is written.
  void SetUp() override {
    ServeE2E::SetUp();
    if (IsSkipped()) return;
    WriteTokenConfig();
    // Two experts that differ only in name, since refusing a switch needs a second valid one to
    // switch to.
    for (const char* name : {"solo-a", "solo-b"}) {
      tmp_.Write(std::string("config/experts/") + name + "/expert.json",
                 std::string(R"({"schemaVersion":1,"name":")") + name +
                     R"(","expertType":"agent","agentName":"solo",)"
                     R"("displayName":{"zh":"独行","en":"Solo"}})");
      tmp_.Write(std::string("config/experts/") + name + "/agents/solo.md", "Work alone.");
    }
  }
  // Blocks until the provider's answer is complete, so a chat that must still be running during
  // other calls needs its own thread.
  HttpResponse Chat(const std::string& text) {
    return Send("POST", "/v1/chat/completions",
                WriteJSON({{"messages", {{{"role", "user"}, {"content", text}}}}}));
  }
  // The one session the chat completions ran in, from the sessions database.
  std::string ChatSessionID() {
    // Needs at least one earlier chat. DISTINCT folds several runs of one session into one line;
    // two sessions would give two lines, and only trailing newlines are cut. If the process cannot
    // be run the result is empty, which callers have to check.
    ProcessOptions o;
    o.argv = {"sqlite3", "-readonly", (tmp_ / "config/sessions/sessions.db").string(),
              "SELECT DISTINCT session_id FROM session_runs WHERE id LIKE 'run_%'"};
    o.timeout = 30s;
    auto r = RunProcess(Context::Background(), o);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_data : r.error().message());
    std::string id = r ? r->stdout_data : "";
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
};

TEST_F(ServeMgmtaE2E, ExpertsStatisticsAndTheSessionsMCPList) {
  provider_.Enqueue("POST", "/v1/chat/completions", testsupport::Answer("hello"));
  std::atomic<bool> release{false};
  // The second chat is held open until `release` is set, looking every 50 ms and for at most 600
  // rounds, about 30 s. The flag is atomic because the handler reads it while the test body is
  // running.
  provider_.Enqueue("POST", "/v1/chat/completions",
                    [&](const testsupport::RecordedRequest& req, testsupport::ResponseWriter& w) {
                      for (int i = 0; i < 600 && !release; ++i) {
                        if (!w.Sleep(50ms)) return;
                      }
                      testsupport::Answer("late")(req, w);
                    });
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  ASSERT_EQ(Chat("hi").status, 200);
  const std::string id = ChatSessionID();
  ASSERT_FALSE(id.empty());

  // Statistics of the recorded request.
  ordered_json summary = JSON(Send("GET", "/api/stats/", ""));
  // Counted before the slow chat starts, so exactly one request is on record.
  EXPECT_EQ(summary["totalRequests"], 1) << summary;
  EXPECT_EQ(summary["totalTokens"], 15) << summary;
  ordered_json models = JSON(Send("GET", "/api/stats/by-model", ""));
  ASSERT_EQ(models.size(), 1u) << models;
  EXPECT_EQ(models[0]["model"], "m1");
  ordered_json recent = JSON(Send("GET", "/api/stats/recent?pageSize=5", ""));
  EXPECT_EQ(recent["pageSize"], 5);
  ASSERT_EQ(recent["items"].size(), 1u);
  EXPECT_EQ(recent["items"][0]["sessionId"], id);
  // The trailing slash is accepted on the statistics root above but not on the summary path.
  EXPECT_EQ(Send("GET", "/api/stats/summary/", "").status, 404);

  // Experts seen from the session's work directory.
  ordered_json listed = JSON(Send("GET", "/api/experts?session_id=" + id, ""));
  std::vector<std::string> ids;
  for (const auto& e : listed["experts"]) ids.push_back(e["id"].get<std::string>());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "solo-a"), ids.end()) << listed;
  EXPECT_NE(std::find(ids.begin(), ids.end(), "solo-b"), ids.end()) << listed;
  EXPECT_EQ(JSON(Send("GET", "/api/experts/solo-b", ""))["displayName"]["en"], "Solo");
  // The encoded slash is treated as part of the ID and refused as invalid, not looked up as a
  // deeper path.
  auto slash = Send("GET", "/api/experts/a%2Fb", "");
  EXPECT_EQ(slash.status, 400);
  EXPECT_EQ(JSON(slash)["error"], "invalid expert ID");
  // With both spellings present `sessionId` decides: the valid `session_id` does not rescue the
  // unknown one.
  auto unknown = Send("GET", "/api/experts?sessionId=nosuch&session_id=" + id, "");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"session_not_found\",\"code\":\"session_not_found\"}\n");
  EXPECT_EQ(Send("POST", "/api/experts", "").status, 405);

  const std::string expert_path = "/api/sessions/" + id + "/expert";
  // An unbound session has no "expert" key at all, rather than a null one.
  EXPECT_EQ(JSON(Send("GET", expert_path, "")), ordered_json({{"sessionId", id}}));
  auto bound = Send("PATCH", expert_path, R"({"expertId": "solo-a"})");
  ASSERT_EQ(bound.status, 200) << bound.body;
  EXPECT_EQ(JSON(bound)["expert"]["id"], "solo-a");
  auto switched = Send("PATCH", expert_path, R"({"expertId": "solo-b"})");
  EXPECT_EQ(switched.status, 409);
  EXPECT_EQ(JSON(switched)["code"], "expert_switch_requires_fork");
  // A body that is not JSON gets the same answer as one without the field.
  auto garbled = Send("PATCH", expert_path, "not json");
  EXPECT_EQ(garbled.status, 400);
  EXPECT_EQ(JSON(garbled)["error"], "expertId is required");
  EXPECT_EQ(JSON(Send("GET", expert_path + "/solo-b", ""))["id"], "solo-b");
  EXPECT_EQ(Send("GET", expert_path + "/a%2Fb", "").status, 400);
  EXPECT_EQ(JSON(Send("GET", "/api/sessions/nosuch/expert", ""))["code"], "session_not_found");
  // An empty ID unbinds. Doing so here also means the refusal below comes from the running chat
  // and not from the rule against switching experts.
  auto cleared = Send("PATCH", expert_path, R"({"expertId": ""})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_FALSE(JSON(cleared).contains("expert"));

  // While a run holds the session its expert cannot change.
  std::thread running([&] { EXPECT_EQ(Chat("slow one").status, 200); });
  // The count includes the first chat, so two means the slow one has reached the provider and its
  // run is under way.
  ASSERT_TRUE(provider_.WaitForRequests(2, 30s));
  auto busy = Send("PATCH", expert_path, R"({"expertId": "solo-a"})");
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(busy.body, "{\"error\":\"session_active\",\"code\":\"session_active\"}\n");
  release = true;
  // The chat has to finish before the session is edited again.
  running.join();

  // The side bar's title, project and pin of the session.
  auto titled = Send("POST", "/api/sessions/" + id + "/title", R"({"title": " Chat one "})");
  ASSERT_EQ(titled.status, 200) << titled.body;
  EXPECT_EQ(JSON(titled)["title"], "Chat one");
  const std::string project =
      JSON(Send("POST", "/api/projects", R"({"name": "Side"})"))["id"].get<std::string>();
  auto filed = Send("PATCH", "/api/sessions/" + id + "/metadata",
                    R"({"projectId": ")" + project + R"(", "pinned": true})");
  ASSERT_EQ(filed.status, 200) << filed.body;
  EXPECT_EQ(JSON(filed)["projectId"], project);
  EXPECT_EQ(JSON(filed)["pinned"], true);
  EXPECT_EQ(Send("POST", "/api/sessions/a/b/title", "{}").status, 400);

  // The session's project MCP list.
  const std::string mcp_path = "/api/sessions/" + id + "/mcp";
  EXPECT_EQ(Send("GET", mcp_path, "").body, "{}\n");
  // The padded name and the absent type show that the entry is normalised before it is written:
  // "docs" and "stdio" end up in the work directory's file.
  auto saved = Send("PUT", mcp_path, R"({"mcpServers": [{"name": " docs ", "command": "d"}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto file = ParseJSON(tmp_.Read("work/.quarn/mcp.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["mcpServers"][0]["name"], "docs");
  EXPECT_EQ((*file)["mcpServers"][0]["type"], "stdio");
  auto missing = Send("GET", "/api/sessions/nosuch/mcp", "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(JSON(missing)["error"], "session not found");
  // "%zz" is not a valid percent escape, hence 400 where an unknown session gives 404.
  EXPECT_EQ(Send("GET", "/api/sessions/%zz/mcp", "").status, 400);

  serve.Signal(SIGINT);
  auto status = serve.Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << serve.Output();
}

TEST_F(ServeMgmtaE2E, ProjectsMemoryAndBrowsing) {
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  EXPECT_EQ(Send("GET", "/api/projects", "").body, "{\"projects\":[]}\n");
  auto created = Send("POST", "/api/projects", R"({"name": "Side"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string project = JSON(created)["id"].get<std::string>();
  EXPECT_EQ(JSON(Send("GET", "/api/projects", ""))["projects"][0]["name"], "Side");
  EXPECT_EQ(Send("DELETE", "/api/projects/" + project, "").status, 204);

  auto memory = Send("PUT", "/api/memory", R"({"content": "- remember\n"})");
  ASSERT_EQ(memory.status, 200) << memory.body;
  EXPECT_EQ(JSON(memory)["source"], "project");
  EXPECT_EQ(tmp_.Read("work/.quarn/memory.md"), "- remember\n");
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "work/.quarn/memory.md").c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Creates two nested folders; only "sub" may be listed, because browsing goes one level deep.
  tmp_.Write("work/sub/inner/.keep", "");
  // Resolves symbolic links in the temporary path, and throws if the folder does not exist yet.
  const std::string work = std::filesystem::canonical(tmp_ / "work").string();
  auto browsed = Send("GET", "/api/browse?path=" + work, "");
  ASSERT_EQ(browsed.status, 200) << browsed.body;
  std::vector<std::string> names;
  // Kept in a variable because looping over a member of a temporary document would leave the loop
  // with a dangling reference.
  const auto listing = JSON(browsed);
  for (const auto& e : listing["entries"]) names.push_back(e["name"].get<std::string>());
  EXPECT_EQ(names, std::vector<std::string>{"sub"}) << ".quarn is hidden";

  serve.Signal(SIGINT);
  auto status = serve.Wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << serve.Output();
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
