// The model picker and the default-model dialog: filtered lists over the running provider's
// models, or over the configured providers and then their models.
#include "internal/tui/config/pickers.hpp"

#include <algorithm>

#include "internal/config/settings_files.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/tui/term/style.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::configdlg {

namespace {

// Two modal list dialogs share the helpers here: one switches the running model, the other stores
// a default provider and model in a settings layer. Opening builds a fresh state and takes focus
// from the main input; the key handler then either acts on the list or feeds the filter editor and
// rebuilds Filtered from its text. Cursor is an index into Filtered, so code that replaces
// Filtered must also clamp or reset Cursor. The default-model dialog confirms twice, provider
// first and model second, before it checks, saves and applies the pair.
constexpr int kPickerRows = 10;

const term::Style& pickerHighlight() {
  static const term::Style s = term::Style().Foreground(86).Bold();
  return s;
}
const term::Style& pickerMuted() {
  static const term::Style s = term::Style().Foreground(240);
  return s;
}
const term::Style& pickerError() {
  static const term::Style s = term::Style().Foreground(196).Bold();
  return s;
}

// Newlines go between the lines and not after the last one, so the box gets no extra blank row at
// the bottom.
std::string pickerBox(int terminal_width, const std::vector<std::string>& lines) {
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) body += '\n';
    body += lines[i];
  }
  return term::Style()
      .BorderStyle(term::RoundedBorder())
      .BorderForeground(63)
      .Padding(1, 2)
      .Width(authDialogWidth(terminal_width))
      .Render(body);
}

// The width follows the terminal but does not drop below 20 columns: a terminal of 80 gives 72,
// one of 24 gives 20 rather than 16. One line is enough because the text is only a filter.
components::editor::Model pickerEditor(int terminal_width, std::string_view placeholder) {
  return components::editor::Model::New(std::max(terminal_width - 8, 20))
      .SetMaxLines(1)
      .SetPlaceholder(placeholder)
      .SetPrompt("")
      .Focus();
}

// The rows of a list with its window, marks and "Showing" line.
void appendPickerRows(std::vector<std::string>& lines, const std::vector<std::string>& ids,
                      int cursor, const std::string& current) {
  // Signed on purpose: the window arithmetic subtracts from the cursor and may pass through
  // negative values before it is clamped.
  const int count = static_cast<int>(ids.size());
  auto [start, end] = pickerWindow(count, cursor);
  for (int i = start; i < end; ++i) {
    const std::string mark = ids[i] == current ? "* " : "  ";
    // Both branches put two columns before the mark, so the ids stay aligned as the highlight
    // moves from row to row.
    if (i == cursor) {
      lines.push_back(pickerHighlight().Render("› " + mark + ids[i]));
    } else {
      lines.push_back("  " + mark + ids[i]);
    }
  }
  // The position line appears only when rows are hidden. `start` is zero-based and `end` is
  // exclusive, so only `start` needs the +1: 25 ids with the cursor at 12 give the window [7, 17)
  // and the text "Showing 8-17 of 25".
  if (count > kPickerRows) {
    lines.emplace_back();
    lines.push_back(pickerMuted().Render(
        Sprintf("Showing %d-%d of %d", int64_t{start + 1}, int64_t{end}, int64_t{count})));
  }
}

// Handles only the upper bound, for a list that shrank under the cursor: cursor 7 with 3 rows left
// becomes 2, and an empty list gives 0. Negative values pass through unchanged.
int clampPickerCursor(int cursor, int count) {
  if (cursor >= count) return count > 0 ? count - 1 : 0;
  return cursor;
}

// Stepping past either end jumps to the opposite end, which suits the single steps the key
// handlers use. The count must be above zero, as an empty list would give -1 when moving up; both
// callers return early in that case.
int wrapPickerCursor(int cursor, int step, int count) {
  cursor += step;
  if (cursor < 0) return count - 1;
  if (cursor >= count) return 0;
  return cursor;
}

}  // namespace

std::pair<int, int> pickerWindow(int count, int cursor) {
  if (count <= kPickerRows) return {0, count};
  // Keeps the cursor near the middle, with the window held inside the list. With 25 rows, cursor 2
  // gives [0, 10), cursor 12 gives [7, 17) and cursor 24 gives [15, 25). The early return above
  // guarantees that the upper clamp bound is positive.
  int start = std::clamp(cursor - kPickerRows / 2, 0, count - kPickerRows);
  return {start, start + kPickerRows};
}

