/*
 * Turns a search request into a configured matcher and list of roots, then runs a parallel walk
 * that reports matching entries to a sink. Compile translates the patterns, fills the Config and
 * resolves the roots; the configuration is only read once the walk starts. Matches is the test for
 * a single entry and loads file information only when a filter needs it. Find gathers paths into a
 * sorted list through CollectSink, while Stream runs the walk on its own thread and passes entries
 * on through channels as they turn up. The sinks lock a mutex in Report, because several walking
 * threads may share one sink.
 */
#include "pkg/filefinder/finder.hpp"

#include <dirent.h>
#include <re2/re2.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <queue>

#include "internal/util/paths.hpp"
#include "internal/util/utf8.hpp"
#include "pkg/contentsearch/matcher.hpp"
#include "pkg/filefinder/glob.hpp"
#include "pkg/filefinder/walk.hpp"

namespace quarn::filefinder {

namespace {

// Steps through the text one decoded character at a time so that a multi-byte character reaches
// AppendEscaped whole. A decoded width of zero is raised to one, which keeps the loop moving
// forward.
std::string Escape(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t w = DecodeRune(text.substr(i)).size;
    if (w == 0) w = 1;
    AppendEscaped(out, text.substr(i, w));
    i += w;
  }
  return out;
}

// Drives smart case in Compile. Only the Unicode category for uppercase letters counts, and a byte
// that does not decode is skipped by itself.
bool HasUpper(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    DecodedRune r = DecodeRune(text.substr(i));
    // An error rune of width one or less marks an undecodable byte, whereas a real U+FFFD in the
    // text is three bytes wide.
    if (!(r.rune == kRuneError && r.size <= 1) &&
        utf8proc_category(static_cast<utf8proc_int32_t>(r.rune)) == UTF8PROC_CATEGORY_LU) {
      return true;
    }
    i += r.size == 0 ? 1 : r.size;
  }
  return false;
}

std::string RegexpError(const RE2& re) { return contentsearch::RegexpErrorText(re); }

