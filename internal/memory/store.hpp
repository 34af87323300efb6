// The memory file `memory.md`: a small Markdown notebook kept across sessions, read whole or
// by section and changed by section.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace quarn::memory {

/// Which memory file is in use, and why: "explicit", "project" or "global" (both empty when
/// there is none).
struct Resolved {
  std::string path;
  std::string source;
};

struct Contents {
  std::string content;
  std::string path;
  std::string source;
};

/// Finds and edits the memory file: the explicit path when one is given, else
/// `.quarn/memory.md` of the work directory when it exists, else `memory.md` of the
/// configuration directory when it exists. Nothing is cached: every call looks again, so
/// edits by the user or another process are seen.
///
/// Changes are whole-file replacements (temporary file and rename, mode kept, 0600 for a new
/// file in a 0700 folder) made while holding an exclusive lock on `<file>.lock`, so that
/// writers in other Store objects or processes never lose each other's changes. A symbolic
/// link at the file's path is replaced, not written through. Every method is safe from any
/// thread; the calls of one Store never interleave.
class Store {
 public:
  /// `work_dir` empty means the current directory.
  Store(std::string explicit_path, std::string work_dir);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Resolved Resolve() const;
  /// The whole file. No file, or a missing explicit file, gives empty content (with the path
  /// and label of the explicit file). Error: "read memory file: ...".
  [[nodiscard]] Result<Contents> Read() const;
  /// The section's trimmed text; empty when there is no file or no such section.
  [[nodiscard]] Result<std::string> ReadSection(std::string_view section) const;

  /// Adds the entry `text` as a "- " line at the end of the section, creating the section,
  /// or the file from the template, as needed. Writes go to the file in use, else the
  /// explicit path, else the project's file.
  [[nodiscard]] Status Add(std::string_view section, std::string_view text);
  /// Replaces the first `old_text` in the section. Errors: "no memory file to update",
  /// "section '<s>' not found", "text not found in section '<s>'".
  [[nodiscard]] Status Update(std::string_view section, std::string_view old_text,
                              std::string_view new_text);
  /// Removes the first matching entry line of the section. Errors: "no memory file to delete
  /// from", "entry not found in section '<s>'".
  [[nodiscard]] Status Delete(std::string_view section, std::string_view entry);
  /// Replaces the whole file with `content`.
  [[nodiscard]] Status WriteAll(std::string_view content);

 private:
  // `change` maps the current content (nothing when no file is in use) to the new one.
  using Change = std::function<Result<std::string>(const std::optional<std::string>& current)>;
  Status Modify(const Change& change);
  Resolved ResolveLocked() const;
  // The file in use, else the explicit path, else the project's file.
  std::string WriteTarget() const;
  Result<Contents> ReadLocked() const;

  const std::string explicit_path_;
  const std::string work_dir_;
  mutable std::mutex mu_;  // held for the whole of every public call
};

/// A new Store, shared by the memory tool and whoever else holds it.
std::shared_ptr<Store> NewStore(std::string explicit_path, std::string work_dir);

}  // namespace quarn::memory
