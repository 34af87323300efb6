// The file finder: names below search roots that match a set of patterns, with hidden-file
// and ignore rules and filters by extension, type, size, time and owner, found by a
// parallel directory walk.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/util/channel.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "pkg/filefinder/filter.hpp"
#include "pkg/filefinder/format.hpp"

namespace re2 {
class RE2;
}

namespace quarn::filefinder {

/// A search request; the zero value selects every default.
struct Options {
  std::string Pattern{};
  std::vector<std::string> AndPatterns{};
  std::vector<std::string> SearchPaths{};
  bool Glob = false;
  bool FixedStrings = false;
  bool Exact = false;
  bool CaseSensitive = false;
  bool IgnoreCase = false;
  bool FullPath = false;
  bool AbsolutePath = false;
  bool Hidden = false;
  bool NoIgnore = false;
  bool NoIgnoreVcs = false;
  bool NoIgnoreParent = false;
  bool NoGlobalIgnoreFile = false;
  bool NoRequireGit = false;
  bool Unrestricted = false;
  bool FollowLinks = false;
  bool OneFileSystem = false;
  int MaxDepth = 0;
  int MinDepth = 0;
  int ExactDepth = 0;
  bool Prune = false;
  int Threads = 0;
  std::vector<std::string> FileTypes{};
  std::vector<std::string> Extensions{};
  std::vector<std::string> ExcludePatterns{};
  std::vector<std::string> SizeConstraints{};
  std::string ChangedWithin{};
  std::string ChangedBefore{};
  std::string Owner{};
  std::vector<std::string> IgnoreFiles{};
  std::vector<std::string> IgnoreContain{};
  bool NullSeparator = false;
  std::string PathSeparator{};
  int MaxResults = 0;
  std::string Format{};
  std::optional<bool> StripCwdPrefix{};
  std::string Color{};
  std::string Hyperlink{};
  std::vector<std::string> Exec{};
  std::vector<std::string> ExecBatch{};
  int BatchSize = 0;
  bool ShowFilesystemErrors = false;
  bool Quiet = false;
  bool ListDetails = false;
};

struct FileTypes {
  bool Files = false;
  bool Directories = false;
  bool Symlinks = false;
  bool BlockDevices = false;
  bool CharDevices = false;
  bool Sockets = false;
  bool Pipes = false;
  bool ExecutablesOnly = false;
  bool EmptyOnly = false;
};

/// The runtime configuration, shared read-only by every task of a search.
struct Config {
  bool CaseSensitive = false;
  std::string FullPathBase{};
  bool IgnoreHidden = true;
  bool ReadVornignore = true;
  bool ReadParentIgnore = true;
  bool ReadVcsignore = true;
  bool RequireGit = true;
  bool ReadGlobalIgnore = true;
  bool FollowLinks = false;
  bool OneFileSystem = false;
  bool NullSeparator = false;
  std::optional<int> MaxDepth{};
  std::optional<int> MinDepth{};
  bool Prune = false;
  int Threads = 0;
  bool Quiet = false;
  std::chrono::nanoseconds MaxBufferTime{0};
  bool Colored = false;
  std::optional<filefinder::LsColors> LsColors{};
  bool Hyperlink = false;
  bool InteractiveTerminal = false;
  std::optional<filefinder::FileTypes> FileTypes{};
  std::vector<std::string> Extensions{};
  std::optional<Template> Format{};
  std::optional<CommandSet> Command{};
  int BatchSize = 0;
  std::vector<std::string> ExcludePatterns{};
  std::vector<std::string> IgnoreFiles{};
  std::vector<SizeFilter> SizeConstraints{};
  std::vector<TimeFilter> TimeConstraints{};
  std::optional<OwnerFilter> OwnerConstraint{};
  bool ShowFilesystemErrors = false;
  std::string PathSeparator{};
  std::string ActualPathSeparator{};
  std::optional<int> MaxResults{};
  bool StripCwdPrefix = false;
  std::vector<std::string> IgnoreContain{};
  bool AbsolutePath = false;
};

/// One entry met by the walk. Its file information (without following a final link) is
/// loaded at most once, on first demand.
class DirEntry {
 public:
  DirEntry(std::string path, int depth, unsigned char listing_type)
      : path_(std::move(path)), depth_(depth), type_(listing_type) {}
  const std::string& Path() const { return path_; }
  int Depth() const { return depth_; }
  /// The listing's entry type (DT_*), or DT_UNKNOWN.
  unsigned char ListingType() const { return type_; }
  /// The file information, or nothing when it cannot be loaded.
  const struct stat* Info() const;

 private:
  std::string path_;
  int depth_;
  unsigned char type_;
  mutable bool loaded_ = false;
  mutable bool load_ok_ = false;
  mutable struct stat info_ {};
};

/// One reported entry. (Named apart from quarn::Result.)
struct FinderResult {
  std::string Path;
  std::shared_ptr<const DirEntry> Entry;
};

class Finder;

/// The running search of Stream: read `results` until it closes (or cancel the context
/// passed in); errors of unreadable directories arrive on `errors`. Destroying the handle
/// cancels what is left and waits for the search's threads.
struct FinderStream {
  std::shared_ptr<Channel<FinderResult>> results;
  std::shared_ptr<Channel<Error>> errors;
  FinderStream() = default;
  FinderStream(FinderStream&&) noexcept = default;
  FinderStream& operator=(FinderStream&&) noexcept = default;
  ~FinderStream();

 private:
  friend class Finder;
  CancelFunc cancel_;
  std::jthread worker_;
};

class Finder : public std::enable_shared_from_this<Finder> {
 public:
  /// Completes the configuration's defaults and compiles the extension expressions.
  static Result<std::shared_ptr<Finder>> New(Config config);
  ~Finder();

  /// Every matching path, sorted byte-wise. With MaxResults, the first that many of the
  /// sorted list of all matches, so the answer is the same on every run. A cancelled
  /// context ends the walk early; the paths found so far are returned. Never fails.
  Result<std::vector<std::string>> Find(const Context& ctx, const std::vector<std::string>& roots) const;
  /// Results as the walk reports them; with MaxResults the stream stops after that many.
  FinderStream Stream(const Context& ctx, const std::vector<std::string>& roots) const;

  const Config& config() const { return config_; }
  /// Whether `entry` passes the patterns and filters.
  bool Matches(const DirEntry& entry) const;

 private:
  friend Result<std::pair<std::shared_ptr<Finder>, std::vector<std::string>>> Compile(Options opts);
  Finder() = default;
  Config config_;
  std::vector<std::unique_ptr<re2::RE2>> patterns_;
  std::vector<std::unique_ptr<re2::RE2>> extensions_;
};

/// Turns options into a finder and the resolved search roots; option errors come first,
/// then a pattern that does not compile, then the roots.
Result<std::pair<std::shared_ptr<Finder>, std::vector<std::string>>> Compile(Options opts);

/// Compile, then the finder's Find over the roots.
Result<std::vector<std::string>> Find(const Context& ctx, Options opts);

}  // namespace quarn::filefinder
