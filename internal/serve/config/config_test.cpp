/*
 * Checks how serve.json text becomes a Config and how a Config goes back to text, first on strings
 * alone and then on real files. The string tests decode documents in the nested and the flat
 * shape, compare the canonical output with golden text and pin the error messages. The file tests
 * share a fixture with a temporary configuration folder and project folder, in which they load,
 * save, create a starter file and add a token. That fixture changes the current directory and an
 * environment variable, which belong to the whole process, so it has to put the directory back
 * after each test.
 */
#include "internal/serve/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/util/files.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::config {
namespace {

// A configuration folder and a project folder that is the current directory.
class ServeConfigFiles : public ::testing::Test {
 protected:
  // The project file is looked up by the relative path .quarn/serve.json, so the process has to
  // stand inside the project folder before LoadConfig or InitConfigForProject runs.
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(tmp_ / "project");
    std::filesystem::current_path(tmp_ / "project");
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time tmp_ goes away, and the next test does not start in this one's project.
  void TearDown() override { std::filesystem::current_path(old_cwd_); }
  // The file that LoadConfig finds through QUARN_DIR. Neither it nor its folder exists until a
  // test writes or saves it.
  std::filesystem::path Global() const { return tmp_ / "cfg" / "serve.json"; }
  std::filesystem::path Project() const { return tmp_ / "project" / ".quarn" / "serve.json"; }

  // Must stay declared before dir_: members are initialised in declaration order, and the
  // initialiser of dir_ builds its path from tmp_.
  testsupport::TempDir tmp_;
  testsupport::ScopedEnv dir_{"QUARN_DIR", (tmp_ / "cfg").c_str()};
  std::filesystem::path old_cwd_;
};

// Compared byte for byte, so member order, the two-space indent and the missing newline at the end
// all count. Changing a default means changing this text too. An unset value can show in two ways:
// security.allowedWorkDirs is written as null, while the top-level allowedWorkDirs, the model and
// the "api" group are left out. The save test also expects exactly this text on disk.
constexpr std::string_view kDefaultCanonical = R"({
  "listen": "127.0.0.1:7872",
  "mode": "yolo",
  "auth": {
    "enabled": false
  },
  "features": {
    "webUI": true,
    "openaiAPI": true,
    "wechat": false,
    "feishu": false,
    "multiAgent": false,
    "cron": true,
    "memory": true
  },
  "sandbox": {
    "enabled": false
  },
  "channels": {
    "artifact": false,
    "sandbox": true,
    "wechat": {
      "enabled": false,
      "autoTyping": false
    },
    "feishu": {
      "enabled": false
    }
  },
  "session": {
    "idleTimeoutSeconds": 1800,
    "maxSessions": 0
  },
  "toolVisibility": {
    "mode": "content",
    "detail": "collapsed"
  },
  "thinking": "medium",
  "systemPromptMode": "append",
  "requestTimeoutSeconds": 1800,
  "maxConcurrentRequests": 0,
  "webSearch": false,
  "browser": false,
  "artifact": false,
  "a2aMaster": false,
  "agent": {
    "maxTurns": 90,
    "budgetPressure": true,
    "contextPressure": true,
    "budgetPressureThreshold": 0.2,
    "contextPressureThreshold": 0.55,
    "runStaleTimeoutSeconds": 600,
    "runMaxDurationSeconds": 57600,
    "backgroundRunMaxSeconds": 57600
  },
  "webUI": {
    "enabled": true,
    "dir": "ui/dist"
  },
  "cron": {
    "enabled": true,
    "interval": 0
  },
  "memory": {
    "enabled": true
  },
  "security": {
    "smartApprovals": true,
    "allowedWorkDirs": null
  },
  "hooks": {}
})";

TEST(ServeConfigCanonical, DefaultsAsGoldenText) {
  EXPECT_EQ(MarshalJSON(DefaultConfig()), kDefaultCanonical);
}

