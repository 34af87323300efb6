// One settings toggle as the dialog runs it (the patch saved, every layer loaded again with the
// provider catalogue, the session's agent rebuilt), beside the bare load it cannot avoid.
#include <benchmark/benchmark.h>

#include <fstream>

#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/agentruntime/session/hub_test_support.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/tui/config/dialog.hpp"
#include "internal/tui/i18n/i18n.hpp"

namespace quarn::tui::configdlg {
namespace {

namespace hub = agentruntime::session;

// The terminal UI's side of a save: the settings are swapped and the agent built again from
// the session runtime, as the App does it.
class rebuildingHost : public AuthHost {
 public:
  // Shares ownership of the runtime with the fixture, so the runtime lives at least as long as
  // this host.
  explicit rebuildingHost(std::shared_ptr<hub::SessionRuntime> runtime)
      : runtime_(std::move(runtime)) {}
  const i18n::Translator& translator() const override { return tr_; }
  // Hands out the settings last swapped in, so the dialog sees the result of its previous save.
  std::shared_ptr<const cfg::Settings> runningSettings() const override { return settings; }
  int terminalWidth() const override { return 120; }
  void scheduleRender() override {}
  // Keeps the text of the latest error for the loop to check; ordinary output is dropped.
  void addCommandOutput(bool is_error, const std::string& text) override {
    if (is_error) error = text;
  }
  void setMainInputFocus(bool) override {}
  void applySavedProvider(std::shared_ptr<const cfg::Settings>, std::shared_ptr<provider::Provider>,
                          const std::string&, provider::ModelPtr) override {}
  // Has to come before the rebuild, which reads the settings from this field.
  void replaceRunningSettings(std::shared_ptr<const cfg::Settings> s) override {
    settings = std::move(s);
  }
  // A failed build returns its error and leaves the earlier agent in place. A successful one
  // replaces it and lets go of this host's hold on the old one.
  Status rebuildAgentWithCurrentConfig(const std::string&) override {
    hub::AgentBuildOptions options;
    options.ID = "agent-master";
    options.Settings = settings;
    auto built = runtime_->BuildAgent(std::move(options));
    if (!built) return Fail(built.error());
    agent = *built;
    return Ok();
  }

  std::shared_ptr<const cfg::Settings> settings;
  std::shared_ptr<agent::Agent> agent;
  std::string error;

 private:
  i18n::Translator tr_;
  std::shared_ptr<hub::SessionRuntime> runtime_;
};

// The environment is declared before the runtime built on it, so it is created first and destroyed
// last.
struct dialogEnv {
  hub::testing::HubEnv env;
  std::shared_ptr<hub::SessionRuntime> runtime;

  dialogEnv() {
    std::filesystem::create_directories(env.dir / "config");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the builder asks for the settings.
    std::ofstream(env.dir / "config" / "settings.json")
        << R"({"defaultProvider": "acme", "defaultModel": "m1", "theme": "dark",
              "webSearch": {"enabled": false}, "retry": {"maxRetries": 3}})";
    hub::Builder builder;
    builder.Services = env.Services();
    builder.WorkDir = env.work;
    builder.RequestedSource = "cli";
    auto built = builder.Build(env.Settings(), sandbox::Level::kNone);
    // A constructor cannot return the error, so a failed build shows as a null runtime, which the
    // toggle benchmark checks.
    if (!built) return;
    runtime = *built;
    auto model = hub::testing::MakeModel("m1");
    // The provider and model carry the names that the settings file gives as defaults, "acme" and
    // "m1".
    auto provider = std::make_shared<hub::testing::ListedProvider>(
        "acme", std::vector<provider::ModelPtr>{model});
    (void)runtime->ConfigureSession(provider, "acme", model, "yolo", "");
  }
};

void BM_SettingsDialogToggle(benchmark::State& state) {
  dialogEnv fixture;
  if (!fixture.runtime) {
    state.SkipWithError("no session runtime");
    return;
  }
  rebuildingHost host(fixture.runtime);
  auto loaded = cfg::LoadSettingsWithMeta();
  if (!loaded) {
    state.SkipWithError(loaded.error().message().c_str());
    return;
  }
  // The host needs its settings before the first toggle, because the dialog asks for the running
  // ones. This first load is not measured.
  host.settings = std::make_shared<const cfg::Settings>(loaded->settings);
  AuthDialog dialog(host);
  for (auto _ : state) {
    // Every iteration opens the dialog anew and walks to the behaviour view, so the measured time
    // includes that way as well as the save.
    dialog.openSettingsDialog({});
    dialog.pushAuthView(authViewSettingsBehavior);
    dialog.selectSettingsFieldValue("authored");
    // Failures do not come back as a return value: they are left as text in the dialog or in the
    // host. A missing agent means that no rebuild has succeeded yet.
    if (!dialog.auth.Error.empty() || !host.error.empty() || !host.agent) {
      state.SkipWithError((dialog.auth.Error + host.error).c_str());
      return;
    }
  }
}
BENCHMARK(BM_SettingsDialogToggle)->Unit(benchmark::kMillisecond);

// The yardstick: the same layers loaded once, nothing written or built.
void BM_SettingsDialogLoadOnly(benchmark::State& state) {
  // Only the files of the fixture matter here, so the runtime is not checked.
  dialogEnv fixture;
  for (auto _ : state) {
    auto loaded = cfg::LoadSettingsWithMeta();
    // The result is not used otherwise, and this keeps the load from being optimised away.
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_SettingsDialogLoadOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::tui::configdlg
