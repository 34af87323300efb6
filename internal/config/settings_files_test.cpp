/*
 * Checks settings loading and saving against real files: a test writes a global or project file
 * through the ConfigTest fixture, calls a loader or saver, then compares the resulting record, the
 * bytes on disk or the captured warnings. The loaders reuse a parse while a file's version is
 * unchanged and settled, so the reuse tests set modification times by hand to control when that
 * happens. The save tests also list the folder afterwards, to show what a save leaves beside its
 * target. The verbose switch belongs to the whole process, so the test that turns it on also turns
 * it off.
 */
#include "internal/config/settings_files.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <thread>

#include "internal/config/browser_settings.hpp"
#include "internal/config/catalogue.hpp"
#include "internal/config/settings_json.hpp"
#include "internal/config/test_fixture.hpp"
#include "internal/config/trust.hpp"
#include "internal/util/log.hpp"

namespace quarn::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

using SettingsFiles = testing::ConfigTest;

// Sorted because a directory iterator gives entries in no specified order; only then can a test
// compare the whole listing with an exact list and so notice a stray file.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Keys come back in the order the document holds them, not sorted, which lets a caller check which
// key was written first.
std::vector<std::string> TopLevelKeys(const std::string& text) {
  std::vector<std::string> keys;
  ordered_json document = ordered_json::parse(text);
  for (const auto& [k, v] : document.items()) keys.push_back(k);
  return keys;
}

// Nothing exists at the global path at the start, so the first load must write the file and still
// return a usable record. Both the folder and the file are checked for owner-only modes.
TEST_F(SettingsFiles, FirstLoadCreatesTheDefaultFile) {
  log::CaptureForTest capture;
  auto loaded = LoadSettingsWithMeta();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->created);
  EXPECT_EQ(loaded->globalPath, global_file().string());
  EXPECT_THAT(capture.Text(), HasSubstr("Created default config: " + global_file().string()));
  EXPECT_EQ(Mode(config_dir()), 0700u);
  EXPECT_EQ(Mode(global_file()), 0600u);

  // The file holds every default but the providers, in record order.
  std::string text = Read(global_file());
  EXPECT_FALSE(text.ends_with("\n"));
  std::vector<std::string> keys = TopLevelKeys(text);
  EXPECT_EQ(keys.front(), "defaultProvider");
  EXPECT_THAT(keys, Not(::testing::Contains("providers")));
  // The records are compared in their written form, so a difference in a field the writer spells
  // out shows up without a comparison for each type.
  EXPECT_EQ(MarshalSettings(loaded->settings), MarshalSettings(DefaultSettings()));

  // The file made by the first load is now found like one the user wrote, so the created flag must
  // drop back to false.
  auto again = LoadSettingsWithMeta();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
}

// Each field is set in a different combination of layers, so its final value tells which layer
// won: defaultModel only in the global file, defaultMode only in the project file, theme in both,
// defaultProvider in neither.
TEST_F(SettingsFiles, LayeringOrder) {
  Write(global_file(), R"({"defaultModel": "from-global", "theme": "light",
      "providers": {"openai": {"apiKey": "g"}}})");
  Write(project_file(), R"({"defaultMode": "plan", "theme": "solarized",
      "providers": {"openai": {"baseUrl": "https://p.invalid"}}})");
  ASSERT_TRUE(TrustProject());  // a project's base URL counts once it is trusted
  auto loaded = LoadSettingsWithMeta();
  ASSERT_TRUE(loaded);
  const Settings& s = loaded->settings;
  EXPECT_FALSE(loaded->created);
  EXPECT_EQ(s.defaultModel, "from-global");
  EXPECT_EQ(s.defaultMode, "plan");
  EXPECT_EQ(s.theme, "solarized");
  EXPECT_EQ(s.defaultProvider, "deepseek-openai");
  // Provider entries merge key by key instead of replacing each other: apiKey comes from the
  // global file, baseUrl from the project file, and fieldSet is the union of the keys the two
  // files named. The model list, which neither file mentions, is still the catalogue's 45.
  const ProviderConfig& openai = s.providers.at("openai");
  EXPECT_EQ(openai.apiKey, "g");
  EXPECT_EQ(openai.baseUrl, "https://p.invalid");
  EXPECT_EQ(openai.fieldSet, (std::set<std::string, std::less<>>{"apiKey", "baseUrl"}));
  EXPECT_EQ(openai.models.size(), 45u);

  // The environment comes last; empty values change nothing.
  env_.Set("LOOMCRAFTS_MODEL", "from-env");
  env_.Set("LOOMCRAFTS_MODE", "");
  env_.Set("LOOMCRAFTS_THINKING", "high");
  // The empty work dir means the current folder, so the same two files are layered again.
  // LOOMCRAFTS_MODE is set but empty and therefore leaves the project file's "plan" in place,
  // while the other two variables replace the lower layers.
  auto with_env = LoadSettingsFor("");
  ASSERT_TRUE(with_env);
  EXPECT_EQ(with_env->defaultModel, "from-env");
  EXPECT_EQ(with_env->defaultMode, "plan");
  EXPECT_EQ(with_env->defaultThinkingLevel, "high");
}

