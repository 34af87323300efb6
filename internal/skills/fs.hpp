// Read-only file trees that skills can be loaded from: the skills built into the program, and
// those an expert package carries.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"

namespace quarn::skills {

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

/// A read-only tree of files addressed by slash-separated paths relative to its root ("." is
/// the root itself). Implementations must be safe to call from any thread.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  /// The entries of a directory sorted by name. A missing directory fails with an error of
  /// kind kNotExist (internal/util/files.hpp).
  virtual Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const = 0;
  /// The whole content of a file; kNotExist when missing, another error for a directory.
  virtual Result<std::string> ReadFile(std::string_view path) const = 0;
};

/// A tree held in memory: file paths (cleaned, relative, slash-separated) mapped to their
/// content; directories are implied by the paths. Immutable after construction.
class MapFS final : public FileSystem {
 public:
  explicit MapFS(std::map<std::string, std::string, std::less<>> files);
  Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const override;
  Result<std::string> ReadFile(std::string_view path) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

/// The skills compiled into the program, under the directory "builtin": one folder per
/// skill holding its SKILL.md. Shared; lives as long as the program.
std::shared_ptr<const FileSystem> BuiltinFS();

}  // namespace quarn::skills
