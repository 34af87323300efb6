// What the end-to-end tests of the built binary share: where it is, and settings that point
// it at a loopback chat-completions server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/util/process.hpp"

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

}  // namespace quarn::cli::e2e
