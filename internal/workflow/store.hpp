// Run records on disk: one JSON file per run id in a folder, replaced through a temporary
// file and one rename so that no reader sees half a record.
#pragma once

#include <string>

#include "internal/workflow/records.hpp"

namespace quarn::workflow {

/// Safe from any thread; saves of one id replace the file whole, the last rename winning.
class FileStore final : public Store {
 public:
  explicit FileStore(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

  /// Writes `<dir>/.tmp-*.json` (0644, folder 0755) and renames it to `<ID>.json`. Errors:
  /// the context's, "workflow state id is required", the file system's.
  Status Save(const Context& ctx, const RunState& state) override;
  /// An id with a path separator, "." or ".." names no record: not found.
  Result<RunState> Load(const Context& ctx, std::string_view id) override;
  /// Every readable record, newest start first; unreadable files are skipped. A missing
  /// folder is an empty list.
  Result<std::vector<RunState>> List(const Context& ctx) override;

 private:
  std::string dir_;
};

/// The store under the configuration folder: workflows/runs. Creates nothing.
std::shared_ptr<FileStore> DefaultStore();

}  // namespace quarn::workflow
