/*
 * Drives Install against fake markets and a temporary directory, then reads the disk to see what
 * it left there. The fixture holds the fake markets, a client pointed at one of them and a target
 * path; tests register a skill or raw replies, call Run and compare the result, the error text and
 * the files. Registering the same slug again is how an update is staged, so the order of those
 * calls and the installs matters. Refused installs are checked twice: for their message, and for
 * leaving either an empty target or the old skill.
 */
#include "internal/skillhub/installer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/skillhub/clients.hpp"
#include "internal/util/files.hpp"
#include "testsupport/market_server.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/zip_writer.hpp"

namespace quarn::skillhub {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::FakeSkill;
using testsupport::MakeZip;
using testsupport::ZipEntry;

// SKILL.md sits at the archive root, so no top folder has to be stripped. The other two entries
// add an explicit directory and a deflated file, so a plain install covers stored and compressed
// data alike. Tests vary `body` to tell an old install from a new one.
std::string SkillArchive(std::string_view body = "# tool\n") {
  return MakeZip({{.name = "SKILL.md", .data = std::string(body)},
                  {.name = "refs/", .data = ""},
                  {.name = "refs/a.md", .data = "reference", .deflate = true}});
}

// Every name below the target directory, for "nothing left behind" checks.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  // The error_code overloads keep a missing directory from throwing: the loop is skipped and the
  // list stays empty. An empty result therefore means "no such directory" as well as "nothing in
  // it".
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(fs::relative(it->path(), dir).string());
  }
  // Directory iteration has no defined order; sorting lets callers compare with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// Member order matters here: client_ is built from the URLs of markets_, and target_ from tmp_, so
// markets_ and tmp_ must be declared first. Destruction runs the other way, so the fixture lets go
// of its client before the servers disappear.
class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest()
      : client_(NewSkillHubClient(markets_.hub_url(), {}, markets_.storage_url())),
        target_((tmp_ / "skills").string()) {}

  // Leaves Market empty, which selects the client's own market. An empty `version` likewise means
  // the one in the market's detail, so tests move to a new version by registering it, not by
  // asking for it.
  Result<InstallResult> Run(std::string id, bool overwrite = false, std::string version = "") {
    InstallRequest request{.ID = std::move(id),
                           .Version = std::move(version),
                           .Scope = "project",
                           .TargetDir = target_,
                           .Overwrite = overwrite};
    return Install(Context::Background(), client_.get(), request);
  }

  size_t Downloads() const {
    size_t n = 0;
    // Adds 1 for a request whose path matches and 0 otherwise. The reply's status plays no part,
    // so a failed download would count too.
    for (const auto& r : markets_.hub.requests()) n += r.path == "/api/v1/download";
    return n;
  }

  testsupport::FakeMarkets markets_;
  std::shared_ptr<SkillHubClient> client_;
  testsupport::TempDir tmp_;
  std::string target_;
};