TEST(ServeConfigCanonical, FullConfigurationAsGoldenTextAndBack) {
  // The input mixes the shapes on purpose: "api" holds nested members and the rest is flat. Nearly
  // all values differ from the defaults, so a member that is not read shows up in the golden text.
  auto cfg = DecodeConfigBytes(R"({
    "api": {"listen": "0.0.0.0:9", "enableDelegate": true, "backgroundRunMaxSeconds": 60,
            "logLevel": "debug", "cors": {"enabled": true, "allowOrigins": ["http://a<b>"]},
            "workingDir": "/w"},
    "provider": "p", "model": "m", "mode": "plan",
    "auth": {"enabled": true, "tokens": ["t1"]},
    "sandbox": {"enabled": true, "level": "strict"}, "allowedWorkDirs": [],
    "channels": {"artifact": true, "sandbox": false,
                 "wechat": {"enabled": true, "credPath": "/c", "workDir": "/ww",
                            "autoTyping": true},
                 "feishu": {"appId": "id", "appSecret": "s&x", "workDir": "/fw"}},
    "session": {"idleTimeoutSeconds": 5, "maxSessions": 2},
    "toolVisibility": {"mode": "none", "detail": "expanded"},
    "thinking": "high", "systemPromptMode": "replace", "requestTimeoutSeconds": 7,
    "maxConcurrentRequests": 3, "webSearch": true, "browser": true, "artifact": true,
    "a2aMaster": true,
    "agent": {"maxTurns": 5, "budgetPressure": false, "contextPressure": false,
              "budgetPressureThreshold": 0.25, "contextPressureThreshold": 0.5,
              "runStaleTimeoutSeconds": 1, "runMaxDurationSeconds": 2,
              "backgroundRunMaxSeconds": 3},
    "webUI": {"enabled": false, "dir": "/ui"},
    "cron": {"enabled": false, "interval": 9},
    "memory": {"enabled": false, "path": "/m.md"},
    "security": {"smartApprovals": false, "allowedWorkDirs": ["/a"]},
    "hooks": {"preToolCall": "/pre", "postToolCall": "/post"},
    "features": {"openaiAPI": false, "multiAgent": true}
  })");
  ASSERT_TRUE(cfg) << cfg.error().message();
  const std::string golden = R"({
  "listen": "0.0.0.0:9",
  "provider": "p",
  "model": "m",
  "mode": "plan",
  "defaultWorkDir": "/w",
  "auth": {
    "enabled": true,
    "tokens": [
      "t1"
    ]
  },
  "features": {
    "webUI": false,
    "openaiAPI": false,
    "wechat": true,
    "feishu": false,
    "multiAgent": true,
    "cron": false,
    "memory": false
  },
  "sandbox": {
    "enabled": true,
    "level": "strict"
  },
  "allowedWorkDirs": [],
  "channels": {
    "artifact": true,
    "sandbox": false,
    "wechat": {
      "enabled": true,
      "credPath": "/c",
      "workDir": "/ww",
      "autoTyping": true
    },
    "feishu": {
      "enabled": false,
      "appId": "id",
      "appSecret": "s\u0026x",
      "workDir": "/fw"
    }
  },
  "session": {
    "idleTimeoutSeconds": 5,
    "maxSessions": 2
  },
  "toolVisibility": {
    "mode": "none",
    "detail": "expanded"
  },
  "thinking": "high",
  "systemPromptMode": "replace",
  "requestTimeoutSeconds": 7,
  "maxConcurrentRequests": 3,
  "webSearch": true,
  "browser": true,
  "artifact": true,
  "a2aMaster": true,
  "agent": {
    "maxTurns": 5,
    "budgetPressure": false,
    "contextPressure": false,
    "budgetPressureThreshold": 0.25,
    "contextPressureThreshold": 0.5,
    "runStaleTimeoutSeconds": 1,
    "runMaxDurationSeconds": 2,
    "backgroundRunMaxSeconds": 3
  },
  "webUI": {
    "enabled": false,
    "dir": "/ui"
  },
  "cron": {
    "enabled": false,
    "interval": 9
  },
  "memory": {
    "enabled": false,
    "path": "/m.md"
  },
  "security": {
    "smartApprovals": false,
    "allowedWorkDirs": [
      "/a"
    ]
  },
  "hooks": {
    "preToolCall": "/pre",
    "postToolCall": "/post"
  },
  "api": {
    "enableDelegate": true,
    "backgroundRunMaxSeconds": 60,
    "logLevel": "debug",
    "cors": {
      "enabled": true,
      "allowOrigins": [
        "http://a\u003cb\u003e"
      ]
    }
  }
})";
  EXPECT_EQ(MarshalJSON(*cfg), golden);
  // The canonical form reads back to the same values, so a program write loses nothing.
  auto again = DecodeConfigBytes(golden);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(MarshalJSON(*again), golden);
  // The clone is compared as NestedJSON text rather than in canonical form, so the copy is checked
  // against the other way of writing the record as well.
  auto copy = cloneServeConfig(&*cfg);
  ASSERT_TRUE(copy);
  EXPECT_EQ(WriteJSON(NestedJSON(*copy)), WriteJSON(NestedJSON(*cfg)));
}

