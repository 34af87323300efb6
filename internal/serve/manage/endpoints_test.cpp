// Projects, memory, MCP and statistics endpoints over real files and a real sessions database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/dao/sessions_db.hpp"
#include "internal/dao/stats_dao.hpp"
#include "internal/serve/manage/handlers.hpp"
#include "internal/serve/manage/memory_mcp.hpp"
#include "internal/serve/manage/stats_api.hpp"
#include "internal/util/paths.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::manage {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;
namespace fs = std::filesystem;

// A runtime over a configuration in memory, a sessions folder and a work folder, no API
// server.
class WorkspaceEndpointsTest : public ::testing::Test {
 protected:
  // The handlers share rt_ through the context, so a test can call Configure after the routes are
  // registered and the next request sees the new configuration. The first Configure must come
  // after rt_ exists, since it writes through that pointer.
  void SetUp() override {
    fs::create_directories(tmp_ / "work");
    fs::create_directories(tmp_ / "sessions");
    rt_ = std::make_shared<runtime::channelRuntime>();
    rt_->sessionDir = (tmp_ / "sessions").string();
    Configure([](config::Config&) {});
    auto ctx = std::make_shared<handlerContext>();
    ctx->rt = rt_;
    registerManagementRoutes(mux_, ctx);
    // The handler gets just the folder name, at a time when no sessions.db exists in it. The
    // statistics test creates the database later and expects this same handler to find it.
    mux_.Handle("/api/stats/", handleStats(rt_->sessionDir));
  }
  // Each call starts again from the defaults, so edits do not add up: after a call that turns
  // memory off, a call with an empty edit turns it back on. The finished configuration replaces
  // the old one as a whole and is const from then on.
  void Configure(const std::function<void(config::Config&)>& edit) {
    config::Config c = config::DefaultConfig();
    c.API.workingDir = (tmp_ / "work").string();
    edit(c);
    rt_->cfg = std::make_shared<const config::Config>(std::move(c));
  }
  // Hands the request straight to the mux, without a socket. The target is split at the first '?':
  // "/api/stats/recent?page=2&pageSize=3" gives the path "/api/stats/recent" and the query
  // "page=2&pageSize=3".
  ResponseRecorder Do(std::string method, std::string target, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.target = target;
    auto q = target.find('?');
    // Without a '?' q is npos, and substr(0, npos) takes the whole target, so the path is right in
    // both cases.
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.body = std::move(body);
    ResponseRecorder w;
    mux_.Serve(w, r);
    return w;
  }
  // A body that does not parse becomes a null document, so comparing one of its fields with an
  // expected value fails the check.
  static ordered_json Body(const ResponseRecorder& w) {
    auto doc = ParseJSON(w.body());
    return doc ? *doc : ordered_json();
  }
  std::string Sessions() const { return (tmp_ / "sessions").string(); }

  // Members are initialised in the order of declaration and dir_ builds its value from tmp_, so
  // tmp_ has to stay above it.
  testsupport::TempDir tmp_;
  // Makes "cfg" in the temporary folder the configuration folder; the global MCP list is read and
  // written there as "cfg/mcp.json".
  testsupport::ScopedEnv dir_{"QUARN_DIR", (tmp_ / "cfg").c_str()};
  std::shared_ptr<runtime::channelRuntime> rt_;
  httpserver::Mux mux_;
};

