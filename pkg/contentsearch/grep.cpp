#include "pkg/contentsearch/grep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/util/dirents.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/work_pool.hpp"
#include "pkg/contentsearch/bytes.hpp"
#include "pkg/contentsearch/globset.hpp"
#include "pkg/contentsearch/ignore.hpp"
#include "pkg/contentsearch/matcher.hpp"
#include "pkg/contentsearch/searcher.hpp"

namespace quarn::contentsearch {

namespace {

using Levels = std::vector<std::shared_ptr<const IgnoreLevel>>;

struct DirNode;

// One visited entry of a directory. A directory's entries are kept in name order, so the
// answer follows the walk order whatever order the workers finish in.
// One visited entry of a directory, kept small: a walk holds one per file of the tree.
struct Item {
  uint32_t name_at = 0;  // the name within the directory's `names`
  uint32_t name_len = 0;
  DirNode* dir = nullptr;                            // the directory holding the entry
  std::unique_ptr<DirNode> sub;                      // set for a directory
  std::unique_ptr<std::vector<FileResult>> results;  // a file's results, when it has lines
};

// A directory's visited entries in name order, so the answer follows the walk order whatever
// order the workers finish in.
struct DirNode {
  std::string path;   // for the stand-in parent of a root that is a file: that file's path
  std::string rel;    // relative to the search root
  std::string names;  // the entries' names, one after the other
  std::vector<Item> items;
  bool is_file_root = false;
};

class GrepRun {
 public:
  GrepRun(const Context& call_ctx, const GrepRequest& req, std::shared_ptr<const Matcher> matcher,
          std::shared_ptr<const GlobSet> include)
      : req_(req), include_(std::move(include)) {
    auto [ctx, cancel] = Context::WithCancel(call_ctx);
    ctx_ = ctx;
    cancel_ = cancel;
    searcher_.Matcher = std::move(matcher);
    searcher_.Ctx = ctx_;
    // A file needs no more selected lines than the answer can list, plus one that tells
    // whether the listing was cut.
    if (req_.max_results > 0) searcher_.MaxMatches = req_.max_results + 1;
  }
  ~GrepRun() { cancel_(); }

  // Walks `root` (a directory) or searches its single item (a file).
  Status Run(DirNode& root, bool walk, const Levels& base_levels, size_t workers);

 private:
  void WalkDir(DirNode& dir, std::shared_ptr<const Levels> levels);
  void SearchItem(Item& file);
  bool Stopped() const { return stop_.load(std::memory_order_relaxed); }
  bool LinkAllowed(const std::string& path) const;
  bool Include(const std::string& rel) const {
    return !include_ || !include_->MatchGlobFilter(rel);
  }

