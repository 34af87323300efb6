/*
 * Exercises the configuration helpers as plain functions, then a SessionRuntime that sits on a
 * session created for each test. ConfiguredHub builds that runtime without a provider, so a test
 * calls ConfigureSession before it changes an option or expects an option list. Choices made on
 * the first hub are recorded through its session manager, and reopening the same session id shows
 * what another runtime takes back. The last test covers capability switches, which go through a
 * call of their own.
 */
#include "internal/agentruntime/session/config.hpp"

#include <gtest/gtest.h>

#include "internal/agentruntime/session/builder.hpp"
#include "internal/agentruntime/session/hub_test_support.hpp"
#include "internal/session/manager.hpp"

namespace quarn::agentruntime::session {
namespace {

using testing::HubEnv;
using testing::ListedProvider;
using testing::MakeModel;

TEST(ConfigHelpers, DirectoriesLevelsAndDisplayNames) {
  // "/b/" cleans to "/b" and so meets the third entry as a duplicate, while "/a/./x" becomes
  // "/a/x" and sorts first.
  auto dirs = NormalizeAdditionalDirectories({"/b/", "/a/./x", "/b"});
  ASSERT_TRUE(dirs);
  EXPECT_EQ(*dirs, (std::vector<std::string>{"/a/x", "/b"}));
  // A relative path fails the whole call, and the message quotes it untrimmed, with both spaces.
  EXPECT_EQ(NormalizeAdditionalDirectories({" rel/x "}).error().message(),
            "additional directory must be an absolute path: \" rel/x \"");

  EXPECT_EQ(*ValidateThinkingLevel(" high "), "high");
  EXPECT_EQ(*ValidateThinkingLevel(""), "medium");
  // Surrounding spaces are forgiven but case is not, so "High" is refused where " high " passes.
  EXPECT_EQ(ValidateThinkingLevel("High").error().message(), "invalid thinking level \"High\"");

  // Dash, underscore and dot separate words; "openai" and the word "api" have spellings of their
  // own, while "ai" gets an ordinary capital. An id with nothing but a separator comes back
  // unchanged instead of empty.
  const std::pair<const char*, const char*> names[] = {
      {"openai", "OpenAI"}, {"my-api_proxy", "My API Proxy"}, {"x.ai", "X Ai"}, {"", ""},
      {"-", "-"}};
  for (const auto& [id, want] : names) EXPECT_EQ(providerDisplayName(id), want) << id;
}

// Gives each test a hub bound to session "sess-c" and a provider listing two models, of which
// deep_ alone reasons. No provider is configured yet, which lets tests check the refusals that
// come before ConfigureSession.
class ConfiguredHub : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = *CreateSession({env_.work, env_.sessions, "sess-c", "", ""});
    Builder builder;
    builder.Services = env_.Services();
    builder.WorkDir = env_.work;
    builder.RequestedSource = "acp";
    builder.Manager = manager_;
    auto built = builder.Build(env_.Settings(), sandbox::Level::kNone);
    ASSERT_TRUE(built) << built.error().message();
    hub_ = *built;
  }

  HubEnv env_;
  std::shared_ptr<quarn::session::Manager> manager_;
  std::shared_ptr<SessionRuntime> hub_;
  provider::ModelPtr small_ = MakeModel("small");
  provider::ModelPtr deep_ = MakeModel("deep", true);
  std::shared_ptr<ListedProvider> acme_ =
      std::make_shared<ListedProvider>("acme", std::vector{small_, deep_});
};

