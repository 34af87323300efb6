// Test-only: the settings of one provider with its models and the parts of an API server on
// its default model, as the server tests build their servers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentruntime/session/composition.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/serve/openaiapi/server.hpp"

namespace quarn::serve::openaiapi::testing {

/// A model of the test provider, with a context of 64,000 tokens.
struct TestModel {
  std::string id;
  std::string name;
  std::vector<std::string> input = {"text"};
};

/// Settings whose default provider `name` speaks `api` at `base_url` with key "sk-test" and
/// `models`, the first of them the default model.
inline std::shared_ptr<quarn::config::Settings> TestProviderSettings(
    std::string_view name, std::string api, std::string base_url,
    const std::vector<TestModel>& models) {
  auto settings = std::make_shared<quarn::config::Settings>();
  quarn::config::ProviderConfig pc;
  pc.api = std::move(api);
  pc.baseUrl = std::move(base_url);
  pc.apiKey = "sk-test";
  for (const auto& model : models) {
    quarn::config::ModelConfig m;
    m.id = model.id;
    m.name = model.name;
    m.contextWindow = 64000;
    m.input = model.input;
    pc.models.push_back(m);
  }
  settings->providers[std::string(name)] = pc;
  settings->defaultProvider = name;
  settings->defaultModel = models.front().id;
  return settings;
}

/// The parts of a server with the API configuration `cfg` on the default provider and model
/// of `settings`, with the runtime services composed over them.
inline Server::Parts TestServerParts(const std::shared_ptr<quarn::config::Settings>& settings,
                                     config::Config cfg) {
  auto created = provider::factory::CreateWithOptions(*settings, settings->defaultProvider,
                                                      settings->defaultModel, std::nullopt, false);
  EXPECT_TRUE(created) << created.error().message();
  Server::Parts p;
  p.cfg = std::make_shared<config::Config>(std::move(cfg));
  p.settings = settings;
  p.version = "v-test";
  p.provider = created->provider;
  p.providerName = settings->defaultProvider;
  p.model = std::make_shared<provider::Model>(created->model);
  p.services = agentruntime::session::ComposeRuntimeServices(settings);
  return p;
}

/// Shuts the server's sessions down, waiting up to `limit`; nothing without a server.
inline void ShutDownTestServer(const std::shared_ptr<Server>& server, std::chrono::seconds limit) {
  if (!server) return;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  (void)server->pool().Shutdown(ctx);
  cancel();
}

}  // namespace quarn::serve::openaiapi::testing