TEST_F(InstallerTest, InstallsWritesMetadataAndSkipsSameVersion) {
  markets_.AddHubSkill(FakeSkill{.slug = "tool", .archive = SkillArchive()});
  auto result = Run("tool");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Name, "tool");
  EXPECT_EQ(result->Dir, target_ + "/tool");
  EXPECT_TRUE(result->Installed);
  EXPECT_FALSE(result->AlreadyInstalled);
  EXPECT_EQ(tmp_.Read("skills/tool/SKILL.md"), "# tool\n");
  EXPECT_EQ(tmp_.Read("skills/tool/refs/a.md"), "reference");
  struct stat st;
  ASSERT_EQ(::stat((target_ + "/tool/SKILL.md").c_str(), &st), 0);
  // 0644 has no write bit for group or others, so masking with ~0022 leaves 0644: the file must
  // have exactly that mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~0022u);

  // Reads the file back through readMetadata, the same function the local index uses to recognise
  // a market install.
  auto metadata = readMetadata(target_ + "/tool");
  ASSERT_TRUE(metadata) << metadata.error().message();
  EXPECT_EQ(metadata->Market, kSkillHubMarket);
  EXPECT_EQ(metadata->ID, "tool");
  EXPECT_EQ(metadata->Version, "1.0.0");
  EXPECT_THAT(metadata->SourceURL, HasSubstr("/api/v1/download?slug=tool&version=1.0.0"));
  // The raw text is checked as well as the parsed values: two-space indent, "market" as the first
  // member and a newline at the end.
  std::string text = tmp_.Read("skills/tool/.quarn-skillhub.json");
  EXPECT_TRUE(text.starts_with("{\n  \"market\": ")) << text;
  EXPECT_TRUE(text.ends_with("\n}\n")) << text;
  EXPECT_THAT(text, HasSubstr("\"installedAt\": \"")) << text;
  // The full listing also shows what must be absent: a first install creates no ".backup" and
  // leaves no staging directory.
  EXPECT_EQ(Listing(target_),
            (std::vector<std::string>{"tool", "tool/.quarn-skillhub.json", "tool/SKILL.md",
                                      "tool/refs", "tool/refs/a.md"}));

  // The same version again: nothing is downloaded, even when overwriting.
  auto again = Run("tool", /*overwrite=*/true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->AlreadyInstalled);
  // The one download is that of the first Run. The version comparison has to come before the
  // download for this to hold.
  EXPECT_EQ(Downloads(), 1u);
}

TEST_F(InstallerTest, UpdateKeepsBackupAndRefusesWithoutOverwrite) {
  markets_.AddHubSkill(FakeSkill{.slug = "tool", .archive = SkillArchive("old\n")});
  ASSERT_TRUE(Run("tool"));
  markets_.AddHubSkill(
      FakeSkill{.slug = "tool", .version = "2.0.0", .archive = SkillArchive("new\n")});

  // A different version without overwrite is an error, unlike the same version, which succeeds as
  // AlreadyInstalled.
  auto refused = Run("tool");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "skill \"tool\" is already installed; set overwrite to update");
  EXPECT_EQ(tmp_.Read("skills/tool/SKILL.md"), "old\n");

  auto updated = Run("tool", /*overwrite=*/true);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->Version, "2.0.0");
  EXPECT_EQ(tmp_.Read("skills/tool/SKILL.md"), "new\n");
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(target_ + "/.backup")) {
    backups.push_back(e.path().filename().string());
  }
  // Must be an ASSERT: the lines below index backups[0], which is undefined on an empty vector.
  ASSERT_EQ(backups.size(), 1u);
  // tool-YYYYMMDDTHHMMSS.nnnnnnnnn
  EXPECT_EQ(backups[0].size(), std::string("tool-20261216T052000.123456789").size()) << backups[0];
  // "tool-" takes 5 characters and the date 8, so the 'T' is at index 13. The whole name is 5 + 8
  // + 1 + 6 + 1 + 9 = 30 characters.
  EXPECT_EQ(backups[0][13], 'T') << backups[0];
  EXPECT_EQ(tmp_.Read("skills/.backup/" + backups[0] + "/SKILL.md"), "old\n");
}

