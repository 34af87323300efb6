/*
 * Tests the server list through real files: one round trip from hand-written JSON through
 * normalising to the exact saved bytes, then the failures of loading and saving. Error prefixes
 * are checked because they show which step failed.
 */
#include "internal/config/mcp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/test_fixture.hpp"
#include "internal/util/files.hpp"

namespace quarn::config {
namespace {

using ::testing::HasSubstr;

using MCP = testing::ConfigTest;

TEST_F(MCP, LoadNormaliseSave) {
  auto path = (project() / ".quarn" / "mcp.json").string();
  // A missing file must stay recognisable as kNotExist and must not look like a parse error.
  auto missing = LoadMCPConfig(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsError(missing.error(), kNotExist));
  EXPECT_THAT(missing.error().message(), ::testing::Not(HasSubstr("parse MCP config")));

  // The first server has a padded name and a blank type to normalise, and an explicit "enabled":
  // false; the second leaves "enabled" out.
  Write(path, R"({"mcpServers": [
      {"name": " fs ", "type": "  ", "command": "srv", "args": ["-v"], "enabled": false,
       "env": [{"name": "A", "value": "1"}]},
      {"name": "web", "type": "http", "url": "http://127.0.0.1:9/mcp",
       "headers": [{"name": "Authorization", "value": "${TOKEN}"}]}]})");
  auto loaded = LoadMCPConfig(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->MCPServers.size(), 2u);
  EXPECT_EQ(loaded->MCPServers[0].Name, " fs ");  // loading changes nothing
  NormalizeMCPConfig(&*loaded);
  // Null is accepted and does nothing.
  NormalizeMCPConfig(nullptr);
  EXPECT_EQ(loaded->MCPServers[0].Name, "fs");
  EXPECT_EQ(loaded->MCPServers[0].Type, "stdio");
  EXPECT_EQ(loaded->MCPServers[1].Type, "http");

  // Neither "new" nor "dir" exists yet, so the save must create both levels.
  auto out = (tmp_ / "new" / "dir" / "mcp.json").string();
  ASSERT_TRUE(SaveMCPConfig(out, &*loaded));
  EXPECT_EQ(Mode(tmp_ / "new" / "dir"), 0755u);
  EXPECT_EQ(Mode(out), 0600u);
  // Members without a value are left out: "fs" has no "url" or "headers", and "web" has no
  // "command", "args", "enabled" or "env".
  EXPECT_EQ(Read(out),
            "{\n  \"mcpServers\": [\n    {\n      \"name\": \"fs\",\n      \"type\": \"stdio\",\n"
            "      \"command\": \"srv\",\n      \"args\": [\n        \"-v\"\n      ],\n"
            "      \"enabled\": false,\n      \"env\": [\n        {\n          \"name\": \"A\",\n"
            "          \"value\": \"1\"\n        }\n      ]\n    },\n    {\n"
            "      \"name\": \"web\",\n      \"type\": \"http\",\n"
            "      \"url\": \"http://127.0.0.1:9/mcp\",\n      \"headers\": [\n        {\n"
            "          \"name\": \"Authorization\",\n          \"value\": \"${TOKEN}\"\n"
            "        }\n      ]\n    }\n  ]\n}\n");
  auto again = LoadMCPConfig(out);
  ASSERT_TRUE(again);
  // False and absent must remain distinct after the round trip, since an absent value means
  // enabled.
  EXPECT_EQ(again->MCPServers[0].Enabled, false);
  EXPECT_FALSE(again->MCPServers[1].Enabled.has_value());

  ASSERT_TRUE(SaveMCPConfig(out, nullptr));
  EXPECT_EQ(Read(out), "{}\n");

  // The first text is valid JSON with a number for a name and the second does not parse at all;
  // both get the same prefix.
  Write(path, R"({"mcpServers": [{"name": 3}]})");
  EXPECT_THAT(LoadMCPConfig(path).error().message(), HasSubstr("parse MCP config: "));
  Write(path, "{");
  EXPECT_THAT(LoadMCPConfig(path).error().message(), HasSubstr("parse MCP config: "));
}

TEST_F(MCP, SaveFailureLeavesTheOldFile) {
  auto path = (config_dir() / "mcp.json").string();
  // A file cannot replace a folder that has something in it, so the folder step succeeds and the
  // replacement fails.
  Write(path + "/inside", "x");  // a folder in the file's place
  auto st = SaveMCPConfig(path, nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("replace MCP config: "));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(config_dir())) {
    ++entries;
  }
  // The one entry is the "mcp.json" folder itself.
  EXPECT_EQ(entries, 1u);  // no temporary file left
  // A plain file stands where the parent folder should be, so this save already fails at creating
  // the folder.
  Write(tmp_ / "blocker", "");
  EXPECT_THAT(SaveMCPConfig((tmp_ / "blocker" / "mcp.json").string(), nullptr).error().message(),
              HasSubstr("create MCP config dir: "));
}

}  // namespace
}  // namespace quarn::config
