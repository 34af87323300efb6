/*
 * Converts provider, model, responses and compat settings records into flat edit states for the
 * dialog and, for models, responses and compat, back into records. The From functions load a
 * record, or return a starting state or no value for a null pointer; the toConfig methods build
 * the record to save. Responses and compat states also keep the whole loaded record and write the
 * edited fields over a copy of it. The provider and model loaders call the nested ones, so one
 * call fills a complete state. The summary functions turn a state into one line of short tags for
 * display.
 */
#include "internal/tui/config/edit_state.hpp"

#include <charconv>
#include <cmath>

#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::tui::configdlg {

namespace {

// Separates by two blanks, so the tags of a summary stay apart even where a value holds a single
// blank.
std::string joinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "  ";
    out += p;
  }
  return out;
}

// The separator depends on the text built so far, not on the index: an empty first item leaves no
// leading comma, while {"a", ""} gives "a,".
std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

}  // namespace

cfg::ResponsesConfig responsesEditState::toConfig() const {
  // Starting from the loaded record preserves members that have no counterpart in the edit state;
  // starting from a blank one would drop them on save. A field added to the edit state needs a
  // line both here and in the loader, or its edits are lost.
  cfg::ResponsesConfig out = stored;
  out.reasoningSummary = ReasoningSummary;
  out.promptCacheEnabled = PromptCacheEnabled;
  out.promptCacheKey = PromptCacheKey;
  out.promptCacheRetention = PromptCacheRetention;
  out.stateMode = StateMode;
  out.store = Store;
  out.conversation = Conversation;
  out.truncation = Truncation;
  out.background = Background;
  out.include = Include;
  out.serviceTier = ServiceTier;
  out.structuredOutput = StructuredOutput;
  out.toolControl = ToolControl;
  out.hostedTools = HostedTools;
  return out;
}

responsesEditState responsesEditStateFrom(const cfg::ResponsesConfig* record) {
  responsesEditState s;
  if (record == nullptr) return s;
  s.ReasoningSummary = record->reasoningSummary;
  s.PromptCacheEnabled = record->promptCacheEnabled;
  s.PromptCacheKey = record->promptCacheKey;
  s.PromptCacheRetention = record->promptCacheRetention;
  s.StateMode = record->stateMode;
  s.Store = record->store;
  s.Conversation = record->conversation;
  s.Truncation = record->truncation;
  s.Background = record->background;
  s.Include = record->include;
  s.ServiceTier = record->serviceTier;
  s.StructuredOutput = record->structuredOutput;
  s.ToolControl = record->toolControl;
  s.HostedTools = record->hostedTools;
  // Kept whole as the base that toConfig writes over.
  s.stored = *record;
  return s;
}

std::optional<cfg::ModelCompat> compatEditState::toConfig() const {
  // An inactive state yields no compat block at all, even when its fields hold values. The fields
  // stay in the state, so turning Active on again brings them back.
  if (!Active) return std::nullopt;
  cfg::ModelCompat out = stored;
  out.thinkingFormat = ThinkingFormat;
  out.requiresReasoningContentOnAssistant = RequiresReasoningContentOnAssistant;
  out.requiresReasoningContentOnAssistantMessages = RequiresReasoningContentOnAssistantMessages;
  out.forceAdaptiveThinking = ForceAdaptiveThinking;
  out.parseReasoningInContent = ParseReasoningInContent;
  out.supportsDeveloperRole = SupportsDeveloperRole;
  out.supportsStore = SupportsStore;
  out.supportsReasoningEffort = SupportsReasoningEffort;
  out.supportsStrictMode = SupportsStrictMode;
  out.maxTokensField = MaxTokensField;
  out.disableSamplingParams = DisableSamplingParams;
  out.supportsCacheControlOnTools = SupportsCacheControlOnTools;
  out.supportsLongCacheRetention = SupportsLongCacheRetention;
  out.supportsPromptCacheKey = SupportsPromptCacheKey;
  out.supportsReasoningSummary = SupportsReasoningSummary;
  out.sendSessionAffinityHeaders = SendSessionAffinityHeaders;
  out.supportsEagerToolInputStreaming = SupportsEagerToolInputStreaming;
  out.supportsToolChoice = SupportsToolChoice;
  out.supportsParallelToolCalls = SupportsParallelToolCalls;
  return out;
}

