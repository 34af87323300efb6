/*
 * Decides whether a path met during a tree walk is left out, going by glob rules in ignore files,
 * hidden names and a table of file types. Text is cut into pattern lines, the lines become a
 * GlobSet, and up to three sets form the level of one directory. LoadBaseRules has to run before
 * the first Push: levels are searched from the back, so the outermost rules must lie at the front.
 * The type functions share no state with the stack. Git's last answer about core.excludesfile is
 * kept between calls, guarded by a mutex.
 */
#include "pkg/contentsearch/ignore.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>

#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/process.hpp"

namespace quarn::contentsearch {

Result<std::vector<std::string>> ParseIgnoreText(std::string_view text, std::string_view path);

namespace {

constexpr size_t kMaxIgnoreLine = 65536;

// Blank lines count as comments too. Leading white space is skipped first, so "  # x" is dropped,
// while "\#x" is kept because its first character is the backslash.
bool IsComment(std::string_view line) {
  size_t k = line.find_first_not_of(" \t\r\n\v\f");
  return k == std::string_view::npos || line[k] == '#';
}

// The whole content of `name` in the open directory, or nothing.
std::optional<std::string> ReadAt(int dirfd, const char* name) {
  // O_NONBLOCK keeps the open from hanging when the name belongs to a FIFO without a writer.
  // O_CLOEXEC keeps the descriptor out of child processes such as the git run below.
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string text;
  // The check is made on the open descriptor, not on the name, so the file examined is the very
  // one that is read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[16384];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A failed read drops the part already gathered, so a pattern cut off in the middle never
        // becomes a rule.
        if (n < 0) text.clear();
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

// `dir` only goes into the error text; the file itself is found through `dirfd`. A failure at any
// step gives null, and since one bad glob fails NewGlobSet, it voids the whole file.
std::shared_ptr<const GlobSet> LoadSetAt(int dirfd, const char* name, std::string_view dir) {
  auto text = ReadAt(dirfd, name);
  if (!text) return nullptr;
  auto lines = ParseIgnoreText(*text, std::string(dir) + "/" + name);
  if (!lines) return nullptr;
  auto set = GlobSet::NewGlobSet(*lines);
  if (!set) return nullptr;
  return *set;
}

std::shared_ptr<const GlobSet> LoadSet(const std::string& path) {
  auto lines = parseIgnoreFile(path);
  if (!lines) return nullptr;
  auto set = GlobSet::NewGlobSet(*lines);
  if (!set) return nullptr;
  return *set;
}

// `path` relative to `base` for matching: a plain prefix cut when `path` lies below `base`,
// the lexical relative path otherwise. False when the two cannot be related.
bool RelativeTo(std::string_view base, std::string_view path, std::string& out) {
  // The character after the prefix must be a slash: with base "/a/b", the path "/a/bc/x" has 'c'
  // there and goes on to Rel. Base "/" is handled apart because its own slash is already the
  // separator. A path equal to `base` also goes to Rel.
  if (path.size() > base.size() && path.starts_with(base)) {
    if (base == "/") {
      out.assign(path.substr(1));
      return true;
    }
    if (path[base.size()] == '/') {
      out.assign(path.substr(base.size() + 1));
      return true;
    }
  }
  auto rel = Rel(base, path);
  if (!rel) return false;
  out = std::move(*rel);
  return true;
}

// stat follows symbolic links, so a dangling link counts as absent. The kind of entry doesn't
// matter: a ".git" that is a plain file marks a repository just as a directory does.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::vector<std::string>> ParseIgnoreText(std::string_view text, std::string_view path) {
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    // The limit counts the line feed: 65,535 bytes plus a feed pass, 65,536 plus a feed fail, and
    // 65,536 at the end of the text without a feed pass.
    size_t with_feed = nl == std::string_view::npos ? line.size() : line.size() + 1;
    if (with_feed > kMaxIgnoreLine) return Fail("read " + std::string(path) + ": token too long");
    // The line is consumed before the comment test, so the `continue` below can't loop on the same
    // line.
    rest.remove_prefix(with_feed);
    // Just one '\r' is cut, and trailing blanks stay part of the pattern: "keep \r" becomes "keep
    // ".
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (IsComment(line)) continue;
    lines.emplace_back(line);
  }
  return lines;
}

Result<std::vector<std::string>> parseIgnoreFile(std::string_view path) {
  auto text = ReadFile(std::string(path));
  if (!text) return Fail(text.error());
  return ParseIgnoreText(*text, path);
}

namespace {

// What `git config --global` reads: its answer only changes with these files and variables,
// so it is kept while they stay the same (running git costs more than a small search).
std::string GitConfigKey() {
  // An empty result means that the answer must not be cached.
  std::string key;
  const char* vars[] = {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "PATH"};
  for (const char* v : vars) {
    const char* value = std::getenv(v);
    // The "\x01" tells an unset variable from one set to the empty string. PATH is in the list
    // because it decides which git is run.
    key += value ? value : "\x01";
    key += '\0';
  }
  std::vector<std::string> files;
  if (const char* g = std::getenv("GIT_CONFIG_GLOBAL")) {
    files.push_back(g);
  } else {
    const char* home = std::getenv("HOME");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) files.push_back(JoinPath(xdg, "git/config"));
    if (home && *home) {
      if (!(xdg && *xdg)) files.push_back(JoinPath(home, ".config/git/config"));
      files.push_back(JoinPath(home, ".gitconfig"));
    }
  }
  for (const auto& f : files) {
    struct stat st;
    if (::stat(f.c_str(), &st) != 0) {
      key += "-\0";
      continue;
    }
    // Included files are not followed here: such a configuration is never cached.
    auto text = ReadFile(f);
    if (!text) return {};
    // Looks for "include" in any letter case after each '[' and optional blanks, which catches
    // "[includeIf" as well. A chance hit inside a value or comment merely costs the caching. A
    // missed include would be worse, because the key holds no stamp of the included file.
    for (size_t at = text->find('['); at != std::string::npos; at = text->find('[', at + 1)) {
      std::string_view rest = std::string_view(*text).substr(at + 1);
      size_t k = rest.find_first_not_of(" \t");
      if (k != std::string_view::npos && rest.size() - k >= 7) {
        std::string word(rest.substr(k, 7));
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (word == "include") return {};
      }
    }
    // Replacing the file changes the inode, and rewriting it in place changes the time, so either
    // one gives a new key.
    key += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + '\0';
  }
  return key;
}

std::optional<std::string> RunGitExcludesFile() {
  // The key is taken before git runs. If the configuration changes meanwhile, the answer is stored
  // under the old key and the next call, computing a new one, asks again.
  std::string key = GitConfigKey();
  static std::mutex mu;
  static std::string cached_key;
  static std::optional<std::string> cached_value;
  // `cached_key` starts out empty, so without this test an empty key would match it and return a
  // value that was never looked up.
  if (!key.empty()) {
    std::lock_guard lock(mu);
    if (key == cached_key) return cached_value;
  }
  ProcessOptions options;
  options.argv = {"git", "config", "--global", "core.excludesfile"};
  options.max_stderr = 0;
  // The mutex isn't held while git runs: two threads may both start it, and the later one's answer
  // stays. A missing setting is cached like a found one.
  auto run = RunProcess(Context::Background(), options);
  std::optional<std::string> value;
  if (run && run->exit_code == 0 && !run->signaled) value = run->stdout_data;
  if (!key.empty()) {
    std::lock_guard lock(mu);
    cached_key = key;
    cached_value = value;
  }
  return value;
}

}  // namespace

