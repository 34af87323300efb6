/*
 * Builds the command line and environment that run one shell command under bubblewrap, and finds
 * out whether bwrap works on this machine. The constructor settles the project directory, bwrap
 * path, tmpfs size and Git paths; BuildArgs and BuildEnv read that state, and WrapCommand joins
 * their results without starting anything. bwrap carries out mount options in the order given, so
 * the sequence in BuildArgs is itself the policy: system paths, emptied home, project, allowed
 * paths, read-only Git metadata, then hidden paths. IsAvailable runs a real command through the
 * same BuildArgs and caches the answer.
 */
#include "internal/sandbox/bwrap.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <re2/re2.h>

#include "internal/sandbox/manager.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/process.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::sandbox {
namespace {

// Size in bytes of the tmpfs at /tmp when none is configured or the configured one cannot be
// normalised.
constexpr std::string_view kDefaultTmpSize = "100000000";

constexpr std::string_view kSystemDirs[] = {"/usr", "/lib", "/lib64", "/bin", "/sbin"};
constexpr std::string_view kSystemFiles[] = {"/etc/ld.so.cache", "/etc/ssl",
                                             "/etc/ca-certificates", "/etc/resolv.conf",
                                             "/etc/hosts", "/etc/nsswitch.conf"};
// Host variables that enter the sandbox without being asked for. A variable missing here is
// dropped by BuildEnv unless the policy or the pass-list variable names it.
constexpr std::string_view kPassedVars[] = {
    "PATH",       "LANG",      "LC_ALL",  "TERM",  "GOPATH", "GOROOT", "GOPROXY",
    "GOMODCACHE", "NODE_PATH", "NPM_CONFIG_PREFIX", "HOME", "USER",  "SHELL"};

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool Exists(std::string_view path) {  // following links
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

// lstat reports a dangling symlink as present, where Exists calls it missing.
bool ExistsNoFollow(std::string_view path) {
  struct stat st {};
  return ::lstat(std::string(path).c_str(), &st) == 0;
}

bool IsDir(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Compares whole path components: "/proc/1" is under "/proc", "/process" is not. Only `path` is
// cleaned, so `root` must come without a trailing slash.
bool IsUnder(std::string_view path, std::string_view root) {
  std::string clean = CleanPath(path);
  return clean == root || clean.starts_with(std::string(root) + "/");
}

bool IsProcPath(std::string_view path) { return IsUnder(path, "/proc"); }
bool IsDevPath(std::string_view path) { return IsUnder(path, "/dev"); }

bool ContainsPath(const std::vector<std::string>& list, std::string_view path) {
  std::string clean = CleanPath(path);
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& p) { return CleanPath(p) == clean; });
}

// Keeps the first occurrence of each path, in cleaned form and in the original order.
std::vector<std::string> UniquePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::string clean = CleanPath(p);
    if (std::find(out.begin(), out.end(), clean) == out.end()) out.push_back(std::move(clean));
  }
  return out;
}

std::string Trim(std::string_view text) { return std::string(TrimASCIISpace(text)); }

// The failure text of a finished probe run, as people read it.
std::string ExitText(const ProcessResult& result) {
  if (result.signaled) return Sprintf("signal: %d", result.signal);
  return Sprintf("exit status %d", result.exit_code);
}

}  // namespace

bool BwrapCapabilities::Complete(const Options& options) const {
  return UnshareUser && UnsharePID && UnshareIPC && UnshareUTS && NewSession && DieWithParent &&
         MountProc && MountDev && MountTmpfs && TmpfsSize && MountBind && ChangeDir &&
         Hostname && (options.AllowNetwork || UnshareNet);
}

std::string FindBwrap() {
  // The fixed locations win over PATH, so a different bwrap found earlier on PATH is used only
  // when neither of these exists.
  for (const char* candidate : {"/usr/bin/bwrap", "/usr/local/bin/bwrap"}) {
    if (Exists(candidate)) return candidate;
  }
  auto found = LookPath("bwrap", Getenv("PATH"));
  return found ? *found : std::string();
}

