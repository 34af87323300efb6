// The skill hub settings, expert bundles, the memory file and failed deliveries as an editor
// manages them, over a private configuration folder with real files and a real sessions
// database.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "internal/acp/manage/manage_test_fixture.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/database.hpp"
#include "internal/session/delivery_lifecycle.hpp"
#include "internal/session/delivery_plan.hpp"
#include "internal/session/delivery_store.hpp"

namespace quarn::acp::manage {
namespace {

namespace fs = std::filesystem;

class SkillHubManage : public testing::ManageTest {
 protected:
  void SetUp() override {
    ManageTest::SetUp();
    WriteGlobal(kStored);
  }
  ordered_json Patch(const std::string& patch) {
    return Call("quarn/manage/skillhub/patch", R"({"patch": )" + patch + "}");
  }
  ordered_json StoredHub() {
    auto doc = ParseJSON(Read(global_file()));
    EXPECT_TRUE(doc);
    return doc ? (*doc)["skillHub"] : ordered_json();
  }
  static constexpr std::string_view kStored = R"({
  "theme": "dark",
  "skillHub": {
    "defaultMarket": "market.quarn.invalid",
    "futureKey": [1.50],
    "markets": [
      {"id": "market.quarn.invalid", "apiURL": "http://127.0.0.1:1", "enabled": true,
       "apiToken": "tok-hub-0123456789", "extra": {"keep": true}},
      {"id": "claws.quarn.invalid", "enabled": true, "apiToken": "tok-claw-0123456789"}
    ]
  }
})";
};

TEST_F(SkillHubManage, ViewShowsOnlyWhetherTokensAreSet) {
  WriteGlobal(R"({"skillHub": {"markets": [
    {"id": "market.quarn.invalid", "enabled": true, "apiToken": "tok-0123456789"},
    {"id": "claws.quarn.invalid", "name": "Claws", "apiToken": "${CLAW_TOKEN}"}]}})");
  ordered_json answer = Call("quarn/manage/skillhub/get", "");
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  const ordered_json& view = answer["result"];
  EXPECT_EQ(view.size(), 4u);
  EXPECT_EQ(view["defaultMarket"], "market.quarn.invalid");
  EXPECT_EQ(view["defaultInstallScope"], "project");
  EXPECT_EQ(view["markets"][0],
            (ordered_json{
                {"id", "market.quarn.invalid"}, {"enabled", true}, {"apiTokenConfigured", true}}));
  EXPECT_EQ(view["markets"][1]["name"], "Claws");
  EXPECT_EQ(view["markets"][1]["apiTokenConfigured"], false);
  EXPECT_EQ(view.dump().find("tok-"), std::string::npos);
}

TEST_F(SkillHubManage, MarketMergeKeepsClearsAndReplacesTokens) {
  struct Case {
    std::string name;
    std::string markets;
    // The stored tokens by id afterwards ("" for a stored empty token, "-" for none).
    std::map<std::string, std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"kept",
       R"([{"id": " market.quarn.invalid ", "enabled": true}])",
       {{"market.quarn.invalid", "tok-hub-0123456789"}}},
      {"empty",
       R"([{"id": "market.quarn.invalid", "apiToken": ""}])",
       {{"market.quarn.invalid", ""}}},
      {"cleared",
       R"([{"id": "market.quarn.invalid", "clearApiToken": true}])",
       {{"market.quarn.invalid", "-"}}},
      {"replaced",
       R"([{"id": "claws.quarn.invalid", "apiToken": "tok-new-0123"}])",
       {{"claws.quarn.invalid", "tok-new-0123"}}},
      {"none", "[]", {}},
  };
  for (const Case& c : cases) {
    WriteGlobal(kStored);
    ordered_json answer = Patch(R"({"markets": )" + c.markets + "}");
    ASSERT_TRUE(answer.contains("result")) << c.name << ": " << answer.dump();
    ordered_json hub = StoredHub();
    // Members the patch does not name stay, unknown ones with their text.
    EXPECT_EQ(hub["defaultMarket"], "market.quarn.invalid") << c.name;
    EXPECT_NE(Read(global_file()).find("1.50"), std::string::npos) << c.name;
    EXPECT_NE(Read(global_file()).find("\"theme\": \"dark\""), std::string::npos) << c.name;
    ASSERT_EQ(hub["markets"].size(), c.tokens.size()) << c.name << ": " << hub.dump();
    for (const auto& market : hub["markets"]) {
      const std::string id = market["id"];
      ASSERT_TRUE(c.tokens.contains(id)) << c.name << ": " << id;
      const std::string want = c.tokens.at(id);
      if (want == "-") {
        EXPECT_FALSE(market.contains("apiToken")) << c.name;
      } else {
        EXPECT_EQ(market.value("apiToken", "?"), want) << c.name;
      }
      // A record is rewritten whole from the draft: members left out become empty.
      EXPECT_EQ(market["apiURL"], "") << c.name;
    }
    EXPECT_EQ(answer["result"]["markets"].size(), c.tokens.size()) << c.name;
    EXPECT_EQ(answer["result"].dump().find("tok-"), std::string::npos) << c.name;
  }
  // The stored record's unknown members come along.
  WriteGlobal(kStored);
  ASSERT_TRUE(Patch(R"({"markets": [{"id": "market.quarn.invalid"}]})").contains("result"));
  EXPECT_EQ(StoredHub()["markets"][0]["extra"], (ordered_json{{"keep", true}}));
}

