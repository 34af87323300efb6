// The models' editors: the model list, the group list, basics, capabilities, sampling, cost,
// the compatibility switches, and the per-provider page of the settings dialog.
#include "internal/tui/config/dialog.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::configdlg {

namespace {

// The separator goes in before each part once some text is there, so the line never starts or ends
// with spaces.
std::string joinModelSummary(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "  ";
    out += p;
  }
  return out;
}

// Zero stands for a limit that was not set: 0 gives "auto", 8192 gives "8192".
std::string authItoa(std::int64_t n) { return n == 0 ? "auto" : std::to_string(n); }

// Joined by commas with no spaces. The same text fills the modalities input in
// authModelInputValue, and authModelSubmitInput has to turn it back into a list.
std::string joinKinds(const std::vector<std::string>& kinds) {
  std::string out;
  for (const auto& k : kinds) {
    if (!out.empty()) out += ",";
    out += k;
  }
  return out;
}

// The optional compatibility flag behind a cycle row's key, or null.
std::optional<bool>* compatCycleFlag(compatEditState& c, std::string_view key) {
  if (key == "supportsDeveloperRole") return &c.SupportsDeveloperRole;
  if (key == "supportsStore") return &c.SupportsStore;
  if (key == "supportsReasoningEffort") return &c.SupportsReasoningEffort;
  if (key == "supportsStrictMode") return &c.SupportsStrictMode;
  if (key == "disableSamplingParams") return &c.DisableSamplingParams;
  if (key == "cacheControlOnTools") return &c.SupportsCacheControlOnTools;
  if (key == "longCacheRetention") return &c.SupportsLongCacheRetention;
  if (key == "promptCacheKey") return &c.SupportsPromptCacheKey;
  if (key == "reasoningSummary") return &c.SupportsReasoningSummary;
  if (key == "eagerToolStreaming") return &c.SupportsEagerToolInputStreaming;
  if (key == "supportsToolChoice") return &c.SupportsToolChoice;
  if (key == "supportsParallelToolCalls") return &c.SupportsParallelToolCalls;
  return nullptr;
}

// The counterpart of compatCycleFlag for flags that are plain on or off. No key is in both tables,
// and null tells selectModelFieldValue to go on to its next case. The pointer leads into `c`, so
// writing through it changes the model.
bool* compatToggleFlag(compatEditState& c, std::string_view key) {
  if (key == "reqReasoningAsst") return &c.RequiresReasoningContentOnAssistant;
  if (key == "reqReasoningAsstMsgs") return &c.RequiresReasoningContentOnAssistantMessages;
  if (key == "forceAdaptiveThinking") return &c.ForceAdaptiveThinking;
  if (key == "parseReasoningInContent") return &c.ParseReasoningInContent;
  if (key == "sessionAffinityHeaders") return &c.SendSessionAffinityHeaders;
  return nullptr;
}

}  // namespace

// Null when no model is selected or the selected ID has no entry, so callers check before use. The
// pointer leads into auth.Models and is dead once removeAuthModel erases that entry.
modelEditState* AuthDialog::currentModelEdit() {
  if (auth.CurrentModelID.empty()) return nullptr;
  auto it = auth.Models.find(auth.CurrentModelID);
  return it == auth.Models.end() ? nullptr : &it->second;
}

const modelEditState* AuthDialog::currentModelEdit() const {
  // Shares the lookup of the other overload, which only reads; the result becomes const again on
  // return.
  return const_cast<AuthDialog*>(this)->currentModelEdit();
}

std::string AuthDialog::triStateStr(const std::optional<bool>& flag) const {
  return flag ? authBool(*flag) : text("common.value.auto");
}

// The flag says "disable", so its words run the other way round: true shows as disabled, false as
// sampling being sent. Unset has its own text because it also counts as disabled, as
// authModelSamplingSummary assumes.
std::string AuthDialog::samplingParamsStr(const std::optional<bool>& flag) const {
  if (!flag) return text("common.value.auto_disabled");
  return *flag ? text("common.value.disabled") : text("auth.value.enabled_sampling_sent");
}

