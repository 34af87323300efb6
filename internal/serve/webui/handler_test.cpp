#include "internal/serve/webui/handler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "testsupport/temp_dir.hpp"

namespace quarn::serve::webui {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;

ResponseRecorder Get(const httpserver::Handler& h, std::string path,
                     std::vector<httpserver::HeaderField> headers = {},
                     std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = std::move(path);
  r.headers = std::move(headers);
  ResponseRecorder w;
  h(w, r);
  return w;
}

std::shared_ptr<const config::Config> WithUI(bool enabled, std::string dir) {
  auto cfg = std::make_shared<config::Config>();
  cfg->WebUI.Enabled = enabled;
  cfg->WebUI.Dir = std::move(dir);
  return cfg;
}

class DiskUI : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("index.html", "<!doctype html><title>t</title>");
    dir.Write("assets/app.js", "console.log(1)");
    dir.Write("assets/blob", "%PDF-1.4 rest");
    outside.Write("secret.txt", "secret");
    std::filesystem::create_symlink(outside / "secret.txt", dir / "assets/link.txt");
    // A fixed time, so that the conditional request below is exact.
    struct utimbuf times {
      1700000000, 1700000000
    };
    ASSERT_EQ(::utime((dir / "assets/app.js").c_str(), &times), 0);
    handler = handleWebUI([this] { return WithUI(true, dir.path().string()); });
  }
  testsupport::TempDir dir, outside;
  httpserver::Handler handler;
};

TEST_F(DiskUI, NamesWithoutFilesGetTheIndexAndFilesTheirType) {
  struct Case {
    std::string path, type, body;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<!doctype html><title>t</title>"},
      {"/index.html", "text/html; charset=utf-8", "<!doctype html><title>t</title>"},
      {"/sessions/abc", "text/html; charset=utf-8", "<!doctype html><title>t</title>"},
      {"/assets/", "text/html; charset=utf-8", "<!doctype html><title>t</title>"},
      {"/assets/../../../etc/passwd", "text/html; charset=utf-8",
       "<!doctype html><title>t</title>"},
      {"/assets/%2e%2e/%2e%2e/x", "text/html; charset=utf-8", "<!doctype html><title>t</title>"},
      // A link that leads out of the folder is not followed.
      {"/assets/link.txt", "text/html; charset=utf-8", "<!doctype html><title>t</title>"},
      {"/assets/app.js", "text/javascript; charset=utf-8", "console.log(1)"},
      {"/assets/blob", "application/pdf", "%PDF-1.4 rest"},
  };
  for (const auto& c : cases) {
    auto w = Get(handler, c.path);
    EXPECT_EQ(w.code(), 200) << c.path;
    EXPECT_EQ(w.GetHeader("Content-Type"), c.type) << c.path;
    EXPECT_EQ(w.body(), c.body) << c.path;
    EXPECT_EQ(w.GetHeader("X-Content-Type-Options"), "nosniff") << c.path;
  }
  EXPECT_EQ(Get(handler, "/").GetHeader("Content-Security-Policy"), kContentSecurityPolicy);
  EXPECT_EQ(Get(handler, "/assets/app.js").GetHeader("Content-Security-Policy"), "");
}

TEST_F(DiskUI, RangesAndConditionalRequests) {
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=0-6", 206, "console", "bytes 0-6/14"},
      {"bytes=8-", 206, "log(1)", "bytes 8-13/14"},
      {"bytes=-3", 206, "(1)", "bytes 11-13/14"},
      {"bytes=10-100", 206, "g(1)", "bytes 10-13/14"},
      {"bytes=14-", 416, "invalid range\n", "bytes */14"},
      {"bytes=5-2", 416, "invalid range\n", "bytes */14"},
      {"items=0-1", 416, "invalid range\n", "bytes */14"},
      {"bytes=0-1,4-5", 200, "console.log(1)", ""},
  };
  for (const auto& c : cases) {
    auto w = Get(handler, "/assets/app.js", {{"Range", c.range}});
    EXPECT_EQ(w.code(), c.status) << c.range;
    EXPECT_EQ(w.body(), c.body) << c.range;
    EXPECT_EQ(w.GetHeader("Content-Range"), c.content_range) << c.range;
  }
  auto fresh = Get(handler, "/assets/app.js");
  EXPECT_EQ(fresh.GetHeader("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  auto same =
      Get(handler, "/assets/app.js", {{"If-Modified-Since", fresh.GetHeader("Last-Modified")}});
  EXPECT_EQ(same.code(), 304);
  EXPECT_EQ(same.body(), "");
  auto older =
      Get(handler, "/assets/app.js", {{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}});
  EXPECT_EQ(older.code(), 200);
  auto head = Get(handler, "/assets/app.js", {}, "HEAD");
  EXPECT_EQ(head.code(), 200);
  EXPECT_EQ(head.body(), "");
}

TEST_F(DiskUI, AFolderWithoutIndexServesItsFilesAndOtherwiseTheMessage) {
  std::filesystem::remove(dir / "index.html");
  auto missing = Get(handler, "/chat");
  EXPECT_EQ(missing.code(), 503);
  EXPECT_EQ(missing.body(), std::string(kDiskMissing) + "\n");
  EXPECT_EQ(Get(handler, "/").code(), 503);
  EXPECT_EQ(Get(handler, "/assets/app.js").body(), "console.log(1)");
}

TEST(WebUIHandler, OffOrWithoutConfigurationIsNotFound) {
  for (auto cfg : {WithUI(false, ""), std::shared_ptr<const config::Config>()}) {
    auto w = Get(handleWebUI([cfg] { return cfg; }), "/");
    EXPECT_EQ(w.code(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
  }
}

TEST(WebUIHandler, TheDefaultFolderNamesTheBuiltInBundle) {
  ASSERT_FALSE(EmbeddedFiles().empty()) << "the program was built without its web UI";
  for (std::string dir : {"", "ui/dist", "./ui/dist/", "ui//dist"}) {
    auto w = Get(handleWebUI([dir] { return WithUI(true, dir); }), "/sessions");
    EXPECT_EQ(w.code(), 200) << dir;
    EXPECT_NE(w.body().find("<title>Quarn Serve</title>"), std::string::npos) << dir;
    auto icon = Get(uiHandler(dir), "/quarn-small.ico");
    EXPECT_EQ(icon.GetHeader("Content-Type"), "image/x-icon") << dir;
  }
  // Every packed asset is served with its own bytes.
  for (const auto& f : EmbeddedFiles()) {
    auto w = Get(uiHandler(""), "/" + std::string(f.name));
    EXPECT_EQ(w.code(), 200) << f.name;
    EXPECT_EQ(w.body(), f.data) << f.name;
  }
}

TEST(WebUIHandler, ARelativeFolderWithoutIndexAnywhereAnswers503) {
  auto w = Get(uiHandler("no-such-folder/dist"), "/x");
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(w.body(), std::string(kDiskMissing) + "\n");
  EXPECT_EQ(resolveWebUIDir("/abs/ui"), "/abs/ui");
}

TEST(WebUIPack, MalformedPacksAreEmpty) {
  EXPECT_EQ(ParsePack("QUARNUI1 2\n3 a\n2 b\nabcde").size(), 2u);
  EXPECT_EQ(ParsePack("QUARNUI1 2\n3 a\n9 b\nabcde").size(), 0u);
  EXPECT_EQ(ParsePack("QUARNUI1 x\n").size(), 0u);
  EXPECT_EQ(ParsePack("").size(), 0u);
}

}  // namespace
}  // namespace quarn::serve::webui
