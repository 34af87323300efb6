#include <gtest/gtest.h>

#include <algorithm>

#include "internal/acp/manage/manage_test_fixture.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/dao/stats_dao.hpp"
#include "internal/util/paths.hpp"

namespace quarn::acp::manage {
namespace {

class ProvidersManage : public testing::ManageTest {
 protected:
  void SetUp() override {
    ManageTest::SetUp();
    WriteGlobal(R"({
  "defaultProvider": "zeta",
  "defaultModel": "z1",
  "providers": {
    "zeta": {"apiKey": "sk-zeta-0123456789", "api": "openai-chat", "baseUrl": "http://127.0.0.1:1/v1",
             "models": [{"id": "z1", "input": ["text", "image"]}]},
    "alpha": {"api": "openai-chat", "baseUrl": "http://127.0.0.1:1/v1", "models": [{"id": "a1"}],
              "headers": {"X-Secret": "hidden-value"}},
    "beta": {"api": "openai-chat", "baseUrl": "http://127.0.0.1:1/v1", "models": [{"id": "b1"}]}
  }
})");
  }
  void Usage(const std::string& ts, const std::string& provider) {
    auto db = dao::OpenBunDatabase(JoinPath(config_dir().string(), "sessions", "sessions.db"));
    ASSERT_TRUE(db) << db.error().message();
    dao::StatsRecord r;
    r.Timestamp = ts;
    r.SessionID = "s1";
    r.Provider = provider;
    r.Protocol = "openai-chat";
    r.Model = "m";
    r.InputTokens = 1;
    r.OutputTokens = 1;
    r.TotalTokens = 2;
    ASSERT_TRUE(dao::StatsDAO::Insert(Context::Background(), *db, &r));
  }
  // The names of the catalogue's summary views, up to `n`.
  std::vector<std::string> Order(const ordered_json& catalog, std::size_t n) {
    std::vector<std::string> names;
    for (const auto& view : catalog["providers"]) {
      if (names.size() == n) break;
      names.push_back(view["name"]);
    }
    return names;
  }
  ordered_json Catalog() {
    ordered_json answer = Call("quarn/manage/providers/list", "");
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer["result"];
  }
};

TEST(ProviderUsageRank, LaterUseThenMoreRequestsThenID) {
  const Time day1 = *ParseRFC3339("2024-05-01T10:00:00Z");
  const Time day2 = *ParseRFC3339("2024-05-02T10:00:00Z");
  const Time day2_offset = *ParseRFC3339("2024-05-02T12:00:00+02:00");
  std::map<std::string, ProviderUsageRow, std::less<>> usage = {{"a", {"a", 5, day1}},
                                                                {"b", {"b", 1, day2}},
                                                                {"c", {"c", 3, day2_offset}},
                                                                {"d", {"d", 3, day2}}};
  std::vector<std::string> ids;
  for (const auto& row : sortedProviderUsage(usage)) ids.push_back(row.provider);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "d", "b", "a"}));
}

TEST_F(ProvidersManage, CatalogueOrdersByDefaultThenUsageOverARealDatabase) {
  // Without statistics: the default first, then priority and id order.
  std::vector<std::string> plain = Order(Catalog(), 1000);
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain.front(), "zeta");
  auto at = [&](std::string_view id) {
    return std::find(plain.begin(), plain.end(), id) - plain.begin();
  };
  EXPECT_LT(at("openai"), at("alpha"));
  EXPECT_LT(at("alpha"), at("beta"));

  Usage("2024-05-01T10:00:00+02:00", "alpha");
  Usage("2024-05-01T11:00:00+02:00", "alpha");
  Usage("2024-05-02T09:00:00Z", "beta");
  Usage("2024-05-03T09:00:00Z", "not-configured");
  ordered_json catalog = Catalog();
  EXPECT_EQ(Order(catalog, 3), (std::vector<std::string>{"zeta", "beta", "alpha"}));
  const ordered_json& alpha = catalog["providers"][2];
  EXPECT_EQ(alpha["usageCount"], 2);
  EXPECT_EQ(alpha["lastUsedAt"], "2024-05-01T09:00:00Z");
  EXPECT_EQ(catalog["providers"][0]["usageCount"], 0);
  EXPECT_FALSE(catalog["providers"][0].contains("lastUsedAt"));

  EXPECT_EQ(catalog["defaultProvider"], "zeta");
  EXPECT_EQ(WriteJSON(catalog["modelDefaults"]),
            R"({"reasoning":true,"contextWindow":256000,"maxTokens":0,"input":["text"]})");
  const ordered_json& first_model = catalog["models"][0];
  EXPECT_EQ(first_model["provider"], "zeta");
  EXPECT_EQ(WriteJSON(first_model["input"]), R"(["text","image"])");
  for (const auto& config : catalog["providerConfigs"]) {
    EXPECT_FALSE(config["provider"].contains("apiKey")) << config.dump();
    EXPECT_FALSE(config["provider"].contains("headers")) << config.dump();
    if (config["id"] == "alpha") {
      EXPECT_EQ(config["globalOverride"], true);
    }
    if (config["id"] == "openai") {
      EXPECT_FALSE(config.contains("globalOverride"));
    }
    if (config["id"] == "zeta") {
      EXPECT_EQ(config["maskedKey"], "sk-***789");
    }
  }
}

