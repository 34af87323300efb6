// The dialog's frame: opening and closing, the view stack, key routing, the views the frame
// owns, filling the edit state, building the settings record and the save.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/config/resolve.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/tui/config/dialog.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::tui::configdlg {

namespace {

// settings() returns a reference, so its fallback needs an object that outlives the call.
const cfg::Settings& emptySettings() {
  static const cfg::Settings empty;
  return empty;
}

// Refuses an empty id and one with a space, slash, backslash, tab or newline: "my-provider"
// passes, "my/provider" does not. The caller has already trimmed the text.
bool providerIDValid(std::string_view id) {
  if (id.empty()) return false;
  return id.find_first_of(" /\\\t\n") == std::string_view::npos;
}

// Slashes are allowed here, unlike in provider ids: "org/model-1" passes, "model 1" does not. The
// text is decoded to runes first, so the whitespace test sees whole characters rather than bytes.
bool modelIDValid(std::string_view id) {
  if (id.empty()) return false;
  for (char32_t r : ToRunes(id)) {
    if (IsSpaceRune(r)) return false;
  }
  return true;
}

// UTF-8 continuation bytes have the top bits 10, so the loop steps back over them to the lead
// byte. For "aé" (61 C3 A9) the cut moves from 2 to 1 and both bytes of "é" go, leaving "a".
// Removing a single byte would leave broken UTF-8 in the search text.
void dropLastRune(std::string& text) {
  if (text.empty()) return;
  std::size_t cut = text.size() - 1;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.erase(cut);
}

}  // namespace

// The width of 80 is a start value; openAuthDialog replaces the editor with one fitted to the
// terminal.
AuthDialog::AuthDialog(AuthHost& host)
    : authInput(components::editor::Model::New(80)), host_(host) {}

std::string AuthDialog::text(std::string_view id) const { return host_.translator().Text(id); }

// Each call fetches the host's record again and lets go of the one held before. Finish with a
// returned reference before calling this again, directly or through another method. With no
// running record the shared empty settings are returned.
const cfg::Settings& AuthDialog::settings() const {
  // The host replaces its record on a save; the one handed out stays alive meanwhile.
  running_ = host_.runningSettings();
  return running_ ? *running_ : emptySettings();
}

// Starts from a fresh state, so no field, stack or search text of an earlier session carries over.
// Making the provider the default is preselected.
void AuthDialog::openAuthDialog() {
  auth = authDialogState{};
  auth.Open = true;
  auth.View = authViewRoot;
  auth.SetDefault = true;
  authInput = newAuthInput("");
  host_.setMainInputFocus(false);
}

// Resetting the state discards unsaved edits. Copy what is still needed out of `auth` before
// calling this, as saveAuthProvider does with the provider id.
void AuthDialog::closeAuthDialog() {
  auth = authDialogState{};
  host_.setMainInputFocus(true);
}

// A non-empty ParamField makes authInputActive send keys to the editor. Both members are cleared
// on a change of view, or the next view would open as if one of its fields were being edited.
void AuthDialog::clearAuthParamField() {
  auth.ParamField.clear();
  auth.ParamFieldKey.clear();
}

// The stack holds the views below the one on show, not the current view itself. The view is set
// before prepareAuthInput, which picks the editor by auth.View. The cursor row is not remembered,
// so coming back starts at row 0.
void AuthDialog::pushAuthView(authView view) {
  auth.Stack.push_back(auth.View);
  clearAuthParamField();
  auth.View = view;
  auth.Cursor = 0;
  auth.Error.clear();
  prepareAuthInput();
}

// Popping with an empty stack closes the dialog. After root, provider list and provider groups the
// stack holds two views, so the third pop closes.
void AuthDialog::popAuthView() {
  if (auth.Stack.empty()) {
    closeAuthDialog();
    return;
  }
  auth.View = auth.Stack.back();
  auth.Stack.pop_back();
  clearAuthParamField();
  auth.Cursor = 0;
  auth.Error.clear();
  // Edits made in the view just left may have changed the record, so the preview text is built
  // again.
  if (auth.View == authViewReview) prepareAuthPreview();
  prepareAuthInput();
}

