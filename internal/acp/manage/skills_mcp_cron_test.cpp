// The skills, MCP and cron methods over real files and a real job store: the refusals that
// must leave everything as it was, and the rules the editor cannot see from one answer.
#include <thread>

#include "internal/acp/manage/manage_test_fixture.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/cron/store.hpp"
#include "internal/util/files.hpp"

namespace quarn::acp::manage::testing {
namespace {

// Puts a project skill named "review" on disk before each test, so skills/set can name a skill
// that exists. The tests send raw JSON through Call and then compare the answer with the files and
// with host_, because an answer alone cannot show whether a refused call still wrote something.
class SkillsMCPCronTest : public ManageTest {
 protected:
  void SetUp() override {
    ManageTest::SetUp();
    Write(project() / ".quarn" / "skills" / "review" / "SKILL.md",
          "---\nname: review\ndescription: Review the change\n---\nReview.\n");
  }
  // Returns the path as a JSON string literal, with its quotes and escapes, so callers splice it
  // into request text without adding quotes of their own.
  std::string ProjectCwd() const { return WriteJSON(ordered_json(project().string())); }
};

TEST_F(SkillsMCPCronTest, AStoredSkillsValueThatIsNoObjectLeavesTheFileAlone) {
  // Valid JSON whose "skills" is an array instead of an object. The unrelated "zz" key and the
  // exact spacing are there so that a rewrite of the file would show in the text comparison below.
  const std::string text = R"({"skills": ["review"], "zz": 1})";
  WriteGlobal(text);
  auto answer = Call("quarn/manage/skills/set",
                     R"({"cwd":)" + ProjectCwd() + R"(,"name":"review","enabled":false})");
  EXPECT_EQ(Code(answer), "settings_unavailable");
  EXPECT_TRUE(Message(answer).starts_with("parse skills settings: ")) << Message(answer);
  EXPECT_EQ(Read(global_file()), text);
  // The refusal must also stop before the host's list is touched, or the running catalogue would
  // disagree with the file.
  EXPECT_FALSE(host_.disabledSkills);

  // A good value: disabling reaches the shared catalogue too.
  WriteGlobal(R"({"skills": {"disabled": ["b", " b", ""]}})");
  // The key is spelled "CWD" here and the call still succeeds, so this method does not insist on
  // the case of its parameter names, unlike the MCP and cron field checks further down.
  answer = Call("quarn/manage/skills/set",
                R"({"CWD":)" + ProjectCwd() + R"(,"name":"review","enabled":false})");
  // Stored entries are cleaned on the way: " b" trims to a duplicate of "b" and the empty one is
  // dropped, which leaves "b"; "review" is then added.
  EXPECT_EQ(answer["result"]["skillsDisabled"], (ordered_json{"b", "review"}));
  ASSERT_TRUE(host_.disabledSkills);
  EXPECT_EQ(*host_.disabledSkills, (std::vector<std::string>{"b", "review"}));
}

TEST_F(SkillsMCPCronTest, MCPSetRefusalsNameTheFirstFaultAndWriteNothing) {
  const auto path = config_dir() / "mcp.json";
  // One server with one stored env value, K. The refusals must not alter it, and the placeholder
  // "***" can only stand for a value that is already stored here.
  const std::string stored = R"({"mcpServers": [{"name": "a", "command": "x",
      "env": [{"name": "K", "value": "secret"}]}]})";
  Write(path, stored);
  struct Case {
    std::string servers;
    std::string code;
    std::string message;
  };
  // Each row is refused for one reason. Names are compared after trimming, so "a" and " a "
  // collide. The text "true" is not converted to a boolean, and a url of one space counts as
  // missing. "***" for NEW fails because only K has a stored value. "Command" is refused since
  // field names are matched with their case.
  const std::vector<Case> cases = {
      {R"([1])", "mcp_server_invalid", "each server entry must be a JSON object"},
      {R"([{"name":" "}])", "mcp_server_invalid", "each server entry requires a non-empty name"},
      {R"([{"name":"a"},{"name":" a "}])", "mcp_server_invalid", "duplicate MCP server name \"a\""},
      {R"([{"name":"a","args":["x",1]}])", "mcp_server_invalid",
       "server a: args must be an array of strings"},
      {R"([{"name":"a","headers":[{"name":" ","value":"v"}]}])", "mcp_server_invalid",
       "server a: headers entries require a non-empty name"},
      {R"([{"name":"a","enabled":"true"}])", "mcp_server_invalid",
       "server a: enabled must be a boolean"},
      {R"([{"name":"a","type":"sse","url":" "}])", "mcp_server_invalid",
       "server a: sse transport requires a url"},
      {R"([{"name":"a","env":[{"name":"NEW","value":"***"}]}])", "mcp_server_invalid",
       "server a: env \"NEW\" has no stored value to keep"},
      {R"([{"name":"a","Command":"y"}])", "mcp_field_not_allowed",
       "MCP server field \"Command\" is not writable through quarn/manage/mcp/set"},
  };
  for (const Case& c : cases) {
    auto answer = Call("quarn/manage/mcp/set", R"({"servers":)" + c.servers + "}");
    EXPECT_EQ(Code(answer), c.code) << c.servers;
    EXPECT_EQ(Message(answer), c.message) << c.servers;
  }
  // Compared as text after all nine refusals, so even a rewrite that kept the same values would be
  // noticed.
  EXPECT_EQ(Read(path), stored);
  // Absent and null are told apart: empty params lack "servers" altogether, while an explicit null
  // is present but is no array.
  EXPECT_EQ(Message(Call("quarn/manage/mcp/set", "")), "servers is required");
  EXPECT_EQ(Message(Call("quarn/manage/mcp/set", R"({"servers":null})")),
            "servers array is required");

  // An entry naming only its server keeps everything stored; "enabled" is then explicit.
  auto answer = Call("quarn/manage/mcp/set", R"({"servers":[{"name":"a","enabled":true}]})");
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  // The answer is the merged entry: command and env come from the file, "enabled" from the
  // request, and the type is reported as stdio although the file names none. The env value is
  // masked, so the secret never travels back to the editor.
  EXPECT_EQ(answer["result"]["servers"][0],
            (ordered_json{{"name", "a"},
                          {"type", "stdio"},
                          {"enabled", true},
                          {"command", "x"},
                          {"env", {{{"name", "K"}, {"value", "***"}}}}}));
  auto file = ParseJSON(Read(path));
  ASSERT_TRUE(file);
  // Masking belongs to the answer only. If the placeholder reached the file, the server would lose
  // its real value.
  EXPECT_EQ((*file)["mcpServers"][0]["env"][0]["value"], "secret");
  EXPECT_EQ((*file)["mcpServers"][0]["enabled"], true);
  // The file holds secrets, so after a write only its owner may read or write it.
  EXPECT_EQ(Mode(path), 0600u);
}