TEST_F(SkillHubManage, RefusedPatchesWriteNothing) {
  struct Case {
    std::string patch;
    std::string code;
    std::string message;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"{}", "invalid_params",
       "patch object with at least one supported skillHub field is required", ""},
      {"null", "invalid_params",
       "patch object with at least one supported skillHub field is required", ""},
      {"[1]", "invalid_params", "params must be a JSON object", ""},
      {R"({"theme": 1, "markets": []})", "skillhub_field_not_allowed",
       "field \"theme\" is not allowed", "theme"},
      {R"({"defaultInstallScope": "Global"})", "skillhub_field_invalid",
       "install scope must be one of project, global", "defaultInstallScope"},
      {R"({"defaultMarket": "  "})", "skillhub_field_invalid",
       "a non-empty string value is required", "defaultMarket"},
      {R"({"officialHandles": null})", "skillhub_field_invalid", "an array of strings is required",
       "officialHandles"},
      {R"({"officialHandles": ["a", " "]})", "skillhub_field_invalid",
       "array entries must be non-empty strings", "officialHandles"},
      {R"({"markets": [{"id": "claws.quarn.invalid"}, {"id": " claws.quarn.invalid"}]})",
       "skillhub_field_invalid", "duplicate market id \"claws.quarn.invalid\"", "markets"},
      {R"({"markets": [{"id": "claws.quarn.invalid", "apiToken": "x", "clearApiToken": true}]})",
       "skillhub_field_invalid", "apiToken and clearApiToken cannot be set together",
       "markets[0].apiToken"},
      {R"({"markets": [{"id": "claws.quarn.invalid"}, {"id": "x", "token": "t"}]})",
       "skillhub_market_field_not_allowed", "field \"token\" is not allowed", "markets[1]"},
      {R"({"markets": [{"id": ""}]})", "skillhub_field_invalid", "market id is required",
       "markets[0].id"},
      {R"({"markets": [{"enabled": true}]})", "skillhub_field_invalid",
       "market id must be a non-empty string", "markets[0].id"},
      {R"({"markets": [{"id": "x", "enabled": "yes"}]})", "skillhub_field_invalid",
       "enabled must be a boolean", "markets[0].enabled"},
      {R"({"markets": null})", "skillhub_field_invalid", "markets must be an array of objects",
       "markets"},
  };
  const std::string before = Read(global_file());
  for (const Case& c : cases) {
    ordered_json answer = Patch(c.patch);
    EXPECT_EQ(answer["error"]["code"], -32602) << c.patch;
    EXPECT_EQ(Code(answer), c.code) << c.patch;
    EXPECT_EQ(Message(answer), c.message) << c.patch;
    if (!c.field.empty()) {
      EXPECT_EQ(answer["error"]["data"]["field"], c.field) << c.patch;
    }
  }
  EXPECT_EQ(Read(global_file()), before);

  // A stored section that is no object is a settings failure, and the file stays.
  WriteGlobal(R"({"skillHub": "broken"})");
  ordered_json answer = Patch(R"({"defaultMarket": "claws.quarn.invalid"})");
  EXPECT_EQ(answer["error"]["code"], -32000);
  EXPECT_EQ(Code(answer), "settings_unavailable");
  EXPECT_EQ(Read(global_file()), R"({"skillHub": "broken"})");
}

