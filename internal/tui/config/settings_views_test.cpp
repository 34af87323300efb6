/*
 * These tests press rows and keys in the settings dialog, the model picker, the default model
 * dialog and the environment dialog, then check what reached the config files and the running
 * session. A host object plays the session: dialogs take the running settings from it and report
 * back through its overrides, several of which append to one ordered log. Most settings tests
 * write a JSON file, reload it into the host, build a dialog, make a choice and read the file
 * again. Writing a file does not change the host's settings, so a test that wants both to agree
 * must reload before it acts.
 */
#include <gtest/gtest.h>

#include "internal/config/env.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/config/settings_json.hpp"
#include "internal/config/test_fixture.hpp"
#include "internal/tui/config/dialog.hpp"
#include "internal/tui/config/pickers.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::tui::configdlg {
namespace {

// A provider that only records the retry policy it is given: no chat runs in these tests.
class retryRecordingProvider : public provider::Provider, public provider::retryConfigurable {
 public:
  std::string API() const override { return "openai-chat"; }
  provider::StreamChannel Chat(const Context&, const provider::ChatParams&) override {
    return nullptr;
  }
  provider::ModelPtr GetModel(std::string_view id) const override {
    // The first model with a matching ID wins, and an unknown ID gives null.
    for (const auto& m : models) {
      if (m->ID == id) return m;
    }
    return nullptr;
  }
  std::vector<provider::ModelPtr> Models() const override { return models; }
  std::string Name() const override { return "loop"; }
  void SetRetryConfig(std::shared_ptr<provider::RetryConfig> config) override {
    // The pointer stays null until a policy is handed over, so a test can tell "never called" from
    // "called with defaults".
    retry = std::move(config);
  }

  std::vector<provider::ModelPtr> models;
  std::shared_ptr<provider::RetryConfig> retry;
};

// Records every live step in order; the language rows keep their scope here.
class sessionHost : public AuthHost {
 public:
  const i18n::Translator& translator() const override { return tr; }
  std::shared_ptr<const cfg::Settings> runningSettings() const override { return settings; }
  int terminalWidth() const override { return 100; }
  void scheduleRender() override {}
  void addCommandOutput(bool is_error, const std::string& text) override {
    // The prefix keeps severity and order in one string: an error "x" is logged as "!x", a normal
    // line as "out:x".
    log.push_back((is_error ? "!" : "out:") + text);
  }
  void setMainInputFocus(bool focused) override { mainFocused = focused; }
  void applySavedProvider(std::shared_ptr<const cfg::Settings> s,
                          std::shared_ptr<provider::Provider> p, const std::string& id,
                          provider::ModelPtr m) override {
    settings = std::move(s);
    providerObject = std::move(p);
    // A null model leaves the part after the slash empty instead of being dereferenced.
    log.push_back("applied:" + id + "/" + (m ? m->ID : ""));
  }
  std::shared_ptr<provider::Provider> currentProvider() const override { return providerObject; }
  provider::ModelPtr currentModel() const override { return model; }
  void switchToModel(provider::ModelPtr m) override {
    model = std::move(m);
    // The ID is read from the member because `m` is already moved from. The model passed in must
    // not be null.
    log.push_back("switch:" + model->ID);
  }
  void openDefaultModelDialog(const std::string& scope) override {
    log.push_back("defaultModel:" + scope);
  }
  void replaceRunningSettings(std::shared_ptr<const cfg::Settings> s) override {
    // The swap is not logged, so the expected logs below hold only the other steps. Tests detect
    // it by comparing the pointer or the values behind it.
    settings = std::move(s);
  }
  void syncAgentManagerRuntime() override { log.push_back("sync"); }
  void setSessionMode(const std::string& m) override { mode = m; }
  void setArtifactEnabled(bool on) override { log.push_back(on ? "artifact:on" : "artifact:off"); }
  void statusLineSettingsChanged() override { log.push_back("statusLine"); }
  Status rebuildAgentWithCurrentConfig(const std::string& reason) override {
    log.push_back("rebuild:" + reason);
    // The attempt is logged before the failure is returned, so a failed rebuild still shows its
    // place in the order.
    if (rebuildError) return Fail(Error(*rebuildError));
    return Ok();
  }
  std::string tuiLangScope() const override { return scope; }
  void setTUILangScope(const std::string& s) override { scope = s; }
  bool projectLanguageScopeAvailable() const override { return projectAvailable; }
  Status saveTUILangForScope(const std::string& value, const std::string& s) override {
    // Only the call is recorded, scope before value, as in "tuilang:project:zh". Nothing in the
    // host changes to the new language.
    log.push_back("tuilang:" + s + ":" + value);
    return Ok();
  }

