// The provider and model dialog of the terminal UI: a stack of views over an in-memory edit
// state of one provider entry, its field editors, the online model list, a folded preview of
// the entry, and the save that validates, writes the global settings and switches the running
// session to the saved provider.
//
// Everything runs on the UI's update loop; the dialog holds no lock. The one piece of
// background work, the online model fetch, is a command that works on copies and answers
// with an onlineModelsLoadedMsg, which the UI hands back to handleOnlineModelsLoaded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/provider/discovery.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/tui/components/editor/editor.hpp"
#include "internal/tui/config/edit_state.hpp"
#include "internal/tui/config/mask.hpp"
#include "internal/tui/i18n/i18n.hpp"
#include "internal/tui/term/cmd.hpp"
#include "internal/tui/term/key.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::tui::configdlg {

enum authView : int {
  authViewRoot = 0,
  authViewExistingProviders,
  authViewCustomProviderID,
  authViewSetupDefault,
  authViewReview,
  authViewSetupEdit,
  authViewProviderGroups,
  authViewProviderCredentials,
  authViewProviderProtocol,
  authViewProviderNetwork,
  authViewProviderAdvanced,
  authViewProviderHeaders,
  authViewProviderResponses,
  authViewAPIChoice,
  authViewModelList,
  authViewModelGroups,
  authViewModelBasics,
  authViewModelCapabilities,
  authViewModelSampling,
  authViewModelCost,
  authViewModelCompat,
  authViewAddModelID,
  authViewAddModelName,
  authViewOnlineModels,
  authViewSettingsDetail,
  authViewSettingsRoot,
  authViewSettingsDefaults,
  authViewSettingsBehavior,
  authViewSettingsWebSearch,
  authViewSettingsContextFiles,
  authViewSettingsStatusLine,
  authViewSettingsCompaction,
  authViewSettingsSandbox,
  authViewSettingsPaths,
  authViewSettingsRetry,
  authViewSettingsApproval,
};

/// One row of a view: `Value` is the fixed key the handlers dispatch on.
struct authOption {
  std::string Title;
  std::string Description;
  std::string Value;
};

/// Fold switches of the review's preview; no key changes them, so blocks stay folded.
struct previewExpansion {
  bool CostExpand = false;
  bool CompatExpand = false;
};

struct authDialogState {
  bool Open = false;
  authView View = authViewRoot;
  int Cursor = 0;
  std::vector<authView> Stack;
  std::string Mode;  // "existing", "custom", "settings" or empty
  std::string ProviderID;
  std::string Search;
  bool SetDefault = false;
  std::string ParamField;
  providerEditState Provider;
  std::map<std::string, modelEditState, std::less<>> Models;
  std::vector<std::string> ModelOrder;
  std::string CurrentModelID;
  std::string ParamFieldKey;
  previewExpansion PreviewExpand;
  std::string Error;
  std::string Preview;
  std::vector<provider::DiscoveredModel> OnlineModels;
  bool OnlineLoading = false;
  std::string OnlineSearch;
};

/// The outcome of one online model fetch.
struct onlineModelsLoadedMsg {
  std::string providerID;
  std::vector<provider::DiscoveredModel> models;
  std::optional<Error> err;
};

/// One change of the global settings file from a settings view: a top-level key set to a
/// plain value, or members of the file's own group object set (or removed, when without a
/// value) with every other member of that group kept.
struct settingsPatchEdit {
  struct change {
    std::string member;
    std::optional<ordered_json> value;
  };
  std::string key;
  ordered_json plain;
  std::vector<change> members;
  /// Members the group always holds (text, then integer), filled with zero values when absent.
  std::pair<std::string, std::string> keepBoth;
};

/// A submit accepted the text and opened the next input step in the same view.
inline const ErrorKind errStayInInput{"stay in input"};

/// What the dialog needs of the UI that shows it. Called on the update loop only.
class AuthHost {
 public:
  virtual ~AuthHost() = default;
  virtual const i18n::Translator& translator() const = 0;
  /// The running effective settings (may be null before any were loaded).
  virtual std::shared_ptr<const cfg::Settings> runningSettings() const = 0;
  /// Terminal columns.
  virtual int terminalWidth() const = 0;
  virtual void scheduleRender() = 0;
  virtual void addCommandOutput(bool is_error, const std::string& text) = 0;
  /// The main input loses the focus while the dialog is open and gets it back on closing.
  virtual void setMainInputFocus(bool focused) = 0;
  /// A save succeeded: the session runs on `settings`, `provider` (named `provider_id`) and
  /// `model` from now on, the agent manager learns of it and the agent is reset.
  virtual void applySavedProvider(std::shared_ptr<const cfg::Settings> settings,
                                  std::shared_ptr<provider::Provider> provider,
                                  const std::string& provider_id, provider::ModelPtr model) = 0;

