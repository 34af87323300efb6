/*
 * Checks the policy rules, the choice of sandbox and the helpers around them, using temporary
 * directories and shell scripts that take the place of bwrap. No test expects a usable bwrap: the
 * scripts act out its failures. The Manager tests switch levels in sequence on one object, so
 * later expectations depend on the state left by earlier calls.
 */
#include "internal/sandbox/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/sandbox/bwrap.hpp"
#include "internal/util/log.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::TempDir;
namespace fs = std::filesystem;

// fs::canonical throws for a missing path, so tests resolve an existing parent and append names
// such as secret as text.
std::string Canonical(const fs::path& p) { return fs::canonical(p).string(); }

// Writes an executable script standing in for bwrap.
std::string FakeBwrap(const TempDir& tmp, std::string_view name, std::string_view body) {
  auto path = tmp.Write(name, "#!/bin/sh\n" + std::string(body) + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

// Lists enough options to pass the capability check, so the broken case below gets as far as the
// probe.
constexpr std::string_view kFullHelp =
    "echo '--unshare-user --unshare-pid --unshare-ipc --unshare-uts --unshare-net "
    "--new-session --die-with-parent --proc --dev --tmpfs --size --bind --ro-bind "
    "--chdir --hostname'";

// Errors pass through two layers, so the expected texts nest: ParseTmpSize strips the suffix of
// "1.5g" and reports "1.5", then NormalizeTmpSize puts the original "1.5g" in front. The number in
// the last row fits in 64 bits and overflows only once multiplied by 1073741824.
TEST(TmpSize, NormalisesToDecimalBytes) {
  struct Case {
    const char* in;
    const char* want;  // empty: an error
    const char* error_part;
  } cases[] = {
      {"", "100000000", ""},
      {"  ", "100000000", ""},
      {"100m", "104857600", ""},
      {"64 KB", "65536", ""},
      {"2G", "2147483648", ""},
      {"4096", "4096", ""},
      {"0", "", "invalid sandbox tmpSize \"0\": size must be greater than zero"},
      {"1.5g", "", "invalid sandbox tmpSize \"1.5g\": parse \"1.5\": invalid syntax"},
      {"lots", "", "invalid syntax"},
      {"99999999999999999g", "", "size overflows bytes"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeTmpSize(c.in);
    if (*c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_THAT(got.error().message(), HasSubstr(c.error_part)) << c.in;
    }
  }
}

TEST(NormalizeOptions, ResolvesListsAndDropsGitAndHome) {
  TempDir tmp;
  fs::create_directories(tmp / "real/proj");
  // The project is reached through a link, so the results show that the project directory and the
  // absolute entry under proj both end up below real/proj.
  fs::create_symlink(tmp / "real/proj", tmp / "proj");
  const std::string project = Canonical(tmp / "real/proj");

  Options in;
  // Three entries reduce to two: the repeated build is dropped, and since out does not exist, its
  // ancestor proj is resolved and out is joined back on.
  in.AllowedWrite = {"build", "build", (tmp / "proj/out").string()};
  in.AllowedRead = {"/usr"};
  in.DeniedPaths = {".git", "sub/.git/hooks", (tmp / "secret").string()};
  in.TmpSize = "1m";
  auto out = NormalizeOptions((tmp / "proj").string(), in);
  ASSERT_TRUE(out) << out.error().message();
  // Relative entries join the canonical project even before they exist; duplicates go.
  EXPECT_THAT(out->AllowedWrite, ElementsAre(project + "/build", project + "/out"));
  EXPECT_THAT(out->DeniedPaths, ElementsAre(Canonical(tmp.path()) + "/secret"));
  EXPECT_EQ(out->TmpSize, "1048576");

  // A project below /home keeps a denied /home from hiding it.
  Options home;
  home.DeniedPaths = {"/home", "/etc/shadow"};
  // This project need not exist, as resolution climbs to the nearest existing ancestor. Without
  // the exception for /home the call would fail, because that entry contains the project.
  auto under_home = NormalizeOptions("/home/nobody-here/project", home);
  ASSERT_TRUE(under_home) << under_home.error().message();
  EXPECT_THAT(under_home->DeniedPaths, ElementsAre("/etc/shadow"));
}

// The path rows cover a denied path above the project, one equal to an allowed read path and one
// above an allowed write path. Messages print canonical paths, so the expected texts are built
// from the resolved root.
TEST(NormalizeOptions, RefusesDeniedPathsThatClashWithTheProject) {
  TempDir tmp;
  fs::create_directories(tmp / "proj");
  const std::string root = Canonical(tmp.path());
  // An omitted tmp_size stays blank and takes the default, so the path rows can fail only because
  // of their paths.
  auto with = [](std::vector<std::string> read, std::vector<std::string> write,
                 std::vector<std::string> denied, std::string tmp_size = "") {
    Options o;
    o.AllowedRead = std::move(read);
    o.AllowedWrite = std::move(write);
    o.DeniedPaths = std::move(denied);
    o.TmpSize = std::move(tmp_size);
    return o;
  };
  struct Case {
    Options options;
    std::string want;
  } cases[] = {
      {with({}, {}, {root}),
       "sandbox denied path \"" + root + "\" contains project directory \"" + root + "/proj\""},
      {with({root + "/data"}, {}, {root + "/data"}),
       "sandbox denied path \"" + root + "/data\" overlaps allowed path \"" + root + "/data\""},
      {with({}, {root + "/data/inner"}, {root + "/data"}),
       "sandbox denied path \"" + root + "/data\" overlaps allowed path \"" + root +
           "/data/inner\""},
      {with({}, {}, {}, "0"), "invalid sandbox tmpSize \"0\": size must be greater than zero"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeOptions((tmp / "proj").string(), c.options);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Each script gets one stage further: no-help fails the help query, old answers it with too few
// options, and broken answers in full but fails when started with anything other than --help.
TEST(Manager, StandardFallsBackWithOneWarningAndStrictRefuses) {
  TempDir tmp;
  fs::create_directories(tmp / "proj");
  struct Case {
    const char* name;
    std::string body;
    std::string reason;
  } cases[] = {
      {"no-help", "exit 1", "failed to query bwrap capabilities"},
      {"old", "echo '--bind --ro-bind --chdir'", "bwrap is missing required capabilities"},
      {"broken", std::string("case \"$1\" in --help) ") + std::string(kFullHelp) +
                     ";; *) echo 'no user namespaces' >&2; exit 1;; esac",
       "bwrap probe failed: exit status 1: no user namespaces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.BwrapPath = FakeBwrap(tmp, c.name, c.body);
    Manager manager((tmp / "proj").string(), options);

    log::CaptureForTest capture;
    ASSERT_TRUE(manager.SetLevel(Level::kStandard));
    EXPECT_EQ(manager.GetActive()->Level(), Level::kNone);
    ASSERT_TRUE(manager.FallbackError());
    EXPECT_EQ(manager.FallbackError()->message(), "sandbox standard not available: " + c.reason);
    EXPECT_EQ(capture.Text(), "") << "the caller reports the fall-back";

    // By now the active sandbox is none and a reason is recorded; the refusal must keep the first
    // and clear the second.
    auto strict = manager.SetLevel(Level::kStrict);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message(), "sandbox strict not available: " + c.reason);
    EXPECT_EQ(manager.GetActive()->Level(), Level::kNone) << "strict leaves the active one";
    EXPECT_FALSE(manager.FallbackError());

    auto for_level = manager.GetForLevel(Level::kStrict);
    ASSERT_FALSE(for_level);
    EXPECT_EQ(for_level.error().message(), "sandbox strict not available");
  }
}

TEST(Manager, BadPolicySurfacesAtSetLevel) {
  TempDir tmp;
  fs::create_directories(tmp / "proj");
  Options options;
  // The text has no digits, so normalisation fails in the constructor, and the error shows only
  // once a level is requested.
  options.TmpSize = "zero";
  Manager manager((tmp / "proj").string(), options);

  log::CaptureForTest capture;
  ASSERT_TRUE(manager.SetLevel(Level::kStandard));
  ASSERT_TRUE(manager.FallbackError());
  EXPECT_THAT(manager.FallbackError()->message(),
              HasSubstr("invalid sandbox policy: invalid sandbox tmpSize \"zero\""));
  auto strict = manager.SetLevel(Level::kStrict);
  ASSERT_FALSE(strict);
  EXPECT_THAT(strict.error().message(), HasSubstr("invalid sandbox policy: "));
  EXPECT_TRUE(manager.SetLevel(Level::kNone));
  EXPECT_FALSE(manager.FallbackError());

  // The policy error is checked before the level is looked up, so even an unknown level gets it.
  // The manager with a good policy below reaches the lookup error instead.
  auto unknown = manager.GetForLevel(static_cast<Level>(7));
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("invalid sandbox policy"));
  Manager good((tmp / "proj").string(), Options{});
  auto unknown_level = good.SetLevel(static_cast<Level>(7));
  ASSERT_FALSE(unknown_level);
  EXPECT_EQ(unknown_level.error().message(), "no sandbox for level unknown");
}

// The script appends a line to a file at each start, so the file counts launches: two availability
// checks and two reads of the error must leave a single line.
TEST(BwrapSandbox, ProbesOnceAndCachesTheAnswer) {
  TempDir tmp;
  fs::create_directories(tmp / "proj");
  const std::string counter = (tmp / "runs").string();
  Options options;
  options.BwrapPath = FakeBwrap(tmp, "counting", "echo run >> " + counter + "; exit 1");
  BwrapSandbox sandbox((tmp / "proj").string(), Level::kStandard, options);
  EXPECT_FALSE(sandbox.IsAvailable());
  EXPECT_FALSE(sandbox.IsAvailable());
  ASSERT_TRUE(sandbox.AvailabilityError());
  EXPECT_EQ(sandbox.AvailabilityError()->message(), "failed to query bwrap capabilities");
  EXPECT_EQ(tmp.Read("runs"), "run\n");
}

// A null pointer and the none sandbox share one text. The absent bwrap path fixes the mark at ✗
// whatever the machine has installed, so only level and network vary.
TEST(FormatSandboxInfo, DescribesLevelAvailabilityAndNetwork) {
  TempDir tmp;
  fs::create_directories(tmp / "proj");
  EXPECT_EQ(FormatSandboxInfo(nullptr), "🔓 No sandbox");
  NoneSandbox none;
  EXPECT_EQ(FormatSandboxInfo(&none), "🔓 No sandbox");

  Options missing;
  missing.BwrapPath = (tmp / "absent-bwrap").string();
  BwrapSandbox strict((tmp / "proj").string(), Level::kStrict, missing);
  EXPECT_EQ(FormatSandboxInfo(&strict),
            "🔒 Strict sandbox [bwrap: ✗] - read-only project, no network");
  missing.AllowNetwork = true;
  BwrapSandbox standard((tmp / "proj").string(), Level::kStandard, missing);
  EXPECT_EQ(FormatSandboxInfo(&standard),
            "🔒 Standard sandbox [bwrap: ✗] - read-write project, host network");
}

// An unset value and an explicit false must read the same, and a child context must inherit the
// value from its parent.
TEST(GitAccessFlag, OnlyTrueCounts) {
  Context bg;
  EXPECT_FALSE(GitAccessFromContext(bg));
  EXPECT_FALSE(GitAccessFromContext(ContextWithGitAccess(bg, false)));
  Context allowed = ContextWithGitAccess(bg, true);
  EXPECT_TRUE(GitAccessFromContext(allowed));
  auto [child, cancel] = Context::WithCancel(allowed);
  EXPECT_TRUE(GitAccessFromContext(child));
}

}  // namespace
}  // namespace quarn::sandbox
