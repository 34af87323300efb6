#include <gtest/gtest.h>

#include "internal/acp/manage/manage_test_fixture.hpp"

namespace quarn::acp::manage {
namespace {

class SettingsManage : public testing::ManageTest {
 protected:
  void SetUp() override {
    ManageTest::SetUp();
    WriteGlobal(kStored);
  }
  static constexpr std::string_view kStored = R"({
  "defaultProvider": "mine",
  "defaultModel": "m1",
  "futureKey": {"keep": [1.0, "\u00e9"]},
  "maxOutputTokens": 4096,
  "providers": {
    "mine": {"apiKey": "sk-mine-0123456789", "baseUrl": "http://u:pw@127.0.0.1:1/v1", "api": "openai-chat", "models": [{"id": "m1"}]}
  },
  "sandbox": {"level": "strict", "enabled": false}
})";
};

TEST_F(SettingsManage, RejectedPatchesAnswerTheFirstKeyInByteOrderAndWriteNothing) {
  struct Case {
    std::string params;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "invalid_params", "patch object with at least one allowed field is required"},
      {R"({"patch": {}})", "invalid_params",
       "patch object with at least one allowed field is required"},
      {R"({"patch": null})", "invalid_params",
       "patch object with at least one allowed field is required"},
      {R"({"patch": {"theme": "light", "defaultMode": "plan"}})", "settings_field_not_allowed",
       "settings field \"theme\" is not writable through quarn/manage/settings/patch"},
      {R"({"patch": {"thinkingLevel": "bad", "defaultMode": "bad"}})", "settings_field_invalid",
       "field defaultMode: mode must be one of agent, plan, yolo, os"},
      {R"({"patch": {"defaultProvider": "nobody"}})", "settings_field_invalid",
       "field defaultProvider: unknown provider \"nobody\""},
      {R"({"patch": {"defaultModel": "  "}})", "settings_field_invalid",
       "field defaultModel: a non-empty model id is required"},
      {R"({"patch": {"providerKey": {"name": "mine"}}})", "settings_field_invalid",
       "field providerKey: providerKey requires a apiKey value (use an empty string to clear)"},
      {R"({"patch": {"providerBaseUrl": {"name": "mine", "url": null}}})", "settings_field_invalid",
       "field providerBaseUrl: providerBaseUrl requires a baseUrl value (use an empty string to "
       "clear)"},
      {R"({"patch": {"providerKey": "mine"}})", "settings_field_invalid",
       "field providerKey: an object with a non-empty provider name is required"},
      {R"({"patch": {"sandboxEnabled": "true"}})", "settings_field_invalid",
       "field sandboxEnabled: a boolean value is required"},
      // A valid key before an invalid one is not saved either.
      {R"({"patch": {"defaultMode": "plan", "webSearchEnabled": 1}})", "settings_field_invalid",
       "field webSearchEnabled: a boolean value is required"},
  };
  for (const Case& c : cases) {
    ordered_json answer = Call("quarn/manage/settings/patch", c.params);
    EXPECT_EQ(Code(answer), c.code) << c.params;
    EXPECT_EQ(Message(answer), c.message) << c.params;
    EXPECT_EQ(answer["error"]["code"], -32602) << c.params;
    EXPECT_EQ(Read(global_file()), kStored) << c.params;
  }
  ordered_json refused = Call("quarn/manage/settings/patch", R"({"patch": {"x": 1}})");
  EXPECT_EQ(WriteJSON(refused["error"]["data"]["allowed"]),
            R"(["defaultMode","defaultModel","defaultProvider","providerBaseUrl","providerKey",)"
            R"("sandboxEnabled","thinkingLevel","webSearchEnabled"])");
  EXPECT_EQ(host_.refreshes, 0);
}

