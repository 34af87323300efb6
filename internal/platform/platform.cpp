/*
 * Answers questions about the host system: where the program's directories are, which shell to run
 * and with what arguments, and which paths and environment variables belong to its default lists.
 * The directory functions build on HomeDir and ConfigDir and read the environment afresh on each
 * call. OpenFile hands a target to a desktop opener found on PATH and starts it through
 * SpawnDetached, which does not wait for the opener to finish.
 */
#include "internal/platform/platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/process.hpp"

namespace quarn::platform {

namespace {

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Starts argv[0] (an absolute path) as a grandchild adopted by init, so nobody has to wait for
// it. Everything is prepared before fork: only async-signal-safe calls run in the children.
Status SpawnDetached(const std::vector<std::string>& argv) {
  // The pointers refer into argv's strings, which must stay alive and unchanged until the exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The descriptor itself closes on exec, while the copies dup2 makes on 0 to 2 stay open for the
  // new program.
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t child = fork();
  if (child < 0) {
    if (devnull >= 0) close(devnull);
    return Fail(ErrnoError("fork", argv[0], errno));
  }
  if (child == 0) {
    // A new session detaches the program from the caller's terminal. The grandchild is not the
    // session leader, so it does not gain a controlling terminal by opening one.
    setsid();
    if (fork() == 0) {
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execve(args[0], args.data(), environ);
      // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
      // otherwise run or be flushed twice.
      _exit(127);
    }
    _exit(0);
  }
  if (devnull >= 0) close(devnull);
  int status = 0;
  // The middle child exits at once, so this wait is short; it is repeated when a signal interrupts
  // it. Ok means that the first fork worked, not that the program started.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return Ok();
}

}  // namespace

std::string HomeDir() {
  if (auto home = Getenv("HOME"); !home.empty()) return home;
  char buf[4096];
  if (getcwd(buf, sizeof buf) != nullptr && buf[0] != '\0') return buf;
  return "/";
}

std::string ConfigDir() {
  if (auto dir = Getenv("QUARN_DIR"); !dir.empty()) return dir;
  return JoinPath(HomeDir(), ".quarn");
}

std::string DataDir() { return ConfigDir(); }
std::string SessionDir() { return JoinPath(ConfigDir(), "sessions"); }
std::string SkillsDir() { return JoinPath(ConfigDir(), "skills"); }

// Only the caller's own home is expanded: "~/x" becomes x under HomeDir, while "~name/x" is
// returned as it is.
std::string ExpandHome(std::string_view path) {
  if (path == "~") return HomeDir();
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
    return JoinPath(HomeDir(), path.substr(2));
  }
  return std::string(path);
}

bool isExecutableAbsolutePath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  struct stat st;
  if (stat(std::string(path).c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string DefaultShell() {
  if (auto shell = Getenv("SHELL"); isExecutableAbsolutePath(shell)) return shell;
  if (isExecutableAbsolutePath("/bin/bash")) return "/bin/bash";
  return "/bin/sh";
}

std::vector<std::string> ShellArgs(std::string_view shell, std::string_view command) {
  std::string name = Base(shell);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Together with the lowering above, this turns "PowerShell.EXE" into "powershell" before the
  // comparisons.
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  std::string cmd(command);
  // busybox needs the applet name first. The shell program itself is not part of the returned
  // list.
  if (name.starts_with("busybox")) return {"sh", "-c", cmd};
  if (name == "powershell" || name == "pwsh") {
    return {"-NoProfile", "-NonInteractive", "-Command", cmd};
  }
  if (name == "cmd") return {"/c", cmd};
  return {"-c", cmd};
}

Status OpenFile(std::string_view target) {
  const char* path_env = std::getenv("PATH");
  std::string path_list = path_env ? path_env : "";
  std::vector<std::vector<std::string>> candidates = {
      {"xdg-open", std::string(target)}, {"gio", "open", std::string(target)}};
  for (auto& argv : candidates) {
    auto program = LookPath(argv[0], path_list);
    if (!program) continue;
    // SpawnDetached calls execve, which does not search PATH, so the bare name has to be replaced
    // by the path found.
    argv[0] = *program;
    return SpawnDetached(argv);
  }
  return Fail(Error("exec: \"xdg-open\": executable file not found in $PATH"));
}

std::vector<std::string> SandboxPaths() {
  return {"/usr",      "/lib",     "/lib64",     "/bin",        "/sbin",     "/etc/ld.so.cache",
          "/etc/ssl",  "/etc/ca-certificates", "/dev/null", "/dev/urandom", "/dev/zero"};
}

std::vector<std::string> DeniedPaths() {
  return {"/etc/shadow", "/etc/gshadow", "/etc/passwd", "/root"};
}

std::vector<std::string> DefaultEnvVars() {
  return {"PATH", "HOME",   "USER",   "LANG",    "LC_ALL",     "TERM",
          "SHELL", "GOPATH", "GOROOT", "GOPROXY", "GOMODCACHE", "NODE_PATH"};
}

}  // namespace quarn::platform
