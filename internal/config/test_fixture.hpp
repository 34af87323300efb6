// Test-only helpers of the config tests: a private configuration folder, home and working
// folder per test, and scoped environment variables.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "testsupport/temp_dir.hpp"

namespace quarn::config::testing {

/// Sets or unsets environment variables for its lifetime, restoring the old values.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // A copy would restore the same variables a second time, possibly after later changes, so
  // copying is ruled out.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      // An empty optional means the variable did not exist before, which differs from an empty
      // value and is restored by unsetting it.
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Remember(const std::string& name) {
    // Only the first change of a name is remembered. After Set("X", "1") and Set("X", "2") the
    // saved value is still the one from before both calls.
    if (saved_.contains(name)) return;
    const char* old = std::getenv(name.c_str());
    // The text is copied at once because a later setenv or unsetenv may invalidate the pointer
    // that getenv returned.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

/// Each test gets its own home, configuration folder (QUARN_DIR) and current folder (a
/// project), and none of the settings variables of the machine running the tests.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    // The configuration folder is not created here; a test that needs it gets it from Write, so
    // code under test can also meet a missing folder.
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(project());
    env_.Set("HOME", home().string());
    env_.Set("QUARN_DIR", config_dir().string());
    for (const char* name : {"LOOMCRAFTS_PROVIDER", "LOOMCRAFTS_MODEL", "LOOMCRAFTS_MODE",
                             "LOOMCRAFTS_THINKING", "LOOMCRAFTS_ALLOW_SHELL_CONFIG"}) {
      env_.Unset(name);
    }
    std::filesystem::current_path(project());
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time `tmp_` goes away.
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  std::filesystem::path home() const { return tmp_ / "home"; }
  std::filesystem::path config_dir() const { return tmp_ / "home" / "cfg"; }
  std::filesystem::path project() const { return tmp_ / "project"; }
  std::filesystem::path global_file() const { return config_dir() / "settings.json"; }
  std::filesystem::path project_file() const { return project() / ".quarn" / "settings.json"; }

  // Creates missing parent folders and replaces the whole content of an existing file.
  static std::filesystem::path Write(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
  }
  // A file that cannot be opened reads as empty text, so a test cannot tell it from an empty file
  // by this alone.
  static std::string Read(const std::filesystem::path& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
  }
  static unsigned Mode(const std::filesystem::path& path) {
    // Zeroed so that a failed stat yields mode 0 instead of a random value.
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask drops the file type bits: a regular file with mode 0100600 gives 0600.
    return st.st_mode & 07777;
  }

  // Members are destroyed in reverse order, so the environment stops pointing into this folder
  // before the folder object goes.
  testsupport::TempDir tmp_;
  ScopedEnv env_;
  std::filesystem::path old_cwd_;
};

}  // namespace quarn::config::testing