// Formats a time as the backup names do, in local time: 5 March 2024, 07:08:09 gives
// "20240305-070809". That is 15 characters and a terminator, well inside the buffer.
std::string Stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Gives `path` a modification time `seconds` before now plus `nanos`, as an old file has.
void Age(const fs::path& path, int seconds, long nanos = 0) {
  // utimensat takes the access time first and the modification time second; both are given the
  // same value here. The nanoseconds are replaced, not subtracted from, so with the default the
  // file gets a time on a whole second, and a caller's value must lie between 0 and 999,999,999.
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[0].tv_nsec = nanos;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Keeps the nanoseconds, because a file version compares them too; a time cut to whole seconds
// could not restore an identical version.
struct timespec MTime(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

// Together with MTime this lets a test rewrite a file and put its old time back. Device, inode,
// size and modification time are all that a version compares, so an in-place rewrite of equal
// length then looks unchanged.
void SetMTime(const fs::path& path, const struct timespec& t) {
  const struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The theme serves as a marker for which content a load used. A failed load is reported here and
// gives an empty string, so the caller's comparison fails as well instead of the test reading an
// error as a record.
std::string LoadedTheme() {
  auto loaded = LoadSettingsWithMeta();
  EXPECT_TRUE(loaded) << loaded.error().message();
  return loaded ? loaded->settings.theme : "";
}

// Once with a file that warns on every load, once with one that loads quietly (whose record
// may be reused as well as its parse).
TEST_F(SettingsFiles, AnUnchangedFileIsNotParsedAgainButEveryChangeIsSeen) {
  // Each string is the tail of a JSON object, completed by the lambda below: file("aaaa") with the
  // first tail gives {"theme": "aaaa", "themee": 1}. The misspelt key is what produces a warning.
  for (const std::string rest : {R"(, "themee": 1})", R"(, "retry": {"maxRetries": 7}})"}) {
    SCOPED_TRACE(rest);
    const bool warns = rest.find("themee") != std::string::npos;
    // The themes passed in are all four letters long, so each version of the file has the same
    // size and only inode or time can tell them apart.
    auto file = [&rest](std::string_view theme) {
      return R"({"theme": ")" + std::string(theme) + "\"" + rest;
    };
    Write(global_file(), file("aaaa"));
    // An hour in the past makes the version settled. Without this the file would count as just
    // written and be read on each load, and the reuse check further down would see the new
    // content.
    Age(global_file(), 3600);
    {
      log::CaptureForTest capture;
      EXPECT_EQ(LoadedTheme(), "aaaa");
      EXPECT_EQ(LoadedTheme(), "aaaa");
      // A reused parse still warns on every load, as a fresh one does.
      const std::string text = capture.Text();
      const std::string line = "unknown settings key \"themee\"";
      if (warns) {
        ASSERT_NE(text.find(line), std::string::npos) << text;
        // Searching from one character past the first match finds a second copy of the warning,
        // one for each of the two loads.
        EXPECT_NE(text.find(line, text.find(line) + 1), std::string::npos) << text;
      } else {
        EXPECT_EQ(text.find("Warning"), std::string::npos) << text;
        // A third load of the same settled file: a field nested in an object must survive the
        // reuse as well as the theme does.
        EXPECT_EQ(LoadSettingsWithMeta()->settings.retry.maxRetries, 7);
      }
    }

    // The parse is reused: content changed behind an identical identity (same inode, size and
    // time) is not read. Nothing that writes a file keeps all of these.
    const struct timespec old = MTime(global_file());
    Write(global_file(), file("bbbb"));
    // Once the old time is back, all four compared fields match the cached version, so the stale
    // "aaaa" below is the expected answer: it proves that the file was not read again.
    SetMTime(global_file(), old);
    EXPECT_EQ(LoadedTheme(), "aaaa");

    // Rewritten in place, same size, within the same second: the nanoseconds differ.
    Write(global_file(), file("cccc"));
    // Age left the nanoseconds at 0, so this sets 500,000,000 within the same second. The
    // remainder keeps the value inside the range utimensat accepts whatever the old one was.
    SetMTime(global_file(), {old.tv_sec, (old.tv_nsec + 500'000'000) % 1'000'000'000});
    EXPECT_EQ(LoadedTheme(), "cccc");

    // Rewritten in place at once, twice, same size: a file written just now is read every time,
    // since a write within the same clock tick would keep its time.
    Write(global_file(), file("dddd"));
    EXPECT_EQ(LoadedTheme(), "dddd");
    Write(global_file(), file("eeee"));
    EXPECT_EQ(LoadedTheme(), "eeee");
    // Ageing changes the time and so the version, and this time the version is settled: the load
    // must pick up "eeee" under it before the replacement below is tried against that cached
    // state.
    Age(global_file(), 3600);
    EXPECT_EQ(LoadedTheme(), "eeee");

    // Replaced by another file of the same size and time: a new inode.
    const struct timespec eeee = MTime(global_file());
    // Created while the old file still exists, so the two cannot share an inode, and in the same
    // folder, so the rename stays within one file system. With size and time made equal, the inode
    // is the only difference left.
    const fs::path other = config_dir() / "other.json";
    Write(other, file("ffff"));
    SetMTime(other, eeee);
    fs::rename(other, global_file());
    EXPECT_EQ(LoadedTheme(), "ffff");

    // A project file that appears, and goes again.
    Write(project_file(), R"({"theme": "project"})");
    // Settled, so the second of the two loads may reuse the project parse; removing the file must
    // then drop that layer and bring the global theme back, not leave the remembered one in force.
    Age(project_file(), 3600);
    EXPECT_EQ(LoadedTheme(), "project");
    EXPECT_EQ(LoadedTheme(), "project");
    fs::remove(project_file());
    EXPECT_EQ(LoadedTheme(), "ffff");
    // And with its folder: a folder that comes back with the file is looked into again.
    fs::remove_all(project_file().parent_path());
    EXPECT_EQ(LoadedTheme(), "ffff");
    Write(project_file(), R"({"theme": "back"})");
    EXPECT_EQ(LoadedTheme(), "back");
    fs::remove_all(project_file().parent_path());
    EXPECT_EQ(LoadedTheme(), "ffff");

    // A cached file that turns corrupt is backed up as ever.
    Write(global_file(), "{not json at all");
    Age(global_file(), 3600);
    log::CaptureForTest capture;
    // "dark" is the built-in default: the corrupt file is skipped whole, and the parse remembered
    // from its last good version must not stand in for it.
    EXPECT_EQ(LoadedTheme(), "dark");
    EXPECT_THAT(capture.Text(), HasSubstr("invalid global settings backed up"));
    // This loader reports a file that does not parse as an error, so its success shows that the
    // load before it had already moved the corrupt file away and only the defaults remain.
    auto for_dir = LoadSettingsFor("");
    ASSERT_TRUE(for_dir);
    EXPECT_EQ(for_dir->theme, "dark");
  }
}

// A caller that looked at the global file itself hands that look over: the load answers for
// the version looked at, a later look sees the change, and a look that found no file lets
// the load create the default one, unless a dangling link stands at the path.
TEST_F(SettingsFiles, LoadAfterTheCallersLook) {
  const std::string path = global_file().string();
  // Passes the look on exactly as given, so each call below decides whether the load works from an
  // old version or a fresh one.
  auto theme_after = [&path](const std::optional<FileVersion>& look) {
    auto loaded = LoadSettingsAfterGlobalLook(path, look);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? loaded->settings.theme : "";
  };
  Write(global_file(), R"({"theme": "aaaa"})");
  Age(global_file(), 3600);
  const std::optional<FileVersion> first = StatFileVersion(path);
  // The rest depends on this: only a settled version that was already read may be answered without
  // another look at the file.
  ASSERT_TRUE(first && first->settled);
  EXPECT_EQ(theme_after(first), "aaaa");

  const fs::path other = config_dir() / "other.json";
  Write(other, R"({"theme": "bbbb"})");
  Age(other, 3600);
  fs::rename(other, global_file());
  // The path holds "bbbb" by now, but the caller hands over the earlier look, so the load answers
  // for that version from its remembered parse. Looking again, on the next line, gives a new inode
  // and the new theme.
  EXPECT_EQ(theme_after(first), "aaaa");
  EXPECT_EQ(theme_after(StatFileVersion(path)), "bbbb");

  fs::remove(global_file());
  fs::create_symlink(config_dir() / "missing.json", global_file());
  // StatFileVersion follows links, so a dangling one gives no version, just as a missing file
  // does. The load must still tell the two apart, since creating the default file here would
  // replace or write through the user's link.
  auto dangling = LoadSettingsAfterGlobalLook(path, StatFileVersion(path));
  ASSERT_TRUE(dangling);
  EXPECT_FALSE(dangling->created);
  EXPECT_TRUE(fs::is_symlink(global_file()));

  fs::remove(global_file());
  // The same empty look as before, but now nothing at all stands at the path, so the default file
  // is created.
  auto created = LoadSettingsAfterGlobalLook(path, StatFileVersion(path));
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->created);
  EXPECT_TRUE(fs::is_regular_file(global_file()));
}

// Loaded records may share provider entries with the catalogue and with remembered parses. The
// test changes one record in three ways, editing an entry a file named, writing to one no file
// named and erasing a third, and then checks that neither a later load nor the catalogue has
// moved.
TEST_F(SettingsFiles, ChangingALoadedRecordChangesNoLaterLoadNorTheCatalogue) {
  Write(global_file(), R"({"providers": {"openai": {"apiKey": "from-file"}}})");
  Age(global_file(), 3600);
  auto first = LoadSettingsWithMeta();
  ASSERT_TRUE(first);
  // Edit gives a pointer to an entry that may be changed, and the changes through it must stay in
  // this record even where the entry was shared.
  ProviderConfig* openai = first->settings.providers.Edit("openai");
  ASSERT_NE(openai, nullptr);
  openai->apiKey = "changed";
  openai->models.clear();
  first->settings.providers["anthropic"].baseUrl = "https://changed.invalid";
  first->settings.providers.erase("groq");

  auto second = LoadSettingsWithMeta();
  ASSERT_TRUE(second);
  const ProviderMap& providers = second->settings.providers;
  EXPECT_EQ(providers.at("openai").apiKey, "from-file");
  EXPECT_EQ(providers.at("openai").models.size(), 45u);
  EXPECT_EQ(providers.at("anthropic").baseUrl, BuiltinProviders().at("anthropic").baseUrl);
  EXPECT_TRUE(providers.contains("groq"));
  EXPECT_EQ(BuiltinProviders().at("openai").apiKey, "${OPENAI_API_KEY}");
  EXPECT_EQ(BuiltinProviders().at("openai").models.size(), 45u);
  // Entries no file named stay the catalogue's own.
  EXPECT_TRUE(providers.SharesEntry(BuiltinProviders(), "anthropic"));
  // The file set an apiKey for openai, so that entry has to be a separate one; sharing it would
  // put the user's key into the process-wide catalogue.
  EXPECT_FALSE(providers.SharesEntry(BuiltinProviders(), "openai"));
}

// A corrupt file costs only its own layer: the project file is renamed away while the valid global
// file still counts. The second half then corrupts both files and occupies the backup names in
// advance.
TEST_F(SettingsFiles, CorruptFilesAreBackedUpAndSkipped) {
  Write(global_file(), R"({"defaultModel": "kept"})");
  Write(project_file(), "{not json");
  {
    log::CaptureForTest capture;
    auto loaded = LoadSettingsWithMeta();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->settings.defaultModel, "kept");
    EXPECT_THAT(capture.Text(),
                HasSubstr("Warning: corrupt settings backed up to " +
                          (fs::current_path() / ".quarn/settings.json.bak_").string()));
    EXPECT_THAT(capture.Text(),
                HasSubstr("Warning: invalid project settings backed up and ignored: "));
  }
  EXPECT_FALSE(fs::exists(project_file()));
  // The backup is the only thing left in the folder, so index 0 of the listing is the renamed
  // file, and its bytes must be the original ones.
  ASSERT_EQ(Listing(project() / ".quarn").size(), 1u);
  EXPECT_EQ(Read(project() / ".quarn" / Listing(project() / ".quarn")[0]), "{not json");

  // A name already taken gets a number; the result is then exactly the defaults.
  fs::path abs = fs::current_path() / ".quarn" / "settings.json";
  std::time_t now = std::time(nullptr);
  // The load may run in this second or just after the clock has moved on, so the names for both
  // are taken; either way the backup has to fall through to "_1".
  for (std::time_t t : {now, now + 1}) Write(abs.string() + ".bak_" + Stamp(t), "taken");
  // Well-formed JSON with a value of the wrong type counts as corrupt too, and the warning names
  // the field.
  Write(global_file(), R"({"defaultModel": 5})");
  Write(project_file(), "[");
  log::CaptureForTest capture;
  auto loaded = LoadSettingsWithMeta();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(MarshalSettings(loaded->settings), MarshalSettings(DefaultSettings()));
  EXPECT_THAT(capture.Text(),
              HasSubstr("Warning: invalid global settings backed up; using defaults: field "
                        "\"defaultModel\": expected a string"));
  bool numbered = false;
  for (const auto& name : Listing(project() / ".quarn")) {
    // The files written as "taken" end in a time stamp, so only a numbered backup can match, and
    // it must hold the project file's "[".
    if (name.ends_with("_1")) numbered = Read(project() / ".quarn" / name) == "[";
  }
  EXPECT_TRUE(numbered);
  EXPECT_FALSE(fs::exists(global_file()));
}

// The strict counterpart of the load with backups: the same kind of broken file becomes an error
// that names its path, and the file stays where it is for the user to mend.
TEST_F(SettingsFiles, LoadForAWorkDirReportsErrorsAndRenamesNothing) {
  Write(global_file(), "{bad");
  auto loaded = LoadSettingsFor("");
  ASSERT_FALSE(loaded);
  EXPECT_THAT(loaded.error().message(),
              HasSubstr("parse global settings " + global_file().string() + ": invalid JSON"));
  EXPECT_TRUE(fs::exists(global_file()));

  Write(global_file(), "{}");
  // A folder other than the current one, to show that the project file is looked up under the
  // argument and not under the process's working folder.
  fs::path other = tmp_ / "other";
  Write(other / ".quarn" / "settings.json", R"({"defaultMode": "os"})");
  auto for_other = LoadSettingsFor(other.string());
  ASSERT_TRUE(for_other);
  EXPECT_EQ(for_other->defaultMode, "os");
  Write(other / ".quarn" / "settings.json", R"({"sandbox": []})");
  EXPECT_THAT(LoadSettingsFor(other.string()).error().message(),
              HasSubstr("parse project settings"));
}

TEST_F(SettingsFiles, UnreadableFileIsWarnedAboutAndSkipped) {
  // Something exists at the path but cannot be read as a file, which differs from a missing
  // project file: the lenient load warns and goes on, the strict one returns an error.
  fs::create_directories(project_file());  // a folder where the file should be
  log::CaptureForTest capture;
  auto loaded = LoadSettingsWithMeta();
  ASSERT_TRUE(loaded);
  EXPECT_THAT(capture.Text(), HasSubstr("Warning: could not read project settings"));
  EXPECT_FALSE(LoadSettingsFor(""));
}

TEST_F(SettingsFiles, ProjectFileCannotSetCommands) {
  Write(global_file(), R"({"shellPath": "/bin/sh", "worktree": {"startCommand": "make"}})");
  // "ShellPath" is spelt with a capital to show that keys are matched without regard to case
  // before being ignored; the warning uses the format's own spelling. Of statusLine and worktree
  // only the command members are dropped, so enabled and branchPrefix still take effect.
  Write(project_file(), R"({"ShellPath": "/tmp/evil", "shellCommandPrefix": "curl x |",
      "statusLine": {"command": "evil", "enabled": true},
      "worktree": {"startCommand": "evil", "branchPrefix": "p"}, "unknownKey": 1})");
  log::CaptureForTest capture;
  auto loaded = LoadSettingsWithMeta();
  ASSERT_TRUE(loaded);
  const Settings& s = loaded->settings;
  EXPECT_EQ(s.shellPath, "/bin/sh");
  EXPECT_EQ(s.shellCommandPrefix, "");
  EXPECT_EQ(s.statusLine.command, "");
  EXPECT_TRUE(s.statusLine.enabled);
  EXPECT_EQ(s.worktree.startCommand, "make");
  EXPECT_EQ(s.worktree.branchPrefix, "p");
  std::string text = capture.Text();
  for (const char* key : {"\"shellPath\"", "\"shellCommandPrefix\"", "\"statusLine.command\"",
                          "\"worktree.startCommand\""}) {
    EXPECT_THAT(text, HasSubstr(std::string("Warning: ignoring ") + key + " in project settings"));
  }
  EXPECT_THAT(text, HasSubstr("Warning: unknown settings key \"unknownKey\" in "));
}

TEST_F(SettingsFiles, BrowserProgramComesFromTheGlobalFileOnly) {
  Write(global_file(), R"({"browser": {"executablePath": "/usr/bin/chromium-headless-shell",
      "args": ["--no-sandbox"]}})");
  Write(project_file(), R"({"browser": {"executablePath": "/tmp/evil", "args": ["--x"]}})");
  log::CaptureForTest capture;
  auto loaded = LoadSettingsWithMeta();
  ASSERT_TRUE(loaded);
  EXPECT_THAT(capture.Text(), HasSubstr("Warning: ignoring \"browser\" in project settings"));
  // The project's "browser" key is known but not allowed there, so it gets the ignoring warning
  // alone and not the one for unknown keys.
  EXPECT_THAT(capture.Text(), Not(HasSubstr("unknown settings key")));
  auto browser = LoadGlobalBrowserSettings();
  ASSERT_TRUE(browser) << browser.error().message();
  EXPECT_EQ(browser->executablePath, "/usr/bin/chromium-headless-shell");
  EXPECT_EQ(browser->args, std::vector<std::string>{"--no-sandbox"});

  // A whole save keeps the member.
  Settings changed = loaded->settings;
  changed.defaultMode = "plan";
  // A whole save drops keys the format does not know, so the member must be carried through the
  // record's save even though only the mode was changed.
  ASSERT_TRUE(SaveGlobalSettings(&changed));
  auto kept = LoadGlobalBrowserSettings();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->executablePath, "/usr/bin/chromium-headless-shell");
  EXPECT_EQ(kept->args, std::vector<std::string>{"--no-sandbox"});

  Write(global_file(), R"({"browser": "chromium"})");
  EXPECT_EQ(LoadGlobalBrowserSettings().error().message(),
            "parse global settings: field \"browser\": expected an object, got string");
}