  i18n::Translator tr;
  std::shared_ptr<const cfg::Settings> settings;
  std::shared_ptr<provider::Provider> providerObject;
  provider::ModelPtr model;
  std::vector<std::string> log;
  // Tests of the mode rely on this start value: it differs from "plan", so finding "plan" later
  // proves that setSessionMode was called.
  std::string mode = "agent";
  std::string scope = "global";
  bool projectAvailable = false;
  bool mainFocused = true;
  std::optional<std::string> rebuildError;
};

// Gives each test a global settings file, a host holding the settings loaded from it, and helpers
// to read a row or press it.
class SettingsViewsTest : public cfg::testing::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // `webSearch.enabled` is stored as an explicit false, which is a different state from unset.
    // `futureKey` is there so that tests can check that a save keeps members the dialog does not
    // edit.
    Write(global_file(), R"({"futureKey": 1, "webSearch": {"enabled": false}})");
    Reload();
  }
  // Loads the files as they are now and gives the host a new settings object. A failed ASSERT_TRUE
  // returns from this helper only, so the calling test goes on with the host's previous settings.
  void Reload() {
    auto loaded = cfg::LoadSettingsWithMeta();
    ASSERT_TRUE(loaded) << loaded.error().message();
    host_.settings = std::make_shared<cfg::Settings>(loaded->settings);
  }
  // Read plainly: object keys compare without their order, numbers as numbers.
  nlohmann::json Global() { return nlohmann::json::parse(Read(global_file())); }
  // The shown value of the row `key` of `view`.
  std::string Row(AuthDialog& d, authView view, const std::string& key) {
    for (const auto& o : d.authSettingsTopLevelOptions(view)) {
      if (o.Value == key) return o.Description;
    }
    // The placeholder makes a missing row fail the comparison with a readable message, and cannot
    // be confused with a row whose value is empty.
    return "<no row " + key + ">";
  }
  // Chooses `key` in `view`; with `input`, submits it and returns the error line.
  std::string Choose(AuthDialog& d, authView view, const std::string& key,
                     std::optional<std::string> input = std::nullopt) {
    // Opening afresh each time lets a test call this repeatedly on one dialog without first
    // closing or backing out of a view.
    d.openSettingsDialog({});
    d.pushAuthView(view);
    d.selectSettingsFieldValue(key);
    // An absent `input` means the press alone does the work, as for switches and cycles. An empty
    // string is still an input: it is submitted and means "clear this field".
    if (input) {
      EXPECT_TRUE(d.authInputActive()) << key;
      // The text replaces whatever the row had put in the field, and the result has to be assigned
      // back to take effect.
      d.authInput = d.authInput.SetValue(*input);
      d.submitAuthInput();
    }
    return d.auth.Error;
  }

  sessionHost host_;
};

