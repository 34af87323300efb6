/*
 * Keeps run records as JSON files in one folder. Save writes a temporary file there completely,
 * then renames it over the record's name; Load turns an id into a file name and parses that file;
 * List parses the folder's JSON files and sorts the records by start time. Each checks the context
 * once, on entry, so work that has begun is not cut short by it.
 */
#include "internal/workflow/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/platform/platform.hpp"
#include "internal/util/files.hpp"
#include "internal/util/strings.hpp"

namespace quarn::workflow {

namespace fs = std::filesystem;

Status FileStore::Save(const Context& ctx, const RunState& state) {
  if (ctx.IsDone()) return Fail(ContextError(ctx));
  if (state.ID.empty()) return Fail("workflow state id is required");
  QUARN_TRY(EnsureDir(dir_, 0755));
  const std::string text = WriteJSON(RunStateJSON(state), kIndentedJSON);
  // mkstemps replaces the X's in place and needs the suffix length, 5 for ".json". The file lies
  // in the target folder because rename cannot cross file systems.
  std::string tmp = (fs::path(dir_) / ".tmp-XXXXXX.json").string();
  const int fd = mkstemps(tmp.data(), 5);
  if (fd < 0) return Fail(ErrnoError("create temporary file in", dir_, errno));
  // For use once fd is closed. The error number comes in as an argument, taken before unlink can
  // change errno.
  auto fail = [&](std::string_view op, int errnum) -> Status {
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(op, tmp, errnum));
  };
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int errnum = errno;
      ::close(fd);
      return fail("write", errnum);
    }
    written += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so this must succeed before the old
  // record is replaced.
  if (::close(fd) != 0) return fail("close", errno);
  // mkstemps creates the file for its owner only; widening the mode before the rename means the
  // record never appears with the narrow one.
  if (::chmod(tmp.c_str(), 0644) != 0) return fail("chmod", errno);
  const std::string target = (fs::path(dir_) / (state.ID + ".json")).string();
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int errnum = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename", tmp, errnum));
  }
  return Ok();
}

Result<RunState> FileStore::Load(const Context& ctx, std::string_view id) {
  if (ctx.IsDone()) return Fail(ContextError(ctx));
  const std::string trimmed(TrimSpace(id));
  if (trimmed.empty()) return Fail("workflow run id is required");
  const std::string path = (fs::path(dir_) / (trimmed + ".json")).string();
  // The id becomes part of a path, and a slash would lead out of the folder. The error is the one
  // a missing file gives.
  if (trimmed.find('/') != std::string::npos || trimmed == "." || trimmed == "..") {
    return Fail(ErrnoError("open", path, ENOENT));
  }
  std::string text = QUARN_TRY(ReadFile(path));
  ordered_json doc = QUARN_TRY(ParseJSON(text));
  return RunStateFromJSON(doc);
}

Result<std::vector<RunState>> FileStore::List(const Context& ctx) {
  if (ctx.IsDone()) return Fail(ContextError(ctx));
  std::vector<RunState> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    // Save creates the folder, so before the first save its absence just means that there are no
    // runs.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(ErrnoError("open", dir_, ec.value()));
  }
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;
    auto text = ReadFile(entry.path());
    // A file that cannot be read or parsed is passed over, so one damaged record does not hide the
    // others.
    if (!text) continue;
    auto doc = ParseJSON(*text);
    if (!doc) continue;
    auto state = RunStateFromJSON(*doc);
    if (!state) continue;
    out.push_back(std::move(*state));
  }
  // Runs with equal start times come in no fixed order, since std::sort is not stable.
  std::sort(out.begin(), out.end(),
            [](const RunState& a, const RunState& b) { return a.StartedAt > b.StartedAt; });
  return out;
}

std::shared_ptr<FileStore> DefaultStore() {
  return std::make_shared<FileStore>(
      (fs::path(platform::ConfigDir()) / "workflows" / "runs").string());
}

}  // namespace quarn::workflow