  const GrepRequest& req_;
  std::shared_ptr<const GlobSet> include_;
  Context ctx_;
  CancelFunc cancel_;
  Searcher searcher_;
  WorkPool* pool_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> found_{0};
  std::atomic<bool> walk_cut_{false};  // a directory was left unread because of a stop
};

bool GrepRun::LinkAllowed(const std::string& path) const {
  if (req_.allowed_roots.empty()) return true;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return false;
  for (const std::string& root : req_.allowed_roots) {
    if (IsWithin(root, resolved)) return true;
  }
  return false;
}

void GrepRun::WalkDir(DirNode& dir, std::shared_ptr<const Levels> levels) {
  if (Stopped() || ctx_.IsDone()) {
    walk_cut_ = true;
    return;
  }
  int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // unreadable directories are skipped silently
  if (auto own = LoadIgnoreLevelAt(fd, dir.path)) {
    auto extended = std::make_shared<Levels>(*levels);
    extended->push_back(std::move(own));
    levels = std::move(extended);
  }
  thread_local std::vector<DirEntryName> entries;
  entries.clear();
  Status listed = ReadDirEntries(fd, entries);
  ::close(fd);
  if (!listed) return;
  // Hidden names are never visited.
  std::erase_if(entries, [](const DirEntryName& e) { return e.name[0] == '.'; });
  std::sort(entries.begin(), entries.end(),
            [](const DirEntryName& a, const DirEntryName& b) { return a.name < b.name; });
  const std::string prefix = dir.path == "/" ? "/" : dir.path + "/";
  const std::string rel_prefix = dir.rel.empty() ? "" : dir.rel + "/";
  std::string path;
  std::string rel;
  dir.items.reserve(entries.size());
  auto add = [&](const std::string& name, std::unique_ptr<DirNode> sub) {
    Item item;
    item.name_at = static_cast<uint32_t>(dir.names.size());
    item.name_len = static_cast<uint32_t>(name.size());
    item.dir = &dir;
    item.sub = std::move(sub);
    dir.names.append(name);
    dir.items.push_back(std::move(item));
  };
  for (DirEntryName& e : entries) {
    path.assign(prefix).append(e.name);
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    const bool is_dir = type == DT_DIR;
    if (IsIgnoredByLevels(*levels, path, is_dir)) continue;
    if (is_dir) {
      auto sub = std::make_unique<DirNode>();
      sub->path = path;
      sub->rel = rel_prefix + e.name;
      add(e.name, std::move(sub));
      continue;
    }
    if (include_) {
      rel.assign(rel_prefix).append(e.name);
      if (!Include(rel)) continue;
    }
    if (type == DT_LNK && !LinkAllowed(path)) continue;
    add(e.name, nullptr);
  }
  // The pool serves a worker's own queue newest first: submit in reverse to search in name
  // order.
  for (auto it = dir.items.rbegin(); it != dir.items.rend(); ++it) {
    Item* item = &*it;
    if (item->sub) {
      pool_->Submit([this, sub = item->sub.get(), levels](size_t) { WalkDir(*sub, levels); });
    } else {
      pool_->Submit([this, item](size_t) { SearchItem(*item); });
    }
  }
}

void GrepRun::SearchItem(Item& file) {
  if (Stopped()) return;
  thread_local std::string path;
  path.assign(file.dir->path);
  if (!file.dir->is_file_root) {
    if (path != "/") path += '/';
    path.append(file.dir->names, file.name_at, file.name_len);
  }
  auto results = searcher_.SearchFile(path);
  if (!results) return;  // unreadable, a link to a directory, or cut short: skipped
  int64_t lines = 0;
  for (const FileResult& r : *results) {
    for (const SearchMatch& m : r.Matches) lines += m.IsContext ? 0 : 1;
  }
  if (lines == 0) return;  // nothing to list: keep no memory for it
  file.results = std::make_unique<std::vector<FileResult>>(std::move(*results));
  int64_t total = found_.fetch_add(lines) + lines;
  // One line more than the answer lists proves that the listing is cut; stop there.
  if (req_.max_results > 0 && total > req_.max_results) {
    stop_ = true;
    cancel_();
  }
}

Status GrepRun::Run(DirNode& root, bool walk, const Levels& base_levels, size_t workers) {
  WorkPool pool(workers);
  pool_ = &pool;
  auto levels = std::make_shared<const Levels>(base_levels);
  if (walk) {
    pool.Submit([this, &root, levels](size_t) { WalkDir(root, levels); });
  } else {
    pool.Submit([this, &root](size_t) { SearchItem(root.items[0]); });
  }
  pool.Wait();
  pool_ = nullptr;
  // Stopping because the answer is full is no failure; the caller's cancellation during
  // the walk is.
  if (walk_cut_ && !stop_) {
    return Fail(ContextError(ctx_));
  }
  return Ok();
}

void Flatten(DirNode& dir, std::vector<Item*>& out) {
  for (Item& item : dir.items) {
    if (item.sub) {
      Flatten(*item.sub, out);
    } else if (item.results) {
      out.push_back(&item);
    }
  }
}

}  // namespace

Result<std::string> RunGrep(const Context& ctx, const GrepRequest& req) {
  const std::string kFallbackNotice = "(invalid regex; fell back to literal search)";
  bool fell_back = false;
  std::shared_ptr<const Matcher> matcher;
  if (auto built = BuildMatcher(req.pattern, false, false, false)) {
    matcher = std::move(*built);
  } else {
    matcher = *BuildMatcher(req.pattern, true, false, false);
    fell_back = true;
  }
  std::shared_ptr<const GlobSet> include;
  if (!req.include.empty()) {
    auto set = GlobSet::NewGlobSet({req.include});
    if (!set) return Fail(Wrap(set.error(), "grep search failed"));
    include = *set;
  }

  std::string root_path = CleanPath(req.root);
  DirNode root;
  struct stat st;
  if (::lstat(root_path.c_str(), &st) != 0) {
    return Fail(Wrap(ErrnoError("lstat", root_path, errno), "grep search failed"));
  }
  Levels base;
  const bool walk = S_ISDIR(st.st_mode);
  if (walk) {
    root.path = root_path;
    IgnoreStack stack;
    stack.LoadBaseRules(root_path);
    base = std::move(stack.Levels);
  } else {
    // A root that is not a directory is searched as it is: no ignore or hidden-name rule.
    if (include && include->MatchGlobFilter(Base(root_path))) {
      return fell_back ? kFallbackNotice + "\n(no matches found)" : std::string("(no matches found)");
    }
    root.path = root_path;
    root.is_file_root = true;
    root.items.emplace_back();
    root.items.back().dir = &root;
  }

  size_t workers =
      std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), kGrepMaxWorkers);
  GrepRun run(ctx, req, matcher, include);
  if (auto status = run.Run(root, walk, base, workers); !status) {
    return Fail(Wrap(status.error(), "grep search failed"));
  }

  std::vector<Item*> files;
  Flatten(root, files);
  std::string out;
  size_t listed = 0;
  size_t bytes = 0;
  bool any = false;
  bool cut_by_count = false;
  bool cut_by_bytes = false;
  std::string entry;
  for (Item* file : files) {
    for (const FileResult& r : *file->results) {
      for (const SearchMatch& m : r.Matches) {
        if (m.IsContext) continue;
        any = true;
        if (req.max_results > 0 && listed >= static_cast<size_t>(req.max_results)) {
          cut_by_count = true;
          goto listed_all;
        }
        entry.assign(r.Path);
        entry += ':';
        entry += std::to_string(m.LineNum);
        entry += ':';
        entry.append(StripEnd(m.Line));
        if (bytes + entry.size() > kGrepMaxOutputBytes) {
          // An entry that does not fit is left out; shorter ones after it may still fit.
          cut_by_bytes = true;
          continue;
        }
        if (listed > 0) out += '\n';
        out += entry;
        bytes += entry.size();
        ++listed;
      }
    }
  }
listed_all:
  if (!any) {
    return fell_back ? kFallbackNotice + "\n(no matches found)" : std::string("(no matches found)");
  }
  if (fell_back) out = kFallbackNotice + "\n" + out;
  if (cut_by_count) {
    out += Sprintf("\n... (truncated, showing first %d results)", req.max_results);
  } else if (cut_by_bytes) {
    out += Sprintf("\n... (truncated at %d bytes)", kGrepMaxOutputBytes);
  }
  return out;
}

}  // namespace quarn::contentsearch