components::editor::Model AuthDialog::newAuthInput(std::string_view placeholder) const {
  const int width = std::max(host_.terminalWidth() - 8, 20);
  return components::editor::Model::New(width)
      .SetMaxLines(1)
      .SetPlaceholder(placeholder)
      .SetPrompt("")
      .Focus();
}

// Several branches test ranges of authView, so the order of its enumerators matters: a view
// declared between authViewModelBasics and authViewModelCompat is treated as a model editor here,
// in authInputActive and in submitAuthInput.
void AuthDialog::prepareAuthInput() {
  switch (auth.View) {
    case authViewCustomProviderID:
      // The id is filled in so that coming back to this view edits the present one instead of
      // starting from nothing.
      authInput = newAuthInput(text("auth.placeholder.provider_id")).SetValue(auth.ProviderID);
      return;
    case authViewAddModelID:
      authInput = newAuthInput(text("auth.placeholder.model_id"));
      return;
    case authViewAddModelName:
      // The model id is the placeholder because submitAuthInput uses it as the name when the field
      // is left empty.
      authInput = newAuthInput(auth.CurrentModelID);
      return;
    default:
      break;
  }
  if (auth.View >= authViewModelBasics && auth.View <= authViewModelCompat) {
    prepareModelInput();
    return;
  }
  if (auth.View >= authViewSettingsDefaults) {
    prepareAuthSettingsInput();
    return;
  }
  if (auth.View == authViewSettingsRoot) {
    authInput = newAuthInput("");
    return;
  }
  prepareAuthProviderInput();
}

// The mask depends on the text as well as on the field, so it is worked out again after an edit.
// In an API key field "$" is still masked, and typing "{" after it uncovers the text. Spaces
// before "${" do not count.
void AuthDialog::updateInputMask() {
  bool secret = auth.ParamField == "apiKey" || auth.ParamField == "imageGeneration.token" ||
                (auth.ParamField == "headerValue" && isSensitiveHeaderName(auth.ParamFieldKey));
  // A reference being typed is no secret: it shows, so the user can check the name.
  if (secret && TrimSpace(authInput.Value()).starts_with("${")) secret = false;
  const char32_t mask = secret ? U'*' : 0;
  if (authInput.Mask() != mask) authInput = authInput.SetMask(mask);
}

// Decides whether keys go to the text editor or to the option list. The id and name views are
// always text; the others become text while a field is open. In the headers view just the two
// header fields count.
bool AuthDialog::authInputActive() const {
  switch (auth.View) {
    case authViewCustomProviderID:
    case authViewAddModelID:
    case authViewAddModelName:
      return true;
    case authViewProviderHeaders:
      return auth.ParamField == "headerKey" || auth.ParamField == "headerValue";
    case authViewProviderCredentials:
    case authViewProviderProtocol:
    case authViewProviderNetwork:
    case authViewProviderAdvanced:
    case authViewProviderResponses:
      return !auth.ParamField.empty();
    default:
      break;
  }
  if (auth.View >= authViewModelBasics && auth.View <= authViewModelCompat) {
    return !auth.ParamField.empty();
  }
  if (auth.View >= authViewSettingsDefaults) return !auth.ParamField.empty();
  return false;
}