// Runs one press or one submitted text per case and checks four things together: the error line,
// the state of the input, the JSON in the file and the value the row shows afterwards.
TEST_F(SettingsViewsTest, EachKindWritesItsJSONAndTheRowShowsTheReloadedValue) {
  struct testCase {
    std::string name;
    std::string prepare;  // global file content before, when not the fixture's
    authView view;
    std::string key;
    // Unset for a plain press. A case that expects an error must set it, because the check of the
    // kept text dereferences it.
    std::optional<std::string> input;
    // Empty means that the save must succeed. Otherwise it is the exact error line, and `path` and
    // `written` are not looked at.
    std::string error;
    std::vector<std::string> path;  // where the value lands in the file
    // For a nested path, null means that the member must be missing. For a top-level path, null
    // means that the member must be present and hold null.
    ordered_json written;
    std::string shown;
  };
  // Two list cases show the splitting rules. "a, b,, a\nc" is cut at commas and newlines, trimmed,
  // and loses the empty piece and the repeated "a", leaving a, b, c. The prefix list is cut at
  // line ends only: "git \n  npm \r\ngit " loses the leading spaces and the carriage return but
  // keeps trailing spaces, giving "git " and "npm ". Those spaces are part of the prefix, so
  // trimming them would change what it matches.
  const std::vector<testCase> cases = {
      {"toggle", "", authViewSettingsBehavior, "authored", {}, "", {"authored"}, true, "yes"},
      {"three-state with default on goes to unset",
       "",
       authViewSettingsBehavior,
       "enablePlanTool",
       {},
       "",
       {"enablePlanTool"},
       nullptr,
       "auto (enabled)"},
      {"three-state without a built-in value leaves the default",
       "",
       authViewSettingsBehavior,
       "updateCheck",
       {},
       "",
       {"updateCheck"},
       false,
       "disabled"},
      {"three-state with default off from unset",
       R"({"enableArtifact": null})",
       authViewSettingsBehavior,
       "enableArtifact",
       {},
       "",
       {"enableArtifact"},
       true,
       "enabled"},
      {"cycle over a stored foreign value takes the fallback",
       R"({"defaultMode": "turbo"})",
       authViewSettingsDefaults,
       "defaultMode",
       {},
       "",
       {"defaultMode"},
       "yolo",
       "yolo"},
      {"cycle moves on",
       "",
       authViewSettingsSandbox,
       "sandbox.level",
       {},
       "",
       {"sandbox", "level"},
       "standard",
       "standard"},
      {"negative integer refused",
       "",
       authViewSettingsBehavior,
       "maxContextTokens",
       "-5",
       "Invalid non-negative integer",
       {},
       nullptr,
       "(unset)"},
      {"signed integer",
       "",
       authViewSettingsBehavior,
       "maxContextTokens",
       "+7",
       "",
       {"maxContextTokens"},
       7,
       "7"},
      {"empty integer is zero",
       R"({"maxContextTokens": 9})",
       authViewSettingsBehavior,
       "maxContextTokens",
       "",
       "",
       {"maxContextTokens"},
       0,
       "(unset)"},
      {"zero refused where positive",
       "",
       authViewSettingsStatusLine,
       "statusLine.timeoutMs",
       "0",
       "invalid positive integer",
       {},
       nullptr,
       "800ms"},
      {"list drops repeats and empty pieces",
       "",
       authViewSettingsSandbox,
       "sandbox.allowedWrite",
       "a, b,, a\nc",
       "",
       {"sandbox", "allowedWrite"},
       ordered_json::array({"a", "b", "c"}),
       "3 entries"},
      {"prefix lines keep trailing spaces",
       "",
       authViewSettingsApproval,
       "approval.bashBlacklist",
       "git \n  npm \r\ngit ",
       "",
       {"approval", "bashBlacklist"},
       ordered_json::array({"git ", "npm "}),
       "2 entries"},
      {
          "emptied list leaves the member out and the default returns",
          R"({"sandbox": {"allowedRead": ["/x"]}})",
          authViewSettingsSandbox,
          "sandbox.allowedRead",
          "",
          "",
          {"sandbox", "allowedRead"},
          nullptr,
          "",  // checked below: the built-in list's summary
      },
      {"tool concurrency writes both members",
       "",
       authViewSettingsBehavior,
       "toolExecution.maxConcurrency",
       "4",
       "",
       {"toolExecution"},
       ordered_json::parse(R"({"maxConcurrency": 4, "mode": ""})"),
       "4"},
      {"tool mode from nothing stored",
       "",
       authViewSettingsBehavior,
       "toolExecution.mode",
       {},
       "",
       {"toolExecution"},
       ordered_json::parse(R"({"mode": "sequential", "maxConcurrency": 0})"),
       "sequential (local only; provider may batch)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file, so each has to put its own starting content back. Otherwise a case
    // would begin from what the previous one saved.
    if (!c.prepare.empty()) {
      Write(global_file(), c.prepare);
    } else {
      Write(global_file(), R"({"futureKey": 1, "webSearch": {"enabled": false}})");
    }
    Reload();
    const std::string before = Read(global_file());
    AuthDialog d(host_);
    EXPECT_EQ(Choose(d, c.view, c.key, c.input), c.error);
    // A refused value must leave the file byte for byte as it was and keep the input open with the
    // typed text, so the user can correct it.
    if (!c.error.empty()) {
      EXPECT_EQ(Read(global_file()), before);
      EXPECT_TRUE(d.authInputActive());
      EXPECT_EQ(d.authInput.Value(), *c.input);
    } else {
      EXPECT_FALSE(d.authInputActive());
      nlohmann::json doc = Global();
      // `futureKey` exists only in the fixture's content. Cases with their own `prepare` text
      // replace the whole file and have nothing to compare.
      if (c.prepare.empty()) {
        EXPECT_EQ(doc["futureKey"], 1);
      }
      const nlohmann::json* at = &doc;
      // Stops at the object that holds the last path element. For {"sandbox", "level"} it takes
      // one step into "sandbox"; for a single key the loop does not run and `at` stays on the
      // document. Since `at` points to const, a lookup adds nothing, so the walk needs the groups
      // on the path to be in the saved file.
      for (std::size_t i = 0; i + 1 < c.path.size(); ++i) at = &(*at)[c.path[i]];
      if (c.written.is_null() && c.path.size() > 1) {
        EXPECT_FALSE(at->contains(c.path.back()));
      } else {
        ASSERT_TRUE(at->contains(c.path.back()));
        // `written` is an ordered_json, so it is dumped and parsed again as plain json, where
        // member order does not matter. The two tool execution cases list the same members in
        // opposite orders.
        EXPECT_EQ(at->at(c.path.back()), nlohmann::json::parse(c.written.dump()));
      }
    }
    // The expected count is taken from the built-in settings, so the case stays valid when the
    // default list grows or shrinks.
    if (c.key == "sandbox.allowedRead" && c.error.empty()) {
      EXPECT_EQ(Row(d, c.view, c.key),
                Sprintf("%d entries",
                        static_cast<int64_t>(cfg::DefaultSettings().sandbox.allowedRead.size())));
    } else {
      EXPECT_EQ(Row(d, c.view, c.key), c.shown);
    }
  }
}

// The running settings merge the project's values with the global ones. A save built from that
// merged result would copy project values into the global file, which is what this test rules out.
TEST_F(SettingsViewsTest, ProjectValuesAndDefaultsNeverLandInTheGlobalFile) {
  // Lists that only narrow what runs: honoured without trusting the project.
  Write(project_file(), R"({"approval": {"bashBlacklist": ["rm "]},
                            "sandbox": {"tmpSize": "64m"}})");
  Reload();
  AuthDialog d(host_);
  Choose(d, authViewSettingsApproval, "approval.confirmBeforeWrite");
  Choose(d, authViewSettingsSandbox, "sandbox.enabled");
  const nlohmann::json doc = Global();
  // The built-in "on" was in effect: the press leaves the switch unset.
  EXPECT_EQ(doc["approval"], nlohmann::json::parse(R"({"confirmBeforeWrite": null})"));
  // Comparing the whole group, not just one member, is what catches a leak: a stray `tmpSize` or
  // any written-out default would make the objects differ.
  EXPECT_EQ(doc["sandbox"], nlohmann::json::parse(R"({"enabled": true})"));
  // The running settings still carry the project's values.
  EXPECT_EQ(host_.settings->approval.bashBlacklist, std::vector<std::string>{"rm "});
  EXPECT_EQ(host_.settings->sandbox.tmpSize, "64m");
}