std::vector<std::string> filterPickerIDs(const std::vector<std::string>& ids,
                                         std::string_view search) {
  const std::string query = ToLowerASCII(TrimSpace(search));
  // A search of blanks alone also ends up here and leaves the list unfiltered.
  if (query.empty()) return ids;
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    // Only the comparison is lower-cased. The id is returned in its own spelling because
    // confirming looks it up by that exact string.
    if (ToLowerASCII(id).find(query) != std::string::npos) out.push_back(id);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Model picker

ModelPicker::ModelPicker(AuthHost& host)
    : modelInput(components::editor::Model::New(20)), host_(host) {}

// Without a running provider the list is empty, which the dialog shows as no match rather than as
// an error.
std::vector<std::string> ModelPicker::providerModelIDs() const {
  std::vector<std::string> ids;
  if (auto provider = host_.currentProvider()) {
    for (const auto& model : provider->Models()) {
      if (model) ids.push_back(model->ID);
    }
  }
  return ids;
}

void ModelPicker::openModelDialog() {
  // Replacing the whole record drops the search, cursor and list of the previous use. Current is
  // read once here, so the mark shows the model that was active when the dialog opened.
  modelDialog = modelDialogState{};
  modelDialog.Open = true;
  modelDialog.Filtered = providerModelIDs();
  if (auto model = host_.currentModel()) modelDialog.Current = model->ID;
  modelInput = pickerEditor(host_.terminalWidth(), "filter models...");
  host_.setMainInputFocus(false);
  host_.scheduleRender();
}

void ModelPicker::closeModelDialog() {
  modelDialog = modelDialogState{};
  modelInput = modelInput.Reset();
  host_.setMainInputFocus(true);
  host_.scheduleRender();
}

void ModelPicker::filterModelOptions() {
  // Filters the provider's full list again instead of narrowing Filtered, so that deleting
  // characters from the search brings rows back.
  modelDialog.Filtered = filterPickerIDs(providerModelIDs(), modelDialog.Search);
  modelDialog.Cursor =
      clampPickerCursor(modelDialog.Cursor, static_cast<int>(modelDialog.Filtered.size()));
}

void ModelPicker::moveModelCursor(int step) {
  const int count = static_cast<int>(modelDialog.Filtered.size());
  if (count == 0) return;
  modelDialog.Cursor = wrapPickerCursor(modelDialog.Cursor, step, count);
  host_.scheduleRender();
}

void ModelPicker::confirmModelDialog() {
  if (modelDialog.Filtered.empty()) return;
  // Clamped again because the cursor is a public field and is about to index the vector; the empty
  // check above keeps the upper bound at 0 or more.
  const int cursor =
      std::clamp(modelDialog.Cursor, 0, static_cast<int>(modelDialog.Filtered.size()) - 1);
  auto provider = host_.currentProvider();
  if (!provider) return;
  provider::ModelPtr model = provider->GetModel(modelDialog.Filtered[cursor]);
  if (!model) return;
  // The name and id are copied before the pointer is moved into the host, since `model` must not
  // be dereferenced afterwards.
  const std::string name = model->Name;
  const std::string id = model->ID;
  host_.switchToModel(std::move(model));
  host_.addCommandOutput(false, Sprintf("✅ Model switched to: %s (%s)", name, id));
  closeModelDialog();
}

std::pair<bool, term::Cmd> ModelPicker::handleModelKey(const term::Key& key) {
  if (!modelDialog.Open) return {false, nullptr};
  using term::KeyType;
  switch (key.type) {
    case KeyType::kCtrlC:
    case KeyType::kEsc:
      closeModelDialog();
      return {true, nullptr};
    case KeyType::kEnter:
      // Alt+Enter is not a confirmation; it leaves the switch and reaches the editor like an
      // ordinary key.
      if (!key.alt) {
        confirmModelDialog();
        return {true, nullptr};
      }
      break;
    case KeyType::kDown:
      moveModelCursor(+1);
      return {true, nullptr};
    case KeyType::kUp:
      moveModelCursor(-1);
      return {true, nullptr};
    default:
      break;
  }
  // Whatever the switch did not consume is input for the filter. The search text is taken from the
  // editor after the update, and only then is the list rebuilt, so the rows match what the user
  // sees typed. The cursor keeps its index unless the list became too short.
  auto [input, cmd] = modelInput.Update(key);
  modelInput = input;
  modelDialog.Search = modelInput.Value();
  filterModelOptions();
  host_.scheduleRender();
  return {true, cmd};
}

std::string ModelPicker::renderModelDialog() const {
  if (!modelDialog.Open) return "";
  std::vector<std::string> lines = {"Switch Model", "", modelInput.View(), ""};
  if (modelDialog.Filtered.empty()) {
    lines.emplace_back("No models match.");
  } else {
    appendPickerRows(lines, modelDialog.Filtered, modelDialog.Cursor, modelDialog.Current);
  }
  lines.emplace_back();
  lines.emplace_back("Enter to switch, ↑↓ to navigate, Esc to close");
  return pickerBox(host_.terminalWidth(), lines);
}

// ---------------------------------------------------------------------------------------------
// Default model dialog

namespace {

// Any scope other than "global" means the project layer. The save function below tests the scope
// in the same way, so the file checked is in the layer that is written.
Result<cfg::Settings> loadDefaultModelSettings(const std::string& scope) {
  return scope == "global" ? cfg::LoadGlobalSettingsSparse() : cfg::LoadProjectSettingsSparse();
}

// Only the two default keys change in the layer's file: keys the record does not know, and
// every other key, keep their content.
Status saveDefaultModelSettings(const std::string& scope, const std::string& provider_id,
                                const std::string& model_id) {
  const cfg::SettingsPatch patch{{"defaultProvider", ordered_json(provider_id)},
                                 {"defaultModel", ordered_json(model_id)}};
  return scope == "global" ? cfg::SaveGlobalSettingsPatch(patch)
                           : cfg::SaveProjectSettingsPatch(patch);
}

}  // namespace

DefaultModelDialog::DefaultModelDialog(AuthHost& host)
    : modelInput(components::editor::Model::New(20)), host_(host) {}

std::vector<std::string> DefaultModelDialog::defaultModelModelIDs(
    const std::string& provider_id) const {
  std::vector<std::string> ids;
  // Held in a local for the whole loop, because the call below receives only the raw pointer.
  auto settings = host_.runningSettings();
  for (const auto& model : provider::factory::ResolvedModels(settings.get(), provider_id)) {
    if (model && !model->ID.empty()) ids.push_back(model->ID);
  }
  return ids;
}

// Reads View and, for models, ProviderID; both must be set before the call, or the list belongs to
// the previous step.
std::vector<std::string> DefaultModelDialog::currentList() const {
  if (defaultModelDialog.View == defaultModelViewModels) {
    return defaultModelModelIDs(defaultModelDialog.ProviderID);
  }
  auto settings = host_.runningSettings();
  return sortedAuthProviderIDs(settings.get());
}

// Used both for opening and for going back from the models. View is set before currentList() reads
// it. It does not schedule a render, so callers do that themselves.
void DefaultModelDialog::showProviderList() {
  defaultModelDialog.View = defaultModelViewProviders;
  defaultModelDialog.Search.clear();
  defaultModelDialog.Cursor = 0;
  defaultModelDialog.Error.clear();
  defaultModelDialog.Filtered = currentList();
  modelInput = pickerEditor(host_.terminalWidth(), "filter providers...");
}

void DefaultModelDialog::openDefaultModelDialog(const std::string& scope) {
  defaultModelDialog = defaultModelDialogState{};
  defaultModelDialog.Open = true;
  defaultModelDialog.Scope = scope.empty() ? "global" : scope;
  showProviderList();
  host_.setMainInputFocus(false);
  host_.scheduleRender();
}

void DefaultModelDialog::closeDefaultModelDialog() {
  defaultModelDialog = defaultModelDialogState{};
  modelInput = modelInput.Reset();
  host_.setMainInputFocus(true);
  host_.scheduleRender();
}

void DefaultModelDialog::filterDefaultModelOptions() {
  defaultModelDialog.Filtered = filterPickerIDs(currentList(), defaultModelDialog.Search);
  defaultModelDialog.Cursor = clampPickerCursor(
      defaultModelDialog.Cursor, static_cast<int>(defaultModelDialog.Filtered.size()));
}

void DefaultModelDialog::moveDefaultModelCursor(int step) {
  const int count = static_cast<int>(defaultModelDialog.Filtered.size());
  if (count == 0) return;
  defaultModelDialog.Cursor = wrapPickerCursor(defaultModelDialog.Cursor, step, count);
  host_.scheduleRender();
}

void DefaultModelDialog::confirmDefaultModelDialog() {
  auto& d = defaultModelDialog;
  if (d.Filtered.empty()) return;
  // A copy, not a reference: the provider step replaces Filtered while the chosen id is still part
  // of the flow.
  const std::string chosen = d.Filtered[std::clamp(d.Cursor, 0, int(d.Filtered.size()) - 1)];
  // First confirmation: remember the provider and restart the same dialog on its models with an
  // empty search, the cursor at the top and a new editor. Nothing is saved until a model is
  // confirmed.
  if (d.View == defaultModelViewProviders) {
    d.ProviderID = chosen;
    d.View = defaultModelViewModels;
    d.Search.clear();
    d.Cursor = 0;
    d.Error.clear();
    d.Filtered = currentList();
    modelInput = pickerEditor(host_.terminalWidth(), "filter models...");
    host_.scheduleRender();
    return;
  }
  saveDefaultModel(d.Scope, d.ProviderID, chosen);
}

// Runs in a fixed order: read the layer, build the provider, write the file, apply to the session,
// close. Each failure returns before the next step with the dialog still open and the message in
// Error, so a pair that cannot be built is not written and a failed write does not change the
// session.
void DefaultModelDialog::saveDefaultModel(const std::string& scope_arg,
                                          const std::string& provider_arg,
                                          const std::string& model_arg) {
  // Copies: the arguments may be the dialog's own fields, which closing clears.
  const std::string scope = scope_arg;
  const std::string provider_id = provider_arg;
  const std::string model_id = model_arg;
  const i18n::Translator& tr = host_.translator();
  auto fail = [&](std::string message) {
    defaultModelDialog.Error = std::move(message);
    host_.scheduleRender();
  };
  // The layer must be readable: a patch over a file that does not parse would fail anyway,
  // and the user learns which file is at fault before anything is built.
  if (auto loaded = loadDefaultModelSettings(scope); !loaded) {
    fail(tr.Text("default_model.load_failed", scope, loaded.error().message()));
    return;
  }
  auto running = host_.runningSettings();
  // Works on a copy of the running settings, so the live record stays untouched if a later step
  // fails. Only the two default keys differ from what is running.
  auto next = std::make_shared<cfg::Settings>(running ? *running : cfg::DefaultSettings());
  next->defaultProvider = provider_id;
  next->defaultModel = model_id;
  auto created =
      provider::factory::CreateWithOptions(*next, provider_id, model_id, std::nullopt, false);
  if (!created) {
    fail(tr.Text("default_model.validation_failed", created.error().message()));
    return;
  }
  if (Status saved = saveDefaultModelSettings(scope, provider_id, model_id); !saved) {
    fail(tr.Text("default_model.save_failed", scope, saved.error().message()));
    return;
  }
  // The session takes over the provider object that was just built for validation, together with
  // the full settings copy; the file received only the two keys.
  host_.applySavedProvider(next, created->provider, provider_id,
                           std::make_shared<provider::Model>(created->model));
  closeDefaultModelDialog();
  host_.addCommandOutput(false, tr.Text("default_model.saved", scope, provider_id, model_id));
}

std::pair<bool, term::Cmd> DefaultModelDialog::handleDefaultModelKey(const term::Key& key) {
  if (!defaultModelDialog.Open) return {false, nullptr};
  using term::KeyType;
  switch (key.type) {
    case KeyType::kCtrlC:
      closeDefaultModelDialog();
      return {true, nullptr};
    case KeyType::kEsc:
      // Esc goes back one level: from the models to the provider list, and from there out of the
      // dialog. Ctrl+C closes it from either view.
      if (defaultModelDialog.View == defaultModelViewModels) {
        showProviderList();
        host_.scheduleRender();
      } else {
        closeDefaultModelDialog();
      }
      return {true, nullptr};
    case KeyType::kEnter:
      if (!key.alt) {
        confirmDefaultModelDialog();
        return {true, nullptr};
      }
      break;
    case KeyType::kDown:
      moveDefaultModelCursor(+1);
      return {true, nullptr};
    case KeyType::kUp:
      moveDefaultModelCursor(-1);
      return {true, nullptr};
    default:
      break;
  }
  auto [input, cmd] = modelInput.Update(key);
  modelInput = input;
  defaultModelDialog.Search = modelInput.Value();
  filterDefaultModelOptions();
  host_.scheduleRender();
  return {true, cmd};
}

std::string DefaultModelDialog::renderDefaultModelDialog() const {
  const auto& d = defaultModelDialog;
  if (!d.Open) return "";
  const i18n::Translator& tr = host_.translator();
  std::string title = tr.Text("default_model.title", d.Scope);
  if (d.View == defaultModelViewModels) title += " · " + d.ProviderID;
  std::vector<std::string> lines = {title, "", modelInput.View(), ""};
  if (d.Filtered.empty()) {
    lines.push_back(tr.Text("default_model.no_match"));
  } else {
    auto settings = host_.runningSettings();
    // The mark follows the running settings at render time and compares model or provider ids
    // depending on the view. Without settings it stays empty.
    std::string current;
    if (settings) {
      current =
          d.View == defaultModelViewModels ? settings->defaultModel : settings->defaultProvider;
    }
    appendPickerRows(lines, d.Filtered, d.Cursor, current);
  }
  if (!d.Error.empty()) {
    lines.emplace_back();
    lines.push_back(pickerError().Render(d.Error));
  }
  lines.emplace_back();
  lines.push_back(tr.Text("default_model.footer"));
  return pickerBox(host_.terminalWidth(), lines);
}

}  // namespace quarn::tui::configdlg
