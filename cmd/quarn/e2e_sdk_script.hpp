// Runs an editor-side script of testsupport/acp under node against the built binary.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/util/json.hpp"
#include "internal/util/process.hpp"

namespace quarn::cli::e2e {

/// Runs `argv` (node, a script and its arguments) with `env` added; the JSON of the last line
/// it printed. Null, with `skipped` saying why, when node or the SDK (exit 77) is missing.
inline ordered_json RunSDKScript(std::vector<std::string> argv, std::vector<std::string> env,
                                 std::chrono::seconds timeout, std::string& skipped) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.extra_env = std::move(env);
  o.timeout = timeout;
  auto r = RunProcess(Context::Background(), o);
  if (!r) {
    skipped = "node is not available: " + r.error().message();
    return nullptr;
  }
  if (r->exit_code == 77) {
    skipped = "the ACP SDK is not installed";
    return nullptr;
  }
  EXPECT_EQ(r->exit_code, 0) << r->stdout_data << r->stderr_data;
  const std::string& out = r->stdout_data;
  const size_t start = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
  auto parsed = ParseJSON(out.substr(start == std::string::npos ? 0 : start + 1));
  return parsed ? *parsed : ordered_json();
}

}  // namespace quarn::cli::e2e