// Takes one project through creation, renaming, listing and deletion. The refused requests run in
// between, while the project still exists, because several of them need its real id.
TEST_F(WorkspaceEndpointsTest, ProjectsOverTheSessionsDatabase) {
  auto empty = Do("GET", "/api/projects");
  EXPECT_EQ(empty.code(), 200);
  EXPECT_EQ(empty.body(), "{\"projects\":[]}\n");
  EXPECT_FALSE(fs::exists(tmp_ / "sessions" / "sessions.db")) << "reading creates nothing";

  // The key is matched without regard to case and the name is trimmed, so "NAME" with "  Alpha  "
  // is stored as "Alpha".
  auto created = Do("POST", "/api/projects", R"({"NAME": "  Alpha  "})");
  ASSERT_EQ(created.code(), 201) << created.body();
  ordered_json project = Body(created);
  EXPECT_EQ(project["name"], "Alpha");
  EXPECT_EQ(project["createdAt"], project["updatedAt"]);
  EXPECT_TRUE(project["createdAt"].get<std::string>().ends_with("Z")) << project;
  const std::string id = project["id"];

  // The slash after the id must not become part of it.
  auto renamed = Do("PATCH", "/api/projects/" + id + "/", R"({"name": "Beta"})");
  ASSERT_EQ(renamed.code(), 200) << renamed.body();
  EXPECT_EQ(Body(renamed)["name"], "Beta");
  // The rename answer carries a year-1 creation time instead of the stored one. The list read next
  // shows that the stored time was not overwritten.
  EXPECT_EQ(Body(renamed)["createdAt"], "0001-01-01T00:00:00Z");
  auto listed = Body(Do("GET", "/api/projects"));
  ASSERT_EQ(listed["projects"].size(), 1u);
  EXPECT_EQ(listed["projects"][0]["name"], "Beta");
  EXPECT_EQ(listed["projects"][0]["createdAt"], project["createdAt"]) << "creation time kept";

  struct Case {
    const char* method;
    std::string target;
    const char* body;
    int status;
    const char* error;  // null: no body expected
  } cases[] = {
      {"PUT", "/api/projects", "", 405, nullptr},
      {"POST", "/api/projects", "{not json", 400, "invalid JSON"},
      {"POST", "/api/projects", R"({"name": 7})", 400, "invalid JSON"},
      {"POST", "/api/projects", R"({"name": "   "})", 400, "project name is required"},
      {"GET", "/api/projects/", "", 400, "project ID required"},
      {"PATCH", "/api/projects/" + id, "[", 400, "invalid JSON"},
      {"PATCH", "/api/projects/nope", R"({"name": "x"})", 400, "project not found"},
      {"PATCH", "/api/projects/" + id, R"({"name": ""})", 400, "project ID and name are required"},
      {"GET", "/api/projects/" + id, "", 405, nullptr},
      {"DELETE", "/api/projects/no/such/id", "", 204, nullptr},
  };
  // An unknown project is a 400 when renamed but a plain 204 when deleted, so deleting can be
  // repeated. The last row also shows that slashes inside the id do not change that.
  for (const auto& c : cases) {
    auto w = Do(c.method, c.target, c.body);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.target << ": " << w.body();
    if (c.error) {
      // The whole document is compared, so an additional member in an error answer fails too.
      EXPECT_EQ(Body(w), ordered_json({{"error", c.error}})) << c.target;
    } else {
      EXPECT_EQ(w.body(), "") << c.target;
    }
  }

  // Once the last project is gone the list must read byte for byte as it did before the database
  // existed.
  EXPECT_EQ(Do("DELETE", "/api/projects/" + id).code(), 204);
  EXPECT_EQ(Do("GET", "/api/projects").body(), "{\"projects\":[]}\n");
}