// Starts from the stored false of the fixture and presses three times, going through unset and on
// back to false. Each step builds on the file left by the one before.
TEST_F(SettingsViewsTest, AGroupSwitchCyclesThroughUnsetAndTheRowFollowsThePress) {
  AuthDialog d(host_);
  EXPECT_EQ(Row(d, authViewSettingsWebSearch, "webSearch.enabled"), "disabled");
  const std::vector<std::pair<nlohmann::json, std::string>> steps = {
      {nullptr, "auto (disabled)"}, {true, "enabled"}, {false, "disabled"}};
  for (const auto& [stored, shown] : steps) {
    Choose(d, authViewSettingsWebSearch, "webSearch.enabled");
    const nlohmann::json doc = Global();
    // A stored null and a missing member are different outcomes, so presence is checked before the
    // value. The document is const here, and looking up a member that is absent is not allowed on
    // it.
    ASSERT_TRUE(doc["webSearch"].contains("enabled"));
    EXPECT_EQ(doc["webSearch"]["enabled"], stored);
    EXPECT_EQ(Row(d, authViewSettingsWebSearch, "webSearch.enabled"), shown);
  }
}

TEST_F(SettingsViewsTest, LiveStepsRunInOrderAndReportTheSave) {
  auto provider = std::make_shared<retryRecordingProvider>();
  host_.providerObject = provider;
  AuthDialog d(host_);
  EXPECT_EQ(Choose(d, authViewSettingsRetry, "retry.maxRetries", "2"), "");
  ASSERT_TRUE(provider->retry);
  EXPECT_EQ(provider->retry->MaxRetries, 2);
  // The provider gets a complete policy: the edited count together with the delay from the
  // settings now running.
  EXPECT_EQ(provider->retry->BaseDelayMs, host_.settings->retry.baseDelayMs);
  EXPECT_EQ(host_.log, (std::vector<std::string>{"sync", "rebuild:settings changed",
                                                 "out:Settings saved: retry.maxRetries"}));

  host_.log.clear();
  // A failed rebuild does not undo the save. The error is logged, the "Settings saved" line still
  // follows, and the new level is in the file.
  host_.rebuildError = "boom";
  Choose(d, authViewSettingsSandbox, "sandbox.level");
  EXPECT_EQ(host_.log,
            (std::vector<std::string>{
                "sync",
                "out:Note: /reload may be needed for this setting to fully affect existing tools "
                "or sessions.",
                "rebuild:settings changed", "!Failed to rebuild agent: boom",
                "out:Settings saved: sandbox.level"}));
  EXPECT_EQ(Global()["sandbox"]["level"], "standard");

  host_.log.clear();
  host_.rebuildError.reset();
  Choose(d, authViewSettingsBehavior, "enableArtifact");
  Choose(d, authViewSettingsStatusLine, "statusLine.enabled");
  // The indexes run across both presses because the log is not cleared between them. One more or
  // one fewer entry from the first press would shift the second one's steps away from index 5.
  EXPECT_EQ(host_.log[1], "artifact:off");  // the stored off became unset, still off
  EXPECT_EQ(host_.log[5], "statusLine");
  // Turning the status line on writes the group with all its members, unlike the sandbox switch
  // above, which stores only the member pressed. The 800 matches the "800ms" that the timeout row
  // shows when nothing is stored.
  EXPECT_EQ(Global()["statusLine"], nlohmann::json::parse(R"({"enabled": true, "type": "command",
      "command": "ccstatusline", "timeoutMs": 800, "fallback": "builtin"})"));
}

