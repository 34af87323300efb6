/*
 * Tests the environment store against a real file in the fixture's configuration folder. They
 * compare the saved bytes and permissions, check that a rejected patch changes neither memory nor
 * disk, and set the forgiving and the strict loader against the same damaged files.
 */
#include "internal/config/env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/test_fixture.hpp"

namespace quarn::config {
namespace {

using ::testing::HasSubstr;

using Env = testing::ConfigTest;

TEST_F(Env, LoadAndSave) {
  EnvConfig env = LoadEnv();
  EXPECT_TRUE(env.Vars.empty());
  ASSERT_TRUE(env.Save());
  EXPECT_EQ(Read(config_dir() / "env.json"), "{\n  \"vars\": {}\n}\n");
  EXPECT_EQ(Mode(config_dir() / "env.json"), 0600u);
  EXPECT_EQ(Mode(config_dir()), 0700u);

  // Names are trimmed but values are not: "ZED" is stored with its value still padded.
  ASSERT_TRUE(env.Set(" ZED ", " spaced value "));
  ASSERT_TRUE(env.Set("ALPHA", "<&>"));
  ASSERT_TRUE(env.Set("has space", "ok"));
  // Fixes the exact output: "<", "&" and ">" are escaped, and sorting is by byte, which puts the
  // lower-case "has space" after "ZED".
  EXPECT_EQ(Read(config_dir() / "env.json"),
            "{\n  \"vars\": {\n    \"ALPHA\": \"\\u003c\\u0026\\u003e\",\n"
            "    \"ZED\": \" spaced value \",\n    \"has space\": \"ok\"\n  }\n}\n");
  EXPECT_EQ(LoadEnv().List(), env.Vars);

  ASSERT_TRUE(env.Unset("missing"));
  // Unset trims as well, so " ZED" removes "ZED".
  ASSERT_TRUE(env.Unset(" ZED"));
  EXPECT_FALSE(LoadEnv().Vars.contains("ZED"));
  ASSERT_TRUE(env.Clear());
  EXPECT_TRUE(LoadEnv().Vars.empty());

  Write(config_dir() / "env.json", "{broken");
  EXPECT_TRUE(LoadEnv().Vars.empty());
  Write(config_dir() / "env.json", R"({"vars": null})");
  EXPECT_TRUE(LoadEnv().Vars.empty());
}

TEST_F(Env, PatchChecksEverythingFirst) {
  EnvConfig env;
  // Filled in memory only, so the file does not exist until something saves.
  env.Vars = {{"KEEP", "1"}, {"DROP", "2"}};
  struct Case {
    std::map<std::string, std::string, std::less<>> set;
    std::vector<std::string> unset;
    const char* error;
  };
  // The first two cases collide only after trimming: " A " meets "A" across the two lists, and "
  // A" meets "A" within the set list.
  const Case cases[] = {
      {{{"A", "1"}}, {" A "}, "environment variable \"A\" cannot be both set and unset"},
      {{{"A", "1"}, {" A", "2"}}, {}, "duplicate environment variable name \"A\""},
      {{{"A=B", "1"}}, {}, "invalid environment variable name"},
      {{}, {"LINE\nFEED"}, "invalid environment variable name"},
      {{{"   ", "1"}}, {}, "invalid environment variable name"},
  };
  for (const auto& c : cases) {
    auto st = env.ApplyPatch(c.set, c.unset);
    ASSERT_FALSE(st) << c.error;
    EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    // Both original variables must still be there, with nothing added, after each rejected patch.
    EXPECT_EQ(env.Vars.size(), 2u);
  }
  EXPECT_TRUE(IsError(env.Set("X=1", "v").error(), kInvalidEnvName));
  // Neither the failed patches nor the failed Set may have reached the save.
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "env.json"));

  // "DROP" listed twice and "ABSENT", which was never set, are both accepted among the unsets.
  ASSERT_TRUE(env.ApplyPatch({{" NEW ", "v"}}, {"DROP", "DROP", "ABSENT"}));
  EXPECT_EQ(LoadEnv().Vars,
            (std::map<std::string, std::string, std::less<>>{{"KEEP", "1"}, {"NEW", "v"}}));
  // An empty patch still writes the file.
  std::filesystem::remove(config_dir() / "env.json");
  ASSERT_TRUE(env.ApplyPatch({}, {}));
  EXPECT_TRUE(std::filesystem::exists(config_dir() / "env.json"));
}

TEST_F(Env, StrictLoadRefusesWhatTheForgivingLoadWouldDrop) {
  const auto path = config_dir() / "env.json";
  auto missing = LoadEnvStrict();
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->Vars.empty());
  // All of these hold no variables to lose, including an object without "vars", so the strict
  // loader accepts them.
  for (const char* empty : {"", "  \n", "null", R"({"other": 1})"}) {
    Write(path, empty);
    auto loaded = LoadEnvStrict();
    ASSERT_TRUE(loaded) << empty << ": " << loaded.error().message();
    EXPECT_TRUE(loaded->Vars.empty()) << empty;
  }
  Write(path, R"({"vars": {"A": "1"}})");
  auto good = LoadEnvStrict();
  ASSERT_TRUE(good);
  EXPECT_EQ(good->Vars.at("A"), "1");
  // Damage at each level: text that does not parse, a document that is no object, "vars" that is
  // no object, and a value that is no string. The forgiving loader gives an empty set for each,
  // which would erase the file's content if saved.
  for (const char* broken : {"{broken", "[]", R"({"vars": []})", R"({"vars": {"A": 1}})"}) {
    Write(path, broken);
    EXPECT_TRUE(LoadEnv().Vars.empty()) << broken;
    auto loaded = LoadEnvStrict();
    ASSERT_FALSE(loaded) << broken;
    EXPECT_FALSE(loaded.error().message().empty());
  }
}

}  // namespace
}  // namespace quarn::config
