// The settings views of the dialog: the root list, the ten group lists with their shown
// values, what a choice or a submitted text changes, the one-key save into the global file
// and bringing the running session up to date afterwards.
#include <algorithm>
#include <charconv>
#include <functional>

#include "internal/config/settings_files.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/tui/config/dialog.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::tui::configdlg {

namespace {

// Shows the settings in groups and saves one changed field at a time into the global settings
// document. A table ties each key, such as "sandbox.level", to a kind and to an accessor into a
// settings record; the kind decides whether a choice changes the value at once or opens a text
// input, and how the value is parsed and encoded. Both routes edit a private copy, and
// saveAuthSettingsField turns the changed field into a patch. saveAuthSettingsPatch then writes
// the patch, reloads the settings, replaces the running record and updates the session. The
// language rows bypass the table and save through the host.
enum class settingsKind {
  toggle,
  triState,
  cycle,
  text,
  secret,
  nonNegative,
  positive,
  list,
  prefixes,
};

// One row of the field table. The kind tells which accessor is filled: flag for toggle, tri for
// triState, str for cycle, text and secret, num for the two number kinds, and vec for list and
// prefixes. The others stay empty, and calling an empty std::function throws, so code must switch
// on kind first.
struct settingsField {
  settingsKind kind = settingsKind::text;
  // What an unset triState counts as; cycleSettingsBoolPtr needs it to pick the first step away
  // from unset.
  bool triDefault = false;
  std::vector<std::string> values;  // cycle
  std::string fallback;             // cycle
  // The accessors return a pointer into the record they are given, so one table serves reads and
  // writes on whatever copy the caller holds. The pointer is valid no longer than that copy.
  std::function<bool*(cfg::Settings&)> flag;
  std::function<std::optional<bool>*(cfg::Settings&)> tri;
  std::function<std::string*(cfg::Settings&)> str;
  std::function<std::int64_t*(cfg::Settings&)> num;
  std::function<std::vector<std::string>*(cfg::Settings&)> vec;
};

// Makes an accessor for a member; a nested path such as toolExecution.mode works too, because the
// argument is pasted after "s." as it stands.
#define QUARN_SF(member) [](cfg::Settings& s) { return &s.member; }

settingsField makeField(settingsKind kind) {
  settingsField f;
  f.kind = kind;
  return f;
}

// The table is built once, on first use. The transparent comparator std::less<> allows lookups by
// string_view without building a string. A key serves both as the value of an option row and as
// the place in the settings document, where the dot separates group and member. A new field
// therefore also needs a row in authSettingsTopLevelOptions and, if it is typed in, an entry in
// settingsPrompts.
const std::map<std::string, settingsField, std::less<>>& settingsFields() {
  static const auto fields = [] {
    std::map<std::string, settingsField, std::less<>> m;
    auto toggle = [&](const char* key, std::function<bool*(cfg::Settings&)> get) {
      auto f = makeField(settingsKind::toggle);
      f.flag = std::move(get);
      m[key] = std::move(f);
    };
    auto tri = [&](const char* key, bool def,
                   std::function<std::optional<bool>*(cfg::Settings&)> get) {
      auto f = makeField(settingsKind::triState);
      f.triDefault = def;
      f.tri = std::move(get);
      m[key] = std::move(f);
    };
    auto cycle = [&](const char* key, std::vector<std::string> values, std::string fallback,
                     std::function<std::string*(cfg::Settings&)> get) {
      auto f = makeField(settingsKind::cycle);
      f.values = std::move(values);
      f.fallback = std::move(fallback);
      f.str = std::move(get);
      m[key] = std::move(f);
    };
    auto str = [&](const char* key, settingsKind kind,
                   std::function<std::string*(cfg::Settings&)> get) {
      auto f = makeField(kind);
      f.str = std::move(get);
      m[key] = std::move(f);
    };
    auto num = [&](const char* key, settingsKind kind,
                   std::function<std::int64_t*(cfg::Settings&)> get) {
      auto f = makeField(kind);
      f.num = std::move(get);
      m[key] = std::move(f);
    };
    auto vec = [&](const char* key, settingsKind kind,
                   std::function<std::vector<std::string>*(cfg::Settings&)> get) {
      auto f = makeField(kind);
      f.vec = std::move(get);
      m[key] = std::move(f);
    };
    using K = settingsKind;
    // The order of the values is the order in which presses step through them, with "max" wrapping
    // round to "off". The last string is chosen when the current value is not in the list.
    cycle("defaultThinkingLevel", {"off", "minimal", "low", "medium", "high", "xhigh", "max"},
          "medium", QUARN_SF(defaultThinkingLevel));
    cycle("defaultMode", {"plan", "agent", "yolo", "os"}, "yolo", QUARN_SF(defaultMode));
    str("theme", K::text, QUARN_SF(theme));
    // The default given here must match the one passed to boolPtrSummary for the same field's row.
    // If they differed, the row would announce one effective value while the first press moved
    // away from the other.
    tri("enablePlanTool", true, QUARN_SF(enablePlanTool));
    tri("enableArtifact", false, QUARN_SF(enableArtifact));
    toggle("authored", QUARN_SF(authored));
    num("maxContextTokens", K::nonNegative, QUARN_SF(maxContextTokens));
    tri("updateCheck", true, QUARN_SF(updateCheck));
    cycle("toolExecution.mode", {"parallel", "sequential"}, "parallel",
          QUARN_SF(toolExecution.mode));
    num("toolExecution.maxConcurrency", K::positive, QUARN_SF(toolExecution.maxConcurrency));
    tri("webSearch.enabled", false, QUARN_SF(webSearch.enabled));
    str("webSearch.provider", K::text, QUARN_SF(webSearch.provider));
    str("webSearch.providerType", K::text, QUARN_SF(webSearch.providerType));
    str("webSearch.model", K::text, QUARN_SF(webSearch.model));
    tri("imageGeneration.enabled", false, QUARN_SF(imageGeneration.enabled));
    str("imageGeneration.provider", K::text, QUARN_SF(imageGeneration.provider));
    str("imageGeneration.apiType", K::text, QUARN_SF(imageGeneration.apiType));
    str("imageGeneration.baseUrl", K::text, QUARN_SF(imageGeneration.baseUrl));
    // A secret is parsed and encoded like text, but its row shows a fixed hidden label in place of
    // the value.
    str("imageGeneration.token", K::secret, QUARN_SF(imageGeneration.token));
    str("imageGeneration.model", K::text, QUARN_SF(imageGeneration.model));
    toggle("contextFiles.enabled", QUARN_SF(contextFiles.enabled));
    vec("contextFiles.extraFiles", K::list, QUARN_SF(contextFiles.extraFiles));
    toggle("statusLine.enabled", QUARN_SF(statusLine.enabled));
    str("statusLine.type", K::text, QUARN_SF(statusLine.type));
    str("statusLine.command", K::text, QUARN_SF(statusLine.command));
    num("statusLine.padding", K::nonNegative, QUARN_SF(statusLine.padding));
    num("statusLine.refreshInterval", K::nonNegative, QUARN_SF(statusLine.refreshInterval));
    num("statusLine.timeoutMs", K::positive, QUARN_SF(statusLine.timeoutMs));
    str("statusLine.fallback", K::text, QUARN_SF(statusLine.fallback));
    toggle("compaction.enabled", QUARN_SF(compaction.enabled));
    num("compaction.reserveTokens", K::nonNegative, QUARN_SF(compaction.reserveTokens));
    num("compaction.keepRecentTokens", K::nonNegative, QUARN_SF(compaction.keepRecentTokens));
    str("compaction.tokenizer", K::text, QUARN_SF(compaction.tokenizer));
    str("compaction.tokenizerModel", K::text, QUARN_SF(compaction.tokenizerModel));
    // The member carries an underscore because template is a C++ keyword; the key in the document
    // has none.
    str("compaction.template", K::text, QUARN_SF(compaction.template_));
    toggle("sandbox.enabled", QUARN_SF(sandbox.enabled));
    cycle("sandbox.level", {"none", "standard", "strict"}, "none", QUARN_SF(sandbox.level));
    str("sandbox.bwrapPath", K::text, QUARN_SF(sandbox.bwrapPath));
    vec("sandbox.allowedRead", K::list, QUARN_SF(sandbox.allowedRead));
    vec("sandbox.allowedWrite", K::list, QUARN_SF(sandbox.allowedWrite));
    vec("sandbox.deniedPaths", K::list, QUARN_SF(sandbox.deniedPaths));
    vec("sandbox.passEnv", K::list, QUARN_SF(sandbox.passEnv));
    str("sandbox.tmpSize", K::text, QUARN_SF(sandbox.tmpSize));
    str("sessionDir", K::text, QUARN_SF(sessionDir));
    str("skillsDir", K::text, QUARN_SF(skillsDir));
    str("shellPath", K::text, QUARN_SF(shellPath));
    str("shellCommandPrefix", K::text, QUARN_SF(shellCommandPrefix));
    toggle("retry.enabled", QUARN_SF(retry.enabled));
    num("retry.maxRetries", K::nonNegative, QUARN_SF(retry.maxRetries));
    num("retry.baseDelayMs", K::nonNegative, QUARN_SF(retry.baseDelayMs));
    tri("approval.confirmBeforeWrite", true, QUARN_SF(approval.confirmBeforeWrite));
    // Command prefixes have a kind of their own because they are entered one per line and blanks
    // at their end count, which the list parser's trimmed input would not preserve.
    vec("approval.bashWhitelist", K::prefixes, QUARN_SF(approval.bashWhitelist));
    vec("approval.bashBlacklist", K::prefixes, QUARN_SF(approval.bashBlacklist));
    return m;
  }();
  return fields;
}

#undef QUARN_SF

// Returns null for a key outside the table. The pointer refers to the static table and stays valid
// for the whole run.
const settingsField* findSettingsField(std::string_view key) {
  const auto& fields = settingsFields();
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}

// Maps the typed-in fields to the message id of their prompt. It also acts as a gate:
// authSettingsInputValue prefills nothing and authSettingsSubmitInput refuses the text when a key
// has no entry here, even if the field table knows it.
const std::map<std::string, std::string, std::less<>>& settingsPrompts() {
  static const std::map<std::string, std::string, std::less<>> prompts = {
      {"theme", "settings.prompt.theme"},
      {"maxContextTokens", "settings.prompt.max_context_tokens"},
      {"toolExecution.maxConcurrency", "settings.prompt.tool_max_concurrency"},
      {"webSearch.provider", "settings.prompt.web_provider"},
      {"webSearch.providerType", "settings.prompt.web_provider_type"},
      {"webSearch.model", "settings.prompt.web_model"},
      {"imageGeneration.provider", "settings.prompt.image_provider"},
      {"imageGeneration.apiType", "settings.prompt.image_api_type"},
      {"imageGeneration.baseUrl", "settings.prompt.image_base_url"},
      {"imageGeneration.token", "settings.prompt.image_token"},
      {"imageGeneration.model", "settings.prompt.image_model"},
      {"contextFiles.extraFiles", "settings.prompt.extra_files"},
      {"statusLine.type", "settings.prompt.status_line_type"},
      {"statusLine.command", "settings.prompt.status_line_command"},
      {"statusLine.padding", "settings.prompt.status_line_padding"},
      {"statusLine.refreshInterval", "settings.prompt.refresh_interval"},
      {"statusLine.timeoutMs", "settings.prompt.timeout_ms"},
      {"statusLine.fallback", "settings.prompt.status_line_fallback"},
      {"compaction.reserveTokens", "settings.prompt.reserve_tokens"},
      {"compaction.keepRecentTokens", "settings.prompt.keep_recent_tokens"},
      {"compaction.tokenizer", "settings.prompt.tokenizer"},
      {"compaction.tokenizerModel", "settings.prompt.tokenizer_model"},
      {"compaction.template", "settings.prompt.template"},
      {"sandbox.bwrapPath", "settings.prompt.bwrap_path"},
      {"sandbox.allowedRead", "settings.prompt.list_values"},
      {"sandbox.allowedWrite", "settings.prompt.list_values"},
      {"sandbox.deniedPaths", "settings.prompt.list_values"},
      {"sandbox.passEnv", "settings.prompt.list_values"},
      {"sandbox.tmpSize", "settings.prompt.tmp_size"},
      {"sessionDir", "settings.prompt.session_dir"},
      {"skillsDir", "settings.prompt.skills_dir"},
      {"shellPath", "settings.prompt.shell_path"},
      {"shellCommandPrefix", "settings.prompt.shell_prefix"},
      {"retry.maxRetries", "settings.prompt.max_retries"},
      {"retry.baseDelayMs", "settings.prompt.base_delay"},
      {"approval.bashWhitelist", "settings.prompt.approval_prefixes"},
      {"approval.bashBlacklist", "settings.prompt.approval_prefixes"},
  };
  return prompts;
}

// Names the status line fields whose change also fills in and saves the group's companion values.
// Padding, refresh interval and timeout are not among them and are saved alone.
bool settingsKeyIsStatusLineNormalized(std::string_view key) {
  return key == "statusLine.enabled" || key == "statusLine.type" || key == "statusLine.command" ||
         key == "statusLine.fallback";
}

ordered_json stringList(const std::vector<std::string>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// The JSON of the field `key` in `copy`; nothing for an empty list, which the file leaves out.
std::optional<ordered_json> fieldJSON(const settingsField& field, cfg::Settings& copy) {
  switch (field.kind) {
    case settingsKind::toggle:
      return ordered_json(*field.flag(copy));
    case settingsKind::triState: {
      const std::optional<bool>& flag = *field.tri(copy);
      // Unset becomes an explicit JSON null, which the patch writes into the document. That
      // differs from the missing value an empty list gives, which makes the patch erase the
      // member.
      return flag ? ordered_json(*flag) : ordered_json(nullptr);
    }
    case settingsKind::cycle:
    case settingsKind::text:
    case settingsKind::secret:
      return ordered_json(*field.str(copy));
    case settingsKind::nonNegative:
    case settingsKind::positive:
      return ordered_json(*field.num(copy));
    case settingsKind::list:
    case settingsKind::prefixes: {
      const auto& items = *field.vec(copy);
      // A missing value tells the patch to erase the member instead of storing an empty array.
      if (items.empty()) return std::nullopt;
      return stringList(items);
    }
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Small helpers

std::pair<std::string, std::int64_t> effectiveToolExecutionSettings(const cfg::Settings* s) {
  // Gives the mode and concurrency as they are applied, also without a record. A mode that is not
  // "sequential", ignoring ASCII case and outer blanks, counts as parallel, and a concurrency of
  // zero or below counts as 10. An empty mode with concurrency 0 therefore yields parallel and 10.
  if (!s) return {"parallel", 10};
  const std::string mode =
      ToLowerASCII(TrimSpace(s->toolExecution.mode)) == "sequential" ? "sequential" : "parallel";
  const std::int64_t n = s->toolExecution.maxConcurrency > 0 ? s->toolExecution.maxConcurrency : 10;
  return {mode, n};
}

// Fills the gaps in place and leaves set values alone. The command is filled just for an enabled
// status line, so a disabled one may keep it blank. A timeout of 0 becomes 800, while other
// numbers stay.
void normalizeStatusLineDefaults(cfg::StatusLineSettings& status) {
  if (status.type.empty()) status.type = "command";
  if (status.enabled && TrimSpace(status.command).empty()) status.command = "ccstatusline";
  if (status.timeoutMs == 0) status.timeoutMs = 800;
  if (status.fallback.empty()) status.fallback = "builtin";
}

// Blank text means 0, so clearing an input resets the field. The whole text must be a number:
// "12x" fails because parsing stops before the end, "-3" fails the sign test, and a number too
// large for 64 bits is reported through ec.
Result<std::int64_t> parseNonNegativeInt(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::int64_t{0};
  // std::from_chars does not accept a leading plus, so it is removed by hand. A lone "+" leaves
  // nothing to parse and fails below.
  if (t.front() == '+') t.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || value < 0) {
    return Fail(Error("invalid non-negative integer"));
  }
  return value;
}

// Shares the parser used for model ids, so both kinds of list accept the same notation.
std::vector<std::string> parseSettingsList(std::string_view text) {
  return normalizeAuthModelIDs(text);
}

// Reads one prefix per line, drops blank lines and repeats, and keeps the order of first
// appearance. Leading blanks go, but trailing ones stay because they are part of the prefix: "git
// " and "git" are different entries. The text "  git \r\nls\nls" gives "git " and "ls".
std::vector<std::string> parseApprovalPrefixes(std::string_view text) {
  std::string unified;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      unified += '\n';
      // A carriage return followed by a newline counts as one line break; skipping the newline
      // avoids an extra empty line.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      unified += text[i];
    }
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes the size so that the last line is handled even without a final newline.
  // After that line start becomes size + 1, which ends the loop.
  while (start <= unified.size()) {
    std::size_t end = unified.find('\n', start);
    if (end == std::string::npos) end = unified.size();
    std::string_view line(unified.data() + start, end - start);
    if (!TrimSpace(line).empty()) {
      std::size_t lead = 0;
      while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t' || line[lead] == '\v' ||
                                    line[lead] == '\f')) {
        ++lead;
      }
      std::string kept(line.substr(lead));
      // The comparison is exact, so entries that differ in case or in trailing blanks are both
      // kept.
      if (std::find(out.begin(), out.end(), kept) == out.end()) out.push_back(std::move(kept));
    }
    start = end + 1;
  }
  return out;
}