// Walks one directory through three states: no metadata, metadata of another market, and metadata
// with an empty market. Overwrite is set each time, to show that it permits updating a skill of
// the same market and id but not taking over somebody else's directory.
TEST_F(InstallerTest, ForeignAndHandMadeDirectoriesAreNeverTouched) {
  markets_.AddHubSkill(FakeSkill{.slug = "tool", .archive = SkillArchive()});
  tmp_.Write("skills/tool/SKILL.md", "mine\n");
  auto unmanaged = Run("tool", /*overwrite=*/true);
  ASSERT_FALSE(unmanaged);
  EXPECT_TRUE(IsError(unmanaged.error(), ErrUnmanagedSkillDirectory));
  EXPECT_EQ(unmanaged.error().message(),
            "skill directory already exists and is not managed by SkillHub");

  tmp_.Write("skills/tool/.quarn-skillhub.json", R"({"market": "other.invalid", "id": "x"})");
  auto foreign = Run("tool", /*overwrite=*/true);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "skill \"tool\" is managed by other.invalid/x, not " +
                                           std::string(kSkillHubMarket) + "/tool");

  tmp_.Write("skills/tool/.quarn-skillhub.json", R"({"market": "", "id": "tool"})");
  auto invalid = Run("tool", /*overwrite=*/true);
  ASSERT_FALSE(invalid);
  // Unusable metadata is reported as an unmanaged directory; the ErrInvalidMetadata of
  // readMetadata is not what the caller sees.
  EXPECT_TRUE(IsError(invalid.error(), ErrUnmanagedSkillDirectory));
  EXPECT_EQ(tmp_.Read("skills/tool/SKILL.md"), "mine\n");
  // Ownership is decided before anything is fetched, so three refusals cost no download.
  EXPECT_EQ(Downloads(), 0u);
}

// The directory name comes from the slug in the market's reply, not from the requested id, which
// is "x" throughout. Only the last part counts, with either slash as separator: "team/tool" gives
// "tool". A slug that leaves no usable name is refused.
TEST_F(InstallerTest, NamesFromSlugs) {
  struct Case {
    std::string slug;
    std::string dir;  // empty: refused
  };
  const Case cases[] = {{"team/tool", "tool"}, {"team\\tool", "tool"}, {"..", ""}, {"/", ""}};
  for (const auto& c : cases) {
    // The reply is JSON text, where a backslash must be escaped. The C++ literal "team\\tool"
    // holds one backslash, so that case is swapped for a text holding two.
    markets_.hub.On(
        "GET", "/api/v1/skills/x",
        testsupport::Json(200, R"({"skill": {"slug": ")" +
                                   std::string(c.slug == "team\\tool" ? "team\\\\tool" : c.slug) +
                                   R"(", "version": "1"}})"));
    markets_.hub.On("GET", "/api/v1/download",
                    testsupport::Text(200, SkillArchive(), "application/zip"));
    // The target is not cleared between cases, so the second case meets the "tool" directory that
    // the first one left.
    auto result = Run("x", /*overwrite=*/true);
    if (c.dir.empty()) {
      ASSERT_FALSE(result) << c.slug;
      EXPECT_THAT(result.error().message(), HasSubstr("invalid skill name")) << c.slug;
      continue;
    }
    ASSERT_TRUE(result) << c.slug << ": " << result.error().message();
    EXPECT_EQ(result->Name, c.dir);
  }
}

// A flagged skill still installs; the flag only adds a warning to a successful result. Run is
// bypassed because its client speaks to the other market, whose download path has a different
// form.
TEST_F(InstallerTest, SuspiciousSkillsCarryAWarning) {
  markets_.claw.On(
      "GET", "/api/v1/skills/tool",
      testsupport::Json(200, R"({"skill": {"slug": "tool", "version": "1", "suspicious": true}})"));
  markets_.claw.On("GET", "/api/v1/skills/tool/download",
                   testsupport::Text(200, SkillArchive(), "application/zip"));
  auto claw = NewClawHubClient(markets_.claw_url());
  InstallRequest request{.ID = "tool", .Scope = "global", .TargetDir = target_};
  auto result = Install(Context::Background(), claw.get(), request);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Warnings, std::vector<std::string>{std::string(kSuspiciousSkillWarning)});
}