std::optional<BwrapCapabilities> ProbeBwrapCapabilities(const std::string& bwrap_path) {
  if (bwrap_path.empty()) return std::nullopt;
  ProcessOptions options;
  options.argv = {bwrap_path, "--help"};
  auto result = RunProcess(Context::Background(), options);
  if (!result || result->exit_code != 0 || result->signaled) return std::nullopt;
  // Both streams are searched, so it does not matter where bwrap prints its help.
  const std::string help = result->stdout_data + result->stderr_data;
  auto has = [&](std::string_view option) { return help.find(option) != std::string::npos; };
  BwrapCapabilities caps;
  caps.UnshareUser = has("--unshare-user");
  caps.UnsharePID = has("--unshare-pid");
  caps.UnshareIPC = has("--unshare-ipc");
  caps.UnshareUTS = has("--unshare-uts");
  caps.NewSession = has("--new-session");
  caps.DieWithParent = has("--die-with-parent");
  caps.MountProc = has("--proc");
  caps.MountDev = has("--dev");
  caps.MountTmpfs = has("--tmpfs");
  caps.TmpfsSize = has("--size");
  caps.MountBind = has("--bind") && has("--ro-bind");
  caps.ChangeDir = has("--chdir");
  caps.Hostname = has("--hostname");
  caps.UnshareNet = has("--unshare-net");
  return caps;
}

std::vector<std::string> ProtectedGitPaths(std::string_view project_dir) {
  const std::string dot_git = JoinPath(project_dir, ".git");
  auto content = ReadFile(dot_git);
  if (!content) return {dot_git};  // a directory, or no .git at all
  std::string trimmed = Trim(*content);
  // The lowered copy serves only the prefix test; the target is cut from `trimmed` so that its
  // letter case survives.
  std::string lower = trimmed;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!lower.starts_with("gitdir:")) return {dot_git};
  // 7 is the length of "gitdir:". For "gitdir: ../main/.git/worktrees/feature" the rest is
  // relative and is joined to the project directory before it is made canonical.
  std::string target = Trim(std::string_view(trimmed).substr(7));
  if (!IsAbs(target)) target = JoinPath(project_dir, target);
  auto canonical = CanonicalSandboxPath(target);
  // A pointer whose target cannot be made canonical still leaves the ".git" file itself protected.
  if (!canonical) return UniquePaths({dot_git});
  return UniquePaths({dot_git, *canonical});
}

bool IsGitDeniedPath(std::string_view path) {
  std::string clean = CleanPath(path);
  // The leading slash is part of both patterns, so "/p/.git" and "/p/.git/hooks" match while
  // "/p/.github" and a bare ".git" do not.
  return (clean.size() >= 5 && clean.ends_with("/.git")) ||
         clean.find("/.git/") != std::string::npos;
}

bool GitAccessRequired(std::string_view command, std::string_view work_dir) {
  // Compiled once and shared by later calls. The first group demands a word boundary, which keeps
  // "legit status" out, and a ".git" followed by a space matches through the plain "git" branch
  // because the dot counts as a boundary.
  static const RE2 pattern(
      R"((?i)(^|[^[:alnum:]_])(git([[:space:]]|$)|\.git([/\\]|$)|--git-dir([=:]|[[:space:]])|GIT_DIR=))");
  if (!RE2::PartialMatch(command, pattern)) return false;
  // With a work directory, "git status" alone is not enough; "cat /p/.GIT/config" is, since the
  // search below ignores case.
  if (work_dir.empty()) return true;
  std::string lower(command);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find(".git") != std::string::npos;
}

BwrapSandbox::BwrapSandbox(std::string_view project_dir, sandbox::Level level, Options options)
    : level_(level), options_(std::move(options)) {
  // If the path cannot be made absolute, project_dir_ stays empty, and BuildArgs then adds no
  // project bind.
  if (auto abs = Abs(project_dir)) project_dir_ = *abs;
  bwrap_path_ = !options_.BwrapPath.empty() ? options_.BwrapPath : FindBwrap();
  std::vector<std::string> git_paths;
  if (options_.ProtectGit && !project_dir_.empty()) git_paths = ProtectedGitPaths(project_dir_);
  // The size is normalised here because BuildArgs passes it to bwrap as it stands. An unusable
  // value becomes the default instead of failing construction.
  if (!options_.TmpSize.empty()) {
    auto size = NormalizeTmpSize(options_.TmpSize);
    options_.TmpSize = size ? *size : std::string(kDefaultTmpSize);
  }
  git_paths_ = UniquePaths(git_paths);
}

// Copies the settings only. The mutex cannot be copied, and the cached availability answer starts
// empty, so the copy is meant for building a command and not for being probed.
BwrapSandbox::BwrapSandbox(const BwrapSandbox& other, bool git_writable)
    : level_(other.level_),
      project_dir_(other.project_dir_),
      bwrap_path_(other.bwrap_path_),
      options_(other.options_),
      git_paths_(other.git_paths_),
      git_writable_(git_writable) {}

// Returns false so that IsAvailable can record a reason and leave in one statement. The caller
// must already hold avail_mu_.
bool BwrapSandbox::MarkUnavailable(std::string reason) {
  available_ = false;
  availability_err_ = Error(std::move(reason));
  return false;
}

