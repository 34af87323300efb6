// The provider's field editors: the group list, credentials, protocol, network, advanced,
// Responses options, headers and the API-type choice.
#include "internal/config/catalogue.hpp"
#include "internal/tui/config/dialog.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::configdlg {

namespace {

// Builds the option rows of the provider views from auth.Provider and carries the user's choice
// back into that record. Each row ends in a key string; the select methods branch on it to toggle
// a flag, open a nested view, leave the view or start text input. Text input is driven by
// auth.ParamField and auth.ParamFieldKey, which choose the prompt, the starting value and, on
// submit, the field that is written. A new text field therefore needs the same key in the row, the
// prompt table, the value lookup and the submit chain.
std::string joinSummary(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "  ";
    out += p;
  }
  return out;
}

// Unknown keys fall through to the advanced title, so a new group needs its own line here.
const char* providerGroupMessageIDOf(std::string_view key) {
  if (key == "credentials") return "auth.title.provider_credentials";
  if (key == "protocol") return "auth.title.provider_protocol";
  if (key == "network") return "auth.title.provider_network";
  return "auth.title.provider_advanced";
}

}  // namespace

// Cycles unset, true, false and back to unset, so three presses restore the starting state and the
// user can return to the automatic setting.
std::optional<bool> cycleTriState(const std::optional<bool>& flag) {
  if (!flag) return true;
  if (*flag) return false;
  return std::nullopt;
}

// OpenAI is the fallback: "openai-chat", "openai-responses", an empty string and unknown names all
// give its origin plus "/v1". The Gemini and Vertex defaults include the path down to the models
// collection, while the Anthropic one is the bare origin.
std::string defaultBaseURLForAPI(std::string_view api) {
  if (api == "google-gemini")
    return std::string(cfg::ServiceOrigin("google-gemini")) + "/v1beta/models";
  if (api == "google-vertex") {
    return std::string(cfg::ServiceOrigin("google-vertex")) + "/v1/publishers/google/models";
  }
  if (api == "anthropic-messages") return std::string(cfg::ServiceOrigin("anthropic"));
  return std::string(cfg::ServiceOrigin("openai")) + "/v1";
}

// A value made only of blanks counts as missing, but any other value is returned as it is, with
// its surrounding blanks.
std::string valueOrDefault(const std::string& value, const std::string& fallback) {
  return TrimSpace(value).empty() ? fallback : value;
}

std::string AuthDialog::authBool(bool on) const {
  return text(on ? "common.value.enabled" : "common.value.disabled");
}

std::string AuthDialog::boolYesNo(bool on) const {
  return text(on ? "common.value.yes" : "common.value.no");
}

std::string AuthDialog::authCacheControlSummary(const std::optional<bool>& flag) const {
  return flag ? authBool(*flag) : text("common.value.auto");
}

// Unset is worded differently from the cache flag: the text says that automatic here means
// enabled.
std::string AuthDialog::toolParallelState(const std::optional<bool>& flag) const {
  return flag ? authBool(*flag) : text("common.value.auto_enabled");
}

// Negative, zero and positive are three separate meanings: -1 reads as unlimited, 0 as the
// provider's default, and 5 as "5".
std::string AuthDialog::imageLimitSummary(std::int64_t limit) const {
  if (limit < 0) return text("common.value.unlimited");
  if (limit == 0) return text("common.value.provider_default");
  return std::to_string(limit);
}

// Unlike the image limit there is no unlimited state; zero and below both read as the provider's
// default.
std::string AuthDialog::toolMaxCallsSummary(std::int64_t count) const {
  return count > 0 ? std::to_string(count) : text("common.value.provider_default");
}

std::string AuthDialog::authProviderCredentialsSummary(const providerEditState& p) const {
  std::vector<std::string> parts;
  // The key goes through the mask before it enters the summary, so the group list does not show it
  // in plain form.
  parts.push_back(textf("auth.summary.key",
                        p.APIKey.empty() ? text("common.value.empty") : maskAuthSecret(p.APIKey)));
  if (!p.Vendor.empty()) parts.push_back(textf("auth.summary.vendor", p.Vendor));
  return joinSummary(parts);
}

std::string AuthDialog::authProviderProtocolSummary(const providerEditState& p) const {
  std::vector<std::string> parts;
  parts.push_back(textf("auth.summary.url", shortURL(p.BaseURL)));
  if (!p.Responses.ReasoningSummary.empty()) {
    parts.push_back(textf("auth.summary.responses", p.Responses.ReasoningSummary));
  }
  return joinSummary(parts);
}

