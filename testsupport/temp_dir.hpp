// Scoped temporary folders for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quarn::testsupport {

/// A fresh folder under the system's temporary directory, removed with everything in it
/// when the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// The path of `rel` inside the folder.
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }
  /// Writes `content` to `rel`, creating folders; returns the file's path.
  std::filesystem::path Write(std::string_view rel, std::string_view content) const;
  /// The whole content of `rel`; empty when missing.
  std::string Read(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

}  // namespace quarn::testsupport
