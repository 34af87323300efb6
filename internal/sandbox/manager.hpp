// The sandboxes of one project directory, one per level, and the active one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/sandbox/options.hpp"
#include "internal/sandbox/sandbox.hpp"
#include "internal/util/error.hpp"

namespace quarn::sandbox {

/// The project directory made absolute and cleaned with its symbolic links resolved; for a
/// path that does not exist yet, those of its longest existing ancestor. Empty stays empty.
Result<std::string> CanonicalSandboxPath(std::string_view path);

/// The policy with relative paths joined to the project, every path canonical, duplicates
/// dropped, the private /tmp size in bytes, Git metadata and a /home holding the project
/// dropped from the denied paths; fails when a denied path holds the project or overlaps an
/// allowed path.
Result<Options> NormalizeOptions(std::string_view project_dir, const Options& options);

/// A size such as "100m" or "64 KB" as decimal bytes ("104857600"); blank gives "100000000".
Result<std::string> NormalizeTmpSize(std::string_view text);
/// A size with an optional k/kb, m/mb or g/gb suffix (1024-based) as bytes.
Result<uint64_t> ParseTmpSize(std::string_view text);

/// True when `path` is `parent` or lies beneath it (plain text comparison on clean paths).
bool PathContains(std::string_view parent, std::string_view path);
bool PathsOverlap(std::string_view a, std::string_view b);

/// One sandbox per level for one project directory, built from one policy. SetLevel is
/// called while a session is built or reconfigured, never concurrently with the readers;
/// the readers and the sandboxes themselves are safe from any thread.
class Manager {
 public:
  /// Never fails: a bad policy surfaces at SetLevel and GetForLevel as "invalid sandbox
  /// policy: ...".
  Manager(std::string_view project_dir, const Options& options);

  /// Selects the sandbox of `level`. Strict never runs unconfined: it fails when bwrap is
  /// unavailable or the policy is bad, leaving the active sandbox as it was. Standard falls
  /// back to direct execution instead, records why (FallbackError) and prints one "Warning: "
  /// line about it, so callers need not print FallbackError again.
  [[nodiscard]] Status SetLevel(Level level);
  /// Why the last SetLevel fell back to direct execution, or nothing.
  std::optional<Error> FallbackError() const { return fallback_err_; }
  /// The active sandbox; the none sandbox until SetLevel picked another. Never null.
  std::shared_ptr<Sandbox> GetActive() const;
  /// The sandbox of `level` when it is usable, without changing the active one.
  [[nodiscard]] Result<std::shared_ptr<Sandbox>> GetForLevel(Level level) const;

 private:
  std::map<Level, std::shared_ptr<Sandbox>> sandboxes_;
  std::shared_ptr<Sandbox> active_;
  std::optional<Error> init_err_;
  std::optional<Error> fallback_err_;
};

/// A manager for `project_dir`, shared by the session's registry and its agents.
std::shared_ptr<Manager> NewManagerWithOptions(std::string_view project_dir,
                                               const Options& options);

}  // namespace quarn::sandbox
