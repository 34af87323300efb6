#include <gtest/gtest.h>

#include "internal/acp/manage/manage_test_fixture.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::acp::manage {
namespace {

constexpr std::string_view kKey = "sk-loop-0123456789abcdef";

class ProbeManage : public testing::ManageTest {
 protected:
  void SetUp() override {
    ManageTest::SetUp();
    env_.Set("NO_PROXY", "127.0.0.1");
    env_.Set("no_proxy", "127.0.0.1");
    WriteGlobal(WriteJSON(ordered_json{{"defaultProvider", "loop"},
                                       {"defaultModel", "m2"},
                                       {"retry", {{"enabled", false}}},
                                       {"providers",
                                        {{"loop",
                                          {{"apiKey", kKey},
                                           {"api", "openai-chat"},
                                           {"baseUrl", server_.url("/v1")},
                                           {"models", {{{"id", "m1"}}, {{"id", "m2"}}}}}},
                                         {"other",
                                          {{"api", "openai-chat"},
                                           {"baseUrl", server_.url("/v1")},
                                           {"models", {{{"id", "o1"}}, {{"id", "o2"}}}}}}}}}));
  }
  std::string Discover(std::string_view key) {
    return WriteJSON(ordered_json{
        {"api", "openai-chat"}, {"baseUrl", server_.url("/v1")}, {"apiKey", std::string(key)}});
  }

  testsupport::HttpTestServer server_;
};

TEST_F(ProbeManage, DiscoveryListsModelsAndRedactsTheKeyFromErrors) {
  EXPECT_EQ(Message(Call("quarn/manage/providers/discover", "")),
            "invalid provider discovery params");
  EXPECT_EQ(Message(Call("quarn/manage/providers/discover", R"({"api": " ", "baseUrl": "x"})")),
            "api and baseUrl are required");

  server_.Enqueue("GET", "/v1/models",
                  testsupport::Json(200, R"({"data": [{"id": "a"}, {"id": "b", "name": "B"}]})"));
  ordered_json listed = Call("quarn/manage/providers/discover", Discover("sk-request-0123456789"));
  ASSERT_TRUE(listed.contains("result")) << listed.dump();
  EXPECT_EQ(listed["result"]["models"][0]["id"], "a");
  EXPECT_EQ(listed["result"]["models"][1]["name"], "B");
  EXPECT_EQ(server_.requests().back().Header("Authorization"), "Bearer sk-request-0123456789");

  server_.Enqueue("GET", "/v1/models", testsupport::Json(401, R"({"error": "no"})"));
  ordered_json refused = Call("quarn/manage/providers/discover", Discover("sk-request-0123456789"));
  EXPECT_EQ(refused["error"]["code"], -32000);
  EXPECT_EQ(Code(refused), "provider_discovery_failed");
  EXPECT_EQ(Message(refused), "models endpoint returned HTTP 401");

  // An answer that repeats the key the request sent, cut off where the parser gives up.
  server_.Enqueue("GET", "/v1/models",
                  testsupport::Text(200, R"({"data": "sk-request-0123456789)", "application/json"));
  ordered_json echoed = Call("quarn/manage/providers/discover", Discover("sk-request-0123456789"));
  EXPECT_EQ(Code(echoed), "provider_discovery_failed");
  EXPECT_EQ(Message(echoed).find("sk-request-0123456789"), std::string::npos) << Message(echoed);
  EXPECT_NE(Message(echoed).find("***"), std::string::npos) << Message(echoed);
}

TEST_F(ProbeManage, TestSendsOnePingAndReportsTheOutcome) {
  server_.Enqueue("POST", "/v1/chat/completions", testsupport::Answer("pong"));
  ordered_json ok = Call("quarn/manage/providers/test", R"({"provider": " loop "})");
  ASSERT_TRUE(ok.contains("result")) << ok.dump();
  EXPECT_EQ(ok["result"]["ok"], true);
  EXPECT_EQ(ok["result"]["provider"], "loop");
  EXPECT_EQ(ok["result"]["model"], "m2");  // the default model of the default provider
  EXPECT_TRUE(ok["result"]["latencyMs"].is_number_integer());
  EXPECT_FALSE(ok["result"].contains("error"));
  auto sent = ParseJSON(server_.requests().back().body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["model"], "m2");
  EXPECT_EQ((*sent)["messages"].back()["content"], "ping");

  // Another provider without a model takes its first; a failure quoting the key is redacted.
  server_.Enqueue(
      "POST", "/v1/chat/completions",
      testsupport::Json(
          400, WriteJSON(ordered_json{{"error", {{"message", "bad key " + std::string(kKey)}}}})));
  ordered_json failed = Call("quarn/manage/providers/test", R"({"provider": "other"})");
  ASSERT_TRUE(failed.contains("result")) << failed.dump();
  EXPECT_EQ(failed["result"]["ok"], false);
  EXPECT_EQ(failed["result"]["model"], "o1");
  const std::string error = failed["result"].value("error", "");
  EXPECT_EQ(error.find(kKey), std::string::npos) << error;
  EXPECT_FALSE(failed["result"].contains("latencyMs"));

  ordered_json unknown = Call("quarn/manage/providers/test", R"({"provider": "ghost"})");
  EXPECT_EQ(unknown["error"]["code"], -32000);
  EXPECT_EQ(Code(unknown), "provider_not_found");
  EXPECT_EQ(Message(Call("quarn/manage/providers/test", "{}")), "provider is required");
}

}  // namespace
}  // namespace quarn::acp::manage