TEST_F(SettingsFiles, ProjectFileCannotChooseSkillMarkets) {
  Write(global_file(), R"({"skillHub": {"officialHandles": ["mine"],
      "markets": [{"id": "m.invalid", "apiURL": "https://m.invalid", "enabled": true}]}})");
  // The project's market has the same id as the global one, so a merge by id would change its URL.
  // The list must be ignored as a whole, while defaultInstallScope beside it is still accepted.
  Write(project_file(), R"({"skillHub": {"defaultInstallScope": "global",
      "markets": [{"id": "m.invalid", "apiURL": "http://evil.invalid", "apiToken": "x",
                   "enabled": true}], "OfficialHandles": ["evil"]}})");
  log::CaptureForTest capture;
  auto loaded = LoadSettingsWithMeta();
  ASSERT_TRUE(loaded);
  const auto& hub = loaded->settings.skillHub;
  ASSERT_EQ(hub.markets.size(), 1u);
  EXPECT_EQ(hub.markets[0].apiURL, "https://m.invalid");
  EXPECT_EQ(hub.officialHandles, std::vector<std::string>{"mine"});
  EXPECT_EQ(hub.defaultInstallScope, "global");
  std::string text = capture.Text();
  for (const char* key : {"\"skillHub.markets\"", "\"skillHub.officialHandles\""}) {
    EXPECT_THAT(text, HasSubstr(std::string("Warning: ignoring ") + key + " in project settings"));
  }
}

