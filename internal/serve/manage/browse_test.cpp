// Directory browsing over a real tree, and the desktop picker with a fake `zenity` first on
// the search path.
#include "internal/serve/manage/browse.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::manage {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Serves requests in process through the mux, with no socket. The handlers hold a context that
// shares `rt_`, so a configuration swapped in after the routes are registered still reaches them.
class BrowseEndpointsTest : public ::testing::Test {
 protected:
  // The temporary directory may itself lie behind a symbolic link. Replies carry resolved paths,
  // so every expected path starts from the canonical form.
  void SetUp() override {
    // root/ holds the allowed tree; outside/ is a sibling no root names.
    root_ = fs::canonical(tmp_.path()) / "root";
    for (const char* d :
         {"root/alpha", "root/beta/deep", "root/.hidden", "root/empty", "outside/secret"}) {
      fs::create_directories(fs::canonical(tmp_.path()) / d);
    }
    tmp_.Write("root/file.txt", "x");
    fs::create_directory_symlink(root_ / "alpha", root_ / "link-to-alpha");
    // `escape` lies inside the root by its spelling, yet resolves to `outside`, so a check of the
    // text alone would let it through.
    fs::create_directory_symlink(root_.parent_path() / "outside", root_ / "escape");
    rt_ = std::make_shared<runtime::channelRuntime>();
    Configure([this](config::Config& c) {
      c.API.allowedWorkDirs = std::vector<std::string>{root_.string()};
    });
    auto ctx = std::make_shared<handlerContext>();
    ctx->rt = rt_;
    registerManagementRoutes(mux_, ctx);
  }
  // Starts from the defaults each time, so lists set by an earlier call are gone and just the work
  // directory is preset. The pointer is assigned without a lock: call this between requests.
  void Configure(const std::function<void(config::Config&)>& edit) {
    config::Config c = config::DefaultConfig();
    c.API.workingDir = root_.string();
    edit(c);
    rt_->cfg = std::make_shared<const config::Config>(std::move(c));
  }
  // Splits the target as a server would: "/api/browse?path=/x" becomes path "/api/browse" and
  // query "path=/x". Without a "?" the whole target is the path. Nothing is percent-encoded, so
  // test paths must avoid characters special to a query.
  ResponseRecorder Do(std::string method, std::string target, std::string body = "",
                      Context ctx = Context::Background()) {
    Request r;
    r.method = std::move(method);
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.body = std::move(body);
    r.ctx = ctx;
    ResponseRecorder w;
    mux_.Serve(w, r);
    return w;
  }
  ResponseRecorder Browse(const fs::path& p) { return Do("GET", "/api/browse?path=" + p.string()); }
  // A body that does not parse gives a null value, whose fields read as null in turn.
  static ordered_json Body(const ResponseRecorder& w) {
    auto doc = ParseJSON(w.body());
    return doc ? *doc : ordered_json();
  }

  testsupport::TempDir tmp_;
  fs::path root_;
  std::shared_ptr<runtime::channelRuntime> rt_;
  httpserver::Mux mux_;
};

TEST_F(BrowseEndpointsTest, ListsRealSubdirectoriesInsideTheRoots) {
  auto w = Browse(root_);
  ASSERT_EQ(w.code(), 200) << w.body();
  ordered_json doc = Body(w);
  EXPECT_EQ(doc["path"], root_.string());
  EXPECT_EQ(doc["parent"], root_.string()) << "a root's parent is clamped to the root";
  EXPECT_EQ(doc["selectable"], true);
  std::vector<std::string> names;
  for (const auto& e : doc["entries"]) {
    names.push_back(e["name"].get<std::string>());
    EXPECT_EQ(e["path"], (root_ / e["name"].get<std::string>()).string());
    EXPECT_EQ(e["isDir"], true);
  }
  // Compares whole sequences, so the order of the entries is fixed too. `link-to-alpha` is absent
  // although it leads to an allowed directory.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "empty"}))
      << "hidden folders, files and links are left out";

  ordered_json beta = Body(Browse(root_ / "beta"));
  EXPECT_EQ(beta["parent"], root_.string());
  // A directory without subdirectories yields null for the entries, not an empty array; clients
  // have to accept both.
  EXPECT_EQ(Body(Browse(root_ / "empty"))["entries"], nullptr);
  // A link inside the root is listed at its target.
  EXPECT_EQ(Body(Browse(root_ / "link-to-alpha"))["path"], (root_ / "alpha").string());

  // A path outside the roots and one that cannot be resolved both give 403. A plain file passes
  // the root check and fails on opening, hence 400. For `escape` the message quotes the path as
  // sent, not its target.
  struct Refusal {
    fs::path path;
    int status;
    std::string error_prefix;
  } refusals[] = {
      {root_ / "escape", 403, "directory \"" + (root_ / "escape").string() + "\" is not in"},
      {root_.parent_path(), 403,
       "directory \"" + root_.parent_path().string() + "\" is not in allowed browse roots"},
      {root_ / "file.txt", 400, "open "},
      {root_ / "no" / "such", 403, "invalid path: "},
  };
  for (const auto& c : refusals) {
    auto r = Browse(c.path);
    EXPECT_EQ(r.code(), c.status) << c.path << ": " << r.body();
    EXPECT_TRUE(Body(r)["error"].get<std::string>().starts_with(c.error_prefix)) << r.body();
  }
  EXPECT_EQ(Do("POST", "/api/browse").code(), 405);
}