std::string getGlobalGitIgnorePath() {
  const char* home_env = std::getenv("HOME");
  std::string home = home_env ? home_env : "";
  // The output still carries git's line feed, hence the trimming. A configured path is returned
  // without checking that it exists; only the two default places are checked.
  if (auto out = RunGitExcludesFile()) {
    std::string value = *out;
    size_t b = value.find_first_not_of(" \t\r\n\v\f");
    size_t e = value.find_last_not_of(" \t\r\n\v\f");
    value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    if (!value.empty()) {
      if (value[0] == '~' && !home.empty()) return JoinPath(home, value.substr(1));
      return value;
    }
  }
  if (home.empty()) return {};
  std::string config = JoinPath(home, ".config/git/ignore");
  if (Exists(config)) return config;
  std::string dotfile = JoinPath(home, ".gitignore");
  if (Exists(dotfile)) return dotfile;
  return {};
}

// `dir` must name the directory behind `dirfd`, because later matching cuts paths by DirPath. The
// descriptor stays the caller's to close.
std::shared_ptr<const IgnoreLevel> LoadIgnoreLevelAt(int dirfd, std::string_view dir) {
  auto level = std::make_shared<IgnoreLevel>();
  level->DirPath = dir;
  level->GitIgnore = LoadSetAt(dirfd, ".gitignore", dir);
  level->Ignore = LoadSetAt(dirfd, ".ignore", dir);
  level->ZelkIgnore = LoadSetAt(dirfd, ".zelkignore", dir);
  if (!level->GitIgnore && !level->Ignore && !level->ZelkIgnore) return nullptr;
  return level;
}

