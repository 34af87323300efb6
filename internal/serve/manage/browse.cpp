/*
 * Lets a client pick a working directory, either by listing subdirectories or through a desktop
 * dialog on the server's machine, and confines the result to the allowed roots. Both handlers pass
 * their path through resolveBrowseDir, which makes it absolute and follows symlinks before
 * comparing it with the roots, since a link inside a root may lead out of it. A start directory
 * that does not exist gives way to its nearest existing ancestor. Each request works on a config
 * snapshot from the runtime, or without a config if there is no runtime.
 */
#include "internal/serve/manage/browse.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "internal/serve/manage/request_input.hpp"
#include "internal/util/dirents.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/process.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/symlinks.hpp"

namespace quarn::serve::manage {

using httpserver::Request;
using httpserver::ResponseWriter;
using runtime::writeJSON;
using runtime::writeJSONError;

namespace {

constexpr auto kPickerTimeout = std::chrono::seconds(300);
constexpr std::string_view kPickerTitle = "Select working directory";

// stat follows links, so a link to a directory counts, and any failure counts as not a directory.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A variable that is set but empty counts as unset.
bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The subdirectories' names, sorted: the entry's own type, lstat only where the file system
// does not give one, so a link to a directory is never listed.
Result<std::vector<std::string>> ListSubdirectories(const std::string& dir) {
  // O_DIRECTORY makes the open fail on a plain file, so such a path comes back as an error and not
  // as an empty listing.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", dir, errno));
  std::vector<DirEntryName> entries;
  // The status is only returned after fd is closed, so a failed read does not leak the descriptor.
  Status read = ReadDirEntries(fd, entries);
  std::vector<std::string> names;
  if (read) {
    for (auto& e : entries) {
      // Leaves out hidden directories, and with them any . and .. entries.
      if (e.name.starts_with('.')) continue;
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
          type = DT_DIR;
        }
      }
      if (type == DT_DIR) names.push_back(std::move(e.name));
    }
  }
  ::close(fd);
  if (!read) return Fail(read.error());
  std::sort(names.begin(), names.end());
  return names;
}

// Written by hand: a listing of a big folder is one long list of small objects.
std::string BrowseAnswer(const browseDir& dir, const std::vector<std::string>& names) {
  std::string out =
      "{\"path\":" + QuoteJSON(dir.path) + ",\"parent\":" + QuoteJSON(dir.parent) + ",\"entries\":";
  // A folder without subdirectories gives null and not [], so a client must accept both.
  if (names.empty()) {
    out += "null";
  } else {
    // An estimate to avoid regrowth. Each entry repeats the directory's path; its fixed text,
    // quotes, slash and comma take 36 of the 64 bytes, which leaves 28 for the name, written
    // twice. Names averaging up to about 14 bytes therefore fit if nothing needs escaping.
    out.reserve(out.size() + names.size() * (dir.path.size() + 64));
    // The root already ends in a slash; without this case its child etc would come out as //etc.
    const std::string prefix = dir.path == "/" ? "/" : dir.path + "/";
    out += '[';
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out += ',';
      out += "{\"name\":";
      out += QuoteJSON(names[i]);
      out += ",\"path\":";
      out += QuoteJSON(prefix + names[i]);
      out += ",\"isDir\":true}";
    }
    out += ']';
  }
  out += ",\"selectable\":true}\n";
  return out;
}

std::string WithTrailingSlash(const std::string& start) {
  return start.ends_with('/') ? start : start + "/";
}

}  // namespace

std::string browseDefaultDir(const config::Config* cfg) {
  if (cfg) return cfg->API.GetWorkDir();
  auto cwd = Abs(".");
  return cwd ? *cwd : ".";
}

// Climbs one level at a time until a path resolves to a directory: if /srv exists but /srv/a does
// not, /srv/a/b gives /srv. An empty result means that not even the top could be used.
std::string nearestExistingBrowseDir(std::string_view path) {
  auto abs = Abs(path);
  if (!abs) return "";
  std::string candidate = CleanPath(*abs);
  while (true) {
    if (auto resolved = EvalSymlinks(candidate); resolved && IsDirectory(*resolved)) {
      return CleanPath(*resolved);
    }
    std::string parent = Dir(candidate);
    // The parent of / is / again, so an unchanged parent marks the top and ends the loop.
    if (parent == candidate) return "";
    candidate = parent;
  }
}

std::vector<std::string> browseFilesystemRoots() { return {"/"}; }