// Counts the settings that carry a choice. An optional counts once it has a value, even false,
// while a plain flag counts only when true: a thinking format plus SupportsStore set to false
// gives 2.
int compatEditState::activeCount() const {
  if (!Active) return 0;
  int n = ThinkingFormat.empty() ? 0 : 1;
  for (bool flag :
       {RequiresReasoningContentOnAssistant, RequiresReasoningContentOnAssistantMessages,
        ForceAdaptiveThinking, ParseReasoningInContent, SendSessionAffinityHeaders}) {
    n += flag ? 1 : 0;
  }
  for (const auto* opt :
       {&SupportsDeveloperRole, &SupportsStore, &SupportsReasoningEffort, &SupportsStrictMode,
        &DisableSamplingParams, &SupportsCacheControlOnTools, &SupportsLongCacheRetention,
        &SupportsPromptCacheKey, &SupportsReasoningSummary, &SupportsEagerToolInputStreaming,
        &SupportsToolChoice, &SupportsParallelToolCalls}) {
    n += opt->has_value() ? 1 : 0;
  }
  n += MaxTokensField.empty() ? 0 : 1;
  return n;
}

compatEditState compatEditStateFrom(const cfg::ModelCompat* record) {
  compatEditState s;
  if (record == nullptr) return s;
  s.ThinkingFormat = record->thinkingFormat;
  s.RequiresReasoningContentOnAssistant = record->requiresReasoningContentOnAssistant;
  s.RequiresReasoningContentOnAssistantMessages =
      record->requiresReasoningContentOnAssistantMessages;
  s.ForceAdaptiveThinking = record->forceAdaptiveThinking;
  s.ParseReasoningInContent = record->parseReasoningInContent;
  s.SupportsDeveloperRole = record->supportsDeveloperRole;
  s.SupportsStore = record->supportsStore;
  s.SupportsReasoningEffort = record->supportsReasoningEffort;
  s.SupportsStrictMode = record->supportsStrictMode;
  s.MaxTokensField = record->maxTokensField;
  s.DisableSamplingParams = record->disableSamplingParams;
  s.SupportsCacheControlOnTools = record->supportsCacheControlOnTools;
  s.SupportsLongCacheRetention = record->supportsLongCacheRetention;
  s.SupportsPromptCacheKey = record->supportsPromptCacheKey;
  s.SupportsReasoningSummary = record->supportsReasoningSummary;
  s.SendSessionAffinityHeaders = record->sendSessionAffinityHeaders;
  s.SupportsEagerToolInputStreaming = record->supportsEagerToolInputStreaming;
  s.SupportsToolChoice = record->supportsToolChoice;
  s.SupportsParallelToolCalls = record->supportsParallelToolCalls;
  // Active follows the presence of the record, not its contents, so an empty compat block is still
  // written back as a block.
  s.Active = true;
  s.stored = *record;
  return s;
}

cfg::ModelConfig modelEditState::toConfig() const {
  cfg::ModelConfig out;
  out.id = ID;
  out.name = Name.empty() ? ID : Name;
  out.reasoning = Reasoning;
  out.contextWindow = ContextWindow;
  out.input = Input;
  out.temperature = Temperature;
  out.top_p = TopP;
  // Goes through the setter only when the limit was explicitly set, so a number that was merely
  // loaded as a default is not turned into an explicit setting.
  if (MaxTokensEdited) out.SetMaxTokens(MaxTokens);
  // The braces fill by position, so this order must match the one CostConfig declares.
  if (CostEnabled) out.cost = cfg::CostConfig{CostInput, CostOutput, CacheRead, CacheWrite};
  out.compat = Compat.toConfig();
  return out;
}

// Zero limits read as "auto". With no window, a limit of 4096 and two inputs the line starts
// "ctx=auto  max=4096  in=text,image".
std::string modelEditState::summaryShort() const {
  std::vector<std::string> parts;
  parts.push_back("ctx=" +
                  (ContextWindow == 0 ? std::string("auto") : std::to_string(ContextWindow)));
  parts.push_back("max=" + (MaxTokens == 0 ? std::string("auto") : std::to_string(MaxTokens)));
  if (Reasoning) parts.push_back("reasoning");
  parts.push_back("in=" + joinComma(Input));
  if (Temperature) parts.push_back("t=" + f64s(*Temperature));
  if (TopP) parts.push_back("p=" + f64s(*TopP));
  // A cost block with only cache prices, or all zeros, gets no tag here, yet toConfig still writes
  // it.
  if (CostEnabled && (CostInput > 0 || CostOutput > 0)) parts.push_back("cost");
  if (Compat.Active) parts.push_back("compat");
  return joinParts(parts);
}