// The name is left out when it adds nothing to the ID. A model "m1" named "m1" with a window of
// 8000 and no output limit gives "ctx=8000  max=auto".
std::string AuthDialog::authModelBasicsSummary(const modelEditState& m) const {
  std::vector<std::string> parts;
  if (!m.Name.empty() && m.Name != m.ID) parts.push_back("name=" + m.Name);
  parts.push_back("ctx=" + authItoa(m.ContextWindow));
  parts.push_back("max=" + authItoa(m.MaxTokens));
  return joinModelSummary(parts);
}

std::string AuthDialog::authModelCapabilitiesSummary(const modelEditState& m) const {
  std::vector<std::string> parts;
  if (m.Reasoning) parts.push_back("reasoning");
  parts.push_back("in=" + joinKinds(m.Input));
  return joinModelSummary(parts);
}

std::string AuthDialog::authModelSamplingSummary(const modelEditState& m) const {
  std::vector<std::string> parts;
  parts.push_back("t=" + (m.Temperature ? f64s(*m.Temperature) : std::string("auto")));
  parts.push_back("p=" + (m.TopP ? f64s(*m.TopP) : std::string("auto")));
  const auto& disable = m.Compat.DisableSamplingParams;
  // An unset flag counts as disabled, so only an explicit false drops this part.
  if (!disable || *disable) parts.push_back("sampling=off");
  return joinModelSummary(parts);
}

// Input and output prices appear even at zero, cache prices only above zero. With tracking off the
// stored prices are not shown at all.
std::string AuthDialog::authModelCostSummary(const modelEditState& m) const {
  if (!m.CostEnabled) return "(disabled)";
  std::vector<std::string> parts;
  parts.push_back("in=" + f64s(m.CostInput));
  parts.push_back("out=" + f64s(m.CostOutput));
  if (m.CacheRead > 0) parts.push_back("cr=" + f64s(m.CacheRead));
  if (m.CacheWrite > 0) parts.push_back("cw=" + f64s(m.CacheWrite));
  return joinModelSummary(parts);
}

std::string AuthDialog::authModelCompatSummary(const compatEditState& c) const {
  const int n = c.activeCount();
  if (n == 0) return "(none active)";
  return std::to_string(n) + " flag(s) active";
}

// auth.ModelOrder gives the order of the rows and auth.Models their data; an ID without an entry
// is skipped. The third column is what selectModelList receives, with "edit:" keeping model IDs
// apart from the fixed actions, so a model called "done" still works.
std::vector<authOption> AuthDialog::authModelListOptions() const {
  std::vector<authOption> out;
  out.push_back({text("auth.add_model"), text("auth.add_model"), "add"});
  out.push_back(
      {text("auth.fetch_online_models"), text("auth.fetch_online_models.hint"), "fetchOnline"});
  for (const std::string& id : auth.ModelOrder) {
    auto m = auth.Models.find(id);
    if (m == auth.Models.end()) continue;
    out.push_back({id, m->second.summaryShort(), "edit:" + id});
  }
  out.push_back({text("auth.done"), text("auth.done"), "done"});
  return out;
}

term::Cmd AuthDialog::selectModelList(const std::string& value) {
  if (value == "done") {
    // When the editor was entered from the review, returnToReviewAfterEdit handles the way back;
    // otherwise the setup goes on to the default question.
    if (!returnToReviewAfterEdit()) pushAuthView(authViewSetupDefault);
    return nullptr;
  }
  if (value == "add") {
    pushAuthView(authViewAddModelID);
    return nullptr;
  }
  if (value == "fetchOnline") return startFetchOnlineModels();
  if (value.starts_with("edit:")) {
    // Drops the 5 characters of "edit:", so "edit:m1" selects "m1". The ID must be set before the
    // group view opens, since that view's rows come from currentModelEdit.
    auth.CurrentModelID = value.substr(5);
    pushAuthView(authViewModelGroups);
  }
  return nullptr;
}

// Returns true only if a model was removed. The cursor is checked against freshly built rows, and
// rows without the "edit:" prefix (add, fetch, done) cannot be deleted.
bool AuthDialog::deleteSelectedAuthModel() {
  std::vector<authOption> options = authOptions();
  if (auth.Cursor < 0 || auth.Cursor >= static_cast<int>(options.size())) return false;
  const std::string& value = options[auth.Cursor].Value;
  if (!value.starts_with("edit:")) return false;
  if (!removeAuthModel(value.substr(5))) return false;
  // The rows are rebuilt because the removal shortened them, and the cursor must not point past
  // the end. `value` refers into the old vector, so it must not be read from here on.
  options = authOptions();
  if (auth.Cursor >= static_cast<int>(options.size())) {
    auth.Cursor = static_cast<int>(options.size()) - 1;
  }
  return true;
}

