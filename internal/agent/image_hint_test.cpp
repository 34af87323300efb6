/*
 * Checks that a registry's image limits follow the config's provider and model. The stored hint is
 * never read back; the tests compare ImagePolicy with what PolicyForHint gives for a hand-written
 * hint, so a field counts only through the limits it changes. One test goes through the
 * construction of an Agent, the other calls configureRegistryImageHint directly, twice on the same
 * registry.
 */
#include "internal/agent/image_hint.hpp"

#include <gtest/gtest.h>

#include "internal/agent/agent.hpp"
#include "internal/config/settings.hpp"
#include "internal/imageproc/policy.hpp"
#include "internal/provider/model.hpp"
#include "internal/tools/registry.hpp"

namespace quarn::agent {
namespace {

provider::ModelPtr ModelNamed(std::string id, std::string provider_id = "") {
  auto model = std::make_shared<provider::Model>();
  model->ID = std::move(id);
  model->Provider = std::move(provider_id);
  return model;
}

TEST(ImageHint, TheAgentSetsItsModelsHintAtConstruction) {
  auto registry = tools::NewRegistry("/w", nullptr);
  // The baseline has to be taken before the agent exists. Without the later check that the wanted
  // limit differs from it, the final comparison could pass with no hint set at all.
  const imageproc::Policy before = registry->ImagePolicy(imageproc::kModeDetail);
  AgentLoopConfig config;
  config.Model = ModelNamed("glm-4.5v", "zhipu");
  auto agent = Agent::NewWithLoopConfig(registry, config);
  // The config sets no provider and no settings, so only the two ids from the model are expected.
  const imageproc::Hint hint{.ProviderID = "zhipu", .ModelID = "glm-4.5v"};
  const imageproc::Policy want = imageproc::PolicyForHint(imageproc::kModeDetail, hint);
  ASSERT_NE(want.MaxLongEdge, before.MaxLongEdge) << "the model's family changes the limits";
  EXPECT_EQ(registry->ImagePolicy(imageproc::kModeDetail).MaxLongEdge, want.MaxLongEdge);
}

TEST(ImageHint, VendorThenProviderThenModelNameTheProviderAndSettingsAddTheEntry) {
  auto settings = std::make_shared<config::Settings>();
  config::ProviderConfig entry;
  entry.vendor = "bedrock";
  entry.baseUrl = "https://bedrock.example";
  entry.api = "anthropic-messages";
  settings->providers["corp"] = entry;
  // An empty provider id looks up this name, which leads the first call to the "corp" entry.
  settings->defaultProvider = "corp";

  Config config;
  config.Settings = settings;
  config.Model = ModelNamed("claude-sonnet-4");
  auto registry = tools::NewRegistry("/w", nullptr);
  configureRegistryImageHint(*registry, config);
  // No vendor, provider or model provider: the default provider's entry supplies the rest.
  const imageproc::Hint hint{.ProviderID = "",
                             .ProviderName = "",
                             .Vendor = "bedrock",
                             .API = "anthropic-messages",
                             .BaseURL = "https://bedrock.example",
                             .ModelID = "claude-sonnet-4"};
  const imageproc::Policy want = imageproc::PolicyForHint(imageproc::kModeDetail, hint);
  EXPECT_EQ(registry->ImagePolicy(imageproc::kModeDetail).MaxFileBytes, want.MaxFileBytes);
  EXPECT_EQ(registry->ImagePolicy(imageproc::kModeDetail).MaxOutputBytes, want.MaxOutputBytes);

  // The spaces check the trimming: " corp " must become "corp" to match the key in the providers
  // map.
  config.Vendor = " corp ";
  configureRegistryImageHint(*registry, config);
  const imageproc::Hint named{.ProviderID = "corp",
                              .Vendor = "bedrock",
                              .API = "anthropic-messages",
                              .BaseURL = "https://bedrock.example",
                              .ModelID = "claude-sonnet-4"};
  EXPECT_EQ(registry->ImagePolicy(imageproc::kModeDetail).MaxOutputBytes,
            imageproc::PolicyForHint(imageproc::kModeDetail, named).MaxOutputBytes);
}

}  // namespace
}  // namespace quarn::agent