TEST_F(SettingsManage, PatchWritesOnlyItsKeysAndKeepsOtherMembers) {
  ordered_json answer = Call("quarn/manage/settings/patch", R"({"patch": {
      "defaultMode": " plan ", "thinkingLevel": "high", "sandboxEnabled": true,
      "providerKey": {"name": "openai", "key": "sk-openai-abcdefghijkl"}}})");
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  auto written = ParseJSON(Read(global_file()));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["defaultMode"], "plan");
  EXPECT_EQ((*written)["defaultThinkingLevel"], "high");
  EXPECT_FALSE(written->contains("thinkingLevel"));
  EXPECT_FALSE(written->contains("maxOutputTokens"));
  EXPECT_EQ(WriteJSON((*written)["futureKey"]), R"({"keep":[1,"é"]})");
  EXPECT_NE(Read(global_file()).find("1.0"), std::string::npos) << "number text kept";
  EXPECT_EQ(WriteJSON((*written)["sandbox"]), R"({"enabled":true,"level":"strict"})");
  // A catalogue provider without an entry gets one with the key alone.
  EXPECT_EQ(WriteJSON((*written)["providers"]["openai"]), R"({"apiKey":"sk-openai-abcdefghijkl"})");
  EXPECT_EQ((*written)["providers"]["mine"]["apiKey"], "sk-mine-0123456789");
  EXPECT_EQ(Mode(global_file()), 0600u);
  EXPECT_EQ(host_.refreshes, 1);

  const ordered_json& view = answer["result"];
  EXPECT_EQ(view["defaultMode"], "plan");
  EXPECT_EQ(view["thinkingLevel"], "high");
  EXPECT_EQ(view["sandboxEnabled"], true);
  EXPECT_EQ(view["sandboxLevel"], "strict");
  EXPECT_EQ(view["webSearchEnabled"], false);
  EXPECT_EQ(WriteJSON(view["skillsDisabled"]), "[]");
  EXPECT_EQ(view["memoryEnabled"], true);
  ordered_json mine;
  for (const auto& p : view["providers"]) {
    if (p["name"] == "mine") mine = p;
  }
  EXPECT_EQ(mine["maskedKey"], "sk-***789");
  EXPECT_EQ(mine["baseUrl"], "http://u:***@127.0.0.1:1/v1");
  EXPECT_EQ(mine["isDefault"], true);
  EXPECT_EQ(mine["modelCount"], 1);

  // Mode alone does not rebuild the providers.
  ASSERT_TRUE(Call("quarn/manage/settings/patch", R"({"patch": {"defaultMode": "agent"}})")
                  .contains("result"));
  EXPECT_EQ(host_.refreshes, 1);
}

TEST_F(SettingsManage, MaskedURLSentBackKeepsTheStoredURL) {
  ASSERT_TRUE(
      Call(
          "quarn/manage/settings/patch",
          R"({"patch": {"providerBaseUrl": {"name": "mine", "url": "http://u:***@127.0.0.1:1/v1"}}})")
          .contains("result"));
  EXPECT_EQ((*ParseJSON(Read(global_file())))["providers"]["mine"]["baseUrl"],
            "http://u:pw@127.0.0.1:1/v1");
  ASSERT_TRUE(Call("quarn/manage/settings/patch",
                   R"({"patch": {"providerBaseUrl": {"name": "mine", "url": " http://h/v2 "}}})")
                  .contains("result"));
  EXPECT_EQ((*ParseJSON(Read(global_file())))["providers"]["mine"]["baseUrl"], "http://h/v2");
}

TEST_F(SettingsManage, OverriddenDefaultIsSavedButTheViewShowsTheOverride) {
  env_.Set("LOOMCRAFTS_PROVIDER", "openai");
  ordered_json answer =
      Call("quarn/manage/settings/patch", R"({"patch": {"defaultProvider": "deepseek-openai"}})");
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ((*ParseJSON(Read(global_file())))["defaultProvider"], "deepseek-openai");
  EXPECT_EQ(answer["result"]["defaultProvider"], "openai");
}

TEST_F(SettingsManage, UnreadableGlobalFileIsUnavailableAndKept) {
  WriteGlobal("{not json");
  for (const std::string method : {"quarn/manage/settings/get", "quarn/manage/settings/patch"}) {
    ordered_json answer = Call(method, R"({"patch": {"defaultMode": "plan"}})");
    EXPECT_EQ(Code(answer), "settings_unavailable") << method;
    EXPECT_EQ(answer["error"]["code"], -32000);
  }
  EXPECT_EQ(Read(global_file()), "{not json");
}

}  // namespace
}  // namespace quarn::acp::manage
