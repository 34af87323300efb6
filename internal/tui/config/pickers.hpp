// The small modal dialogs of the terminal UI beside the provider dialog: the model picker of
// the running provider, the default-model dialog that stores a provider and model pair in one
// settings layer, and the dialog over the extra environment variables of `env.json`.
//
// Each is a state record plus a key handler and a renderer; all run on the UI's update loop
// and reach the running session only through the AuthHost.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/tui/config/dialog.hpp"

namespace quarn::tui::configdlg {

struct modelDialogState {
  bool Open = false;
  std::string Search;
  int Cursor = 0;
  std::vector<std::string> Filtered;
  std::string Current;
};

/// The window [start, end) of at most 10 rows around `cursor` in a list of `count`.
std::pair<int, int> pickerWindow(int count, int cursor);
/// `ids` whose lower-case form holds the trimmed, lower-cased `search`; all of them for an
/// empty search.
std::vector<std::string> filterPickerIDs(const std::vector<std::string>& ids,
                                         std::string_view search);

class ModelPicker {
 public:
  explicit ModelPicker(AuthHost& host);
  bool isOpen() const { return modelDialog.Open; }
  void openModelDialog();
  /// Not handled only while closed.
  std::pair<bool, term::Cmd> handleModelKey(const term::Key& key);
  std::string renderModelDialog() const;
  void filterModelOptions();
  void moveModelCursor(int step);
  void confirmModelDialog();
  void closeModelDialog();

  modelDialogState modelDialog;
  components::editor::Model modelInput;

 private:
  std::vector<std::string> providerModelIDs() const;
  AuthHost& host_;
};

enum defaultModelView : int { defaultModelViewProviders = 0, defaultModelViewModels = 1 };

struct defaultModelDialogState {
  bool Open = false;
  std::string Scope;
  defaultModelView View = defaultModelViewProviders;
  std::string ProviderID;
  std::string Search;
  int Cursor = 0;
  std::vector<std::string> Filtered;
  std::string Error;
};

class DefaultModelDialog {
 public:
  explicit DefaultModelDialog(AuthHost& host);
  bool isOpen() const { return defaultModelDialog.Open; }
  void openDefaultModelDialog(const std::string& scope);
  std::pair<bool, term::Cmd> handleDefaultModelKey(const term::Key& key);
  std::string renderDefaultModelDialog() const;
  std::vector<std::string> defaultModelModelIDs(const std::string& provider_id) const;
  void filterDefaultModelOptions();
  void moveDefaultModelCursor(int step);
  void confirmDefaultModelDialog();
  void saveDefaultModel(const std::string& scope, const std::string& provider_id,
                        const std::string& model_id);
  void closeDefaultModelDialog();

  defaultModelDialogState defaultModelDialog;
  components::editor::Model modelInput;

 private:
  std::vector<std::string> currentList() const;
  void showProviderList();
  AuthHost& host_;
};

struct envDialogState {
  bool Open = false;
  int Cursor = 0;
  std::string Editing;
  std::string InputMode;  // "", "key" or "value"
  std::map<std::string, std::string, std::less<>> Vars;
  std::string Error;
};

/// True when a variable of that name holds a credential: its value is shown masked.
bool isSensitiveEnvName(std::string_view name);

class EnvDialog {
 public:
  explicit EnvDialog(AuthHost& host);
  bool isOpen() const { return envDialog.Open; }
  void openEnvDialog();
  std::pair<bool, term::Cmd> handleEnvKey(const term::Key& key);
  std::string renderEnvDialog() const;
  void closeEnvDialog();
  std::vector<std::string> envKeys() const;
  void startEnvInput(const std::string& mode, const std::string& name, const std::string& initial);
  void moveEnvCursor(int step);

  envDialogState envDialog;
  components::editor::Model envInput;

 private:
  AuthHost& host_;
};

}  // namespace quarn::tui::configdlg