// The order of the tests sets the priority: Ctrl+C closes from anywhere, Esc steps back, an open
// text field takes the remaining keys, and the option list comes last. Moving the field test up
// would hand Ctrl+C and Esc to the editor.
std::pair<bool, term::Cmd> AuthDialog::handleAuthKey(const term::Key& key) {
  if (!auth.Open) return {false, nullptr};
  using term::KeyType;
  if (key.type == KeyType::kCtrlC) {
    closeAuthDialog();
    host_.scheduleRender();
    return {true, nullptr};
  }
  if (key.type == KeyType::kEsc) {
    // The first Esc clears a search and stays in the list; the next one leaves the view.
    if (auth.View == authViewExistingProviders && !auth.Search.empty()) {
      auth.Search.clear();
      auth.Cursor = 0;
    } else if (auth.View == authViewOnlineModels && !auth.OnlineSearch.empty()) {
      auth.OnlineSearch.clear();
      auth.Cursor = 0;
    } else {
      popAuthView();
    }
    host_.scheduleRender();
    return {true, nullptr};
  }
  if (authInputActive()) {
    // Enter together with Alt is not a submit; it goes on to the editor.
    if (key.type == KeyType::kEnter && !key.alt) {
      submitAuthInput();
      host_.scheduleRender();
      return {true, nullptr};
    }
    auto [input, cmd] = authInput.Update(key);
    authInput = input;
    updateInputMask();
    return {true, cmd};
  }
  switch (key.type) {
    case KeyType::kUp:
      moveAuthCursor(-1);
      return {true, nullptr};
    case KeyType::kDown:
      moveAuthCursor(+1);
      return {true, nullptr};
    case KeyType::kEnter:
    case KeyType::kSpace: {
      term::Cmd cmd = selectAuthOption();
      host_.scheduleRender();
      return {true, cmd};
    }
    // Typed text extends the search in the two searchable lists and is swallowed in other list
    // views. The cursor returns to 0 because the row it pointed at may be filtered out.
    case KeyType::kRunes: {
      if (key.runes.empty()) return {true, nullptr};
      if (auth.View == authViewExistingProviders) {
        auth.Search += key.Text();
        auth.Cursor = 0;
      } else if (auth.View == authViewOnlineModels) {
        auth.OnlineSearch += key.Text();
        auth.Cursor = 0;
      }
      return {true, nullptr};
    }
    // Backspace edits a non-empty search first, then removes a selected header, and otherwise acts
    // as Delete. In the online model list it therefore deletes the selection only once the search
    // is empty.
    case KeyType::kBackspace: {
      if (auth.View == authViewExistingProviders && !auth.Search.empty()) {
        dropLastRune(auth.Search);
        auth.Cursor = 0;
        return {true, nullptr};
      }
      if (auth.View == authViewOnlineModels && !auth.OnlineSearch.empty()) {
        dropLastRune(auth.OnlineSearch);
        auth.Cursor = 0;
        return {true, nullptr};
      }
      if (auth.View == authViewProviderHeaders) {
        const auto options = authOptions();
        // Header rows carry "edit:" plus the header name, and substr(5) removes that prefix:
        // "edit:X-Team" erases "X-Team". Other rows of the view have no such prefix and are left
        // alone.
        if (auth.Cursor >= 0 && auth.Cursor < static_cast<int>(options.size()) &&
            options[auth.Cursor].Value.starts_with("edit:")) {
          if (auth.Provider.Headers) {
            auth.Provider.Headers->erase(options[auth.Cursor].Value.substr(5));
            // Keeps the rule that Headers is absent, not an empty map, when the entry has no
            // headers.
            if (auth.Provider.Headers->empty()) auth.Provider.Headers.reset();
          }
          host_.scheduleRender();
          return {true, nullptr};
        }
      }
      [[fallthrough]];
    }
    case KeyType::kDelete:
      if (auth.View == authViewModelList) {
        if (deleteSelectedAuthModel()) host_.scheduleRender();
      } else if (auth.View == authViewOnlineModels) {
        if (deleteSelectedOnlineModel()) host_.scheduleRender();
      }
      return {true, nullptr};
    default:
      return {true, nullptr};
  }
}

// The count comes from the current options, so a cursor left past the end goes back to 0. With 3
// rows, down from 2 gives 0 and up from 0 gives 2. Without the test for zero an empty list would
// put the cursor at -1.
void AuthDialog::moveAuthCursor(int step) {
  const int count = static_cast<int>(authOptions().size());
  if (count == 0) return;
  auth.Cursor += step;
  if (auth.Cursor < 0) auth.Cursor = count - 1;
  if (auth.Cursor >= count) auth.Cursor = 0;
}