TEST(ServeConfigDecode, ShapesAndNormalisation) {
  // The check functions hold the expectations, so that each case can look at just the fields its
  // document is meant to change.
  struct Case {
    const char* name;
    const char* doc;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"defaults", "{}",
       [](const Config& c) {
         // An empty object sets nothing, so these are the values of DefaultConfig after normalize.
         EXPECT_EQ(c.API.backgroundRunMaxSeconds, 57600);
         EXPECT_EQ(c.API.listen, "127.0.0.1:7872");
       }},
      {"top-level web search wins over api",
       R"({"webSearch": false, "api": {"enableWebSearch": true}})",
       [](const Config& c) { EXPECT_FALSE(c.API.enableWebSearch); }},
      {"api web search when no top-level key", R"({"api": {"enableWebSearch": true}})",
       [](const Config& c) { EXPECT_TRUE(c.API.enableWebSearch); }},
      {"feature flag wins over the section",
       R"({"features": {"wechat": true}, "channels": {"wechat": {"enabled": false}}})",
       [](const Config& c) {
         // The section decoder first stores false in Channels.Wechat.Enabled. The flag is applied
         // later and writes true to both fields, so the two agree.
         EXPECT_TRUE(c.Features.wechat);
         EXPECT_TRUE(c.Channels.Wechat.Enabled);
       }},
      {"flat key wins, empty flat string leaves",
       R"({"channels": {"wechat": {"cred_path": "a", "credPath": "b"},
                        "feishu": {"app_id": "x", "appId": ""}}})",
       [](const Config& c) {
         // The nested pass stores "a" from cred_path, then the flat pass replaces it with "b" from
         // credPath. For feishu the nested pass stores "x", and the flat pass ignores the empty
         // appId.
         EXPECT_EQ(c.Channels.Wechat.CredPath, "b");
         EXPECT_EQ(c.Channels.Feishu.AppID, "x");
       }},
      {"zero max turns restores the agent section",
       R"({"agent": {"maxTurns": 0, "budgetPressure": false}})",
       [](const Config& c) {
         // Zero is not kept as "no turns": the whole section falls back to its defaults, so the
         // explicit false for budgetPressure is lost along with the 0.
         EXPECT_EQ(c.Agent.MaxTurns, 90);
         EXPECT_TRUE(c.Agent.BudgetPressure);
       }},
      {"autopilot", R"({"autopilotMode": true, "mode": "plan", "sandbox": {"enabled": true}})",
       [](const Config& c) {
         // Autopilot overrides what the same document says: the mode "plan" becomes "yolo" and the
         // sandbox is switched off again. It also turns on sub-agents, in both the API field and
         // the feature flag.
         EXPECT_EQ(c.API.defaultMode, "yolo");
         EXPECT_FALSE(c.API.sandbox.enabled);
         EXPECT_TRUE(c.API.enableSubAgents);
         EXPECT_TRUE(c.Features.multiAgent);
       }},
      {"request time-out below one", R"({"requestTimeoutSeconds": -3})",
       [](const Config& c) { EXPECT_EQ(c.API.requestTimeoutSeconds, 1800); }},
      {"workDir", R"({"api": {"workingDir": "/old"}, "workDir": "/x"})",
       [](const Config& c) {
         // A work folder given at the top level replaces the nested one, and api.workingDir is
         // cleared so that "/old" does not linger beside "/x".
         EXPECT_EQ(c.API.defaultWorkDir, "/x");
         EXPECT_EQ(c.API.workingDir, "");
       }},
      {"defaultWorkDir wins over workDir", R"({"workDir": "/x", "defaultWorkDir": "/y"})",
       [](const Config& c) { EXPECT_EQ(c.API.defaultWorkDir, "/y"); }},
      {"nested shape, keys in any case",
       R"({"API": {"Listen": "127.0.0.1:1", "auth": {"TOKENS": ["k"]}},
           "security": {"smart_approvals": false, "allowed_work_dirs": ["/s"]}})",
       [](const Config& c) {
         // Keys match without regard to case, so "API", "Listen" and "TOKENS" are found. The
         // snake_case names in "security" belong to the nested pass.
         EXPECT_EQ(c.API.listen, "127.0.0.1:1");
         EXPECT_EQ(c.API.auth.tokens, std::vector<std::string>{"k"});
         EXPECT_FALSE(c.Security.SmartApprovals);
         EXPECT_EQ(c.Security.AllowedWorkDirs, std::vector<std::string>{"/s"});
       }},
      {"openaiAPI touches only the feature", R"({"features": {"openaiAPI": false}})",
       [](const Config& c) {
         // The other feature flags carry their value into a section. This one has no section, and
         // the web UI must stay on when only the API is switched off.
         EXPECT_FALSE(c.Features.openaiAPI);
         EXPECT_TRUE(c.WebUI.Enabled);
       }},
  };
  // A case that fails to decode ends the whole test through ASSERT_TRUE, so later cases are not
  // run. The trace adds the case name to the failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = DecodeConfigBytes(c.doc);
    ASSERT_TRUE(cfg) << cfg.error().message();
    c.check(*cfg);
  }

  // One error from each stage. A top-level "auth" is read by the flat pass alone, the maxSessions
  // inside "api" is refused by the nested pass, and the array is turned away before either pass
  // starts.
  struct Bad {
    const char* doc;
    const char* message;
  } bad[] = {{R"({"auth": {"tokens": "t"}})", "auth.tokens: expected array, got string"},
             {R"({"api": {"session": {"maxSessions": 1.5}}})",
              "api.session.maxSessions: expected integer, got number"},
             {"[]", "serve config: expected object, got array"}};
  for (const auto& b : bad) {
    auto cfg = DecodeConfigBytes(b.doc);
    ASSERT_FALSE(cfg) << b.doc;
    EXPECT_EQ(cfg.error().message(), b.message);
  }
}

