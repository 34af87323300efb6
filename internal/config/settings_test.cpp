/*
 * Exercises the settings record on its own, with no settings file written. The first two tests
 * copy defaults and provider maps, change one copy, and check that the others still read their old
 * values, including which entries are still shared. The last test feeds raw field values to the
 * accessors and checks the effective value each one gives, from sandbox level to shell path.
 * ConfigTest supplies the private home and configuration folder that the expected paths are built
 * from.
 */
#include "internal/config/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/config/catalogue.hpp"
#include "internal/config/test_fixture.hpp"

namespace quarn::config {
namespace {

using SettingsRecord = testing::ConfigTest;

TEST_F(SettingsRecord, DefaultsAreIndependentCopies) {
  Settings a = DefaultSettings();
  Settings b = DefaultSettings();
  // Both records exist before the edits, so storage shared between them would show up in `b`.
  a.sandbox.allowedRead.push_back("/extra");
  a.providers.Edit("openai")->models[0].name = "changed";
  // With shared storage the push above would make this 12 instead of 11.
  EXPECT_EQ(b.sandbox.allowedRead.size(), 11u);
  EXPECT_NE(b.providers.at("openai").models[0].name, "changed");
  EXPECT_EQ(a.skillsDir, (config_dir() / "skills").string());
  EXPECT_EQ(a.sessionDir, (config_dir() / "sessions").string());
  EXPECT_EQ(a.sandbox.passEnv.size(), 12u);
  EXPECT_EQ(a.approval.bashWhitelist.size(), 8u);
}

TEST_F(SettingsRecord, ProviderCopiesShareEntriesUntilOneChanges) {
  const ProviderMap& catalogue = BuiltinProviders();
  Settings a = DefaultSettings();
  Settings b = a;
  // Sharing is checked against the built-in catalogue itself, so it must hold through two steps:
  // building the defaults and then copying them to `b`.
  for (const auto& [id, entry] : catalogue) {
    ASSERT_TRUE(a.providers.SharesEntry(catalogue, id)) << id;
  }

  // The three writes take different routes: operator[] on an existing id, Edit on an existing id,
  // and operator[] on an id that has to be created.
  b.providers["openai"].apiKey = "sk-b";
  b.providers.Edit("anthropic")->models.clear();
  b.providers["mine"].baseUrl = "https://mine.invalid";
  EXPECT_EQ(b.providers.erase("groq"), 1u);
  // An unknown id is no error: erase reports 0 removed and Edit gives a null pointer, so callers
  // of Edit must check it before use.
  EXPECT_EQ(b.providers.erase("nobody"), 0u);
  EXPECT_EQ(b.providers.Edit("nobody"), nullptr);
  const ProviderMap* untouched_maps[] = {&a.providers, &catalogue};
  for (const ProviderMap* untouched : untouched_maps) {
    // The key is still the literal placeholder text, which shows that the defaults keep the
    // reference and do not put the variable's value in its place.
    EXPECT_EQ(untouched->at("openai").apiKey, "${OPENAI_API_KEY}");
    EXPECT_FALSE(untouched->at("anthropic").models.empty());
    EXPECT_FALSE(untouched->contains("mine"));
    EXPECT_TRUE(untouched->contains("groq"));
  }
  EXPECT_EQ(b.providers.at("openai").apiKey, "sk-b");
  EXPECT_TRUE(b.providers.at("anthropic").models.empty());
  EXPECT_EQ(b.providers.size(), catalogue.size());  // one added, one removed
  // An entry nobody wrote to stays shared even though its neighbours in the same map were changed,
  // added or removed.
  EXPECT_TRUE(b.providers.SharesEntry(a.providers, "deepseek-openai"));
  EXPECT_FALSE(b.providers.SharesEntry(a.providers, "openai"));

  // A copy of the changed record shares its change until it makes its own.
  Settings c = b;
  // `c` starts out sharing the already changed entry of `b`, so this edit has to detach it a
  // second time; otherwise `b` would read "sk-c".
  c.providers.Edit("openai")->apiKey = "sk-c";
  EXPECT_EQ(b.providers.at("openai").apiKey, "sk-b");
  c.providers.clear();
  EXPECT_TRUE(c.providers.empty());
  EXPECT_EQ(b.providers.at("openai").apiKey, "sk-b");
  // A record built after all these edits still has the original key, so none of them reached the
  // source of the defaults.
  EXPECT_EQ(DefaultSettings().providers.at("openai").apiKey, "${OPENAI_API_KEY}");
  EXPECT_THROW((void)c.providers.at("openai"), std::out_of_range);
}

TEST_F(SettingsRecord, EffectiveValues) {
  struct LevelCase {
    bool enabled;
    const char* level;
    sandbox::Level want;
  };
  // Levels match exactly: "Strict" with a capital falls back to standard, as does the unknown
  // "none". The last case shows that `enabled` false wins over any level.
  for (const auto& c : {LevelCase{true, "none", sandbox::Level::kStandard},
                        LevelCase{true, "Strict", sandbox::Level::kStandard},
                        LevelCase{true, "strict", sandbox::Level::kStrict},
                        LevelCase{true, "", sandbox::Level::kStandard},
                        LevelCase{false, "strict", sandbox::Level::kNone}}) {
    SandboxSettings sb;
    sb.enabled = c.enabled;
    sb.level = c.level;
    EXPECT_EQ(sb.EffectiveLevel(), c.want) << c.level;
  }
  // The mode is trimmed and lower-cased before it is matched, and a negative concurrency gives way
  // to the default of 10.
  ToolExecutionSettings te{.mode = "  SEQUENTIAL ", .maxConcurrency = -3};
  EXPECT_EQ(te.EffectiveMode(), "sequential");
  EXPECT_EQ(te.EffectiveMaxConcurrency(), 10);
  // "serial" is not a known mode, so it falls back to "parallel" instead of being read as
  // "sequential".
  te.mode = "serial";
  te.maxConcurrency = 4;
  EXPECT_EQ(te.EffectiveMode(), "parallel");
  EXPECT_EQ(te.EffectiveMaxConcurrency(), 4);

  Settings s;  // empty: every accessor gives its default
  EXPECT_TRUE(s.IsPlanToolEnabled());
  EXPECT_FALSE(s.IsArtifactEnabled());
  EXPECT_TRUE(s.IsUpdateCheckEnabled());
  EXPECT_TRUE(s.IsWorktreeEnabled());
  EXPECT_TRUE(s.IsAttachmentStorageReclaimEnabled());
  EXPECT_EQ(s.WorktreeBranchPrefix(), "quarn");
  EXPECT_EQ(s.GetSessionDir(), (config_dir() / "sessions").string());
  // A prefix of blanks is empty once trimmed and therefore counts as not set.
  s.worktree.branchPrefix = "   ";
  EXPECT_EQ(s.WorktreeBranchPrefix(), "quarn");
  s.worktree.branchPrefix = " feat ";
  EXPECT_EQ(s.WorktreeBranchPrefix(), "feat");
  s.sessionDir = "~/sessions";
  EXPECT_EQ(s.GetSessionDir(), (home() / "sessions").string());
  // Unlike the session folder above, the shell path comes back with its tilde unexpanded.
  s.shellPath = "~/sh";
  EXPECT_EQ(s.GetShell(), "~/sh");
  s.maintenance =
      MaintenanceSettings{.reclaimAttachmentStorage = false, .storageReconcileSchedule = " daily "};
  EXPECT_FALSE(s.IsAttachmentStorageReclaimEnabled());
  EXPECT_EQ(s.AttachmentStorageReclaimSchedule(), "daily");

  Settings d = DefaultSettings();
  sandbox::Options options = d.sandbox.Options();
  EXPECT_EQ(options.TmpSize, "100m");
  EXPECT_TRUE(options.ProtectGit);
  EXPECT_EQ(options.PassEnv, d.sandbox.passEnv);
  // Provider and model ids are matched with letter case, so the upper-case spelling of the same
  // model is not found.
  EXPECT_TRUE(d.GetModelConfig("openai", "gpt-5.5"));
  EXPECT_FALSE(d.GetModelConfig("openai", "GPT-5.5"));
  EXPECT_FALSE(d.GetModelConfig("nobody", "gpt-5.5"));
}

}  // namespace
}  // namespace quarn::config