// RE2 logs expressions it cannot parse by default. Callers here check ok() and return the error
// text instead.
RE2::Options Quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Names add up, so {"f", "l"} accepts files and symlinks. "x" also switches on Files, since it
// narrows that type rather than being one itself. The first unknown name ends the parse with an
// error.
Result<filefinder::FileTypes> ParseFileTypes(const std::vector<std::string>& names) {
  filefinder::FileTypes t;
  for (const auto& n : names) {
    if (n == "f" || n == "file") t.Files = true;
    else if (n == "d" || n == "dir" || n == "directory") t.Directories = true;
    else if (n == "l" || n == "symlink") t.Symlinks = true;
    else if (n == "b" || n == "block-device") t.BlockDevices = true;
    else if (n == "c" || n == "char-device") t.CharDevices = true;
    else if (n == "s" || n == "socket") t.Sockets = true;
    else if (n == "p" || n == "pipe") t.Pipes = true;
    else if (n == "x" || n == "executable") t.ExecutablesOnly = t.Files = true;
    else if (n == "e" || n == "empty") t.EmptyOnly = true;
    else return Fail("'" + n + "' is not a valid file type");
  }
  // "e" alone would leave both types it can apply to switched off and match nothing, so it then
  // stands for empty files and empty directories.
  if (t.EmptyOnly && !t.Files && !t.Directories) t.Files = t.Directories = true;
  return t;
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

// Broader than IsTerminal: /dev/null is a character device but not a terminal.
bool IsCharDevice(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// Trailing slashes are dropped first, so "a/b/" gives "b". A path without a slash is returned
// whole, and "/" stays "/". The result points into the argument and must not outlive it.
std::string_view BaseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

}  // namespace

// loaded_ is set before the call, so a failed lstat is remembered too and not tried again. lstat
// describes a symlink itself, not its target.
const struct stat* DirEntry::Info() const {
  if (!loaded_) {
    loaded_ = true;
    load_ok_ = ::lstat(path_.c_str(), &info_) == 0;
  }
  return load_ok_ ? &info_ : nullptr;
}

// Defined here and not in the header because the unique_ptr members need the complete RE2 type to
// delete their objects, and the header only declares it.
Finder::~Finder() = default;

// Patterns are not set here; Compile adds them afterwards. A Finder has to be owned by a
// shared_ptr, since Stream calls shared_from_this.
Result<std::shared_ptr<Finder>> Finder::New(Config config) {
  if (config.Threads <= 0) {
    // hardware_concurrency may return 0 when the count is unknown, which the clamp raises to 1.
    // The cap of 64 applies to this default only; a positive Threads value is kept as given.
    int n = static_cast<int>(std::thread::hardware_concurrency());
    config.Threads = std::clamp(n, 1, 64);
  }
  if (config.ActualPathSeparator.empty()) config.ActualPathSeparator = "/";
  std::shared_ptr<Finder> f(new Finder());
  for (const auto& ext : config.Extensions) {
    std::string_view e = ext;
    while (!e.empty() && e[0] == '.') e.remove_prefix(1);
    // The dot before the escaped one demands at least one character ahead of the extension:
    // "bashrc" matches "x.bashrc" but not ".bashrc". Escaping keeps an extension such as "c++"
    // literal.
    auto re = std::make_unique<RE2>("(?i).\\." + Escape(e) + "$", Quiet());
    if (!re->ok()) return Fail(RegexpError(*re));
    f->extensions_.push_back(std::move(re));
  }
  // The move comes after the loop because the loop reads config.Extensions.
  f->config_ = std::move(config);
  return f;
}

// The filters are joined by "and", and the first that fails ends the test. Depth and name checks
// come first because they need no system call; later filters share the one lstat result cached by
// Info.
bool Finder::Matches(const DirEntry& entry) const {
  const Config& c = config_;
  if (c.MinDepth && entry.Depth() < *c.MinDepth) return false;
  std::string_view base = BaseOf(entry.Path());
  std::string full;
  std::string_view subject = base;
  // With a full-path base the patterns see the whole path: base "/w" and entry "./src/a.go" are
  // matched as "/w/src/a.go". Extensions are still tested against the last component.
  if (!c.FullPathBase.empty()) {
    const std::string& p = entry.Path();
    if (!p.empty() && p[0] == '/') {
      full = p;
    } else {
      std::string_view rest = p;
      if (rest.starts_with("./")) rest.remove_prefix(2);
      full = JoinPath(c.FullPathBase, rest);
    }
    std::replace(full.begin(), full.end(), '\\', '/');
    subject = full;
  }
  // A name that is not UTF-8 is matched with each stray byte read as one U+FFFD, the form
  // it is listed in: the engine would otherwise match no pattern across such a byte.
  std::string lossy_subject, lossy_base;
  if (!IsValidUTF8(subject)) {
    lossy_subject = ToValidUTF8(subject);
    // subject is only a view, so the converted string is declared outside this block to stay alive
    // until matching is done.
    subject = lossy_subject;
  }
  if (!IsValidUTF8(base)) {
    lossy_base = ToValidUTF8(base);
    base = lossy_base;
  }
  re2::StringPiece text(subject.data(), subject.size());
  // Every pattern has to match somewhere in the subject. An empty expression matches at once, so a
  // request without a pattern accepts all names.
  for (const auto& re : patterns_) {
    if (!RE2::PartialMatch(text, *re)) return false;
  }
  if (!extensions_.empty()) {
    re2::StringPiece name(base.data(), base.size());
    bool any = false;
    // Extensions are alternatives, unlike patterns: one match is enough.
    for (const auto& re : extensions_) {
      if (RE2::PartialMatch(name, *re)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (c.FileTypes) {
    const filefinder::FileTypes& t = *c.FileTypes;
    unsigned char type = entry.ListingType();
    // Some file systems do not give a type in the directory listing, so it is then derived from
    // the mode bits.
    if (type == DT_UNKNOWN) {
      const struct stat* st = entry.Info();
      if (st == nullptr) return false;
      type = IFTODT(st->st_mode);
    }
    switch (type) {
      case DT_REG: if (!t.Files) return false; break;
      case DT_DIR: if (!t.Directories) return false; break;
      case DT_LNK: if (!t.Symlinks) return false; break;
      case DT_BLK: if (!t.BlockDevices) return false; break;
      case DT_CHR: if (!t.CharDevices) return false; break;
      case DT_SOCK: if (!t.Sockets) return false; break;
      case DT_FIFO: if (!t.Pipes) return false; break;
      default: return false;
    }
    // One execute bit for owner, group or others is enough: 0755 & 0111 is non-zero, 0644 & 0111
    // is zero.
    if (t.ExecutablesOnly) {
      const struct stat* st = entry.Info();
      if (st == nullptr || S_ISDIR(st->st_mode) || (st->st_mode & 0111) == 0) return false;
    }
    // A directory is empty when it lists nothing but "." and "..", a regular file when its size is
    // 0. Entries of other types are never counted as empty.
    if (t.EmptyOnly) {
      bool empty = false;
      if (type == DT_DIR) {
        if (DIR* d = ::opendir(entry.Path().c_str())) {
          empty = true;
          // The first real name settles the question, so a large directory is not read to its end.
          while (dirent* e = ::readdir(d)) {
            const char* n = e->d_name;
            if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
            empty = false;
            break;
          }
          ::closedir(d);
        } else {
          empty = true;  // reading the first name failed
        }
      } else if (type == DT_REG) {
        const struct stat* st = entry.Info();
        empty = st != nullptr && st->st_size == 0;
      }
      if (!empty) return false;
    }
  }
  if (c.OwnerConstraint) {
    const struct stat* st = entry.Info();
    if (st == nullptr || !c.OwnerConstraint->Matches(*st)) return false;
  }
  if (!c.SizeConstraints.empty()) {
    const struct stat* st = entry.Info();
    // Size limits apply to regular files only, so with a size constraint set, directories and
    // symlinks are never reported.
    if (st == nullptr || !S_ISREG(st->st_mode)) return false;
    // Limits combine, so "+1k" with "-2k" keeps files from 1000 to 2000 bytes.
    for (const auto& s : c.SizeConstraints) {
      if (!s.IsWithin(static_cast<uint64_t>(st->st_size))) return false;
    }
  }
  if (!c.TimeConstraints.empty()) {
    const struct stat* st = entry.Info();
    if (st == nullptr) return false;
    Time mtime = Time::FromUnix(st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
    for (const auto& t : c.TimeConstraints) {
      if (!t.AppliesTo(mtime)) return false;
    }
  }
  return true;
}

// Steps are ordered so that option errors come before pattern errors, and those before problems
// with the roots. Keep that order when adding an option, since callers see only the first error.
Result<std::pair<std::shared_ptr<Finder>, std::vector<std::string>>> Compile(Options opts) {
  // Has to run before Hidden and NoIgnore are copied into the Config below.
  if (opts.Unrestricted) {
    opts.Hidden = true;
    opts.NoIgnore = true;
  }
  std::vector<std::string> raw = opts.AndPatterns;
  raw.push_back(opts.Pattern);
  std::vector<std::string> translated;
  for (const auto& p : raw) {
    // Glob wins over Exact, and Exact over FixedStrings. An empty glob skips translation; left as
    // an empty expression it matches every name instead of only an empty one.
    if (opts.Glob && !p.empty()) {
      translated.push_back(*ToRegex(p, true, false));
    } else if (opts.Exact) {
      translated.push_back("^" + Escape(p) + "$");
    } else if (opts.FixedStrings) {
      translated.push_back(Escape(p));
    } else {
      translated.push_back(p);
    }
  }
  bool sensitive = false;
  if (opts.IgnoreCase) {
    sensitive = false;
  } else if (opts.CaseSensitive) {
    sensitive = true;
  } else {
    // Smart case looks at the patterns as typed, not at their translations, and decides for all of
    // them together: an uppercase letter in one makes every pattern case-sensitive.
    sensitive = std::any_of(raw.begin(), raw.end(), [](const std::string& p) { return HasUpper(p); });
  }

  Config c;
  c.CaseSensitive = sensitive;
  c.IgnoreHidden = !opts.Hidden;
  c.ReadVornignore = !opts.NoIgnore;
  c.ReadVcsignore = !(opts.NoIgnore || opts.NoIgnoreVcs);
  c.RequireGit = !opts.NoRequireGit;
  c.ReadParentIgnore = !opts.NoIgnoreParent;
  c.ReadGlobalIgnore = !(opts.NoIgnore || opts.NoGlobalIgnoreFile);
  c.FollowLinks = opts.FollowLinks;
  c.OneFileSystem = opts.OneFileSystem;
  c.NullSeparator = opts.NullSeparator;
  c.Prune = opts.Prune;
  c.Threads = opts.Threads;
  c.Quiet = opts.Quiet;
  c.ShowFilesystemErrors = opts.ShowFilesystemErrors;
  c.BatchSize = opts.BatchSize;
  c.ExcludePatterns = opts.ExcludePatterns;
  c.IgnoreFiles = opts.IgnoreFiles;
  c.IgnoreContain = opts.IgnoreContain;
  c.Extensions = opts.Extensions;
  c.AbsolutePath = opts.AbsolutePath;
  c.PathSeparator = opts.PathSeparator;
  // An exact depth sets both limits and overrides MaxDepth and MinDepth. Zero or less means no
  // limit.
  if (opts.ExactDepth > 0) {
    c.MaxDepth = c.MinDepth = opts.ExactDepth;
  } else {
    if (opts.MaxDepth > 0) c.MaxDepth = opts.MaxDepth;
    if (opts.MinDepth > 0) c.MinDepth = opts.MinDepth;
  }
  if (opts.MaxResults > 0) c.MaxResults = opts.MaxResults;
  c.ActualPathSeparator = opts.PathSeparator.empty() ? "/" : opts.PathSeparator;
  if (opts.FullPath) {
    auto cwd = Abs(".");
    if (!cwd) return Fail("Could not determine current directory. This is required for --full-path.");
    c.FullPathBase = *cwd;
  }
  if (!opts.FileTypes.empty()) c.FileTypes = QUARN_TRY(ParseFileTypes(opts.FileTypes));
  for (const auto& s : opts.SizeConstraints) c.SizeConstraints.push_back(QUARN_TRY(ParseSize(s)));
  if (!opts.ChangedWithin.empty()) c.TimeConstraints.push_back(QUARN_TRY(After(opts.ChangedWithin)));
  if (!opts.ChangedBefore.empty()) c.TimeConstraints.push_back(QUARN_TRY(Before(opts.ChangedBefore)));
  if (!opts.Owner.empty()) {
    ParsedOwner owner = QUARN_TRY(ParseOwner(opts.Owner));
    if (owner.constrains) c.OwnerConstraint = owner.filter;
  }
  if (!opts.Format.empty()) c.Format = Parse(opts.Format);
  // At most one command is kept: Exec comes before ExecBatch, and ExecBatch before the listing
  // built for ListDetails.
  if (!opts.Exec.empty()) {
    c.Command = QUARN_TRY(NewCommandSet({opts.Exec}));
  } else if (!opts.ExecBatch.empty()) {
    c.Command = QUARN_TRY(NewBatchCommandSet({opts.ExecBatch}));
  } else if (opts.ListDetails) {
    std::vector<std::string> ls = {"ls", "-l", "-h", "-d"};
    ls.push_back(opts.Color == "always" || opts.Color == "auto" ? "--color=always" : "--color=never");
    c.Command = QUARN_TRY(NewBatchCommandSet({ls}));
  }
  c.InteractiveTerminal = IsCharDevice(STDOUT_FILENO);
  if (opts.Color == "never") {
    c.Colored = false;
  } else if (opts.Color == "always") {
    c.Colored = true;
  } else {
    // NO_COLOR counts only when set to a non-empty value, and an explicit "always" never gets
    // here.
    const char* no_color = std::getenv("NO_COLOR");
    c.Colored = (no_color == nullptr || *no_color == 0) && IsTerminal(STDOUT_FILENO);
  }
  // Colour rules are parsed only for plain path output; a format or a command leaves LsColors
  // unset.
  if (c.Colored && !c.Format && !c.Command) {
    const char* env = std::getenv("LS_COLORS");
    c.LsColors = ParseLsColors(env && *env ? std::string_view(env) : kDefaultLsColors);
  }
  if (opts.Hyperlink.empty() || opts.Hyperlink == "never") {
    c.Hyperlink = false;
  } else if (opts.Hyperlink == "always") {
    c.Hyperlink = true;
  } else {
    c.Hyperlink = c.Colored;
  }
  // The prefix can only be stripped when the search starts from the implied current directory.
  // Without an explicit choice it is kept for null-separated output and for commands, where a name
  // such as "-rf" stays "./-rf" and is not read as an option.
  if (!opts.SearchPaths.empty()) {
    c.StripCwdPrefix = false;
  } else if (opts.StripCwdPrefix) {
    c.StripCwdPrefix = *opts.StripCwdPrefix;
  } else {
    c.StripCwdPrefix = !(opts.NullSeparator || c.Command);
  }
  if (opts.AbsolutePath) c.StripCwdPrefix = false;

  std::vector<std::unique_ptr<RE2>> compiled;
  for (const auto& t : translated) {
    // The s flag lets "." match a newline, which file names may contain. The i flag is added for
    // insensitive searches.
    auto re = std::make_unique<RE2>((sensitive ? "(?s)" : "(?is)") + t, Quiet());
    if (!re->ok()) {
      return Fail(RegexpError(*re) +
                  "\n\nNote: You can search for literal substrings with FixedStrings or Exact "
                  "options, or use Glob matching.");
    }
    compiled.push_back(std::move(re));
  }
  auto finder = QUARN_TRY(Finder::New(std::move(c)));
  finder->patterns_ = std::move(compiled);

  std::vector<std::string> roots;
  auto normalise = [&](std::string root) {
    if (opts.AbsolutePath) {
      if (auto abs = Abs(root)) root = *abs;
    }
    // Gives both spellings of the current directory the same form, so that paths below it start
    // with the "./" that Reported looks for.
    if (root == ".") root = "./";
    return root;
  };
  if (opts.SearchPaths.empty()) {
    struct stat st;
    if (::stat(".", &st) != 0) return Fail("Could not retrieve current directory (has it been deleted?).");
    roots.push_back(normalise("./"));
  } else {
    for (const auto& p : opts.SearchPaths) {
      struct stat st;
      // stat follows links, so a symlink to a directory is a valid root. Files and missing paths
      // are dropped without an error unless no root remains.
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) roots.push_back(normalise(p));
    }
  }
  if (roots.empty()) return Fail("No valid search paths given.");
  return std::pair{std::move(finder), std::move(roots)};
}

namespace {

std::string Reported(const Config& c, const std::string& path) {
  if (c.StripCwdPrefix && path != "." && path.starts_with("./")) return path.substr(2);
  return path;
}

// Keeps every path, or with a limit the smallest ones seen so far.
class CollectSink final : public WalkSink {
 public:
  explicit CollectSink(const Config& c) : c_(c) {}
  // Always asks for more, even with the limit reached, because a path met later may sort before
  // one already kept.
  bool Report(std::vector<std::shared_ptr<const DirEntry>>& batch) override {
    std::lock_guard lock(mu_);
    for (const auto& e : batch) {
      std::string path = Reported(c_, e->Path());
      if (!c_.MaxResults) {
        all_.push_back(std::move(path));
        continue;
      }
      size_t limit = static_cast<size_t>(*c_.MaxResults);
      if (heap_.size() < limit) {
        // With a limit of 2 and "b" and "d" kept, "a" is smaller than the top "d" and replaces it,
        // while "e" is discarded. Memory stays bounded by the limit.
        heap_.push(std::move(path));
      } else if (path < heap_.top()) {
        heap_.pop();
        heap_.push(std::move(path));
      }
    }
    return true;
  }
  void ReportError(Error) override {}

  // Moves the results out without taking the lock, so it must be called once, after the walk has
  // stopped reporting.
  std::vector<std::string> Take() {
    while (!heap_.empty()) {
      all_.push_back(heap_.top());
      heap_.pop();
    }
    std::sort(all_.begin(), all_.end());
    return std::move(all_);
  }

 private:
  const Config& c_;
  std::mutex mu_;
  std::vector<std::string> all_;
  std::priority_queue<std::string> heap_;  // the largest kept path on top
};

// Passes entries on in the order they arrive, so with a limit the chosen entries can differ
// between runs, unlike those of CollectSink.
class StreamSink final : public WalkSink {
 public:
  StreamSink(const Config& c, const Context& ctx, Channel<FinderResult>& results,
             Channel<Error>& errors)
      : c_(c), ctx_(ctx), results_(results), errors_(errors) {}
  bool Report(std::vector<std::shared_ptr<const DirEntry>>& batch) override {
    std::lock_guard lock(mu_);
    for (auto& e : batch) {
      // Another thread may have used up the limit while this batch waited for the lock.
      if (c_.MaxResults && sent_ >= *c_.MaxResults) return false;
      if (!results_.Send(FinderResult{Reported(c_, e->Path()), e}, ctx_)) return false;
      ++sent_;
    }
    // Tells the walk to stop as soon as the last allowed entry is sent, without waiting for
    // another batch.
    return !(c_.MaxResults && sent_ >= *c_.MaxResults);
  }
  // The outcome of TrySend is ignored, so an error it does not accept is dropped.
  void ReportError(Error error) override { errors_.TrySend(std::move(error)); }

 private:
  const Config& c_;
  Context ctx_;
  Channel<FinderResult>& results_;
  Channel<Error>& errors_;
  std::mutex mu_;
  int sent_ = 0;
};

}  // namespace

Result<std::vector<std::string>> Finder::Find(const Context& ctx,
                                              const std::vector<std::string>& roots) const {
  auto [walk_ctx, cancel] = Context::WithCancel(ctx);
  CollectSink sink(config_);
  RunWalk(*this, walk_ctx, roots, sink);
  cancel();
  return sink.Take();
}

// Cancelling comes first because the jthread member joins when it is destroyed right after this
// body; without it the join would last until the walk ended by itself. A default-constructed
// handle has nothing to cancel.
FinderStream::~FinderStream() {
  if (cancel_) cancel_();
}

FinderStream Finder::Stream(const Context& ctx, const std::vector<std::string>& roots) const {
  FinderStream stream;
  stream.results = MakeChannel<FinderResult>(256);
  stream.errors = MakeChannel<Error>(64);
  auto [walk_ctx, cancel] = Context::WithCancel(ctx);
  stream.cancel_ = cancel;
  // Keeps the finder, and the configuration the sink refers to, alive until the thread ends, even
  // if the caller lets go of its own pointer.
  auto self = shared_from_this();
  // The roots are copied and the channels captured as shared pointers, because the thread outlives
  // this call.
  stream.worker_ = std::jthread([self, walk_ctx, cancel, roots, results = stream.results,
                                 errors = stream.errors] {
    StreamSink sink(self->config_, walk_ctx, *results, *errors);
    RunWalk(*self, walk_ctx, roots, sink);
    // errors is closed first, so a reader who sees results close can drain errors without waiting
    // for more.
    errors->Close();
    results->Close();
    cancel();
  });
  return stream;
}

Result<std::vector<std::string>> Find(const Context& ctx, Options opts) {
  auto [finder, roots] = QUARN_TRY(Compile(std::move(opts)));
  return finder->Find(ctx, roots);
}

}  // namespace quarn::filefinder
