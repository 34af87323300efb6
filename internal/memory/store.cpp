/*
 * Finds the memory file, reads it, and rewrites it under two locks: the object's mutex and a lock
 * file beside the target. Public calls take the mutex and then use the Locked helpers, which must
 * not take it again. The four edits differ only in the function they hand to Modify, which does
 * the reading, locking and atomic write. The section functions do the text work.
 */
#include "internal/memory/store.hpp"

#include <sys/stat.h>

#include <chrono>

#include "internal/config/settings_files.hpp"
#include "internal/memory/sections.hpp"
#include "internal/platform/platform.hpp"
#include "internal/util/context.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::memory {
namespace {

// How long a change waits for another writer of the same file before giving up.
constexpr auto kLockWait = std::chrono::seconds(10);

// Follows links, and counts a failed stat of whatever cause as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The mask keeps the set-id and sticky bits besides the permissions. A path that is missing or not
// a regular file gets the fallback.
mode_t ModeOr(const std::string& path, mode_t fallback) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return fallback;
}

}  // namespace

Store::Store(std::string explicit_path, std::string work_dir)
    : explicit_path_(std::move(explicit_path)), work_dir_(std::move(work_dir)) {}

std::shared_ptr<Store> NewStore(std::string explicit_path, std::string work_dir) {
  return std::make_shared<Store>(std::move(explicit_path), std::move(work_dir));
}

Resolved Store::ResolveLocked() const {
  if (!explicit_path_.empty()) return {explicit_path_, "explicit"};
  std::string project = config::ProjectPathFor(work_dir_, {"memory.md"});
  if (Exists(project)) return {std::move(project), "project"};
  std::string global = JoinPath(platform::ConfigDir(), "memory.md");
  if (Exists(global)) return {std::move(global), "global"};
  return {};
}

Resolved Store::Resolve() const {
  std::lock_guard lock(mu_);
  return ResolveLocked();
}

// The file can vanish between the lookup and the read, and an explicit path is not checked at all,
// so "not found" is an empty result that still carries the path.
Result<Contents> Store::ReadLocked() const {
  Resolved resolved = ResolveLocked();
  Contents out{.content = "", .path = resolved.path, .source = resolved.source};
  if (resolved.path.empty()) return out;
  auto content = ReadFile(resolved.path);
  if (!content) {
    if (IsError(content.error(), kNotExist)) return out;
    return Fail(Errorf("read memory file: %w", content.error()));
  }
  out.content = std::move(*content);
  return out;
}

Result<Contents> Store::Read() const {
  std::lock_guard lock(mu_);
  return ReadLocked();
}

Result<std::string> Store::ReadSection(std::string_view section) const {
  std::lock_guard lock(mu_);
  auto contents = QUARN_TRY(ReadLocked());
  if (contents.content.empty()) return std::string();
  return extractSection(contents.content, section);
}

// Calls `change` twice, so it must have no side effects: the first result is thrown away and the
// second is written.
Status Store::Modify(const Change& change) {
  std::lock_guard lock(mu_);
  auto read_current = [&]() -> Result<std::optional<std::string>> {
    auto contents = QUARN_TRY(ReadLocked());
    if (contents.path.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(contents.content));
  };
  // A first pass without the lock refuses bad requests before anything is created.
  QUARN_TRY(change(QUARN_TRY(read_current())));

  std::string target = WriteTarget();
  for (;;) {
    // The folder comes before the lock because the lock file lives in it. It is inside the loop
    // since the target can change.
    if (auto st = EnsureDir(Dir(target), 0700); !st) {
      return Fail(Errorf("create directory: %w", st.error()));
    }
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kLockWait);
    auto file_lock = LockFile(ctx, target + ".lock");
    cancel();
    if (!file_lock) return Fail(Errorf("lock memory file: %w", file_lock.error()));
    // Another writer may have created the project file meanwhile, which then takes over
    // from the global one: lock that one instead.
    if (std::string now = WriteTarget(); now != target) {
      target = std::move(now);
      continue;
    }
    // Read again under the lock: another writer may have changed the file meanwhile.
    std::string next = QUARN_TRY(change(QUARN_TRY(read_current())));
    // Returning from inside the loop body keeps file_lock alive until the write has finished.
    return WriteFileAtomic(target, next, {.mode = ModeOr(target, 0600)});
  }
}

std::string Store::WriteTarget() const {
  Resolved resolved = ResolveLocked();
  if (!resolved.path.empty()) return resolved.path;
  return explicit_path_.empty() ? config::ProjectPathFor(work_dir_, {"memory.md"}) : explicit_path_;
}

// The template is used only when no file is in use. An existing empty file, or a missing explicit
// one, passes an empty string instead and gets just the new section.
Status Store::Add(std::string_view section, std::string_view text) {
  return Modify([&](const std::optional<std::string>& current) -> Result<std::string> {
    return AddEntry(current ? std::string_view(*current) : kMemoryTemplate, section, text);
  });
}

Status Store::Update(std::string_view section, std::string_view old_text,
                     std::string_view new_text) {
  return Modify([&](const std::optional<std::string>& current) -> Result<std::string> {
    // No file becomes empty content, which ReplaceInSection refuses with its "no memory file"
    // error.
    return ReplaceInSection(current ? std::string_view(*current) : "", section, old_text, new_text);
  });
}

Status Store::Delete(std::string_view section, std::string_view entry) {
  return Modify([&](const std::optional<std::string>& current) -> Result<std::string> {
    return DeleteEntry(current ? std::string_view(*current) : "", section, entry);
  });
}

// Ignores the old content, yet Modify still reads it first, so a file that cannot be read makes
// this fail too.
Status Store::WriteAll(std::string_view content) {
  return Modify([&](const std::optional<std::string>&) -> Result<std::string> {
    return std::string(content);
  });
}

}  // namespace quarn::memory
