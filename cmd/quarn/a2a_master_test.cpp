// A2A master mode: which list is loaded, and the dispatch tool it registers.
#include "cmd/quarn/a2a_master.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/test_fixture.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/json.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Pairs the temporary configuration and project directories with a registry, so both list
// locations can be written or left empty.
class A2AMasterTest : public config::testing::ConfigTest {
 protected:
  runOptions Master(bool verbose = false) {
    runOptions opts;
    opts.enableA2AMaster = true;
    opts.verbose = verbose;
    return opts;
  }
  // Builds a list of two agents in a fixed order; only the first has a token.
  static std::string List(const std::string& url_a, const std::string& url_b) {
    return R"({"agents":[{"name":"reviewer","url":")" + url_a +
           R"(","auth_token":"tok"},{"name":"runner","url":")" + url_b + R"("}]})";
  }
  // The base class is constructed before this initialiser runs, so project() can be called here.
  std::shared_ptr<tools::Registry> registry_ = tools::NewRegistry(project().string(), nullptr);
};

TEST_F(A2AMasterTest, OffRegistersNothingAndAMissingListFailsTheStart) {
  // Default options leave master mode off, so the call succeeds although no list exists yet.
  ASSERT_TRUE(registerA2AMasterTool(*registry_, runOptions{}));
  EXPECT_EQ(registry_->Get("a2a_dispatch"), nullptr);

  Status missing = registerA2AMasterTool(*registry_, Master());
  ASSERT_FALSE(missing);
  // Two prefixes are expected, one from registration and one from the loader, followed by the path
  // of the global file, which is the fallback when the project has no list.
  EXPECT_THAT(missing.error().message(), StartsWith("load a2a-list.json: read a2a-list.json: "));
  EXPECT_THAT(missing.error().message(), HasSubstr((config_dir() / "a2a-list.json").string()));
  EXPECT_EQ(registry_->Get("a2a_dispatch"), nullptr);

  // A lone brace is a file that can be read but not parsed, which separates this error from the
  // missing file above.
  Write(config_dir() / "a2a-list.json", "{");
  EXPECT_THAT(registerA2AMasterTool(*registry_, Master()).error().message(),
              StartsWith("load a2a-list.json: parse a2a-list.json: "));
}

TEST_F(A2AMasterTest, TheProjectListWinsAndTheToolDispatchesThroughIt) {
  testsupport::HttpTestServer peer;
  peer.On("POST", "/a2a", testsupport::Json(200, R"({"jsonrpc":"2.0","id":1,"result":{"artifacts":[
                                  {"parts":[{"type":"text","text":"LGTM"}]}]}})"));
  // The global list is present and valid as well, so finding reviewer and runner later proves that
  // the project list was chosen over it and not merged with it.
  Write(config_dir() / "a2a-list.json", R"({"agents":[{"name":"global","url":"http://g"}]})");
  const auto project_list = project() / ".quarn" / "a2a-list.json";
  Write(project_list, List(peer.url(), "http://127.0.0.1:1"));

  testing::internal::CaptureStderr();
  ASSERT_TRUE(registerA2AMasterTool(*registry_, Master(/*verbose=*/true)));
  // A list that came with the project names the hosts it sends tasks to.
  const std::string peer_host = peer.url().substr(std::string("http://").size());
  // The hosts appear without scheme and in list order. The warning comes before the verbose line,
  // because the latter is written after the tool has been registered.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: A2A dispatch uses the project's " + project_list.string() +
                ", which sends tasks to: " + peer_host +
                ", 127.0.0.1:1\n"
                "A2A master mode enabled: 2 agents loaded from " +
                project_list.string() + "\n");

  auto tool = registry_->Get("a2a_dispatch");
  ASSERT_NE(tool, nullptr);
  auto schema = ParseJSON(tool->Parameters());
  ASSERT_TRUE(schema);
  // The agent names become the allowed values of the argument, in list order.
  EXPECT_EQ((*schema)["properties"]["agent_name"]["enum"], *ParseJSON(R"(["reviewer","runner"])"));

  auto args = ParseJSON(R"({"agent_name":"reviewer","message":"check this"})");
  auto result = tool->Execute(Context::Background(), *args);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Text, "LGTM");
  // One request with the token of reviewer shows that the call went to the chosen agent with its
  // own credentials.
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests().front().Header("Authorization"), "Bearer tok");

  // Without verbose nothing is written; without a project list the global one serves.
  std::filesystem::remove(project_list);
  testing::internal::CaptureStderr();
  // Registers into the same registry a second time; the lookup below must return the new tool,
  // whose one agent is global.
  ASSERT_TRUE(registerA2AMasterTool(*registry_, Master()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  schema = ParseJSON(registry_->Get("a2a_dispatch")->Parameters());
  EXPECT_EQ((*schema)["properties"]["agent_name"]["enum"], *ParseJSON(R"(["global"])"));
}

}  // namespace
}  // namespace quarn::cli
