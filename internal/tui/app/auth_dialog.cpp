// The App as the host of the configuration dialogs (provider and settings dialog, model
// pickers, environment dialog): the dialogs edit and save, the App switches the running
// session to what was saved.
#include "internal/tui/app/app.hpp"
#include "internal/tui/commands/handlers.hpp"

namespace quarn::tui::app {

// Hosts the configuration dialogs for the App: the nested class passes what a dialog asks for
// (settings, provider, model, language scope) to the App's own fields, and the functions after it
// open the dialogs and route keys and drawing to them. Dialogs are built on first use and kept,
// and they share one host object. A saved change comes back through the host, which replaces the
// App's fields first, then updates the agent manager, then resets or rebuilds the agent. That
// order matters, because the manager is given whatever the fields hold at that moment.
class App::authDialogHost final : public configdlg::AuthHost {
 public:
  explicit authDialogHost(App& app) : app_(app) {}

  const i18n::Translator& translator() const override { return app_.translator_; }
  std::shared_ptr<const config::Settings> runningSettings() const override {
    return app_.settings_;
  }
  // Before the terminal size is known width_ is 0, and dialogs then lay out for 80 columns.
  int terminalWidth() const override { return app_.width_ > 0 ? app_.width_ : 80; }
  void scheduleRender() override { app_.scheduleRender(); }
  void statusLineSettingsChanged() override {
    // The saved block is in the reloaded settings; the next render asks again from scratch.
    app_.invalidateStatusLineRequests();
    app_.statusLine_.intervalInit = false;
    app_.scheduleRender();
  }
  void addCommandOutput(bool is_error, const std::string& text) override {
    app_.addCommandOutput(is_error, text);
  }
  void setMainInputFocus(bool focused) override {
    // Focus() and Blur() hand back the changed input, so the result has to be stored or the focus
    // would not change.
    app_.input_ = focused ? app_.input_.Focus() : app_.input_.Blur();
  }
  // Swaps settings, provider and model in one go after a save. Settings and provider name live
  // both in the App and in opts_, so both copies are written here; the manager call reads the new
  // fields, and the reset comes last, when nothing old is left to pick up.
  void applySavedProvider(std::shared_ptr<const config::Settings> settings,
                          std::shared_ptr<provider::Provider> provider,
                          const std::string& provider_id, provider::ModelPtr model) override {
    // Replaced, never changed in place: agents already built keep the record they hold.
    app_.settings_ = std::move(settings);
    // Reads app_.settings_, not the parameter, which the move above has left empty.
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

  bool isThinking() const override { return app_.isThinking_; }
  std::shared_ptr<provider::Provider> currentProvider() const override {
    return app_.opts_.provider;
  }
  provider::ModelPtr currentModel() const override { return app_.opts_.model; }
  // The provider stays as it is, so the model has to be one that the current provider serves. The
  // manager is synced before the reset, in the same order as in applySavedProvider.
  void switchToModel(provider::ModelPtr model) override {
    app_.opts_.model = std::move(model);
    syncAgentManagerRuntime();
    app_.resetAgent("model changed");
  }
  void openDefaultModelDialog(const std::string& scope) override {
    app_.openDefaultModelDialog(scope);
  }
  // Changes the two settings pointers and nothing else. A caller whose change concerns agents
  // follows up with syncAgentManagerRuntime or rebuildAgentWithCurrentConfig.
  void replaceRunningSettings(std::shared_ptr<const config::Settings> settings) override {
    app_.settings_ = std::move(settings);
    app_.opts_.settings = app_.settings_;
  }
  // Without an agent manager there is nothing to sync, and the call does nothing.
  void syncAgentManagerRuntime() override {
    if (app_.opts_.agentMgr) {
      app_.opts_.agentMgr->UpdateRuntimeConfig(app_.opts_.provider, app_.providerName_,
                                               app_.opts_.model, app_.settings_, app_.allow_);
    }
  }
  void setSessionMode(const std::string& mode) override { app_.mode_ = mode; }
  void setArtifactEnabled(bool on) override {
    // A closed runtime refuses; the saved setting still reaches the next session.
    if (app_.runtime_) (void)app_.runtime_->SetArtifactEnabled(on);
  }
  Status rebuildAgentWithCurrentConfig(const std::string& reason) override {
    return app_.rebuildAgentWithCurrentConfig(reason);
  }
  std::string languageRowDescription() const override {
    const commands::Host& host = app_;
    return app_.textf("settings.language.description", app_.settingsTUILang(),
                      app_.translator_.Language(), app_.tuiLangOffset_,
                      commands::languageSourceLabel(host));
  }
  std::string languageScopeLabel() const override {
    const commands::Host& host = app_;
    return commands::languageScopeLabel(host);
  }
  std::string tuiLangScope() const override { return app_.tuiLangScope_; }
  void setTUILangScope(const std::string& scope) override { app_.tuiLangScope_ = scope; }
  bool projectLanguageScopeAvailable() const override {
    const commands::Host& host = app_;
    return commands::projectLanguageScopeAvailable(host);
  }
  Status saveTUILangForScope(const std::string& value, const std::string& scope) override {
    return app_.saveTUILangForScope(value, scope);
  }

 private:
  // Not owned. The App holds this host in authHost_, so the reference stays valid as long as the
  // App keeps the host to itself.
  App& app_;
};

// Creates host and dialog together on the first call. The host comes first because the dialog's
// constructor takes a reference to it; testing auth_ alone is enough since the two are set in the
// same branch.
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

// Offers a key to the dialog. taken stays false when the dialog is closed or does not want the
// key, so the caller can pass it on.
term::Cmd App::handleAuthDialogKey(const term::Key& key, bool& taken) {
  taken = false;
  // Also guards the use of auth_ below, which is null until the dialog is first built.
  if (!authDialogOpen()) return nullptr;
  auto [handled, cmd] = auth_->handleAuthKey(key);
  taken = handled;
  return cmd;
}

configdlg::AuthHost& App::configHost() {
  // Called for its side effect: it makes sure authHost_ exists before it is dereferenced, even if
  // the provider dialog was never opened.
  authDialog();
  return *authHost_;
}

void App::openModelDialog() {
  if (!modelPicker_) modelPicker_ = std::make_unique<configdlg::ModelPicker>(configHost());
  modelPicker_->openModelDialog();
  resetCommandSuggestions();
}

// Reached from the App and also from a dialog through the host, so another picker may still be
// open at this point.
void App::openDefaultModelDialog(const std::string& scope) {
  if (!defaultModelDlg_) {
    defaultModelDlg_ = std::make_unique<configdlg::DefaultModelDialog>(configHost());
  }
  defaultModelDlg_->openDefaultModelDialog(scope);
  resetCommandSuggestions();
}

void App::openEnvDialog() {
  if (!envDlg_) envDlg_ = std::make_unique<configdlg::EnvDialog>(configHost());
  envDlg_->openEnvDialog();
  resetCommandSuggestions();
}

void App::openSettingsDialog(const std::vector<std::string>& args) {
  authDialog().openSettingsDialog(args);
  resetCommandSuggestions();
  scheduleRender();
}

bool App::configPickerOpen() const {
  return (defaultModelDlg_ && defaultModelDlg_->isOpen()) ||
         (modelPicker_ && modelPicker_->isOpen()) || (envDlg_ && envDlg_->isOpen());
}

term::Cmd App::handleConfigPickerKey(const term::Key& key, bool& taken) {
  taken = false;
  std::pair<bool, term::Cmd> result{false, nullptr};
  // The order of these tests is the precedence between pickers and matches renderConfigPicker:
  // with both the default model dialog and the model picker open, the first is drawn and gets the
  // key. Change both functions together.
  if (defaultModelDlg_ && defaultModelDlg_->isOpen()) {
    result = defaultModelDlg_->handleDefaultModelKey(key);
  } else if (modelPicker_ && modelPicker_->isOpen()) {
    result = modelPicker_->handleModelKey(key);
  } else if (envDlg_ && envDlg_->isOpen()) {
    result = envDlg_->handleEnvKey(key);
  }
  // With no picker open this is still the initial false, and the command is null.
  taken = result.first;
  return result.second;
}

std::string App::renderConfigPicker() const {
  if (defaultModelDlg_ && defaultModelDlg_->isOpen()) {
    return defaultModelDlg_->renderDefaultModelDialog();
  }
  if (modelPicker_ && modelPicker_->isOpen()) return modelPicker_->renderModelDialog();
  if (envDlg_ && envDlg_->isOpen()) return envDlg_->renderEnvDialog();
  return "";
}

// Builds a replacement agent, fills it with the session's history, and swaps it in as the last
// step. A failure on the way returns its error with the current agent still in place.
Status App::rebuildAgentWithCurrentConfig(const std::string& reason) {
  (void)reason;
  // Without an agent the next prompt builds one from the running configuration anyway.
  if (!agent_) return Ok();
  auto built = buildRuntimeAgent();
  if (!built) return Fail(built.error());
  // A successful result can still hold a null agent, which must not replace the working one.
  if (!*built) return Fail(Error("no agent"));
  bool loaded = false;
  {
    // Before the swap, so that a history that cannot be read leaves the current agent.
    std::lock_guard lock(sessionMu_);
    if (session_) {
      // The double dereference goes through the result and then the pointer, to the new agent
      // rather than agent_.
      if (Status read = loadAgentHistoryLocked(**built); !read) return read;
      loaded = true;
    }
  }
  discardAgent();
  agent_ = *built;
  std::lock_guard lock(sessionMu_);
  // Stays false when there is no session, recording that the new agent started without a loaded
  // history.
  agentHistoryLoaded_ = loaded;
  return Ok();
}

}  // namespace quarn::tui::app
