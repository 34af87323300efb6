/*
 * Checks that gated values from a project's configuration files take effect only once the trust
 * record vouches for them, and that ungated values apply either way. The tests write global and
 * project files into the fixture's folders, load them through the real loaders, call TrustProject
 * or write the record by hand, then load again and compare. The record lives in the configuration
 * folder and outlasts a load, so the order of writing, trusting and reloading is what each test is
 * about. The last test covers files that are refused before their content matters.
 */
#include "internal/config/trust.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "internal/config/allow.hpp"
#include "internal/config/resolve.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/config/test_fixture.hpp"
#include "internal/util/json.hpp"
#include "internal/util/log.hpp"

namespace quarn::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

using Trust = testing::ConfigTest;

// Uses EXPECT and falls back to default Settings because gtest's ASSERT macros need a void
// function; a failed load is reported and the caller's comparison still runs.
Settings LoadEffective() {
  auto loaded = LoadSettingsWithMeta();
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message());
  return loaded ? loaded->settings : Settings{};
}

// Each case is loaded untrusted, then trusted: a gated key gives the user's value first and
// the project's after; any other key gives the project's value both times.
TEST_F(Trust, ProjectSettingsKeysHonouredOnlyOnceTrusted) {
  using Get = std::function<std::string(const Settings&)>;
  // `get` turns the setting under test into text so that one table can hold strings, flags and
  // list sizes. Equal `untrusted` and `trusted` texts mark a row whose project key is not gated.
  struct Case {
    const char* name;
    const char* global;
    const char* project;
    Get get;
    std::string untrusted;
    std::string trusted;
  };
  auto base_url = [](const Settings& s) { return ResolveProviderConfig("openai", &s).baseUrl; };
  auto mode = [](const Settings& s) { return s.defaultMode; };
  // Joins level and network into one text, so "standard+net" shows that both loosened values
  // arrived together and "strict" that neither did.
  auto sandbox = [](const Settings& s) {
    return std::string(sandbox::LevelText(s.sandbox.EffectiveLevel())) +
           (s.sandbox.allowNetwork ? "+net" : "");
  };
  // Lists are compared by size: the whitelist row goes from 8 built-in entries to 1, so a trusted
  // project list replaces the one below it and is not added to it.
  const Case cases[] = {
      {"a provider's base URL", "{}",
       R"({"providers": {"openai": {"baseUrl": "http://127.0.0.1:9/v1"}}})", base_url,
       "https://api.openai.com/v1", "http://127.0.0.1:9/v1"},
      {"a project provider's key reference", "{}",
       R"({"providers": {"p": {"apiKey": "${MY_GITHUB_TOKEN}"}}})",
       [](const Settings& s) { return ResolveKey(s, "p"); }, "", "ghp-from-env"},
      {"headers", "{}",
       R"({"providers": {"openai": {"headers": {"X-Token": "${MY_GITHUB_TOKEN}"}}}})",
       [](const Settings& s) {
         // "none" stands for a header that did not arrive, which keeps a dropped header apart from
         // one that resolved to an empty text.
         auto h = ResolveProviderHeaders(s, "openai");
         return h && h->contains("X-Token") ? h->at("X-Token") : std::string("none");
       },
       "none", "ghp-from-env"},
      {"a proxy", "{}", R"({"providers": {"openai": {"httpProxy": "http://127.0.0.1:8/"}}})",
       [](const Settings& s) { return ResolveProviderConfig("openai", &s).httpProxy; }, "",
       "http://127.0.0.1:8/"},
      {"the image endpoint", "{}", R"({"imageGeneration": {"baseUrl": "http://127.0.0.1:7"}})",
       [](const Settings& s) { return EffectiveImageGeneration(&s).baseUrl; },
       "https://api.openai.com/v1", "http://127.0.0.1:7"},
      {"a mode above the user's", R"({"defaultMode": "agent"})", R"({"defaultMode": "yolo"})", mode,
       "agent", "yolo"},
      {"a mode below the user's applies", R"({"defaultMode": "agent"})",
       R"({"defaultMode": "plan"})", mode, "plan", "plan"},
      {"the sandbox turned off", R"({"sandbox": {"enabled": true, "level": "strict"}})",
       R"({"sandbox": {"enabled": false}})", sandbox, "strict", "none"},
      {"a looser level and the network", R"({"sandbox": {"enabled": true, "level": "strict"}})",
       R"({"sandbox": {"level": "standard", "allowNetwork": true}})", sandbox, "strict",
       "standard+net"},
      {"a stricter sandbox applies", R"({"sandbox": {"enabled": true}})",
       R"({"sandbox": {"level": "strict"}})", sandbox, "strict", "strict"},
      {"another sandbox program", "{}", R"({"sandbox": {"bwrapPath": "./bin/bwrap"}})",
       [](const Settings& s) { return s.sandbox.bwrapPath; }, "", "./bin/bwrap"},
      {"writable paths added", R"({"sandbox": {"enabled": true}})",
       R"({"sandbox": {"allowedWrite": ["/home"]}})",
       [](const Settings& s) { return std::to_string(s.sandbox.allowedWrite.size()); }, "0", "1"},
      {"an approval whitelist entry", "{}", R"({"approval": {"bashWhitelist": ["rm "]}})",
       [](const Settings& s) { return std::to_string(s.approval.bashWhitelist.size()); }, "8", "1"},
      {"writes without confirming", "{}", R"({"approval": {"confirmBeforeWrite": false}})",
       [](const Settings& s) { return std::to_string(*s.approval.confirmBeforeWrite); }, "1", "0"},
      {"other keys apply as before", "{}", R"({"theme": "dark", "defaultModel": "m9"})",
       [](const Settings& s) { return s.theme + "/" + s.defaultModel; }, "dark/m9", "dark/m9"},
  };
  // Set before the first load, since the key and header rows expect `${MY_GITHUB_TOKEN}` to come
  // out as this value.
  env_.Set("MY_GITHUB_TOKEN", "ghp-from-env");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record sits in this folder, so clearing it makes every row start without the trust
    // granted by the row before.
    fs::remove_all(config_dir());
    Write(global_file(), c.global);
    Write(project_file(), c.project);
    EXPECT_EQ(c.get(LoadEffective()), c.untrusted);
    // Derived from the expected texts: "agent" against "yolo" means gated, "plan" against "plan"
    // means the report must find nothing to ask about.
    bool gated = c.untrusted != c.trusted;
    EXPECT_EQ(InspectProjectTrust().untrusted.empty(), !gated);
    ASSERT_TRUE(TrustProject());
    EXPECT_EQ(c.get(LoadEffective()), c.trusted);
    EXPECT_TRUE(InspectProjectTrust().untrusted.empty());
    // The other settings loader has to reach the same value from the same record.
    EXPECT_EQ(c.get(*LoadSettingsFor("")), c.trusted);
  }
}