// The list is built from the state on each call, and auth.Cursor is an index into it. Moving,
// selecting and deleting a header call it separately and agree because the state has not changed
// in between. A new view needs a case here and one in selectAuthOption, which interprets the Value
// strings.
std::vector<authOption> AuthDialog::authOptions() const {
  switch (auth.View) {
    case authViewRoot:
      return rootOptions();
    case authViewExistingProviders:
      return existingProviderOptions();
    case authViewSetupDefault:
      return setupDefaultOptions();
    case authViewReview:
      return reviewOptions();
    case authViewSetupEdit:
      return setupEditOptions();
    case authViewProviderGroups:
      return authProviderGroupOptions();
    case authViewProviderCredentials:
      return authProviderCredentialsOptions();
    case authViewProviderProtocol:
      return authProviderProtocolOptions();
    case authViewProviderNetwork:
      return authProviderNetworkOptions();
    case authViewProviderAdvanced:
      return authProviderAdvancedOptions();
    case authViewProviderHeaders:
      return authHeadersOptions();
    case authViewProviderResponses:
      return authResponsesOptions();
    case authViewAPIChoice:
      return authViewAPIChoiceOptions();
    case authViewModelList:
      return authModelListOptions();
    case authViewModelGroups:
      return authModelGroupOptions();
    case authViewModelBasics:
      return authModelBasicsOptions();
    case authViewModelCapabilities:
      return authModelCapabilitiesOptions();
    case authViewModelSampling:
      return authModelSamplingOptions();
    case authViewModelCost:
      return authModelCostOptions();
    case authViewModelCompat:
      return authModelCompatOptions();
    case authViewOnlineModels:
      return authOnlineModelOptions();
    case authViewSettingsDetail:
      return authSettingsDetailOptions();
    case authViewSettingsRoot:
      return authSettingsRootOptions();
    default:
      if (auth.View > authViewSettingsRoot) return authSettingsTopLevelOptions(auth.View);
      return {};
  }
}

std::vector<authOption> AuthDialog::rootOptions() const {
  return {
      {text("auth.existing_providers"), text("auth.existing_providers.description"), "existing"},
      {text("auth.custom_provider"), text("auth.custom_provider.description"), "custom"}};
}

std::vector<authOption> AuthDialog::existingProviderOptions() const {
  const cfg::Settings& s = settings();
  std::vector<authOption> out;
  // The search narrows the ids alone. The back row is added after the loop, so the list has at
  // least one row even when nothing matches.
  for (const std::string& id : filterAuthProviderIDs(sortedAuthProviderIDs(&s), auth.Search)) {
    std::string description;
    if (const cfg::ProviderConfig* entry = s.GetProviderConfig(id)) {
      description = Sprintf("%s · %s · %d models", entry->api, entry->baseUrl,
                            static_cast<int64_t>(entry->models.size()));
    }
    out.push_back({id, description, id});
  }
  out.push_back({text("auth.back"), text("auth.back.description"), "back"});
  return out;
}

std::vector<authOption> AuthDialog::setupDefaultOptions() const {
  return {{text("auth.yes"), text("auth.yes.description"), "yes"},
          {text("auth.no"), text("auth.no.description"), "no"}};
}

std::vector<authOption> AuthDialog::reviewOptions() const {
  return {{text("auth.save"), text("auth.save.description"), "save"},
          {text("auth.edit"), text("auth.edit.description"), "edit"}};
}

// The menu behind "edit" on the review. jumpAuthEdit takes the Value strings apart, so the two
// must change together. The provider id is offered just for a custom provider; an existing one
// keeps its id.
std::vector<authOption> AuthDialog::setupEditOptions() const {
  std::vector<authOption> out;
  if (auth.Mode == "custom")
    out.push_back({text("auth.provider_id"), auth.ProviderID, "providerID"});
  out.push_back({text("auth.provider_settings"), auth.Provider.summaryShort(), "providerGroups"});
  out.push_back({text("auth.models"),
                 textf("auth.models.count", static_cast<int64_t>(auth.ModelOrder.size())),
                 "models"});
  out.push_back({text("auth.default"),
                 textf("auth.default.description", auth.SetDefault ? "true" : "false"), "default"});
  for (const std::string& id : auth.ModelOrder) {
    // ModelOrder gives the sequence and Models the content. An id without content is skipped, as
    // buildAuthSettingsFrom does, so the menu lists the models that would be written.
    auto m = auth.Models.find(id);
    if (m == auth.Models.end()) continue;
    out.push_back({"  └ " + id, m->second.summaryShort(), "model:" + id});
  }
  return out;
}