// Steps to the next value and wraps at the end: with none, standard and strict, "strict" leads to
// "none". Outer blanks of the current value are ignored but case is not. An empty or unknown value
// leads to the fallback itself, not to the value after it.
std::string cycleString(std::string_view current, const std::vector<std::string>& values,
                        const std::string& fallback) {
  const std::string_view trimmed = TrimSpace(current);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == trimmed) return values[(i + 1) % values.size()];
  }
  return fallback;
}

// With a default of on, presses go from unset to false, then true, then back to unset. With a
// default of off they go from unset to true, then false, then unset.
std::optional<bool> cycleSettingsBoolPtr(const std::optional<bool>& flag, bool default_on) {
  // The first press from unset changes the effective value; the third returns to unset.
  if (!flag) return !default_on;
  if (*flag != default_on) return default_on;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Shown values

std::string AuthDialog::boolPtrSummary(const std::optional<bool>& flag, bool default_on) const {
  // An unset flag gets the auto wording, so the user can tell a default from an explicit choice
  // with the same effect.
  if (flag) return text(*flag ? "common.value.enabled" : "common.value.disabled");
  return text(default_on ? "common.value.auto_enabled" : "common.value.auto_disabled");
}

std::string AuthDialog::zeroAsUnset(std::int64_t n) const {
  return n == 0 ? text("common.value.unset") : std::to_string(n);
}

// Shortens by code points, not bytes, so a cut cannot split a UTF-8 sequence. Up to 42 code points
// are shown whole; from 43 on the first 39 are kept and three dots added, which gives 42 again.
std::string AuthDialog::shortSettingValue(std::string_view value) const {
  const std::string trimmed(TrimSpace(value));
  if (trimmed.empty()) return text("common.value.unset");
  const std::u32string runes = ToRunes(trimmed);
  if (runes.size() >= 43) return FromRunes(runes.substr(0, 39)) + "...";
  return trimmed;
}

// A single entry is shown itself, since that tells more than a count of one.
std::string AuthDialog::listSummary(const std::vector<std::string>& items) const {
  if (items.empty()) return text("common.value.empty");
  if (items.size() == 1) return shortSettingValue(items.front());
  return textf("common.value.entries", static_cast<std::int64_t>(items.size()));
}

// Without a running record the built-in defaults are returned, so callers need no null check.
// Edits to the result take effect no earlier than the swap in saveAuthSettingsPatch.
cfg::Settings AuthDialog::cloneEffectiveSettings() const {
  // Records are plain values: the copy shares nothing with the running record.
  auto running = host_.runningSettings();
  return running ? *running : cfg::DefaultSettings();
}

// Meant for changing a single field: the result may lack the providers, so it must not be used to
// list them or to replace the running record.
cfg::Settings AuthDialog::cloneSettingsForRow() const {
  // The settings this dialog saved last are still running: their copy without the
  // provider catalogue (most of a full copy) was kept at the save.
  if (rowSettingsFor_ && host_.runningSettings() == rowSettingsFor_) return rowSettings_;
  return cloneEffectiveSettings();
}

// ---------------------------------------------------------------------------------------------
// Opening and the root

void AuthDialog::openSettingsDialog(const std::vector<std::string>& args) {
  // Settings are not opened while the host reports that it is thinking; the user gets a message
  // and the dialog state stays untouched.
  if (host_.isThinking()) {
    host_.addCommandOutput(true, text("settings.running"));
    return;
  }
  openAuthDialog();
  // The mode, view and cursor are set after openAuthDialog, so they hold whatever state that call
  // leaves behind. The mode also selects the settings title for the provider list.
  auth.Mode = "settings";
  auth.SetDefault = false;
  // A first argument that is not blank is taken as a provider id and leads straight to that
  // provider's page; otherwise the root list opens.
  if (!args.empty() && !TrimSpace(args.front()).empty()) {
    initAuthForProvider(std::string(TrimSpace(args.front())));
    auth.View = authViewSettingsDetail;
  } else {
    auth.View = authViewSettingsRoot;
  }
  auth.Cursor = 0;
  // Comes after the view is chosen, so that the input is prepared for the page about to be shown.
  prepareAuthInput();
  host_.scheduleRender();
}

// Builds the root rows, each with a summary of its group's present values. The last string of a
// row is what selectSettingsRoot receives; for a group it has to match a name in
// settingsGroupView, or choosing the row does nothing.
std::vector<authOption> AuthDialog::authSettingsRootOptions() const {
  const cfg::Settings s = cloneEffectiveSettings();
  auto unsetIfBlank = [&](const std::string& v) {
    return TrimSpace(v).empty() ? text("common.value.unset") : v;
  };
  // In these summaries 0 stands for a value that is left to be determined automatically.
  auto autoNumber = [](std::int64_t n) { return n == 0 ? std::string("auto") : std::to_string(n); };
  const std::int64_t providers = static_cast<std::int64_t>(sortedAuthProviderIDs(&s).size());
  return {
      {text("settings.category.providers"),
       textf("settings.summary.providers", providers, unsetIfBlank(s.defaultProvider),
             unsetIfBlank(s.defaultModel)),
       "providers"},
      {text("settings.category.defaults"),
       textf("settings.summary.defaults", valueOrDefault(s.defaultMode, "yolo"),
             valueOrDefault(s.defaultThinkingLevel, "medium")),
       "defaults"},
      {text("settings.category.behavior"),
       textf("settings.summary.behavior", valueOrDefault(s.theme, "dark"),
             boolPtrSummary(s.enablePlanTool, true)),
       "behavior"},
      {text("settings.category.web_search"),
       textf("settings.summary.web_search", boolPtrSummary(s.webSearch.enabled, false),
             valueOrDefault(s.webSearch.provider, "openai")),
       "webSearch"},
      {text("settings.category.context_files"),
       textf("settings.summary.context_files", boolYesNo(s.contextFiles.enabled),
             static_cast<std::int64_t>(s.contextFiles.extraFiles.size())),
       "contextFiles"},
      {text("settings.category.status_line"),
       textf("settings.summary.status_line", boolYesNo(s.statusLine.enabled),
             valueOrDefault(s.statusLine.type, "command")),
       "statusLine"},
      {text("settings.category.compaction"),
       textf("settings.summary.compaction", boolYesNo(s.compaction.enabled),
             autoNumber(s.compaction.reserveTokens), autoNumber(s.compaction.keepRecentTokens)),
       "compaction"},
      {text("settings.category.sandbox"),
       textf("settings.summary.sandbox", boolYesNo(s.sandbox.enabled),
             valueOrDefault(s.sandbox.level, "none")),
       "sandbox"},
      {text("settings.category.paths"),
       textf("settings.summary.paths", shortSettingValue(s.sessionDir)), "paths"},
      {text("settings.category.retry"),
       textf("settings.summary.retry", boolYesNo(s.retry.enabled), s.retry.maxRetries,
             s.retry.baseDelayMs),
       "retry"},
      {text("settings.category.approval"),
       textf("settings.summary.approval", boolPtrSummary(s.approval.confirmBeforeWrite, true),
             static_cast<std::int64_t>(s.approval.bashWhitelist.size()),
             static_cast<std::int64_t>(s.approval.bashBlacklist.size())),
       "approval"},
      {text("settings.language"), host_.languageRowDescription(), "tuilang"},
      {text("settings.language.scope"),
       textf("settings.language.scope.description", host_.languageScopeLabel()), "tuilang.scope"},
      {text("settings.language.save"), text("settings.language.save.description"), "tuilang.save"},
  };
}

namespace {

// Returns the root view for an unknown key. The root is not itself a group, so selectSettingsRoot
// can read that result as "not found".
authView settingsGroupView(std::string_view key) {
  if (key == "defaults") return authViewSettingsDefaults;
  if (key == "behavior") return authViewSettingsBehavior;
  if (key == "webSearch") return authViewSettingsWebSearch;
  if (key == "contextFiles") return authViewSettingsContextFiles;
  if (key == "statusLine") return authViewSettingsStatusLine;
  if (key == "compaction") return authViewSettingsCompaction;
  if (key == "sandbox") return authViewSettingsSandbox;
  if (key == "paths") return authViewSettingsPaths;
  if (key == "retry") return authViewSettingsRetry;
  if (key == "approval") return authViewSettingsApproval;
  return authViewSettingsRoot;
}

}  // namespace

// Providers and groups open a further view. The three language rows act on the spot and leave the
// root list open.
void AuthDialog::selectSettingsRoot(const std::string& value) {
  if (value == "providers") {
    pushAuthView(authViewExistingProviders);
    return;
  }
  if (value == "tuilang" || value == "tuilang.scope" || value == "tuilang.save") {
    selectSettingsFieldValue(value);
    return;
  }
  const authView view = settingsGroupView(value);
  if (view != authViewSettingsRoot) pushAuthView(view);
}

// ---------------------------------------------------------------------------------------------
// Group views

std::vector<authOption> AuthDialog::authSettingsTopLevelOptions(authView view) const {
  const cfg::Settings s = cloneEffectiveSettings();
  std::vector<authOption> out;
  // The key goes unchanged to selectSettingsFieldValue. Apart from the model picker and "done", it
  // must be in the field table, because an unknown key is dropped there without a message.
  auto add = [&](std::string_view title_id, std::string shown, std::string key) {
    out.push_back({text(title_id), std::move(shown), std::move(key)});
  };
  auto unsetIfBlank = [&](const std::string& v) {
    return TrimSpace(v).empty() ? text("common.value.unset") : v;
  };
  auto autoNumber = [](std::int64_t n) { return n == 0 ? std::string("auto") : std::to_string(n); };
  switch (view) {
    case authViewSettingsDefaults:
      add("settings.field.default_model",
          unsetIfBlank(s.defaultProvider) + " / " + unsetIfBlank(s.defaultModel),
          "defaults.modelPicker");
      add("settings.field.default_thinking", valueOrDefault(s.defaultThinkingLevel, "medium"),
          "defaultThinkingLevel");
      add("settings.field.default_mode", valueOrDefault(s.defaultMode, "yolo"), "defaultMode");
      break;
    case authViewSettingsBehavior: {
      add("settings.field.theme", valueOrDefault(s.theme, "dark"), "theme");
      add("settings.field.enable_plan_tool", boolPtrSummary(s.enablePlanTool, true),
          "enablePlanTool");
      add("settings.field.enable_artifact", boolPtrSummary(s.enableArtifact, false),
          "enableArtifact");
      add("settings.field.authored", boolYesNo(s.authored), "authored");
      add("settings.field.max_context_tokens", zeroAsUnset(s.maxContextTokens), "maxContextTokens");
      add("settings.field.update_check", boolPtrSummary(s.updateCheck, true), "updateCheck");
      // Both rows show what is in effect: a stored concurrency of 0 appears as 10, the same number
      // the input is prefilled with.
      auto [mode, concurrency] = effectiveToolExecutionSettings(&s);
      add("settings.field.tool_execution_mode",
          mode + " (" + text("settings.tool_execution.local_only") + ")", "toolExecution.mode");
      add("settings.field.tool_max_concurrency", std::to_string(concurrency),
          "toolExecution.maxConcurrency");
      break;
    }
    case authViewSettingsWebSearch:
      add("settings.label.enabled", boolPtrSummary(s.webSearch.enabled, false),
          "webSearch.enabled");
      add("settings.field.provider", valueOrDefault(s.webSearch.provider, "openai"),
          "webSearch.provider");
      add("settings.field.provider_type", valueOrDefault(s.webSearch.providerType, "responses"),
          "webSearch.providerType");
      add("settings.field.model", valueOrDefault(s.webSearch.model, text("common.value.unset")),
          "webSearch.model");
      add("settings.field.image_generation_enabled",
          boolPtrSummary(s.imageGeneration.enabled, false), "imageGeneration.enabled");
      add("settings.field.image_generation_provider",
          valueOrDefault(s.imageGeneration.provider, "openai"), "imageGeneration.provider");
      add("settings.field.image_generation_api_type",
          valueOrDefault(s.imageGeneration.apiType, "openai-images"), "imageGeneration.apiType");
      add("settings.field.image_generation_base_url", shortSettingValue(s.imageGeneration.baseUrl),
          "imageGeneration.baseUrl");
      // The token itself is not read here, so the row looks the same whether one is set or not.
      add("settings.field.image_generation_token", text("common.value.hidden"),
          "imageGeneration.token");
      add("settings.field.image_generation_model",
          valueOrDefault(s.imageGeneration.model, "gpt-image-1"), "imageGeneration.model");
      break;
    case authViewSettingsContextFiles:
      add("settings.label.enabled", boolYesNo(s.contextFiles.enabled), "contextFiles.enabled");
      add("settings.field.extra_files", listSummary(s.contextFiles.extraFiles),
          "contextFiles.extraFiles");
      break;
    case authViewSettingsStatusLine:
      add("settings.label.enabled", boolYesNo(s.statusLine.enabled), "statusLine.enabled");
      add("settings.label.type", valueOrDefault(s.statusLine.type, "command"), "statusLine.type");
      // A blank command shows the name that normalizeStatusLineDefaults would fill in once the
      // status line is enabled.
      add("settings.label.command",
          shortSettingValue(TrimSpace(s.statusLine.command).empty() ? "ccstatusline"
                                                                    : s.statusLine.command),
          "statusLine.command");
      add("settings.label.padding", autoNumber(s.statusLine.padding), "statusLine.padding");
      add("settings.label.refresh_interval", Sprintf("%ds", s.statusLine.refreshInterval),
          "statusLine.refreshInterval");
      add("settings.label.timeout", Sprintf("%dms", s.statusLine.timeoutMs),
          "statusLine.timeoutMs");
      add("settings.label.fallback", valueOrDefault(s.statusLine.fallback, "builtin"),
          "statusLine.fallback");
      break;
    case authViewSettingsCompaction:
      add("settings.label.enabled", boolYesNo(s.compaction.enabled), "compaction.enabled");
      add("settings.field.reserve_tokens", autoNumber(s.compaction.reserveTokens),
          "compaction.reserveTokens");
      add("settings.field.keep_recent_tokens", autoNumber(s.compaction.keepRecentTokens),
          "compaction.keepRecentTokens");
      add("settings.field.tokenizer",
          valueOrDefault(s.compaction.tokenizer, text("common.value.auto")),
          "compaction.tokenizer");
      add("settings.field.tokenizer_model",
          valueOrDefault(s.compaction.tokenizerModel, text("common.value.auto")),
          "compaction.tokenizerModel");
      add("settings.field.template", shortSettingValue(s.compaction.template_),
          "compaction.template");
      break;
    case authViewSettingsSandbox:
      add("settings.label.enabled", boolYesNo(s.sandbox.enabled), "sandbox.enabled");
      add("settings.field.level", valueOrDefault(s.sandbox.level, "none"), "sandbox.level");
      add("settings.field.bwrap_path",
          valueOrDefault(s.sandbox.bwrapPath, text("common.value.auto")), "sandbox.bwrapPath");
      add("settings.field.allowed_read", listSummary(s.sandbox.allowedRead), "sandbox.allowedRead");
      add("settings.field.allowed_write", listSummary(s.sandbox.allowedWrite),
          "sandbox.allowedWrite");
      add("settings.field.denied_paths", listSummary(s.sandbox.deniedPaths), "sandbox.deniedPaths");
      add("settings.field.pass_env", listSummary(s.sandbox.passEnv), "sandbox.passEnv");
      add("settings.field.tmp_size", valueOrDefault(s.sandbox.tmpSize, "100m"), "sandbox.tmpSize");
      break;
    case authViewSettingsPaths:
      add("settings.field.session_dir", shortSettingValue(s.sessionDir), "sessionDir");
      add("settings.field.skills_dir", shortSettingValue(s.skillsDir), "skillsDir");
      add("settings.field.shell_path",
          valueOrDefault(s.shellPath, text("settings.value.default_shell")), "shellPath");
      add("settings.field.shell_command_prefix",
          valueOrDefault(s.shellCommandPrefix, text("common.value.none")), "shellCommandPrefix");
      break;
    case authViewSettingsRetry:
      add("settings.label.enabled", boolYesNo(s.retry.enabled), "retry.enabled");
      add("settings.field.max_retries", autoNumber(s.retry.maxRetries), "retry.maxRetries");
      add("settings.field.base_delay", Sprintf("%dms", s.retry.baseDelayMs), "retry.baseDelayMs");
      break;
    case authViewSettingsApproval:
      add("settings.field.confirm_before_write",
          boolPtrSummary(s.approval.confirmBeforeWrite, true), "approval.confirmBeforeWrite");
      add("settings.field.bash_whitelist", listSummary(s.approval.bashWhitelist),
          "approval.bashWhitelist");
      add("settings.field.bash_blacklist", listSummary(s.approval.bashBlacklist),
          "approval.bashBlacklist");
      break;
    default:
      break;
  }
  // Added after the switch, so a view without rows of its own still offers a way back.
  out.push_back({text("settings.done"), text("settings.return"), "done"});
  return out;
}

// Carries out the choice of a row. Flags and cycled values change and are saved at once; the
// remaining kinds open a text input and are saved on submission. The rows outside the field table
// have to be handled before the table lookup, which would otherwise ignore them.
void AuthDialog::selectSettingsFieldValue(const std::string& value) {
  // A message from an earlier attempt must not remain beside the result of this one.
  auth.Error.clear();
  if (value == "done") {
    popAuthView();
    return;
  }
  if (value == "defaults.modelPicker") {
    // The model picker is a dialog of its own, so this one closes before it opens.
    closeAuthDialog();
    host_.scheduleRender();
    host_.openDefaultModelDialog("global");
    return;
  }
  // Changes go into a copy; if the save fails, the running record still holds the old value.
  cfg::Settings copy = cloneSettingsForRow();
  if (value == "tuilang") {
    // Steps from auto to zh, then en, then back to auto. A blank or unknown value becomes auto.
    const std::string next = cycleString(copy.tuilang, {"auto", "zh", "en"}, "auto");
    if (Status saved = host_.saveTUILangForScope(next, host_.tuiLangScope()); !saved) {
      auth.Error = textf("settings.language.save_failed", saved.error().message());
    }
    host_.scheduleRender();
    return;
  }
  if (value == "tuilang.scope") {
    // Switching back to the global scope needs no check, while the project scope is chosen just
    // when the host offers it. No language is saved by this row.
    if (host_.tuiLangScope() == "project") {
      host_.setTUILangScope("global");
    } else if (host_.projectLanguageScopeAvailable()) {
      host_.setTUILangScope("project");
    } else {
      auth.Error = text("settings.language.project_unavailable");
    }
    host_.scheduleRender();
    return;
  }
  // Saves the present language again in the selected scope, which is how a choice is carried over
  // after the scope has changed. A blank language is saved as "auto".
  if (value == "tuilang.save") {
    const std::string current(TrimSpace(copy.tuilang));
    if (Status saved =
            host_.saveTUILangForScope(current.empty() ? "auto" : current, host_.tuiLangScope());
        !saved) {
      auth.Error = textf("settings.language.save_failed", saved.error().message());
    }
    host_.scheduleRender();
    return;
  }
  const settingsField* field = findSettingsField(value);
  if (!field) return;
  switch (field->kind) {
    case settingsKind::toggle: {
      bool* flag = field->flag(copy);
      *flag = !*flag;
      // Filling the defaults has to precede the save, which takes type, command, timeout and
      // fallback from this copy.
      if (value == "statusLine.enabled") normalizeStatusLineDefaults(copy.statusLine);
      break;
    }
    case settingsKind::triState: {
      std::optional<bool>* flag = field->tri(copy);
      *flag = cycleSettingsBoolPtr(*flag, field->triDefault);
      break;
    }
    case settingsKind::cycle: {
      std::string* current = field->str(copy);
      // Cycles from the mode in effect, not the stored text. With an empty mode the row already
      // shows parallel, so the first press gives sequential; cycling the empty text would give the
      // fallback parallel and the row would not change.
      if (value == "toolExecution.mode") {
        *current = cycleString(effectiveToolExecutionSettings(&copy).first, field->values,
                               field->fallback);
      } else {
        *current = cycleString(*current, field->values, field->fallback);
      }
      break;
    }
    default:
      // ParamField names the field being edited and must be set before the input is prepared,
      // because the prompt, the prefilled value and the later submission all look the field up by
      // it. Nothing is saved yet.
      auth.ParamField = value;
      prepareAuthSettingsInput();
      return;
  }
  (void)saveAuthSettingsField(value, copy);
}

// ---------------------------------------------------------------------------------------------
// Text inputs

void AuthDialog::prepareAuthSettingsInput() {
  // Replaces the input completely, so text typed for another field cannot carry over. The mask is
  // updated last because it has to apply to this new input.
  authInput = newAuthInput(authSettingsInputPrompt());
  if (std::string value = authSettingsInputValue(); !value.empty()) {
    authInput = authInput.SetValue(value);
  }
  updateInputMask();
}

std::string AuthDialog::authSettingsInputPrompt() const {
  const auto& prompts = settingsPrompts();
  auto it = prompts.find(auth.ParamField);
  // A field without a prompt of its own gets the generic one.
  return text(it == prompts.end() ? "auth.prompt.input" : it->second);
}

// Gives the text the input starts with, in a form the matching parser reads back. An empty result
// leaves the input blank.
std::string AuthDialog::authSettingsInputValue() const {
  const settingsField* field = findSettingsField(auth.ParamField);
  if (!field || !settingsPrompts().contains(auth.ParamField)) return "";
  // A copy is needed even for reading, because the accessors take a record that is not const.
  cfg::Settings s = cloneEffectiveSettings();
  // Prefills the concurrency in effect: a stored 0 appears as 10, since the positive parser is
  // there to take a number above zero.
  if (auth.ParamField == "toolExecution.maxConcurrency") {
    return std::to_string(effectiveToolExecutionSettings(&s).second);
  }
  switch (field->kind) {
    case settingsKind::text:
    case settingsKind::secret:
      return *field->str(s);
    case settingsKind::nonNegative:
    case settingsKind::positive:
      return std::to_string(*field->num(s));
    case settingsKind::list: {
      std::string out;
      for (const auto& item : *field->vec(s)) out += (out.empty() ? "" : ", ") + item;
      return out;
    }
    case settingsKind::prefixes: {
      std::string out;
      // Joined by newlines because parseApprovalPrefixes splits at line breaks; a comma or blank
      // inside a prefix survives editing.
      for (const auto& item : *field->vec(s)) out += (out.empty() ? "" : "\n") + item;
      return out;
    }
    default:
      return "";
  }
}

// Parses the submitted text according to the field's kind and saves it. An unknown field or an
// unparsable number returns an error before anything is written, and the input stays open for
// correction.
Status AuthDialog::authSettingsSubmitInput() {
  const std::string raw = authInput.Value();
  // Both forms are kept: most kinds want the trimmed text, while prefixes need the raw one.
  const std::string value(TrimSpace(raw));
  cfg::Settings copy = cloneEffectiveSettings();
  const settingsField* field = findSettingsField(auth.ParamField);
  if (!field || !settingsPrompts().contains(auth.ParamField)) {
    return Fail(Error(text("settings.unknown_field")));
  }
  switch (field->kind) {
    case settingsKind::text:
    case settingsKind::secret:
      *field->str(copy) = value;
      break;
    case settingsKind::nonNegative: {
      auto n = parseNonNegativeInt(value);
      if (!n) return Fail(Error(text("settings.error.non_negative_integer")));
      *field->num(copy) = *n;
      break;
    }
    case settingsKind::positive: {
      auto n = parsePositiveInt(value);
      if (!n) return Fail(Error(text("auth.error.positive_integer")));
      *field->num(copy) = *n;
      break;
    }
    case settingsKind::list:
      *field->vec(copy) = parseSettingsList(value);
      break;
    case settingsKind::prefixes:
      *field->vec(copy) = parseApprovalPrefixes(raw);
      break;
    default:
      return Fail(Error(text("settings.unknown_field")));
  }
  // Must run after the new value is stored and before the save, so that clearing the type or
  // fallback restores its default and the patch carries it.
  if (settingsKeyIsStatusLineNormalized(auth.ParamField)) {
    normalizeStatusLineDefaults(copy.statusLine);
  }
  // On failure the field name and the typed text are left in place, so the user can submit again.
  if (Status saved = saveAuthSettingsField(auth.ParamField, copy); !saved) return saved;
  // Ends the edit once the value is stored; the input is then prepared again without a field
  // selected.
  clearAuthParamField();
  prepareAuthInput();
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Saving

Status AuthDialog::saveAuthSettingsField(const std::string& key, cfg::Settings& copy) {
  const settingsField* field = findSettingsField(key);
  if (!field) return Fail(Error(text("settings.unknown_field")));
  const std::size_t dot = key.find('.');
  settingsPatchEdit edit;
  if (dot == std::string::npos) {
    edit.key = key;
    // A plain key has no member to erase, so a missing value would be written as null. The list
    // fields, the one source of missing values, all sit in groups.
    edit.plain = fieldJSON(*field, copy).value_or(ordered_json(nullptr));
  } else {
    edit.key = key.substr(0, dot);
    const std::string member = key.substr(dot + 1);
    edit.members.push_back({member, fieldJSON(*field, copy)});
    if (edit.key == "toolExecution") {
      // The group is always written with both members; the other one is the file's own.
      edit.keepBoth = {"mode", "maxConcurrency"};
    }
    // Saves the companions together with the edited field. Enabling a status line whose other
    // values are empty writes type "command", command "ccstatusline", timeout 800 and fallback
    // "builtin". The edited member may appear twice in the list; the later entry is applied last
    // and holds the same value.
    if (settingsKeyIsStatusLineNormalized(key)) {
      const cfg::StatusLineSettings& st = copy.statusLine;
      edit.members.push_back({"type", ordered_json(st.type)});
      if (st.enabled) edit.members.push_back({"command", ordered_json(st.command)});
      edit.members.push_back({"timeoutMs", ordered_json(st.timeoutMs)});
      edit.members.push_back({"fallback", ordered_json(st.fallback)});
    }
  }
  return saveAuthSettingsPatch(key, edit);
}

// Applies the patch to the global document, then reloads and installs the result. The order
// matters: the running record is replaced only after both the write and the reload have succeeded.
Status AuthDialog::saveAuthSettingsPatch(const std::string& label, const settingsPatchEdit& edit) {
  // Only the edited member changes inside the file's own group: values that come from the
  // built-in defaults or from the project file never land in the global file.
  Status written = cfg::UpdateGlobalSettingsDocument([&](ordered_json& doc) -> Status {
    // This top-level key is removed on every save, whichever field was edited.
    doc.erase("maxOutputTokens");
    if (edit.members.empty()) {
      doc[edit.key] = edit.plain;
      return Ok();
    }
    ordered_json group = ordered_json::object();
    // Starts from the group in the file so that its other members survive. A missing group, or a
    // value that is not an object, is replaced by a new object.
    if (auto it = doc.find(edit.key); it != doc.end() && it->is_object()) group = *it;
    for (const auto& change : edit.members) {
      // A present value is stored even if it is JSON null; a missing one removes the member.
      if (change.value) {
        group[change.member] = *change.value;
      } else {
        group.erase(change.member);
      }
    }
    // Adds the partner member with a neutral value when the file has none. Saving the mode
    // "sequential" into a file without the group writes a maxConcurrency of 0, which
    // effectiveToolExecutionSettings reads as 10; an empty mode reads as parallel.
    if (!edit.keepBoth.first.empty() && !group.contains(edit.keepBoth.first)) {
      group[edit.keepBoth.first] = "";
    }
    if (!edit.keepBoth.second.empty() && !group.contains(edit.keepBoth.second)) {
      group[edit.keepBoth.second] = 0;
    }
    doc[edit.key] = std::move(group);
    return Ok();
  });
  // The running settings are untouched when the write fails, and the error appears in the dialog.
  if (!written) {
    auth.Error = textf("settings.save_failed", written.error().message());
    host_.scheduleRender();
    return written;
  }
  auto reloaded = reloadSettings();
  // Here the file already holds the new value while the session goes on with the old record, hence
  // a message different from that of a failed write.
  if (!reloaded) {
    auth.Error = textf("settings.reload_failed", reloaded.error().message());
    host_.scheduleRender();
    return Fail(reloaded.error());
  }
  cfg::Settings& loaded = reloaded->settings;
  // The providers are moved out while the row copy is made and moved back afterwards, so the large
  // catalogue is not duplicated.
  cfg::ProviderMap providers = std::move(loaded.providers);
  rowSettings_ = loaded;
  loaded.providers = std::move(providers);
  auto next = std::make_shared<const cfg::Settings>(std::move(loaded));
  // Both places must receive the same pointer, because cloneSettingsForRow recognises its copy by
  // that identity.
  rowSettingsFor_ = next;
  host_.replaceRunningSettings(next);
  // Follows the swap, so the session is brought up to date once the new record is installed. The
  // label decides which parts are touched.
  applyRuntimeSettingsAfterSave(label, *next);
  auth.Error.clear();
  host_.addCommandOutput(false, textf("settings.saved", label));
  return Ok();
}

// Passes a saved change on to the parts of the session that hold settings of their own. Matching
// is by key, so a renamed field must be renamed here too, or its change waits for another trigger.
void AuthDialog::applyRuntimeSettingsAfterSave(const std::string& label,
                                               const cfg::Settings& reloaded) {
  // Retry settings are applied directly to the provider object in use; without a current provider
  // there is nothing to configure.
  if (label.starts_with("retry.")) {
    if (auto provider = host_.currentProvider()) {
      provider::factory::ConfigureRetry(*provider, reloaded);
    }
  }
  host_.syncAgentManagerRuntime();
  // A blank default mode leaves the session in its present mode.
  if (label == "defaultMode" && !TrimSpace(reloaded.defaultMode).empty()) {
    host_.setSessionMode(reloaded.defaultMode);
  }
  // Unset counts as off, in line with the default of this field in the table.
  if (label == "enableArtifact") host_.setArtifactEnabled(reloaded.enableArtifact.value_or(false));
  if (label.starts_with("statusLine.")) host_.statusLineSettingsChanged();
  // For these fields the user gets a note in the output besides the common steps.
  if (label.starts_with("sandbox.") || label == "sessionDir" || label == "skillsDir" ||
      label == "shellPath" || label == "shellCommandPrefix") {
    host_.addCommandOutput(false, text("settings.runtime_reload_note"));
  }
  // Runs after the specific updates, for whichever field was saved. A failure is reported in the
  // output but does not undo or fail the save, which has already reached the file.
  if (Status rebuilt = host_.rebuildAgentWithCurrentConfig("settings changed"); !rebuilt) {
    host_.addCommandOutput(true, "Failed to rebuild agent: " + rebuilt.error().message());
  }
  host_.scheduleRender();
}

}  // namespace quarn::tui::configdlg
