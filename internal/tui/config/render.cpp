// Drawing the dialog: the box, titles and prompts, the five-row option window with its
// gutter, the provider list's order and search, and the folded preview of the review.
#include <algorithm>

#include "internal/config/settings_json.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/tui/config/dialog.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/tui/term/style.hpp"
#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::configdlg {

namespace {

// Builds the text of the dialog from the state held in auth: a title, then an input, a review or
// an option list, then the error, all inside one bordered box. renderAuthDialog is the entry point
// and rebuilds the whole string from the current state on each call. Option rows pass through a
// five-row window that follows the cursor. The review preview travels in two steps:
// previewBuildFoldedJSON encodes the settings and marks foldable keys, and renderFoldedPreview
// later recognises those marks and collapses or expands their blocks. The provider ordering and
// search helpers work on plain lists of ids and hold no state.
struct dialogStyles {
  term::Style hint = term::Style().Foreground(240);
  term::Style error = term::Style().Foreground(196).Bold();
  term::Style selected = term::Style().Foreground(86).Bold();
  term::Style box =
      term::Style().BorderStyle(term::RoundedBorder()).BorderForeground(63).Padding(1, 2);
};

// The function-local static is built on first use and lives until the program ends, so callers may
// keep the reference.
const dialogStyles& dstyles() {
  static const dialogStyles s;
  return s;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

// Strips newlines from the end and nothing else, so "a \n\n" becomes "a " with its blank kept.
std::string trimTrailingNewlines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return std::string(text);
}

// Returns at least one element: empty text gives one empty line, and "a\n" gives "a" and "". The
// callers trim trailing newlines first so that no blank row appears at the end.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Keeps the first 18 lines and adds one translated line with the number dropped. With 20 lines the
// result has 19 entries, the last one reporting 2 hidden; 18 lines or fewer come back unchanged.
std::vector<std::string> capPreviewLines(std::vector<std::string> lines, std::string_view lang) {
  constexpr std::size_t kShown = 18;
  if (lines.size() <= kShown) return lines;
  // Must be computed before the resize, which loses the original length.
  const std::size_t hidden = lines.size() - kShown;
  lines.resize(kShown);
  lines.push_back(i18n::Translator(std::string(lang))
                      .Text("auth.more_lines_hidden", static_cast<int64_t>(hidden)));
  return lines;
}

}  // namespace

// Leaves four columns of the terminal free within the limits 50 and 100: a terminal of 80 gives
// 76, one of 200 gives 100.
int authDialogWidth(int terminal_width) { return std::clamp(terminal_width - 4, 50, 100); }

// Returns an empty string while the dialog is closed. An active text input takes precedence over
// the view's own content, so a view with both a list and an input shows the input alone. Values
// that can carry user or provider text are sanitized before styling, because sanitizing afterwards
// would act on the style's own escape sequences too.
std::string AuthDialog::renderAuthDialog() const {
  if (!auth.Open) return "";
  const dialogStyles& st = dstyles();
  const int width = authDialogWidth(host_.terminalWidth());
  std::vector<std::string> lines = {renderutil::Sanitize(authTitle(auth.View)), ""};
  if (authInputActive()) {
    lines.push_back(renderutil::Sanitize(authInputPrompt(auth.View)));
    lines.push_back(authInput.View());
    lines.push_back("");
    lines.push_back(st.hint.Render(text("auth.enter_submit")));
  } else if (auth.View == authViewReview) {
    for (auto& line : renderAuthPreviewLines()) lines.push_back(std::move(line));
    lines.push_back("");
    lines.push_back(renderAuthOptions());
    lines.push_back(st.hint.Render(text("auth.enter_save")));
  } else {
    const bool searchable =
        auth.View == authViewExistingProviders || auth.View == authViewOnlineModels;
    if (searchable) {
      const std::string& search =
          auth.View == authViewExistingProviders ? auth.Search : auth.OnlineSearch;
      // An empty search shows the placeholder text in the place of the query.
      lines.push_back(st.hint.Render(
          textf("auth.search.label",
                renderutil::Sanitize(search.empty() ? text("auth.search") : search))));
      lines.push_back("");
    }
    // The no-match line needs a query that is not blank, so an empty model list without a search
    // does not claim that a search failed.
    if (auth.View == authViewOnlineModels && !TrimSpace(auth.OnlineSearch).empty() &&
        filterOnlineModels(auth.OnlineModels, auth.OnlineSearch).empty()) {
      lines.push_back(st.hint.Render(text("auth.no_models_match")));
    }
    lines.push_back(renderAuthOptions());
    lines.push_back("");
    lines.push_back(st.hint.Render(
        text(auth.View == authViewOnlineModels ? "auth.online_models.hint" : "auth.enter_select")));
    if (auth.OnlineLoading) {
      lines.push_back("");
      lines.push_back(st.hint.Render(text("auth.online_models.loading")));
    }
  }
  // The error comes last whatever the view, which keeps it visible under an input, a review or a
  // list alike.
  if (!auth.Error.empty()) {
    lines.push_back("");
    lines.push_back(st.error.Render(renderutil::Sanitize(auth.Error)));
  }
  return st.box.Width(width).Render(joinLines(lines));
}

