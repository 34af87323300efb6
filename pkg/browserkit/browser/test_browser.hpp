// The headless chromium the browser tests launch once per suite.
#pragma once

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/browserkit/browser/browser.hpp"
#include "pkg/browserkit/chrome/launcher.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::browser {

/// Headless chromium on `args` (the start page first); root needs --no-sandbox, and a small
/// /dev/shm (as in containers) would crash its renderers.
inline chrome::LaunchConfig TestChromiumConfig(std::vector<std::string> args) {
  chrome::LaunchConfig config;
  config.Browser = "chromium";
  config.Headless = true;
  config.Args = std::move(args);
  if (::geteuid() == 0) config.Args.push_back("--no-sandbox");
  struct statvfs shm {};
  if (::statvfs("/dev/shm", &shm) != 0 ||
      static_cast<double>(shm.f_bavail) * shm.f_frsize < 512.0 * 1024 * 1024) {
    config.Args.push_back("--disable-dev-shm-usage");
  }
  return config;
}

/// A suite over one launched browser with a loopback site; each test connects its own page.
/// `Suite` gives the site's pages (`static void Serve(testsupport::HttpTestServer&)`) and the
/// launch switches, the start page first (`static std::vector<std::string> Switches()`).
/// The home and the browser's own settings and caches are folders of the suite: they are no
/// download. Without chromium every test is skipped; a failed launch fails each one.
template <class Suite>
class LaunchedBrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!chrome::FindBrowser("chromium")) return;
    home_ = new testsupport::TempDir();
    home_env_ = new testsupport::ScopedEnv("HOME", home_->path().c_str());
    xdg_ = new testsupport::TempDir();
    xdg_cache_env_ = new testsupport::ScopedEnv("XDG_CACHE_HOME", (*xdg_ / "cache").c_str());
    xdg_config_env_ = new testsupport::ScopedEnv("XDG_CONFIG_HOME", (*xdg_ / "config").c_str());
    site_ = new testsupport::HttpTestServer();
    Suite::Serve(*site_);
    auto launched = chrome::Launch(Context::Background(), TestChromiumConfig(Suite::Switches()));
    if (!launched) {
      launch_error_ = new std::string(launched.error().message());
      return;
    }
    process_ = launched->release();
  }

  static void TearDownTestSuite() {
    if (process_) {
      std::string profile = process_->UserDataDir;
      delete process_;  // kills it and removes the profile
      process_ = nullptr;
      EXPECT_FALSE(std::filesystem::exists(profile));
    }
    delete site_;
    delete xdg_cache_env_;
    delete xdg_config_env_;
    delete xdg_;
    delete home_env_;
    delete home_;
    delete launch_error_;
    site_ = nullptr;
    xdg_cache_env_ = xdg_config_env_ = home_env_ = nullptr;
    xdg_ = home_ = nullptr;
    launch_error_ = nullptr;
  }

  void SetUp() override {
    if (!process_ && !launch_error_) GTEST_SKIP() << "chromium is not installed";
    ASSERT_TRUE(process_) << *launch_error_;
    auto connected = Browser::ConnectToCDP(Context::Background(), process_->CDPURL);
    ASSERT_TRUE(connected) << connected.error().message();
    page_ = std::move(*connected);
  }

  void TearDown() override {
    if (page_) (void)page_->Close();
  }

  static std::string Url(std::string_view path) { return site_->url(path); }

  static inline testsupport::TempDir* home_ = nullptr;
  static inline testsupport::ScopedEnv* home_env_ = nullptr;
  static inline testsupport::TempDir* xdg_ = nullptr;
  static inline testsupport::ScopedEnv* xdg_cache_env_ = nullptr;
  static inline testsupport::ScopedEnv* xdg_config_env_ = nullptr;
  static inline testsupport::HttpTestServer* site_ = nullptr;
  static inline chrome::Process* process_ = nullptr;
  static inline std::string* launch_error_ = nullptr;
  std::unique_ptr<Browser> page_;
};

}  // namespace quarn::browser