  // What the model pickers, the settings views and the environment dialog add. The defaults
  // stand for a UI without a running session.
  virtual bool isThinking() const { return false; }
  virtual std::shared_ptr<provider::Provider> currentProvider() const { return nullptr; }
  virtual provider::ModelPtr currentModel() const { return nullptr; }
  /// The session runs on `model` of the current provider from the next prompt on.
  virtual void switchToModel(provider::ModelPtr model) { (void)model; }
  /// Opens the default-model dialog (the settings dialog's entry for it).
  virtual void openDefaultModelDialog(const std::string& scope) { (void)scope; }

  // The live steps after a settings save, called in this order by the dialog.
  virtual void replaceRunningSettings(std::shared_ptr<const cfg::Settings> settings) {
    (void)settings;
  }
  virtual void syncAgentManagerRuntime() {}
  virtual void setSessionMode(const std::string& mode) { (void)mode; }
  virtual void setArtifactEnabled(bool on) { (void)on; }
  virtual void statusLineSettingsChanged() {}
  /// Builds a fresh agent carrying the history over; an error keeps the old one.
  virtual Status rebuildAgentWithCurrentConfig(const std::string& reason) {
    (void)reason;
    return Ok();
  }

  // The interface language rows of the settings root.
  virtual std::string languageRowDescription() const { return ""; }
  virtual std::string languageScopeLabel() const { return ""; }
  virtual std::string tuiLangScope() const { return "global"; }
  virtual void setTUILangScope(const std::string& scope) { (void)scope; }
  virtual bool projectLanguageScopeAvailable() const { return false; }
  virtual Status saveTUILangForScope(const std::string& value, const std::string& scope) {
    (void)value;
    (void)scope;
    return Ok();
  }
};

class AuthDialog {
 public:
  explicit AuthDialog(AuthHost& host);

  bool isOpen() const { return auth.Open; }

  // frame
  void openAuthDialog();
  void closeAuthDialog();
  void pushAuthView(authView view);
  void popAuthView();
  void clearAuthParamField();
  components::editor::Model newAuthInput(std::string_view placeholder) const;
  void prepareAuthInput();
  bool authInputActive() const;
  /// Not handled only while closed; every key is consumed while open.
  std::pair<bool, term::Cmd> handleAuthKey(const term::Key& key);
  void moveAuthCursor(int step);
  std::vector<authOption> authOptions() const;
  term::Cmd selectAuthOption();
  bool isReviewEdit() const;
  bool returnToReviewAfterEdit();
  void jumpAuthEdit(const std::string& target);
  void submitAuthInput();
  void initAuthForProvider(const std::string& id);
  void initAuthForCustom(const std::string& id);
  modelEditState initModelFromDefault(const std::string& model_id) const;
  /// A copy of `base` with the edited provider built in, and the first model id.
  std::pair<cfg::Settings, std::string> buildAuthSettingsFrom(const cfg::Settings& base) const;
  std::pair<cfg::Settings, std::string> buildAuthSettings() const;
  void prepareAuthPreview();
  void saveAuthProvider();

  // rendering
  std::string renderAuthDialog() const;
  std::string authTitle(authView view) const;
  std::string authInputPrompt(authView view) const;
  std::string renderAuthOptions() const;
  std::vector<std::string> renderAuthPreviewLines() const;

  // provider editors
  std::vector<authOption> authProviderGroupOptions() const;
  std::vector<authOption> authProviderCredentialsOptions() const;
  std::vector<authOption> authProviderProtocolOptions() const;
  std::vector<authOption> authProviderNetworkOptions() const;
  std::vector<authOption> authProviderAdvancedOptions() const;
  std::vector<authOption> authResponsesOptions() const;
  std::vector<authOption> authHeadersOptions() const;
  std::vector<authOption> authViewAPIChoiceOptions() const;
  void selectProviderFieldValue(const std::string& value);
  void selectHeaderValue(const std::string& value);
  void selectAPIChoice(const std::string& value);
  void prepareAuthProviderInput();
  std::string authProviderInputPrompt() const;
  std::string authProviderInputValue() const;
  Status authProviderSubmitInput();
  std::string authProviderCredentialsSummary(const providerEditState& p) const;
  std::string authProviderProtocolSummary(const providerEditState& p) const;
  std::string authProviderNetworkSummary(const providerEditState& p) const;
  std::string authProviderAdvancedSummary(const providerEditState& p) const;
  std::string authProviderResponsesSummary(const responsesEditState& r) const;
  std::string authCacheControlSummary(const std::optional<bool>& flag) const;
  std::string toolParallelState(const std::optional<bool>& flag) const;
  std::string imageLimitSummary(std::int64_t limit) const;
  std::string toolMaxCallsSummary(std::int64_t count) const;
  std::string authBool(bool on) const;
  std::string boolYesNo(bool on) const;

