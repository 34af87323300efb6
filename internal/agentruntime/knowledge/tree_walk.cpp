/*
 * Walks a directory tree depth first, opening each directory below the root relative to its
 * parent's descriptor. walkKnowledgeTree shows the root to the visitor, then passes the open root
 * to a KnowledgeWalker, whose Directory and Entry call each other down the tree. Both work on the
 * shared `rel` and `path`, which grow by one name before an entry is handled and shrink back
 * afterwards. The first failure travels up as a Status, and the Directory calls close their
 * descriptors on the way.
 */
#include "internal/agentruntime/knowledge/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/util/dirents.hpp"
#include "internal/util/paths.hpp"

namespace quarn::agentruntime::knowledge {

namespace {

// Gives texts such as "open /a/b: no such file or directory", with the first letter of the
// system's reason lowered.
std::string KnowledgeWalkErrno(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ");
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return text + reason;
}

KnowledgeWalkType KnowledgeWalkTypeOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return KnowledgeWalkType::kDirectory;
  if (S_ISREG(mode)) return KnowledgeWalkType::kRegular;
  if (S_ISLNK(mode)) return KnowledgeWalkType::kSymlink;
  return KnowledgeWalkType::kOther;
}

struct KnowledgeWalker {
  const KnowledgeWalkVisitor& visitor;
  std::string rel;   // relative path of the directory being listed ("" for the root)
  std::string path;  // its full path

  // Lists the open directory `fd` (owned) and visits its entries.
  Status Directory(int fd) {
    std::vector<DirEntryName> entries;
    Status listed = ReadDirEntries(fd, entries);
    if (!listed) {
      ::close(fd);
      return Fail(
          Error::WithCause("read " + path + ": " + listed.error().message(), listed.error()));
    }
    // Directory listings come in no fixed order; sorting by name makes the walk repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const DirEntryName& a, const DirEntryName& b) { return a.name < b.name; });
    const std::size_t rel_size = rel.size();
    const std::size_t path_size = path.size();
    Status status = Ok();
    for (const DirEntryName& entry : entries) {
      if (!rel.empty()) rel.push_back('/');
      rel.append(entry.name);
      // A root of "/" already ends in a slash, so its children become "/etc" and not "//etc".
      if (path.back() != '/') path.push_back('/');
      path.append(entry.name);
      status = Entry(fd, entry);
      rel.resize(rel_size);
      path.resize(path_size);
      // Leaves by break, not return, so that the descriptor is still closed below.
      if (!status) break;
    }
    ::close(fd);
    return status;
  }

  Status Entry(int dir_fd, const DirEntryName& entry) {
    KnowledgeWalkType type = KnowledgeWalkType::kOther;
    switch (entry.type) {
      case DT_DIR:
        type = KnowledgeWalkType::kDirectory;
        break;
      case DT_REG:
        type = KnowledgeWalkType::kRegular;
        break;
      case DT_LNK:
        type = KnowledgeWalkType::kSymlink;
        break;
      // Some file systems do not report a type, so the entry itself is asked, without following a
      // link.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return Fail(KnowledgeWalkErrno("lstat", path, errno));
        }
        type = KnowledgeWalkTypeOfMode(st.st_mode);
        break;
      }
      default:
        break;
    }
    // The views point into `rel` and `path`, which change after the visit; a visitor must copy
    // what it wants to keep.
    const KnowledgeWalkEntry visit{rel, entry.name, path, dir_fd, type, false};
    const KnowledgeWalkAction action = QUARN_TRY(visitor(visit));
    if (type != KnowledgeWalkType::kDirectory || action == KnowledgeWalkAction::kSkipDir) {
      return Ok();
    }
    // O_NOFOLLOW makes the open fail if the directory was replaced by a link since it was listed.
    // The parent stays open during the descent, so one descriptor is held per level.
    const int fd =
        ::openat(dir_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(KnowledgeWalkErrno("open", path, errno));
    return Directory(fd);
  }
};

}  // namespace

Status walkKnowledgeTree(const std::string& root, const KnowledgeWalkVisitor& visitor) {
  const std::string base = Base(root);
  const KnowledgeWalkEntry root_entry{".", base, root, -1, KnowledgeWalkType::kDirectory, true};
  const KnowledgeWalkAction action = QUARN_TRY(visitor(root_entry));
  if (action == KnowledgeWalkAction::kSkipDir) return Ok();
  // The root is opened without O_NOFOLLOW, unlike the directories below it, so it may itself be a
  // link to a directory.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(KnowledgeWalkErrno("open", root, errno));
  KnowledgeWalker walker{visitor, "", root};
  return walker.Directory(fd);
}

}  // namespace quarn::agentruntime::knowledge