// The second column previews each group's settings and is computed anew on each call, so edits
// show up as soon as the rows are rebuilt. Without a current model there are no rows, not even
// "done".
std::vector<authOption> AuthDialog::authModelGroupOptions() const {
  const modelEditState* m = currentModelEdit();
  if (!m) return {};
  return {
      {text("auth.title.model_basics"), authModelBasicsSummary(*m), "basics"},
      {text("auth.title.model_capabilities"), authModelCapabilitiesSummary(*m), "capabilities"},
      {text("auth.title.model_sampling"), authModelSamplingSummary(*m), "sampling"},
      {text("auth.title.model_cost"), authModelCostSummary(*m), "cost"},
      {text("auth.title.model_compatibility"), authModelCompatSummary(m->Compat), "compat"},
      {text("auth.done"), text("common.confirm"), "done"},
  };
}

namespace {

// Closes each field page. Its value "done" is what selectModelFieldValue checks first, to leave
// the page.
authOption modelDoneRow(const i18n::Translator& tr) {
  return {tr.Text("auth.done"), tr.Text("common.confirm"), "done"};
}

}  // namespace

// The third column holds field keys shared with selectModelFieldValue, authModelInputPrompt,
// authModelInputValue and authModelSubmitInput. Renaming a key here means renaming it in all of
// them, or the input opens with the generic prompt and its submission changes nothing.
std::vector<authOption> AuthDialog::authModelBasicsOptions() const {
  const modelEditState* m = currentModelEdit();
  if (!m) return {};
  return {{text("auth.label.display_name"), valueOrDefault(m->Name, m->ID), "name"},
          {text("auth.label.context_window"), authItoa(m->ContextWindow), "contextWindow"},
          {text("auth.label.max_output_tokens"), authItoa(m->MaxTokens), "maxTokens"},
          modelDoneRow(host_.translator())};
}

// "reasoning" flips in place when selected, while "input" opens a text input.
std::vector<authOption> AuthDialog::authModelCapabilitiesOptions() const {
  const modelEditState* m = currentModelEdit();
  if (!m) return {};
  return {{text("auth.label.reasoning"), boolYesNo(m->Reasoning), "reasoning"},
          {text("auth.label.input_modalities"), joinKinds(m->Input), "input"},
          modelDoneRow(host_.translator())};
}

// Both values are optional, and "auto" means unset, which differs from an explicit 0.
std::vector<authOption> AuthDialog::authModelSamplingOptions() const {
  const modelEditState* m = currentModelEdit();
  if (!m) return {};
  return {{text("auth.label.temperature"), m->Temperature ? f64s(*m->Temperature) : "auto",
           "temperature"},
          {text("auth.label.top_p"), m->TopP ? f64s(*m->TopP) : "auto", "topP"},
          modelDoneRow(host_.translator())};
}

std::vector<authOption> AuthDialog::authModelCostOptions() const {
  const modelEditState* m = currentModelEdit();
  if (!m) return {};
  std::vector<authOption> out = {
      {text("auth.label.enable_cost_tracking"), authBool(m->CostEnabled), "costEnabled"}};
  // The price rows exist only while tracking is on. Turning it off hides them but keeps the
  // numbers, so turning it on again brings them back.
  if (m->CostEnabled) {
    out.push_back({text("auth.label.input_cost"), f64s(m->CostInput), "costInput"});
    out.push_back({text("auth.label.output_cost"), f64s(m->CostOutput), "costOutput"});
    out.push_back({text("auth.label.cache_read_cost"), f64s(m->CacheRead), "cacheRead"});
    out.push_back({text("auth.label.cache_write_cost"), f64s(m->CacheWrite), "cacheWrite"});
  }
  out.push_back(modelDoneRow(host_.translator()));
  return out;
}

