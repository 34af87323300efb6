/*
 * Calls the web UI handler with hand-built requests and reads the recorded answers, with no socket
 * involved. The disk tests share a fixture that fills a temporary folder afresh for each test;
 * they cover the fallback to the index, ranges, conditional requests, gzip twins and cache
 * headers. The others cover a disabled UI, the built-in bundle, the search for a relative folder
 * and the pack parser. The bundle test passes only in a program that was linked with its web UI.
 */
#include "internal/serve/webui/handler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "internal/util/httpserver/compress.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::webui {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;

// `path` is copied into the target before it is moved into the path, so those two lines cannot
// change places.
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
    // Has no extension, so its type has to come from its first bytes.
    dir.Write("assets/blob", "%PDF-1.4 rest");
    outside.Write("secret.txt", "secret");
    // The target lies in a second temporary folder, so the link really leaves the one being
    // served.
    std::filesystem::create_symlink(outside / "secret.txt", dir / "assets/link.txt");
    // A fixed time, so that the conditional request below is exact.
    struct utimbuf times {
      1700000000, 1700000000
    };
    ASSERT_EQ(::utime((dir / "assets/app.js").c_str(), &times), 0);
    // Builds a new configuration for each request, always naming this folder. Capturing `this` is
    // fine because the handler is a member of the same fixture.
    handler = handleWebUI([this] { return WithUI(true, dir.path().string()); });
  }
  testsupport::TempDir dir, outside;
  httpserver::Handler handler;
};

TEST_F(DiskUI, NamesWithoutFilesGetTheIndexAndFilesTheirType) {
  // The paths with ".." stop at the root of the served folder, where no such file exists, so they
  // get the index like any unknown route. "/assets/" names a folder and gets it too.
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
  // The policy belongs to the page that loads the scripts, so other files go out without it.
  EXPECT_EQ(Get(handler, "/assets/app.js").GetHeader("Content-Security-Policy"), "");
}

