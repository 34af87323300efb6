/*
 * Tests Builder with a stub provider, a stub tool and a hook that records the configuration
 * instead of building an agent. The hooks are process-wide, so the fixture clears both after each
 * test, and a test that needs Build to succeed calls RecordBuilds first. The cases cover refused
 * builds, the missing hook, defaults and repeated options, and how the two ways of setting a
 * provider override each other.
 */
#include "agent/builder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quarn::sdk {
namespace {

// Lists the given ids as models in the given order, so a test controls which one Build takes as
// its default; an empty list provokes the no-models error.
class ListProvider : public Provider {
 public:
  explicit ListProvider(std::vector<std::string> ids) {
    for (auto& id : ids) {
      ModelInfo m;
      m.ID = id;
      m.Name = id;
      models_.push_back(m);
    }
  }
  StreamEventQueue Chat(const Context&, const ChatParams&) override {
    auto q = MakeChannel<StreamEvent>(1);
    // Closed before it is returned, so a reader would see the end at once and not wait.
    q->Close();
    return q;
  }
  std::optional<ModelInfo> GetModel(const std::string&) const override { return std::nullopt; }
  std::vector<ModelInfo> Models() const override { return models_; }
  std::string Name() const override { return "list"; }

 private:
  std::vector<ModelInfo> models_;
};

class NullTool : public ExternalTool {
 public:
  std::string Description() const override { return "nothing"; }
  Result<ExternalToolResult> Execute(const Context&, const ToolArgs&) override {
    return ExternalToolResult{};
  }
  std::string Name() const override { return "null"; }
  std::string Parameters() const override { return ""; }
};

// Builds are checked against a recording hook; each test restores the unset hooks.
class BuilderTest : public ::testing::Test {
 protected:
  // The recording hook captures this, so it must be gone before the fixture is destroyed.
  void TearDown() override {
    RegisterBuildHook(nullptr);
    RegisterProviderResolver(nullptr);
  }
  // The hook succeeds with a null agent pointer. Tests may therefore check that the result holds a
  // value, but must not use the agent.
  void RecordBuilds() {
    RegisterBuildHook([this](const Builder& b) -> Result<std::shared_ptr<Agent>> {
      seen_ = b.Config();
      return std::shared_ptr<Agent>();
    });
  }
  BuilderConfig seen_;
};

// The hook is registered, so each refusal comes from Build's own earlier checks. The last case
// sets a good provider first, to show that a failed lookup by name still wins over it.
TEST_F(BuilderTest, BuildRefusesWhatItCannotBuild) {
  RecordBuilds();
  auto provider = std::make_shared<ListProvider>(std::vector<std::string>{});
  struct Case {
    std::function<void(Builder&)> configure;
    std::string want;
  } cases[] = {
      {[](Builder& b) { b.WithModel("m").WithMode("agent").WithSandbox(true); },
       "agent: provider is required (use WithProvider)"},
      {[&](Builder& b) { b.WithProvider(provider); }, R"(agent: no models available from provider "list")"},
      {[&](Builder& b) { b.WithProvider(provider).WithProviderByName("openai", "m", "k", ""); },
       "agent: provider resolution is not registered; link quarn_sdk_bootstrap and register a "
       "provider resolver (quarn::sdk::RegisterProviderResolver) before calling "
       "WithProviderByName"},
  };
  for (auto& c : cases) {
    Builder b;
    c.configure(b);
    auto built = b.Build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.want);
  }
}

// Leaves the hook unset on purpose. The provider lists one model, so the earlier checks pass and
// Build gets as far as the hook.
TEST_F(BuilderTest, WithoutAHookBuildSaysHowToLinkOne) {
  auto built = NewBuilder()
                   .WithProvider(std::make_shared<ListProvider>(std::vector<std::string>{"m1"}))
                   .Build();
  ASSERT_FALSE(built);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(built.error().message().rfind("agent: internal builder is not registered; ", 0), 0u)
      << built.error().message();
}

TEST_F(BuilderTest, BuildFillsDefaultsIntoTheBuilderAndPassesEveryOption) {
  RecordBuilds();
  auto provider = std::make_shared<ListProvider>(std::vector<std::string>{"first", "second"});
  auto tool = std::make_shared<NullTool>();
  Builder b;
  // Sets two options twice to show the difference: the external tools add up to 2, while the
  // second WithTools list replaces "read".
  b.WithProvider(provider)
      .WithThinkingLevel("high")
      .WithMaxTokens(1)
      .WithCompaction(true, 0)
      .WithExternalTools({tool})
      .WithExternalTools({tool})
      .WithTools({"read"})
      .WithTools({"ls", "grep"});
  ASSERT_TRUE(b.Build());
  EXPECT_EQ(seen_.ModelID, "first");
  EXPECT_EQ(seen_.WorkDir, std::filesystem::current_path().string());
  EXPECT_TRUE(seen_.MaxTokensUserSet);
  EXPECT_TRUE(seen_.CompactionEnabled);
  EXPECT_EQ(seen_.ExternalTools.size(), 2u);  // appends
  EXPECT_EQ(seen_.Tools, (std::vector<std::string>{"ls", "grep"}));  // replaces
  EXPECT_EQ(seen_.ThinkingLevel, "high");
  // The defaults stay in the builder.
  EXPECT_EQ(b.Config().ModelID, "first");
  EXPECT_FALSE(b.Config().WorkDir.empty());

  // Going back to 0 counts as unset again, because the flag is computed from the current value.
  b.WithMaxTokens(0);
  EXPECT_FALSE(b.Config().MaxTokensUserSet);
}

TEST_F(BuilderTest, ProviderByNameAndWithProviderOverrideEachOther) {
  RecordBuilds();
  auto provider = std::make_shared<ListProvider>(std::vector<std::string>{"m"});
  // No resolver: the recorded error is cleared by a later WithProvider.
  Builder b;
  // The first call records an error since no resolver is registered; the second must both set the
  // provider and clear that error.
  b.WithProviderByName("p", "m", "", "").WithProvider(provider);
  EXPECT_TRUE(b.Build());

  std::vector<std::string> asked;
  RegisterProviderResolver([&](const std::string& id, const std::string& model,
                               const std::string&, const std::string&)
                               -> Result<std::shared_ptr<Provider>> {
    asked = {id, model};
    if (id == "broken") return Fail("no such provider");
    return std::shared_ptr<Provider>(provider);
  });
  Builder ok;
  // The resolver runs during this call, not in Build, and fills asked.
  ok.WithProviderByName("named", "m", "key", "");
  ASSERT_TRUE(ok.Build());
  EXPECT_EQ(asked, (std::vector<std::string>{"named", "m"}));
  EXPECT_EQ(seen_.Provider, provider);

  Builder bad;
  // The good provider set first must not survive the failed lookup, or Build would quietly use a
  // different backend from the one asked for last.
  bad.WithProvider(provider).WithProviderByName("broken", "", "", "");
  auto built = bad.Build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "agent: resolve provider: no such provider");
  EXPECT_EQ(bad.Config().Provider, nullptr);
}

}  // namespace
}  // namespace quarn::sdk