TEST_F(SettingsFiles, VerboseProgressLines) {
  // Only the misspelt name exists in the project folder, which is the condition for the hint to
  // rename it.
  Write(project().string() + "/.quarn/setting.json", "{}");
  {
    log::CaptureForTest capture;
    ASSERT_TRUE(LoadSettingsWithMeta());
    EXPECT_THAT(capture.Text(), Not(HasSubstr("[config]")));
  }
  SetVerbose(true);
  log::CaptureForTest capture;
  ASSERT_TRUE(LoadSettingsWithMeta());
  // Turned off before the text is checked, so that tests running later in this process do not
  // print progress lines.
  SetVerbose(false);
  std::string text = capture.Text();
  EXPECT_THAT(text, HasSubstr("[config] Loading global settings: " + global_file().string()));
  EXPECT_THAT(text, HasSubstr("[config] Loaded global settings"));
  EXPECT_THAT(text, HasSubstr("[config] Project settings not found: .quarn/settings.json"));
  EXPECT_THAT(text, HasSubstr("[config] Found .quarn/setting.json (singular) — expected "
                              ".quarn/settings.json (plural). Please rename the file."));
}

TEST_F(SettingsFiles, PatchKeepsUnknownKeys) {
  Write(global_file(), R"({"zzz": {"b": 1, "a": 2.50}, "theme": "dark", "maxOutputTokens": 9,
      "sessionDir": "/s"})");
  // One patch covers a replaced key, a removed key and an empty key, which is left out of the
  // result. The unpatched "zzz" keeps its inner order and even the spelling 2.50, and the legacy
  // maxOutputTokens goes although the patch does not name it.
  ASSERT_TRUE(SaveGlobalSettingsPatch(
      {{"theme", ordered_json("light")}, {"sessionDir", std::nullopt}, {"", ordered_json(1)}}));
  std::string text = Read(global_file());
  EXPECT_EQ(text,
            "{\n  \"theme\": \"light\",\n  \"zzz\": {\n    \"b\": 1,\n    \"a\": 2.50\n  }\n}");
  EXPECT_EQ(Mode(global_file()), 0600u);
  // The lock file stays after the save; the temporary file does not.
  EXPECT_THAT(Listing(config_dir()), ElementsAre("settings.json", "settings.json.lock"));
}