// Goes through three states in order: memory off, memory on with the project's file, and memory on
// with a configured path. The project file written in the second state is still there in the
// third.
TEST_F(WorkspaceEndpointsTest, MemoryEditsTheFileInUse) {
  Configure([](config::Config& c) { c.Features.memory = false; });
  // When memory is off the answer leaves out "path" and "source" altogether; when it is on without
  // a file they are present but empty.
  EXPECT_EQ(Do("GET", "/api/memory").body(), "{\"enabled\":false,\"content\":\"\"}\n");
  auto off = Do("PUT", "/api/memory", R"({"content": "x"})");
  EXPECT_EQ(off.code(), 403);
  EXPECT_EQ(Body(off)["error"], "memory is disabled");
  // In the same disabled state PUT gets 403 but DELETE gets 405: an unsupported method is reported
  // as such, whatever the setting.
  EXPECT_EQ(Do("DELETE", "/api/memory").code(), 405);

  Configure([](config::Config&) {});
  ordered_json none = Body(Do("GET", "/api/memory"));
  EXPECT_EQ(none, ordered_json({{"enabled", true}, {"path", ""}, {"source", ""}, {"content", ""}}));
  // Broken JSON and a "content" that is not a string are both the client's error, and neither may
  // create the file.
  EXPECT_EQ(Do("PUT", "/api/memory", "{").code(), 400);
  EXPECT_EQ(Body(Do("PUT", "/api/memory", R"({"content": 3})"))["error"], "invalid JSON body");

  // The raw string leaves \n for the JSON decoder, so the file ends up with real line breaks.
  // SetUp made only "work", so the endpoint has to create ".quarn" itself.
  auto put = Do("PUT", "/api/memory", R"({"content": "# Notes\n- one\n"})");
  ASSERT_EQ(put.code(), 200) << put.body();
  const fs::path file = tmp_ / "work" / ".quarn" / "memory.md";
  EXPECT_EQ(Body(put)["source"], "project");
  EXPECT_EQ(Body(put)["path"], file.string());
  EXPECT_EQ(Body(put)["content"], "# Notes\n- one\n");
  EXPECT_EQ(tmp_.Read("work/.quarn/memory.md"), "# Notes\n- one\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 0777 drops the file type bits and keeps the permissions; 0600 lets the owner alone
  // read and write the notes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An explicit file wins even before it exists.
  const std::string explicit_path = (tmp_ / "elsewhere" / "mem.md").string();
  // The project's memory.md still has text at this point, so the empty content proves that it is
  // not used as a fallback for the missing explicit file.
  Configure([&](config::Config& c) { c.Memory.Path = explicit_path; });
  EXPECT_EQ(
      Body(Do("GET", "/api/memory")),
      ordered_json(
          {{"enabled", true}, {"path", explicit_path}, {"source", "explicit"}, {"content", ""}}));
}

// The order matters: the refused bodies are checked against the list saved first, and the broken
// file comes last because it overwrites that list.
TEST_F(WorkspaceEndpointsTest, GlobalMCPListIsNormalisedAndSavedAtomically) {
  // With no file the answer is an empty object, not an object with an empty "mcpServers" list.
  EXPECT_EQ(Do("GET", "/api/mcp").body(), "{}\n");
  // Three changes are expected on the way in: " docs " is trimmed, the missing type becomes
  // "stdio" for a server given by a command, and the unknown member "extra" is dropped.
  auto put = Do("PUT", "/api/mcp",
                R"({"mcpServers": [{"name": " docs ", "command": "docs-server", "extra": 1}]})");
  ASSERT_EQ(put.code(), 200) << put.body();
  EXPECT_EQ(
      put.body(),
      "{\"mcpServers\":[{\"name\":\"docs\",\"type\":\"stdio\",\"command\":\"docs-server\"}]}\n");
  auto saved = ParseJSON(tmp_.Read("cfg/mcp.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["mcpServers"][0]["name"], "docs");
  EXPECT_EQ((*saved)["mcpServers"][0]["type"], "stdio");
  // File and answer can be equal here because this server has no environment or header values to
  // mask.
  EXPECT_EQ(Body(Do("GET", "/api/mcp")), *saved);

  const std::string before = tmp_.Read("cfg/mcp.json");
  auto bad = Do("PUT", "/api/mcp", "not json");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_TRUE(Body(bad)["error"].get<std::string>().starts_with("invalid MCP config: "));
  auto wrong = Do("PUT", "/api/mcp", R"({"mcpServers": "x"})");
  EXPECT_EQ(wrong.code(), 400);
  // "parse MCP config" is the wording for a stored file that cannot be read, as checked at the end
  // of this test. A bad request must not be reported in the same words.
  EXPECT_EQ(Body(wrong)["error"].get<std::string>().find("parse MCP config"), std::string::npos)
      << Body(wrong);
  // A body over 1 MiB is cut and no longer decodes.
  std::string huge = R"({"mcpServers": [{"name": ")" + std::string(1100000, 'a') + "\"}]}";
  // The name alone has 1100000 characters and the limit is 1048576, so the cut falls inside the
  // string and its closing quote and brackets are lost.
  EXPECT_EQ(Do("PUT", "/api/mcp", huge).code(), 400);
  EXPECT_EQ(tmp_.Read("cfg/mcp.json"), before) << "refused bodies leave the file";
  EXPECT_EQ(Do("GET", "/api/mcp/x").code(), 404) << "the route is exact";

  // Written past the endpoint, which would refuse it. The same kind of damage is a 400 in a
  // request body but a 500 in the stored file, since the client did not send it.
  tmp_.Write("cfg/mcp.json", "{broken");
  auto broken = Do("GET", "/api/mcp");
  EXPECT_EQ(broken.code(), 500);
  EXPECT_TRUE(Body(broken)["error"].get<std::string>().starts_with("parse MCP config: "));
}

// The servers' environment and header values are shown masked; sent back masked, they keep
// the stored values of the same server and name, and a masked value that matches none is
// refused with the file left alone.
TEST_F(WorkspaceEndpointsTest, MCPEnvironmentAndHeaderValuesAreMasked) {
  // The file is written directly so that the stored values are known in full before the endpoint
  // first shows them.
  tmp_.Write("cfg/mcp.json", R"({"mcpServers": [
      {"name": "gh", "command": "gh-mcp", "env": [{"name": "GH_TOKEN", "value": "ghp_secretvalue_1234"},
                                                  {"name": "REF", "value": "${GH}"}]},
      {"name": "api", "type": "http", "url": "http://127.0.0.1:9/mcp",
       "headers": [{"name": "Authorization", "value": "Bearer abcdefgh5678"}]}]})");
  auto got = Do("GET", "/api/mcp");
  ASSERT_EQ(got.code(), 200) << got.body();
  // The raw text is searched rather than single fields, so a value showing up anywhere in the
  // answer is caught.
  EXPECT_EQ(got.body().find("ghp_secret"), std::string::npos);
  EXPECT_EQ(got.body().find("abcdefgh"), std::string::npos);
  ordered_json doc = Body(got);
  // Four dots and the last four characters remain. The header value is masked as a whole, so its
  // leading "Bearer" disappears as well, while a value written as "${GH}" is shown as it stands.
  EXPECT_EQ(doc["mcpServers"][0]["env"][0]["value"], "••••1234");
  EXPECT_EQ(doc["mcpServers"][0]["env"][1]["value"], "${GH}");
  EXPECT_EQ(doc["mcpServers"][1]["headers"][0]["value"], "••••5678");

  // Sent back as shown, in another order, with one server's arguments changed.
  std::swap(doc["mcpServers"][0], doc["mcpServers"][1]);
  // After the swap index 1 is the server "gh". Restoring by position would now give each server
  // the other's values, so only a match by server and name can pass.
  doc["mcpServers"][1]["args"] = ordered_json::array({"--verbose"});
  auto put = Do("PUT", "/api/mcp", WriteJSON(doc));
  ASSERT_EQ(put.code(), 200) << put.body();
  EXPECT_EQ(put.body().find("ghp_secret"), std::string::npos);
  // The file must hold the real values again, although the answer to the same PUT shows them
  // masked. This text is also the baseline for the refusals below.
  const std::string saved = tmp_.Read("cfg/mcp.json");
  EXPECT_NE(saved.find("ghp_secretvalue_1234"), std::string::npos);
  EXPECT_NE(saved.find("Bearer abcdefgh5678"), std::string::npos);
  EXPECT_NE(saved.find("--verbose"), std::string::npos);

  // Each row breaks one part of the match: the ending (0000 instead of 1234), the server ("other"
  // instead of "gh"), and the header name ("X-Other" instead of "Authorization"). The error names
  // the place but not the stored value.
  struct Wrong {
    const char* body;
    const char* error;
  } wrong[] = {
      {R"({"mcpServers": [{"name": "gh", "command": "gh-mcp",
           "env": [{"name": "GH_TOKEN", "value": "••••0000"}]}]})",
       "invalid MCP config: masked value of env \"GH_TOKEN\" of server \"gh\" does not match a "
       "stored value"},
      {R"({"mcpServers": [{"name": "other", "command": "x",
           "env": [{"name": "GH_TOKEN", "value": "••••1234"}]}]})",
       "invalid MCP config: masked value of env \"GH_TOKEN\" of server \"other\" does not match "
       "a stored value"},
      {R"({"mcpServers": [{"name": "api", "type": "http", "url": "http://127.0.0.1:9/mcp",
           "headers": [{"name": "X-Other", "value": "••••5678"}]}]})",
       "invalid MCP config: masked value of header \"X-Other\" of server \"api\" does not match "
       "a stored value"},
  };
  // The file is compared after each row, so a refusal that still writes is pinned to the body that
  // caused it.
  for (const auto& tc : wrong) {
    auto refused = Do("PUT", "/api/mcp", tc.body);
    EXPECT_EQ(refused.code(), 400) << tc.body;
    EXPECT_EQ(Body(refused)["error"], tc.error);
    EXPECT_EQ(tmp_.Read("cfg/mcp.json"), saved);
  }
}