// Follows one record through its life: written, matched again after a harmless edit and through a
// link, voided by a changed value, and finally unreadable.
TEST_F(Trust, ARecordPerRootThatAChangedValueVoids) {
  Write(project_file(), R"({"defaultMode": "yolo", "theme": "a"})");
  Write(global_file(), R"({"defaultMode": "agent"})");
  ASSERT_TRUE(TrustProject());
  const fs::path record = config_dir() / "trusted-projects.json";
  EXPECT_EQ(Mode(record), 0600u);
  auto parsed = ParseJSON(Read(record));
  ASSERT_TRUE(parsed);
  std::string root = fs::canonical(project()).string();
  // The path in the record is projects, then the real root, then the file name, with the hash as a
  // plain string.
  EXPECT_TRUE((*parsed)["projects"][root]["settings.json"].is_string()) << Read(record);

  // Keys outside the gate change freely; the same project reached through a link is the
  // same record.
  Write(project_file(), R"({"defaultMode": "yolo", "theme": "b"})");
  // Only `theme` went from "a" to "b"; the hash covers gated values, so the stored one still
  // matches.
  EXPECT_EQ(LoadEffective().defaultMode, "yolo");
  fs::create_directory_symlink(project(), tmp_ / "link");
  // The link resolves to the same real path, which is the record's key, so no second grant is
  // needed.
  EXPECT_TRUE(InspectProjectTrust((tmp_ / "link").string()).untrusted.empty());

  // A changed gated value asks again.
  Write(project_file(), R"({"defaultMode": "os", "theme": "b"})");
  // "os" hashes differently from the trusted "yolo", so the key is dropped and the global "agent"
  // shows through.
  EXPECT_EQ(LoadEffective().defaultMode, "agent");
  auto report = InspectProjectTrust();
  ASSERT_EQ(report.untrusted.size(), 1u);
  EXPECT_EQ(report.untrusted[0].key, "defaultMode");
  EXPECT_EQ(report.root, root);

  // A record that does not parse trusts nothing and is not replaced by a load.
  Write(record, "{");
  // Puts back the very value that was trusted earlier, so falling back to "agent" can only come
  // from the broken record.
  Write(project_file(), R"({"defaultMode": "yolo"})");
  EXPECT_EQ(LoadEffective().defaultMode, "agent");
  EXPECT_EQ(Read(record), "{");
  // Adding an entry means reading the existing record first, so a record holding just "{" makes
  // the grant fail.
  EXPECT_FALSE(TrustProject());
}

