// The App as the host of the provider dialog: the dialog edits and saves, the App switches
// the running session to what was saved.
#include "internal/tui/app/app.hpp"

namespace quarn::tui::app {

class App::authDialogHost final : public configdlg::AuthHost {
 public:
  explicit authDialogHost(App& app) : app_(app) {}

  const i18n::Translator& translator() const override { return app_.translator_; }
  std::shared_ptr<const config::Settings> runningSettings() const override {
    return app_.settings_;
  }
  int terminalWidth() const override { return app_.width_ > 0 ? app_.width_ : 80; }
  void scheduleRender() override { app_.scheduleRender(); }
  void addCommandOutput(bool is_error, const std::string& text) override {
    app_.addCommandOutput(is_error, text);
  }
  void setMainInputFocus(bool focused) override {
    app_.input_ = focused ? app_.input_.Focus() : app_.input_.Blur();
  }
  void applySavedProvider(std::shared_ptr<const config::Settings> settings,
                          std::shared_ptr<provider::Provider> provider,
                          const std::string& provider_id, provider::ModelPtr model) override {
    // Replaced, never changed in place: agents already built keep the record they hold.
    app_.settings_ = std::move(settings);
    app_.opts_.settings = app_.settings_;
    app_.opts_.provider = std::move(provider);
    app_.providerName_ = provider_id;
    app_.opts_.providerName = provider_id;
    app_.opts_.model = std::move(model);
    if (app_.opts_.agentMgr) {
      app_.opts_.agentMgr->UpdateRuntimeConfig(app_.opts_.provider, app_.providerName_,
                                               app_.opts_.model, app_.settings_, app_.allow_);
    }
    app_.resetAgent("provider changed");
  }

 private:
  App& app_;
};

configdlg::AuthDialog& App::authDialog() {
  if (!auth_) {
    authHost_ = std::make_shared<authDialogHost>(*this);
    auth_ = std::make_unique<configdlg::AuthDialog>(*authHost_);
  }
  return *auth_;
}

void App::openAuthDialog() {
  authDialog().openAuthDialog();
  resetCommandSuggestions();
  scheduleRender();
}

term::Cmd App::handleAuthDialogKey(const term::Key& key, bool& taken) {
  taken = false;
  if (!authDialogOpen()) return nullptr;
  auto [handled, cmd] = auth_->handleAuthKey(key);
  taken = handled;
  return cmd;
}

}  // namespace quarn::tui::app
