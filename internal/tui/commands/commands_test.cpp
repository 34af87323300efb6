/*
 * Runs the slash commands against a fake host and checks what they print, open, reset and write.
 * Most tests build a dispatcher with the built-in commands, pass it a typed line, and then read
 * the host's recorded outputs and state. The suggestion lists, the help text and the skill
 * manager's keys and drawing are called directly instead. Tests that touch settings, rules or MCP
 * files work in a temporary directory, with QUARN_DIR or the working directory pointed into it
 * where the command depends on them. Both are process-wide, so guard objects put them back when
 * the scope ends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/contextfiles/rule_file.hpp"
#include "internal/tui/commands/dispatch.hpp"
#include "internal/tui/commands/handlers.hpp"
#include "internal/tui/commands/skillmgr.hpp"
#include "internal/tui/commands/suggestions.hpp"
#include "internal/tui/commands/table.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/sprintf.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::tui::commands {
namespace {

namespace fs = std::filesystem;

struct output {
  bool error;
  std::string text;
};

// Records what the commands ask of the UI; the UI's own behaviour is tested with the App.
class recordingHost : public Host {
 public:
  const i18n::Translator& translator() const override { return tr; }
  void addCommandOutput(bool is_error, const std::string& text) override {
    outputs.push_back({is_error, text});
  }
  bool isThinking() const override { return thinking; }
  bool manualCompactionActive() const override { return compacting; }
  bool hasAgent() const override { return agent; }
  const std::string& mode() const override { return currentMode; }
  void setMode(const std::string& m) override { currentMode = m; }
  // Besides recording the reason, a reset drops the agent, so hasAgent() is false for later
  // commands on the same host unless a test sets the flag again.
  void resetAgent(const std::string& reason) override {
    resets.push_back(reason);
    agent = false;
  }
  // The "abort:" prefix keeps this path apart from a plain reset in the shared list: a busy mode
  // change leaves "abort:mode changed", an idle one "mode changed".
  void abortAndResetAgent(const std::string& reason) override {
    resets.push_back("abort:" + reason);
    agent = false;
  }
  void setPendingAbortReason(const std::string& r) override { pendingAbort = r; }
  void clearQueuedInput() override { queueCleared = true; }
  void clearThinking() override { thinking = false; }
  void finishRequestTimer() override {}
  // Accepts "m2" alone, so "m9" takes the command's not-found path and leaves the current model as
  // it was.
  bool switchModel(const std::string& id) override {
    if (id != "m2") return false;
    model = id;
    return true;
  }
  std::string modelName() const override { return "Model " + model; }
  std::string modelID() const override { return model; }
  std::vector<std::string> modelIDs() const override { return {"m1", "m2"}; }
  void openModelDialog() override { opened.push_back("model"); }
  void openDefaultModelDialog(const std::string& scope) override {
    opened.push_back("defaultModel:" + scope);
  }
  void openSkillMgr() override { opened.push_back("skillmgr"); }
  void openAuthDialog() override { opened.push_back("auth"); }
  void clearConversation() override { opened.push_back("clear"); }
  term::Cmd startManualCompaction() override { return term::Quit(); }
  term::Cmd submitAgentPrompt(const std::string& prompt) override {
    prompts.push_back(prompt);
    return nullptr;
  }
  void finalizeForQuit() override {}
  void stopPrintLoop() override {}
  void requestReload() override { reload = true; }
  std::string currentCwd() const override { return cwd; }
  void setRuleContent(const std::string& content) override { rule = content; }
  activeSkillState& skills() override { return skillState; }
  std::string settingsTUILang() const override { return settingsLang; }
  std::string tuiLangOffset() const override { return "UTC+00:00"; }
  std::string tuiLangScope() const override { return scope; }
  // A fixed offset makes the outcome of the "auto" language depend on the test's zoneSeconds and
  // not on the machine's time zone.
  i18n::Zone zone() const override { return i18n::Zone::Fixed(zoneSeconds); }
  std::string processCwd() const override { return fs::current_path().string(); }
  // Replaces the translator as well as the stored values, so text the command produces after this
  // call comes out in the new language. The /tuilang test relies on that when it expects a Chinese
  // report.
  void applyTUILanguage(const std::string& s, const std::string& value, const std::string&,
                        const std::string& language, const std::string&) override {
    scope = s;
    settingsLang = value;
    tr = i18n::Translator(language);
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& o : outputs) out.push_back(o.text);
    return out;
  }

  // The default translator speaks English, which is why the expected texts are English until a
  // test applies another language.
  i18n::Translator tr;
  std::vector<output> outputs;
  std::vector<std::string> resets, opened, prompts;
  // An agent exists and nothing is running by default, so a test has to set the flag for the busy
  // or empty state it wants.
  bool thinking = false, compacting = false, agent = true, queueCleared = false, reload = false;
  std::string currentMode = "agent", pendingAbort, model = "m1", cwd = ".", rule;
  std::string settingsLang = "auto", scope = "global";
  int zoneSeconds = 0;
  activeSkillState skillState;
};

Dispatcher builtins() {
  Dispatcher d;
  registerBuiltinCommands(d);
  return d;
}

// Cuts at newlines and keeps empty lines, so the count is the number of newlines plus one:
// "a\n\nb" gives "a", "" and "b". On the last piece nl is npos, and the huge count passed to
// substr is clamped to the end of the text.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return lines;
    start = nl + 1;
  }
}

// The 47 lines are a heading at 0, the 33 commands at 1 to 33, a blank line at 34, the shortcut
// heading at 35 and the key rows at 36 to 46. Adding a command or a shortcut moves these numbers
// here.
TEST(CommandHelp, SameUsageInBothLanguagesAndColumnsLineUp) {
  const auto en = split(commandHelpText("en"));
  const auto zh = split(commandHelpText("zh"));
  ASSERT_EQ(en.size(), 47u);
  ASSERT_EQ(zh.size(), 47u);
  EXPECT_EQ(en[0], "Commands:");
  EXPECT_EQ(zh[0], "命令：");
  EXPECT_EQ(en[34], "");
  EXPECT_EQ(en[35], "Keyboard shortcuts:");
  // Two blanks and "/auth" take 7 cells and the padding 45, which puts the separator at column 52,
  // the width the loop below uses for command rows.
  EXPECT_EQ(en[1],
            "  /auth" + std::string(45, ' ') + " - Configure provider token, base URL and models");
  EXPECT_EQ(en[37], "  Alt+Enter/Ctrl+J   - Insert newline in input");
  for (std::size_t i = 1; i < 47; ++i) {
    if (i == 34 || i == 35) continue;
    // Command rows have an indent of 2 and a usage column of 50, key rows an indent of 2 and a
    // label column of 18. The text up to 52 or 20 must be the same in both languages, and " - "
    // must follow at that column.
    const std::size_t width = i < 34 ? 52 : 20;
    // The usage strings and key labels are the same in both languages.
    EXPECT_EQ(en[i].substr(0, width), zh[i].substr(0, width)) << i;
    // Help row i shows table entry i - 1, because row 0 is the heading. Key rows have no entry.
    // They read entry 0 just to keep the index valid, and the i < 34 test below keeps that usage
    // from being used.
    const std::string_view usage = slashCommands()[i < 34 ? i - 1 : 0].usage;
    if (i < 34 && usage.size() > 50) {
      // The one long usage pushes its separator out instead of being cut.
      EXPECT_EQ(en[i], "  " + std::string(usage) + " - " +
                           i18n::Translator("en").Text(slashCommands()[i - 1].descriptionKey));
    } else {
      EXPECT_EQ(en[i].substr(width, 3), " - ") << en[i];
    }
  }
}

TEST(CommandSuggestions, NamesFilterByTheWholeLine) {
  // Follows the popup's own path: build the items for the line, filter them by the query, and
  // return the labels that would be shown. The list is empty when the line asks for no suggestions
  // or when the model hides itself.
  auto popup = [](std::string_view input) {
    commandSuggestions s = commandSuggestionItemsForInputWithTranslator(input, "en");
    auto model = components::suggest::Model::New(80).SetItems(s.items).Update(s.query);
    std::vector<std::string> labels;
    if (!s.use || !model.Visible()) return labels;
    for (const auto& item : model.Filtered()) labels.push_back(item.Label);
    return labels;
  };
  // The same 33 commands that fill rows 1 to 33 of the help text.
  EXPECT_EQ(popup("/").size(), 33u);
  EXPECT_EQ(popup("/").front(), "/auth");
  // The order is that of the command table, not the alphabet: "/skillhub" comes before "/skill",
  // and "/settings" before both.
  EXPECT_EQ(popup("/s"),
            (std::vector<std::string>{"/settings", "/skillhub", "/skillmgr", "/skill", "/sessions",
                                      "/stats", "/statusline", "/systeminit"}));
  // Command names match without regard to case in the popup, although the dispatcher refuses
  // "/MODE".
  EXPECT_EQ(popup("/MO"), (std::vector<std::string>{"/mode", "/model"}));
  EXPECT_EQ(popup("/mode "),
            (std::vector<std::string>{"/mode plan", "/mode agent", "/mode yolo", "/mode os"}));
  EXPECT_EQ(popup("/mode p"), (std::vector<std::string>{"/mode plan"}));
  EXPECT_EQ(popup("/tuilang global "),
            (std::vector<std::string>{"/tuilang global auto", "/tuilang global zh",
                                      "/tuilang global en"}));
  // Unlike the name filter, the scope word must match exactly before the language values are
  // offered.
  EXPECT_TRUE(popup("/tuilang Global ").empty());
  EXPECT_TRUE(popup("/mode  ").empty()) << "two blanks: no candidate starts with the line";
  EXPECT_TRUE(popup("/cron ").empty());
  EXPECT_TRUE(popup("/mode\nplan").empty());
  EXPECT_TRUE(popup("mode").empty());
  // The chosen name keeps the blank that lets the argument follow.
  auto items = commandSuggestionItems("zh");
  EXPECT_EQ(items[3].Value, "/mode ");
  EXPECT_EQ(items[3].Description, "切换或查看执行模式（plan/agent/yolo/os）");
  EXPECT_EQ(items[31].Value, "/help");
}

// Checks which candidates belong to the argument position, before the popup filters them. That is
// why "/mode pl" still returns the four modes here, while the popup test narrows "/mode p" to
// "/mode plan".
TEST(CommandSuggestions, ArgumentPositions) {
  struct Case {
    std::string_view input;
    std::vector<std::string> want;
  };
  // The position follows from the words before the last separator. "/mode" without a blank already
  // offers its first argument, "/mode plan " is past the last one and offers nothing, and a tab
  // separates like a blank. The third word depends on the second: "/statusline on " has scopes to
  // offer, "/statusline status " has none.
  const Case cases[] = {
      {"/mode", {"/mode plan", "/mode agent", "/mode yolo", "/mode os"}},
      {"/mode pl", {"/mode plan", "/mode agent", "/mode yolo", "/mode os"}},
      {"/mode plan ", {}},
      {"/tuilang project ",
       {"/tuilang project auto", "/tuilang project zh", "/tuilang project en"}},
      {"/tuilang project z",
       {"/tuilang project auto", "/tuilang project zh", "/tuilang project en"}},
      {"/tuilang zh ", {}},
      {"/statusline on ", {"/statusline on project", "/statusline on global"}},
      {"/statusline status ", {}},
      {"/allowautoedit off\t", {"/allowautoedit off global"}},
      {"/defaultModel ", {"/defaultModel project", "/defaultModel global"}},
      {"/Mode ", {}},
      {"/env ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& item : commandArgumentSuggestionItems(c.input)) {
      // A candidate is the complete line, so what is shown and what gets inserted are the same
      // string.
      EXPECT_EQ(item.Label, item.Value);
      EXPECT_TRUE(item.Description.empty());
      got.push_back(item.Value);
    }
    EXPECT_EQ(got, c.want) << c.input;
  }
}

// Fixes how a line is matched: names and most arguments are compared with case, and a refused line
// leaves the mode alone and opens no dialog.
TEST(CommandDispatch, WordsAndNamesAreExact) {
  struct Case {
    std::string line;
    std::vector<std::string> outputs;  // error outputs are marked "!"
    std::string mode;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {"/MODE plan", {"!Unknown: /MODE"}, "agent", {}},
      {"/mod plan", {"!Unknown: /mod"}, "agent", {}},
      {"/mode PLAN", {"!Invalid mode"}, "agent", {}},
      {"/mode plan extra", {"Mode: PLAN"}, "plan", {}},
      {"/mode",
       {"Current mode: AGENT", "  Permissions: READ/WRITE/EDIT auto | BASH requires approval"},
       "agent",
       {}},
      {"/skill:", {}, "agent", {"skillmgr"}},
      {"/skill", {}, "agent", {"skillmgr"}},
      {"/skills", {}, "agent", {"skillmgr"}},
      {"/skill:review", {"!No skills manager available."}, "agent", {}},
      {"/defaultModel Global", {"!Usage: /defaultModel [project|global]"}, "agent", {}},
      {"/defaultModel global project", {"!Usage: /defaultModel [project|global]"}, "agent", {}},
      {"/defaultModel", {}, "agent", {"defaultModel:global"}},
      {"/defaultModel\u3000project", {}, "agent", {"defaultModel:project"}},
      {"/rule now", {"!Usage: /rule [force|--force]"}, "agent", {}},
      {"/tuilang project", {"!Usage: /tuilang [global|project] [auto|zh|en]"}, "agent", {}},
      {"/tuilang global fr", {"!Usage: /tuilang [global|project] [auto|zh|en]"}, "agent", {}},
      {"/tuilang a b c", {"!Usage: /tuilang [global|project] [auto|zh|en]"}, "agent", {}},
      {"/model m9", {"!Model \"m9\" not found — available: m1, m2"}, "agent", {}},
      {"/model m2 extra", {"✅ Model switched to: Model m2 (m2)"}, "agent", {}},
      {"/model", {}, "agent", {"model"}},
      {"/Help", {"!Unknown: /Help"}, "agent", {}},
      {"/", {"!Unknown: /"}, "agent", {}},
  };
  const Dispatcher d = builtins();
  for (const auto& c : cases) {
    // A new host for each line, so a mode or dialog left by one case cannot satisfy the next.
    recordingHost host;
    // The result converts to false when the command returns nothing further for the UI to run.
    EXPECT_FALSE(d.handleCommand(host, c.line)) << c.line;
    std::vector<std::string> got;
    for (const auto& o : host.outputs) got.push_back((o.error ? "!" : "") + o.text);
    EXPECT_EQ(got, c.outputs) << c.line;
    EXPECT_EQ(host.currentMode, c.mode) << c.line;
    EXPECT_EQ(host.opened, c.opened) << c.line;
  }
}

TEST(CommandDispatch, ModeChangeWhileBusyAbortsTheRun) {
  const Dispatcher d = builtins();
  recordingHost busy;
  // A running request sends the mode change down the abort path: the reason is stored, queued
  // input is dropped, the thinking state ends, and the abort line is printed before the new mode.
  busy.thinking = true;
  d.handleCommand(busy, "/mode yolo");
  EXPECT_EQ(busy.pendingAbort, "mode change");
  EXPECT_EQ(busy.resets, std::vector<std::string>{"abort:mode changed"});
  EXPECT_TRUE(busy.queueCleared);
  EXPECT_FALSE(busy.thinking);
  EXPECT_EQ(busy.texts(), (std::vector<std::string>{"⏹ Aborted (mode change)", "Mode: YOLO"}));

  // With no request running the agent still has to be rebuilt for the new mode, but through the
  // plain reset, without an abort reason.
  recordingHost idle;
  d.handleCommand(idle, "/mode os");
  EXPECT_EQ(idle.resets, std::vector<std::string>{"mode changed"});
  EXPECT_TRUE(idle.pendingAbort.empty());

  // Busy guards refuse before anything changes.
  recordingHost guarded;
  guarded.thinking = true;
  // Plan mode matters here. An accepted /systeminit would switch it to agent, as the next test
  // shows, so an unchanged "plan" proves that the guard runs before the switch.
  guarded.currentMode = "plan";
  d.handleCommand(guarded, "/systeminit be brief");
  d.handleCommand(guarded, "/rule");
  d.handleCommand(guarded, "/compact");
  d.handleCommand(guarded, "/model");
  d.handleCommand(guarded, "/auth");
  EXPECT_EQ(guarded.texts(),
            (std::vector<std::string>{"Cannot run /systeminit while the agent is running.",
                                      "Cannot change /rule while the agent is running.",
                                      "Cannot compact while the agent is running.",
                                      "Cannot open /model while the agent is running.",
                                      "Cannot open /auth while the agent is running."}));
  EXPECT_EQ(guarded.currentMode, "plan");
  EXPECT_TRUE(guarded.opened.empty());

  d.handleCommand(idle, "/auth");
  EXPECT_EQ(idle.opened, std::vector<std::string>{"auth"});
}

TEST(CommandDispatch, SystemInitTakesTheGuidanceAndWriteAccess) {
  const Dispatcher d = builtins();
  recordingHost host;
  host.currentMode = "plan";
  // The guidance is taken from the line as typed and not from joined words: the outer blanks are
  // trimmed, but the three blanks inside "be   brief" must survive into the prompt.
  d.handleCommand(host, "/systeminit   be   brief  ");
  EXPECT_EQ(host.currentMode, "agent");
  // Plan mode cannot write the file the prompt asks for, so the command moves to agent mode and
  // resets the agent before it submits.
  EXPECT_EQ(host.resets, std::vector<std::string>{"systeminit requires write access"});
  ASSERT_EQ(host.prompts.size(), 1u);
  EXPECT_NE(host.prompts[0].find("follow these closely):\nbe   brief\n"), std::string::npos);
  EXPECT_NE(host.prompts[0].find("`question` tool"), std::string::npos) << "agent mode asks";

  recordingHost yolo;
  yolo.currentMode = "yolo";
  d.handleCommand(yolo, "/systeminit");
  ASSERT_EQ(yolo.prompts.size(), 1u);
  // In yolo mode the prompt must leave out the part about the `question` tool, which the
  // agent-mode prompt above contains.
  EXPECT_EQ(yolo.prompts[0].find("`question` tool"), std::string::npos);
  EXPECT_EQ(yolo.texts(), std::vector<std::string>{
                              "🛠 /systeminit: analyzing the project and writing AGENTS.md..."});

  recordingHost compacting;
  // Thinking stays false, so this shows that a running compaction blocks /systeminit by itself.
  compacting.compacting = true;
  d.handleCommand(compacting, "/systeminit");
  EXPECT_TRUE(compacting.prompts.empty());

  // Without an agent nothing can be compacted; /reload asks for the restart and quits.
  recordingHost empty;
  empty.agent = false;
  EXPECT_FALSE(d.handleCommand(empty, "/compact"));
  EXPECT_EQ(empty.texts(), std::vector<std::string>{"Nothing to compact: no active conversation."});
  // True means that a command came back for the UI to run, unlike the /compact call above, which
  // printed its message and returned nothing.
  EXPECT_TRUE(d.handleCommand(empty, "/reload"));
  EXPECT_TRUE(empty.reload);
}

// The steps build on each other: the first /rule creates the file, the test then replaces its
// content, the second /rule must keep that content, and --force must bring the template back.
TEST(RuleCommand, CreatesKeepsAndOverwrites) {
  testsupport::TempDir tmp;
  const Dispatcher d = builtins();
  recordingHost host;
  host.cwd = tmp.path().string();
  const std::string path = (tmp / ".quarn/rule.md").string();

  d.handleCommand(host, "/rule");
  ASSERT_EQ(host.outputs.size(), 1u);
  EXPECT_EQ(host.outputs[0].text,
            "Created rule file: " + path + "\nLoaded into the current session.");
  EXPECT_FALSE(host.rule.empty());
  // Content unlike the template makes it visible whether the next /rule loads the file from disk
  // or writes over it.
  tmp.Write(".quarn/rule.md", "# my own rules\n");

  d.handleCommand(host, "/rule");
  EXPECT_EQ(host.outputs[1].text,
            "Rule file already exists: " + path +
                "\nNot overwritten. Use /rule force to replace it with the default template."
                "\nLoaded existing rule into the current session.");
  EXPECT_EQ(host.rule, "# my own rules\n");

  d.handleCommand(host, "/rule --force");
  EXPECT_EQ(host.outputs[2].text,
            "Overwrote rule file: " + path + "\nLoaded into the current session.");
  EXPECT_EQ(tmp.Read(".quarn/rule.md"), std::string(contextfiles::RuleFileTemplate()));
  // Three runs, three resets. The run that kept the file resets too, since it loads the rule into
  // the session, and the later ones do so although the first reset already dropped the agent.
  EXPECT_EQ(host.resets,
            (std::vector<std::string>{"rule changed", "rule changed", "rule changed"}));

  // A folder where the file should be: the write fails and nothing changes.
  recordingHost blocked;
  blocked.cwd = (tmp / "blocked").string();
  fs::create_directories(tmp / "blocked/.quarn/rule.md");
  // A known old value shows that a failed write leaves the session's rule alone and does not load
  // the template anyway.
  blocked.rule = "old";
  d.handleCommand(blocked, "/rule force");
  ASSERT_EQ(blocked.outputs.size(), 1u);
  EXPECT_TRUE(blocked.outputs[0].error);
  EXPECT_TRUE(blocked.outputs[0].text.starts_with("Failed to write rule file: "))
      << blocked.outputs[0].text;
  EXPECT_EQ(blocked.rule, "old");
  EXPECT_TRUE(blocked.resets.empty());
}

// Runs the body with the process in `dir` (the project settings live below it).
class scopedCwd {
 public:
  // The old directory is stored in the initializer, before the body changes it. Declare the object
  // after the TempDir it points into: locals are destroyed in reverse order, so the process leaves
  // the directory before the TempDir goes.
  explicit scopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~scopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(TUILangCommand, SavesIntoTheScopeAndAppliesTheLanguageInEffect) {
  testsupport::TempDir tmp;
  // Sends the global settings to the temporary folder, so the test neither reads nor writes the
  // settings of the user who runs it.
  testsupport::ScopedEnv dir("QUARN_DIR", (tmp / "config").c_str());
  tmp.Write("config/settings.json", "{\n  \"theme\": \"dark\"\n}\n");
  // The .git entry is what makes "proj" count as a project. "plain" has none, and project scope is
  // refused there.
  tmp.Write("proj/.git/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(tmp / "plain");
  const Dispatcher d = builtins();

  {
    scopedCwd in(tmp / "proj");
    recordingHost host;
    const std::string global_before = tmp.Read("config/settings.json");
    // The scope word is accepted in upper case by this command, although /defaultModel refuses
    // "Global" and the popup offers nothing after it.
    d.handleCommand(host, "/tuilang PROJECT en");
    EXPECT_EQ(host.texts(), std::vector<std::string>{
                                "TUI language saved to Current project: en (effective: en)"});
    EXPECT_EQ(tmp.Read("config/settings.json"), global_before);
    EXPECT_NE(tmp.Read("proj/.quarn/settings.json").find("\"tuilang\": \"en\""), std::string::npos);
    EXPECT_EQ(configuredTUILangScope(), "project");

    // A global save under a project override: written, but the project value stays in effect.
    host.outputs.clear();
    host.zoneSeconds = 8 * 3600;
    d.handleCommand(host, "/tuilang zh");
    EXPECT_EQ(host.texts(),
              std::vector<std::string>{"TUI language saved to Global default: zh (effective: en)"});
    // The host is told the scope that was written, while the language in effect still comes from
    // the project. The source label therefore has to look at the override and not at this value.
    EXPECT_EQ(host.scope, "global");
    EXPECT_EQ(languageSourceLabel(host), "project override");
    EXPECT_NE(tmp.Read("config/settings.json").find("\"tuilang\": \"zh\""), std::string::npos);
    // Saving one key must keep the others in the file, here the theme written at the start.
    EXPECT_NE(tmp.Read("config/settings.json").find("\"theme\": \"dark\""), std::string::npos);
  }
  {
    scopedCwd in(tmp / "plain");
    recordingHost host;
    host.zoneSeconds = 8 * 3600;
    d.handleCommand(host, "/tuilang project zh");
    ASSERT_EQ(host.outputs.size(), 1u);
    EXPECT_TRUE(host.outputs[0].error);
    EXPECT_EQ(host.outputs[0].text,
              "Failed to save TUI language: Project scope is unavailable outside a project "
              "directory.");
    // The refusal has to come before the settings folder is created.
    EXPECT_FALSE(fs::exists(tmp / "plain/.quarn"));
    EXPECT_EQ(host.tr.Language(), "en");

    // "auto" at UTC+08:00 is Chinese, and the report comes in the new language.
    d.handleCommand(host, "/tuilang auto");
    EXPECT_EQ(host.tr.Language(), "zh");
    EXPECT_EQ(host.outputs.back().text, "TUI 语言已保存到 全局默认：auto（生效：zh）");

    // 8 * 3600 + 1800 is 30600 seconds, UTC+08:30. That is not the +08:00 offset for which "auto"
    // chose Chinese above, so it falls back to English.
    host.zoneSeconds = 8 * 3600 + 1800;
    d.handleCommand(host, "/tuilang  auto ");
    EXPECT_EQ(host.tr.Language(), "en");
  }
  {
    // A corrupt global file: the loader's error, nothing written, language unchanged.
    scopedCwd in(tmp / "plain");
    tmp.Write("config/settings.json", "{ not json");
    recordingHost host;
    d.handleCommand(host, "/tuilang en");
    ASSERT_EQ(host.outputs.size(), 1u);
    EXPECT_TRUE(
        host.outputs[0].text.starts_with("Failed to save TUI language: parse global settings"))
        << host.outputs[0].text;
    EXPECT_EQ(tmp.Read("config/settings.json"), "{ not json");
    // Still the initial value, which shows that the language is not applied to the UI when the
    // save fails.
    EXPECT_EQ(host.settingsLang, "auto");
  }
}

// A skills catalogue on disk: three global skills besides the built-in ones.
struct skillFixture {
  // Sets up the state in the order a session needs: skills on disk, the catalogue loaded from
  // them, the base context, the built-in skills marked active, and last the extra context built
  // from that set.
  skillFixture() : env("QUARN_DIR", (tmp / "config").c_str()) {
    tmp.Write("skills/alpha/SKILL.md", "---\nname: alpha\ndescription: First\n---\n# Alpha\n");
    tmp.Write("skills/beta/SKILL.md", "---\nname: beta\ndescription: Second\n---\n# Beta\n");
    tmp.Write("skills/gamma/SKILL.md", "---\nname: gamma\ndescription: Third\n---\n# Gamma\n");
    mgr = skills::NewManagerWithProjectDirs((tmp / "skills").string(), {});
    EXPECT_TRUE(mgr->Load());
    host.skillState.skillsMgr = mgr;
    host.skillState.baseExtraContext = "BASE";
    // The two flags together mean that the browser skill is active but its text is already part of
    // the base, so rebuilding must not append it again and the context stays "BASE".
    host.skillState.browserEnabled = true;
    host.skillState.browserSkillInBase = true;
    markBuiltinActiveSkills(host.skillState);
    rebuildExtraContext(host.skillState);
  }
  // Must stay above env: members are constructed in declaration order, and the initializer of env
  // reads tmp for its path.
  testsupport::TempDir tmp;
  testsupport::ScopedEnv env;
  std::shared_ptr<skills::Manager> mgr;
  recordingHost host;
};

TEST(SkillActivation, RefusalsAndContext) {
  skillFixture f;
  const Dispatcher d = builtins();
  EXPECT_EQ(f.host.skillState.extraContext, "BASE") << "the browser text is already in the base";
  // A disabled skill is answered like an unknown one, with "Skill not found", although its file is
  // in the catalogue.
  f.mgr->SetDisabledSkills({"gamma"});
  d.handleCommand(f.host, "/skill gamma");
  d.handleCommand(f.host, "/skill:Alpha");
  d.handleCommand(f.host, "/skill:kwib-browser");
  // Takes the first word as the name and ignores "other". Activating beta before alpha also
  // prepares the order check at the end.
  d.handleCommand(f.host, "/skill beta other");
  d.handleCommand(f.host, "/skill:alpha");
  d.handleCommand(f.host, "/skill alpha");
  EXPECT_EQ(f.host.texts(), (std::vector<std::string>{
                                "Skill not found: gamma",
                                "Skill not found: Alpha",
                                "Skill 'kwib-browser' is already active.",
                                "✅ Skill 'beta' activated (global): Second",
                                "✅ Skill 'alpha' activated (global): First",
                                "Skill 'alpha' is already active.",
                            }));
  // Six commands but two resets: the refusals and the skills that were already active leave the
  // running agent alone.
  EXPECT_EQ(f.host.resets, (std::vector<std::string>{"skill activated", "skill activated"}));
  // Name order, whatever the order of activation.
  const std::string& extra = f.host.skillState.extraContext;
  ASSERT_TRUE(extra.starts_with("BASE\n## Active Skill: alpha\n"));
  EXPECT_LT(extra.find("# Alpha"), extra.find("## Active Skill: beta"));
}

// Turns a readable name into a key event. A name not listed here becomes typed characters, so "q"
// is one rune, but a misspelt "dwon" would silently be typed as four. The cast is made byte by
// byte and fits ASCII names.
term::Key key(std::string_view name) {
  term::Key k;
  if (name == "up")
    k.type = term::KeyType::kUp;
  else if (name == "down")
    k.type = term::KeyType::kDown;
  else if (name == "enter")
    k.type = term::KeyType::kEnter;
  else if (name == "esc")
    k.type = term::KeyType::kEsc;
  else if (name == "space")
    k.type = term::KeyType::kSpace;
  else if (name == "ctrl+c")
    k.type = term::KeyType::kCtrlC;
  else
    for (char c : name) k.runes.push_back(static_cast<char32_t>(c));
  return k;
}

// Drops the command each key returns, so a test that needs it, as for Ctrl+C, has to call
// handleSkillMgrKey itself.
void press(recordingHost& host, skillMgrState& state,
           std::initializer_list<std::string_view> keys) {
  for (auto k : keys) (void)handleSkillMgrKey(host, state, key(k));
}

// Toggles change a selection kept in the dialog state. The host's active skills change on Enter
// alone, and then with a single reset for the whole batch.
TEST(SkillManager, WorkingCopyAppliesOnEnter) {
  skillFixture f;
  skillMgrState state;
  // Made active behind the manager's back, so that the later run has something to switch off.
  f.host.skillState.activeSkills["gamma"] = "G";
  openSkillMgr(f.host, state);
  ASSERT_TRUE(state.skillMgrOpen);
  // alpha, beta, expert-creater, gamma, kwib-browser
  ASSERT_EQ(state.skillMgrItems.size(), 5u);
  EXPECT_EQ(state.skillMgrItems[4].Name, "kwib-browser");

  // The locked built-in keeps its box and gets a notice.
  press(f.host, state, {"down", "down", "down", "down", "down", "space"});
  EXPECT_EQ(state.skillMgrCursor, 4);
  EXPECT_EQ(state.skillMgrMessage,
            "Skill 'kwib-browser' is controlled by a feature flag and cannot be toggled here.");
  EXPECT_TRUE(state.skillMgrSelected.contains("kwib-browser"));

  // Enter without a change: nothing reset.
  press(f.host, state, {"enter"});
  EXPECT_FALSE(state.skillMgrOpen);
  EXPECT_EQ(f.host.texts(), std::vector<std::string>{"No skill changes."});
  EXPECT_TRUE(f.host.resets.empty());

  // Two on, one off: one line, names in list order.
  openSkillMgr(f.host, state);
  // Reopening starts at row 0 again. "k" stays there, space turns alpha on, "j" and space turn
  // beta on, two steps down reach gamma at row 3, and space turns it off. Four steps up from 3 go
  // 2, 1, 0 and stop at 0.
  press(f.host, state,
        {"k", "space", "j", "space", "down", "down", "space", "up", "up", "up", "up"});
  EXPECT_EQ(state.skillMgrCursor, 0);
  press(f.host, state, {"enter"});
  EXPECT_EQ(f.host.texts().back(), "✅ Activated: alpha, beta ｜ Deactivated: gamma");
  EXPECT_EQ(f.host.resets, std::vector<std::string>{"skills updated"});
  // Applying the selection must not drop the locked built-in along with the skill that was
  // switched off.
  EXPECT_TRUE(f.host.skillState.activeSkills.contains("kwib-browser"));
  EXPECT_FALSE(f.host.skillState.activeSkills.contains("gamma"));
  EXPECT_NE(f.host.skillState.extraContext.find("# Beta"), std::string::npos);

  // Esc and "q" close without applying; Ctrl+C quits.
  openSkillMgr(f.host, state);
  // Space on row 0 switches alpha off in the working copy, and "q" throws that away, so alpha is
  // still active below.
  press(f.host, state, {"space", "q"});
  EXPECT_FALSE(state.skillMgrOpen);
  EXPECT_TRUE(f.host.skillState.activeSkills.contains("alpha"));
  openSkillMgr(f.host, state);
  // A returned command is the quit request. The other keys in this test are checked through the
  // state they leave.
  EXPECT_TRUE(handleSkillMgrKey(f.host, state, key("ctrl+c")));

  // Busy or without a catalogue it does not open.
  skillMgrState other;
  f.host.thinking = true;
  openSkillMgr(f.host, other);
  f.host.thinking = false;
  f.host.skillState.skillsMgr = nullptr;
  openSkillMgr(f.host, other);
  EXPECT_FALSE(other.skillMgrOpen);
  // Each refusal prints one line, so the busy message is the last but one and the missing
  // catalogue the last.
  EXPECT_EQ(f.host.outputs[f.host.outputs.size() - 2].text,
            "Cannot manage skills while the agent is running.");
  EXPECT_EQ(f.host.outputs.back().text, "No skills manager available.");
}

TEST(SkillManager, BoxSizeScrollingAndCuts) {
  skillMgrState state;
  state.skillMgrOpen = true;
  for (int i = 0; i < 20; ++i) {
    skills::Skill s;
    s.Name = Sprintf("skill-%02d", static_cast<int64_t>(i));
    s.Source = "global";
    // The two CJK characters take two cells each, so the first description is 104 cells wide with
    // 102 characters. A cut that counted characters or bytes would miss the right border.
    s.Description = i == 0 ? "名前" + std::string(100, 'x') : "d";
    state.skillMgrItems.push_back(s);
  }
  state.skillMgrSelected = {"skill-01", "skill-03"};
  auto lines = [&](int width, int height) {
    // The styling is stripped first, since escape sequences would split the searched text and
    // shift the line ends.
    return split(term::Strip(renderSkillMgr(state, width, height, 1)));
  };

  // 80 columns: inner width 76 plus padding and border; 20 columns still 30 inside.
  auto wide = lines(80, 20);
  // 76 inside, 2 of padding and 2 of border make 80. For a terminal of 20 columns the inner width
  // stops at 30, which gives 34, wider than the terminal.
  EXPECT_EQ(term::StringWidth(wide[0]), 80);
  EXPECT_EQ(term::StringWidth(lines(20, 20)[0]), 34);
  // Height 20 with a two-line footer: box height 13, shown as 15 lines between the borders.
  ASSERT_EQ(wide.size(), 17u);
  EXPECT_NE(wide[1].find("Skill Manager"), std::string::npos);
  EXPECT_NE(wide[4].find(">"), std::string::npos);
  EXPECT_TRUE(wide[4].ends_with("... │")) << wide[4];
  EXPECT_EQ(term::StringWidth(wide[4]), 80) << "cut by display cells";
  EXPECT_NE(wide[13].find("2/20 active"), std::string::npos);
  // Box height 13 - 3 head lines - 2 foot lines: 8 rows; the cursor row stays the last one.
  state.skillMgrCursor = 10;
  auto scrolled = lines(80, 20);
  EXPECT_NE(scrolled[4].find("skill-03"), std::string::npos);
  EXPECT_NE(scrolled[11].find("> [ ] skill-10 (global): d"), std::string::npos) << scrolled[11];
}

}  // namespace
}  // namespace quarn::tui::commands

namespace quarn::tui::commands {
namespace {

TEST(MCPCommands, InitWritesTemplatesAndListShowsBothFiles) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv dir("QUARN_DIR", (tmp / "config").c_str());
  fs::create_directories(tmp / "proj");
  // The project path is relative to the working directory, so this keeps the project's mcp.json in
  // the temporary folder and explains the short ".quarn/mcp.json" in the messages.
  scopedCwd in(tmp / "proj");
  const Dispatcher d = builtins();
  const std::string global = (tmp / "config/mcp.json").string();
  const std::string project = ".quarn/mcp.json";
  // The closing hint to run /init_mcp belongs to a project without servers. It is missing from the
  // listings below where the project file has entries, and it returns for a project file holding
  // "{}".
  const std::string none = "MCP servers:\n\nGlobal (" + global + "):\n  (not configured)\n" +
                           "\nProject (" + project + "):\n  (not configured)\n" +
                           "\nUse /init_mcp to create project mcp.json.";
  const std::string usage = "!Usage: /init_mcp [project|global] [basic|full] [--force]";
  struct Case {
    std::string line;
    std::vector<std::string> outputs;  // error outputs are marked "!"
  };
  // The order matters, because the cases share one disk: the refused lines run while no file
  // exists, the next two create the files, "/init_mcp basic" then finds one, and /mcps lists both.
  // Words are read in free order and without case, an unknown one refuses the whole line, and of
  // two targets the last wins, as in "project global".
  const Case cases[] = {
      {"/mcps extra", {none}},
      {"/init_mcp verbose", {usage}},
      {"/init_mcp basic --Force project x", {usage}},
      {"/init_mcp GLOBAL Basic",
       {"✅ Created MCP config: " + global, "Template: basic | Target: global"}},
      {"/init_mcp", {"✅ Created MCP config: " + project, "Template: full | Target: project"}},
      {"/init_mcp basic",
       {"MCP config already exists: " + project + " (use --force to overwrite)"}},
      {"/mcps",
       {"MCP servers:\n\nGlobal (" + global + "):\n  - example-stdio [stdio] " +
        "/absolute/path/to/mcp-server\n\nProject (" + project + "):\n" +
        "  - local-stdio [stdio] /absolute/path/to/mcp-server\n" +
        "  - remote-http [http] https://mcp.example.com/mcp\n" +
        "  - legacy-sse [sse] https://mcp.example.com/sse\n"}},
      {"/init_mcp project global basic --force",
       {"✅ Created MCP config: " + global, "Template: basic | Target: global"}},
      {"/init_mcp basic --FORCE",
       {"✅ Created MCP config: " + project, "Template: basic | Target: project"}},
  };
  for (const auto& c : cases) {
    recordingHost host;
    EXPECT_FALSE(d.handleCommand(host, c.line)) << c.line;
    std::vector<std::string> got;
    for (const auto& o : host.outputs) got.push_back((o.error ? "!" : "") + o.text);
    EXPECT_EQ(got, c.outputs) << c.line;
    // Has to be checked during the loop, since later cases create both files.
    if (c.line == "/init_mcp verbose") {
      EXPECT_FALSE(fs::exists(tmp / "proj/.quarn/mcp.json"));
      EXPECT_FALSE(fs::exists(global));
    }
  }
  // The full template on disk, with its placeholders.
  recordingHost full;
  d.handleCommand(full, "/init_mcp full --force");
  const std::string text = tmp.Read("proj/.quarn/mcp.json");
  EXPECT_NE(text.find("\"value\": \"fill-token\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"value\": \"Bearer fill-token\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"messageUrl\": \"https://mcp.example.com/messages\""), std::string::npos);
  // The file can hold tokens, so it must be readable and writable by its owner and closed to the
  // group and others. Masking with perms::all makes this an exact comparison with 0600.
  EXPECT_EQ(fs::status(tmp / "proj/.quarn/mcp.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Empty, broken, untyped and bare entries.
  tmp.Write("config/mcp.json", "{}\n");
  // An entry with nothing but a name gets the type stdio and "-" where the command would be, and
  // the blanks around " bare " are trimmed.
  tmp.Write("proj/.quarn/mcp.json",
            R"({"mcpServers":[{"name":" bare "},{"name":"web","type":"http","url":"https://h"}]})");
  recordingHost listed;
  d.handleCommand(listed, "/mcps");
  EXPECT_EQ(listed.texts(), std::vector<std::string>{"MCP servers:\n\nGlobal (" + global +
                                                     "):\n  (empty)\n\nProject (" + project +
                                                     "):\n  - bare [stdio] -\n"
                                                     "  - web [http] https://h\n"});
  // A file that does not parse is described inside the listing as invalid, not as an error output,
  // so the other file is still shown.
  tmp.Write("config/mcp.json", "{not json");
  tmp.Write("proj/.quarn/mcp.json", "{}");
  recordingHost broken;
  d.handleCommand(broken, "/mcps");
  ASSERT_EQ(broken.outputs.size(), 1u);
  EXPECT_FALSE(broken.outputs[0].error);
  EXPECT_NE(broken.outputs[0].text.find("):\n  (invalid: parse MCP config: "), std::string::npos)
      << broken.outputs[0].text;
  EXPECT_TRUE(
      broken.outputs[0].text.ends_with("  (empty)\n\nUse /init_mcp to create project mcp.json."))
      << broken.outputs[0].text;

  // The folder cannot be made: the write fails and says why.
  tmp.Write("blocked/.quarn", "a file");
  // Nested in the earlier guard: this one is destroyed first and returns to "proj", then the other
  // returns to the directory the test started in.
  scopedCwd blocked(tmp / "blocked");
  recordingHost fail;
  d.handleCommand(fail, "/init_mcp");
  ASSERT_EQ(fail.outputs.size(), 1u);
  EXPECT_TRUE(fail.outputs[0].error);
  EXPECT_TRUE(fail.outputs[0].text.starts_with("Init MCP config failed: ")) << fail.outputs[0].text;
}

}  // namespace
}  // namespace quarn::tui::commands