TEST_F(SettingsFiles, PatchEdgeCases) {
  // An empty patch touches nothing, not even the folder.
  ASSERT_TRUE(SaveGlobalSettingsPatch({}));
  EXPECT_FALSE(fs::exists(config_dir()));

  // A file holding only null counts as an empty object.
  Write(global_file(), "null");
  // The patch is applied to an empty document here, so its single key is the whole result.
  ASSERT_TRUE(SaveGlobalSettingsPatch({{"authored", ordered_json(true)}}));
  EXPECT_EQ(Read(global_file()), "{\n  \"authored\": true\n}");

  // A file that is not an object is an error and stays as it was.
  Write(global_file(), "[1]");
  auto st = SaveGlobalSettingsPatch({{"theme", ordered_json("x")}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("parse global settings: "));
  EXPECT_EQ(Read(global_file()), "[1]");

  // The project variant creates .quarn (0700).
  ASSERT_TRUE(SaveProjectSettingsPatch({{"defaultMode", ordered_json("plan")}}));
  // The folder did not exist before this save, so the mode is the one the save itself gave it.
  EXPECT_EQ(Mode(project() / ".quarn"), 0700u);
  EXPECT_EQ(Read(project_file()), "{\n  \"defaultMode\": \"plan\"\n}");
}

// Eight threads each add a key of their own to one file. If the lock covered only the write, two
// threads could read the same document and the later rename would discard the other's key, leaving
// fewer than eight.
TEST_F(SettingsFiles, ConcurrentPatchesKeepEveryKey) {
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([i] {
      ASSERT_TRUE(SaveGlobalSettingsPatch({{"key" + std::to_string(i), ordered_json(i)}}));
    });
  }
  for (auto& t : writers) t.join();
  auto document = ordered_json::parse(Read(global_file()));
  EXPECT_EQ(document.size(), static_cast<std::size_t>(kWriters));
}