std::shared_ptr<const IgnoreLevel> LoadIgnoreLevel(std::string_view dir) {
  std::string base(dir);
  // Adds a slash only where one is needed, so "/" gives "/.gitignore". An empty `dir` gets none
  // and so means the current directory.
  if (!base.empty() && base.back() != '/') base += '/';
  auto level = std::make_shared<IgnoreLevel>();
  level->DirPath = dir;
  level->GitIgnore = LoadSet(base + ".gitignore");
  level->Ignore = LoadSet(base + ".ignore");
  level->ZelkIgnore = LoadSet(base + ".zelkignore");
  if (!level->GitIgnore && !level->Ignore && !level->ZelkIgnore) return nullptr;
  return level;
}

void IgnoreStack::LoadBaseRules(std::string_view root) {
  if (NoIgnore) return;
  std::string global = getGlobalGitIgnorePath();
  if (!global.empty()) {
    if (auto set = LoadSet(global)) {
      auto level = std::make_shared<IgnoreLevel>();
      level->DirPath = Dir(global);
      level->GitIgnore = set;
      Levels.push_back(std::move(level));
    }
  }
  auto abs = Abs(root);
  if (!abs) return;
  // A root that is a repository's top directory takes no rules from the directories above
  // it: those belong to other projects, or to the user's home.
  if (Exists(JoinPath(*abs, ".git"))) return;
  // Collected from the nearest directory upwards. A directory is added before its ".git" is
  // tested, so the repository's top is included. For root "/r/repo/src/deep" with "/r/repo/.git",
  // this gathers "/r/repo/src", then "/r/repo". Without a repository it ends at "/", whose parent
  // is itself.
  std::vector<std::string> dirs;
  std::string dir = Dir(*abs);
  while (true) {
    dirs.push_back(dir);
    std::string parent = Dir(dir);
    if (parent == dir) break;
    if (Exists(JoinPath(dir, ".git"))) break;
    dir = parent;
  }
  // Walked backwards so that the nearest directory ends up last and is asked first.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (auto level = LoadIgnoreLevel(*it)) Levels.push_back(std::move(level));
  }
}

// An empty level is pushed for a directory without rules so that each Push is matched by one Pop.
// With NoIgnore nothing is pushed, so the flag must not change between the two.
Status IgnoreStack::Push(std::string_view dir) {
  if (NoIgnore) return Ok();
  auto level = LoadIgnoreLevel(dir);
  if (!level) {
    auto empty = std::make_shared<IgnoreLevel>();
    empty->DirPath = dir;
    level = std::move(empty);
  }
  Levels.push_back(std::move(level));
  return Ok();
}

void IgnoreStack::Pop() {
  if (!Levels.empty()) Levels.pop_back();
}