// The press saves the next mode to the file, yet the reloaded settings and the session keep the
// mode from the environment.
TEST_F(SettingsViewsTest, TheModeFromTheEnvironmentWinsOverTheSavedOne) {
  cfg::testing::ScopedEnv env;
  // Set before Reload, because the variable takes effect while the settings are loaded. The cycle
  // then starts from "plan", although the file has no mode at all.
  env.Set("LOOMCRAFTS_MODE", "plan");
  Reload();
  AuthDialog d(host_);
  Choose(d, authViewSettingsDefaults, "defaultMode");
  EXPECT_EQ(Global()["defaultMode"], "agent");  // the mode after the effective one
  EXPECT_EQ(host_.mode, "plan");
  EXPECT_EQ(host_.settings->defaultMode, "plan");
}

// The file is broken after the host has loaded its settings and is not reloaded, so the session
// holds good settings while each save meets unreadable JSON.
TEST_F(SettingsViewsTest, FailuresLeaveFileAndSessionAlone) {
  AuthDialog d(host_);
  Write(global_file(), "{broken");
  const std::string before = Read(global_file());
  auto running = host_.settings;
  Choose(d, authViewSettingsBehavior, "authored");
  EXPECT_TRUE(d.auth.Error.starts_with("Failed to save settings: parse global settings"))
      << d.auth.Error;
  // The message differs by path: a press puts "Failed to save settings: " in front, while a
  // submitted text shows the bare error and keeps its input open. `rfind(..., 0)` returning 0
  // means that the text starts with the prefix.
  EXPECT_EQ(Choose(d, authViewSettingsBehavior, "theme", "light").rfind("parse global settings", 0),
            0u);
  EXPECT_TRUE(d.authInputActive());
  EXPECT_EQ(Read(global_file()), before);
  // Compares the pointers, so even an equal but newly built settings object would fail.
  EXPECT_EQ(host_.settings, running);
  EXPECT_TRUE(host_.log.empty());
}

TEST_F(SettingsViewsTest, AReloadFailureKeepsTheRunningSettingsAndReportsNoSave) {
  AuthDialog d(host_);
  // Replaces only the load that follows the write, which separates "could not save" from "saved
  // but could not read back".
  d.reloadSettings = [] { return Result<cfg::LoadedSettings>(Fail("disk went away")); };
  auto running = host_.settings;
  // Taken before the press so that the flipped value in the file has something fixed to be
  // compared with.
  const bool authored = running->authored;
  Choose(d, authViewSettingsBehavior, "authored");
  EXPECT_EQ(d.auth.Error, "Failed to reload settings: disk went away");
  // The write itself went through; the session carries on with what it had.
  EXPECT_EQ(Global()["authored"], !authored);
  EXPECT_EQ(host_.settings, running);
  EXPECT_TRUE(host_.log.empty());
}

