/*
 * Runs the loader on real files in a temporary directory, with the environment pointed there so
 * that the developer's own configuration stays out of the results. The fixture writes the two
 * files and flattens the loaded servers to short strings, so a single comparison checks order,
 * replacement and filtering. The trust test is a sequence: it goes from an untrusted project to
 * the switch, then to a trust record, and last to an entry changed after that record was made, so
 * its steps cannot be reordered.
 */
#include "internal/mcp/servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/trust.hpp"
#include "internal/util/log.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::mcp {
namespace {

using ::testing::HasSubstr;

class ConfiguredServers : public ::testing::Test {
 protected:
  std::string work() const { return (tmp_ / "work").string(); }
  void WriteGlobal(std::string_view text) { tmp_.Write("config/mcp.json", text); }
  void WriteProject(std::string_view text) { tmp_.Write("work/.quarn/mcp.json", text); }
  std::vector<std::string> Names() {
    auto servers = LoadConfiguredServers(work());
    // An ASSERT macro cannot be used in a function that returns a value, hence the check here and
    // the separate early return below.
    EXPECT_TRUE(servers) << servers.error().message();
    std::vector<std::string> out;
    if (!servers) return out;
    for (const auto& server : *servers)
      out.push_back(server.Name + ":" + server.Command + server.URL);
    return out;
  }

  // Must stay the first member: members are initialized in order of declaration, and the two below
  // take their paths from it.
  testsupport::TempDir tmp_;
  testsupport::ScopedEnv dir_{"QUARN_DIR", (tmp_ / "config").c_str()};
  testsupport::ScopedEnv home_{"HOME", tmp_.path().c_str()};
  // The trust test needs the switch off at its start; a "1" inherited from the shell would let the
  // "build" server through.
  testsupport::ScopedEnv shell_{kAllowShellConfigEnv, nullptr};
};

TEST_F(ConfiguredServers, FilesMarkersAndOverrides) {
  struct Case {
    const char* name;
    const char* global;   // null: no file
    const char* project;  // null: no file
    std::vector<std::string> want;
  };
  // The project entries in this table are http or sse, which need no trust, so the rows test the
  // merge alone. In the last row, nine entries go in and two come out.
  const Case cases[] = {
      {"no files at all", nullptr, nullptr, {}},
      {"global then project, file order",
       R"({"mcpServers":[{"name":"b","command":"b1"},{"name":"a","command":"a1"}]})",
       R"({"mcpServers":[{"name":"web","type":"http","url":"http://127.0.0.1:1/mcp"}]})",
       {"b:b1", "a:a1", "web:http://127.0.0.1:1/mcp"}},
      {"the project entry replaces the global one of its name, in its place",
       R"({"mcpServers":[{"name":"docs","command":"d1"},{"name":"z","command":"z1"}]})",
       R"({"mcpServers":[{"name":" docs ","type":"http","url":"http://127.0.0.1:2/mcp"}]})",
       {"docs:http://127.0.0.1:2/mcp", "z:z1"}},
      {"a disabled project entry switches the global one off",
       R"({"mcpServers":[{"name":"docs","command":"d1"}]})",
       R"({"mcpServers":[{"name":"docs","type":"sse","url":"http://127.0.0.1:2/s","enabled":false}]})",
       {}},
      {"duplicates within one file stay for the connection to refuse",
       R"({"mcpServers":[{"name":"x","command":"x1"},{"name":"x","command":"x2"}]})",
       nullptr,
       {"x:x1", "x:x2"}},
      {"disabled and template entries are dropped",
       R"({"mcpServers":[
          {"name":"off","command":"o","enabled":false},
          {"name":"on","command":"o","enabled":true},
          {"name":"  ","command":"blank"},
          {"name":"t1","command":"/absolute/path/to/mcp-server"},
          {"name":"t2","type":"http","url":"https://your-mcp-server.example.com/mcp"},
          {"name":"t3","type":"sse","url":"http://127.0.0.1:1/s","messageUrl":"https://your-mcp-server.example.com/m"},
          {"name":"t4","type":"http","url":"http://127.0.0.1:1/mcp","headers":[{"name":"Authorization","value":"Bearer fill-token"}]},
          {"name":"t5","command":"c","env":[{"name":"TOKEN","value":" fill-token "}]},
          {"name":"kept","command":"c","env":[{"name":"TOKEN","value":"fill-token-2"}]}]})",
       nullptr,
       {"on:o", "kept:c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one directory, and a null file is simply not written, so files left by the
    // row before would show up in this one.
    std::filesystem::remove_all(tmp_ / "config");
    std::filesystem::remove_all(tmp_ / "work");
    std::filesystem::create_directories(tmp_ / "work");
    if (c.global) WriteGlobal(c.global);
    if (c.project) WriteProject(c.project);
    EXPECT_EQ(Names(), c.want);
  }
}

