/*
 * Drives the cron tool with JSON arguments and compares its replies, its errors and the records it
 * leaves. The fixture places the tool on a view scoped to session "s1" over a SQLite store, with a
 * fixed clock. Tests act through the tool and check through the unscoped store, which also lets
 * them plant jobs of other sessions and run states that the tool does not set itself. The last
 * test claims jobs directly on that store, to show which changes to a record make a job due.
 */
#include "internal/cron/tool.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "internal/agent/event.hpp"
#include "internal/cron/scoped_store.hpp"
#include "internal/cron/test_helpers.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/util/json.hpp"

namespace quarn::cron {
namespace {

using std::chrono::hours;

// Members are built in the order declared and destroyed in reverse, so the directory must come
// before the store that uses its path, and the store before the view and the tool.
class CronToolTest : public ::testing::Test {
 protected:
  // The background context carries no calling agent's mode, so modes pass through as asked; tests
  // of the mode limit build their own context. Malformed JSON makes parse throw, which fails the
  // test.
  Result<std::string> Call(const std::string& args_json) {
    Result<tools::ToolResult> r =
        tool_.Execute(Context::Background(), ordered_json::parse(args_json));
    if (!r) return Fail(r.error());
    return r->Text;
  }
  // The expectation does not stop the test, so a failure yields "" and the caller's own comparison
  // fails as well. The message after the macro is evaluated just on failure, when r does hold an
  // error.
  std::string Ok(const std::string& args_json) {
    Result<std::string> r = Call(args_json);
    EXPECT_TRUE(r) << args_json << ": " << r.error().message();
    return r ? *r : "";
  }
  // Mirror of Ok: an unexpected success is recorded with its reply, and "" is returned.
  std::string Err(const std::string& args_json) {
    Result<std::string> r = Call(args_json);
    EXPECT_FALSE(r) << args_json << " succeeded: " << *r;
    return r ? "" : r.error().message();
  }
  // The id the create reply names.
  static std::string IDOf(const std::string& reply) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(reply, m, std::regex("ID: (cron-[0-9a-f]+)"))) << reply;
    return m.size() > 1 ? m[1].str() : "";
  }
  // Reads past the session view, so it also finds jobs of other sessions. The result is
  // dereferenced unchecked, so the id must exist.
  CronJob Stored(const std::string& id) { return *base_->Get(id); }

  session::testenv::SessionDir dir_;
  std::shared_ptr<SQLiteCronStore> base_ = std::make_shared<SQLiteCronStore>(dir_.path());
  std::shared_ptr<sessionScopedStore> view_ =
      std::make_shared<sessionScopedStore>(base_, "s1", "/work/s1");
  Time now_ = At("2026-01-05T10:17:42Z");
  // The scheduler can be null because the tool does not call it. The clock reads now_ at the time
  // of the call, so a test that changed now_ would be followed.
  CronTool tool_{view_, nullptr, [this] { return now_; }};
};

TEST_F(CronToolTest, DescribesItself) {
  EXPECT_EQ(tool_.Name(), "cron");
  EXPECT_EQ(tool_.PromptSnippet(), "Manage scheduled background tasks (one-time or periodic)");
  // Asserted rather than expected, because the next check indexes into the list.
  ASSERT_EQ(tool_.PromptGuidelines().size(), 8u);
  EXPECT_EQ(tool_.PromptGuidelines()[2],
            "Use `cron(action=\"list\")` to see this session's tasks.");
  ordered_json schema = ordered_json::parse(tool_.Parameters());
  EXPECT_EQ(schema["required"], ordered_json::array({"action"}));
  std::vector<std::string> keys;
  for (auto& [key, value] : schema["properties"].items()) keys.push_back(key);
  // The comparison covers order as well as names, so a property added or moved in the schema has
  // to be changed here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "id", "name", "prompt", "schedule", "oneshot",
                                            "mode"}));
  // "remove" and "delete" count separately although they do the same.
  EXPECT_EQ(schema["properties"]["action"]["enum"].size(), 7u);
  EXPECT_EQ(schema["properties"]["mode"]["enum"], ordered_json::array({"agent", "yolo"}));
}