TEST_F(SkillHubManage, ScalarMembersAreTrimmedAndHandlesStoredAsSent) {
  ordered_json answer = Patch(R"({"defaultInstallScope": " global ", "officialHandles": [" me "],
                "defaultMarket": " claws.quarn.invalid "})");
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  ordered_json hub = StoredHub();
  EXPECT_EQ(hub["defaultInstallScope"], "global");
  EXPECT_EQ(hub["defaultMarket"], "claws.quarn.invalid");
  EXPECT_EQ(hub["officialHandles"], (ordered_json{" me "}));
  EXPECT_EQ(answer["result"]["defaultMarket"], "claws.quarn.invalid");
}

TEST_F(SkillHubManage, CatalogueNeedsALiveSession) {
  struct Case {
    std::string params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "sessionId is required"},
      {"null", "sessionId is required"},
      {R"({"sessionId": "  "})", "sessionId is required"},
      {R"({"sessionId": "s1", "page": "2"})", "invalid params"},
      {R"({"sessionId": "gone"})", "unknown or inactive session"},
  };
  for (const char* method : {"markets", "search", "install", "activate", "uninstall"}) {
    for (const Case& c : cases) {
      ordered_json answer = Call(std::string("quarn/manage/skillhub/") + method, c.params);
      EXPECT_EQ(answer["error"]["code"], -32602) << method << " " << c.params;
      EXPECT_EQ(Message(answer), c.message) << method << " " << c.params;
      EXPECT_EQ(answer["error"]["data"], (ordered_json{{"code", "skillhub_invalid_request"}}));
    }
  }
}

// ---- experts ----

class ExpertsManage : public testing::ManageTest {
 protected:
  static std::string Bundle(const std::string& name, const std::string& persona,
                            const std::string& scope = "") {
    ordered_json bundle = {{"manifest",
                            {{"schemaVersion", 1},
                             {"name", name},
                             {"expertType", "agent"},
                             {"agentName", "solo"},
                             {"displayName", {{"zh", "独行"}, {"en", "Solo"}}}}},
                           {"agents", {{"solo", persona}}}};
    if (!scope.empty()) bundle["scope"] = scope;
    return bundle.dump();
  }
  std::string ProjectParams(const std::string& rest) {
    return R"({"scope": "project", "cwd": ")" + project().string() + "\"" + rest + "}";
  }
};

TEST_F(ExpertsManage, BundlesOfBothLayersAreWrittenReadAndListed) {
  ordered_json listed = Call("quarn/manage/experts/list", "");
  EXPECT_EQ(listed["result"]["scope"], "global");
  EXPECT_EQ(listed["result"]["cwd"], "");
  EXPECT_TRUE(listed["result"]["experts"].is_null());
  EXPECT_TRUE(listed["result"]["effectiveExperts"].is_array());

  ordered_json created = Call("quarn/manage/experts/create",
                              R"({"bundle": )" + Bundle("solo-global", "Global persona.") + "}");
  ASSERT_TRUE(created.contains("result")) << created.dump();
  EXPECT_EQ(created["result"]["bundle"]["agents"]["solo"], "Global persona.");
  EXPECT_TRUE(fs::exists(config_dir() / "experts" / "solo-global" / "expert.json"));

  ordered_json project_created = Call("quarn/manage/experts/create",
                                      ProjectParams(R"(, "bundle": )" + Bundle("solo", "One.")));
  ASSERT_TRUE(project_created.contains("result")) << project_created.dump();
  EXPECT_EQ(project_created["result"]["cwd"], project().string());
  EXPECT_TRUE(fs::exists(project() / ".quarn" / "experts" / "solo" / "expert.json"));

  ordered_json updated = Call("quarn/manage/experts/update",
                              ProjectParams(R"(, "bundle": )" + Bundle("solo", "Two.")));
  ASSERT_TRUE(updated.contains("result")) << updated.dump();
  ordered_json got = Call("quarn/manage/experts/get", ProjectParams(R"(, "name": " solo ")"));
  EXPECT_EQ(got["result"]["bundle"]["agents"]["solo"], "Two.");

  ordered_json project_list = Call("quarn/manage/experts/list", ProjectParams(""));
  ASSERT_EQ(project_list["result"]["experts"].size(), 1u);
  std::set<std::string> effective;
  for (const auto& s : project_list["result"]["effectiveExperts"]) effective.insert(s["name"]);
  EXPECT_TRUE(effective.contains("solo"));
  EXPECT_TRUE(effective.contains("solo-global"));

  // A refused update leaves the stored bundle as it was.
  ordered_json bad =
      Call("quarn/manage/experts/update", ProjectParams(R"(, "bundle": {"manifest": {"name": "solo",
                            "schemaVersion": 1, "expertType": "agent", "agentName": "nobody"},
                            "agents": {"solo": "Three."}})"));
  EXPECT_TRUE(bad.contains("error")) << bad.dump();
  got = Call("quarn/manage/experts/get", ProjectParams(R"(, "name": "solo")"));
  EXPECT_EQ(got["result"]["bundle"]["agents"]["solo"], "Two.");

  ordered_json deleted = Call("quarn/manage/experts/delete", ProjectParams(R"(, "name": " solo")"));
  EXPECT_EQ(
      deleted["result"],
      (ordered_json{
          {"deleted", true}, {"scope", "project"}, {"cwd", project().string()}, {"name", "solo"}}));
  EXPECT_FALSE(fs::exists(project() / ".quarn" / "experts" / "solo"));
}