TEST_F(ProvidersManage, SaveMergesOverTheStoredEntryAndRenamesTheDefault) {
  ordered_json saved =
      Call("quarn/manage/providers/save",
           R"({"id": "openai", "provider": {"baseUrl": "http://127.0.0.1:2/v1"}})");
  ASSERT_TRUE(saved.contains("result")) << saved.dump();
  auto file = *ParseJSON(Read(global_file()));
  EXPECT_EQ(WriteJSON(file["providers"]["openai"]), R"({"baseUrl":"http://127.0.0.1:2/v1"})");
  bool marked = false;
  for (const auto& config : saved["result"]["providerConfigs"]) {
    if (config["id"] == "openai") marked = config.value("globalOverride", false);
  }
  EXPECT_TRUE(marked);

  ASSERT_TRUE(Call("quarn/manage/providers/save",
                   R"({"id": "alpha", "provider": {"headers": {"X-A": "1"}}, "apiKey": "k"})")
                  .contains("result"));
  file = *ParseJSON(Read(global_file()));
  EXPECT_EQ(WriteJSON(file["providers"]["alpha"]["models"]), R"([{"id":"a1"}])");
  EXPECT_EQ(WriteJSON(file["providers"]["alpha"]["headers"]), R"({"X-A":"1"})");
  EXPECT_EQ(file["providers"]["alpha"]["apiKey"], "k");

  // The configuration view shows the proxy's password masked; sending it back keeps it.
  ASSERT_TRUE(Call("quarn/manage/providers/save",
                   R"({"id": "beta", "provider": {"httpProxy": "http://u:pw@127.0.0.1:3"}})")
                  .contains("result"));
  ordered_json kept =
      Call("quarn/manage/providers/save",
           R"({"id": "beta", "provider": {"httpProxy": "http://u:***@127.0.0.1:3"}})");
  for (const auto& config : kept["result"]["providerConfigs"]) {
    if (config["id"] == "beta") {
      EXPECT_EQ(config["provider"]["httpProxy"], "http://u:***@127.0.0.1:3");
    }
  }
  EXPECT_EQ((*ParseJSON(Read(global_file())))["providers"]["beta"]["httpProxy"],
            "http://u:pw@127.0.0.1:3");

  ordered_json renamed = Call("quarn/manage/providers/save",
                              R"({"id": "omega", "previousId": "zeta", "provider": {}})");
  ASSERT_TRUE(renamed.contains("result")) << renamed.dump();
  file = *ParseJSON(Read(global_file()));
  EXPECT_FALSE(file["providers"].contains("zeta"));
  EXPECT_EQ(file["providers"]["omega"]["apiKey"], "sk-zeta-0123456789");
  EXPECT_EQ(file["defaultProvider"], "omega");
  EXPECT_EQ(renamed["result"]["defaultProvider"], "omega");
  EXPECT_EQ(host_.refreshes, 5);
}

TEST_F(ProvidersManage, RefusedSavesAndDeletesWriteNothing) {
  const std::string before = Read(global_file());
  struct Case {
    std::string method;
    std::string params;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"save", R"({"id": " ", "provider": {}})", "invalid_params", "id and provider are required"},
      {"save", R"({"id": "a/b", "provider": {}})", "provider_field_invalid",
       "provider id must not contain '/'"},
      {"save", R"({"id": "x", "provider": []})", "invalid_params", "params must be a JSON object"},
      {"save", R"({"id": "x", "provider": {"apiKey": "k"}})", "provider_field_not_allowed",
       "field \"apiKey\" is not allowed"},
      {"save", R"({"id": "x", "provider": {"models": [{"id": "m1"}, {"id": " m1 "}]}})",
       "provider_field_invalid", "duplicate model id \"m1\""},
      {"save", R"({"id": "x", "provider": {"models": [{"id": " "}]}})", "provider_field_invalid",
       "model id is required"},
      {"save", R"({"id": "x", "previousId": "ghost", "provider": {}})", "provider_not_found",
       "provider \"ghost\" is not configured"},
      {"save", R"({"id": "x", "previousId": "openai", "provider": {}})", "provider_save_failed",
       "only a global provider override can be renamed"},
      {"save", R"({"id": "beta", "previousId": "alpha", "provider": {}})", "provider_save_failed",
       "provider \"beta\" already exists in global settings"},
      {"delete", R"({"id": ""})", "invalid_params", "provider id is required"},
      {"delete", R"({"id": "zeta"})", "provider_default_in_use",
       "choose another default provider before deleting this one"},
      {"delete", R"({"id": "openai"})", "provider_not_custom",
       "provider \"openai\" has no global override to delete"},
  };
  for (const Case& c : cases) {
    ordered_json answer = Call("quarn/manage/providers/" + c.method, c.params);
    EXPECT_EQ(Code(answer), c.code) << c.params;
    EXPECT_EQ(Message(answer), c.message) << c.params;
    EXPECT_EQ(answer["error"]["code"], -32602) << c.params;
  }
  EXPECT_EQ(Read(global_file()), before);
  EXPECT_EQ(host_.refreshes, 0);

  ordered_json dup = Call("quarn/manage/providers/save",
                          R"({"id": "x", "provider": {"models": [{"id": "a"}, {"id": "a"}]}})");
  EXPECT_EQ(dup["error"]["data"]["field"], "models");
}

TEST_F(ProvidersManage, DeleteRemovesOnlyTheGlobalEntry) {
  ordered_json answer = Call("quarn/manage/providers/delete", R"({"id": " beta "})");
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  for (const auto& view : answer["result"]["providers"]) EXPECT_NE(view["name"], "beta");
  EXPECT_FALSE((*ParseJSON(Read(global_file())))["providers"].contains("beta"));
  EXPECT_EQ(host_.refreshes, 1);
}

}  // namespace
}  // namespace quarn::acp::manage