// Live sessions as a manager lists them; every other operation is refused.
class listedSessions final : public activeSessionManager {
 public:
  explicit listedSessions(std::vector<ActiveSessionInfo> rows) : rows_(std::move(rows)) {}
  // The endpoint under test needs nothing but the list of sessions. The other operations fail, so
  // a handler that came to depend on one of them would not get its expected answer.
  Result<ordered_json> CapabilityOverview() override { return Fail("unused"); }
  Result<bool> DeleteActiveSession(const std::string&) override { return Fail("unused"); }
  Result<SessionCapabilities> GetSessionCapabilities(const std::string&) override {
    return Fail("unused");
  }
  Result<std::vector<ordered_json>> GetSessionCapabilityEvents(const std::string&) override {
    return Fail("unused");
  }
  Result<std::vector<SessionMessageEntry>> GetSessionMessages(const std::string&) override {
    return Fail("unused");
  }
  Result<std::vector<ordered_json>> GetSessionRunEvents(const std::string&) override {
    return Fail("unused");
  }
  Result<SessionRuntimeSnapshot> GetSessionRuntime(const std::string&) override {
    return Fail("unused");
  }
  Result<std::vector<SessionMessageEntry>> GetSessionSubAgentMessages(const std::string&,
                                                                      const std::string&) override {
    return Fail("unused");
  }
  Result<std::vector<SessionSubAgentInfo>> GetSessionSubAgents(const std::string&) override {
    return Fail("unused");
  }
  Result<SessionToolResultDetail> GetSessionToolResult(const std::string&,
                                                       const std::string&) override {
    return Fail("unused");
  }
  // Rows come back in the order given, repeated ids included; the ambiguity cases depend on that.
  std::vector<ActiveSessionInfo> ListActiveSessions() override { return rows_; }
  Result<std::vector<quarn::session::SessionRun>> ListSessionRuns(const std::string&,
                                                                  int64_t) override {
    return Fail("unused");
  }
  Result<SessionCapabilities> PatchSessionCapabilities(const std::string&,
                                                       const SessionCapabilityPatch&) override {
    return Fail("unused");
  }
  Result<SessionRuntimeSnapshot> PatchSessionRuntime(const std::string&,
                                                     const SessionRuntimePatch&) override {
    return Fail("unused");
  }