// The secret is hidden in the row and in the drawn input, while the input itself holds the real
// text. Submitting without typing therefore writes the same token back and not the mask.
TEST_F(SettingsViewsTest, TokenRowIsHiddenAndItsInputMasked) {
  Write(global_file(), R"({"imageGeneration": {"token": "sk-image-secret-123"}})");
  Reload();
  AuthDialog d(host_);
  EXPECT_EQ(Row(d, authViewSettingsWebSearch, "imageGeneration.token"), "(hidden)");
  d.openSettingsDialog({});
  d.pushAuthView(authViewSettingsWebSearch);
  d.selectSettingsFieldValue("imageGeneration.token");
  EXPECT_EQ(d.authInput.Value(), "sk-image-secret-123");
  // Styling codes are stripped first, since a code in the middle of the token would otherwise hide
  // it from the search.
  EXPECT_EQ(term::Strip(d.renderAuthDialog()).find("sk-image"), std::string::npos);
  d.submitAuthInput();  // Enter alone keeps it
  EXPECT_EQ(Global()["imageGeneration"]["token"], "sk-image-secret-123");
}

TEST_F(SettingsViewsTest, OpeningRootLanguageRowsAndTheModelPickerEntry) {
  AuthDialog d(host_);
  // An argument of blanks only counts as no argument and opens the root view.
  d.openSettingsDialog({"  "});
  EXPECT_EQ(d.auth.View, authViewSettingsRoot);
  EXPECT_EQ(d.authOptions().size(), 14u);
  d.handleAuthKey(term::Key{term::KeyType::kEsc});
  EXPECT_FALSE(d.auth.Open);

  // The first word selects the provider page; the further word has no effect on which page opens.
  d.openSettingsDialog({"deepseek", "extra"});
  EXPECT_EQ(d.auth.View, authViewSettingsDetail);
  EXPECT_EQ(d.auth.ProviderID, "deepseek");

  d.openSettingsDialog({});
  d.selectSettingsRoot("tuilang.scope");
  // With no project available the scope stays as it was and only the error line changes. Once a
  // project is available, the same press switches it.
  EXPECT_EQ(d.auth.Error, "Project scope is unavailable outside a project directory.");
  EXPECT_EQ(host_.scope, "global");
  host_.projectAvailable = true;
  d.selectSettingsRoot("tuilang.scope");
  EXPECT_EQ(host_.scope, "project");
  d.selectSettingsRoot("tuilang");
  d.selectSettingsRoot("tuilang.save");
  EXPECT_EQ(host_.log, (std::vector<std::string>{"tuilang:project:zh", "tuilang:project:auto"}));

  host_.log.clear();
  d.pushAuthView(authViewSettingsDefaults);
  d.selectSettingsFieldValue("defaults.modelPicker");
  EXPECT_FALSE(d.auth.Open);
  // The language scope is "project" at this point, yet the default model dialog is asked for with
  // "global": the two scopes are separate. The settings dialog closes before the other one takes
  // over.
  EXPECT_EQ(host_.log, std::vector<std::string>{"defaultModel:global"});
}

// ---------------------------------------------------------------------------------------------
// Model picker and default model

term::Key typed(std::string_view text) {
  term::Key k;
  k.type = term::KeyType::kRunes;
  k.runes = ToRunes(text);
  return k;
}