TEST_F(ExpertsManage, ErrorsAreCodedByTheirWords) {
  ASSERT_TRUE(Call("quarn/manage/experts/create", R"({"bundle": )" + Bundle("dup", "x") + "}")
                  .contains("result"));
  struct Case {
    std::string method;
    std::string params;
    int code;
    std::string data_code;
    std::string message;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {"list", "[1]", -32602, "invalid_params", "invalid params"},
      {"get", R"({"name": " "})", -32602, "invalid_params", "name is required"},
      {"delete", "", -32602, "invalid_params", "name is required"},
      {"create", R"({"bundle": null})", -32602, "invalid_params", "bundle is required"},
      {"list", R"({"scope": " global"})", -32602, "expert_invalid_request",
       "expert scope \" global\" is not supported"},
      {"list", R"({"scope": "builtin"})", -32602, "expert_invalid_request",
       "expert scope \"builtin\" is not supported"},
      {"get", R"({"name": "absent"})", -32602, "expert_invalid_request", ""},
      {"create", R"({"bundle": )" + Bundle("dup", "x") + "}", -32602, "expert_invalid_request", ""},
      {"create", ProjectParams(R"(, "bundle": )" + Bundle("scoped", "x", "global")), -32602,
       "expert_invalid_request", ""},
      // The manager's message for an empty name holds none of the words.
      {"create", R"({"bundle": )" + Bundle("", "x") + "}", -32000, "expert_operation_failed", ""},
  };
  for (const Case& c : cases) {
    ordered_json answer = Call("quarn/manage/experts/" + c.method, c.params);
    EXPECT_EQ(answer["error"]["code"], c.code) << c.method << " " << c.params << answer.dump();
    EXPECT_EQ(answer["error"]["data"], (ordered_json{{"code", c.data_code}})) << c.params;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(answer), c.message) << c.params;
    }
  }
}

// ---- memory ----

class MemoryManage : public testing::ManageTest {};

TEST_F(MemoryManage, PutReplacesTheFileWithinTheByteLimit) {
  const fs::path file = config_dir() / "memory.md";
  ordered_json missing = Call("quarn/manage/memory/get", "");
  ASSERT_TRUE(missing.contains("result")) << missing.dump();
  EXPECT_EQ(missing["result"]["content"], "");
  EXPECT_EQ(missing["result"]["size"], 0);
  EXPECT_EQ(missing["result"]["updatedAt"], "");
  EXPECT_EQ(missing["result"]["path"], file.string());
  EXPECT_EQ(missing["result"]["source"], "explicit");

  const std::string full(1048576, 'a');
  ordered_json put = Call("quarn/manage/memory/put", ordered_json{{"content", full}}.dump());
  ASSERT_TRUE(put.contains("result")) << Message(put);
  EXPECT_EQ(put["result"]["size"], 1048576);
  const std::string updated = put["result"]["updatedAt"];
  EXPECT_TRUE(updated.ends_with("Z")) << updated;
  EXPECT_FALSE(put["result"].contains("content"));

  ordered_json too_big =
      Call("quarn/manage/memory/put", ordered_json{{"content", full + "b"}}.dump());
  EXPECT_EQ(too_big["error"]["code"], -32602);
  EXPECT_EQ(Message(too_big), "memory content exceeds the 1048576 byte limit");
  EXPECT_EQ(too_big["error"]["data"],
            (ordered_json{{"code", "memory_too_large"}, {"size", 1048577}, {"maxBytes", 1048576}}));
  EXPECT_EQ(Read(file).size(), 1048576u);

  for (const char* params : {"", "{}", R"({"content": null})", R"({"content": 3})"}) {
    ordered_json refused = Call("quarn/manage/memory/put", params);
    EXPECT_EQ(Message(refused), "content is required") << params;
    EXPECT_EQ(Code(refused), "invalid_params") << params;
  }
  EXPECT_EQ(Read(file).size(), 1048576u);

  ordered_json three = Call("quarn/manage/memory/put", R"({"content": "€"})");
  EXPECT_EQ(three["result"]["size"], 3);
  ordered_json empty = Call("quarn/manage/memory/put", R"({"content": ""})");
  EXPECT_EQ(empty["result"]["size"], 0);
  EXPECT_EQ(Read(file), "");
}