std::optional<modelEditState> modelEditStateFromMC(const cfg::ModelConfig* entry) {
  if (entry == nullptr) return std::nullopt;
  modelEditState s;
  s.ID = entry->id;
  s.Name = entry->name;
  s.ContextWindow = entry->contextWindow;
  s.MaxTokens = entry->maxTokens;
  // The number and whether it was set are carried separately: the summary shows the number in
  // either case, toConfig writes it only with this flag.
  s.MaxTokensEdited = entry->MaxTokensWasSet();
  s.Reasoning = entry->reasoning;
  s.Input = entry->input;
  s.Temperature = entry->temperature;
  s.TopP = entry->top_p;
  if (entry->cost) {
    s.CostEnabled = true;
    s.CostInput = entry->cost->input;
    s.CostOutput = entry->cost->output;
    s.CacheRead = entry->cost->cacheRead;
    s.CacheWrite = entry->cost->cacheWrite;
  }
  if (entry->compat) s.Compat = compatEditStateFrom(&*entry->compat);
  // These two defaults become part of the state, so saving an entry without a name or inputs
  // writes its id as the name and "text" as the input.
  if (s.Name.empty()) s.Name = s.ID;
  if (s.Input.empty()) s.Input = {"text"};
  return s;
}

providerEditState providerEditStateFrom(const cfg::ProviderConfig* entry) {
  providerEditState s;
  if (entry == nullptr) return s;
  s.APIKey = entry->apiKey;
  s.BaseURL = entry->baseUrl;
  s.API = entry->api;
  s.Vendor = entry->vendor;
  s.HTTPProxy = entry->httpProxy;
  s.ForceHTTP11 = entry->forceHTTP11;
  // An empty header map leaves the optional as it was initialised instead of storing an empty map.
  if (!entry->headers.empty()) s.Headers = entry->headers;
  s.ThinkingFormat = entry->thinkingFormat;
  s.CacheControl = entry->cacheControl;
  s.MaxImagesPerRequest = entry->maxImagesPerRequest;
  s.Responses = responsesEditStateFrom(&entry->responses);
  // Applies to an existing entry with a blank API type; a null entry has already returned above
  // with the struct's own initial value.
  if (s.API.empty()) s.API = "openai-chat";
  return s;
}

std::string providerEditState::summaryShort() const {
  std::vector<std::string> parts;
  if (!API.empty()) parts.push_back("api=" + API);
  if (!Vendor.empty()) parts.push_back("vendor=" + Vendor);
  if (!BaseURL.empty()) parts.push_back("url=" + shortURL(BaseURL));
  // Tells only whether a proxy is set, keeping its address out of the summary.
  parts.push_back(HTTPProxy.empty() ? "proxy=none" : "proxy=yes");
  // Three states: unset shows nothing, so "cache=off" always means an explicit false.
  if (CacheControl) parts.push_back(*CacheControl ? "cache=on" : "cache=off");
  if (Headers && !Headers->empty()) parts.push_back("hdrs=" + std::to_string(Headers->size()));
  if (!ThinkingFormat.empty()) parts.push_back("think=" + ThinkingFormat);
  if (ForceHTTP11) parts.push_back("force-h1");
  return joinParts(parts);
}

// Reduces a URL to its host part for display: the scheme goes first, since its own slashes would
// otherwise be found as the end of the host. A text that begins with a slash after that is not cut
// there, which would leave it empty.
std::string shortURL(std::string_view url) {
  std::string_view rest = url;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  if (auto slash = rest.find('/'); slash != std::string_view::npos && slash > 0) {
    rest = rest.substr(0, slash);
  }
  // Lengths are in bytes. Keeping 27 and adding three dots stays within the limit of 30, and the
  // UTF-8 cut avoids splitting a character.
  if (rest.size() > 30) return std::string(TruncateUTF8(rest, 27)) + "...";
  return std::string(rest);
}

std::string f64s(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  // Fixed notation can get long: the largest double has 309 digits and the tiniest ones need about
  // 327 characters, so 512 holds any finite value.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

}  // namespace quarn::tui::configdlg