TEST_F(CronToolTest, UnknownActionsAndMissingArguments) {
  const std::string tail = " (use: list, create, enable, disable, remove/delete, run)";
  EXPECT_EQ(Err(R"({})"), "unknown action: " + tail);
  EXPECT_EQ(Err(R"({"action":"LIST"})"), "unknown action: LIST" + tail);
  // A number is read as an absent string, hence the same message as for {}.
  EXPECT_EQ(Err(R"({"action":7})"), "unknown action: " + tail);
  EXPECT_EQ(Err(R"({"action":"create","prompt":"p"})"), "name is required for create");
  EXPECT_EQ(Err(R"({"action":"create","name":"n"})"), "prompt is required for create");
  EXPECT_EQ(Err(R"({"action":"enable"})"), "id or name is required");
  // Blanks are trimmed before the emptiness test, so they count as missing.
  EXPECT_EQ(Err(R"({"action":"run","id":"  ","name":" "})"), "id or name is required");
  // The name error comes from the tool's own search and the ID error from the store, which is why
  // the two texts differ.
  EXPECT_EQ(Err(R"({"action":"remove","name":"ghost"})"), "cron job named \"ghost\" not found");
  EXPECT_EQ(Err(R"({"action":"disable","id":"ghost"})"), "cron job \"ghost\" not found");
}

TEST_F(CronToolTest, CreateRepliesForEachKindOfSchedule) {
  std::string reply = Ok(R"({"action":"create","name":"tidy","prompt":"clean up"})");
  std::string id = IDOf(reply);
  EXPECT_EQ(reply, "✅ Cron job created (one-shot):\n  ID: " + id +
                       "\n  Name: tidy\n  Schedule: (one-shot)\n  Mode: yolo\n  Prompt: clean up");
  CronJob job = Stored(id);
  EXPECT_TRUE(job.OneShot);
  // A one-shot job gets no next run; a zero time stands for that.
  EXPECT_TRUE(job.NextRun.IsZero());
  EXPECT_TRUE(job.Enabled);
  // The tool sets neither the session nor the work directory; both come from the scoped view it
  // writes through.
  EXPECT_EQ(job.SessionID, "s1");
  EXPECT_EQ(job.WorkDir, "/work/s1");

  // The flag wins; the schedule text is kept.
  reply = Ok(
      R"({"action":"create","name":"n2","prompt":"p","schedule":"@daily","oneshot":true,"mode":"agent"})");
  job = Stored(IDOf(reply));
  EXPECT_NE(reply.find("(one-shot):"), std::string::npos);
  EXPECT_NE(reply.find("Schedule: (one-shot)\n  Mode: agent\n"), std::string::npos) << reply;
  EXPECT_EQ(job.Schedule, "@daily");
  EXPECT_TRUE(job.OneShot);

  // "@once" written out is periodic by the tool's rule but has no next instant.
  reply = Ok(R"({"action":"create","name":"n3","prompt":"p","schedule":"@once"})");
  EXPECT_NE(reply.find("(periodic):"), std::string::npos);
  EXPECT_NE(reply.find("Schedule: @once\n"), std::string::npos);
  EXPECT_EQ(reply.find("Next run"), std::string::npos);
  EXPECT_FALSE(Stored(IDOf(reply)).OneShot);

  // The string "yes" is not a JSON boolean, so the flag reads as false and the job stays periodic.
  // With the clock at 10:17:42Z the next run falls at 10:47:42Z.
  reply =
      Ok(R"({"action":"create","name":"n4","prompt":"p","schedule":"@every 30m","oneshot":"yes"})");
  job = Stored(IDOf(reply));
  EXPECT_EQ(job.NextRun, now_ + std::chrono::minutes(30));
  EXPECT_NE(
      reply.find("Mode: yolo\n  Next run: " + FormatRFC3339(job.NextRun.Local()) + "\n  Prompt: p"),
      std::string::npos)
      << reply;

  // Nothing is stored for a schedule that does not parse.
  const size_t before = base_->List()->size();
  // The expression asks for 30 February, a date that does not exist, so it is well formed but has
  // no next run.
  EXPECT_EQ(Err(R"({"action":"create","name":"bad","prompt":"p","schedule":"0 0 30 2 *"})"),
            "invalid schedule: cron expression has no occurrence within five years");
  EXPECT_EQ(base_->List()->size(), before);

  // A prompt of 101 bytes is shown as its first 100 and "...".
  reply = Ok(R"({"action":"create","name":" ","prompt":")" + std::string(101, 'a') + R"("})");
  EXPECT_TRUE(reply.ends_with("Prompt: " + std::string(100, 'a') + "...")) << reply;
}