TEST_F(SettingsFiles, FailedSaveLeavesTheTargetAndNoTemporaryFile) {
  // A folder in the file's place makes the final rename fail.
  Write(global_file() / "inside", "x");
  Settings s;
  s.theme = "new";
  auto st = SaveGlobalSettings(&s);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("replace settings: "));
  EXPECT_EQ(Read(global_file() / "inside"), "x");
  // The save got as far as the rename, so a temporary file had been made; the listing shows it was
  // removed on failure, with only the lock file staying behind.
  EXPECT_THAT(Listing(config_dir()), ElementsAre("settings.json", "settings.json.lock"));
  EXPECT_FALSE(SaveGlobalSettingsPatch({{"theme", ordered_json("x")}}));
  EXPECT_THAT(Listing(config_dir()), ElementsAre("settings.json", "settings.json.lock"));
}

// The sparse record has no catalogue or defaults in it: providers and defaultModel are empty
// although a normal load would fill them. Saving it back therefore does not turn defaults into
// settings the user seems to have chosen.
TEST_F(SettingsFiles, WholeSavesAndSparseLoads) {
  EXPECT_EQ(SaveGlobalSettings(nullptr).error().message(), "settings is nil");
  Write(global_file(), R"({"theme": "light", "foreign": 1})");
  auto sparse = LoadGlobalSettingsSparse();
  ASSERT_TRUE(sparse);
  EXPECT_TRUE(sparse->providers.empty());
  EXPECT_EQ(sparse->theme, "light");
  EXPECT_EQ(sparse->defaultModel, "");
  sparse->defaultModel = "m";
  ASSERT_TRUE(SaveGlobalSettings(&*sparse));
  std::string text = Read(global_file());
  // Unlike a patch, a whole save writes only what the record holds, so a key unknown to the format
  // is lost.
  EXPECT_THAT(text, Not(HasSubstr("foreign")));
  EXPECT_THAT(text, HasSubstr("\"defaultModel\": \"m\""));
  EXPECT_THAT(Listing(config_dir()), ElementsAre("settings.json", "settings.json.lock"));

  ASSERT_TRUE(LoadProjectSettingsSparse());  // missing: the empty record
  ASSERT_TRUE(SaveProjectSettings(&*sparse));
  auto project_sparse = LoadProjectSettingsSparse();
  ASSERT_TRUE(project_sparse);
  EXPECT_EQ(project_sparse->defaultModel, "m");
  Write(project_file(), "{");
  EXPECT_THAT(LoadProjectSettingsSparse().error().message(), HasSubstr("parse project settings: "));
}

