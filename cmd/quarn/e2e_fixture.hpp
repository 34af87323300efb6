// What the end-to-end tests of the built binary share: where it is, settings that point it at
// a loopback chat-completions server, and print-mode runs in a folder of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli::e2e {

/// The binary under test (set by ctest), or empty.
inline std::string QuarnBinary() {
  const char* bin = std::getenv("QUARN_BINARY");
  return bin != nullptr ? bin : "";
}

/// The environment of a run with its configuration in `root`/config and its home in `root`:
/// no update check, no proxy for loopback, and a lease bus port of the test's own.
inline std::vector<std::string> QuarnEnv(const std::filesystem::path& root,
                                         const std::string& bus_port) {
  return {"QUARN_DIR=" + (root / "config").string(),
          "HOME=" + root.string(),
          "LOOMCRAFTS_NO_UPDATE_CHECK=1",
          "NO_PROXY=127.0.0.1",
          "no_proxy=127.0.0.1",
          "QUARN_RUNTIME_BUS_PORT=" + bus_port};
}

/// For a test that kills a process and waits for its successor to take over: runtime leases
/// of 4 s instead of 15 s (the heartbeat and renewals scaled with them). One test of each
/// takeover keeps the real figures.
inline constexpr const char* kShortLeaseEnv = "QUARN_TEST_LEASE_TTL=4s";

/// Settings whose default provider "loop" serves `models` (model m1 unless given) from
/// `base_url`, with retries and the update check off.
inline nlohmann::ordered_json LoopSettings(const std::string& base_url,
                                           nlohmann::ordered_json models = nullptr) {
  if (models.is_null()) {
    models = {{{"id", "m1"}, {"name", "Loop Model"}, {"contextWindow", 64000}}};
  }
  return {{"defaultProvider", "loop"},
          {"defaultModel", "m1"},
          {"providers",
           {{"loop",
             {{"apiKey", "sk-loop"},
              {"baseUrl", base_url},
              {"api", "openai-chat"},
              {"models", std::move(models)}}}}},
          {"retry", {{"enabled", false}}},
          {"updateCheck", false}};
}

/// One run of `binary` with `args` in `work_dir` with `env` set over this process's, stdin
/// empty. A run that cannot be started or waited for fails the test and gives an empty
/// result.
inline ProcessResult RunQuarn(const std::string& binary, std::vector<std::string> args,
                              const std::filesystem::path& work_dir, std::vector<std::string> env,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  ProcessOptions o;
  o.argv = {binary};
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.cwd = work_dir.string();
  o.extra_env = std::move(env);
  o.stdin_data = "";
  o.timeout = timeout;
  auto r = RunProcess(Context::Background(), o);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : ProcessResult{};
}

/// A running child of a test with its output collected as it arrives: stdout, and stderr too
/// unless `stderr_too` is false; with `stdin_pipe` the test writes its stdin.
class CollectedProcess {
 public:
  struct Streams {
    bool stdin_pipe = false;
    bool stderr_too = true;
  };
  CollectedProcess(const ProcessOptions& options) : CollectedProcess(options, Streams{}) {}
  CollectedProcess(const ProcessOptions& options, Streams choice) {
    ProcessStreams streams;
    if (choice.stdin_pipe) streams.stdin_mode = Stdio::kPipe;
    streams.on_stdout = [this](std::string_view s) { Append(s); };
    if (choice.stderr_too) {
      streams.on_stderr = [this](std::string_view s) { Append(s); };
    } else {
      streams.stderr_mode = Stdio::kNull;
    }
    auto started = Process::Start(Context::Background(), options, streams);
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    if (started) process_ = std::move(*started);
  }
  // The process goes first: its reader threads append to the output until they are joined.
  ~CollectedProcess() { process_.reset(); }

  /// Whether the child started.
  explicit operator bool() const { return process_ != nullptr; }
  bool WaitForOutput(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return WaitUntil([&](const std::string& out) { return out.find(text) != std::string::npos; },
                     timeout);
  }
  /// Whether `done` held of the output so far within `timeout`.
  bool WaitUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done(output_); });
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  bool WriteStdin(std::string_view data) { return static_cast<bool>(process_->WriteStdin(data)); }
  void CloseStdin() { process_->CloseStdin(); }
  void Signal(int sig) { ::kill(process_->pid(), sig); }
  pid_t Pid() const { return process_ ? process_->pid() : -1; }
  // The exit status, or a failure after `timeout`.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto waited = std::async(std::launch::async, [&] { return process_->Wait(); });
    if (waited.wait_for(timeout) != std::future_status::ready) {
      process_->Kill();
      waited.wait();
      return std::nullopt;
    }
    auto st = waited.get();
    if (!st) return std::nullopt;
    return *st;
  }

 private:
  void Append(std::string_view s) {
    {
      std::lock_guard lock(mu_);
      output_.append(s);
    }
    cv_.notify_all();
  }
  std::unique_ptr<Process> process_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
};

/// Print-mode runs of the built binary: its configuration and home in a temporary folder,
/// `work/` the project, the provider `server_`.
class PrintBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = QuarnBinary();
    if (binary_.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
    tmp_.Write("config/settings.json", WriteJSON(LoopSettings(server_.url("/v1")), {.indent = 2}));
  }

  ProcessResult Run(std::vector<std::string> args,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::vector<std::string> env = QuarnEnv(tmp_.path(), bus_port_);
    env.push_back("ASAN_OPTIONS=detect_leaks=1");
    return RunQuarn(binary_, std::move(args), work(), std::move(env), timeout);
  }

  std::string work() const { return (tmp_ / "work").string(); }
  std::string sessions() const { return (tmp_ / "config" / "sessions").string(); }

  std::string binary_;
  std::string bus_port_ = std::to_string(41000 + ::getpid() % 9000);
  testsupport::TempDir tmp_;
  testsupport::HttpTestServer server_;
};

}  // namespace quarn::cli::e2e