Result<std::vector<std::string>> browseAllowedRoots(const config::Config* cfg) {
  std::vector<std::string> entries;
  // Without a config, the current directory is the only root.
  if (!cfg) {
    auto cwd = Abs(".");
    if (!cwd) return Fail(Errorf("resolve working directory: %w", cwd.error()));
    return std::vector<std::string>{CleanPath(*cwd)};
  }
  // A list set on API wins even when it is empty, which ends in the "disabled" error below. An
  // empty Security list instead falls through to the whole file system.
  if (cfg->API.allowedWorkDirs) {
    entries = *cfg->API.allowedWorkDirs;
  } else if (cfg->Security.AllowedWorkDirs && !cfg->Security.AllowedWorkDirs->empty()) {
    entries = *cfg->Security.AllowedWorkDirs;
  } else {
    entries = browseFilesystemRoots();
  }
  std::vector<std::string> roots;
  for (const auto& entry : entries) {
    if (entry.empty()) continue;
    auto abs = Abs(entry);
    if (!abs) return Fail(Errorf("invalid browse root %q: %w", entry, abs.error()));
    std::string clean = CleanPath(*abs);
    auto resolved = EvalSymlinks(clean);
    // Requested paths are compared in resolved form, so roots must be resolved too. One that
    // cannot be, such as a directory not created yet, is kept in its cleaned form and does not
    // fail the whole list.
    roots.push_back(resolved ? CleanPath(*resolved) : clean);
  }
  // Empty entries were skipped above, so a list of nothing but empty strings also ends here.
  if (roots.empty()) return Fail("directory browsing is disabled");
  return roots;
}

// Works on relative paths because a text prefix would mislead: from root /srv/a, the path /srv/ab
// gives ../ab and is refused, while /srv/a/b gives b and passes, as does the root itself.
bool pathWithinAnyRoot(std::string_view path, const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    auto rel = Rel(root, path);
    // Testing for a leading ".." alone would also refuse a child with a name like ..data.
    if (rel && *rel != ".." && !rel->starts_with("../")) return true;
  }
  return false;
}

Result<browseDir> resolveBrowseDir(const config::Config* cfg, std::string_view requested) {
  auto abs = Abs(requested);
  if (!abs) return Fail(Errorf("invalid path: %w", abs.error()));
  auto resolved = EvalSymlinks(CleanPath(*abs));
  if (!resolved) return Fail(Errorf("invalid path: %w", resolved.error()));
  browseDir out;
  out.path = CleanPath(*resolved);
  auto roots = QUARN_TRY(browseAllowedRoots(cfg));
  if (!pathWithinAnyRoot(out.path, roots)) {
    return Fail(Sprintf("directory %q is not in allowed browse roots", requested));
  }
  out.parent = Dir(out.path);
  // A parent equal to the path tells the client that it cannot go further up. With the single root
  // /srv/a, /srv/a/b gets the parent /srv/a, and /srv/a gets itself.
  if (out.parent == out.path || !pathWithinAnyRoot(out.parent, roots)) out.parent = out.path;
  return out;
}

httpserver::Handler handleBrowse(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    if (r.method != "GET") return w.WriteHeader(405);
    auto cfg = ctx->rt ? ctx->rt->configSnapshot() : nullptr;
    std::string path = firstQueryValue(r.query, "path");
    // Only the default is swapped for an existing ancestor. A path the client named is used as
    // given, and if it cannot be resolved the answer is 403. The ancestor still has to pass the
    // root check.
    if (path.empty()) {
      path = browseDefaultDir(cfg.get());
      if (std::string nearest = nearestExistingBrowseDir(path); !nearest.empty()) path = nearest;
    }
    auto dir = resolveBrowseDir(cfg.get(), path);
    if (!dir) return writeJSONError(w, 403, dir.error().message());
    auto names = ListSubdirectories(dir->path);
    if (!names) return writeJSONError(w, 400, names.error().message());
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(BrowseAnswer(*dir, *names));
  };
}