std::string AuthDialog::authProviderNetworkSummary(const providerEditState& p) const {
  std::vector<std::string> parts;
  parts.push_back(textf("auth.summary.proxy",
                        p.HTTPProxy.empty() ? text("common.value.none") : shortURL(p.HTTPProxy)));
  parts.push_back(text(p.ForceHTTP11 ? "auth.summary.force_http11" : "auth.summary.http2"));
  return joinSummary(parts);
}

std::string AuthDialog::authProviderAdvancedSummary(const providerEditState& p) const {
  std::vector<std::string> parts;
  parts.push_back(
      textf("auth.summary.headers", static_cast<int64_t>(p.Headers ? p.Headers->size() : 0)));
  if (!p.ThinkingFormat.empty()) parts.push_back(textf("auth.summary.thinking", p.ThinkingFormat));
  parts.push_back(textf("auth.summary.cache", authCacheControlSummary(p.CacheControl)));
  parts.push_back(textf("auth.summary.images", imageLimitSummary(p.MaxImagesPerRequest)));
  return joinSummary(parts);
}

// Lists the options that differ from unset, except the prompt cache, which is shown in every
// state. For the cache key only its presence is reported, not its text.
std::string AuthDialog::authProviderResponsesSummary(const responsesEditState& r) const {
  std::vector<std::string> parts;
  if (!r.ReasoningSummary.empty())
    parts.push_back(textf("auth.summary.responses", r.ReasoningSummary));
  parts.push_back(
      textf("auth.summary.prompt_cache", authCacheControlSummary(r.PromptCacheEnabled)));
  if (!r.PromptCacheKey.empty()) parts.push_back(text("auth.summary.cache_key"));
  if (!r.PromptCacheRetention.empty()) {
    parts.push_back(textf("auth.summary.retention", r.PromptCacheRetention));
  }
  if (!r.ToolControl.choice.empty()) {
    parts.push_back(textf("auth.summary.tool_choice", r.ToolControl.choice));
  }
  // Tests whether the flag is set, not whether it is true: an explicit false must still be listed,
  // as disabled.
  if (r.ToolControl.parallel) {
    parts.push_back(textf("auth.summary.parallel_tools", authBool(*r.ToolControl.parallel)));
  }
  if (r.ToolControl.maxCalls > 0) {
    parts.push_back(textf("auth.summary.max_tool_calls", r.ToolControl.maxCalls));
  }
  return joinSummary(parts);
}

std::vector<authOption> AuthDialog::authProviderGroupOptions() const {
  const providerEditState& p = auth.Provider;
  std::vector<authOption> out;
  out.push_back(
      {text("auth.label.api_type"), p.API.empty() ? text("common.value.unset") : p.API, "api"});
  // The group keys serve three purposes: they select the title, select the summary and become the
  // row's key. A key added here without a matching summary line would show an empty summary.
  for (std::string_view key : {"credentials", "protocol", "network", "advanced"}) {
    std::string summary;
    if (key == "credentials") summary = authProviderCredentialsSummary(p);
    if (key == "protocol") summary = authProviderProtocolSummary(p);
    if (key == "network") summary = authProviderNetworkSummary(p);
    if (key == "advanced") summary = authProviderAdvancedSummary(p);
    out.push_back({text(providerGroupMessageIDOf(key)), summary, std::string(key)});
  }
  out.push_back({text("auth.label.models"),
                 textf("auth.models.count", static_cast<int64_t>(auth.ModelOrder.size())),
                 "models"});
  out.push_back({text("auth.done"), text("auth.save"), "done"});
  return out;
}

namespace {

// Shared closing row of the field views. Its key "done" is what the select methods test first in
// order to leave the view.
authOption providerDoneRow(const i18n::Translator& tr) {
  return {tr.Text("auth.done"), tr.Text("common.confirm"), "done"};
}

}  // namespace

std::vector<authOption> AuthDialog::authProviderCredentialsOptions() const {
  const providerEditState& p = auth.Provider;
  return {
      {text("auth.label.api_key"), maskAuthSecret(p.APIKey), "apiKey"},
      {text("auth.label.vendor"), valueOrDefault(p.Vendor, text("common.value.auto")), "vendor"},
      providerDoneRow(host_.translator())};
}

