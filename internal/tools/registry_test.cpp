/*
 * Checks how the registry lists, replaces, filters and describes its tools, how it shares file
 * locks, and how it confines paths to the workspace roots. The listing tests fill a bare registry
 * with FakeTool objects, so names and order are all that matter there. The lock test and most path
 * tests use Workspace instead, because they need real directories and links on disk. The last
 * tests call PathWithinRoots and CanonicalizePath directly, without a registry.
 */
#include "internal/tools/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/tools/test_workspace.hpp"

namespace quarn::tools {
namespace {

using testing::AsNobody;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::Names;
using testing::Workspace;
namespace fs = std::filesystem;

// A tool that is nothing but its metadata.
class FakeTool final : public Tool {
 public:
  // The marker shows up only in Description, so two fakes with the same name can still be told
  // apart after one replaces the other.
  FakeTool(std::string name, std::string snippet = "", std::vector<std::string> guidelines = {},
           std::string marker = "")
      : name_(std::move(name)),
        snippet_(std::move(snippet)),
        guidelines_(std::move(guidelines)),
        marker_(std::move(marker)) {}
  std::string Description() const override { return name_ + " tool" + marker_; }
  Result<ToolResult> Execute(const Context&, const ToolArgs&) override { return ToolResult{}; }
  std::string Name() const override { return name_; }
  std::string Parameters() const override { return R"({"type":"object"})"; }
  std::vector<std::string> PromptGuidelines() const override { return guidelines_; }
  std::string PromptSnippet() const override { return snippet_; }

