/*
 * Walks directory trees in parallel, with one pool task per directory. A task reads the directory,
 * filters its entries through the ignore rules and the finder, hands the matches to the sink as
 * one batch, and submits the remaining subdirectories as new tasks. Rule sets travel down the tree
 * in a shared stack that is copied before it is extended, so tasks on other threads can keep
 * reading it. The tasks share one atomic stop flag, set by cancellation or by a sink that refuses
 * a batch, and the starting call blocks until the pool has drained.
 */
#include "pkg/filefinder/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "internal/util/dirents.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/work_pool.hpp"
#include "pkg/filefinder/gitignore.hpp"

namespace quarn::filefinder {

namespace {

using RuleSet = std::shared_ptr<const Gitignore>;
using Stack = std::vector<RuleSet>;

// The whole content of `name` below the open directory, or nothing.
std::optional<std::string> ReadAt(int dirfd, const char* name) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. The type is
  // checked afterwards on the descriptor itself, so the object tested is the one that is read.
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read broken off by a signal is repeated. Other errors drop the text read so far, so half
      // a rule file is never applied.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string JoinEntry(const std::string& dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path.append(name);
  return path;
}

class Walker {
 public:
  Walker(const Finder& finder, const Context& ctx, WalkSink& sink)
      : finder_(finder), cfg_(finder.config()), ctx_(ctx), sink_(sink) {
    wake_ = ctx_.OnCancel([this] { stopped_ = true; });
    if (!cfg_.ExcludePatterns.empty()) exclude_ = Gitignore::NewFromLines("", cfg_.ExcludePatterns);
    for (const auto& file : cfg_.IgnoreFiles) {
      // A rule file that cannot be loaded is skipped without a report to the sink.
      if (auto set = Gitignore::NewFromFile(file, "")) custom_.push_back(*set);
    }
    if (cfg_.ReadGlobalIgnore) {
      std::string path;
      const char* xdg = std::getenv("XDG_CONFIG_HOME");
      const char* home = std::getenv("HOME");
      // A variable that is set but empty counts as unset. With only HOME=/home/u the path is
      // /home/u/.config/vorn/ignore; with neither variable there are no global rules.
      if (xdg && *xdg) {
        path = JoinPath(xdg, "vorn/ignore");
      } else if (home && *home) {
        path = JoinPath(home, ".config/vorn/ignore");
      }
      if (!path.empty()) {
        if (auto set = Gitignore::NewFromFile(path, "")) global_ = *set;
      }
    }
  }

  void Run(const std::vector<std::string>& roots) {
    // The clamp comes before the cast, since a negative count would turn into a huge size_t. Zero
    // and below give one thread.
    WorkPool pool(static_cast<size_t>(std::max(1, cfg_.Threads)));
    // Set before the first Submit, because running tasks submit their subdirectories through this
    // pointer.
    pool_ = &pool;
    for (const auto& root : roots) {
      // Decided once per root and passed down unchanged to all directories below it.
      bool git = !cfg_.RequireGit || InsideGitRepo(root);
      auto stack = std::make_shared<const Stack>(InitialStack(root, git));
      pool.Submit([this, root, stack, git](size_t) { ProcessDir(root, 0, stack, git); });
    }
    pool.Wait();
  }

 private:
  // Relaxed order is enough: the flag only asks tasks to quit and publishes no other data.
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // Appends in rising priority, as IsIgnored reads from the back: .vornignore overrules .ignore,
  // and both overrule the git files.
  void LoadIgnores(int dirfd, const std::string& dir, bool git, Stack& out) const {
    auto add = [&](const char* name) {
      auto text = ReadAt(dirfd, name);
      if (!text) return;
      auto set = Gitignore::NewFromText(*text, dir, name);
      // Sets without rules are dropped, which lets ProcessDir go on sharing the parent's stack
      // instead of copying it.
      if (set && (*set)->size() > 0) out.push_back(*set);
    };
    if (cfg_.ReadVcsignore && git) {
      add(".gitignore");
      add(".git/info/exclude");
    }
    if (cfg_.ReadVornignore) {
      add(".ignore");
      add(".vornignore");
    }
  }

  // Lowest priority first: global rules, custom files, then the ancestors from the top directory
  // down to the direct parent. The root's own files are left to ProcessDir, which would otherwise
  // load them twice.
  Stack InitialStack(const std::string& root, bool git) const {
    Stack stack;
    if (global_) stack.push_back(global_);
    stack.insert(stack.end(), custom_.begin(), custom_.end());
    if (cfg_.ReadParentIgnore) {
      if (auto abs = Abs(root)) {
        std::vector<std::string> ancestors;
        std::string dir = *abs;
        while (true) {
          std::string parent = Dir(dir);
          if (parent == dir) break;
          ancestors.push_back(parent);
          dir = parent;
        }
        for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
          int fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (fd < 0) continue;
          LoadIgnores(fd, *it, git, stack);
          ::close(fd);
        }
      }
    }
    return stack;
  }

