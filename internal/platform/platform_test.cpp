/*
 * Checks the platform lookups against environment variables set for one scope at a time: folder
 * paths, home expansion, shell arguments and the choice of default shell. Tests that depend on
 * HOME, QUARN_DIR or SHELL change them through a guard object, so each block leaves the process
 * environment as it found it.
 */
#include "internal/platform/platform.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testsupport/temp_dir.hpp"

namespace quarn::platform {
namespace {

// Changes one variable for the object's lifetime. Nested guards on one name unwind in reverse
// order: in Directories the empty HOME gives way to /home/ada, and then to the value from before
// the test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before setenv, because a pointer from getenv may not survive a change. An empty
    // optional means the variable was unset, which is not the same as set to "".
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Platform, Directories) {
  ScopedEnv home("HOME", "/home/ada");
  {
    ScopedEnv dir("QUARN_DIR", nullptr);
    EXPECT_EQ(ConfigDir(), "/home/ada/.quarn");
    EXPECT_EQ(SessionDir(), "/home/ada/.quarn/sessions");
    EXPECT_EQ(SkillsDir(), "/home/ada/.quarn/skills");
  }
  {
    ScopedEnv dir("QUARN_DIR", "rel//cfg/");  // used literally
    EXPECT_EQ(ConfigDir(), "rel//cfg/");
    EXPECT_EQ(DataDir(), "rel//cfg/");
  }
  ScopedEnv no_home("HOME", "");
  EXPECT_FALSE(HomeDir().empty());
}

TEST(Platform, ExpandHome) {
  ScopedEnv home("HOME", "/home/ada");
  struct Case { const char* in; const char* want; } cases[] = {
      {"~", "/home/ada"}, {"~/x/y", "/home/ada/x/y"}, {"~\\x", "/home/ada/x"},
      {"~bob/x", "~bob/x"}, {"/abs", "/abs"}, {"", ""}, {"x~", "x~"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandHome(c.in), c.want) << c.in;
}

TEST(Platform, ShellArgs) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ShellArgs("/bin/bash", "ls"), (V{"-c", "ls"}));
  // busybox takes the applet name as its first argument, so "sh" precedes -c.
  EXPECT_EQ(ShellArgs("/bin/busybox", "ls"), (V{"sh", "-c", "ls"}));
  EXPECT_EQ(ShellArgs("/opt/PWSH.exe", "ls"), (V{"-NoProfile", "-NonInteractive", "-Command", "ls"}));
  EXPECT_EQ(ShellArgs("cmd.exe", "dir"), (V{"/c", "dir"}));
}

TEST(Platform, DefaultShellRequiresExecutableAbsolutePath) {
  testsupport::TempDir dir;
  auto script = dir.Write("sh-like", "#!/bin/sh\n");
  EXPECT_FALSE(isExecutableAbsolutePath(script.string())) << "no execute bit";
  // One execute bit of the three is enough.
  std::filesystem::permissions(script, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  EXPECT_TRUE(isExecutableAbsolutePath(script.string()));
  EXPECT_FALSE(isExecutableAbsolutePath(dir.path().string())) << "a directory";
  EXPECT_FALSE(isExecutableAbsolutePath("bin/sh")) << "relative";
  {
    ScopedEnv shell("SHELL", script.c_str());
    EXPECT_EQ(DefaultShell(), script.string());
  }
  ScopedEnv shell("SHELL", "relative/zsh");
  // Either fallback passes, since /bin/bash may be absent on the test machine.
  EXPECT_TRUE(DefaultShell() == "/bin/bash" || DefaultShell() == "/bin/sh");
}

}  // namespace
}  // namespace quarn::platform