bool BwrapSandbox::IsAvailable() {
  std::lock_guard lock(avail_mu_);
  // A negative answer is cached like a positive one, so installing bwrap later does not change
  // this object's answer.
  if (available_) return *available_;
  if (bwrap_path_.empty()) return MarkUnavailable("bwrap binary not found in PATH");
  capabilities_ = ProbeBwrapCapabilities(bwrap_path_);
  if (!capabilities_) return MarkUnavailable("failed to query bwrap capabilities");
  if (!capabilities_->Complete(options_)) {
    return MarkUnavailable("bwrap is missing required capabilities");
  }
  auto shell = LookPath("sh", Getenv("PATH"));
  if (!shell) return MarkUnavailable(Sprintf("shell not found: %v", shell.error()));

  // The help text shows what bwrap knows, not what the kernel permits. Running a small command
  // with the real arguments also proves that the namespaces and mounts can be set up.
  ExecOpts probe_opts;
  probe_opts.WorkDir = project_dir_;
  ProcessOptions run;
  run.argv.push_back(bwrap_path_);
  auto args =
      BuildArgs(*shell, "test -r /proc/self/status && test -d /tmp && test -w /tmp", probe_opts);
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.cwd = project_dir_;
  auto result = RunProcess(Context::Background(), run);
  if (!result || result->exit_code != 0 || result->signaled) {
    // A run that started reports its exit status or signal, with any output appended; one that
    // could not start reports the launch error.
    std::string failure = result ? ExitText(*result) : result.error().message();
    std::string output = result ? Trim(result->stdout_data + result->stderr_data) : "";
    std::string reason = output.empty() ? failure : Sprintf("%v: %s", failure, output);
    return MarkUnavailable(Sprintf("bwrap probe failed: %s", reason));
  }
  available_ = true;
  return true;
}

std::optional<Error> BwrapSandbox::AvailabilityError() {
  std::lock_guard lock(avail_mu_);
  // Also empty before the first IsAvailable call, so an empty result alone does not mean that
  // bwrap works.
  return availability_err_;
}

bool BwrapSandbox::Denied(std::string_view path) const {
  std::string p = CleanPath(path);
  // Matches in both directions. With "/d/x" denied, "/d/x/y" is refused for lying inside it and
  // "/d" for holding it, while "/d/xy" passes. Denied paths are compared as stored, so they must
  // already be clean.
  for (const auto& denied : options_.DeniedPaths) {
    if (denied == p || p.starts_with(denied + "/") || denied.starts_with(p + "/")) return true;
  }
  return false;
}

std::vector<std::string> BwrapSandbox::BuildArgs(std::string_view shell, std::string_view command,
                                                 const ExecOpts& opts) const {
  std::vector<std::string> args = {"--unshare-user", "--new-session", "--unshare-pid",
                                   "--unshare-ipc", "--unshare-uts"};
  if (!options_.AllowNetwork) args.push_back("--unshare-net");
  args.push_back("--die-with-parent");
  auto add = [&](std::initializer_list<std::string_view> items) {
    for (auto item : items) args.emplace_back(item);
  };
  add({"--proc", "/proc", "--dev", "/dev"});
  // --size applies to the next --tmpfs only, so the two must stay together; the later tmpfs mounts
  // take no size from it.
  add({"--size", options_.TmpSize.empty() ? kDefaultTmpSize : options_.TmpSize, "--tmpfs",
       "/tmp"});
  // bwrap aborts when a bind source is missing, and not every system has /lib64, so absent paths
  // are left out.
  for (auto dir : kSystemDirs) {
    if (Exists(dir)) add({"--ro-bind", dir, dir});
  }
  for (auto file : kSystemFiles) {
    if (Exists(file)) add({"--ro-bind", file, file});
  }
  // Must precede the project bind: a project is often inside the home directory, and a tmpfs
  // mounted afterwards would cover it.
  if (std::string home = Getenv("HOME"); !home.empty()) add({"--tmpfs", home});
  if (!project_dir_.empty()) {
    add({level_ == Level::kStrict ? "--ro-bind" : "--bind", project_dir_, project_dir_});
  }
  auto add_read = [&](const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      // The sandbox has its own /proc and /dev from above; binding host paths over them would
      // bring back the host's view.
      if (IsProcPath(p) || IsDevPath(p) || Denied(p) || !Exists(p)) continue;
      add({"--ro-bind", p, p});
    }
  };
  auto add_write = [&](const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      if (Denied(p) || !Exists(p)) continue;
      add({"--bind", p, p});
    }
  };
  // Later binds win. A path in both AllowedRead and AllowedWrite ends up writable, but the
  // request's ReadOnlyPaths can make it read-only again.
  add_read(options_.AllowedRead);
  add_write(options_.AllowedWrite);
  add_read(opts.ReadOnlyPaths);
  add_write(opts.WritablePaths);
  // Git metadata stays read-only over every writable bind, unless this one command was
  // allowed to write it.
  if (!git_writable_) {
    for (const auto& p : git_paths_) {
      if (Exists(p)) add({"--ro-bind", p, p});
    }
  }
  // Comes after the binds so that the hiding mounts lie on top of whatever was exposed before.
  for (const auto& denied : options_.DeniedPaths) {
    // Hiding a directory that holds the project would cover the project's own bind as well.
    if (denied == project_dir_ || project_dir_.starts_with(denied + "/")) continue;
    // A missing path gets an empty directory of its own, an existing directory is covered by an
    // empty tmpfs, and anything else is replaced by /dev/null.
    if (!ExistsNoFollow(denied)) {
      add({"--dir", denied, "--tmpfs", denied});
    } else if (IsDir(denied)) {
      add({"--tmpfs", denied});
    } else {
      add({"--ro-bind", "/dev/null", denied});
    }
  }
  add({"--hostname", "sandbox"});
  // An explicit work directory takes precedence; with neither one set, no --chdir is passed.
  if (!opts.WorkDir.empty()) {
    add({"--chdir", opts.WorkDir});
  } else if (!project_dir_.empty()) {
    add({"--chdir", project_dir_});
  }
  // The request's variables reach the command through bwrap's own environment (BuildEnv),
  // never through the argument list, which other users can read in /proc.
  add({shell, "-c", command});
  return args;
}

