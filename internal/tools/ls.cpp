// The ls tool: one directory, not recursively; directories first, hidden entries left out.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "internal/tools/args.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tools {
namespace {

constexpr std::string_view kLsParameters =
    R"json({"type":"object","properties":{"path":{"type":"string","description":"Directory to list (default: current directory)"}}})json";

struct Entry {
  std::string name;
  bool is_dir;
};

// Returns the names in the order the system delivers them, hidden ones included; sorting and
// filtering are left to Execute. A read error part way discards the names gathered so far.
Result<std::vector<Entry>> ReadDirectory(const std::string& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) return Fail(ErrnoError("open", dir, errno));
  std::vector<Entry> entries;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so a
  // stale value must be cleared first.
  errno = 0;
  while (dirent* d = ::readdir(handle)) {
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = d->d_type == DT_DIR;
    // Some file systems do not report a type, and only then is the extra lstat made. It does not
    // follow links, so a link to a directory counts as a non-directory, as it does when the type
    // is reported.
    if (d->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), is_dir});
    // The lstat above may have set errno, which would otherwise look like a read error when the
    // loop ends.
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  int err = errno;
  ::closedir(handle);
  if (err != 0) return Fail(ErrnoError("readdirent", dir, err));
  return entries;
}

// Sizes of the listing: "1023B", "1.5KB", "1.0MB", "2.0GB".
std::string FormatSize(int64_t s) {
  // Each unit starts at its exact power of 1024: 1023 gives "1023B", 1024 gives "1.0KB" and 1536
  // gives "1.5KB". One byte below a megabyte, 1048575 is still in KB and rounds to "1024.0KB".
  if (s > 1073741823) return Sprintf("%.1fGB", double(s) / 1073741824.0);
  if (s > 1048575) return Sprintf("%.1fMB", double(s) / 1048576.0);
  if (s < 1024) return Sprintf("%dB", s);
  return Sprintf("%.1fKB", double(s) / 1024.0);
}

// A pipe, socket or device has no size worth showing; its kind tells the model not to read it.
std::optional<std::string> SpecialKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return std::nullopt;
}

// Holds only a reference, so the registry must outlive the tool.
class LsTool final : public Tool {
 public:
  explicit LsTool(Registry& registry) : registry_(registry) {}
  std::string Description() const override {
    return "List directory contents with details. Shows files and directories with sizes and "
           "types.";
  }
  std::string Name() const override { return "ls"; }
  std::string Parameters() const override { return std::string(kLsParameters); }
  std::vector<std::string> PromptGuidelines() const override { return {}; }
  std::string PromptSnippet() const override {
    return "List directory contents (preferred for directory inspection)";
  }

  Result<ToolResult> Execute(const Context&, const ToolArgs& args) override {
    std::string dir = registry_.GetWorkDir();
    // A missing or empty path lists the working directory; other paths go through the registry,
    // which may reject them.
    if (auto path = StringArg(args, "path"); path && !path->empty()) {
      auto resolved = registry_.ResolvePath(*path);
      if (!resolved) return Fail(Errorf("invalid path: %w", resolved.error()));
      dir = *resolved;
    }
    auto entries = ReadDirectory(dir);
    if (!entries) return Fail(Errorf("read directory: %w", entries.error()));
    // Directories come first, then names in byte order, so "Zeta" precedes "alpha".
    std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) {
      if (a.is_dir != b.is_dir) return a.is_dir;
      return a.name < b.name;
    });
    ToolResult result;
    for (const auto& entry : *entries) {
      if (entry.name.starts_with('.')) continue;
      struct stat st {};
      // Describes the entry itself: for a symbolic link the size shown is that of the link, not of
      // its target.
      if (::lstat(JoinPath(dir, entry.name).c_str(), &st) != 0) continue;  // vanished meanwhile
      if (entry.is_dir) {
        result.Text += Sprintf("  📁 %s/\n", entry.name);
      } else {
        result.Text += Sprintf("  📄 %s (%s)\n", entry.name,
                               SpecialKind(st.st_mode).value_or(FormatSize(st.st_size)));
      }
    }
    // Also the reply when hidden entries are all the directory holds, as they were skipped above.
    if (result.Text.empty()) result.Text = "(empty directory)";
    return result;
  }

 private:
  Registry& registry_;
};

}  // namespace

std::shared_ptr<Tool> NewLsTool(Registry& registry) { return std::make_shared<LsTool>(registry); }

}  // namespace quarn::tools
