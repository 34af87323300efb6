// Test helpers: where the MCP peers live, and a reference server started in one of its HTTP
// modes on a loopback port the system picks.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/config/mcp.hpp"
#include "internal/util/process.hpp"
#include "testsupport/fixture_paths.hpp"

namespace quarn::mcp::testing {

inline std::filesystem::path PeersDir() {
  return testsupport::AreaSourceDir().parent_path().parent_path() / "testsupport" / "mcp";
}

inline std::string EverythingScript() {
  return (PeersDir() / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" /
          "index.js")
      .string();
}

inline std::string NodePath() {
  auto node = LookPath("node", std::getenv("PATH") ? std::getenv("PATH") : "");
  return node ? *node : std::string("node");
}

/// True when `bash scripts/setup` has installed the peers.
inline bool PeersInstalled() { return std::filesystem::exists(EverythingScript()); }

inline config::MCPServer EverythingStdio(std::string name = "everything") {
  config::MCPServer server;
  server.Name = std::move(name);
  server.Command = NodePath();
  server.Args = {EverythingScript(), "stdio"};
  return server;
}

/// Our own SDK-built server over stdio, with its behaviour switches.
inline config::MCPServer TestServer(std::string name, std::vector<std::string> switches = {}) {
  config::MCPServer server;
  server.Name = std::move(name);
  server.Command = NodePath();
  server.Args = {(PeersDir() / "test_server.mjs").string()};
  server.Args.insert(server.Args.end(), switches.begin(), switches.end());
  return server;
}

inline bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

/// The reference server in mode "sse" or "streamableHttp" on 127.0.0.1, on a port the system
/// picks; stopped (its group killed) when destroyed.
class EverythingHTTP {
 public:
  explicit EverythingHTTP(const std::string& mode) {
    ProcessOptions options;
    options.argv = {NodePath(), "--import", (PeersDir() / "loopback.mjs").string(),
                    EverythingScript(), mode};
    options.extra_env = {"PORT=0"};
    auto said = std::make_shared<Said>();
    ProcessStreams streams;
    streams.stdout_mode = Stdio::kNull;
    streams.stderr_mode = Stdio::kPipe;
    streams.on_stderr = [said](std::string_view chunk) { said->Add(chunk); };
    auto started = Process::Start(Context::Background(), options, std::move(streams));
    if (!started) return;
    process_ = std::move(*started);
    port_ = said->WaitForPort(std::chrono::seconds(20));
  }
  bool ok() const { return process_ && port_ > 0 && PortAccepts(port_); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // The port the preload reports once the server listens.
  struct Said {
    std::mutex mu;
    std::condition_variable cv;
    std::string text;
    int port = 0;
    void Add(std::string_view chunk) {
      std::lock_guard lock(mu);
      if (port != 0) return;
      text.append(chunk);
      constexpr std::string_view kMark = "loopback port ";
      if (auto at = text.find(kMark); at != std::string::npos) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) return;
        port = std::atoi(text.c_str() + at + kMark.size());
        cv.notify_all();
      }
    }
    int WaitForPort(std::chrono::seconds limit) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, limit, [&] { return port != 0; });
      return port;
    }
  };

  int port_ = 0;
  std::unique_ptr<Process> process_;
};

/// True while a process of that pid exists (and is not a zombie we reaped).
inline bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0; }

/// How many live children this process has, read from /proc.
inline int ChildCount() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) ++count;
  }
  return count;
}

}  // namespace quarn::mcp::testing
