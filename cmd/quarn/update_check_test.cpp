/*
 * Covers the version rules, the decision whether a check runs, and the registry request. The
 * version tests are plain tables. The fixture tests replace the clock and the fetch through the
 * hooks and follow the effects in the cache file, while the last one lets the real fetch talk to a
 * local HTTP server chosen through the environment variable.
 */
#include "cmd/quarn/update_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "internal/config/test_fixture.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::cli {
namespace {

// Short versions are padded and build metadata is dropped. Empty results stand for refusals: a
// leading zero in "01.2.3" or "1.2.3-01", a fourth part, or no number at the front.
TEST(Semver, CanonicalForms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.4", "v1.4.0"},        {" v1.3.104 ", "v1.3.104"},     {"1", "v1.0.0"},
      {"dev", ""},              {"DEV", ""},                    {"  ", ""},
      {"latest-beta", ""},      {"1.2.3+build.5", "v1.2.3"},    {"1.2.3-rc.1", "v1.2.3-rc.1"},
      {"01.2.3", ""},           {"1.2.3.4", ""},                {"1.2.3-01", ""},
      {"1.3.104-dirty", "v1.3.104-dirty"},
  };
  for (const Case& c : cases) EXPECT_EQ(semverVersion(c.in), c.want) << c.in;
}

// "1.10.0" above "1.9.0" and "beta.2" below "beta.11" would fail under plain text order.
TEST(Semver, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.4", "1.3.9", 1},
      {"1.3.104", "v1.3.104-dirty", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.10.0", "1.9.0", 1},
      {"latest-beta", "1.0.0", -1},
      {"x", "y", 0},
      {"1.2.3+a", "1.2.3+b", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, so each row also tests the other direction.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(UpdateNotice, TwoLines) {
  EXPECT_EQ(updateNotice("v1.3.104-dirty", "1.3.104"),
            "✨ Update available: 1.3.104-dirty → 1.3.104\n   Run: npm install -g quarn@latest");
}

class UpdateCheckTest : public config::testing::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // Both variables are removed so that settings in the developer's shell cannot stop the check
    // or redirect the request.
    env_.Unset("LOOMCRAFTS_NO_UPDATE_CHECK");
    env_.Unset("LOOMCRAFTS_NPM_REGISTRY");
  }
  // A check with a fixed clock; counts fetches and collects the notice.
  std::string RunCheck(const std::string& version, Time now, Result<std::string> latest,
                       bool* started = nullptr) {
    std::string notice;
    UpdateCheckHooks hooks;
    hooks.now = [now] { return now; };
    hooks.fetch = [this, latest](const Context&) {
      ++fetches_;
      return latest;
    };
    // The callback writes the local notice from the check's thread. Wait joins that thread before
    // the text is returned, so the read comes after the write. When no check starts, the text
    // stays empty.
    auto check = CheckInBackground(version, [&](const std::string& n) { notice = n; }, hooks);
    if (started) *started = check != nullptr;
    if (check) check->Wait();
    return notice;
  }
  // Atomic because the fetch hook increments it on the check's thread while the test reads it on
  // its own.
  std::atomic<int> fetches_{0};
};

TEST_F(UpdateCheckTest, CacheIntervalAndNotices) {
  const Time now = Time::FromUnix(1'700'000'000);
  // Development builds never ask.
  bool started = true;
  RunCheck("dev", now, std::string("9.9.9"), &started);
  EXPECT_FALSE(started);
  EXPECT_FALSE(std::filesystem::exists(updateCachePath()));

  writeUpdateCache(now - std::chrono::hours(23));
  RunCheck("1.0.0", now, std::string("2.0.0"), &started);
  EXPECT_FALSE(started);
  EXPECT_EQ(fetches_, 0);

  // 25 hours is past the interval, so this check runs once, moves the cached time to now and shows
  // "1.4" as the registry gave it.
  writeUpdateCache(now - std::chrono::hours(25));
  EXPECT_EQ(RunCheck("1.0.0", now, std::string("1.4"), &started),
            "✨ Update available: 1.0.0 → 1.4\n   Run: npm install -g quarn@latest");
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(readUpdateCache(), now);
  struct stat st {};
  ASSERT_EQ(::stat(updateCachePath().c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A failed fetch records the attempt and gives no notice.
  writeUpdateCache(now - std::chrono::hours(48));
  EXPECT_EQ(RunCheck("1.0.0", now, Fail("npm registry: status 404")), "");
  EXPECT_EQ(readUpdateCache(), now);
  // Not newer, or not a version at all: no notice.
  writeUpdateCache(Time());
  EXPECT_EQ(RunCheck("2.0.0", now, std::string("latest-beta")), "");
  // A future cache time counts as recent.
  writeUpdateCache(now + std::chrono::hours(5));
  // The difference is minus 5 hours, which is below 24, so nothing starts.
  RunCheck("1.0.0", now, std::string("2.0.0"), &started);
  EXPECT_FALSE(started);

  env_.Set("LOOMCRAFTS_NO_UPDATE_CHECK", "1");
  // With the cache reset the interval no longer blocks a check, which leaves the variable as the
  // reason for the refusal.
  writeUpdateCache(Time());
  RunCheck("1.0.0", now, std::string("2.0.0"), &started);
  EXPECT_FALSE(started);
}

TEST_F(UpdateCheckTest, FetchesTheRegistryDocument) {
  testsupport::HttpTestServer server;
  server.On("GET", "/quarn/latest", testsupport::Json(200, R"({"name":"quarn","version":"3.1.0"})"));
  server.On("GET", "/other/quarn/latest", testsupport::Json(404, "{}"));
  // Two trailing slashes show that all of them are removed, not just one.
  env_.Set("LOOMCRAFTS_NPM_REGISTRY", server.url() + "//");
  EXPECT_EQ(registryURL(), server.url() + "/quarn/latest");
  auto latest = fetchLatestVersion(Context::Background());
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(*latest, "3.1.0");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].Header("User-Agent").empty());

  // A base with its own path keeps it, so the request goes to the route that answers 404.
  env_.Set("LOOMCRAFTS_NPM_REGISTRY", server.url("/other"));
  auto missing = fetchLatestVersion(Context::Background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "npm registry: status 404");
  // This relies on the later registration replacing the first answer for the same route.
  server.On("GET", "/quarn/latest", testsupport::Json(200, R"({"version":""})"));
  env_.Set("LOOMCRAFTS_NPM_REGISTRY", server.url());
  auto empty = fetchLatestVersion(Context::Background());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "npm registry: empty version");
}

}  // namespace
}  // namespace quarn::cli
