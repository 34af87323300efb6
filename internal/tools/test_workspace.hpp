// Test helpers of the tools package: a work directory with a registry over it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "internal/tools/registry.hpp"
#include "internal/util/json.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::tools::testing {

/// The names of the tool definitions, in order.
inline std::vector<std::string> Names(const std::vector<provider::ToolDefinition>& defs) {
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.Name);
  return names;
}

/// The names of the registry's tools, in the order it lists them.
inline std::vector<std::string> Names(const Registry& registry) {
  return Names(registry.Definitions());
}

/// A temporary folder with a work directory "w" in it (canonical), a configuration folder
/// "cfg" (QUARN_DIR, so no user file reaches the test) and a registry over the work directory
/// with the built-in tools.
struct Workspace {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv config_dir{"QUARN_DIR", (tmp / "cfg").c_str()};
  std::string root = std::filesystem::canonical(tmp.path()).string();
  std::string dir = [this] {
    std::filesystem::create_directories(tmp / "w");
    return root + "/w";
  }();
  std::shared_ptr<Registry> registry = NewRegistryWithConfig(RegistryConfig{.WorkDir = dir});

  /// The path of `rel` inside the work directory.
  std::string Path(std::string_view rel) const { return dir + "/" + std::string(rel); }
  std::filesystem::path Write(std::string_view rel, std::string_view content) const {
    return tmp.Write("w/" + std::string(rel), content);
  }
  std::string Read(std::string_view rel) const { return tmp.Read("w/" + std::string(rel)); }

  Result<ToolResult> Run(std::string_view tool, const ToolArgs& args,
                         const Context& ctx = Context::Background()) const {
    auto t = registry->Get(tool);
    EXPECT_TRUE(t) << "no tool " << tool;
    if (!t) return Fail("no such tool");
    return t->Execute(ctx, args);
  }
};

/// Tool arguments from JSON text the test wrote (a test fault when it does not parse).
inline ToolArgs J(std::string_view text) { return *ParseJSON(text); }

/// The permission bits of `p`.
inline mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

/// Whether process `pid` exists and is not a zombie.
inline bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

/// The text of a failed result (empty and a test failure when it succeeded).
inline std::string ErrorText(const Result<ToolResult>& result) {
  EXPECT_FALSE(result) << "expected an error, got: " << (result ? result->Text : "");
  return result ? std::string() : result.error().message();
}

/// Runs `body` in a forked child that has given up root for the user nobody; returns the
/// child's exit status (0 when `body` returned true). Only plain system calls belong in
/// `body`: the child must not touch threads of the parent.
inline int AsNobody(const std::function<bool()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

}  // namespace quarn::tools::testing