// Follows one cursor through wrapping, scrolling and filtering. The numbers depend on each other,
// so a changed key press shifts the later expectations.
TEST(ModelPicker, FilterWindowWrapAndSwitch) {
  sessionHost host;
  auto provider = std::make_shared<retryRecordingProvider>();
  for (int i = 1; i <= 25; ++i) {
    auto m = std::make_shared<provider::Model>();
    // Numbers below ten get a leading zero, and every fifth ID ends in "-mini": 05, 10, 15, 20 and
    // 25, the five matches the filter finds later.
    m->ID =
        std::string(i < 10 ? "gpt-0" : "gpt-") + std::to_string(i) + (i % 5 == 0 ? "-mini" : "");
    m->Name = "Model " + std::to_string(i);
    provider->models.push_back(m);
  }
  host.providerObject = provider;
  // The current model is at index 2, but the picker opens with the cursor at 0, which is why a
  // single Up reaches index 24.
  host.model = provider->models[2];
  ModelPicker p(host);
  p.openModelDialog();
  EXPECT_FALSE(host.mainFocused);
  p.handleModelKey(term::Key{term::KeyType::kUp});  // wraps to the last entry
  EXPECT_EQ(p.modelDialog.Cursor, 24);
  // Three more steps bring the cursor from 24 to 21, the 22nd entry. The ten visible rows still
  // end at the last entry, so gpt-15 is just outside.
  for (int i = 0; i < 3; ++i) p.handleModelKey(term::Key{term::KeyType::kUp});
  const std::string view = term::Strip(p.renderModelDialog());
  EXPECT_NE(view.find("Showing 16-25 of 25"), std::string::npos) << view;
  EXPECT_NE(view.find("› "), std::string::npos);
  EXPECT_EQ(view.find("gpt-15"), std::string::npos);

  // Upper-case text finds the lower-case IDs, so matching ignores case. The cursor at 21 no longer
  // fits five entries and is pulled back to 4.
  p.handleModelKey(typed("MINI"));
  EXPECT_EQ(p.modelDialog.Filtered.size(), 5u);
  EXPECT_EQ(p.modelDialog.Cursor, 4);  // moved to the new last entry
  // Down from the last match wraps to index 0, so Enter picks gpt-05-mini.
  p.handleModelKey(term::Key{term::KeyType::kDown});
  p.handleModelKey(term::Key{term::KeyType::kEnter});
  EXPECT_FALSE(p.isOpen());
  EXPECT_TRUE(host.mainFocused);
  EXPECT_EQ(host.log, (std::vector<std::string>{"switch:gpt-05-mini",
                                                "out:✅ Model switched to: Model 5 (gpt-05-mini)"}));

  p.openModelDialog();
  p.handleModelKey(typed("zzz"));
  EXPECT_NE(term::Strip(p.renderModelDialog()).find("No models match."), std::string::npos);
  // With no match there is nothing to choose: Enter must neither switch nor close the picker.
  p.handleModelKey(term::Key{term::KeyType::kEnter});
  EXPECT_TRUE(p.isOpen());
  p.handleModelKey(term::Key{term::KeyType::kEsc});
  EXPECT_FALSE(p.isOpen());
}

// Adds nothing to the fixture; it only gives the default model test a suite name of its own.
class DefaultModelTest : public SettingsViewsTest {};

TEST_F(DefaultModelTest, ProjectScopeWritesOnlyTheProjectFileAndSwitches) {
  // "loop" can be turned into a provider, while "bare" names an API that does not exist and so
  // fails validation at the moment of saving.
  Write(global_file(), R"({"providers": {"loop": {"api": "openai-chat",
      "baseUrl": "http://127.0.0.1:9/v1", "apiKey": "k", "models": [{"id": "m1"}, {"id": "m2"}]},
      "bare": {"api": "no-such-api", "baseUrl": "http://127.0.0.1:9/v1",
      "models": [{"id": "b1"}]}}})");
  Write(project_file(), R"({"unknownProjectKey": true})");
  Reload();
  const std::string global_before = Read(global_file());
  DefaultModelDialog dlg(host_);
  dlg.openDefaultModelDialog("project");
  dlg.handleDefaultModelKey(typed("bare"));
  ASSERT_EQ(dlg.defaultModelDialog.Filtered, std::vector<std::string>{"bare"});
  dlg.handleDefaultModelKey(term::Key{term::KeyType::kEnter});
  EXPECT_EQ(dlg.defaultModelDialog.View, defaultModelViewModels);
  // Read after the provider is chosen and just before the model is confirmed, so the comparison
  // below covers exactly the refused save.
  const std::string project_before = Read(project_file());
  dlg.handleDefaultModelKey(term::Key{term::KeyType::kEnter});
  EXPECT_TRUE(dlg.isOpen());
  EXPECT_TRUE(dlg.defaultModelDialog.Error.starts_with("Provider validation failed: "))
      << dlg.defaultModelDialog.Error;
  EXPECT_EQ(Read(project_file()), project_before);
  EXPECT_EQ(Read(global_file()), global_before);

  // Going back must also clear the search. If "bare" stayed in it, the text typed next would be
  // added to it and match no provider.
  dlg.handleDefaultModelKey(term::Key{term::KeyType::kEsc});  // back to the full list
  EXPECT_EQ(dlg.defaultModelDialog.View, defaultModelViewProviders);
  EXPECT_TRUE(dlg.defaultModelDialog.Search.empty());
  dlg.handleDefaultModelKey(typed("loop"));
  dlg.handleDefaultModelKey(term::Key{term::KeyType::kEnter});
  // The cursor starts on m1, so one Down selects m2, the ID expected in the file and in the log.
  dlg.handleDefaultModelKey(term::Key{term::KeyType::kDown});
  dlg.handleDefaultModelKey(term::Key{term::KeyType::kEnter});
  EXPECT_FALSE(dlg.isOpen());
  EXPECT_EQ(Read(global_file()), global_before);
  auto project = cfg::ParseSettingsJSON(Read(project_file()));
  ASSERT_TRUE(project);
  EXPECT_EQ((*project)["defaultProvider"], "loop");
  EXPECT_EQ((*project)["defaultModel"], "m2");
  // The save merges into the existing project file, so a member the program does not know
  // survives.
  EXPECT_EQ((*project)["unknownProjectKey"], true);
  // The provider and model are applied to the session before the success line is printed. The
  // model switch is part of that one call and has no "switch:" entry.
  EXPECT_EQ(host_.log, (std::vector<std::string>{
                           "applied:loop/m2", "out:✅ Default model saved (project): loop / m2"}));
  EXPECT_EQ(host_.settings->defaultModel, "m2");
}