TEST_F(BrowseEndpointsTest, TheRootsRule) {
  // No list at all: the whole file system, "/" its own parent.
  Configure([](config::Config&) {});
  ordered_json top = Body(Do("GET", "/api/browse?path=/"));
  EXPECT_EQ(top["path"], "/");
  EXPECT_EQ(top["parent"], "/");

  // The security list serves when the API section has none.
  Configure([this](config::Config& c) {
    c.Security.AllowedWorkDirs = std::vector<std::string>{(root_ / "beta").string()};
  });
  // A root admits what lies below it but not its siblings: `beta` covers `beta/deep`, while
  // `alpha` stands beside it.
  EXPECT_EQ(Browse(root_ / "beta" / "deep").code(), 200);
  EXPECT_EQ(Browse(root_ / "alpha").code(), 403);

  // An empty API list switches browsing off, whatever the security list says.
  Configure([this](config::Config& c) {
    // The optional holds a value here, an empty vector. In the first case it was unset, which
    // opened the whole file system.
    c.API.allowedWorkDirs = std::vector<std::string>{};
    c.Security.AllowedWorkDirs = std::vector<std::string>{root_.string()};
  });
  auto off = Browse(root_);
  EXPECT_EQ(off.code(), 403);
  EXPECT_EQ(Body(off)["error"], "directory browsing is disabled");

  // Without a path: the configured work directory, or its nearest existing ancestor.
  Configure([this](config::Config& c) {
    c.API.allowedWorkDirs = std::vector<std::string>{root_.string()};
    // The search climbs from `deeper` to `gone` to `beta`, the first that exists.
    c.API.workingDir = (root_ / "beta" / "gone" / "deeper").string();
  });
  EXPECT_EQ(Body(Do("GET", "/api/browse"))["path"], (root_ / "beta").string());
}

// Runs the real picker code against a shell script named zenity. The script takes its behavior and
// file locations from environment variables, which the child process inherits.
class PickerTest : public BrowseEndpointsTest {
 protected:
  void SetUp() override {
    BrowseEndpointsTest::SetUp();
    // Arguments are recorded one per line before the mode is looked at. `cancel` and `warn` both
    // exit with 1, so the text on stderr alone tells them apart. `choose` ends its line with CR LF
    // to test the trimming. In `hang`, `exec` keeps the recorded process id valid for the sleep
    // itself.
    tmp_.Write("bin/zenity", R"(#!/bin/sh
printf '%s\n' "$@" > "$PICKER_ARGS"
case "$PICKER_MODE" in
  cancel) exit 1 ;;
  choose) printf '%s\r\n' "$PICKER_CHOICE" ;;
  warn) echo "Gtk-WARNING: cannot open display" >&2; exit 1 ;;
  hang) echo $$ > "$PICKER_PID"; exec sleep 300 ;;
esac
)");
    // The script needs its execute bit to be run as a program.
    fs::permissions(tmp_ / "bin" / "zenity", fs::perms::owner_all);
  }
  // `emplace` destroys the previous ScopedEnv before it builds the next, so the old one's cleanup
  // cannot overwrite the new value.
  void Mode(const char* mode) { mode_.emplace("PICKER_MODE", mode); }

  // Both strings must be declared before the ScopedEnv members that take their `c_str()`, as
  // members are initialized in order of declaration.
  std::string args_file_ = (tmp_ / "args").string();
  std::string pid_file_ = (tmp_ / "pid").string();
  // The fake comes first and so hides an installed zenity; the system directories stay because the
  // script runs `sleep`.
  testsupport::ScopedEnv path_{"PATH", ((tmp_ / "bin").string() + ":/usr/bin:/bin").c_str()};
  testsupport::ScopedEnv display_{"DISPLAY", ":77"};
  // DISPLAY alone has to decide whether a desktop is present, or the 501 case below would depend
  // on the machine.
  testsupport::ScopedEnv wayland_{"WAYLAND_DISPLAY", nullptr};
  testsupport::ScopedEnv args_{"PICKER_ARGS", args_file_.c_str()};
  testsupport::ScopedEnv pid_{"PICKER_PID", pid_file_.c_str()};
  std::optional<testsupport::ScopedEnv> mode_;
};