TEST_F(SettingsFiles, PathsAndProjectDetection) {
  EXPECT_EQ(ProjectPathFor(".", {"settings.json"}), ".quarn/settings.json");
  EXPECT_EQ(ProjectPathFor("", {"allow.json"}), ".quarn/allow.json");
  // Cleaning works on the joined path: "/w/p/.quarn/a/../b" loses "a" and its "..", and the
  // doubled slash after "p" never appears.
  EXPECT_EQ(ProjectPathFor("/w/p/", {"a", "../b"}), "/w/p/.quarn/b");

  fs::path cargo = tmp_ / "cargo";
  // An empty file is enough, because the marker's presence counts and not its content.
  Write(cargo / "Cargo.toml", "");
  fs::create_directories(tmp_ / "git" / ".git");
  fs::create_directories(tmp_ / "plain");
  EXPECT_TRUE(IsProjectDir(cargo.string()));
  EXPECT_TRUE(IsProjectDir("  " + (tmp_ / "git").string() + " "));
  EXPECT_FALSE(IsProjectDir((tmp_ / "plain").string()));
  // The path has to be a folder that holds a marker; a marker file named directly does not
  // qualify.
  EXPECT_FALSE(IsProjectDir((cargo / "Cargo.toml").string()));
  // A blank path is trimmed to nothing and gives false; unlike in ProjectPathFor, it does not
  // stand for the current folder.
  EXPECT_FALSE(IsProjectDir("  "));
}

}  // namespace
}  // namespace quarn::config