// Views without a case of their own fall back to the general setup title. Provider and model ids
// are inserted raw here; renderAuthDialog sanitizes the finished title.
std::string AuthDialog::authTitle(authView view) const {
  switch (view) {
    case authViewRoot:
      return text("auth.title.connect_provider");
    case authViewExistingProviders:
      return text(auth.Mode == "settings" ? "auth.title.settings_providers"
                                          : "auth.title.existing_provider");
    case authViewCustomProviderID:
      return text("auth.title.custom_provider_id");
    case authViewSetupDefault:
      return text("auth.title.setup_default");
    case authViewReview:
      return text("auth.title.setup_review");
    case authViewSetupEdit:
      return text("auth.title.setup_edit");
    case authViewProviderGroups:
      return textf("auth.title.provider_settings", auth.ProviderID);
    case authViewProviderCredentials:
      return text("auth.title.provider_credentials");
    case authViewProviderProtocol:
      return text("auth.title.provider_protocol");
    case authViewProviderNetwork:
      return text("auth.title.provider_network");
    case authViewProviderAdvanced:
      return text("auth.title.provider_advanced");
    case authViewProviderHeaders:
      return text("auth.title.provider_headers");
    case authViewProviderResponses:
      return text("auth.title.provider_responses");
    case authViewModelList:
      return text("auth.title.provider_models");
    case authViewModelGroups:
      return textf("auth.title.model_parameters", auth.CurrentModelID);
    case authViewModelBasics:
      return text("auth.title.model_basics");
    case authViewModelCapabilities:
      return text("auth.title.model_capabilities");
    case authViewModelSampling:
      return text("auth.title.model_sampling");
    case authViewModelCost:
      return text("auth.title.model_cost");
    case authViewModelCompat:
      return text("auth.title.model_compatibility");
    case authViewAddModelID:
      return text("auth.title.add_model_id");
    case authViewAddModelName:
      return text("auth.title.add_model_name");
    case authViewOnlineModels:
      return text("auth.title.online_models");
    case authViewSettingsDetail:
      return textf("auth.title.settings_provider", auth.ProviderID);
    case authViewSettingsRoot:
      return text("settings.title");
    case authViewSettingsDefaults:
      return text("auth.title.settings_defaults");
    case authViewSettingsBehavior:
      return text("auth.title.settings_behavior");
    case authViewSettingsWebSearch:
      return text("auth.title.settings_web_search");
    case authViewSettingsContextFiles:
      return text("auth.title.settings_context_files");
    case authViewSettingsStatusLine:
      return text("auth.title.settings_status_line");
    case authViewSettingsCompaction:
      return text("auth.title.settings_compaction");
    case authViewSettingsSandbox:
      return text("auth.title.settings_sandbox");
    case authViewSettingsPaths:
      return text("auth.title.settings_paths");
    case authViewSettingsRetry:
      return text("auth.title.settings_retry");
    case authViewSettingsApproval:
      return text("auth.title.settings_approval");
    default:
      return text("auth.title.setup");
  }
}

// Views that edit several fields hand over to a prompt method of their own, since the view alone
// does not say which field is being edited.
std::string AuthDialog::authInputPrompt(authView view) const {
  switch (view) {
    case authViewCustomProviderID:
      return text("auth.prompt.provider_id");
    case authViewProviderCredentials:
    case authViewProviderProtocol:
    case authViewProviderNetwork:
    case authViewProviderAdvanced:
    case authViewProviderResponses:
      return authProviderInputPrompt();
    case authViewProviderHeaders:
      // Headers are entered in two steps, told apart by ParamField: first the name, then the
      // value, whose prompt repeats the name held in ParamFieldKey.
      if (auth.ParamField == "headerKey") return text("auth.prompt.header_name");
      return textf("auth.prompt.header_value", auth.ParamFieldKey);
    case authViewModelBasics:
    case authViewModelCapabilities:
    case authViewModelSampling:
    case authViewModelCost:
    case authViewModelCompat:
      return authModelInputPrompt();
    case authViewAddModelID:
      return text("auth.prompt.model_id");
    case authViewAddModelName:
      return textf("auth.prompt.model_name", auth.CurrentModelID);
    default:
      // This relies on the order of the enum: a settings group view must be declared after
      // authViewSettingsRoot, or it gets the generic prompt instead of its field's prompt.
      if (view > authViewSettingsRoot) return authSettingsInputPrompt();
      return text("auth.prompt.input");
  }
}