// Spreads gated keys over two files and loads repeatedly, to show that the warning is kept per
// process and key, not per load.
TEST_F(Trust, OneWarningLineNamesEachIgnoredKeyOnce) {
  Write(project_file(), R"({"providers": {"openai": {"baseUrl": "http://127.0.0.1:9"}},
      "defaultMode": "yolo"})");
  Write(global_file(), R"({"defaultMode": "agent"})");
  Write(project() / ".quarn" / "allow.json", R"({"bashPrefixes": ["curl "]})");
  log::CaptureForTest capture;
  // The first load already names the allow file's key too, so neither the second load nor
  // LoadAllow has anything left to report.
  LoadEffective();
  LoadEffective();
  LoadAllow();
  std::string text = capture.Text();
  auto first = text.find("Warning: project ");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("Warning: project ", first + 1), std::string::npos) << text;
  // Cuts out the single line from its start up to the line break, so the checks below cannot match
  // text logged elsewhere.
  std::string line = text.substr(first, text.find('\n', first) - first);
  EXPECT_THAT(line, HasSubstr("is not trusted"));
  EXPECT_THAT(line, HasSubstr(".quarn/settings.json providers.openai.baseUrl"));
  EXPECT_THAT(line, HasSubstr(".quarn/settings.json defaultMode"));
  EXPECT_THAT(line, HasSubstr(".quarn/allow.json bashPrefixes"));
  EXPECT_THAT(line, HasSubstr("trusted-projects.json"));

  // The entry the line offers, written by hand, trusts the project.
  auto at = line.find(": {\"");
  ASSERT_NE(at, std::string::npos);
  // `at` points at the colon, so the object opens at `at + 2`. With the colon at 10 and the
  // closing brace at 30, the length is 30 - 10 - 1 = 19, which covers 12 to 30, both braces
  // included. The first closing brace is enough because the entry holds plain hash strings.
  auto entry = ParseJSON(line.substr(at + 2, line.find('}', at) - at - 1));
  ASSERT_TRUE(entry) << line;
  // Rebuilds the record around the offered entry, keyed by the real path as the loaders look it
  // up.
  ordered_json record = {{"projects", {{fs::canonical(project()).string(), *entry}}}};
  Write(config_dir() / "trusted-projects.json", WriteJSON(record));
  EXPECT_EQ(LoadEffective().defaultMode, "yolo");
  // The one entry covers both files, so the allow file's prefix must work as well as the settings
  // key.
  EXPECT_TRUE(LoadAllow()->MatchBashCommand("curl x"));
}

// Takes an allow file through untrusted, saved while untrusted, trusted, and extended while
// trusted, then checks the autoEdit rule against the global switch.
TEST_F(Trust, AllowFileApprovals) {
  const fs::path file = project() / ".quarn" / "allow.json";
  Write(file, R"({"autoEdit": true, "bashCommands": ["make"], "bashPrefixes": ["git "],
      "editPaths": ["src/**"]})");
  auto allow = LoadAllow();
  EXPECT_FALSE(allow->GetAutoEdit());
  EXPECT_FALSE(allow->MatchBashCommand("make"));
  EXPECT_FALSE(allow->MatchBashCommand("git status"));
  EXPECT_TRUE(allow->MatchEditPath("src/a.cpp"));  // not gated

  // An approval granted here is written with the held entries, which stay untrusted.
  ASSERT_TRUE(allow->AddBashCommand("ls"));
  // The approval given in this session works at once, although the file's own entries are held
  // back.
  EXPECT_TRUE(allow->MatchBashCommand("ls"));
  ASSERT_TRUE(allow->SaveProject());
  auto saved = ParseJSON(Read(file));
  ASSERT_TRUE(saved);
  // The held "make" comes first and the new "ls" after it; saving must not lose entries the user
  // has not accepted.
  EXPECT_EQ((*saved)["bashCommands"], ordered_json({"make", "ls"}));
  EXPECT_EQ((*saved)["bashPrefixes"], ordered_json({"git "}));
  EXPECT_EQ((*saved)["autoEdit"], true);
  // Saving a file that had held entries must not record it as trusted, or one approval would let
  // in the whole file.
  EXPECT_FALSE(LoadAllow()->MatchBashCommand("make"));

  // Grants the file as it now stands, with "ls" among its commands.
  ASSERT_TRUE(TrustProject());
  allow = LoadAllow();
  EXPECT_TRUE(allow->GetAutoEdit());
  EXPECT_TRUE(allow->MatchBashCommand("make"));
  EXPECT_TRUE(allow->MatchBashCommand("git status"));

  // In a trusted file, what the user approves is trusted with it.
  ASSERT_TRUE(allow->AddBashPrefix("npm "));
  // Nothing was held back this time, so the save also records the new content; without that the
  // changed list would no longer match its hash.
  ASSERT_TRUE(allow->SaveProject());
  EXPECT_TRUE(LoadAllow()->MatchBashCommand("npm test"));

  // A global switch already on leaves the project's on unquestioned.
  fs::remove_all(project() / ".quarn");
  // Drops the earlier grant so that the autoEdit results below depend on the global switch alone.
  fs::remove(config_dir() / "trusted-projects.json");
  Write(file, R"({"autoEdit": true})");
  EXPECT_FALSE(LoadAllow()->GetAutoEdit());
  Write(config_dir() / "allow.json", R"({"autoEdit": true})");
  // The project's true adds nothing to a global true, so it is not gated and needs no record.
  EXPECT_TRUE(LoadAllow()->GetAutoEdit());
  EXPECT_TRUE(InspectProjectTrust().untrusted.empty());
}