TEST_F(InstallerTest, ArchiveRootRules) {
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    std::string file;  // expected under the skill directory; empty: refused
  };
  // A single top folder is stripped, so "pkg/b" must land as "tool/b". With README beside it,
  // "pkg" is no longer the only top-level entry and nothing is stripped, which leaves the root
  // without a skill file.
  const std::vector<Case> cases = {
      {"one top folder",
       {{.name = "pkg/SKILL.md", .data = "x"}, {.name = "pkg/b", .data = "b"}},
       "b"},
      {"lower-case skill file", {{.name = "skill.md", .data = "x"}}, "skill.md"},
      {"second top-level entry",
       {{.name = "pkg/SKILL.md", .data = "x"}, {.name = "README", .data = "r"}},
       ""},
      {"no skill file", {{.name = "README", .data = "r"}}, ""},
  };
  for (const auto& c : cases) {
    // Every case uses the same slug and version. Without this removal a case after a successful
    // one would end as AlreadyInstalled and its archive would not be looked at.
    fs::remove_all(target_);
    markets_.AddHubSkill(FakeSkill{.slug = "tool", .archive = MakeZip(c.entries)});
    auto result = Run("tool");
    if (c.file.empty()) {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().message(),
                "skill archive is invalid: SKILL.md is missing from archive root")
          << c.what;
      EXPECT_EQ(Listing(target_), std::vector<std::string>{}) << c.what;
      continue;
    }
    ASSERT_TRUE(result) << c.what << ": " << result.error().message();
    EXPECT_TRUE(fs::exists(target_ + "/tool/" + c.file)) << c.what;
  }
}

TEST_F(InstallerTest, HostileArchivesLeaveNothingBehind) {
  std::vector<ZipEntry> many;
  // 501 entries, one more than kMaxArchiveEntries.
  for (int i = 0; i < 501; ++i) many.push_back({.name = "f" + std::to_string(i), .data = "x"});
  // 30 MiB, above the 25 MiB of kMaxEntryBytes. Zeros deflate to very little, so the archive
  // itself stays far below the download cap.
  std::string big(30 << 20, '\0');
  struct Case {
    std::string what;
    std::string archive;
    std::string error;
  };
  // Each archive breaks one rule. "a/../../x" cleans to "../x", yet the message quotes the name as
  // it stood in the archive. 26214401 is one byte over kMaxEntryBytes, caught from the declared
  // size; the "lying size" entry declares 10 bytes and can only be caught by counting what is
  // really unpacked.
  const std::vector<Case> cases = {
      {"parent path", MakeZip({{.name = "../x", .data = "x"}}),
       "skill archive is invalid: unsafe path \"../x\""},
      {"nested parent path", MakeZip({{.name = "a/../../x", .data = "x"}}),
       "skill archive is invalid: unsafe path \"a/../../x\""},
      {"absolute path", MakeZip({{.name = "/x", .data = "x"}}),
       "skill archive is invalid: unsafe path \"/x\""},
      {"backslash", MakeZip({{.name = "a\\b", .data = "x"}}),
       "skill archive is invalid: unsafe path \"a\\\\b\""},
      {"drive letter", MakeZip({{.name = "C:x", .data = "x"}}),
       "skill archive is invalid: unsafe path \"C:x\""},
      {"empty name", MakeZip({{.name = "", .data = "x"}}),
       "skill archive is invalid: unsafe path \"\""},
      {"dot", MakeZip({{.name = "./", .data = ""}}),
       "skill archive is invalid: unsafe path \"./\""},
      {"link",
       MakeZip({{.name = "SKILL.md", .data = "x"},
                {.name = "l", .data = "/etc/passwd", .unix_mode = S_IFLNK | 0777}}),
       "skill archive is invalid: symbolic links are not allowed"},
      {"no entries", MakeZip({}), "skill archive is invalid: unsupported file count"},
      {"501 entries", MakeZip(many), "skill archive is invalid: unsupported file count"},
      {"declared too big", MakeZip({{.name = "SKILL.md", .data = "x", .declared_size = 26214401}}),
       "skill archive is invalid: file \"SKILL.md\" exceeds size limit"},
      {"lying size",
       MakeZip({{.name = "SKILL.md", .data = big, .deflate = true, .declared_size = 10}}),
       "skill archive is invalid: file \"SKILL.md\" exceeds size limit"},
      {"duplicate names",
       MakeZip({{.name = "SKILL.md", .data = "a"}, {.name = "SKILL.md", .data = "b"}}),
       "file exists"},
      {"not a zip", "this is not an archive", "skill archive is invalid: "},
  };
  for (const auto& c : cases) {
    markets_.AddHubSkill(FakeSkill{.slug = "tool", .archive = c.archive});
    auto result = Run("tool");
    ASSERT_FALSE(result) << c.what;
    EXPECT_THAT(result.error().message(), HasSubstr(c.error)) << c.what;
    // The duplicate name fails with a file error when the second file is created, so it does not
    // carry the archive error kind.
    if (c.error.starts_with("skill archive is invalid")) {
      EXPECT_TRUE(IsError(result.error(), ErrInvalidSkillArchive)) << c.what;
    }
    EXPECT_EQ(Listing(target_), std::vector<std::string>{}) << c.what;
    // Listing only sees the target. This looks one level above it, where an entry that climbed out
    // could land.
    EXPECT_FALSE(fs::exists(tmp_ / "x")) << c.what;
  }
}