TEST_F(DiskUI, RangesAndConditionalRequests) {
  // The file has 14 bytes, numbered 0 to 13. "bytes=14-" therefore starts just past the end and
  // fails, while "bytes=10-100" is cut back to 13. Several ranges at once are answered with the
  // whole file and no Content-Range.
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
  // Sends the date back just as it was received, the way a browser does; equal times must give
  // 304.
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

// Sets both times, so that a twin can be made exactly as old as its file or older. A failed ASSERT
// leaves only this helper: the test is marked as failed but goes on.
void SetModified(const std::filesystem::path& path, time_t when) {
  struct utimbuf times {
    when, when
  };
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST_F(DiskUI, GzipTwinsGoToRequestsThatTakeThemWhileFresh) {
  dir.Write("assets/app.js.gz", httpserver::GzipCompress("console.log(1)"));
  // The same time that SetUp gives app.js, so this also shows that a twin of equal age is still
  // used.
  SetModified(dir / "assets/app.js.gz", 1700000000);
  dir.Write("assets/app.css", "p{}");
  dir.Write("assets/old.js", "let fresh = 1");
  // The twin holds a different text from its file, so serving it by mistake would show in the body
  // and not only in the headers. It is made 100 seconds older below.
  dir.Write("assets/old.js.gz", httpserver::GzipCompress("let stale = 0"));
  SetModified(dir / "assets/old.js", 1700000100);
  SetModified(dir / "assets/old.js.gz", 1700000000);
  // Compressed a second time and compared with what is served, which relies on the same input
  // giving the same bytes.
  const std::string packed = httpserver::GzipCompress("console.log(1)");
  // Vary is expected wherever a twin exists, even where it is stale or goes unused, and is missing
  // only for app.css, which has none.
  struct Case {
    std::string name, path;
    std::vector<httpserver::HeaderField> headers;
    int status;
    std::string encoding, body, vary;
  } cases[] = {
      {"takes gzip", "/assets/app.js", {{"Accept-Encoding", "gzip, br"}}, 200, "gzip", packed,
       "Accept-Encoding"},
      {"takes nothing", "/assets/app.js", {}, 200, "", "console.log(1)", "Accept-Encoding"},
      {"refuses gzip", "/assets/app.js", {{"Accept-Encoding", "gzip;q=0"}}, 200, "",
       "console.log(1)", "Accept-Encoding"},
      {"a range counts raw bytes",
       "/assets/app.js",
       {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-6"}},
       206,
       "",
       "console",
       "Accept-Encoding"},
      {"a twin older than its file", "/assets/old.js", {{"Accept-Encoding", "gzip"}}, 200, "",
       "let fresh = 1", "Accept-Encoding"},
      {"no twin", "/assets/app.css", {{"Accept-Encoding", "gzip"}}, 200, "", "p{}", ""},
  };
  for (const auto& c : cases) {
    auto w = Get(handler, c.path, c.headers);
    EXPECT_EQ(w.code(), c.status) << c.name;
    EXPECT_EQ(w.GetHeader("Content-Encoding"), c.encoding) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
    EXPECT_EQ(w.GetHeader("Vary"), c.vary) << c.name;
    if (c.encoding == "gzip") {
      EXPECT_EQ(w.GetHeader("Content-Type"), "text/javascript; charset=utf-8")
          << c.name << " (the twin keeps its file's type)";
    }
  }
}

TEST_F(DiskUI, HashedAssetsAreKeptForGoodAndTheIndexIsRevalidatedByItsETag) {
  EXPECT_EQ(Get(handler, "/assets/app.js").GetHeader("Cache-Control"),
            "public, max-age=31536000, immutable");
  auto first = Get(handler, "/sessions/abc");
  EXPECT_EQ(first.GetHeader("Cache-Control"), "no-cache");
  const std::string etag = first.GetHeader("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(Get(handler, "/").GetHeader("ETag"), etag) << "every route serves one index";

  // Written after the index and therefore not older than it, so the twin is used without setting
  // its time.
  dir.Write("index.html.gz", httpserver::GzipCompress("<!doctype html><title>t</title>"));
  auto zipped = Get(handler, "/", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(zipped.GetHeader("Content-Encoding"), "gzip");
  const std::string zipped_etag = zipped.GetHeader("ETag");
  EXPECT_NE(zipped_etag, etag) << "the two encodings are two representations";

  // A tag fits only the encoding it came with: the gzip tag gives 304 when gzip is accepted and a
  // full answer when it is not. A "W/" in front and other tags in the list make no difference.
  struct Case {
    std::string name;
    std::vector<httpserver::HeaderField> headers;
    int status;
  } cases[] = {
      {"its own tag", {{"If-None-Match", etag}}, 304},
      {"weak and among others", {{"If-None-Match", "\"x\", W/" + etag}}, 304},
      {"any", {{"If-None-Match", "*"}}, 304},
      {"another tag", {{"If-None-Match", "\"other\""}}, 200},
      {"the gzip tag without gzip", {{"If-None-Match", zipped_etag}}, 200},
      {"the gzip tag with gzip",
       {{"If-None-Match", zipped_etag}, {"Accept-Encoding", "gzip"}},
       304},
  };
  for (const auto& c : cases) {
    // "/chat" is no file, so this also shows that the fallback to the index honours the tags.
    auto w = Get(handler, "/chat", c.headers);
    EXPECT_EQ(w.code(), c.status) << c.name;
    if (c.status == 304) {
      EXPECT_EQ(w.body(), "") << c.name;
    }
  }

  dir.Write("index.html", "<!doctype html><title>new</title>");
  // Without Accept-Encoding the old twin plays no part, and the tag changes because it is a hash
  // of the new bytes.
  auto changed = Get(handler, "/", {{"If-None-Match", etag}});
  EXPECT_EQ(changed.code(), 200) << "a new index gets a new tag";
  EXPECT_EQ(changed.body(), "<!doctype html><title>new</title>");
}

TEST_F(DiskUI, AFolderWithoutIndexServesItsFilesAndOtherwiseTheMessage) {
  std::filesystem::remove(dir / "index.html");
  auto missing = Get(handler, "/chat");
  EXPECT_EQ(missing.code(), 503);
  EXPECT_EQ(missing.body(), std::string(kDiskMissing) + "\n");
  EXPECT_EQ(Get(handler, "/").code(), 503);
  // The index is needed only as a fallback; a name that matches a file is served without it.
  EXPECT_EQ(Get(handler, "/assets/app.js").body(), "console.log(1)");
}

TEST(WebUIHandler, OffOrWithoutConfigurationIsNotFound) {
  // Covers both ways to be off: a configuration with the UI disabled, and none at all.
  for (auto cfg : {WithUI(false, ""), std::shared_ptr<const config::Config>()}) {
    auto w = Get(handleWebUI([cfg] { return cfg; }), "/");
    EXPECT_EQ(w.code(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
  }
}

TEST(WebUIHandler, TheDefaultFolderNamesTheBuiltInBundle) {
  ASSERT_FALSE(EmbeddedFiles().empty()) << "the program was built without its web UI";
  // All four spellings are empty or clean to "ui/dist", so none of them looks at the disk.
  for (std::string dir : {"", "ui/dist", "./ui/dist/", "ui//dist"}) {
    auto w = Get(handleWebUI([dir] { return WithUI(true, dir); }), "/sessions");
    EXPECT_EQ(w.code(), 200) << dir;
    EXPECT_NE(w.body().find("<title>Quarn Serve</title>"), std::string::npos) << dir;
    auto icon = Get(uiHandler(dir), "/quarn-small.ico");
    EXPECT_EQ(icon.GetHeader("Content-Type"), "image/x-icon") << dir;
  }
  // Every packed asset is served with its own bytes.
  for (const auto& f : EmbeddedFiles()) {
    // No Accept-Encoding is sent, so each name must give its raw bytes and not those of a twin.
    // The index is among them and takes its own route.
    auto w = Get(uiHandler(""), "/" + std::string(f.name));
    EXPECT_EQ(w.code(), 200) << f.name;
    EXPECT_EQ(w.body(), f.data) << f.name;
  }
}

TEST(WebUIHandler, ARelativeFolderWithoutIndexAnywhereAnswers503) {
  // No candidate holds an index, so the one in the current folder is used, and its missing files
  // lead to the message.
  auto w = Get(uiHandler("no-such-folder/dist"), "/x");
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(w.body(), std::string(kDiskMissing) + "\n");
  // An absolute folder is returned as given, without checking that it exists or holds an index.
  EXPECT_EQ(resolveWebUIDir("/abs/ui"), "/abs/ui");
}

TEST(WebUIPack, MalformedPacksAreEmpty) {
  // The sizes 3 and 2 use up the five bytes exactly. In the next line, 9 is more than the 2 bytes
  // left after the first file, and the result is empty instead of holding that first file.
  EXPECT_EQ(ParsePack("QUARNUI1 2\n3 a\n2 b\nabcde").size(), 2u);
  EXPECT_EQ(ParsePack("QUARNUI1 2\n3 a\n9 b\nabcde").size(), 0u);
  // The header word is right but the count is not a number; in the last case even the header line
  // is missing.
  EXPECT_EQ(ParsePack("QUARNUI1 x\n").size(), 0u);
  EXPECT_EQ(ParsePack("").size(), 0u);
}

}  // namespace
}  // namespace quarn::serve::webui
