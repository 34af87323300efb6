/*
 * Runs the diagnostics against settings files written by the fixture and looks up the resulting
 * checks by ID, comparing status, detail and fix text. The first test needs no files and covers
 * the text rules that turn names and findings into IDs, variable names and summaries. Files and
 * environment variables have to be in place before RunDiagnostics is called, since the report is a
 * finished value. Parts of the result depend on the host, so some assertions are computed from the
 * report or made conditional.
 */
#include "internal/doctor/diagnostics.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/config/test_fixture.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/config/trust.hpp"
#include "internal/db/cache.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"

namespace quarn::doctor {
namespace {

// Returns the first check with this ID, or null when there is none. The pointer refers into the
// response, so a response whose check is inspected later must be held in a named variable; a
// temporary serves only within the same expression.
const Check* Find(const Response& r, std::string_view id) {
  for (const Check& c : r.Checks) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

class DiagnosticsTest : public config::testing::ConfigTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, then the variable is cleared, so that a value from the
    // developer's shell cannot resolve the ${MYPROV_KEY} reference used below.
    ConfigTest::SetUp();
    env_.Unset("MYPROV_KEY");
  }
  // A global settings file whose default provider is a local one with a key.
  void WriteGlobal(std::string_view key, std::string_view model = "m1") {
    // Key and model are spliced into the JSON without escaping, so neither may contain a quote or
    // backslash. The provider lists just m1; passing another model gives a default that is not
    // listed.
    Write(global_file(), std::string(R"({"defaultProvider":"myprov","defaultModel":")") +
                             std::string(model) +
                             R"(","providers":{"myprov":{"api":"openai-chat","baseUrl":"http://127.0.0.1:9","apiKey":")" +
                             std::string(key) + R"(","models":[{"id":"m1","name":"M1"}]}}})");
  }
};

TEST(DiagnosticsRules, StableIDApiKeyEnvAndSummary) {
  // Letters become lower case, a run of other characters becomes one dash, and dashes at the ends
  // are dropped: the space turns into "-" and the final "!" vanishes.
  EXPECT_EQ(stableID("My Provider!"), "my-provider");
  EXPECT_EQ(stableID("Acme AI/Chat"), "acme-ai-chat");
  // A name without a usable character yields an empty ID.
  EXPECT_EQ(stableID("  __ "), "");
  EXPECT_EQ(stableID("LOOMCRAFTS_MODEL"), "loomcrafts-model");
  EXPECT_EQ(apiKeyEnv("my-provider", nullptr), "MY_PROVIDER_API_KEY");
  // The outer dashes are trimmed before the suffix is added, so no stray underscores appear.
  EXPECT_EQ(apiKeyEnv("-x-", nullptr), "X_API_KEY");
  config::ProviderConfig ref;
  ref.apiKey = " ${ACME_TOKEN} ";
  // A reference in the configured key takes precedence over the name derived from the provider,
  // and blanks around it are ignored.
  EXPECT_EQ(apiKeyEnv("acme", &ref), "ACME_TOKEN");
  ref.apiKey = "${1BAD}";
  // A variable name cannot start with a digit, so this is not taken as a reference and the derived
  // name is used.
  EXPECT_EQ(apiKeyEnv("acme", &ref), "ACME_API_KEY");
  // A missing key has its own sentence, with the provider taken from the text before the colon.
  EXPECT_EQ(summaryFor({"provider.default", "error", "Default provider", "acme: missing API key", ""}),
            "Default provider acme has no API key");
  EXPECT_EQ(summaryFor({"x", "warn", "Shell", "", ""}), "Shell check failed");
  EXPECT_EQ(summaryFor({"x", "warn", "Shell", "/bin/zz (not found)", ""}),
            "Shell: /bin/zz (not found)");
}