TEST_F(ServeConfigFiles, LayersAndLoadErrors) {
  // With neither file present, loading succeeds and gives the defaults; a missing file is no
  // error.
  auto none = LoadConfig();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(MarshalJSON(*none), kDefaultCanonical);

  tmp_.Write("cfg/serve.json", R"({"listen": "127.0.0.1:5", "model": "g", "thinking": "low"})");
  tmp_.Write("project/.quarn/serve.json", R"({"listen": "127.0.0.1:6"})");
  auto layered = LoadConfig();
  ASSERT_TRUE(layered) << layered.error().message();
  // The project file is laid over the global one key by key. It sets only "listen", so the port
  // changes from 5 to 6 while the model and the thinking level still come from the global file.
  EXPECT_EQ(layered->API.listen, "127.0.0.1:6");
  EXPECT_EQ(layered->API.model, "g");
  EXPECT_EQ(layered->API.defaultThinkingLevel, "low");

  // An empty file is not treated like a missing one: it is no valid JSON, so loading fails. The
  // message names the project file by its relative path.
  tmp_.Write("project/.quarn/serve.json", "");
  auto empty = LoadConfig();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("parse project serve config .quarn/serve.json: "))
      << empty.error().message();
  tmp_.Write("cfg/serve.json", "");
  // The empty project file is still there, but LoadConfigFrom reads just the path it is given and
  // repeats that path in its message.
  auto zero = LoadConfigFrom(Global().string());
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().message().starts_with("parse serve config " + Global().string() + ": "))
      << zero.error().message();
}

