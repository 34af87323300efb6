// A `quarn acp` child spoken to line by line, the binary it runs, and a configuration folder
// for it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/temp_dir.hpp"

extern char** environ;

namespace quarn::bench {

/// The binary to spawn: QUARN_BINARY, else the release build's.
inline std::string QuarnBinary() {
  if (const char* b = std::getenv("QUARN_BINARY"); b && *b) return b;
  return (std::filesystem::path(QUARN_SOURCE_DIR) / "build/release/cmd/quarn/quarn").string();
}

/// A configuration folder with a keyed loopback provider that is never called, and a
/// working folder; this process, and the children it starts, are pointed at it through the
/// environment, with the runtime bus on `bus_port`.
struct LoopbackHome {
  testsupport::TempDir tmp;
  explicit LoopbackHome(const char* bus_port) {
    tmp.Write("config/settings.json",
              R"({"defaultProvider":"loop","defaultModel":"m1","updateCheck":false,)"
              R"("providers":{"loop":{"api":"openai-chat","baseUrl":"http://127.0.0.1:9/v1",)"
              R"("apiKey":"sk-bench","models":[{"id":"m1"}]}}})");
    std::filesystem::create_directories(tmp.path() / "work");
    ::setenv("QUARN_DIR", (tmp.path() / "config").c_str(), 1);
    ::setenv("HOME", tmp.path().c_str(), 1);
    ::setenv("LOOMCRAFTS_NO_UPDATE_CHECK", "1", 1);
    ::setenv("QUARN_RUNTIME_BUS_PORT", bus_port, 1);
  }
  std::string work() const { return (tmp.path() / "work").string(); }
};

/// `quarn acp` run in a folder, its standard error discarded; closing its input at the end
/// lets it finish, and the destructor waits for it.
class AcpChild {
 public:
  /// The child in `cwd` with this process's environment; each "NAME=value" of `env` replaces
  /// the variable of that name.
  explicit AcpChild(const std::string& cwd, const std::vector<std::string>& env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<std::string> env_text = env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      const auto replaced = [&](const std::string& set) {
        return v.starts_with(set.substr(0, set.find('=') + 1));
      };
      if (std::none_of(env.begin(), env.end(), replaced)) env_text.emplace_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = QuarnBinary(), acp = "acp";
    char* argv[] = {bin.data(), acp.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  AcpChild(const AcpChild&) = delete;
  AcpChild& operator=(const AcpChild&) = delete;
  ~AcpChild() {
    ::close(in_);
    std::string rest;
    while (readLine(rest)) {
    }
    ::close(out_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }

  bool started() const { return pid_ > 0; }

  /// Sends one line; the first line that answers `id` ("" when the output ends or the line
  /// cannot be sent).
  std::string call(const std::string& line, std::string_view id) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) < 0) return "";
    const std::string marker = "\"id\":" + std::string(id) + ",";
    std::string got;
    while (readLine(got)) {
      if (got.find(marker) != std::string::npos) return got;
    }
    return "";
  }
  std::string call(const std::string& line, int id) { return call(line, std::to_string(id)); }
  /// The editor's first request (id 1), answered.
  std::string initialize() {
    return call(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})",
                1);
  }

  /// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when it is not there.
  long statusKB(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field + ":", 0) == 0)
        return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
  }

 private:
  bool readLine(std::string& line) {
    line.clear();
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

}  // namespace quarn::bench