TEST_F(DiagnosticsTest, NoSettingsFilesUsesDefaults) {
  Response r = RunDiagnostics("", "1.0.0");
  ASSERT_FALSE(r.Checks.empty());
  EXPECT_EQ(r.Checks[0].ID, "cli");
  EXPECT_EQ(r.Checks[0].Detail, "1.0.0");
  const Check* cwd = Find(r, "cwd");
  ASSERT_TRUE(cwd);
  EXPECT_EQ(cwd->Detail, std::filesystem::current_path().string());
  const Check* cfg = Find(r, "config");
  ASSERT_TRUE(cfg);
  // A missing settings file is normal: the file check is skipped, while parsing still reports ok
  // because the defaults apply.
  EXPECT_EQ(cfg->Status, "skip");
  EXPECT_EQ(cfg->Detail, global_file().string() + " (not found; defaults in use)");
  EXPECT_EQ(Find(r, "config.parse")->Status, "ok");
  EXPECT_TRUE(Find(r, "provider.default"));
  EXPECT_EQ(Find(r, "mcp")->Status, "skip");
  // Only "error" clears OK.
  bool any_error = false;
  for (const Check& c : r.Checks) any_error |= c.Status == "error";
  // Other checks depend on the machine, so OK is compared with a value worked out from the report
  // instead of a fixed one.
  EXPECT_EQ(r.OK, !any_error);
  // A version of blanks is replaced; one with blanks around it is kept as passed.
  EXPECT_NE(RunDiagnostics("", "   ").Version, "   ");
  EXPECT_EQ(RunDiagnostics("", " 2.0 ").Version, " 2.0 ");
}

TEST_F(DiagnosticsTest, BrokenProjectSettingsFile) {
  WriteGlobal("k");
  // The global file stays valid, so the failure can come only from the project file.
  Write(project_file(), "{ not json");
  Response r = RunDiagnostics("", "1.0.0");
  const Check* cfg = Find(r, "config");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Status, "error");
  EXPECT_TRUE(cfg->Detail.starts_with(global_file().string() + ": ")) << cfg->Detail;
  EXPECT_NE(cfg->Detail.find("project settings"), std::string::npos) << cfg->Detail;
  EXPECT_EQ(cfg->Fix, "Fix settings.json syntax");
  EXPECT_EQ(Find(r, "config.parse")->Status, "error");
  const Check* prov = Find(r, "provider.default");
  EXPECT_EQ(prov->Status, "error");
  // Checks that need settings degrade in two ways: provider and sessions report that settings are
  // unavailable, while the sandbox check is left out.
  EXPECT_EQ(prov->Detail, "settings unavailable");
  EXPECT_FALSE(Find(r, "sandbox.config"));
  EXPECT_EQ(Find(r, "sessions")->Detail, "settings unavailable");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Summary, "settings: " + cfg->Detail);
}

TEST_F(DiagnosticsTest, UnresolvedKeyReferenceNamesTheVariable) {
  WriteGlobal("${MYPROV_KEY}");
  Response r = RunDiagnostics("", "1.0.0");
  const Check* prov = Find(r, "provider.default");
  ASSERT_TRUE(prov);
  EXPECT_EQ(prov->Status, "error");
  EXPECT_EQ(prov->Detail, "myprov: missing API key");
  EXPECT_EQ(prov->Fix, "Set myprov.apiKey or MYPROV_KEY");
  EXPECT_EQ(r.Summary, "Default provider myprov has no API key");
}

TEST_F(DiagnosticsTest, ProjectCommandKeyIsNeverRun) {
  // Shell commands are allowed and the project is trusted, so the missing marker shows that a
  // command from project settings is refused for its origin alone.
  env_.Set("LOOMCRAFTS_ALLOW_SHELL_CONFIG", "1");
  WriteGlobal("${MYPROV_KEY}");
  const auto marker = tmp_ / "ran";
  // The command would create the marker file if it ran, which makes any execution visible
  // afterwards.
  Write(project_file(), std::string(R"({"providers":{"myprov":{"apiKey":"!touch )") +
                            marker.string() + R"("}}})");
  ASSERT_TRUE(config::TrustProject());  // not run even from a trusted project
  Response r = RunDiagnostics("", "1.0.0");
  EXPECT_FALSE(std::filesystem::exists(marker));
  const Check* prov = Find(r, "provider.default");
  ASSERT_TRUE(prov);
  EXPECT_EQ(prov->Detail, "myprov: command key (not run): missing API key");
}

TEST_F(DiagnosticsTest, ModelNotListedAndDuplicateMCPNames) {
  WriteGlobal("k", "nope");
  // "Tools!" and "tools" both reduce to the ID "mcp.tools". The disabled server and the one with
  // the placeholder URL must yield no check.
  Write(config_dir() / "mcp.json",
        R"({"mcpServers":[{"name":"Tools!","command":"tools"},{"name":"tools","command":"t2"},
            {"name":"off","command":"x","enabled":false},{"name":"tmpl","url":"https://your-mcp-server.example.com/mcp"}]})");
  Response r = RunDiagnostics("", "1.0.0");
  const Check* prov = Find(r, "provider.default");
  ASSERT_TRUE(prov);
  EXPECT_EQ(prov->Status, "ok");
  const Check* model = Find(r, "model.default");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->Status, "error");
  EXPECT_EQ(model->Detail, "myprov/nope: model is not available");
  EXPECT_EQ(r.Summary, "Default model: myprov/nope: model is not available");
  int tools = 0;
  // Find stops at the first match, so duplicates have to be counted by hand: both servers keep
  // their own check despite the shared ID.
  for (const Check& c : r.Checks) tools += c.ID == "mcp.tools";
  EXPECT_EQ(tools, 2);
  EXPECT_FALSE(Find(r, "mcp.off"));
  EXPECT_FALSE(Find(r, "mcp.tmpl"));

  Write(config_dir() / "mcp.json", "{ broken");
  Response broken = RunDiagnostics("", "1");
  const Check* mcp = Find(broken, "mcp");
  ASSERT_TRUE(mcp);
  EXPECT_EQ(mcp->Status, "error");
  EXPECT_EQ(mcp->Fix, "Fix mcp.json syntax");
}