httpserver::Handler handleSelectDirectory(std::shared_ptr<const handlerContext> ctx) {
  return [ctx](ResponseWriter& w, const Request& r) {
    if (r.method != "POST") return w.WriteHeader(405);
    auto body = decodeBodyObject(r.body, true);
    // Stays unset when the body or the member cannot be read, which gives 400. A member without a
    // value becomes an empty string and selects the default directory.
    std::optional<std::string> default_path;
    if (body) {
      auto member = stringMember(*body, "defaultPath");
      if (member) default_path = member->value_or("");
    }
    if (!default_path) return writeJSONError(w, 400, "invalid JSON body");
    // The same snapshot serves the default directory and the root check after the dialog, which
    // may be minutes apart.
    auto cfg = ctx->rt ? ctx->rt->configSnapshot() : nullptr;
    std::string start = !default_path->empty() ? *default_path : browseDefaultDir(cfg.get());
    start = nearestExistingBrowseDir(start);

    auto [picker_ctx, cancel] = Context::WithTimeout(r.ctx, kPickerTimeout);
    // Calls cancel on each way out of the handler, including the early error returns.
    struct cancelAtEnd {
      CancelFunc cancel;
      ~cancelAtEnd() { cancel(); }
    } release{cancel};
    Result<std::string> chosen = ctx->rt && ctx->rt->nativeDirectoryPicker
                                     ? ctx->rt->nativeDirectoryPicker(picker_ctx, start)
                                     : openNativeDirectoryPicker(picker_ctx, start);
    if (!chosen) {
      const Error& err = chosen.error();
      if (IsError(err, kNativePickerUnavailable)) return writeJSONError(w, 501, err.message());
      if (IsError(err, kCanceled) || IsError(err, kDeadlineExceeded)) {
        return writeJSONError(w, 408, "native directory picker timed out or was canceled");
      }
      return writeJSONError(w, 500, err.message());
    }
    // An empty choice stands for a dismissed dialog and is a normal answer with status 200.
    if (TrimSpace(*chosen).empty()) {
      return writeJSON(w, 200, {{"canceled", true}, {"path", ""}});
    }
    // The dialog is not limited to the allowed roots, so its choice needs the same check as a path
    // sent by the client.
    auto dir = resolveBrowseDir(cfg.get(), *chosen);
    if (!dir) return writeJSONError(w, 403, dir.error().message());
    writeJSON(w, 200, {{"canceled", false}, {"path", dir->path}});
  };
}

Result<std::string> runDirectoryPicker(const Context& ctx, const std::string& program,
                                       const std::vector<std::string>& args) {
  ProcessOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto ran = RunProcess(ctx, options);
  if (!ran) {
    // The context's own error takes precedence, so that handleSelectDirectory recognises a
    // cancellation or time-out and answers 408.
    if (auto done = ctx.Err()) return Fail(*done);
    return Fail(Errorf("native directory picker: %w", ran.error()));
  }
  if (ran->canceled || ran->timed_out) {
    if (auto done = ctx.Err()) return Fail(*done);
    return Fail(Error(kDeadlineExceeded));
  }
  if (ran->signaled || ran->exit_code != 0) {
    // A failed exit with nothing on either stream is read as the user dismissing the dialog and
    // gives an empty path; any text makes it an error.
    if (TrimSpace(ran->stdout_data).empty() && TrimSpace(ran->stderr_data).empty()) return "";
    std::string why = ran->signaled ? Sprintf("signal: %d", ran->signal)
                                    : Sprintf("exit status %d", ran->exit_code);
    return Fail(Sprintf("native directory picker: %s", why));
  }
  // Only line ends are stripped, because spaces may belong to the name: a directory called "my dir
  // " keeps its last space.
  std::string out = std::move(ran->stdout_data);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

Result<std::string> openNativeDirectoryPicker(const Context& ctx, const std::string& start_dir) {
  const std::string start = CleanPath(start_dir);
  // Tested before the search for a program, since these dialogs cannot open without a display even
  // when they are installed.
  if (!EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY")) return Fail(kNativePickerUnavailable);
  const char* path_env = std::getenv("PATH");
  const std::string search = path_env ? path_env : "";
  const std::string title = "--title=" + std::string(kPickerTitle);
  // The trailing slash makes zenity open inside the folder; without it the last component would be
  // taken as a name to select in the parent.
  const std::string filename = "--filename=" + WithTrailingSlash(start);
  struct candidate {
    const char* name;
    std::vector<std::string> args;
  } candidates[] = {
      {"zenity", {"--file-selection", "--directory", title, filename}},
      {"kdialog", {"--getexistingdirectory", start, "--title", std::string(kPickerTitle)}},
      {"yad", {"--file-selection", "--directory", title, filename}},
  };
  // The array order is the order of preference. The first program found is the only one run, and
  // if it fails its error is returned without trying the next.
  for (const auto& c : candidates) {
    auto found = LookPath(c.name, search);
    if (!found) continue;
    return runDirectoryPicker(ctx, *found, c.args);
  }
  return Fail(kNativePickerUnavailable);
}

}  // namespace quarn::serve::manage