 private:
  std::string name_, snippet_;
  std::vector<std::string> guidelines_;
  std::string marker_;
};

// Registering a name that is already present swaps the tool in its old slot: the second "read"
// stays first, ahead of "grep" and "write", and Get returns the new object.
TEST(Registry, ReplacingKeepsThePlaceAndRemovingKeepsTheRest) {
  auto registry = NewRegistry("/w", nullptr);
  registry->Register(std::make_shared<FakeTool>("read"));
  registry->Register(std::make_shared<FakeTool>("grep"));
  registry->Register(std::make_shared<FakeTool>("write"));
  registry->Register(std::make_shared<FakeTool>("read", "", std::vector<std::string>{}, " v2"));
  EXPECT_THAT(Names(*registry), ElementsAre("read", "grep", "write"));
  EXPECT_EQ(registry->Get("read")->Description(), "read tool v2");

  // Removing a name that was never registered must leave the list as it is.
  registry->Remove("never-there");
  registry->Remove("grep");
  EXPECT_THAT(Names(*registry), ElementsAre("read", "write"));
  EXPECT_EQ(registry->Get("grep"), nullptr);
  registry->Register(std::make_shared<FakeTool>("grep"));
  EXPECT_THAT(Names(*registry), ElementsAre("read", "write", "grep")) << "a removed name goes last";
}

// "plan" drops write, bash and bash2, while "agent" keeps all nine. "os" keeps bash but not bash2,
// so names are compared whole and not by prefix. An empty or unknown mode gives the same list as
// "yolo", which is everything except question; "Plan" lands there because the match is
// case-sensitive.
TEST(Registry, ModeToolsFilterByExecutionMode) {
  auto registry = NewRegistry("/w", nullptr);
  for (auto name : {"read", "ls", "grep", "find", "plan", "write", "bash", "question", "bash2"}) {
    registry->Register(std::make_shared<FakeTool>(name));
  }
  struct Case {
    const char* mode;
    std::vector<std::string> want;
  } cases[] = {
      {"plan", {"read", "ls", "grep", "find", "plan", "question"}},
      {"os", {"bash"}},
      {"agent", {"read", "ls", "grep", "find", "plan", "write", "bash", "question", "bash2"}},
      {"yolo", {"read", "ls", "grep", "find", "plan", "write", "bash", "bash2"}},
      {"", {"read", "ls", "grep", "find", "plan", "write", "bash", "bash2"}},
      {"Plan", {"read", "ls", "grep", "find", "plan", "write", "bash", "bash2"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Names(registry->ModeTools(c.mode)), ElementsAreArray(c.want)) << c.mode;
  }
  // Without bash, "os" has nothing to offer and must give an empty list instead of falling back to
  // other tools.
  registry->Remove("bash");
  EXPECT_TRUE(registry->ModeTools("os").empty());
}

TEST(Registry, SnippetsAndGuidelines) {
  auto registry = NewRegistry("/w", nullptr);
  registry->Register(std::make_shared<FakeTool>("a", "do a", std::vector<std::string>{"one", "shared"}));
  registry->Register(std::make_shared<FakeTool>("b", "", std::vector<std::string>{"shared", "two"}));
  // Tool b has an empty snippet and "missing" is not registered; both are left out of the map
  // without an error.
  EXPECT_EQ(registry->ToolSnippets({"a", "b", "missing"}),
            (std::map<std::string, std::string>{{"a", "do a"}}));
  // Guidelines follow the order of the names asked for, not of registration, and a repeated line
  // keeps its first place: b gives "shared" and "two", then a adds only "one".
  EXPECT_THAT(registry->ToolGuidelines({"b", "a", "missing"}),
              ElementsAre("shared", "two", "one"));
}

TEST(Registry, OperationIDAndQuestionAskerTravelInTheContext) {
  Context bg;
  EXPECT_FALSE(OperationIDFromContext(bg));
  // An empty ID counts as no ID at all, so callers need to test only for presence.
  EXPECT_FALSE(OperationIDFromContext(ContextWithOperationID(bg, "")));
  Context with = ContextWithOperationID(bg, "exec-1");
  // The lookups go through a derived context, since values set on a parent must stay visible in
  // its children.
  auto [child, cancel] = Context::WithCancel(with);
  ASSERT_TRUE(OperationIDFromContext(child));
  EXPECT_EQ(*OperationIDFromContext(child), "exec-1");
  EXPECT_EQ(QuestionAskerFromContext(child), nullptr);
}

// Two registries over the same directory must exclude each other when they touch a file, so they
// hold the same lock table, while each keeps a job manager of its own.
TEST(Registry, RegistriesShareFileLocksButNeverJobs) {
  Workspace ws;
  auto other = NewRegistryWithConfig({.WorkDir = ws.dir});
  EXPECT_EQ(ws.registry->FileLocks(), other->FileLocks());
  EXPECT_NE(ws.registry->GetJobManager(), other->GetJobManager());

  auto release = ws.registry->AcquireFileLock(Context::Background(), ws.Path("f"), "edit");
  ASSERT_TRUE(release);
  // The first registry still holds the lock, so the second can only wait until its 30 ms run out.
  // The error then names the holder's label "edit", not the "write" that asked.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(30));
  auto blocked = other->AcquireFileLock(ctx, ws.Path("f"), "write");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(), HasSubstr("held by edit since"));
  (*release)();

}

// ---------------------------------------------------------------------------------------
// Path confinement

TEST(ResolvePath, StaysInsideTheWorkspaceRoots) {
  // The links cover four situations: "out" leaves the workspace, "in" stays inside it, "dangling"
  // points at a missing target, and "chain" reaches the missing gone.txt by way of "middle".
  Workspace ws;
  const std::string& w = ws.dir;
  fs::create_directories(ws.tmp / "w/src");
  fs::create_directories(ws.tmp / "outside");
  ws.Write("file.txt", "x");
  fs::create_symlink(ws.tmp / "outside", ws.tmp / "w/out");
  fs::create_symlink(ws.tmp / "w/src", ws.tmp / "w/in");
  fs::create_symlink(ws.root + "/nowhere/x", ws.tmp / "w/dangling");
  fs::create_symlink("middle", ws.tmp / "w/chain");
  fs::create_symlink("gone.txt", ws.tmp / "w/middle");
  // HOME lies inside the work directory here, so that an expanded "~" passes the confinement check
  // and the expansion itself can be seen.
  testsupport::ScopedEnv home("HOME", (ws.tmp / "w/home").c_str());

  // Parts that do not exist yet are accepted: "in/new/dir/f.go" follows the link to src and keeps
  // the missing tail. "..hidden" and "~user/x" are ordinary names, neither a parent step nor a
  // home directory. "out/f.txt" looks inside by its text but is refused for where the link leads,
  // and the error quotes the path before the link was followed.
  struct Case {
    std::string path;
    std::string want;   // the resolved path, or
    std::string error;  // the exact error
  } cases[] = {
      {"a/../b.txt", w + "/b.txt", ""},
      {"", w, ""},
      {".", w, ""},
      {w + "/src/x.go", w + "/src/x.go", ""},
      {"in/new/dir/f.go", w + "/src/new/dir/f.go", ""},
      {"..hidden", w + "/..hidden", ""},
      {"~user/x", w + "/~user/x", ""},
      {"~/notes.md", w + "/home/notes.md", ""},
      {"~", w + "/home", ""},
      {"../x", "", "path " + ws.root + "/x escapes session workspace roots"},
      {"/etc/passwd", "", "path /etc/passwd escapes session workspace roots"},
      {ws.root + "/w-other/f", "", "path " + ws.root + "/w-other/f escapes session workspace roots"},
      {"out/f.txt", "", "path " + w + "/out/f.txt escapes session workspace roots"},
      // A broken link names the target that is missing, at the end of a chain too.
      {"dangling", "",
       "resolve symlinks for " + w + "/dangling: broken symbolic link " + w +
           "/dangling: " + ws.root + "/nowhere/x does not exist"},
      {"dangling/new.txt", "",
       "resolve symlinks for " + w + "/dangling/new.txt: broken symbolic link " + w +
           "/dangling: " + ws.root + "/nowhere/x does not exist"},
      {"chain", "",
       "resolve symlinks for " + w + "/chain: broken symbolic link " + w + "/chain: " + w +
           "/gone.txt does not exist"},
      {"file.txt/x", "",
       "resolve symlinks for " + w + "/file.txt/x: lstat " + w + "/file.txt/x: not a directory"},
  };
  for (const auto& c : cases) {
    auto got = ws.registry->ResolvePath(c.path);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is not touched
      // on a successful result.
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.error) << c.path;
    }
  }

