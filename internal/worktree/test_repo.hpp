// Test fixture: a real repository cloned from a bare "origin", with git isolated from the
// user's and the system's configuration.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/process.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::worktree::testing {

/// The context of calls that are never cancelled.
inline const Context kBg = Context::Background();

/// Runs git in `dir`, failing the test when git fails; returns its standard output.
inline std::string RunGit(const std::string& dir, std::vector<std::string> args) {
  ProcessOptions options;
  options.argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = dir;
  auto r = RunProcess(Context::Background(), options);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << "git " << args[0] << " in " << dir << ": " << r->stderr_data;
  return r->stdout_data;
}

struct Repo {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv no_system{"GIT_CONFIG_NOSYSTEM", "1"};
  testsupport::ScopedEnv no_global{"GIT_CONFIG_GLOBAL", "/dev/null"};
  std::string root = std::filesystem::canonical(tmp.path()).string();
  testsupport::ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", root.c_str()};
  std::string origin = root + "/origin.git";
  std::string seed = root + "/seed";
  std::string repo = root + "/src/app";
  std::string worktrees = root + "/worktrees";

  Repo() {
    std::filesystem::create_directories(seed);
    std::filesystem::create_directories(root + "/src");
    RunGit(seed, {"init", "-q", "-b", "main"});
    tmp.Write("seed/a.txt", "one\n");
    tmp.Write("seed/.gitignore", "*.log\n");
    RunGit(seed, {"add", "."});
    RunGit(seed, {"commit", "-q", "-m", "first"});
    RunGit(root, {"init", "-q", "--bare", "-b", "main", origin});
    RunGit(seed, {"push", "-q", origin, "main"});
    RunGit(root + "/src", {"clone", "-q", origin, repo});
  }

  /// A new commit on origin's main, made from the seed repository.
  void PushToOrigin(std::string_view file, std::string_view content) {
    tmp.Write("seed/" + std::string(file), content);
    RunGit(seed, {"add", "."});
    RunGit(seed, {"commit", "-q", "-m", "more"});
    RunGit(seed, {"push", "-q", origin, "main"});
  }
};

}  // namespace quarn::worktree::testing