// The way a row shows its value has to fit the table its key is in: boolYesNo for keys of
// compatToggleFlag, triStateStr or samplingParamsStr for keys of compatCycleFlag. "thinkingFormat"
// and "maxTokensField" are in neither and open a text input, where an empty string means the
// default.
std::vector<authOption> AuthDialog::authModelCompatOptions() const {
  const modelEditState* m = currentModelEdit();
  if (!m) return {};
  const compatEditState& c = m->Compat;
  return {
      {text("auth.label.thinking_format"),
       valueOrDefault(c.ThinkingFormat, text("common.value.auto")), "thinkingFormat"},
      {text("auth.label.requires_reasoning_assistant"),
       boolYesNo(c.RequiresReasoningContentOnAssistant), "reqReasoningAsst"},
      {text("auth.label.requires_reasoning_messages"),
       boolYesNo(c.RequiresReasoningContentOnAssistantMessages), "reqReasoningAsstMsgs"},
      {text("auth.label.force_adaptive_thinking"), boolYesNo(c.ForceAdaptiveThinking),
       "forceAdaptiveThinking"},
      {text("auth.label.parse_reasoning_content"), boolYesNo(c.ParseReasoningInContent),
       "parseReasoningInContent"},
      {text("auth.label.supports_developer_role"), triStateStr(c.SupportsDeveloperRole),
       "supportsDeveloperRole"},
      {text("auth.label.supports_store"), triStateStr(c.SupportsStore), "supportsStore"},
      {text("auth.label.supports_reasoning_effort"), triStateStr(c.SupportsReasoningEffort),
       "supportsReasoningEffort"},
      {text("auth.label.supports_strict_mode"), triStateStr(c.SupportsStrictMode),
       "supportsStrictMode"},
      {text("auth.label.max_tokens_field"),
       valueOrDefault(c.MaxTokensField, text("common.value.provider_default")), "maxTokensField"},
      {text("auth.label.disable_sampling_params"), samplingParamsStr(c.DisableSamplingParams),
       "disableSamplingParams"},
      {text("auth.label.cache_control_on_tools"), triStateStr(c.SupportsCacheControlOnTools),
       "cacheControlOnTools"},
      {text("auth.label.long_cache_retention"), triStateStr(c.SupportsLongCacheRetention),
       "longCacheRetention"},
      {text("auth.label.supports_prompt_cache_key"), triStateStr(c.SupportsPromptCacheKey),
       "promptCacheKey"},
      {text("auth.label.supports_reasoning_summary"), triStateStr(c.SupportsReasoningSummary),
       "reasoningSummary"},
      {text("auth.label.session_affinity_headers"), boolYesNo(c.SendSessionAffinityHeaders),
       "sessionAffinityHeaders"},
      {text("auth.label.eager_tool_streaming"), triStateStr(c.SupportsEagerToolInputStreaming),
       "eagerToolStreaming"},
      {text("auth.label.supports_tool_choice"), triStateStr(c.SupportsToolChoice),
       "supportsToolChoice"},
      {text("auth.label.supports_parallel_tool_calls"), triStateStr(c.SupportsParallelToolCalls),
       "supportsParallelToolCalls"},
      {text("auth.label.reset_compat"), text("auth.label.reset_compat"), "resetAll"},
      modelDoneRow(host_.translator()),
  };
}

// Model rows use the prefix "model:" here, not "edit:" as in the model list, because
// selectSettingsDetail handles them. IDs in auth.ModelOrder without an entry in auth.Models are
// skipped here too.
std::vector<authOption> AuthDialog::authSettingsDetailOptions() const {
  std::vector<authOption> out;
  out.push_back({text("auth.provider_settings"), auth.Provider.summaryShort(), "providerGroups"});
  for (const std::string& id : auth.ModelOrder) {
    auto m = auth.Models.find(id);
    if (m == auth.Models.end()) continue;
    out.push_back({"Model: " + id, m->second.summaryShort(), "model:" + id});
  }
  out.push_back({text("auth.add_model"), text("auth.add_model"), "addModel"});
  out.push_back(
      {text("auth.fetch_online_models"), text("auth.fetch_online_models.hint"), "fetchOnline"});
  out.push_back({text("auth.label.set_as_default"),
                 textf("auth.value.current", boolYesNo(auth.SetDefault)), "setDefault"});
  out.push_back({text("auth.review_save"), text("auth.review_save"), "review"});
  return out;
}