TEST_F(ServeConfigFiles, SaveKeepsHandWrittenMembers) {
  tmp_.Write("cfg/serve.json", R"({
    "note": "mine", "api": {"listen": "127.0.0.1:1", "extra": 1.50},
    "channels": {"wechat": {"cred_path": "/old", "x": true}},
    "hooks": {"pre_tool_call": "/pre", "comment": "keep"}
  })");
  auto cfg = LoadConfigFrom(Global().string());
  ASSERT_TRUE(cfg);
  // Emptying the hook in the record must delete the old pre_tool_call from the file on saving.
  // Merely keeping members the program does not know would bring the hook back.
  cfg->Hooks.PreToolCall.clear();
  ASSERT_TRUE(SaveConfig(Global().string(), *cfg));
  // Number text is kept while parsing, because otherwise 1.50 could come back as 1.5 and the
  // comparison below would not show whether saving preserved the user's spelling.
  auto doc = ParseJSON(tmp_.Read("cfg/serve.json"), {.keep_number_text = true});
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["note"], "mine");
  EXPECT_EQ(WriteJSON((*doc)["api"]), R"({"extra":1.50})") << "the nested listen moved out";
  EXPECT_EQ((*doc)["listen"], "127.0.0.1:1");
  // cred_path was rewritten under its canonical name credPath with the same value, the two
  // switches were added, and the unknown "x" follows after the known members.
  EXPECT_EQ(WriteJSON((*doc)["channels"]["wechat"]),
            R"({"enabled":false,"credPath":"/old","autoTyping":false,"x":true})");
  EXPECT_EQ(WriteJSON((*doc)["hooks"]), R"({"comment":"keep"})") << "a removed hook is gone";
  // The mask keeps only the permission bits for owner, group and others. What is left must be read
  // and write for the owner alone, as the file can hold tokens and secrets.
  EXPECT_EQ(std::filesystem::status(Global()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ServeConfigFiles, SaveReadsBackTheAPIMembersAndRefusesAnUnreadableFile) {
  // These four members have no top-level key of their own, so they survive a save only if they are
  // written into "api" and read from there again.
  Config cfg = DefaultConfig();
  cfg.API.logLevel = "warn";
  cfg.API.enableDelegate = true;
  cfg.API.enableWorkflows = true;
  cfg.API.backgroundRunMaxSeconds = 600;
  ASSERT_TRUE(SaveConfig(Global().string(), cfg));
  auto back = LoadConfigFrom(Global().string());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->API.logLevel, "warn");
  EXPECT_TRUE(back->API.enableDelegate);
  EXPECT_TRUE(back->API.enableWorkflows);
  EXPECT_EQ(back->API.backgroundRunMaxSeconds, 600);
  // api.backgroundRunMaxSeconds and agent.backgroundRunMaxSeconds are separate fields: 600 in the
  // first must not leak into the second.
  EXPECT_EQ(back->Agent.BackgroundRunMaxSecs, 57600);
  // Switched back to the defaults, the members leave "api" again.
  back->API.logLevel = "info";
  back->API.enableDelegate = back->API.enableWorkflows = false;
  // Zero means that the member is not written. The saved file then equals the default text, which
  // has no "api" group at all.
  back->API.backgroundRunMaxSeconds = 0;
  ASSERT_TRUE(SaveConfig(Global().string(), *back));
  EXPECT_EQ(tmp_.Read("cfg/serve.json"), kDefaultCanonical);

  // A path that exists but cannot be read as a file is left alone, and no temporary file stays.
  std::filesystem::remove(Global());
  // A folder under the file's own name makes the read fail even for a user who may read
  // everything, which changed permissions would not do for root.
  std::filesystem::create_directories(Global());
  auto refused = SaveConfig(Global().string(), cfg);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("read serve config " + Global().string()))
      << refused.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(Global()));
  // The folder that holds serve.json may contain that one entry and nothing else, so a temporary
  // file left by the refused save would be found here.
  for (const auto& entry : std::filesystem::directory_iterator(Global().parent_path())) {
    EXPECT_EQ(entry.path(), Global()) << "left behind";
  }
}

