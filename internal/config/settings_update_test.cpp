/*
 * Checks that changes to the global settings file go through whole or not at all. Each test writes
 * a file, runs an update or a provider save on it, then reads the file back, either as exact text
 * or as parsed JSON. Keys that the program does not know must survive a save, and a refused change
 * must leave the bytes as they were.
 */
#include <gtest/gtest.h>

#include "internal/config/settings_files.hpp"
#include "internal/config/settings_json.hpp"
#include "internal/config/test_fixture.hpp"

namespace quarn::config {
namespace {

using testing::ConfigTest;

using SettingsUpdateTest = ConfigTest;

TEST_F(SettingsUpdateTest, AnEditThatFailsWritesNothing) {
  const std::string original = R"({"b": 1, "a": {"x": true}})";
  Write(global_file(), original);
  // The callback changes the document before it fails, so the test would catch an update that
  // writes the edited copy in spite of the error.
  Status st = UpdateGlobalSettingsDocument([](ordered_json& doc) -> Status {
    doc["b"] = 2;
    return Fail("refused");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refused");
  EXPECT_EQ(Read(global_file()), original);

  // A successful edit keeps what it did not touch and sorts the top level.
  ASSERT_TRUE(UpdateGlobalSettingsDocument([](ordered_json& doc) -> Status {
    doc["c"] = "new";
    return Ok();
  }));
  // The file had "b" before "a"; the saved text has a, b, c with an indent of two spaces.
  EXPECT_EQ(Read(global_file()),
            "{\n  \"a\": {\n    \"x\": true\n  },\n  \"b\": 1,\n  \"c\": \"new\"\n}");
  EXPECT_EQ(Mode(global_file()), 0600u);
}

TEST_F(SettingsUpdateTest, AProviderEntryReplacesOnlyWhatTheFormatKnows) {
  Write(global_file(), R"({
    "providers": {
      "p": {"apiKey": "old", "APIKEY": "shadow", "zone": "eu",
            "models": [{"id": "m", "tier": 1}, {"id": "gone", "tier": 2}]},
      "q": {"api": "openai-chat", "future": [1]}
    },
    "defaultModel": "keep"
  })");
  // The entry lists only model "m", so "gone" must disappear, while "zone" and the "tier" of "m"
  // are unknown to the format and must be carried over.
  ProviderConfig entry;
  entry.api = "openai-chat";
  entry.apiKey = "new";
  ModelConfig m;
  m.id = "m";
  entry.models = {m};
  ASSERT_TRUE(SaveGlobalProviderEntry("p", entry, std::nullopt));
  auto doc = ParseSettingsJSON(Read(global_file()));
  ASSERT_TRUE(doc);
  const ordered_json& p = (*doc)["providers"]["p"];
  EXPECT_EQ(p["apiKey"], "new");
  EXPECT_FALSE(p.contains("APIKEY")) << "a known key in another spelling is replaced too";
  EXPECT_EQ(p["zone"], "eu");
  ASSERT_EQ(p["models"].size(), 1u);
  EXPECT_EQ(p["models"][0]["tier"], 1);
  EXPECT_EQ((*doc)["providers"]["q"]["future"], ordered_json::parse("[1]"));
  EXPECT_EQ((*doc)["defaultModel"], "keep");

  // The pair names the default provider and model. Its empty model removes "defaultModel" from the
  // file instead of storing an empty text.
  ASSERT_TRUE(SaveGlobalProviderEntry("p", entry, std::make_pair(std::string("p"), std::string())));
  doc = ParseSettingsJSON(Read(global_file()));
  EXPECT_EQ((*doc)["defaultProvider"], "p");
  EXPECT_FALSE(doc->contains("defaultModel"));

  // "providers" is an array here, which cannot hold an entry by id, so the save must fail and
  // leave the file alone.
  Write(global_file(), R"({"providers": []})");
  Status st = SaveGlobalProviderEntry("p", entry, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("parse global settings:")) << st.error().message();
  EXPECT_EQ(Read(global_file()), R"({"providers": []})");
}

}  // namespace
}  // namespace quarn::config