// Returns a command only for the online fetch; the other choices act at once and return null. An
// unknown value does nothing.
term::Cmd AuthDialog::selectSettingsDetail(const std::string& value) {
  if (value == "providerGroups") {
    pushAuthView(authViewProviderGroups);
  } else if (value.starts_with("model:")) {
    // "model:" is 6 characters long, so "model:m1" selects "m1".
    auth.CurrentModelID = value.substr(6);
    pushAuthView(authViewModelGroups);
  } else if (value == "addModel") {
    pushAuthView(authViewAddModelID);
  } else if (value == "fetchOnline") {
    return startFetchOnlineModels();
  } else if (value == "setDefault") {
    auth.SetDefault = !auth.SetDefault;
    // No view is pushed here, so the changed row needs an explicit redraw.
    host_.scheduleRender();
  } else if (value == "review") {
    // The preview is prepared before the review view is pushed, so the view opens on the current
    // edits.
    prepareAuthPreview();
    pushAuthView(authViewReview);
  }
  return nullptr;
}

// Moves one optional flag to its next state and marks the compatibility settings active. A key
// that is not in compatCycleFlag changes nothing. It does not redraw; selectModelFieldValue does
// that after the call.
void AuthDialog::toggleModelTriState(const std::string& value) {
  modelEditState* m = currentModelEdit();
  if (!m) return;
  if (std::optional<bool>* flag = compatCycleFlag(m->Compat, value)) {
    *flag = cycleTriState(*flag);
    m->Compat.Active = true;
  }
}

// Handles the rows of all field pages by elimination: fixed actions first, then flags that change
// in place, and whatever is left is taken as the key of a text field. A new on/off row therefore
// needs an entry in one of the flag tables, or selecting it opens an input.
void AuthDialog::selectModelFieldValue(const std::string& value) {
  if (value == "done") {
    popAuthView();
    return;
  }
  modelEditState* m = currentModelEdit();
  if (!m) return;
  if (value == "resetAll") {
    // A default-constructed state replaces everything, the two text fields and Active included.
    m->Compat = compatEditState{};
  } else if (value == "reasoning") {
    m->Reasoning = !m->Reasoning;
  } else if (value == "costEnabled") {
    m->CostEnabled = !m->CostEnabled;
  } else if (bool* flag = compatToggleFlag(m->Compat, value)) {
    *flag = !*flag;
    m->Compat.Active = true;
  } else if (compatCycleFlag(m->Compat, value)) {
    toggleModelTriState(value);
  } else {
    // The field must be set before prepareModelInput runs, because both the prompt and the
    // starting value are looked up by it.
    auth.ParamField = value;
    auth.ParamFieldKey.clear();
    prepareModelInput();
  }
  host_.scheduleRender();
}

// Starts from a new input, so no text of the field edited before is left over, and fills in the
// current value if there is one.
void AuthDialog::prepareModelInput() {
  authInput = newAuthInput(authModelInputPrompt());
  if (std::string value = authModelInputValue(); !value.empty()) {
    // SetValue hands back the updated input, so the result has to be assigned.
    authInput = authInput.SetValue(value);
  }
}

std::string AuthDialog::authModelInputPrompt() const {
  // Built once, on the first call. The values are translation keys, not texts, so each lookup goes
  // through text() again.
  static const std::map<std::string, std::string, std::less<>> kPrompts = {
      {"name", "auth.prompt.model_display_name"},
      {"contextWindow", "auth.prompt.context_window"},
      {"maxTokens", "auth.prompt.max_output_tokens"},
      {"input", "auth.prompt.input_modalities"},
      {"temperature", "auth.prompt.temperature"},
      {"topP", "auth.prompt.top_p"},
      {"costInput", "auth.prompt.input_cost"},
      {"costOutput", "auth.prompt.output_cost"},
      {"cacheRead", "auth.prompt.cache_read_cost"},
      {"cacheWrite", "auth.prompt.cache_write_cost"},
      {"thinkingFormat", "auth.prompt.thinking_format"},
      {"maxTokensField", "auth.prompt.max_tokens_field"},
  };
  auto it = kPrompts.find(auth.ParamField);
  return text(it == kPrompts.end() ? "auth.prompt.input" : it->second);
}