// ---------------------------------------------------------------------------------------------
// Environment dialog

TEST_F(SettingsViewsTest, EnvDialogWritesTheShownRowsOnDoneAndDiscardsOnEsc) {
  // Edits stay in the dialog until Done is chosen. The first half adds a variable and leaves with
  // Esc, the second half adds and deletes and then confirms.
  cfg::EnvConfig start;
  start.Vars = {{"API_TOKEN", "tok-0123456789"}, {"PLAIN", "visible"}};
  ASSERT_TRUE(start.Save());
  const std::string before = Read(cfg::GlobalEnvPath());
  EnvDialog e(host_);
  auto key = [&](term::KeyType t) { e.handleEnvKey(term::Key{t}); };
  e.openEnvDialog();
  const std::string list = term::Strip(e.renderEnvDialog());
  EXPECT_NE(list.find("API_TOKEN = ****"), std::string::npos) << list;
  EXPECT_EQ(list.find("tok-0123"), std::string::npos) << list;
  EXPECT_NE(list.find("PLAIN = visible"), std::string::npos);
  // Add FOO=1 (refused), then FOO with a value; Esc discards it all.
  key(term::KeyType::kDown);
  // With two variables the rows are API_TOKEN 0, PLAIN 1, "+ Add Variable" 2 and "✓ Done" 3, so
  // two Downs reach the add row.
  key(term::KeyType::kDown);
  key(term::KeyType::kEnter);
  e.handleEnvKey(typed("FOO=1"));
  key(term::KeyType::kEnter);
  EXPECT_EQ(e.envDialog.Error, "Invalid environment variable name");
  // The refused name leaves the dialog asking for a name, so the text can be replaced and
  // submitted again.
  e.envInput = e.envInput.SetValue("FOO");
  key(term::KeyType::kEnter);
  EXPECT_EQ(e.envDialog.InputMode, "value");
  e.handleEnvKey(typed("bar baz"));
  key(term::KeyType::kEnter);
  key(term::KeyType::kEsc);
  EXPECT_FALSE(e.isOpen());
  EXPECT_EQ(Read(cfg::GlobalEnvPath()), before);

  e.openEnvDialog();
  key(term::KeyType::kUp);  // wraps to "✓ Done"
  // Done is at index 3 again, which also shows that the FOO added before Esc is gone from the
  // reopened list.
  EXPECT_EQ(e.envDialog.Cursor, 3);
  key(term::KeyType::kUp);
  key(term::KeyType::kEnter);
  e.handleEnvKey(typed("FOO"));
  key(term::KeyType::kEnter);
  // The spaces around the value are part of it and must survive both the save and the load.
  e.handleEnvKey(typed(" spaced "));
  key(term::KeyType::kEnter);
  // Rows: API_TOKEN, FOO, PLAIN; delete PLAIN (the last variable row).
  e.envDialog.Cursor = 2;
  key(term::KeyType::kBackspace);
  // The deleted row was at index 2, and the rows below move up by one: add goes from 3 to 2 and
  // Done from 4 to 3. The cursor keeps its index, so one Down reaches Done.
  EXPECT_EQ(e.envDialog.Cursor, 2);  // now on "+ Add Variable"
  key(term::KeyType::kDown);
  key(term::KeyType::kEnter);
  EXPECT_FALSE(e.isOpen());
  // The file is loaded again and compared as a whole, so a PLAIN that was not removed would fail,
  // and so would a masked token written in place of the real one.
  EXPECT_EQ(cfg::LoadEnv().Vars, (std::map<std::string, std::string, std::less<>>{
                                     {"API_TOKEN", "tok-0123456789"}, {"FOO", " spaced "}}));
}

}  // namespace
}  // namespace quarn::tui::configdlg