TEST_F(DiagnosticsTest, EnvironmentOverrideWarnsAndContextFiles) {
  WriteGlobal("k");
  env_.Set("LOOMCRAFTS_MODE", "plan");
  // A directory with the name of a context file must not count as one, so only CLAUDE.md is
  // reported.
  std::filesystem::create_directories(project() / "AGENTS.md");
  Write(project() / "CLAUDE.md", "x");
  Response r = RunDiagnostics("", "1.0.0");
  const Check* env = Find(r, "environment.loomcrafts-mode");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Status, "warn");
  EXPECT_EQ(env->Detail, "LOOMCRAFTS_MODE overrides defaultMode");
  EXPECT_EQ(Find(r, "context.project")->Detail, "CLAUDE.md");
  // An error or a shell warning from the host may take the summary's place, so the text is
  // compared only when neither is present.
  if (r.OK && Find(r, "environment.shell")->Status == "ok") {
    EXPECT_EQ(r.Summary, "Environment override: LOOMCRAFTS_MODE overrides defaultMode");
  }
}


// The database check runs only when asked, says when the check before it ran, and turns a
// finding into an error with a way out.
TEST_F(DiagnosticsTest, TheSessionsDatabaseIsCheckedOnRequest) {
  auto settings = config::LoadSettingsFor("");
  ASSERT_TRUE(settings) << settings.error().message();
  // The path comes from the loaded settings, so the test creates the database where the
  // diagnostics will look for it.
  const std::string dir = settings->GetSessionDir();
  ASSERT_TRUE(EnsureDir(dir, 0700));
  const std::string path = JoinPath(dir, "sessions.db");

  EXPECT_FALSE(Find(RunDiagnostics("", "1", /*check_database=*/false), "sessions.integrity"));
  const Response before = RunDiagnostics("", "1", true);
  const Check* none = Find(before, "sessions.integrity");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Status, "skip");
  EXPECT_EQ(none->Detail, "no sessions database yet");

  {
    // The inner scope ends the handle's life before CloseAll is called.
    Result<db::Database> made = db::Open(path);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(made->Exec("CREATE TABLE t (x)"));
  }
  ASSERT_TRUE(db::CloseAll());
  const Response checked = RunDiagnostics("", "1", true);
  const Check* first = Find(checked, "sessions.integrity");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, "ok");
  // This run finds no earlier record but leaves one behind, which the next run must mention.
  EXPECT_EQ(first->Detail, "ok, checked now (no earlier check recorded)");
  ASSERT_TRUE(db::CloseAll());
  const Response again = RunDiagnostics("", "1", true);
  const Check* second = Find(again, "sessions.integrity");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Status, "ok");
  // The recorded time varies, so only its first two digits are compared, and the earlier verdict
  // is checked at the end of the text.
  EXPECT_TRUE(second->Detail.starts_with("ok, checked now (last check before this one: 20"))
      << second->Detail;
  EXPECT_TRUE(second->Detail.ends_with(", ok)")) << second->Detail;
  ASSERT_TRUE(db::CloseAll());

  // The database is replaced at the same path after CloseAll, so the next check meets a file that
  // exists but has invalid content.
  ASSERT_TRUE(WritePrivateFile(path, "not a database at all, just text"));
  Response broken = RunDiagnostics("", "1", true);
  const Check* bad = Find(broken, "sessions.integrity");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Status, "error");
  EXPECT_NE(bad->Detail.find("file is not a database"), std::string::npos) << bad->Detail;
  EXPECT_EQ(bad->Fix, "Restore " + path + " from a backup, or move it aside to start afresh");
  EXPECT_FALSE(broken.OK);
}

}  // namespace
}  // namespace quarn::doctor