TEST_F(InstallerTest, DownloadCapAndChecksums) {
  // A valid archive padded past the cap by a stored entry: refused while streaming.
  std::string padded = MakeZip(
      {{.name = "SKILL.md", .data = "x"}, {.name = "pad", .data = std::string(52428800, 'p')}});
  // The pad alone is exactly kMaxDownloadBytes, so the zip headers and SKILL.md push the body
  // over. It also breaks the 25 MiB entry limit, but the error is the download's, which shows that
  // the cap acts before the archive is opened.
  markets_.AddHubSkill(FakeSkill{.slug = "tool", .archive = padded});
  auto capped = Run("tool");
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "download exceeds 52428800 byte limit");
  EXPECT_EQ(Listing(target_), std::vector<std::string>{});

  std::string archive = MakeZip({{.name = "SKILL.md", .data = "real"}});
  // The second text of a `files` pair is the content whose checksum the market lists: "listed"
  // here against the "real" in the archive.
  markets_.AddHubSkill(
      FakeSkill{.slug = "tool", .archive = archive, .files = {{"SKILL.md", "listed"}}});
  auto mismatch = Run("tool");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "skill archive is invalid: file \"SKILL.md\" does not match the market's checksum");
  EXPECT_EQ(Listing(target_), std::vector<std::string>{});

  // Matching sums, and a listed file the archive lacks, install.
  markets_.AddHubSkill(FakeSkill{
      .slug = "tool", .archive = archive, .files = {{"SKILL.md", "real"}, {"gone.md", "x"}}});
  // Needs no overwrite, since the two failed runs above left no skill directory.
  auto matched = Run("tool");
  ASSERT_TRUE(matched) << matched.error().message();
}

TEST_F(InstallerTest, FailedSwapRestoresTheOldSkill) {
  markets_.AddHubSkill(FakeSkill{.slug = "tool", .archive = SkillArchive("old\n")});
  ASSERT_TRUE(Run("tool"));
  markets_.AddHubSkill(FakeSkill{.slug = "tool", .version = "2", .archive = SkillArchive("new\n")});
  // A ".backup" that is a file: the replacement cannot keep the old copy, so it must not
  // happen at all.
  tmp_.Write("skills/.backup", "in the way");
  auto blocked = Run("tool", /*overwrite=*/true);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(tmp_.Read("skills/tool/SKILL.md"), "old\n");

  // Clears the name so that a link can take it. The link leads to a real, writable directory, so
  // it is refused for being a link and not because a backup there would fail.
  fs::remove(target_ + "/.backup");
  fs::create_directory_symlink(tmp_.path(), target_ + "/.backup");
  auto linked = Run("tool", /*overwrite=*/true);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "refusing to write through a symbolic link \"" + target_ + "/.backup\"");
  EXPECT_EQ(tmp_.Read("skills/tool/SKILL.md"), "old\n");
  // The recursive iterator does not follow directory links by default. That matters here:
  // ".backup" points at the parent of the target, and following it would lead back into the
  // target.
  for (const auto& name : Listing(target_)) {
    EXPECT_FALSE(name.starts_with(".skillhub-download-")) << name;
  }
}

