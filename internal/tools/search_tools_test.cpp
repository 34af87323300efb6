// grep and find as the model calls them: arguments, path confinement, answers and notices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/tools/test_workspace.hpp"

namespace quarn::tools {
namespace {

using testing::ErrorText;
using ::testing::HasSubstr;
using testing::J;
using ::testing::StartsWith;
using testing::Workspace;

// A small git work tree for both search tools. The Workspace base is built first, which lets the
// home member use tmp; the constructor body then creates the folder HOME already names.
struct SearchWorkspace : Workspace {
  testsupport::ScopedEnv home{"HOME", (tmp / "home").c_str()};
  SearchWorkspace() {
    tmp.Write("home/.keep", "");
    Write(".git/HEAD", "ref\n");
    // This rule hides debug.log from searches that walk the tree, so its "main log" line must not
    // turn up unless the file is named directly.
    Write(".gitignore", "*.log\n");
    // The second line ends in "\r\n", and the expected grep answers show it without the carriage
    // return.
    Write("src/main.go", "package main\nfunc main() {}\r\n");
    Write("src/util/util.go", "package util\n// main helper\n");
    Write("README.md", "see main.go\n");
    Write("debug.log", "main log\n");
  }
  // A failed run is recorded as a test failure and yields an empty text, so the caller's
  // comparison can still go on.
  std::string Text(std::string_view tool, std::string_view args) {
    auto r = Run(tool, J(args));
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->Text : "";
  }
};

TEST(GrepTool, AnswersAndNotices) {
  SearchWorkspace ws;
  EXPECT_EQ(ws.Text("grep", R"({"pattern":"main"})"),
            ws.Path("README.md") + ":1:see main.go\n" + ws.Path("src/main.go") +
                ":1:package main\n" + ws.Path("src/main.go") + ":2:func main() {}\n" +
                ws.Path("src/util/util.go") + ":2:// main helper");
  // The Go files hold three matches, two in main.go and one in util.go; the limit of 2 cuts the
  // last and adds the notice.
  EXPECT_EQ(ws.Text("grep", R"({"pattern":"main","include":"*.go","maxResults":2})"),
            ws.Path("src/main.go") + ":1:package main\n" + ws.Path("src/main.go") +
                ":2:func main() {}\n... (truncated, showing first 2 results)");
  EXPECT_EQ(ws.Text("grep", R"({"pattern":"main(","path":"src"})"),
            "(invalid regex; fell back to literal search)\n" + ws.Path("src/main.go") +
                ":2:func main() {}");
  // An ignored file is searched after all when the path names it directly.
  EXPECT_EQ(ws.Text("grep", R"({"pattern":"main","path":"debug.log"})"),
            ws.Path("debug.log") + ":1:main log");
  // maxResults as a string, 0 or negative: the default; 0.5: no limit.
  for (const char* bad : {R"("3")", "0", "-4"}) {
    // The tree has four visible matches, so a "3" accepted as a number would cut one and show the
    // notice.
    EXPECT_THAT(ws.Text("grep", std::string(R"({"pattern":"main","maxResults":)") + bad + "}"),
                ::testing::Not(HasSubstr("truncated")));
  }
  EXPECT_THAT(ws.Text("grep", R"({"pattern":"zzz"})"), "(no matches found)");
}

TEST(GrepTool, RefusesBadArguments) {
  SearchWorkspace ws;
  EXPECT_EQ(ErrorText(ws.Run("grep", J(R"({})"))), "pattern is required");
  EXPECT_EQ(ErrorText(ws.Run("grep", J(R"({"pattern":""})"))), "pattern is required");
  EXPECT_EQ(ErrorText(ws.Run("grep", J(R"({"pattern":"x","path":"/etc"})"))),
            "invalid path: path /etc escapes session workspace roots");
  EXPECT_THAT(ErrorText(ws.Run("grep", J(R"({"pattern":"x","path":"missing"})"))),
              StartsWith("invalid path: "));
  // The include glob is turned into a regular expression before use, so the error quotes "[a$" and
  // not the "[a" that was passed.
  EXPECT_EQ(ErrorText(ws.Run("grep", J(R"({"pattern":"x","include":"[a"})"))),
            "grep search failed: error parsing regexp: missing closing ]: `[a$`");
  // The context is cancelled before the run starts; the tool must report that and not answer that
  // nothing was found.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(ErrorText(ws.Run("grep", J(R"({"pattern":"x"})"), ctx)),
            "grep search failed: context canceled");
}

TEST(GrepTool, LinksLeavingTheWorkspaceAreNotFollowed) {
  SearchWorkspace ws;
  ws.tmp.Write("outside/secret.txt", "main secret\n");
  // The link itself lies in the workspace and only its target is outside. Grep skips it silently,
  // and once the outside folder is allowed it reports the match under the link's own path.
  ASSERT_EQ(symlink((ws.root + "/outside/secret.txt").c_str(), ws.Path("src/leak.txt").c_str()), 0);
  EXPECT_THAT(ws.Text("grep", R"({"pattern":"secret"})"), "(no matches found)");
  ws.registry->SetAdditionalDirectories({ws.root + "/outside"});
  EXPECT_EQ(ws.Text("grep", R"({"pattern":"secret"})"), ws.Path("src/leak.txt") + ":1:main secret");
}

TEST(FindTool, AnswersAndNotices) {
  SearchWorkspace ws;
  EXPECT_EQ(ws.Text("find", R"({"pattern":"*.go"})"),
            ws.Path("src/main.go") + "\n" + ws.Path("src/util/util.go"));
  EXPECT_EQ(ws.Text("find", R"({"pattern":"**/*.go"})"),
            ws.Path("src/main.go") + "\n" + ws.Path("src/util/util.go"));
  // A pattern with a directory part finds nothing here, although src/main.go exists.
  EXPECT_EQ(ws.Text("find", R"({"pattern":"src/*.go"})"), "(no files found)");
  // A pattern all in lower case ignores case, while one capital letter makes it exact: "readme*"
  // finds README.md and "Readme*" does not.
  EXPECT_EQ(ws.Text("find", R"({"pattern":"readme*"})"), ws.Path("README.md"));
  EXPECT_EQ(ws.Text("find", R"({"pattern":"Readme*"})"), "(no files found)");
  EXPECT_EQ(ws.Text("find", R"({"pattern":"*","maxDepth":1})"),
            ws.Path("README.md") + "\n" + ws.Path("src"));
  // Depth 1 holds just two visible entries, so the notice proves that -1 does not limit the depth.
  // The 2.9 is cut down to 2.
  EXPECT_EQ(ws.Text("find", R"({"pattern":"*","maxDepth":-1,"maxResults":2.9})"),
            ws.Path("README.md") + "\n" + ws.Path("src") +
                "\n... (truncated, showing first 2 results)");
  // Here 0.5 is cut down to 0, which means no limit, so all five visible entries are listed.
  EXPECT_EQ(ws.Text("find", R"({"pattern":"*","maxResults":0.5})"),
            ws.Path("README.md") + "\n" + ws.Path("src") + "\n" + ws.Path("src/main.go") + "\n" +
                ws.Path("src/util") + "\n" + ws.Path("src/util/util.go"));
  EXPECT_EQ(ws.Text("find", R"({"pattern":"*.log"})"), "(no files found)");  // inside git
  EXPECT_EQ(ws.Text("find", R"({"pattern":"*.go","path":"src/util"})"), ws.Path("src/util/util.go"));
}

TEST(FindTool, ListsNamesThatAreNotUTF8) {
  SearchWorkspace ws;
  // A lone 0xE9 byte is not valid UTF-8. Such names must still be listed, with U+FFFD in place of
  // each bad byte, and "?" must match that byte as one character.
  ws.Write("raw/caf\xe9.go", "");
  ws.Write("raw/\xff\xfe", "");
  const std::string lossy_cafe = ws.Path("raw/caf\uFFFD.go");
  EXPECT_EQ(ws.Text("find", R"({"pattern":"*.go","path":"raw"})"), lossy_cafe);
  EXPECT_EQ(ws.Text("find", R"({"pattern":"caf?.go","path":"raw"})"), lossy_cafe);
  EXPECT_EQ(ws.Text("find", R"({"pattern":"*","path":"raw"})"),
            lossy_cafe + "\n" + ws.Path("raw/\uFFFD\uFFFD"));
}

TEST(FindTool, RefusesBadArguments) {
  SearchWorkspace ws;
  // A pattern of the wrong type is treated like a missing one.
  EXPECT_EQ(ErrorText(ws.Run("find", J(R"({"pattern":3})"))), "pattern is required");
  // Unlike grep, find needs a directory to start from and refuses a plain file.
  EXPECT_EQ(ErrorText(ws.Run("find", J(R"({"pattern":"*","path":"README.md"})"))),
            "find search failed: No valid search paths given.");
  EXPECT_THAT(ErrorText(ws.Run("find", J(R"({"pattern":"*","path":"nope"})"))),
              StartsWith("invalid path: "));
  EXPECT_THAT(ErrorText(ws.Run("find", J(R"({"pattern":"[z-a]"})"))),
              StartsWith("find search failed: error parsing regexp: invalid character class range"));
}

}  // namespace
}  // namespace quarn::tools