 private:
  std::vector<ActiveSessionInfo> rows_;
};

// The list belongs to the work directory and the session id is just the way to find it, so the
// rows cover repeated ids and empty directories.
TEST_F(WorkspaceEndpointsTest, SessionMCPListFollowsTheLiveSessionsWorkDirectory) {
  const std::string a = (tmp_ / "a").string(), b = (tmp_ / "b").string();
  auto row = [](std::string id, std::string dir) {
    ActiveSessionInfo info;
    info.ID = std::move(id);
    info.WorkDir = std::move(dir);
    return info;
  };
  // "two" points to two different directories and cannot be resolved. "three" has an empty
  // directory first and a real one second, and resolves to the real one. "blank" has no directory
  // at all.
  listedSessions manager({row("one", a), row("two", a), row("two", b), row("blank", ""),
                          row("three", ""), row("three", a)});
  // Calls the handler directly instead of through the mux, because the manager and the id are
  // passed as arguments.
  auto call = [&](const std::string& id, const char* method, std::string body = "") {
    Request r;
    r.method = method;
    r.path = "/api/sessions/" + id + "/mcp";
    r.body = std::move(body);
    ResponseRecorder w;
    handleSessionMCPConfig(w, r, &manager, id);
    return w;
  };
  auto put = call("one", "PUT", R"({"mcpServers": [{"name": "x", "type": " http ", "url": "u"}]})");
  ASSERT_EQ(put.code(), 200) << put.body();
  // The type was sent as " http ", so this also checks the trimming. The space after the colon is
  // part of the search: the file is written with spacing, unlike the compact answers.
  EXPECT_NE(tmp_.Read("a/.quarn/mcp.json").find("\"type\": \"http\""), std::string::npos);
  EXPECT_EQ(Body(call("one", "GET")), Body(put));
  EXPECT_EQ(call("three", "GET").code(), 200) << "an empty directory before a real one is passed";

  // A session without a work directory is answered exactly like one that does not exist.
  struct Case {
    const char* id;
    int status;
    const char* error;
  } cases[] = {{"two", 400, "active session ID is ambiguous"},
               {"blank", 404, "session not found"},
               {"nosuch", 404, "session not found"}};
  for (const auto& c : cases) {
    auto w = call(c.id, "GET");
    EXPECT_EQ(w.code(), c.status) << c.id;
    EXPECT_EQ(Body(w)["error"], c.error) << c.id;
  }
  auto none = Request{};
  none.method = "GET";
  ResponseRecorder w;
  // With no manager there is nothing to search, so the answer is 503 rather than "session not
  // found".
  handleSessionMCPConfig(w, none, nullptr, "one");
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(Body(w)["error"], "API server not ready");
}