// Adds a real SQLite job store and a scheduler to the fixture. The tests and the methods share the
// one store, so a test can plant or alter a job behind the methods' back and read what a call
// really saved.
class CronMethodsTest : public SkillsMCPCronTest {
 protected:
  void SetUp() override {
    SkillsMCPCronTest::SetUp();
    store_ = std::make_shared<cron::SQLiteCronStore>((home() / "sessions").string());
    cron::SchedulerOptions options;
    options.store = store_;
    scheduler_ = std::make_shared<cron::Scheduler>(std::move(options));
    // The lambda reads the members at each call and hands out both objects together. A test can
    // replace it with nullptr to play a host without cron.
    host_.cron = [this]() -> Result<ManageCron> { return ManageCron{scheduler_, store_}; };
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the scheduler is stopped and released before the base fixture is
    // torn down, while store_ is still held.
    scheduler_->Stop();
    scheduler_.reset();
    SkillsMCPCronTest::TearDown();
  }
  // Returns a value, so it cannot use ASSERT, which needs a void function. A missing job is
  // recorded as a failure and a default job is returned, so the caller goes on without
  // dereferencing an empty result.
  cron::CronJob Stored(const std::string& id) {
    auto job = store_->Get(id);
    EXPECT_TRUE(job) << id;
    return job ? *job : cron::CronJob{};
  }