  // The last set with an opinion decides, so a deeper rule that re-admits a path beats a higher
  // one that ignores it. Sets whose base does not contain the path are passed over.
  static bool IsIgnored(const Stack& stack, const std::string& path, bool is_dir) {
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      std::string rel = RelTo((*it)->base(), path);
      if (rel.empty()) continue;
      Answer a = (*it)->Matches(rel, is_dir);
      if (a != Answer::kNoMatch) return a == Answer::kIgnore;
    }
    return false;
  }

  // Patterns are tried on the path and on the bare name: for "./src/a.o" these are "src/a.o" and
  // "a.o".
  bool Excluded(const std::string& path, std::string_view name, bool is_dir) const {
    if (!exclude_) return false;
    return exclude_->Matches(RelTo("", path), is_dir) == Answer::kIgnore ||
           exclude_->Matches(name, is_dir) == Answer::kIgnore;
  }

  bool ContainsAny(const std::string& dir) const {
    for (const auto& name : cfg_.IgnoreContain) {
      struct stat st;
      if (::fstatat(AT_FDCWD, JoinEntry(dir, name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    }
    return false;
  }

  void ProcessDir(const std::string& dir, int depth, std::shared_ptr<const Stack> stack, bool git) {
    if (Stopped()) return;
    // Entries of this directory have depth + 1, so a MaxDepth of 1 reports the root's entries and
    // opens nothing below them.
    if (cfg_.MaxDepth && depth >= *cfg_.MaxDepth) return;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      sink_.ReportError(ErrnoError("open", dir, errno));
      return;
    }
    Stack own;
    LoadIgnores(fd, dir, git, own);
    if (!own.empty()) {
      // Sibling tasks may be reading the inherited stack, so it is copied, never changed in place.
      auto extended = std::make_shared<Stack>(*stack);
      extended->insert(extended->end(), own.begin(), own.end());
      stack = std::move(extended);
    }
    std::vector<DirEntryName> entries;
    if (Status listed = ReadDirEntries(fd, entries); !listed) {
      ::close(fd);
      const SysErrno* err = listed.error().As<SysErrno>();
      sink_.ReportError(ErrnoError("read", dir, err ? err->value : EIO));
      return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirEntryName& a, const DirEntryName& b) { return a.name < b.name; });
    std::vector<std::shared_ptr<const DirEntry>> matches;
    std::vector<std::string> subdirs;
    for (DirEntryName& e : entries) {
      if (Stopped()) break;
      if (cfg_.IgnoreHidden && e.name[0] == '.') continue;
      unsigned char type = e.type;
      // Some file systems do not give the type in the listing. If the stat fails too, the entry is
      // handled as a non-directory.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = IFTODT(st.st_mode);
        }
      }
      std::string path = JoinEntry(dir, e.name);
      bool is_dir = type == DT_DIR;
      const bool is_link = type == DT_LNK;
      if (is_link && cfg_.FollowLinks) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) is_dir = S_ISDIR(st.st_mode);
      }
      // An ignored directory is not entered either, so rules inside it cannot bring its contents
      // back.
      if (IsIgnored(*stack, path, is_dir) || Excluded(path, e.name, is_dir)) continue;
      DirEntry entry(path, depth + 1, type);
      bool matched = finder_.Matches(entry);
      if (matched) matches.push_back(std::make_shared<const DirEntry>(std::move(entry)));
      if (!is_dir) continue;
      // Tested after matching, so the directory itself can be reported while its contents are
      // skipped.
      if (!cfg_.IgnoreContain.empty() && ContainsAny(path)) continue;
      if (cfg_.Prune && matched) continue;
      if (is_link && !cfg_.FollowLinks) continue;
      subdirs.push_back(std::move(path));
    }
    ::close(fd);
    if (!matches.empty() && !sink_.Report(matches)) {
      stopped_ = true;
      return;
    }
    if (Stopped()) return;
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) {
      pool_->Submit([this, sub = std::move(*it), stack, depth, git](size_t) {
        ProcessDir(sub, depth + 1, stack, git);
      });
    }
  }

  const Finder& finder_;
  const Config& cfg_;
  Context ctx_;
  WalkSink& sink_;
  // Declared before wake_ so that it is destroyed after it; the cancel callback writes to this
  // flag.
  std::atomic<bool> stopped_{false};
  CancelRegistration wake_;
  RuleSet exclude_;
  Stack custom_;
  RuleSet global_;
  WorkPool* pool_ = nullptr;
};

}  // namespace

std::string RelTo(std::string_view base, std::string_view path) {
  if (base.empty()) {
    if (path.starts_with("./")) path.remove_prefix(2);
    return std::string(path);
  }
  if (path.size() > base.size() && path.starts_with(base)) {
    if (base.back() == '/') return std::string(path.substr(base.size()));
    // The separator test stops "/a/b" from claiming "/a/bc"; "/a/b/c" gives "c".
    if (path[base.size()] == '/') return std::string(path.substr(base.size() + 1));
  }
  auto rel = Rel(base, path);
  // The slash in "../" matters: a file named "..x" inside the base is kept.
  if (!rel || *rel == ".." || rel->starts_with("../")) return {};
  return *rel;
}

bool InsideGitRepo(std::string_view path) {
  auto abs = Abs(path);
  if (!abs) return false;
  std::string dir = *abs;
  while (true) {
    struct stat st;
    // Any kind of entry counts, including the plain ".git" file of a linked work tree.
    if (::lstat(JoinPath(dir, ".git").c_str(), &st) == 0) return true;
    std::string parent = Dir(dir);
    if (parent == dir) return false;
    dir = parent;
  }
}

void RunWalk(const Finder& finder, const Context& ctx, const std::vector<std::string>& roots,
             WalkSink& sink) {
  Walker walker(finder, ctx, sink);
  walker.Run(roots);
}

}  // namespace quarn::filefinder
