// The headless chromium the browser tests launch once per suite.
#pragma once

#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "pkg/browserkit/chrome/launcher.hpp"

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

}  // namespace quarn::browser