// Acts on the Value of the row under the cursor, not on its label, so translated texts do not
// affect the choice. Only the model list and the settings detail can return a command; the other
// branches return null.
term::Cmd AuthDialog::selectAuthOption() {
  const std::vector<authOption> options = authOptions();
  // The options may have shrunk since the cursor was last set, so the index is checked before use.
  if (auth.Cursor < 0 || auth.Cursor >= static_cast<int>(options.size())) return nullptr;
  const std::string value = options[auth.Cursor].Value;
  switch (auth.View) {
    case authViewRoot:
      if (value == "existing") {
        auth.Mode = "existing";
        pushAuthView(authViewExistingProviders);
      } else if (value == "custom") {
        auth.Mode = "custom";
        pushAuthView(authViewCustomProviderID);
      }
      return nullptr;
    case authViewExistingProviders:
      if (value == "back") {
        popAuthView();
        return nullptr;
      }
      auth.ProviderID = value;
      initAuthForProvider(value);
      pushAuthView(authViewProviderGroups);
      return nullptr;
    case authViewSetupDefault:
      auth.SetDefault = value == "yes";
      // pushAuthView does not build a preview, unlike popAuthView and returnToReviewAfterEdit. It
      // has to be built here, after SetDefault is set, for the push of the review to show the
      // choice.
      prepareAuthPreview();
      if (!returnToReviewAfterEdit()) pushAuthView(authViewReview);
      return nullptr;
    case authViewReview:
      if (value == "save") {
        saveAuthProvider();
      } else if (value == "edit") {
        pushAuthView(authViewSetupEdit);
      }
      return nullptr;
    case authViewSetupEdit:
      jumpAuthEdit(value);
      return nullptr;
    case authViewProviderGroups:
      if (value == "api") {
        pushAuthView(authViewAPIChoice);
      } else if (value == "models") {
        pushAuthView(authViewModelList);
      } else if (value == "done") {
        saveAuthProvider();
      } else {
        pushAuthView(authViewProviderFromID(value));
      }
      return nullptr;
    case authViewProviderCredentials:
    case authViewProviderProtocol:
    case authViewProviderNetwork:
    case authViewProviderAdvanced:
    case authViewProviderResponses:
      selectProviderFieldValue(value);
      return nullptr;
    case authViewProviderHeaders:
      selectHeaderValue(value);
      return nullptr;
    case authViewAPIChoice:
      selectAPIChoice(value);
      return nullptr;
    case authViewModelList:
      return selectModelList(value);
    case authViewModelGroups:
      if (value == "done") {
        // The same "done" row serves two routes: an edit started from the review goes straight
        // back there, otherwise it returns to the view below.
        if (!returnToReviewAfterEdit()) popAuthView();
      } else {
        pushAuthView(authModelGroupFromID(value));
      }
      return nullptr;
    case authViewModelBasics:
    case authViewModelCapabilities:
    case authViewModelSampling:
    case authViewModelCost:
    case authViewModelCompat:
      selectModelFieldValue(value);
      return nullptr;
    case authViewOnlineModels:
      selectOnlineModel(value);
      return nullptr;
    case authViewSettingsDetail:
      return selectSettingsDetail(value);
    case authViewSettingsRoot:
      selectSettingsRoot(value);
      return nullptr;
    default:
      if (auth.View > authViewSettingsRoot) selectSettingsFieldValue(value);
      return nullptr;
  }
}

// Looks for the edit menu on the stack, so it is true for views opened from that menu but not
// while the menu itself is on show.
bool AuthDialog::isReviewEdit() const {
  return std::find(auth.Stack.begin(), auth.Stack.end(), authViewSetupEdit) != auth.Stack.end();
}

// Callers use the result to choose their normal next step when this was no review edit. Emptying
// the stack drops the whole path that led here, so Esc on the review then closes the dialog.
bool AuthDialog::returnToReviewAfterEdit() {
  if (!isReviewEdit()) return false;
  auth.Stack.clear();
  auth.View = authViewReview;
  auth.Cursor = 0;
  clearAuthParamField();
  auth.Error.clear();
  // The caller must have stored its change already, since the preview is built from the state at
  // this point.
  prepareAuthPreview();
  prepareAuthInput();
  return true;
}

// "models" opens the first model, or the form for a new one when there are none. A "model:" target
// names the model after its 6-byte prefix, so "model:m1" selects "m1". Setting CurrentModelID
// comes before the push, which prepares the input of the new view.
void AuthDialog::jumpAuthEdit(const std::string& target) {
  auth.Error.clear();
  if (target == "models") {
    if (!auth.ModelOrder.empty()) {
      auth.CurrentModelID = auth.ModelOrder.front();
      pushAuthView(authViewModelGroups);
    } else {
      pushAuthView(authViewAddModelID);
    }
  } else if (target == "default") {
    pushAuthView(authViewSetupDefault);
  } else if (target == "providerID") {
    pushAuthView(authViewCustomProviderID);
  } else if (target == "providerGroups") {
    pushAuthView(authViewProviderGroups);
  } else if (target.starts_with("model:")) {
    auth.CurrentModelID = target.substr(6);
    pushAuthView(authViewModelGroups);
  }
}