// Returns the half-open range of rows to draw, with the cursor in the middle where possible. For
// 10 options, cursor 6 gives 4 to 9, cursor 0 gives 0 to 5 and cursor 9 gives 5 to 10.
std::pair<int, int> authVisibleRange(int count, int cursor) {
  constexpr int kRows = 5;
  if (count <= kRows) return {0, count};
  int start = cursor - 2;
  if (start < 0) start = 0;
  // Near the end the window stops sliding, so it stays five rows tall instead of running past the
  // list. Since count is above five here, start cannot become negative.
  if (start + kRows > count) start = count - kRows;
  return {start, start + kRows};
}

// Gives the gutter mark for one row: an arrow on the first or last drawn row when more options lie
// beyond it, and a bar otherwise. Lists that fit the window get no gutter, so the limit of 6 here
// has to stay in step with the five rows of authVisibleRange.
std::string authScrollMarker(int index, int count, int start, int end) {
  if (count < 6) return "";
  const term::Style& hint = dstyles().hint;
  if (index == start && start > 0) return hint.Render("  ↑");
  if (index == end - 1 && end < count) return hint.Render("  ↓");
  return hint.Render("  │");
}

std::string AuthDialog::renderAuthOptions() const {
  const std::vector<authOption> options = authOptions();
  if (options.empty()) return "";
  const dialogStyles& st = dstyles();
  const int count = static_cast<int>(options.size());
  auto [start, end] = authVisibleRange(count, auth.Cursor);
  std::vector<std::string> lines;
  for (int i = start; i < end; ++i) {
    const authOption& opt = options[i];
    const std::string title = renderutil::Sanitize(opt.Title);
    std::string row = i == auth.Cursor ? st.selected.Render("› " + title) : "  " + title;
    row += authScrollMarker(i, count, start, end);
    lines.push_back(std::move(row));
    if (!opt.Description.empty()) {
      lines.push_back("  " + st.hint.Render(renderutil::Sanitize(opt.Description)));
    }
    // The blank line separates options and is left out after the last one drawn.
    if (i + 1 < end) lines.push_back("");
  }
  if (count > 5) {
    lines.push_back("");
    // The range is shown counting from one. The start is raised by one, while end is exclusive and
    // so already equals the number of the last row: 4 to 9 reads as 5 to 9.
    lines.push_back(st.hint.Render(textf("auth.showing_range", static_cast<int64_t>(start + 1),
                                         static_cast<int64_t>(end), static_cast<int64_t>(count))));
  }
  return joinLines(lines);
}

std::vector<std::string> AuthDialog::renderAuthPreviewLines() const {
  if (auth.Preview.empty()) return {};
  const std::string lang = host_.translator().Language();
  std::vector<std::string> lines;
  // The marker in the text decides the path, so a preview without foldable keys is drawn as plain
  // lines. The folded form arrives as one string with embedded newlines and takes a single entry
  // in lines.
  if (auth.Preview.find(kFoldMarker) != std::string::npos) {
    lines.push_back(renderFoldedPreview(auth.Preview, auth.PreviewExpand.CostExpand,
                                        auth.PreviewExpand.CompatExpand, lang));
  } else {
    lines = renderAuthPreview(auth.Preview, lang);
  }
  for (auto& line : lines) line = renderutil::Sanitize(line);
  return lines;
}

std::vector<std::string> renderAuthPreview(std::string_view preview, std::string_view language) {
  const std::string text = trimTrailingNewlines(preview);
  // Without this check splitLines would turn an empty preview into one blank row.
  if (text.empty()) return {};
  return capPreviewLines(splitLines(text), language);
}

