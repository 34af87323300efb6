// A UI for tests of the commands: it keeps the transcript lines, the resets and the run state
// the commands reach, and answers everything else as a UI with nothing open. A test derives
// from it for the parts its commands use; `HostT` is Host or an interface that widens it.
#pragma once

#include <string>
#include <vector>

#include "internal/tui/commands/host.hpp"

namespace quarn::tui::commands {

template <class HostT = Host>
class InertHost : public HostT {
 public:
  struct Output {
    bool error;
    std::string text;
  };

  const i18n::Translator& translator() const override { return tr; }
  void addCommandOutput(bool is_error, const std::string& text) override {
    outputs.push_back({is_error, text});
  }
  bool isThinking() const override { return thinking; }
  bool manualCompactionActive() const override { return false; }
  bool hasAgent() const override { return false; }
  const std::string& mode() const override { return currentMode; }
  void setMode(const std::string& m) override { currentMode = m; }
  void resetAgent(const std::string& reason) override { resets.push_back(reason); }
  void abortAndResetAgent(const std::string& reason) override { resets.push_back(reason); }
  void setPendingAbortReason(const std::string&) override {}
  void clearQueuedInput() override {}
  void clearThinking() override {}
  void finishRequestTimer() override {}
  bool switchModel(const std::string&) override { return false; }
  std::string modelName() const override { return ""; }
  std::string modelID() const override { return ""; }
  std::vector<std::string> modelIDs() const override { return {}; }
  void openModelDialog() override {}
  void openDefaultModelDialog(const std::string&) override {}
  void openSkillMgr() override {}
  void openAuthDialog() override {}
  void clearConversation() override {}
  term::Cmd startManualCompaction() override { return nullptr; }
  term::Cmd submitAgentPrompt(const std::string&) override { return nullptr; }
  void finalizeForQuit() override {}
  void stopPrintLoop() override {}
  void requestReload() override {}
  std::string currentCwd() const override { return cwd; }
  void setRuleContent(const std::string&) override {}
  activeSkillState& skills() override { return skillState; }
  std::string settingsTUILang() const override { return "en"; }
  std::string tuiLangOffset() const override { return ""; }
  std::string tuiLangScope() const override { return "global"; }
  i18n::Zone zone() const override { return i18n::Zone::Fixed(0); }
  std::string processCwd() const override { return cwd; }
  void applyTUILanguage(const std::string&, const std::string&, const std::string&,
                        const std::string&, const std::string&) override {}

  i18n::Translator tr{"en"};
  std::vector<Output> outputs;
  std::vector<std::string> resets;
  bool thinking = false;
  std::string currentMode = "agent", cwd = ".";
  activeSkillState skillState;
};

}  // namespace quarn::tui::commands