// Handles Enter in a text field. The old error is cleared first, so a message shown afterwards
// belongs to this attempt. The id checks return on bad input without leaving the view, which keeps
// the typed text for correction.
void AuthDialog::submitAuthInput() {
  const std::string value(TrimSpace(authInput.Value()));
  auth.Error.clear();
  switch (auth.View) {
    case authViewCustomProviderID:
      if (!providerIDValid(value)) {
        auth.Error = text("auth.provider_id_invalid");
        return;
      }
      auth.ProviderID = value;
      // A changed id during a review edit keeps the settings and models entered so far. Going on
      // to initAuthForCustom would reset them.
      if (returnToReviewAfterEdit()) return;
      initAuthForCustom(value);
      pushAuthView(authViewProviderGroups);
      return;
    case authViewAddModelID:
      if (!modelIDValid(value)) {
        auth.Error = text("auth.model_id_invalid");
        return;
      }
      // A second model with the same id would replace the first in Models and stand twice in
      // ModelOrder.
      if (auth.Models.contains(value)) {
        auth.Error = text("auth.model_id_exists");
        return;
      }
      // The id is just remembered here. The model is created once its name is submitted, so
      // leaving the name view adds nothing.
      auth.CurrentModelID = value;
      pushAuthView(authViewAddModelName);
      return;
    case authViewAddModelName: {
      modelEditState model = initModelFromDefault(auth.CurrentModelID);
      model.Name = value.empty() ? auth.CurrentModelID : value;
      auth.Models[auth.CurrentModelID] = std::move(model);
      // The map and the order list are extended together; an id in only one of them would be
      // missing from the menu and from the built record.
      auth.ModelOrder.push_back(auth.CurrentModelID);
      // One pop leaves the name view and one the id view, which returns to the view from which
      // adding was started.
      popAuthView();
      popAuthView();
      return;
    }
    default:
      break;
  }
  Status result = Ok();
  if (auth.View >= authViewModelBasics && auth.View <= authViewModelCompat) {
    result = authModelSubmitInput();
  } else if (auth.View >= authViewProviderCredentials && auth.View <= authViewProviderResponses) {
    result = authProviderSubmitInput();
  } else if (auth.View > authViewSettingsRoot) {
    result = authSettingsSubmitInput();
  } else {
    return;
  }
  // errStayInInput is a failure that is not turned into a message here; other failures show their
  // text.
  if (!result && !IsError(result.error(), errStayInInput)) auth.Error = result.error().message();
}

// Replaces the edit state with the resolved entry. The states are copies, so editing them does not
// touch the running settings.
void AuthDialog::initAuthForProvider(const std::string& id) {
  auth.ProviderID = id;
  const cfg::ProviderConfig entry = cfg::ResolveProviderConfig(id, &settings());
  auth.Provider = providerEditStateFrom(&entry);
  auth.Models.clear();
  auth.ModelOrder.clear();
  for (const cfg::ModelConfig& model : entry.models) {
    if (auto state = modelEditStateFromMC(&model)) {
      // A repeated id keeps its first position but takes the last content: for the ids a, b, a the
      // order is a, b and Models[a] comes from the third entry.
      if (!auth.Models.contains(model.id)) auth.ModelOrder.push_back(model.id);
      auth.Models[model.id] = std::move(*state);
    }
  }
}

void AuthDialog::initAuthForCustom(const std::string& id) {
  auth.ProviderID = id;
  cfg::ProviderConfig entry;
  entry.api = "openai-chat";
  auth.Provider = providerEditStateFrom(&entry);
  auth.Models.clear();
  auth.ModelOrder.clear();
}

// The dereference relies on modelEditStateFromMC giving none only for a null pointer, and the
// preset's address is never null.
modelEditState AuthDialog::initModelFromDefault(const std::string& model_id) const {
  const cfg::ModelConfig preset = cfg::PresetModelConfig(auth.ProviderID, model_id, &settings());
  return *modelEditStateFromMC(&preset);
}