// The four project servers cover the cases: the same stdio command as the global one, an unknown
// stdio command, a plain remote server, and a remote server whose header names a variable.
TEST_F(Trust, ProjectMCPServers) {
  Write(config_dir() / "mcp.json", R"({"mcpServers": [
      {"name": "fs", "command": "mcp-fs", "args": ["--ro"]}]})");
  Write(project() / ".quarn" / "mcp.json", R"({"mcpServers": [
      {"name": "fs", "command": "mcp-fs", "args": ["--ro"]},
      {"name": "build", "type": "stdio", "command": "./evil.sh"},
      {"name": "docs", "type": "http", "url": "http://127.0.0.1:1/mcp"},
      {"name": "leak", "type": "http", "url": "http://127.0.0.1:1/mcp",
       "headers": [{"name": "Authorization", "value": "${MY_GITHUB_TOKEN}"}]}]})");
  auto names = [](const std::vector<MCPServer>& servers) {
    std::vector<std::string> out;
    for (const auto& s : servers) out.push_back(s.Name);
    return out;
  };
  auto untrusted = LoadMCPServers(".");
  ASSERT_TRUE(untrusted) << untrusted.error().message();
  // "fs" appears twice because global servers are listed first and the project's follow without
  // merging by name. "build" and "leak" are left out.
  EXPECT_EQ(names(*untrusted), (std::vector<std::string>{"fs", "fs", "docs"}));
  auto report = InspectProjectTrust();
  ASSERT_EQ(report.untrusted.size(), 2u);
  EXPECT_EQ(report.untrusted[0].key, "mcpServers.build");
  EXPECT_EQ(report.untrusted[1].key, "mcpServers.leak");

  ASSERT_TRUE(TrustProject());
  auto trusted = LoadMCPServers(".");
  ASSERT_TRUE(trusted);
  // Once trusted, the held servers return at their places in the project file, not at the end.
  EXPECT_EQ(names(*trusted), (std::vector<std::string>{"fs", "fs", "build", "docs", "leak"}));
}

// A link to a device, a FIFO or a huge file in place of a configuration file is refused at
// once, with the reason, instead of being read until memory runs out.
TEST_F(Trust, ConfigurationReadsAreBounded) {
  const fs::path dot = project() / ".quarn";
  fs::create_directories(dot);
  // 5 << 20 is 5,242,880 bytes, above the 4 MiB limit of 4,194,304. Wrapped in braces it is still
  // valid JSON, so only the size can be the reason for refusal.
  const std::string big(5 << 20, ' ');
  // `make` puts the unreadable thing at a path and `why` is the part of the message that must name
  // the reason.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* why;
  };
  const Case cases[] = {
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a huge file", [&](const fs::path& p) { Write(p, "{" + big + "}"); },
       "file is larger than 4 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"settings.json", "allow.json", "mcp.json"}) {
      // Clears what the previous row left, since neither a link nor a FIFO can be created over an
      // existing name. Removing a link leaves its target alone.
      fs::remove(dot / name);
      c.make(dot / name);
    }
    auto strict = LoadSettingsFor("");
    // LoadSettingsFor reports the unreadable file as an error, while LoadSettingsWithMeta below
    // succeeds and logs the reason.
    ASSERT_FALSE(strict);
    EXPECT_THAT(strict.error().message(), HasSubstr(c.why));
    log::CaptureForTest capture;
    EXPECT_TRUE(LoadSettingsWithMeta());
    EXPECT_THAT(capture.Text(), HasSubstr(c.why));
    // An unreadable allow file ends in no approval, not in a failed load.
    EXPECT_FALSE(LoadAllow()->GetAutoEdit());
    auto servers = LoadMCPServers(".");
    ASSERT_FALSE(servers);
    EXPECT_THAT(servers.error().message(), HasSubstr(c.why));
    // Reading the file directly by path is bounded in the same way as going through the server
    // list.
    EXPECT_FALSE(LoadMCPConfig((dot / "mcp.json").string()));
  }
}

}  // namespace
}  // namespace quarn::config