TEST_F(MemoryManage, TheServeConfigurationNamesTheFile) {
  const fs::path custom = project() / "notes" / "mine.md";
  Write(config_dir() / "serve.json", R"({"memory": {"path": "  )" + custom.string() + R"(  "}})");
  ordered_json put = Call("quarn/manage/memory/put", R"({"content": "# Notes\n"})");
  ASSERT_TRUE(put.contains("result")) << put.dump();
  EXPECT_EQ(put["result"]["path"], custom.string());
  EXPECT_EQ(Read(custom), "# Notes\n");
  EXPECT_EQ(Call("quarn/manage/memory/get", "")["result"]["content"], "# Notes\n");

  Write(config_dir() / "serve.json", R"({"memory": {"path": "   "}})");
  EXPECT_EQ(Call("quarn/manage/memory/get", "")["result"]["path"],
            (config_dir() / "memory.md").string());
}

// ---- deliveries ----

class DeliveriesManage : public testing::ManageTest {
 protected:
  void SetUp() override {
    ManageTest::SetUp();
    auto settings = manageSettings();
    ASSERT_TRUE(settings);
    dir_ = settings->GetSessionDir();
    fs::create_directories(dir_);
  }
  void TearDown() override {
    EXPECT_TRUE(dao::CloseDatabases());
    ManageTest::TearDown();
  }
  void Exec(std::string_view sql) {
    auto db = dao::OpenRootDB(dir_);
    ASSERT_TRUE(db) << db.error().message();
    auto done = db->Exec(sql, {});
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
  // One intent of `session` with a chain of `count` operations; the first ends with `status`
  // and `failure`, which fails or settles its dependants as the store does.
  void Plan(const std::string& intent, const std::string& session, int count,
            const std::string& status, const std::string& failure) {
    Exec(
        "INSERT OR IGNORE INTO session_runs (id, session_id, status, started_at, updated_at) "
        "VALUES ('run-" +
        intent + "', '" + session +
        "', 'completed', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
    session::DeliveryPlan plan;
    plan.Intent.ID = intent;
    plan.Intent.SessionID = session;
    plan.Intent.RunID = "run-" + intent;
    plan.Intent.Platform = "wechat";
    plan.Intent.TargetID = "user-1";
    plan.Intent.TransportContext = "{}";
    for (int i = 1; i <= count; ++i) {
      session::DeliveryOperation op;
      op.ID = intent + "-op" + std::to_string(i);
      op.OperationKey = "key-" + op.ID;
      op.OperationKind = "send_text";
      op.Sequence = i;
      if (i > 1) op.DependsOn = intent + "-op" + std::to_string(i - 1);
      op.IdempotencyKey = "idem-" + op.ID;
      op.PayloadDigest = "sha256:" + op.ID;
      plan.Operations.push_back(op);
    }
    Status made = dao::WriteRootDatabase(Context::Background(), dir_, [&](db::Tx& tx) {
      return session::createDeliveryPlanTx(Context::Background(), tx, plan);
    });
    ASSERT_TRUE(made) << made.error().message();
    auto claimed = session::ClaimDeliveryOperation(Context::Background(), dir_, intent + "-op1",
                                                   "worker", std::chrono::seconds(30), Time());
    ASSERT_TRUE(claimed) << claimed.error().message();
    session::DurableDeliveryResult result;
    result.Status = status;
    result.FailureCode = failure;
    ASSERT_TRUE(session::UpdateDeliveryOperation(Context::Background(), dir_, claimed->ID,
                                                 claimed->LeaseOwner, claimed->LeaseEpoch, result));
  }
  std::string OpStatus(const std::string& id) {
    auto op = session::GetDeliveryOperation(Context::Background(), dir_, id);
    return op ? op->Status + "/" + op->FailureCode : op.error().message();
  }
  std::string dir_;
};

TEST_F(DeliveriesManage, ListsFailuresNewestFirstWithinTheLimit) {
  Plan("a", "s1", 3, "failed", "transport_error");
  Plan("b", "s2", 1, "uncertain", "transport_error");
  Plan("c", "s2", 1, "failed", "delivery_retries_exhausted");
  struct Case {
    std::string params;
    std::size_t count;
  };
  for (const Case& c : std::vector<Case>{{"", 5},
                                         {R"({"limit": 0})", 5},
                                         {R"({"limit": 500})", 5},
                                         {R"({"limit": 2})", 2},
                                         {R"({"sessionId": "s2"})", 2},
                                         {R"({"sessionId": "nobody"})", 0}}) {
    ordered_json answer = Call("quarn/manage/deliveries/list", c.params);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_EQ(answer["result"]["count"], c.count) << c.params;
    EXPECT_EQ(answer["result"]["deliveries"].size(), c.count) << c.params;
  }
  ordered_json all = Call("quarn/manage/deliveries/list", "");
  std::int64_t previous = INT64_MAX;
  for (const auto& row : all["result"]["deliveries"]) {
    const std::string at = row["updatedAt"];
    EXPECT_TRUE(at.ends_with("Z")) << at;
    auto parsed = ParseRFC3339(at);
    ASSERT_TRUE(parsed) << at;
    EXPECT_LE(parsed->UnixNano(), previous);
    previous = parsed->UnixNano();
    EXPECT_EQ(row["retryable"], row["failureCode"] != "dependency_failed") << row.dump();
  }
  EXPECT_EQ(Code(Call("quarn/manage/deliveries/list", "[]")), "invalid_params");
}

TEST_F(DeliveriesManage, RetryReopensOnlyTransientFailures) {
  Plan("a", "s1", 2, "failed", "transport_error");
  Plan("b", "s2", 1, "uncertain", "transport_error");
  struct Case {
    std::string id;
    int code;
    std::string data_code;
    std::string message;
  };
  const std::vector<Case> refused = {
      {"  ", -32602, "invalid_params", "operationId is required"},
      {"nope", -32000, "delivery_not_found", "delivery operation nope does not exist"},
      {"b-op1", -32000, "delivery_not_reopenable",
       "delivery operation b-op1 is uncertain, only a failed operation can be retried"},
      {"a-op2", -32000, "delivery_not_retryable",
       "delivery operation a-op2 failed permanently (dependency_failed)"},
  };
  for (const Case& c : refused) {
    ordered_json answer =
        Call("quarn/manage/deliveries/retry", ordered_json{{"operationId", c.id}}.dump());
    EXPECT_EQ(answer["error"]["code"], c.code) << c.id;
    EXPECT_EQ(Code(answer), c.data_code) << c.id;
    EXPECT_EQ(Message(answer), c.message) << c.id;
  }
  EXPECT_EQ(OpStatus("a-op1"), "failed/transport_error");
  EXPECT_EQ(OpStatus("a-op2"), "failed/dependency_failed");
  EXPECT_EQ(OpStatus("b-op1"), "uncertain/transport_error");

  ordered_json retried = Call("quarn/manage/deliveries/retry", R"({"operationId": "a-op1"})");
  EXPECT_EQ(retried["result"], (ordered_json{{"operationId", "a-op1"}, {"retried", true}}));
  EXPECT_EQ(OpStatus("a-op1"), "retry_wait/");
  EXPECT_EQ(OpStatus("a-op2"), "retry_wait/");
  // Once reopened it is no longer failed.
  EXPECT_EQ(Code(Call("quarn/manage/deliveries/retry", R"({"operationId": "a-op1"})")),
            "delivery_not_reopenable");
}

}  // namespace
}  // namespace quarn::acp::manage
