// The parallel directory walk of the file finder (internal to the package).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "pkg/filefinder/finder.hpp"

namespace quarn::filefinder {

/// Where the walk reports. Called from the walk's threads, possibly at the same time.
class WalkSink {
 public:
  virtual ~WalkSink() = default;
  /// The matches of one directory, in name order; false stops the whole walk.
  virtual bool Report(std::vector<std::shared_ptr<const DirEntry>>& batch) = 0;
  virtual void ReportError(Error error) = 0;
};

/// Walks every root with `finder.config().Threads` directories read at once and returns when
/// the last directory is done or the context ends.
void RunWalk(const Finder& finder, const Context& ctx, const std::vector<std::string>& roots,
             WalkSink& sink);

/// `path` relative to `base` for rule matching; empty when they cannot be related or the
/// path lies outside the base. An empty base gives the path less a leading "./".
std::string RelTo(std::string_view base, std::string_view path);

/// Whether `path` lies inside a git work tree (some directory from it up holds ".git").
bool InsideGitRepo(std::string_view path);

}  // namespace quarn::filefinder