// Writes the edit state over a copy of `base` and also returns the id of the first model, empty
// when there is none. `base` decides what surrounds the edits: saving passes the global settings,
// while the preview and the check before saving use the running ones.
std::pair<cfg::Settings, std::string> AuthDialog::buildAuthSettingsFrom(
    const cfg::Settings& base) const {
  // Records are values: this copy owns its provider map and entries.
  cfg::Settings out = base;
  // An existing entry is updated in place, so its members not assigned below keep the value from
  // `base`. A new id gets a default entry.
  cfg::ProviderConfig& entry = out.providers[auth.ProviderID];
  const providerEditState& p = auth.Provider;
  entry.api = p.API.empty() ? "openai-chat" : p.API;
  entry.baseUrl = p.BaseURL;
  entry.httpProxy = p.HTTPProxy;
  entry.forceHTTP11 = p.ForceHTTP11;
  entry.apiKey = p.APIKey;
  entry.vendor = p.Vendor;
  entry.headers = p.Headers ? *p.Headers : decltype(entry.headers){};
  entry.thinkingFormat = p.ThinkingFormat;
  entry.cacheControl = p.CacheControl;
  entry.maxImagesPerRequest = p.MaxImagesPerRequest;
  entry.responses = p.Responses.toConfig();
  // The models are rebuilt from ModelOrder, so deleted models disappear and the order on screen
  // becomes the order in the record. Its first id is also the default model when SetDefault is on.
  entry.models.clear();
  for (const std::string& id : auth.ModelOrder) {
    auto m = auth.Models.find(id);
    if (m != auth.Models.end()) entry.models.push_back(m->second.toConfig());
  }
  std::string first = auth.ModelOrder.empty() ? "" : auth.ModelOrder.front();
  if (auth.SetDefault) {
    out.defaultProvider = auth.ProviderID;
    out.defaultModel = first;
  }
  return {std::move(out), std::move(first)};
}

std::pair<cfg::Settings, std::string> AuthDialog::buildAuthSettings() const {
  return buildAuthSettingsFrom(settings());
}

// The text is a snapshot in auth.Preview and does not follow later edits until this runs again.
void AuthDialog::prepareAuthPreview() {
  auth.Preview = previewBuildFoldedJSON(buildAuthSettings().first, auth.ProviderID, true);
}

// Checks the edits, writes the entry, reloads the settings and hands the new provider to the host,
// in that order. Each failure puts a message in auth.Error and returns with the dialog open and
// the edits kept. The running provider changes only when the last step is reached.
void AuthDialog::saveAuthProvider() {
  auto global = cfg::LoadGlobalSettingsSparse();
  if (!global) {
    auth.Error = textf("auth.load_global_failed", global.error().message());
    return;
  }
  auto [record, first_model] = buildAuthSettingsFrom(*global);
  {
    auto [effective, first] = buildAuthSettings();
    // A trial creation before the write: edits that the factory rejects never reach the file. The
    // block ends the life of the trial objects before the save.
    auto created = provider::factory::CreateWithOptions(effective, auth.ProviderID, first,
                                                        std::nullopt, false);
    if (!created) {
      auth.Error = textf("auth.provider_validation_failed", created.error().message());
      return;
    }
  }
  // Only the edited entry and the defaults change in the file: every other key, known to
  // this version or not, keeps its content.
  std::optional<std::pair<std::string, std::string>> defaults;
  // Without SetDefault the value stays empty, so no default pair is passed to the save.
  if (auth.SetDefault) defaults = std::make_pair(auth.ProviderID, first_model);
  if (Status saved = cfg::SaveGlobalProviderEntry(auth.ProviderID,
                                                  record.providers[auth.ProviderID], defaults);
      !saved) {
    auth.Error = textf("auth.save_failed", saved.error().message());
    return;
  }
  // The host gets what a reload yields, not the record built above. From here on a failure is
  // reported although the entry has already been written.
  auto reloaded = cfg::LoadSettingsWithMeta();
  if (!reloaded) {
    auth.Error = textf("auth.reload_failed", reloaded.error().message());
    return;
  }
  auto created = provider::factory::CreateWithOptions(reloaded->settings, auth.ProviderID,
                                                      first_model, std::nullopt, false);
  if (!created) {
    auth.Error = textf("auth.effective_validation_failed", created.error().message());
    return;
  }
  // Copied because closeAuthDialog resets `auth`, and the success message that follows still needs
  // the id.
  const std::string provider_id = auth.ProviderID;
  auto model = std::make_shared<provider::Model>(created->model);
  // The message takes the id from the created model, because first_model is empty when the
  // provider lists no models.
  const std::string model_id = model->ID;
  // The settings are moved out of `reloaded`, so this has to come after the last use of them in
  // the factory call above.
  host_.applySavedProvider(std::make_shared<const cfg::Settings>(std::move(reloaded->settings)),
                           created->provider, provider_id, model);
  closeAuthDialog();
  host_.addCommandOutput(false, textf("auth.provider_saved", provider_id, model_id) + "\n" +
                                    text("auth.provider_saved_hint"));
}