// Whatever is not accepted gives the fallback, here 20. A leading plus is allowed but a leading
// space is not, and the twenty-digit number is beyond the range of int64, whose largest value has
// nineteen digits. 1000 passes, so no upper limit is applied here.
TEST(ParsePositiveInt, AcceptsOnlyPositiveDecimalIntegers) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {{"+7", 7},     {"7", 7},   {"-3", 20}, {"0", 20}, {"", 20},
               {"1.5", 20},   {"7x", 20}, {" 7", 20}, {"+", 20}, {"99999999999999999999", 20},
               {"1000", 1000}};
  for (const auto& c : cases) EXPECT_EQ(parsePositiveInt(c.text, 20), c.want) << c.text;
}

// The first half must run before the database is opened, because it checks the answers given when
// there is no file.
TEST_F(WorkspaceEndpointsTest, StatisticsWithoutAndWithADatabase) {
  struct Empty {
    const char* target;
    int status;
    const char* body;
  } empties[] = {
      {"/api/stats/", 200,
       "{\"totalRequests\":0,\"inputTokens\":0,\"outputTokens\":0,\"totalTokens\":0}\n"},
      {"/api/stats/summary", 200,
       "{\"totalRequests\":0,\"inputTokens\":0,\"outputTokens\":0,\"totalTokens\":0}\n"},
      {"/api/stats/recent?page=5&pageSize=7", 200,
       "{\"items\":[],\"total\":0,\"page\":1,\"pageSize\":20}\n"},
      {"/api/stats/timeseries", 200, "[]\n"},
      {"/api/stats/by-provider", 200, "[]\n"},
      {"/api/stats/by-model", 200, "[]\n"},
      {"/api/stats/summary/", 404, "{\"error\":\"unknown stats endpoint\"}\n"},
      {"/api/stats/other", 404, "{\"error\":\"unknown stats endpoint\"}\n"},
  };
  // Bodies are compared byte for byte, including the final newline. Without a database the
  // requested page 5 of size 7 is ignored and page 1 of size 20 is reported. The bare
  // "/api/stats/" answers as the summary, yet "summary/" with a slash is unknown.
  for (const auto& c : empties) {
    auto w = Do("GET", c.target);
    EXPECT_EQ(w.code(), c.status) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
  }
  EXPECT_EQ(Do("POST", "/api/stats/summary").code(), 405);
  EXPECT_EQ(Do("POST", "/api/stats/summary").body(), "");

  auto db = dao::OpenBunDatabase(JoinPath(Sessions(), "sessions.db"));
  ASSERT_TRUE(db) << db.error().message();
  // Three requests fall on 1 May, two of them in the hour from 10:00, and one on 3 May. The tokens
  // add up to 60 and 40, which the totals below rely on.
  struct Row {
    const char* ts;
    const char* provider;
    const char* model;
    int tokens;
  } rows[] = {{"2024-05-01T10:05:00Z", "loop", "m1", 10},
              {"2024-05-01T10:40:00Z", "loop", "m2", 20},
              {"2024-05-01T12:00:00Z", "other", "m1", 30},
              {"2024-05-03T01:00:00Z", "loop", "m1", 40}};
  for (const auto& row : rows) {
    dao::StatsRecord r;
    r.Timestamp = row.ts;
    r.SessionID = "s1";
    r.Provider = row.provider;
    r.Protocol = "openai-chat";
    r.Model = row.model;
    // The token counts are even, so the two halves add up to the total exactly; an odd count would
    // lose one.
    r.InputTokens = row.tokens / 2;
    r.OutputTokens = row.tokens / 2;
    r.TotalTokens = row.tokens;
    ASSERT_TRUE(dao::StatsDAO::Insert(Context::Background(), *db, &r));
  }
  ordered_json summary = Body(Do("GET", "/api/stats/"));
  EXPECT_EQ(summary["totalRequests"], 4);
  EXPECT_EQ(summary["totalTokens"], 100);
  // The end date includes its whole day: the request at 12:00 counts, giving 10 + 20 + 30 = 60.
  EXPECT_EQ(Body(Do("GET", "/api/stats/summary?from=2024-05-01&to=2024-05-01"))["totalTokens"], 60);
  // The "vendor" parameter filters on the stored provider.
  EXPECT_EQ(Body(Do("GET", "/api/stats/summary?vendor=other"))["totalRequests"], 1);
  // A date that cannot be parsed is ignored, not refused, so all four requests are counted.
  EXPECT_EQ(Body(Do("GET", "/api/stats/summary?from=garbage"))["totalRequests"], 4);

  ordered_json days = Body(Do("GET", "/api/stats/timeseries"));
  // Grouping is by day unless asked otherwise, and the oldest comes first. 2 May has no requests
  // and gets no entry, hence two entries and not three.
  ASSERT_EQ(days.size(), 2u) << days;
  EXPECT_EQ(days[0]["totalTokens"], 60);
  EXPECT_EQ(days[0]["requests"], 3);
  ordered_json hours = Body(Do("GET", "/api/stats/timeseries?groupBy=1h&to=2024-05-01"));
  // Only the hours 10 and 12 have requests; the empty hour between them is left out as well.
  ASSERT_EQ(hours.size(), 2u) << hours;
  EXPECT_EQ(hours[0]["requests"], 2);
  EXPECT_EQ(hours[1]["totalTokens"], 30);

  ordered_json providers = Body(Do("GET", "/api/stats/by-provider"));
  ASSERT_EQ(providers.size(), 2u) << providers;
  ordered_json models = Body(Do("GET", "/api/stats/by-model?vendor=loop"));
  // "loop" used m1 twice and m2 once, which makes two models.
  ASSERT_EQ(models.size(), 2u) << models;

  ordered_json page = Body(Do("GET", "/api/stats/recent?page=2&pageSize=3"));
  EXPECT_EQ(page["total"], 4);
  EXPECT_EQ(page["page"], 2);
  EXPECT_EQ(page["pageSize"], 3);
  // Four rows in pages of three leave one row for page 2, while "total" still counts all four.
  ASSERT_EQ(page["items"].size(), 1u) << page;
  EXPECT_EQ(page["items"][0]["sessionId"], "s1");
  // Zero and text that is not a number fall back to the defaults, the same rule as in the
  // parsePositiveInt test.
  ordered_json defaults = Body(Do("GET", "/api/stats/recent?page=0&pageSize=abc"));
  EXPECT_EQ(defaults["page"], 1);
  EXPECT_EQ(defaults["pageSize"], 20);
  EXPECT_EQ(defaults["items"].size(), 4u);
}

}  // namespace
}  // namespace quarn::serve::manage