bool IgnoreStack::IsIgnored(std::string_view path, bool is_dir) const {
  if (!Hidden) {
    // Only the last name of the path is examined: "/r/.cache/x" isn't hidden by this test, so the
    // walk must ask about ".cache" before entering it.
    std::string_view name = path;
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name.starts_with('.') && name != "." && name != "..") return true;
  }
  if (NoIgnore) return false;
  return IsIgnoredByLevels(Levels, path, is_dir);
}

bool IsIgnoredByLevels(const std::vector<std::shared_ptr<const IgnoreLevel>>& levels,
                       std::string_view path, bool is_dir) {
  std::string rel;
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    const IgnoreLevel& level = **it;
    if (!level.GitIgnore && !level.Ignore && !level.ZelkIgnore) continue;
    if (!RelativeTo(level.DirPath, path, rel)) continue;
    // The slash lets patterns such as "build/" match directories alone. It doesn't pile up,
    // because RelativeTo assigns `rel` anew for each level.
    if (is_dir) rel += '/';
    for (const GlobSet* set : {level.ZelkIgnore.get(), level.Ignore.get(), level.GitIgnore.get()}) {
      if (set == nullptr) continue;
      GlobSet::Verdict v = set->MatchPath(rel);
      // A negated pattern ends the search too. With "*.log" above and "!x.log" in "sub",
      // "sub/x.log" is kept by the upper level, while "sub/y.log" matches nothing there and falls
      // through to "*.log".
      if (v.matched) return v.ignored;
    }
  }
  return false;
}

namespace {

// Keys must be lower case, because MatchType lowers the requested type before looking it up.
const std::map<std::string, std::vector<std::string>, std::less<>>& FileTypes() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> types = {
      {"asm", {"*.asm", "*.s", "*.S"}},
      {"c", {"*.c", "*.h"}},
      {"cpp", {"*.cpp", "*.cc", "*.cxx", "*.c++", "*.h", "*.hpp", "*.hxx", "*.h++"}},
      {"css", {"*.css"}},
      {"go", {"*.go"}},
      {"html", {"*.html", "*.htm", "*.xhtml"}},
      {"java", {"*.java", "*.jsp"}},
      {"js", {"*.js", "*.jsx", "*.mjs", "*.cjs"}},
      {"json", {"*.json", "*.ipynb"}},
      {"markdown", {"*.md", "*.markdown", "*.mdown", "*.mkdn"}},
      {"python", {"*.py", "*.pyi"}},
      {"rust", {"*.rs"}},
      {"ts", {"*.ts", "*.tsx", "*.mts", "*.cts"}},
      {"yaml", {"*.yaml", "*.yml"}},
  };
  return types;
}

}  // namespace

// Expects a bare file name: with FNM_PATHNAME '*' doesn't cross a slash, so "a/x.go" isn't of type
// "go". Only the type ignores case; "app.GO" doesn't match "*.go". An unknown type matches
// nothing.
bool MatchType(std::string_view name, std::string_view type) {
  std::string lower(type);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  auto it = FileTypes().find(lower);
  if (it == FileTypes().end()) return false;
  std::string n(name);
  for (const std::string& glob : it->second) {
    if (fnmatch(glob.c_str(), n.c_str(), FNM_PATHNAME) == 0) return true;
  }
  return false;
}

bool ShouldIgnoreByType(std::string_view name, const std::vector<std::string>& wanted,
                        const std::vector<std::string>& unwanted) {
  // An unknown name in `wanted` matches no file, so a list holding nothing else leaves out
  // everything. A file both wanted and unwanted is left out, since the second loop still runs.
  if (!wanted.empty()) {
    bool any = false;
    for (const auto& t : wanted) {
      if (MatchType(name, t)) {
        any = true;
        break;
      }
    }
    if (!any) return true;
  }
  for (const auto& t : unwanted) {
    if (MatchType(name, t)) return true;
  }
  return false;
}

}  // namespace quarn::contentsearch
