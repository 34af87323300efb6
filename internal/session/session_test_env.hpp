// Test-only helpers of the session tests (included by *_test.cpp files only): a private
// configuration folder and lease-bus port per test binary (inherited by the children it
// starts), and fresh sessions folders copied from one template database, since creating a
// database from scratch costs most of a second under the sanitizers.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/dao/sessions_db.hpp"
#include "internal/db/cache.hpp"
#include "internal/session/lease/leases.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::session::testenv {

/// A UDP port that was free a moment ago.
inline int FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

/// The binary's own configuration folder and bus port, set before main and kept by child
/// processes (which inherit the environment).
struct Environment {
  // Joins the heartbeat and bus threads before the process ends.
  struct StopThreads : ::testing::Environment {
    void TearDown() override { lease::StopRuntimeLeaseThreads(); }
  };

  Environment() {
    ::testing::AddGlobalTestEnvironment(new StopThreads);
    if (std::getenv("QUARN_SESSION_TEST_ENV") != nullptr) return;  // a child: inherited
    config = std::make_unique<testsupport::TempDir>();
    ::setenv("QUARN_DIR", config->path().c_str(), 1);
    ::setenv("QUARN_RUNTIME_BUS_PORT", std::to_string(FreeUdpPort()).c_str(), 1);
    ::setenv("QUARN_SESSION_TEST_ENV", "1", 1);
  }
  std::unique_ptr<testsupport::TempDir> config;
};

inline Environment& Env() {
  static Environment env;
  return env;
}

/// The path of a current, empty sessions.db made once per process.
inline const std::string& TemplateDatabase() {
  static const std::string path = [] {
    static testsupport::TempDir dir;
    const std::string dir_path = dir.path().string();
    auto opened = dao::OpenRootDB(dir_path);
    if (!opened) std::abort();
    const std::string db_path = dao::rootDBPath(dir_path);
    if (!db::Close(db_path)) std::abort();  // checkpoints: the main file holds everything
    return db_path;
  }();
  return path;
}

/// A temporary sessions folder holding a copy of the template database.
class SessionDir {
 public:
  SessionDir() {
    std::filesystem::copy_file(TemplateDatabase(), dir_.path() / "sessions.db");
    std::filesystem::permissions(dir_.path() / "sessions.db", std::filesystem::perms(0600));
  }
  ~SessionDir() { (void)db::Close(db_path()); }
  std::string path() const { return dir_.path().string(); }
  std::string db_path() const { return (dir_.path() / "sessions.db").string(); }
  std::filesystem::path operator/(std::string_view rel) const { return dir_ / rel; }

 private:
  testsupport::TempDir dir_;
};

/// Polls `done` every 10 ms until it holds or `limit` passes.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace quarn::session::testenv