TEST_F(ServeConfigFiles, StarterFileHasItsOwnTokenAndIsNotOverwritten) {
  // The second argument decides what happens to an existing file: with false the call is refused,
  // as shown further down, and with true it succeeds.
  auto path = InitConfigForProject(true, false, "tok-123");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, ".quarn/serve.json");
  auto cfg = LoadConfigFrom(Project().string());
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->API.auth.enabled);
  EXPECT_EQ(cfg->API.auth.tokens, std::vector<std::string>{"tok-123"});
  EXPECT_TRUE(cfg->API.defaultWorkDir.ends_with("/projects"));
  // Written by the user's own command: its token and work folder count in this project.
  auto layered = LoadConfig();
  ASSERT_TRUE(layered);
  EXPECT_EQ(layered->API.auth.tokens, std::vector<std::string>{"tok-123"});
  EXPECT_TRUE(layered->API.defaultWorkDir.ends_with("/projects"));
  // The text is remembered so that the refused second call can be shown to have changed nothing,
  // not even the token.
  std::string before = tmp_.Read("project/.quarn/serve.json");
  auto again = InitConfigForProject(true, false, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "serve.json already exists: .quarn/serve.json");
  EXPECT_EQ(tmp_.Read("project/.quarn/serve.json"), before);
  EXPECT_TRUE(InitConfigForProject(true, true, "other"));

  Config placeholder = DefaultConfig();
  // The blanks around the token check that the comparison ignores surrounding white space.
  placeholder.API.auth.tokens = {"  " + std::string(kPlaceholderAuthToken) + " "};
  EXPECT_FALSE(UsesPlaceholderAuthToken(&placeholder)) << "authentication is off";
  placeholder.API.auth.enabled = true;
  EXPECT_TRUE(UsesPlaceholderAuthToken(&placeholder));
  // A null configuration is answered with false, so callers need no check of their own.
  EXPECT_FALSE(UsesPlaceholderAuthToken(nullptr));
}