std::vector<std::string> BwrapSandbox::BuildEnv(const ExecOpts& opts) const {
  std::vector<std::string> pass(std::begin(kPassedVars), std::end(kPassedVars));
  pass.insert(pass.end(), options_.PassEnv.begin(), options_.PassEnv.end());
  if (std::string extra = Getenv("LOOMCRAFTS_SANDBOX_PASS_ENV"); !extra.empty()) {
    size_t start = 0;
    // Running up to and including the full size lets the last name, which has no comma after it,
    // go through the same code. "A , B" yields "A" and "B".
    while (start <= extra.size()) {
      size_t comma = extra.find(',', start);
      if (comma == std::string::npos) comma = extra.size();
      pass.push_back(Trim(std::string_view(extra).substr(start, comma - start)));
      start = comma + 1;
    }
  }
  std::vector<std::string> env;
  for (const auto& entry : CurrentEnvironment()) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(entry.data(), eq);
    if (std::find(pass.begin(), pass.end(), name) != pass.end()) env.push_back(entry);
  }
  // Applied after the filter, so a request's value replaces a host value of the same name.
  env = ReplaceEnv(std::move(env), opts.EnvVars);
  // The command needs some home even when the host has none set, and /tmp is writable inside. A
  // HOME given by the request is left alone.
  if (!opts.EnvVars.contains("HOME")) {
    std::string home = Getenv("HOME");
    env = ReplaceEnv(std::move(env), {{"HOME", home.empty() ? "/tmp" : home}});
  }
  return env;
}

PreparedCommand BwrapSandbox::WrapCommand(const Context& ctx, std::string_view shell,
                                          std::string_view command, const ExecOpts& opts) {
  PreparedCommand cmd;
  cmd.ctx = ctx;
  cmd.path = bwrap_path_;
  cmd.args = BuildArgs(shell, command, opts);
  cmd.dir = opts.WorkDir;
  cmd.env = BuildEnv(opts);
  return cmd;
}

PreparedCommand BwrapSandbox::WrapCommandWithGitAccess(const Context& ctx, std::string_view shell,
                                                       std::string_view command,
                                                       const ExecOpts& opts) {
  // Works on a copy, so the grant ends with this command and the shared sandbox keeps its Git
  // protection.
  BwrapSandbox copy(*this, /*git_writable=*/true);
  std::vector<std::string> denied;
  // A Git path on the denied list would be skipped by the write binds and hidden at the end, so it
  // is removed from the copy first.
  for (const auto& d : copy.options_.DeniedPaths) {
    if (!ContainsPath(copy.git_paths_, d)) denied.push_back(d);
  }
  copy.options_.DeniedPaths = std::move(denied);
  // As allowed writes these binds come after the project bind, which makes the metadata writable
  // even where the strict level mounted the project read-only.
  for (const auto& p : copy.git_paths_) {
    if (ExistsNoFollow(p) && !ContainsPath(copy.options_.DeniedPaths, p)) {
      copy.options_.AllowedWrite.push_back(p);
    }
  }
  return copy.WrapCommand(ctx, shell, command, opts);
}

}  // namespace quarn::sandbox