std::vector<authOption> AuthDialog::authProviderProtocolOptions() const {
  const providerEditState& p = auth.Provider;
  return {{text("auth.label.base_url"), p.BaseURL, "baseUrl"},
          {text("auth.label.responses"), authProviderResponsesSummary(p.Responses), "responses"},
          providerDoneRow(host_.translator())};
}

std::vector<authOption> AuthDialog::authProviderNetworkOptions() const {
  const providerEditState& p = auth.Provider;
  return {{text("auth.label.http_proxy"), valueOrDefault(p.HTTPProxy, text("common.value.none")),
           "httpProxy"},
          {text("auth.label.force_http11"), boolYesNo(p.ForceHTTP11), "forceHTTP11"},
          providerDoneRow(host_.translator())};
}

std::vector<authOption> AuthDialog::authProviderAdvancedOptions() const {
  const providerEditState& p = auth.Provider;
  return {
      {text("auth.label.headers"),
       textf("auth.value.header_count", static_cast<int64_t>(p.Headers ? p.Headers->size() : 0)),
       "headers"},
      {text("auth.label.thinking_format"),
       valueOrDefault(p.ThinkingFormat, text("common.value.auto")), "thinkingFormat"},
      {text("auth.label.cache_control"), authCacheControlSummary(p.CacheControl), "cacheControl"},
      {text("auth.label.max_images"), imageLimitSummary(p.MaxImagesPerRequest),
       "maxImagesPerRequest"},
      providerDoneRow(host_.translator())};
}

// Unset fields are displayed as either automatic or the provider's default, depending on the
// option. These words are only display text and are not stored in the record.
std::vector<authOption> AuthDialog::authResponsesOptions() const {
  const responsesEditState& r = auth.Provider.Responses;
  const std::string provider_default = text("common.value.provider_default");
  return {
      {text("auth.label.reasoning_summary"),
       valueOrDefault(r.ReasoningSummary, text("common.value.auto")), "reasoningSummary"},
      {text("auth.label.prompt_cache_enabled"), authCacheControlSummary(r.PromptCacheEnabled),
       "promptCacheEnabled"},
      {text("auth.label.prompt_cache_key"),
       valueOrDefault(r.PromptCacheKey, text("common.value.auto")), "promptCacheKey"},
      {text("auth.label.prompt_cache_retention"),
       valueOrDefault(r.PromptCacheRetention, provider_default), "promptCacheRetention"},
      {text("auth.label.tool_choice"), valueOrDefault(r.ToolControl.choice, provider_default),
       "toolChoice"},
      {text("auth.label.tool_parallel"), toolParallelState(r.ToolControl.parallel), "toolParallel"},
      {text("auth.label.tool_max_calls"), toolMaxCallsSummary(r.ToolControl.maxCalls),
       "toolMaxCalls"},
      providerDoneRow(host_.translator())};
}

std::vector<authOption> AuthDialog::authHeadersOptions() const {
  std::vector<authOption> out;
  if (auth.Provider.Headers) {
    // The map keeps byte order.
    for (const auto& [name, value] : *auth.Provider.Headers) {
      // The prefix keeps header names apart from the command keys: a header called "done" becomes
      // "edit:done" and cannot be mistaken for the closing row.
      out.push_back({name, maskHeaderValue(name, value), "edit:" + name});
    }
  }
  out.push_back({text("auth.label.add_header"), text("auth.label.add_header"), "add"});
  out.push_back(providerDoneRow(host_.translator()));
  return out;
}

// The third string of each row is the exact name that selectAPIChoice stores and
// defaultBaseURLForAPI compares, so the spellings must stay the same in both places.
std::vector<authOption> AuthDialog::authViewAPIChoiceOptions() const {
  return {{text("auth.api_choice.openai_chat"), "api: openai-chat", "openai-chat"},
          {text("auth.api_choice.openai_responses"), "api: openai-responses", "openai-responses"},
          {text("auth.api_choice.anthropic"), "api: anthropic-messages", "anthropic-messages"},
          {text("auth.api_choice.gemini"), "api: google-gemini", "google-gemini"},
          {text("auth.api_choice.vertex"), "api: google-vertex", "google-vertex"}};
}