// The token a first start makes: written only where none is, authentication turned on, the
// file's other members kept, private.
TEST_F(ServeConfigFiles, AFirstStartTokenGoesOnlyWhereNoneIs) {
  struct Case {
    const char* name;
    const char* before;  // null: no file
    bool makes;
    const char* kept;  // a member still in the file afterwards
  } cases[] = {
      {"no file", nullptr, true, nullptr},
      {"an empty file", "  ", true, nullptr},
      {"authentication off, no tokens",
       R"({"auth": {"enabled": false}, "api": {"Auth": {"enabled": false}}, "model": "m"})", true,
       "\"model\": \"m\""},
      {"a hand-written member", R"({"mine": [1.50]})", true, "1.50"},
      {"a token already", R"({"auth": {"enabled": true, "tokens": ["t-0123456789abcdef"]}})",
       false, "t-0123456789abcdef"},
      {"a token, authentication off",
       R"({"auth": {"enabled": false, "tokens": ["t-0123456789abcdef"]}})", false, "false"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts without the folder, so "no file" also covers creating it, and nothing left
    // by the case before can satisfy the checks.
    std::filesystem::remove_all(tmp_ / "cfg");
    if (tc.before) tmp_.Write("cfg/serve.json", tc.before);
    auto token = EnsureAuthToken(Global().string());
    ASSERT_TRUE(token) << token.error().message();
    const std::string text = tmp_.Read("cfg/serve.json");
    if (tc.kept) {
      EXPECT_NE(text.find(tc.kept), std::string::npos) << text;
    }
    if (!tc.makes) {
      // An empty string means that no token was made. That also holds for a token whose
      // authentication is off: the call does not turn it on, and the file stays the same byte for
      // byte.
      EXPECT_EQ(*token, "");
      EXPECT_EQ(text, tc.before) << "left as it was";
      continue;
    }
    // The new token has 64 characters. Loading the file again must give exactly this one token,
    // which shows that the returned value is the stored one.
    EXPECT_EQ(token->size(), 64u);
    auto cfg = LoadConfigFrom(Global().string());
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_TRUE(cfg->API.auth.enabled);
    EXPECT_EQ(cfg->API.auth.tokens, std::vector<std::string>{*token});
    struct stat st {};
    ASSERT_EQ(::stat(Global().c_str(), &st), 0);
    // Masking with 0777 drops the file type bits that stat reports in the same field.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Unlike the blank file above, broken JSON may hold something the user wants back, so the call
  // fails and leaves the text alone.
  tmp_.Write("cfg/serve.json", "{nope");
  EXPECT_FALSE(EnsureAuthToken(Global().string()));
  EXPECT_EQ(tmp_.Read("cfg/serve.json"), "{nope");
}

// The channel keys of who may write and where the services are: read in both shapes (the
// camelCase key winning), written canonically only when set, and copied through a deep copy.
TEST(ServeConfigChannelKeysTest, BothShapesCanonicalFormAndCopy) {
  // Sets all the new channel keys in snake_case except "domain", which is spelled alike in both
  // shapes. The deep copy at the end uses this record because it fills more fields than the flat
  // one.
  auto nested = DecodeConfigBytes(R"({"channels": {
      "wechat": {"allowed_users": ["n1"], "ilink_base_url": "http://i", "cdn_base_url": "http://c"},
      "feishu": {"allowed_users": ["f1"], "allowed_chats": ["oc"], "domain": "http://d"}}})");
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(nested->Channels.Wechat.AllowedUsers, std::vector<std::string>{"n1"});
  EXPECT_EQ(nested->Channels.Wechat.IlinkBaseURL, "http://i");
  EXPECT_EQ(nested->Channels.Wechat.CdnBaseURL, "http://c");
  EXPECT_EQ(nested->Channels.Feishu.AllowedChats, std::vector<std::string>{"oc"});
  EXPECT_EQ(nested->Channels.Feishu.Domain, "http://d");

  auto flat = DecodeConfigBytes(R"({"channels": {
      "wechat": {"allowed_users": ["n1"], "allowedUsers": ["c1", "c2"], "cdnBaseUrl": "http://x"},
      "feishu": {"allowedUsers": ["f2"], "domain": "http://e"}}})");
  ASSERT_TRUE(flat) << flat.error().message();
  // The camelCase list replaces the snake_case one and is not joined to it, so "n1" is gone.
  EXPECT_EQ(flat->Channels.Wechat.AllowedUsers, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(flat->Channels.Wechat.CdnBaseURL, "http://x");

  // One element of the wrong type refuses the whole list. The message gives the path of the list
  // without the position of the element.
  auto wrong = DecodeConfigBytes(R"({"channels": {"feishu": {"allowedChats": ["a", 1]}}})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "channels.feishu.allowedChats: expected string, got number");

  ordered_json doc = CanonicalJSON(*flat);
  EXPECT_EQ(WriteJSON(doc["channels"]["wechat"]["allowedUsers"]), R"(["c1","c2"])");
  EXPECT_EQ(doc["channels"]["feishu"]["domain"], "http://e");
  // The key has to be tested with contains, because operator[] on a document that is not const
  // would insert the missing member as null.
  EXPECT_FALSE(doc["channels"]["feishu"].contains("allowedChats")) << "empty lists stay out";
  EXPECT_FALSE(CanonicalJSON(DefaultConfig())["channels"]["wechat"].contains("ilinkBaseUrl"));
  auto again = DecodeConfigBytes(MarshalJSON(*flat));
  ASSERT_TRUE(again);
  // Whole channel records are compared here, so a field that the canonical writer drops or the
  // flat reader misses makes them unequal.
  EXPECT_EQ(again->Channels.Wechat, flat->Channels.Wechat);
  EXPECT_EQ(again->Channels.Feishu, flat->Channels.Feishu);

  auto copy = cloneServeConfig(&*nested);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Channels.Wechat, nested->Channels.Wechat);
  EXPECT_EQ(copy->Channels.Feishu, nested->Channels.Feishu);
}

}  // namespace
}  // namespace quarn::serve::config