TEST_F(CronToolTest, JobsGetNoMoreLicenceThanTheAgentCreatingThem) {
  // Calls Execute directly because the context must carry the caller's mode. It returns the stored
  // mode rather than the one in the reply, since the record is what a later run goes by.
  auto create = [&](std::string caller, std::string mode) -> Result<std::string> {
    ordered_json args = {{"action", "create"}, {"name", "n"}, {"prompt", "p"}};
    if (!mode.empty()) args["mode"] = mode;
    Context ctx = agent::ContextWithParentMode(Context::Background(), caller);
    Result<tools::ToolResult> r = tool_.Execute(ctx, args);
    if (!r) return Fail(r.error());
    return Stored(IDOf(r->Text)).Mode;
  };
  EXPECT_EQ(*create("yolo", ""), "yolo");
  // An "os" caller sets no limit, but the default is still "yolo" and not the caller's own mode.
  EXPECT_EQ(*create("os", ""), "yolo");
  EXPECT_EQ(*create("agent", ""), "agent");
  EXPECT_EQ(*create("agent", "agent"), "agent");
  EXPECT_EQ(create("agent", "yolo").error().message(),
            "mode \"yolo\" exceeds the calling agent's mode \"agent\"");
  // The mode left out becomes "agent" before the check, so the message names a mode the caller did
  // not write.
  EXPECT_EQ(create("plan", "").error().message(),
            "mode \"agent\" exceeds the calling agent's mode \"plan\"");
}

TEST_F(CronToolTest, ListShowsOnlyThisSessionsJobsWithTheirState) {
  EXPECT_EQ(Ok(R"({"action":"list"})"), "No cron jobs configured.");
  // Planted through the base store, because the tool offers no way to set run counts, errors or
  // creation times.
  CronJob failed;
  failed.ID = "cron-b";
  failed.SessionID = "s1";
  failed.Name = "report";
  // One byte over the list's limit of 80, the shortest prompt that gets cut.
  failed.Prompt = std::string(81, 'x');
  failed.Schedule = "@daily";
  failed.Mode = "agent";
  failed.Enabled = true;
  failed.CreatedAt = At("2026-01-02T00:00:00Z");
  // The half second checks that the list prints whole seconds.
  failed.LastRun = At("2026-01-04T08:00:00.5Z");
  failed.RunCount = 3;
  failed.LastStatus = "failed";
  failed.LastError = "boom";
  ASSERT_TRUE(base_->Create(failed));
  CronJob paused;
  paused.ID = "cron-a";
  paused.SessionID = "s1";
  paused.Name = "digest";
  // 79 ASCII bytes and a three-byte character across the limit: cut before it.
  paused.Prompt = std::string(79, 'y') + "€z";
  paused.OneShot = true;
  paused.Mode = "yolo";
  paused.CreatedAt = At("2026-01-01T00:00:00Z");
  // "success" has no label of its own, so the status shown comes from Enabled, which is left unset
  // here and is expected to read as disabled.
  paused.LastStatus = "success";
  ASSERT_TRUE(base_->Create(paused));
  // Differs from the paused job just in ID and session, so its absence from the list can be put
  // down to the session.
  CronJob other = paused;
  other.ID = "cron-other";
  other.SessionID = "s2";
  ASSERT_TRUE(base_->Create(other));
  CronJob maintenance = paused;
  maintenance.ID = "quarn-maintenance:artifact-storage";
  maintenance.SessionID = "s1";  // even if it claimed this session, it is never listed
  ASSERT_TRUE(base_->Create(maintenance));

  // Two of the four planted jobs are expected, and the count in the heading must be taken after
  // filtering. The second job has neither a last run nor an error, so both lines are left out.
  EXPECT_EQ(Ok(R"({"action":"list"})"),
            "Cron jobs (2):\n\n"
            "- [cron-b] report\n"
            "  Status: ❌ failed | Mode: agent | Schedule: @daily | Runs: 3\n"
            "  Prompt: " +
                std::string(80, 'x') +
                "...\n"
                "  Last run: 2026-01-04T08:00:00Z\n"
                "  Error: boom\n"
                "\n"
                "- [cron-a] digest\n"
                "  Status: ⏸ disabled | Mode: yolo | Schedule: (one-shot) | Runs: 0\n"
                "  Prompt: " +
                std::string(79, 'y') +
                "...\n"
                "\n");
}