// Walks the marked JSON line by line. A line that opens a marked cost or compat block is replaced
// by a single fold line, or copied with its whole block when that key is expanded; the rest is
// copied as it is. The line cap applies after folding, so collapsed blocks leave room for more of
// the record.
std::string renderFoldedPreview(std::string_view preview, bool cost_expand, bool compat_expand,
                                std::string_view language) {
  const std::vector<std::string> in = splitLines(trimTrailingNewlines(preview));
  const std::string prefix = "\"" + std::string(kFoldMarker);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::string trimmed(TrimSpace(in[i]));
    if (trimmed.size() < 9 || !trimmed.starts_with(prefix)) {
      out.push_back(in[i]);
      continue;
    }
    const std::string rest = trimmed.substr(prefix.size());
    const std::string key = rest.substr(0, rest.find('"'));
    if (key != "cost" && key != "compat") {
      out.push_back(in[i]);
      continue;
    }
    const bool expand = key == "cost" ? cost_expand : compat_expand;
    // The block runs to the first line, from its key on, that holds nothing but a closing brace
    // with or without a comma. This depends on the indented encoding, which puts that brace on its
    // own line.
    std::size_t close = i;
    // An empty object sits on its key's line: the block ends there.
    const bool one_line = trimmed.ends_with("{}") || trimmed.ends_with("{},");
    while (!one_line && close < in.size()) {
      const std::string_view t = TrimSpace(in[close]);
      if (t == "}" || t == "},") break;
      ++close;
    }
    // Without a closing line the scan ends one past the last line; stepping back keeps the copy
    // below inside the vector.
    if (close >= in.size()) close = in.size() - 1;
    if (expand) {
      for (std::size_t k = i; k <= close; ++k) out.push_back(in[k]);
    } else {
      out.push_back(Sprintf("  ▶ %s: { … }", key));
    }
    // Continues after the block: the loop's increment moves from the closing line to the next one.
    i = close;
  }
  return joinLines(capPreviewLines(std::move(out), language));
}

// Rewrites each occurrence of the quoted key followed by a colon so that the fold marker stands
// between the opening quote and the key. The match includes both quotes and the colon, so a longer
// key that merely contains the word stays untouched.
std::string replaceKeyWithFold(std::string_view text, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":";
  const std::string marked = "\"" + std::string(kFoldMarker) + std::string(key) + "\": ";
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(needle, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out += marked;
    start = at + needle.size();
    // The encoder's own blank after the colon gives way to the marked form's.
    if (start < text.size() && text[start] == ' ') ++start;
  }
  out.append(text.substr(start));
  return out;
}

// The order of the two passes does not matter, because the marked form of one key does not match
// the search text of the other.
std::string insertFoldMarkers(std::string_view text) {
  return replaceKeyWithFold(replaceKeyWithFold(text, "cost"), "compat");
}

// Encodes the default provider and model plus a single provider entry. An id without a
// configuration yields the JSON of a default-constructed entry.
std::string previewBuildFoldedJSON(const cfg::Settings& settings, std::string_view provider_id,
                                   bool mask) {
  ordered_json record = ordered_json::object();
  if (!settings.defaultProvider.empty()) record["defaultProvider"] = settings.defaultProvider;
  if (!settings.defaultModel.empty()) record["defaultModel"] = settings.defaultModel;
  cfg::ProviderConfig entry;
  if (const cfg::ProviderConfig* held = settings.GetProviderConfig(provider_id)) entry = *held;
  // Masking edits the local copy in entry, so the key and header values in settings stay as they
  // are.
  if (mask) {
    entry.apiKey = maskAuthSecret(entry.apiKey);
    for (auto& [name, value] : entry.headers) value = maskHeaderValue(name, value);
  }
  ordered_json providers = ordered_json::object();
  providers[std::string(provider_id)] = cfg::ProviderConfigToJSON(entry);
  record["providers"] = std::move(providers);
  std::string encoded;
  try {
    encoded = WriteJSON(record, kIndentedJSON);
  } catch (const std::exception&) {
    // A failed encoding gives an empty string in place of an exception leaving the drawing code.
    return "";
  }
  return insertFoldMarkers(encoded);
}

// A null record gives an empty list. The order comes from the factory's sort, not from the map.
std::vector<std::string> sortedAuthProviderIDs(const cfg::Settings* settings) {
  std::vector<std::string> ids;
  if (settings == nullptr) return ids;
  for (const auto& [id, entry] : settings->providers) ids.push_back(id);
  provider::factory::SortProviderIDs(ids);
  return ids;
}

// A blank query returns the ids in the order they came in. Otherwise matches are found without
// regard to ASCII case and sorted by how well they match, then by the factory's priority, then by
// id.
std::vector<std::string> filterAuthProviderIDs(const std::vector<std::string>& ids,
                                               std::string_view search) {
  const std::string query = ToLowerASCII(TrimSpace(search));
  if (query.empty()) return ids;
  struct ranked {
    int rank;
    int priority;
    std::string id;
  };
  std::vector<ranked> kept;
  for (const std::string& id : ids) {
    const std::string lower = ToLowerASCII(id);
    const std::size_t at = lower.find(query);
    if (at == std::string::npos) continue;
    // Lower ranks come first. For the query "open", the id "open" ranks 0, "openai" 1 because it
    // starts with the query, and "my-openai" 2.
    const int rank = lower == query ? 0 : (at == 0 ? 1 : 2);
    kept.push_back({rank, provider::factory::ProviderSortPriority(id), id});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const ranked& a, const ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.id < b.id;
  });
  std::vector<std::string> out;
  for (auto& k : kept) out.push_back(std::move(k.id));
  return out;
}

}  // namespace quarn::tui::configdlg
