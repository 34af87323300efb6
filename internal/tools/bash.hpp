// The bash tool: one shell command line, in the foreground with a deadline and capped output,
// or in the background as a job.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sandbox/sandbox.hpp"
#include "internal/tools/registry.hpp"
#include "internal/tools/tool.hpp"

namespace quarn::tools {

class JobManager;

/// Runs commands for the model. Reads the registry's sandbox, work directory, additional
/// directories and environment afresh for every call. Safe from many threads at once.
class BashTool final : public Tool, public ExecutionTimeoutProvider {
 public:
  /// Sync runs keep this much of each output stream; background jobs 1000000 bytes.
  static constexpr size_t kSyncStreamCap = 1048576;
  static constexpr size_t kBackgroundStreamCap = 1000000;
  /// The answer to the model is at most this long (plus a truncation note).
  static constexpr size_t kMaxText = 50000;

  BashTool(Registry& registry, std::shared_ptr<JobManager> jobs);

  std::string Description() const override;
  Result<ToolResult> Execute(const Context& ctx, const ToolArgs& args) override;
  std::string Name() const override { return "bash"; }
  std::string Parameters() const override;
  std::vector<std::string> PromptGuidelines() const override;
  std::string PromptSnippet() const override;
  /// The command's own deadline, so that the agent loop's limit for the call equals it.
  std::optional<std::chrono::nanoseconds> ExecutionTimeout(const ToolArgs& args) const override;

  std::shared_ptr<JobManager> GetJobManager() const { return jobs_; }

 private:
  EnvMap ExecutionEnvVars() const;

  Registry& registry_;
  const std::shared_ptr<JobManager> jobs_;
};

/// The deadline of a call: sync 45 s unless `timeout` (seconds, at most 600, truncated; 0
/// for none) says otherwise; async none unless `timeout` is given.
std::chrono::seconds BashDefaultTimeout(const ToolArgs& args);

/// Adds the variables that keep Git, SSH and sudo from prompting, unless already set.
std::vector<std::string> NonInteractiveEnv(std::vector<std::string> env);

/// The label of the runtime: "busybox", "powershell", "cmd", or the shell's base name.
std::string RuntimeForShell(std::string_view shell);

/// True for an existing non-directory whose base name is sh, bash, zsh, fish, dash or ksh.
bool IsValidShell(std::string_view path);

/// Output kept up to a cap; the rest is counted. Writes never fail, so a child never sees a
/// write error because of the cap. Not thread-safe: the process runner writes from one thread.
class LimitedBuffer {
 public:
  explicit LimitedBuffer(size_t max_size) : max_size_(max_size) {}
  void Write(std::string_view data);
  /// The kept bytes, followed by "\n... (truncated N bytes)" when bytes were dropped since the
  /// last read-out.
  std::string Bytes();
  const std::string& kept() const { return buf_; }
  size_t dropped() const { return dropped_; }

 private:
  std::string buf_;
  size_t max_size_;
  size_t dropped_ = 0;
};

}  // namespace quarn::tools