  std::shared_ptr<cron::SQLiteCronStore> store_;
  std::shared_ptr<cron::Scheduler> scheduler_;
};

TEST_F(CronMethodsTest, FieldRefusalsCarryTheirCodeAndFieldAndStoreNothing) {
  struct Case {
    std::string params;
    std::string code;
    std::string field;
    std::string message;
  };
  // An empty message means that the text is not compared in the loop. A null "enabled" is refused,
  // not taken as absent; "Mode" and "YOLO" show that field names and modes are matched with their
  // case; names and prompts of spaces count as missing.
  const std::vector<Case> cases = {
      {R"([])", "invalid_params", "", "params must be a JSON object"},
      {R"({"name":"n","prompt":"p","Mode":"agent"})", "cron_field_not_allowed", "Mode",
       "field \"Mode\" is not allowed"},
      {R"({"name":1,"prompt":"p"})", "cron_field_invalid", "name", "name must be a string"},
      {R"({"name":"n","prompt":"p","enabled":null})", "cron_field_invalid", "enabled",
       "enabled must be a boolean"},
      {R"({"name":"n","prompt":"p","enabled":"true"})", "cron_field_invalid", "enabled",
       "enabled must be a boolean"},
      {R"({"name":"  ","prompt":"p"})", "cron_field_invalid", "name", "name is required"},
      {R"({"name":"n","prompt":"   "})", "cron_field_invalid", "prompt", "prompt is required"},
      {R"({"name":"n","prompt":"p","mode":"YOLO"})", "cron_mode_invalid", "mode",
       "mode \"YOLO\" must be agent or yolo"},
      {R"({"name":"n","prompt":"p","schedule":"sometimes"})", "cron_schedule_invalid", "schedule",
       ""},
  };
  for (const Case& c : cases) {
    auto answer = Call("quarn/manage/cron/create", c.params);
    EXPECT_EQ(Code(answer), c.code) << c.params;
    // A refusal that concerns no single field, such as params of [], may leave "field" out; the
    // default then makes it compare equal to the empty string.
    EXPECT_EQ(answer["error"]["data"].value("field", ""), c.field) << c.params;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(answer), c.message) << c.params;
    }
  }
  // Only the start of the schedule message is fixed here, which is why its row above carries no
  // text.
  EXPECT_TRUE(Message(Call("quarn/manage/cron/create",
                           R"({"name":"n","prompt":"p","schedule":"sometimes"})"))
                  .starts_with("schedule: unsupported schedule format"));
  auto jobs = store_->List();
  ASSERT_TRUE(jobs);
  // An empty store shows that each refusal came before anything was saved.
  EXPECT_TRUE(jobs->empty());
  // The id checks come before the scheduler is asked for.
  host_.cron = nullptr;
  EXPECT_EQ(Message(Call("quarn/manage/cron/run", R"({"id":" "})")), "id is required");
  // The list call has no id to check, so the absent scheduler is the first thing it can report.
  EXPECT_EQ(Code(Call("quarn/manage/cron/list", "")), "cron_unavailable");
}

TEST_F(CronMethodsTest, UpdateKeepsWhatItIsNotGivenAndTheScheduleDecidesOneShot) {
  auto created =
      Call("quarn/manage/cron/create", R"({"name":" n ","prompt":"p","mode":" agent "})");
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const std::string id = created["result"]["job"]["id"];
  EXPECT_EQ(created["result"]["job"]["name"], "n");
  EXPECT_EQ(created["result"]["job"]["mode"], "agent");
  // Plays a finished history by writing straight to the store, giving the update below run data
  // that it could lose.
  cron::CronJob ran = Stored(id);
  ran.RunCount = 3;
  ran.LastStatus = "success";
  ASSERT_TRUE(store_->Update(ran));

  auto enabled_only = Call("quarn/manage/cron/update", R"({"id":")" + id + R"(","enabled":false})");
  EXPECT_EQ(enabled_only["result"]["job"]["runCount"], 3);
  // The job was created without a schedule, which makes it one-shot; changing only "enabled" must
  // not disturb that or the run count.
  EXPECT_EQ(enabled_only["result"]["job"]["oneshot"], true);
  EXPECT_EQ(enabled_only["result"]["job"]["enabled"], false);

  auto daily = Call("quarn/manage/cron/update", R"({"id":")" + id + R"(","schedule":"@daily"})");
  EXPECT_EQ(daily["result"]["job"]["oneshot"], false);
  EXPECT_TRUE(daily["result"]["job"].contains("nextRun"));
  // Read from the store as well, since the answer alone would not prove that the new next run was
  // saved.
  EXPECT_FALSE(Stored(id).NextRun.IsZero());
  EXPECT_EQ(Stored(id).Prompt, "p");

  // Going back from "@daily" must also clear the next run, or a one-shot job would still show the
  // time of its old schedule.
  auto once = Call("quarn/manage/cron/update", R"({"id":")" + id + R"(","schedule":"@once"})");
  EXPECT_EQ(once["result"]["job"]["oneshot"], true);
  EXPECT_FALSE(once["result"]["job"].contains("nextRun"));
}