// The text an input starts with. Unset values give an empty string rather than the "auto" of the
// rows, since "auto" would not parse as a number on submission.
std::string AuthDialog::authModelInputValue() const {
  const modelEditState* m = currentModelEdit();
  if (!m) return "";
  const std::string& f = auth.ParamField;
  if (f == "name") return m->Name;
  // A window of 0 means auto, so the input starts empty; 8000 starts as "8000".
  if (f == "contextWindow") return m->ContextWindow > 0 ? std::to_string(m->ContextWindow) : "";
  if (f == "maxTokens") return m->MaxTokens > 0 ? std::to_string(m->MaxTokens) : "";
  if (f == "input") return joinKinds(m->Input);
  if (f == "temperature") return m->Temperature ? f64s(*m->Temperature) : "";
  if (f == "topP") return m->TopP ? f64s(*m->TopP) : "";
  // While tracking is off the price keys fall through to the empty string at the end.
  if (m->CostEnabled) {
    if (f == "costInput") return f64s(m->CostInput);
    if (f == "costOutput") return f64s(m->CostOutput);
    if (f == "cacheRead") return f64s(m->CacheRead);
    if (f == "cacheWrite") return f64s(m->CacheWrite);
  }
  if (f == "thinkingFormat") return m->Compat.ThinkingFormat;
  if (f == "maxTokensField") return m->Compat.MaxTokensField;
  return "";
}

// Stores the trimmed input in the field named by auth.ParamField. A value that does not parse
// returns an error before anything is stored and leaves ParamField set, so the user can correct
// the same input.
Status AuthDialog::authModelSubmitInput() {
  modelEditState* m = currentModelEdit();
  if (!m) return Fail(text("auth.error.no_model_selected"));
  const std::string value(TrimSpace(authInput.Value()));
  const std::string& f = auth.ParamField;
  if (f == "name") {
    // Clearing the name falls back to the ID, which authModelBasicsSummary then leaves out.
    m->Name = value.empty() ? m->ID : value;
  } else if (f == "contextWindow" || f == "maxTokens") {
    // An empty input leaves the limit as it was. This differs from temperature and top-p below,
    // where empty means unset.
    if (!value.empty()) {
      auto n = parsePositiveInt(value);
      if (!n) {
        return Fail(text(f == "contextWindow" ? "auth.error.context_window_invalid"
                                              : "auth.error.max_tokens_invalid"));
      }
      if (f == "contextWindow") {
        m->ContextWindow = *n;
      } else {
        m->MaxTokens = *n;
        // Records that the limit was set explicitly; addAuthModelFromDiscovered sets the same mark
        // when it takes a limit from the endpoint.
        m->MaxTokensEdited = true;
      }
    }
  } else if (f == "temperature" || f == "topP") {
    const bool temperature = f == "temperature";
    std::optional<double>& slot = temperature ? m->Temperature : m->TopP;
    if (value.empty()) {
      slot.reset();
    } else {
      // The upper bound is 2 for temperature and 1 for top-p, so 1.5 is accepted for the first and
      // refused for the second.
      auto n = parseFloatRange(value, 0, temperature ? 2 : 1);
      if (!n) {
        return Fail(
            text(temperature ? "auth.error.temperature_invalid" : "auth.error.top_p_invalid"));
      }
      slot = *n;
    }
  } else if (f == "input") {
    std::vector<std::string> kinds = normalizeAuthModelIDs(value);
    // The modalities never end up empty: a submission that yields no entries becomes plain "text".
    m->Input = kinds.empty() ? std::vector<std::string>{"text"} : std::move(kinds);
  } else if (f == "costInput" || f == "costOutput" || f == "cacheRead" || f == "cacheWrite") {
    // One parse serves all four prices, and a bad number returns before any of them changes.
    auto n = parseFiniteFloat(value);
    if (!n) return Fail(text("auth.error.invalid_number"));
    if (f == "costInput") m->CostInput = *n;
    if (f == "costOutput") m->CostOutput = *n;
    if (f == "cacheRead") m->CacheRead = *n;
    if (f == "cacheWrite") m->CacheWrite = *n;
  } else if (f == "thinkingFormat") {
    // Any text is taken, the empty one too, which authModelCompatOptions shows as auto.
    m->Compat.ThinkingFormat = value;
    m->Compat.Active = true;
  } else if (f == "maxTokensField") {
    m->Compat.MaxTokensField = value;
    m->Compat.Active = true;
  }
  // Reached only on success. `f` refers to auth.ParamField itself, so it must not be read after
  // this call.
  clearAuthParamField();
  return Ok();
}

}  // namespace quarn::tui::configdlg