TEST_F(ConfiguredHub, OptionChangesAreRecordedAndSurviveAReopen) {
  // A valid id and value are still refused, because no provider has been configured.
  EXPECT_EQ(hub_->SetConfigOption("mode", "plan").error().message(),
            "session provider is unavailable");
  // The blanks select defaults: the name comes from the provider ("acme"), the mode becomes "yolo"
  // and the thinking level "medium".
  ASSERT_TRUE(hub_->ConfigureSession(acme_, "", small_, "", ""));
  auto snapshot = hub_->ConfigSnapshot();
  EXPECT_EQ(snapshot.Mode, "yolo");
  EXPECT_EQ(snapshot.ThinkingLevel, "medium");
  EXPECT_EQ(snapshot.ProviderName, "acme");

  EXPECT_EQ(hub_->SetConfigOption("colour", "red").error().message(),
            "unsupported config option \"colour\"");
  EXPECT_EQ(hub_->SetConfigOption("mode", " ").error().message(),
            "config option id and value are required");
  // small_ does not reason, so the level can be set further down only after the model has changed
  // to "acme/deep".
  EXPECT_EQ(hub_->SetConfigOption("thinking_level", "high").error().message(),
            "config option \"thinking_level\" is unavailable for model \"acme/small\"");
  ASSERT_TRUE(hub_->SetConfigOption("mode", "plan"));
  ASSERT_TRUE(hub_->SetConfigOption("model", "acme/deep"));
  ASSERT_TRUE(hub_->SetConfigOption("thinking_level", "high"));
  EXPECT_EQ(hub_->SetConfigOption("mode", "PLAN").error().message(), "invalid mode \"PLAN\"");
  EXPECT_EQ(hub_->ConfigSnapshot().Mode, "plan") << "a refused change leaves the hub as it was";

  // A new hub over the reopened session takes the recorded choices back.
  auto reopened = *OpenSession(env_.sessions, "sess-c");
  auto fresh = std::make_shared<SessionRuntime>("", "acp", env_.work, nullptr, nullptr);
  ASSERT_TRUE(fresh->BindSession(reopened, "acp"));
  // small_ and blank settings are passed on purpose: "deep", "plan" and "high" below can then come
  // from nowhere but the recorded session.
  ASSERT_TRUE(fresh->ConfigureSession(acme_, "acme", small_, "", ""));
  EXPECT_EQ(fresh->SetConfigOption("web_search", "on").error().message(),
            "unsupported config option \"web_search\"")
      << "the recorded configuration is reloaded before the id is checked";
  snapshot = fresh->ConfigSnapshot();
  EXPECT_EQ(snapshot.Mode, "plan");
  EXPECT_EQ(snapshot.Model->ID, "deep");
  EXPECT_EQ(snapshot.ThinkingLevel, "high");
}

TEST_F(ConfiguredHub, OptionListAndAdditionalDirectories) {
  EXPECT_TRUE(hub_->ConfigOptions().empty()) << "no provider configured";
  ASSERT_TRUE(hub_->ConfigureSession(acme_, "acme", small_, "agent", ""));
  std::vector<std::string> ids;
  for (const auto& option : hub_->ConfigOptions()) ids.push_back(option.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"provider", "model", "mode", "expert", "browser",
                                           "web_search"}))
      << "no thinking level for a model without reasoning";
  auto model_option = hub_->ConfigOptions()[1];
  EXPECT_EQ(model_option.currentValue, "acme/small");
  ASSERT_EQ(model_option.options.size(), 2u);
  // The choices do not follow the provider's list, where small_ stands before deep_.
  EXPECT_EQ(model_option.options[0].value, "acme/deep");

  ASSERT_TRUE(hub_->SetAdditionalDirectories({"/data//x/"}));
  EXPECT_EQ(hub_->AdditionalDirectoriesSnapshot(), std::vector<std::string>{"/data/x"});
  ASSERT_TRUE(manager_->GetLatestAdditionalDirectories());
  auto reopened = *OpenSession(env_.sessions, "sess-c");
  SessionResources resources;
  resources.WorkDir = env_.work;
  resources.Manager = reopened;
  resources.Registry = hub_->Registry();
  // This differs from the recorded "/data/x", so the result shows which of the two lists was used.
  resources.AdditionalDirectories = {"/given"};
  resources.Services = env_.Services();
  auto attached = AttachSessionResources(resources);
  ASSERT_TRUE(attached) << attached.error().message();
  EXPECT_EQ((*attached)->AdditionalDirectoriesSnapshot(), std::vector<std::string>{"/data/x"})
      << "the recorded list wins over the given one";
  EXPECT_EQ((*attached)->ID(), "sess-c") << "the id comes from the header";
}

TEST_F(ConfiguredHub, ACapabilityThatCannotBeStoredLeavesMemoryUnchanged) {
  EXPECT_EQ(hub_->SetCapabilityOption("gpu", true).error().message(),
            "unknown capability config option \"gpu\"");
  // This hub is bound to a session, so a failed store refuses the change and Browser stays off.
  auto stored = hub_->SetCapabilityOption("browser", true);
  ASSERT_FALSE(stored) << "no capabilities store is installed";
  EXPECT_FALSE(hub_->CapabilitySnapshot().Browser);

  // With no session manager, the same kind of change succeeds and is held in memory.
  auto unbound = std::make_shared<SessionRuntime>("", "cli", env_.work, nullptr, nullptr);
  ASSERT_TRUE(unbound->SetCapabilityOption("web_search", true));
  EXPECT_TRUE(unbound->CapabilitySnapshot().WebSearch);
}

}  // namespace
}  // namespace quarn::agentruntime::session