// Flags change in place and the view stays open; "responses" and "headers" open a nested view.
// Every remaining key is taken as the name of a text field, so a new toggle needs its own branch
// or it would open an input instead.
void AuthDialog::selectProviderFieldValue(const std::string& value) {
  if (value == "done") {
    popAuthView();
    return;
  }
  providerEditState& p = auth.Provider;
  if (value == "forceHTTP11") {
    p.ForceHTTP11 = !p.ForceHTTP11;
  } else if (value == "cacheControl") {
    p.CacheControl = cycleTriState(p.CacheControl);
  } else if (value == "promptCacheEnabled") {
    p.Responses.PromptCacheEnabled = cycleTriState(p.Responses.PromptCacheEnabled);
  } else if (value == "toolParallel") {
    p.Responses.ToolControl.parallel = cycleTriState(p.Responses.ToolControl.parallel);
  } else if (value == "responses") {
    pushAuthView(authViewProviderResponses);
  } else if (value == "headers") {
    pushAuthView(authViewProviderHeaders);
  } else {
    auth.ParamField = value;
    // Cleared so that a header name left from an earlier edit does not linger; only header values
    // use it.
    auth.ParamFieldKey.clear();
    prepareAuthProviderInput();
  }
  host_.scheduleRender();
}

void AuthDialog::selectHeaderValue(const std::string& value) {
  if (value == "done") {
    popAuthView();
    return;
  }
  if (value == "add") {
    // Adding a header takes two inputs. This starts the first, for the name; submitting it
    // switches to "headerValue" for the second.
    auth.ParamField = "headerKey";
    auth.ParamFieldKey.clear();
    prepareAuthProviderInput();
  } else if (value.starts_with("edit:")) {
    auth.ParamField = "headerValue";
    // Drops the five characters of "edit:", so "edit:X-Trace" gives "X-Trace".
    auth.ParamFieldKey = value.substr(5);
    prepareAuthProviderInput();
  }
  host_.scheduleRender();
}

void AuthDialog::selectAPIChoice(const std::string& value) {
  providerEditState& p = auth.Provider;
  // Must be computed before the API is overwritten, because it tells whether the present URL was
  // just the default of the old choice.
  const std::string old_default = defaultBaseURLForAPI(p.API);
  p.API = value;
  // A blank URL or the untouched old default moves to the new API's default; a URL the user
  // entered is kept. The comparison is exact, so the default with an added trailing slash counts
  // as the user's own.
  if (TrimSpace(p.BaseURL).empty() || p.BaseURL == old_default) {
    p.BaseURL = defaultBaseURLForAPI(value);
  }
  popAuthView();
}

// ParamField and ParamFieldKey must be set before this call, as both the prompt and the starting
// value are looked up from them. The mask is updated last, once the new editor is in place.
void AuthDialog::prepareAuthProviderInput() {
  authInput = newAuthInput(authProviderInputPrompt());
  if (std::string value = authProviderInputValue(); !value.empty()) {
    authInput = authInput.SetValue(value);
  }
  updateInputMask();
}

std::string AuthDialog::authProviderInputPrompt() const {
  static const std::map<std::string, std::string, std::less<>> kPrompts = {
      {"apiKey", "auth.prompt.api_key_detail"},
      {"vendor", "auth.prompt.vendor"},
      {"baseUrl", "auth.prompt.base_url"},
      {"httpProxy", "auth.prompt.http_proxy"},
      {"thinkingFormat", "auth.prompt.thinking_format"},
      {"maxImagesPerRequest", "auth.prompt.max_images"},
      {"reasoningSummary", "auth.prompt.reasoning_summary"},
      {"promptCacheKey", "auth.prompt.prompt_cache_key"},
      {"promptCacheRetention", "auth.prompt.prompt_cache_retention"},
      {"toolChoice", "auth.prompt.tool_choice"},
      {"toolMaxCalls", "auth.prompt.tool_max_calls"},
      {"headerKey", "auth.prompt.header_name"},
  };
  // Handled outside the table because its prompt includes the name of the header being edited.
  if (auth.ParamField == "headerValue")
    return textf("auth.prompt.header_value", auth.ParamFieldKey);
  auto it = kPrompts.find(auth.ParamField);
  return text(it == kPrompts.end() ? "auth.prompt.input" : it->second);
}