  // model editors
  modelEditState* currentModelEdit();
  const modelEditState* currentModelEdit() const;
  std::vector<authOption> authModelListOptions() const;
  term::Cmd selectModelList(const std::string& value);
  bool deleteSelectedAuthModel();
  std::vector<authOption> authModelGroupOptions() const;
  std::vector<authOption> authModelBasicsOptions() const;
  std::vector<authOption> authModelCapabilitiesOptions() const;
  std::vector<authOption> authModelSamplingOptions() const;
  std::vector<authOption> authModelCostOptions() const;
  std::vector<authOption> authModelCompatOptions() const;
  std::vector<authOption> authSettingsDetailOptions() const;
  void selectModelFieldValue(const std::string& value);
  void toggleModelTriState(const std::string& value);
  term::Cmd selectSettingsDetail(const std::string& value);
  void prepareModelInput();
  std::string authModelInputPrompt() const;
  std::string authModelInputValue() const;
  Status authModelSubmitInput();
  std::string authModelBasicsSummary(const modelEditState& m) const;
  std::string authModelCapabilitiesSummary(const modelEditState& m) const;
  std::string authModelSamplingSummary(const modelEditState& m) const;
  std::string authModelCostSummary(const modelEditState& m) const;
  std::string authModelCompatSummary(const compatEditState& c) const;
  std::string triStateStr(const std::optional<bool>& flag) const;
  std::string samplingParamsStr(const std::optional<bool>& flag) const;

  // settings views
  void openSettingsDialog(const std::vector<std::string>& args);
  std::vector<authOption> authSettingsRootOptions() const;
  void selectSettingsRoot(const std::string& value);
  std::vector<authOption> authSettingsTopLevelOptions(authView view) const;
  void selectSettingsFieldValue(const std::string& value);
  void prepareAuthSettingsInput();
  std::string authSettingsInputPrompt() const;
  std::string authSettingsInputValue() const;
  Status authSettingsSubmitInput();
  /// Saves the field `key` as `copy` holds it; see saveAuthSettingsPatch.
  Status saveAuthSettingsField(const std::string& key, cfg::Settings& copy);
  /// Writes the change, reloads every layer, brings the session up to date and reports.
  Status saveAuthSettingsPatch(const std::string& label, const settingsPatchEdit& edit);
  void applyRuntimeSettingsAfterSave(const std::string& label, const cfg::Settings& reloaded);
  cfg::Settings cloneEffectiveSettings() const;
  /// What a settings row edits: the running settings, without the provider catalogue when
  /// this dialog's last save is what runs (no row reads it).
  cfg::Settings cloneSettingsForRow() const;
  std::string boolPtrSummary(const std::optional<bool>& flag, bool default_on) const;
  std::string zeroAsUnset(std::int64_t n) const;
  std::string shortSettingValue(std::string_view value) const;
  std::string listSummary(const std::vector<std::string>& items) const;

  // online models
  term::Cmd startFetchOnlineModels();
  void handleOnlineModelsLoaded(const onlineModelsLoadedMsg& msg);
  std::vector<authOption> authOnlineModelOptions() const;
  void selectOnlineModel(const std::string& value);
  bool deleteSelectedOnlineModel();
  void addAuthModelFromDiscovered(const provider::DiscoveredModel& model);
  bool removeAuthModel(const std::string& id);
  const provider::DiscoveredModel* findOnlineModel(const std::string& id) const;
  bool isAuthModelAdded(const std::string& id) const;

  /// The dialog state; the member is named as the UI's state calls it.
  authDialogState auth;
  /// The dialog's one-line input editor.
  components::editor::Model authInput;
  /// Reads every settings layer again after a save.
  std::function<Result<cfg::LoadedSettings>()> reloadSettings = cfg::LoadSettingsWithMeta;

 private:
  std::string text(std::string_view id) const;
  template <class... Args>
  std::string textf(std::string_view id, const Args&... args) const {
    return host_.translator().Text(id, args...);
  }
  const cfg::Settings& settings() const;
  /// Masks the input while it holds a secret that is not an environment reference.
  void updateInputMask();
  std::vector<authOption> rootOptions() const;
  std::vector<authOption> existingProviderOptions() const;
  std::vector<authOption> setupDefaultOptions() const;
  std::vector<authOption> reviewOptions() const;
  std::vector<authOption> setupEditOptions() const;