TEST_F(InstallerTest, FailuresAfterTheSwapOrMidWriteKeepTheOldSkill) {
  markets_.AddHubSkill(FakeSkill{.slug = "tool", .archive = SkillArchive("old\n")});
  ASSERT_TRUE(Run("tool"));

  // A disk that fills up while files are written (a file size limit stands in for it).
  std::string zeros(4 << 20, '\0');
  // The 4 MiB of zeros compress to a few KiB, so the archive stays under the 1 MiB file limit set
  // below and only unpacking "big" runs into it.
  markets_.AddHubSkill(
      FakeSkill{.slug = "tool",
                .version = "3",
                .archive = MakeZip({{.name = "SKILL.md", .data = "x"},
                                    {.name = "big", .data = zeros, .deflate = true}})});
  // The default action of SIGXFSZ ends the process. When it is ignored, the write past the limit
  // fails with an error that Install can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so an unprivileged process can raise it again afterwards.
  small.rlim_cur = 1 << 20;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The limit and the handler apply to the whole process, so both are put back before the ASSERT
  // below, which would leave the function on failure.
  auto full = Run("tool", /*overwrite=*/true);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().message(), HasSubstr("write "));
  EXPECT_EQ(tmp_.Read("skills/tool/SKILL.md"), "old\n");
  for (const auto& name : Listing(target_)) {
    EXPECT_FALSE(name.starts_with(".skillhub-download-")) << name;
  }

  // Root ignores the directory mode used below. GTEST_SKIP returns from here and marks the test as
  // skipped, although the part above has run.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  // The old copy cannot be moved into ".backup": the new one must not stay in its place.
  markets_.AddHubSkill(FakeSkill{.slug = "tool", .version = "4", .archive = SkillArchive("new\n")});
  fs::create_directories(target_ + "/.backup");
  // Read and execute without write: the directory can be opened and listed, but no entry can be
  // moved into it.
  fs::permissions(target_ + "/.backup", fs::perms::owner_read | fs::perms::owner_exec);
  auto blocked = Run("tool", /*overwrite=*/true);
  // Restored before the ASSERT, so that a failure cannot leave the directory read-only.
  fs::permissions(target_ + "/.backup", fs::perms::owner_all);
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), HasSubstr("permission denied"));
  EXPECT_EQ(tmp_.Read("skills/tool/SKILL.md"), "old\n");
}

// Needs no fixture or server: these refusals come from the arguments alone, so the address given
// to the client does not have to answer.
TEST(InstallerArguments, Refusals) {
  InstallRequest request{.ID = "tool", .TargetDir = "/tmp/x"};
  EXPECT_EQ(Install(Context::Background(), nullptr, request).error().message(),
            "missing marketplace client");
  auto client = NewSkillHubClient("http://127.0.0.1:1");
  request.Market = std::string(kClawHubMarket);
  EXPECT_EQ(Install(Context::Background(), client.get(), request).error().message(),
            "client market \"" + std::string(kSkillHubMarket) +
                "\" does not match requested market \"" + std::string(kClawHubMarket) + "\"");
  // Market is cleared so that the mismatch above does not hide the next refusal. TargetDir is
  // still set, so an empty id is enough for it.
  request.Market.clear();
  request.ID.clear();
  EXPECT_EQ(Install(Context::Background(), client.get(), request).error().message(),
            "skill id and target directory are required");
}

}  // namespace
}  // namespace quarn::skillhub