std::string AuthDialog::authProviderInputValue() const {
  const providerEditState& p = auth.Provider;
  const std::string& f = auth.ParamField;
  if (f == "apiKey") return p.APIKey;
  if (f == "vendor") return p.Vendor;
  if (f == "baseUrl") return p.BaseURL;
  if (f == "httpProxy") return p.HTTPProxy;
  if (f == "thinkingFormat") return p.ThinkingFormat;
  if (f == "reasoningSummary") return p.Responses.ReasoningSummary;
  if (f == "promptCacheKey") return p.Responses.PromptCacheKey;
  if (f == "promptCacheRetention") return p.Responses.PromptCacheRetention;
  if (f == "toolChoice") return p.Responses.ToolControl.choice;
  // Zero is shown as an empty input, and submitting an empty input stores zero again, so opening
  // and confirming the field changes nothing.
  if (f == "toolMaxCalls") {
    return p.Responses.ToolControl.maxCalls > 0 ? std::to_string(p.Responses.ToolControl.maxCalls)
                                                : "";
  }
  if (f == "maxImagesPerRequest") {
    // Tests for non-zero rather than positive, so that a stored -1 comes back as "-1" for editing.
    return p.MaxImagesPerRequest != 0 ? std::to_string(p.MaxImagesPerRequest) : "";
  }
  // This also applies when an added name already exists: its present value is offered for editing.
  // An unknown name starts with an empty input.
  if (f == "headerValue" && p.Headers) {
    auto it = p.Headers->find(auth.ParamFieldKey);
    if (it != p.Headers->end()) return it->second;
  }
  return "";
}

// Writes the trimmed input into the field named by ParamField. A rejected value returns before the
// record changes and before ParamField is cleared, so the same input can be corrected.
Status AuthDialog::authProviderSubmitInput() {
  const std::string value(TrimSpace(authInput.Value()));
  providerEditState& p = auth.Provider;
  // A reference, so it follows ParamField: after the name step below assigns it, `f` already reads
  // "headerValue". That branch returns at once and does not reach the later tests.
  const std::string& f = auth.ParamField;
  if (f == "headerKey") {
    if (value.empty()) return Fail(text("auth.error.header_required"));
    auth.ParamFieldKey = value;
    auth.ParamField = "headerValue";
    prepareAuthProviderInput();
    // A signal rather than a real error: the name was accepted and the input now asks for the
    // value. Returning Ok here would report the edit as finished with no header stored.
    return Fail(errStayInInput);
  }
  if (f == "apiKey") {
    p.APIKey = value;
  } else if (f == "vendor") {
    p.Vendor = value;
  } else if (f == "httpProxy") {
    p.HTTPProxy = value;
  } else if (f == "thinkingFormat") {
    p.ThinkingFormat = value;
  } else if (f == "reasoningSummary") {
    p.Responses.ReasoningSummary = value;
  } else if (f == "promptCacheKey") {
    p.Responses.PromptCacheKey = value;
  } else if (f == "promptCacheRetention") {
    p.Responses.PromptCacheRetention = value;
  } else if (f == "baseUrl") {
    // The URL is the only field of the record that may not be emptied; the other text fields
    // accept an empty value, which the option rows show as automatic, none or the default.
    if (value.empty()) return Fail(text("auth.error.base_url_required"));
    p.BaseURL = value;
  } else if (f == "toolChoice") {
    // Rejects blanks and quotes inside the value, so the choice has to be one bare word. Empty
    // input passes and clears it.
    if (value.find_first_of(" \t\n\"'") != std::string::npos) {
      return Fail(text("auth.error.tool_choice_invalid"));
    }
    p.Responses.ToolControl.choice = value;
  } else if (f == "toolMaxCalls") {
    std::int64_t n = 0;
    if (!value.empty()) {
      // The lower bound is 0, and an empty input skips parsing and stores 0, the provider's
      // default.
      auto parsed = parseIntAtLeast(value, 0);
      if (!parsed) return Fail(text("auth.error.tool_max_calls_invalid"));
      n = *parsed;
    }
    p.Responses.ToolControl.maxCalls = n;
  } else if (f == "maxImagesPerRequest") {
    std::int64_t n = 0;
    if (!value.empty()) {
      // The lower bound is -1 here, since imageLimitSummary shows negative limits as unlimited.
      auto parsed = parseIntAtLeast(value, -1);
      if (!parsed) return Fail(text("auth.error.max_images_invalid"));
      n = *parsed;
    }
    p.MaxImagesPerRequest = n;
  } else if (f == "headerValue") {
    // The header map is optional and is created with the first header. The assignment then adds a
    // new name or overwrites the value of an existing one.
    if (!p.Headers) p.Headers.emplace();
    (*p.Headers)[auth.ParamFieldKey] = value;
  }
  // Reached only after a value was accepted, which ends the input step.
  clearAuthParamField();
  return Ok();
}

}  // namespace quarn::tui::configdlg