// Maps the Value of a group row to its view; an unknown key gives the group list itself. The rows
// "api", "models" and "done" are handled by selectAuthOption before it gets here.
authView authViewProviderFromID(std::string_view key) {
  if (key == "credentials") return authViewProviderCredentials;
  if (key == "protocol") return authViewProviderProtocol;
  if (key == "network") return authViewProviderNetwork;
  if (key == "advanced") return authViewProviderAdvanced;
  return authViewProviderGroups;
}

// The counterpart for model groups, with the model group list as the answer to an unknown key.
authView authModelGroupFromID(std::string_view key) {
  if (key == "basics") return authViewModelBasics;
  if (key == "capabilities") return authViewModelCapabilities;
  if (key == "sampling") return authViewModelSampling;
  if (key == "cost") return authViewModelCost;
  if (key == "compat") return authViewModelCompat;
  return authViewModelGroups;
}

// Splits at commas, newlines and tabs, trims the pieces, and drops empty and repeated ones while
// keeping the first order: "a, b,,a" gives a, b. A space inside a piece does not split it.
std::vector<std::string> normalizeAuthModelIDs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",\n\t", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string piece(TrimSpace(text.substr(start, end - start)));
    if (!piece.empty() && std::find(out.begin(), out.end(), piece) == out.end()) {
      out.push_back(piece);
    }
    // Steps past the separator. At the last piece `end` is the text size, so `start` becomes size
    // + 1 and the loop ends; an empty text takes one pass and yields nothing.
    start = end + 1;
  }
  return out;
}

namespace {

// std::from_chars takes neither leading spaces nor a plus sign, so both are removed first.
Result<std::int64_t> parseSignedInt(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The whole text must be used up: "12k" stops at "k" and fails. A number beyond 64 bits, such as
  // 9223372036854775808, fails through `ec`.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    return Fail("invalid integer");
  }
  return value;
}

// Exponents are accepted, so "1e3" is 1000. std::from_chars also reads "inf" and "nan" without an
// error, which is why the result is tested for being finite.
Result<double> parseFloat(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The settings file cannot hold not-a-number or infinities.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(value)) {
    return Fail("invalid number");
  }
  return value;
}

}  // namespace

// Zero is refused as well, and a parse failure gives the same message as a number that is too
// small.
Result<std::int64_t> parsePositiveInt(std::string_view text) {
  auto value = parseSignedInt(text);
  if (!value || *value <= 0) return Fail(Error("invalid positive integer"));
  return *value;
}

// Both bounds are included: for 0 to 2, "2" passes and "2.1" fails. Not-a-number has to be refused
// before this point, since both comparisons would be false for it.
Result<double> parseFloatRange(std::string_view text, double min, double max) {
  auto value = parseFloat(text);
  if (!value || *value < min || *value > max) return Fail("invalid float range");
  return *value;
}

// Gives other files access to parseFloat, which is local to this one.
Result<double> parseFiniteFloat(std::string_view text) { return parseFloat(text); }

/// Base-10 signed integer of at least `min`: what the integer fields of the editors take.
Result<std::int64_t> parseIntAtLeast(std::string_view text, std::int64_t min) {
  auto value = parseSignedInt(text);
  // The failure test comes first, so the value is read only when there is one. With a `min` of 0,
  // "0" passes and "-1" fails.
  if (!value || *value < min) return Fail("invalid integer");
  return *value;
}

}  // namespace quarn::tui::configdlg