TEST_F(ConfiguredServers, ABrokenFileIsNamedAndNothingIsReturned) {
  // The global file is valid, which shows that a broken project file fails the whole call and does
  // not just fall back to the global servers.
  WriteGlobal(R"({"mcpServers":[{"name":"ok","command":"c"}]})");
  WriteProject("{ broken");
  auto servers = LoadConfiguredServers(work());
  ASSERT_FALSE(servers);
  EXPECT_THAT(servers.error().message(),
              HasSubstr("load MCP config " + work() + "/.quarn/mcp.json: parse MCP config: "));
}

// A cloned work tree must not start its own commands: only trust, the user's switch or the
// same entry in the user's own file lets a project stdio server run.
TEST_F(ConfiguredServers, ProjectCommandsWaitForTrust) {
  WriteGlobal(R"({"mcpServers":[{"name":"fs","command":"mcp-fs","args":["--ro"]}]})");
  // "fs2" repeats the command and args of the global "fs" and may run, "build" has no such twin,
  // and "web" starts no command.
  WriteProject(R"({"mcpServers":[
      {"name":"fs2","command":"mcp-fs","args":["--ro"]},
      {"name":"build","command":"./evil.sh"},
      {"name":"web","type":"http","url":"http://127.0.0.1:1/mcp"}]})");
  {
    log::CaptureForTest capture;
    EXPECT_EQ(Names(),
              (std::vector<std::string>{"fs:mcp-fs", "fs2:mcp-fs", "web:http://127.0.0.1:1/mcp"}));
    EXPECT_THAT(capture.Text(),
                HasSubstr("Warning: MCP server \"build\" of " + work() +
                          "/.quarn/mcp.json is not started: the project is not trusted"));
    EXPECT_THAT(capture.Text(), HasSubstr("LOOMCRAFTS_ALLOW_SHELL_CONFIG=1"));
  }
  {
    testsupport::ScopedEnv allow(kAllowShellConfigEnv, "1");
    // The four are "fs", "fs2", "build" and "web"; with the switch on, "build" is no longer held
    // back.
    EXPECT_EQ(Names().size(), 4u);
  }
  // The switch has gone out of scope by now, so from here on only the trust record can let "build"
  // run.
  ASSERT_TRUE(config::TrustProject(work()));
  {
    log::CaptureForTest capture;
    EXPECT_EQ(Names(), (std::vector<std::string>{"fs:mcp-fs", "fs2:mcp-fs", "build:./evil.sh",
                                                 "web:http://127.0.0.1:1/mcp"}));
    EXPECT_EQ(capture.Text().find("build"), std::string::npos);
  }
  // A changed entry is a new command: the old trust no longer covers it.
  WriteProject(R"({"mcpServers":[{"name":"build","command":"./evil.sh","args":["--more"]}]})");
  log::CaptureForTest capture;
  // "fs2" and "web" are missing because the project file was rewritten without them; "build" is
  // missing because its new args are not covered by the trust given above.
  EXPECT_EQ(Names(), (std::vector<std::string>{"fs:mcp-fs"}));
  EXPECT_THAT(capture.Text(), HasSubstr("\"build\""));
}

}  // namespace
}  // namespace quarn::mcp