TEST_F(CronMethodsTest, ListIsNewestFirstThenByIdAndRunRefusesALiveRun) {
  const Time at = Time::FromUnix(1714550400);  // 2024-05-01T08:00:00Z
  // Stored out of order on purpose. cron-c is one second newer and comes first; cron-a and cron-b
  // share a time, so their ids decide. The "quarn-maintenance:" job is stored like the others but
  // must not be listed.
  for (std::string id : {"cron-b", "cron-a", "cron-c", "quarn-maintenance:x"}) {
    cron::CronJob job;
    job.ID = id;
    job.Name = id;
    job.Prompt = "p";
    job.Mode = "yolo";
    job.OneShot = true;
    job.CreatedAt = id == "cron-c" ? at + std::chrono::seconds(1) : at;
    job.A2AToken = "token-never-shown";
    ASSERT_TRUE(store_->Create(job));
  }
  auto listed = Call("quarn/manage/cron/list", "");
  std::vector<std::string> ids;
  for (const auto& job : listed["result"]["jobs"]) ids.push_back(job["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"cron-c", "cron-a", "cron-b"}));
  EXPECT_EQ(listed["result"]["jobs"][1]["createdAt"], "2024-05-01T08:00:00Z");
  // Searches the whole serialized answer, so the token would be found under whatever key it
  // appeared.
  EXPECT_EQ(WriteJSON(listed).find("token-never-shown"), std::string::npos);

  cron::CronJob busy = Stored("cron-a");
  busy.LastStatus = "running";
  // A run that began an hour ago still counts as live, whereas one of 25 hours below does not; the
  // limit lies somewhere between the two.
  busy.LastRun = Time::Now() - std::chrono::hours(1);
  ASSERT_TRUE(store_->Update(busy));
  auto refused = Call("quarn/manage/cron/run", R"({"id":"cron-a"})");
  EXPECT_EQ(Code(refused), "cron_job_running");
  EXPECT_TRUE(Message(refused).starts_with("run cron job: ")) << Message(refused);
  EXPECT_EQ(Code(Call("quarn/manage/cron/run", R"({"id":"cron-none"})")), "cron_job_not_found");
  auto removed = Call("quarn/manage/cron/remove", R"({"id":"cron-none"})");
  EXPECT_EQ(Code(removed), "cron_job_not_found");
  EXPECT_EQ(Message(removed), "delete cron job: cron job \"cron-none\" not found");

  // A "running" status a day old is a run that died: it starts again.
  busy.LastRun = Time::Now() - std::chrono::hours(25);
  ASSERT_TRUE(store_->Update(busy));
  // The id is sent with spaces around it and comes back trimmed as "cron-a".
  auto again = Call("quarn/manage/cron/run", R"({"id":" cron-a "})");
  EXPECT_EQ(again["result"],
            (ordered_json{{"ok", true}, {"jobId", "cron-a"}, {"triggered", true}}));
  // The answer only says that the run was triggered, so the test waits for it before TearDown
  // stops the scheduler.
  scheduler_->waitForJobs();
}

}  // namespace
}  // namespace quarn::acp::manage::testing