  testsupport::ScopedEnv no_home("HOME", nullptr);
  auto homeless = ws.registry->ResolvePath("~/x");
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().message(), "resolve home directory: $HOME is not defined");
}

TEST(ResolvePath, AdditionalDirectoriesAndLinkedWorkDirectories) {
  Workspace ws;
  fs::create_directories(ws.tmp / "data/w");
  fs::create_directories(ws.tmp / "extra");
  fs::create_symlink(ws.tmp / "data/w", ws.tmp / "linked");
  // The work directory is given through a link, yet resolved paths come back under the real
  // directory, data/w.
  auto linked = NewRegistry((ws.tmp / "linked").string(), nullptr);
  auto inside = linked->ResolvePath("sub/f.txt");
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(*inside, ws.root + "/data/w/sub/f.txt");

  const std::string extra = ws.root + "/extra/f";
  // The same path is refused, allowed and refused again: each call to SetAdditionalDirectories
  // replaces the earlier list and takes effect on the next lookup.
  EXPECT_FALSE(ws.registry->ResolvePath(extra));
  ws.registry->SetAdditionalDirectories({ws.root + "/extra"});
  auto allowed = ws.registry->ResolvePath(extra);
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_EQ(*allowed, extra);
  ws.registry->SetAdditionalDirectories({});
  EXPECT_FALSE(ws.registry->ResolvePath(extra));
}

TEST(ResolvePath, AdditionalDirectoryThatCannotBeResolvedCountsOnlyLexically) {
  // Root may search any folder, so the denied search needs an ordinary user.
  Workspace ws;
  // Nobody must be able to pass through the temporary folder, or the lookup in the work directory
  // would fail as well and the two cases could not be told apart.
  fs::permissions(ws.tmp.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  fs::create_directories(ws.tmp / "locked/inner");
  // Only the owner may enter "locked", so nobody cannot resolve the additional root or the target
  // beneath it.
  fs::permissions(ws.tmp / "locked", fs::perms::owner_all);
  fs::permissions(ws.tmp / "w", fs::perms::all);
  ws.registry->SetAdditionalDirectories({ws.root + "/locked/inner"});
  const std::string target = ws.root + "/locked/inner/x";
  const std::string in_work = ws.dir + "/y";
  auto registry = ws.registry;
  // A failed expectation in the forked child would not reach the parent's test result, so the body
  // folds its checks into one bool. Status 1 means a check failed, 90 that the change of user did.
  int status = AsNobody([&] {
    auto locked = registry->ResolvePath(target);
    auto work = registry->ResolvePath(in_work);
    return !locked && locked.error().message().find("resolve symlinks for " + target) == 0 &&
           work && *work == in_work;
  });
  EXPECT_EQ(status, 0) << "as nobody: the locked root must not accept its path";
}

TEST(PathWithinRoots, LexicalRules) {
  // Whole path components are compared: "/work-other" shares letters with "/work" but is not under
  // it. A trailing slash on a root makes no difference, one matching root is enough, and an empty
  // list contains nothing.
  struct Case {
    const char* path;
    std::vector<std::string> roots;
    bool inside;
  } cases[] = {
      {"/work", {"/work"}, true},
      {"/work/a/b", {"/work/"}, true},
      {"/work-other", {"/work"}, false},
      {"/work/..hidden", {"/work"}, true},
      {"/x", {"/work", "/x/"}, true},
      {"/x", {}, false},
      {"rel/x", {"/work"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(PathWithinRoots(c.path, c.roots), c.inside) << c.path;
}

TEST(CanonicalizePath, ErrorsAndMissingParts) {
  EXPECT_EQ(CanonicalizePath("").error().message(), "empty path");
  testsupport::TempDir tmp;
  // The temporary path may itself run through a link, so the expected value is built from its
  // canonical form.
  const std::string root = fs::canonical(tmp.path()).string();
  // Neither a nor b exists; "b/.." still cancels out and the missing tail is kept, giving a/c.
  auto missing = CanonicalizePath(root + "/a/b/../c");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, root + "/a/c");
}

}  // namespace
}  // namespace quarn::tools