TEST_F(CronToolTest, JobsAreFoundByIdOrByAUniqueName) {
  const std::string a =
      IDOf(Ok(R"({"action":"create","name":"Backup","prompt":"p","schedule":"@daily"})"));
  const std::string b =
      IDOf(Ok(R"({"action":"create","name":"backup","prompt":"p","schedule":"@daily"})"));
  const std::string c =
      IDOf(Ok(R"({"action":"create","name":"Ünïcode","prompt":"p","schedule":"@daily"})"));
  // Both jobs match when case is ignored, so the tool refuses to choose.
  EXPECT_EQ(Err(R"({"action":"disable","name":"BACKUP"})"),
            "cron job name \"BACKUP\" is ambiguous; use id");
  // The blanks around the ID are trimmed before the lookup.
  EXPECT_EQ(Ok(R"({"action":"disable","id":" )" + a + R"( "})"),
            "✅ Cron job " + a + " disabled: Backup");
  EXPECT_FALSE(Stored(a).Enabled);
  EXPECT_TRUE(Stored(b).Enabled);
  // Names compare under Unicode case folding; the searched name is trimmed.
  EXPECT_EQ(Ok(R"({"action":"disable","name":"  üNÏCODE "})"),
            "✅ Cron job " + c + " disabled: Ünïcode");
  EXPECT_EQ(Ok(R"({"action":"enable","name":"ünïcode"})"), "✅ Cron job " + c + " enabled: Ünïcode");

  // Another session's job is not there for any action.
  CronJob theirs;
  theirs.ID = "cron-theirs";
  theirs.SessionID = "s2";
  theirs.Name = "theirs";
  theirs.Enabled = true;
  ASSERT_TRUE(base_->Create(theirs));
  // Covers both lookup paths for the actions that need an existing job; "theirs" is a unique name
  // in the whole store, so scoping alone must hide it.
  for (std::string action : {"enable", "disable", "remove", "delete", "run"}) {
    EXPECT_EQ(Err(R"({"action":")" + action + R"(","id":"cron-theirs"})"),
              "cron job \"cron-theirs\" not found");
    EXPECT_EQ(Err(R"({"action":")" + action + R"(","name":"theirs"})"),
              "cron job named \"theirs\" not found");
  }
  // The refused calls, "disable" and "delete" among them, must have left the record in place and
  // enabled.
  EXPECT_TRUE(Stored("cron-theirs").Enabled);

  EXPECT_EQ(Ok(R"({"action":"delete","id":")" + b + R"("})"),
            "🗑 Cron job removed: " + b + " (backup)");
  // With one of the two deleted the name is unique again, and "backup" now finds "Backup" despite
  // the case.
  EXPECT_EQ(Ok(R"({"action":"remove","name":"backup"})"),
            "🗑 Cron job removed: " + a + " (Backup)");
  EXPECT_FALSE(base_->Get(a));
}

TEST_F(CronToolTest, TriggerMakesAJobDueEnableDoesNotRerunAOneShot) {
  const std::string id = IDOf(Ok(R"({"action":"create","name":"once","prompt":"p"})"));
  // As the scheduler leaves a one-shot job after its run.
  CronJob ran = Stored(id);
  ran.Enabled = false;
  ran.LastRun = now_ - hours(1);
  ran.LastStatus = "success";
  ran.LastError = "kept until the claim";
  ran.RunCount = 1;
  ASSERT_TRUE(base_->Update(ran));

  // Enabling keeps LastRun, so the one-shot job still counts as done and the claim below is turned
  // down.
  Ok(R"({"action":"enable","id":")" + id + R"("})");
  EXPECT_FALSE(*base_->ClaimDue(id, now_));

  EXPECT_EQ(Ok(R"({"action":"run","name":"once"})"),
            "▶ Cron job " + id + " triggered: once (will run on next scheduler tick)");
  CronJob triggered = Stored(id);
  // The trigger clears what kept the job from being due, while the error text and the run count
  // survive as history.
  EXPECT_TRUE(triggered.Enabled);
  EXPECT_TRUE(triggered.LastRun.IsZero());
  EXPECT_EQ(triggered.LastStatus, "");
  EXPECT_EQ(triggered.LastError, "kept until the claim");
  EXPECT_EQ(triggered.RunCount, 1);
  // The same claim that was turned down after "enable" succeeds now, and it leaves the job marked
  // as running for the next step.
  EXPECT_TRUE(*base_->ClaimDue(id, now_));

  // Now "running": a trigger is refused however old the claim.
  CronJob old = Stored(id);
  old.LastRun = now_ - hours(48);
  ASSERT_TRUE(base_->Update(old));
  // The tool looks at the status alone, so a claim from 48 hours ago blocks the trigger just as a
  // fresh one would.
  EXPECT_EQ(Err(R"({"action":"run","id":")" + id + R"("})"),
            "cron job " + id + " is already running");
}

}  // namespace
}  // namespace quarn::cron