TEST_F(PickerTest, OutcomesOfTheDialog) {
  Mode("cancel");
  auto canceled = Do("POST", "/api/select-directory", "");
  ASSERT_EQ(canceled.code(), 200) << canceled.body();
  EXPECT_EQ(canceled.body(), "{\"canceled\":true,\"path\":\"\"}\n");
  EXPECT_EQ(tmp_.Read("args"),
            "--file-selection\n--directory\n--title=Select working directory\n"
            "--filename=" +
                root_.string() + "/\n")
      << "an argument vector, the start with a trailing slash";

  testsupport::ScopedEnv choice{"PICKER_CHOICE", (root_ / "alpha").c_str()};
  Mode("choose");
  auto chosen = Do("POST", "/api/select-directory",
                   R"({"defaultPath": ")" + (root_ / "beta" / "missing").string() + "\"}");
  ASSERT_EQ(chosen.code(), 200) << chosen.body();
  EXPECT_EQ(Body(chosen),
            ordered_json({{"canceled", false}, {"path", (root_ / "alpha").string()}}));
  EXPECT_NE(tmp_.Read("args").find("--filename=" + (root_ / "beta").string() + "/\n"),
            std::string::npos)
      << "the nearest existing start";

  // What the dialog returns is tested against the roots as well, not just its starting directory.
  testsupport::ScopedEnv outside{"PICKER_CHOICE", (root_.parent_path() / "outside").c_str()};
  auto refused = Do("POST", "/api/select-directory", "{}");
  EXPECT_EQ(refused.code(), 403) << refused.body();

  // Same exit status as a cancel, but now a failure. The reply gives the status and leaves out the
  // text from stderr.
  Mode("warn");
  auto failed = Do("POST", "/api/select-directory", "");
  EXPECT_EQ(failed.code(), 500);
  EXPECT_EQ(Body(failed)["error"], "native directory picker: exit status 1");

  EXPECT_EQ(Body(Do("POST", "/api/select-directory", "[1"))["error"], "invalid JSON body");
  EXPECT_EQ(Do("GET", "/api/select-directory").code(), 405);
  {
    // An empty DISPLAY counts as no display.
    testsupport::ScopedEnv no_display{"DISPLAY", ""};
    auto unavailable = Do("POST", "/api/select-directory", "");
    EXPECT_EQ(unavailable.code(), 501);
    EXPECT_EQ(Body(unavailable)["error"], "native directory picker is unavailable");
  }
}

TEST_F(PickerTest, AnEndedRequestKillsTheDialog) {
  Mode("hang");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ResponseRecorder w;
  // `Do` blocks until the dialog ends, so it needs its own thread; `w` is not read before the
  // join.
  std::thread request([&] { w = Do("POST", "/api/select-directory", "", ctx); });
  pid_t pid = 0;
  // The shell creates the file before it writes the number. An empty file gives 0 from `atoi`, and
  // the loop polls again.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       pid == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    if (fs::exists(pid_file_)) pid = std::atoi(tmp_.Read("pid").c_str());
  }
  ASSERT_GT(pid, 0) << "the fake dialog started";
  cancel();
  request.join();
  EXPECT_EQ(w.code(), 408);
  EXPECT_EQ(Body(w)["error"], "native directory picker timed out or was canceled");
  // Signal 0 sends nothing and just tests for existence. A killed child that nobody waited for
  // would still be found, so ESRCH also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "no dialog is left";
  EXPECT_EQ(errno, ESRCH);
}

// The hook takes the place of the dialog and gets the same start directory. Its blank answer is
// trimmed to nothing and counts as a cancel.
TEST_F(PickerTest, TheRuntimeMayReplaceThePicker) {
  std::string seen;
  rt_->nativeDirectoryPicker = [&](const Context&,
                                   const std::string& start) -> Result<std::string> {
    seen = start;
    return "  \n";
  };
  EXPECT_EQ(Do("POST", "/api/select-directory", "").body(), "{\"canceled\":true,\"path\":\"\"}\n");
  EXPECT_EQ(seen, root_.string());
}

}  // namespace
}  // namespace quarn::serve::manage
