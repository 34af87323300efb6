// Test pieces shared by the hub's tests: a provider that serves a fixed model list, and a
// private configuration folder with a work directory and a sessions folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/agentruntime/session/composition.hpp"
#include "internal/config/settings.hpp"
#include "internal/provider/provider.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::agentruntime::session::testing {

/// A provider nobody chats with: only its name and models are read.
class ListedProvider final : public provider::Provider {
 public:
  ListedProvider(std::string name, std::vector<provider::ModelPtr> models)
      : name_(std::move(name)), models_(std::move(models)) {}
  std::string API() const override { return "openai-chat"; }
  provider::StreamChannel Chat(const Context&, const provider::ChatParams&) override {
    auto channel = std::make_shared<Channel<provider::StreamEvent>>(1);
    channel->Close();
    return channel;
  }
  provider::ModelPtr GetModel(std::string_view id) const override {
    for (const auto& model : models_) {
      if (model->ID == id) return model;
    }
    return nullptr;
  }
  std::vector<provider::ModelPtr> Models() const override { return models_; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::vector<provider::ModelPtr> models_;
};

inline provider::ModelPtr MakeModel(std::string id, bool reasoning = false,
                                    int64_t max_tokens = 4096) {
  auto model = std::make_shared<provider::Model>();
  model->ID = id;
  model->Name = id;
  model->Reasoning = reasoning;
  model->MaxTokens = max_tokens;
  return model;
}

/// QUARN_DIR and HOME point into a fresh folder, so no user configuration is read.
struct HubEnv {
  testsupport::TempDir dir;
  testsupport::ScopedEnv quarn_dir{"QUARN_DIR", (dir / "config").c_str()};
  testsupport::ScopedEnv home{"HOME", (dir / "home").c_str()};
  std::string work = (dir / "work").string();
  std::string sessions = (dir / "sessions").string();

  HubEnv() {
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(sessions);
  }
  std::shared_ptr<const config::Settings> Settings() const {
    auto settings = std::make_shared<config::Settings>();
    settings->sessionDir = sessions;
    return settings;
  }
  /// The composition root's bundle, as a front end builds it; warnings are collected.
  std::shared_ptr<const RuntimeServices> Services() const {
    return ComposeRuntimeServices(Settings(),
                                  {[this](const std::string& line) { warnings.push_back(line); }});
  }
  mutable std::vector<std::string> warnings;
};

}  // namespace quarn::agentruntime::session::testing
