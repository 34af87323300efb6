// Setting an environment variable for the length of a scope in tests.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace quarn::testsupport {

/// Sets `name` to `value` (unsets it for null) and restores the old state on destruction.
/// Not thread-safe: use it only while no other thread reads the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quarn::testsupport