  AuthHost& host_;
  mutable std::shared_ptr<const cfg::Settings> running_;  // kept alive for settings()
  // The settings of the last save as they run, and their copy without providers.
  std::shared_ptr<const cfg::Settings> rowSettingsFor_;
  cfg::Settings rowSettings_;
};

/// Group keys of the group lists to their views; anything else is the group list itself.
authView authViewProviderFromID(std::string_view key);
authView authModelGroupFromID(std::string_view key);

/// Split at commas, line feeds and tabs, each piece trimmed; empty pieces and repeats dropped.
std::vector<std::string> normalizeAuthModelIDs(std::string_view text);
/// A trimmed base-10 integer above 0. Error: "invalid positive integer".
Result<std::int64_t> parsePositiveInt(std::string_view text);
/// A trimmed finite decimal number within [min, max]. Error: "invalid float range".
Result<double> parseFloatRange(std::string_view text, double min, double max);
/// A trimmed base-10 integer of at least `min`. Error: "invalid integer".
Result<std::int64_t> parseIntAtLeast(std::string_view text, std::int64_t min);
/// A trimmed finite decimal number. Error: "invalid number".
Result<double> parseFiniteFloat(std::string_view text);

/// Unset, true, false, unset again.
std::optional<bool> cycleTriState(const std::optional<bool>& flag);
/// The endpoint a new provider of that API type starts with.
std::string defaultBaseURLForAPI(std::string_view api);
/// `value` unless it is blank, else `fallback`.
std::string valueOrDefault(const std::string& value, const std::string& fallback);

/// The effective tool execution mode and concurrency ("parallel" and 10 without settings).
std::pair<std::string, std::int64_t> effectiveToolExecutionSettings(const cfg::Settings* s);
/// Fills the status line's type, command (when enabled), time-out and fallback defaults.
void normalizeStatusLineDefaults(cfg::StatusLineSettings& status);
/// Empty is 0; otherwise a base-10 integer of at least 0, an optional sign allowed.
Result<std::int64_t> parseNonNegativeInt(std::string_view text);
/// Split at commas, line feeds and tabs, trimmed, empty pieces and repeats dropped.
std::vector<std::string> parseSettingsList(std::string_view text);
/// One prefix per line, leading blanks removed, trailing ones kept, repeats dropped.
std::vector<std::string> parseApprovalPrefixes(std::string_view text);
/// The value after the trimmed `current` in `values` (wrapping), else `fallback`.
std::string cycleString(std::string_view current, const std::vector<std::string>& values,
                        const std::string& fallback);
/// Unset, then the opposite of the default, then the default, then unset again.
std::optional<bool> cycleSettingsBoolPtr(const std::optional<bool>& flag, bool default_on);

/// The marker written inside the quotes of a folded key of the preview.
inline constexpr std::string_view kFoldMarker = "◸fold:";

/// The provider ids of `settings` in display order: sort priority, then byte order.
std::vector<std::string> sortedAuthProviderIDs(const cfg::Settings* settings);
/// The ids containing the trimmed, lower-cased search: equal first, then prefix, then the
/// rest, ties by sort priority and id. An empty search keeps the list as it is.
std::vector<std::string> filterAuthProviderIDs(const std::vector<std::string>& ids,
                                               std::string_view search);
/// The review's preview of one provider entry, encoded as the settings file writes it, with
/// the cost and compat blocks marked for folding. Secrets are masked when `mask` is on.
std::string previewBuildFoldedJSON(const cfg::Settings& settings, std::string_view provider_id,
                                   bool mask);
std::string insertFoldMarkers(std::string_view text);
std::string replaceKeyWithFold(std::string_view text, std::string_view key);
std::string renderFoldedPreview(std::string_view preview, bool cost_expand, bool compat_expand,
                                std::string_view language = "en");
std::vector<std::string> renderAuthPreview(std::string_view preview,
                                           std::string_view language = "en");
/// The gutter beside row `index` of a window [start, end) over `count` options.
std::string authScrollMarker(int index, int count, int start, int end);
/// The window of at most 5 rows around `cursor`.
std::pair<int, int> authVisibleRange(int count, int cursor);
/// The dialog box width for a terminal width: 4 less, within 50..100.
int authDialogWidth(int terminal_width);

/// The indexes of `models` matching `search` (trimmed, any case), best match first.
std::vector<std::size_t> filterOnlineModels(const std::vector<provider::DiscoveredModel>& models,
                                            std::string_view search);
/// 0 equal, 1 prefix, 2 contained, of the id or the name (the better one); -1 no match.
int onlineModelMatchScore(std::string_view lower_query, const provider::DiscoveredModel& model);
std::string onlineModelSummary(const provider::DiscoveredModel& model);

}  // namespace quarn::tui::configdlg
