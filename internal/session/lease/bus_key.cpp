/*
 * Finds, creates and caches the key files of databases, and uses a key to sign and check bus
 * datagrams. Senders go through the loader that creates a missing file, receivers through the one
 * that only reads. Both ask a process-wide cache first and fill it only with keys whose file has
 * passed the checks. The datagram functions keep no state and take the key from their caller.
 */
#include "internal/session/lease/bus_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "internal/session/lease/identity.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/files.hpp"
#include "internal/util/id.hpp"
#include "internal/util/paths.hpp"

namespace quarn::session::lease {
namespace {

constexpr std::size_t kKeyHexLength = 64;

// Keys already read, by key-file path. Only sound files of this user enter it; key files are
// created once and never rewritten, so a cached key stays right.
struct KeyCache {
  std::mutex mu;
  std::map<std::string, std::string> keys;  // guarded by mu
};

KeyCache& Cache() {
  static auto* cache = new KeyCache();
  return *cache;
}

Error KeyError(const std::string& path, std::string_view what) {
  return Error("bus key " + path + ": " + std::string(what));
}

// Reads a key file without following a link, checking owner, mode and content.
Result<std::string> ReadKeyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  struct stat st {};
  // One byte more than a key needs, so an overlong file reads as 65 bytes and fails the length
  // check below. A trailing line feed is refused in the same way.
  std::string text(kKeyHexLength + 1, '\0');
  ssize_t n = -1;
  // The checks use the open descriptor, not the path, so they concern the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0) n = ::read(fd, text.data(), text.size());
  // Saved before close, which may overwrite errno.
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) return Fail(ErrnoError("read", path, read_errno));
  if (!S_ISREG(st.st_mode)) return Fail(KeyError(path, "not a regular file"));
  if (st.st_uid != ::geteuid()) return Fail(KeyError(path, "owned by another user"));
  // Any permission bit for group or others is refused: 0600 leaves 0 under the mask, 0644 leaves
  // 044.
  if ((st.st_mode & 077) != 0) return Fail(KeyError(path, "readable by others"));
  text.resize(static_cast<std::size_t>(n));
  if (text.size() != kKeyHexLength) return Fail(KeyError(path, "malformed key"));
  Result<std::string> key = HexDecode(text);
  if (!key) return Fail(KeyError(path, "malformed key"));
  return key;
}

// Writes a fresh key beside `path` and links it into place; EEXIST means another process won.
Status CreateKeyFile(const std::string& path) {
  Result<std::string> bytes = RandomBytes(32);
  if (!bytes) return Fail(KeyError(path, bytes.error().message()));
  const std::string hex = HexEncode(*bytes);
  // The key is completed under a name of its own in the same folder, so a reader never finds half
  // a key at the final path.
  const std::string tmp = path + ".tmp-" + GenerateID();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(ErrnoError("create", tmp, errno));
  // The umask can take bits from the mode given to open, so fchmod sets it exactly. The fsync
  // comes before the link, so that the name appears only once the content has been written out.
  const bool written = ::fchmod(fd, 0600) == 0 &&
                       ::write(fd, hex.data(), hex.size()) == static_cast<ssize_t>(hex.size()) &&
                       ::fsync(fd) == 0;
  const int write_errno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("write", tmp, write_errno));
  }
  // Unlike a rename, link fails when the name exists, so it cannot replace a key that another
  // process already uses.
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  // Losing the race counts as success: the caller reads the file again and gets the winner's key,
  // not the one made here.
  if (linked != 0 && link_errno != EEXIST) return Fail(ErrnoError("link", path, link_errno));
  return Ok();
}

std::optional<std::string> Cached(const std::string& path) {
  KeyCache& cache = Cache();
  std::lock_guard lock(cache.mu);
  auto it = cache.keys.find(path);
  if (it == cache.keys.end()) return std::nullopt;
  return it->second;
}

void Remember(const std::string& path, const std::string& key) {
  KeyCache& cache = Cache();
  std::lock_guard lock(cache.mu);
  cache.keys[path] = key;
}

}  // namespace

std::string busKeyPath(std::string_view db_path) { return std::string(db_path) + ".bus-key"; }

std::string busKeyDatabase(const RuntimeLeaseNotification& n) {
  if (n.Type == "database_rebuilt") return n.Path;
  if (!n.DatabaseIdentity.empty()) return n.DatabaseIdentity;
  return runtimeDatabaseIdentity("");
}

Result<std::string> LoadOrCreateBusKey(std::string_view db_path) {
  const std::string path = busKeyPath(db_path);
  if (auto key = Cached(path)) return *key;
  Result<std::string> key = ReadKeyFile(path);
  // Only a missing file is created. One with a wrong owner, mode or content is reported and left
  // as it is.
  if (!key && IsError(key.error(), kNotExist)) {
    QUARN_TRY(CreateKeyFile(path));
    key = ReadKeyFile(path);
  }
  if (!key) return Fail(key.error());
  Remember(path, *key);
  return key;
}

std::optional<std::string> LoadBusKey(std::string_view db_path) {
  // A relative path would name a file relative to this process's folder: never a peer's.
  if (!IsAbs(db_path)) return std::nullopt;
  const std::string path = busKeyPath(db_path);
  if (auto key = Cached(path)) return key;
  Result<std::string> key = ReadKeyFile(path);
  // A failure is not cached, so a key file that appears later is found by the next call.
  if (!key) return std::nullopt;
  Remember(path, *key);
  return *key;
}

std::string SealDatagram(std::string_view key, std::string_view json) {
  std::string out(json);
  out.push_back('\n');
  out += HexEncode(HmacSha256(key, json));
  return out;
}

std::optional<OpenedDatagram> SplitDatagram(std::string_view datagram) {
  if (datagram.size() < kDatagramTagBytes) return std::nullopt;
  // The tag has a fixed length, so the cut is counted from the end and line feeds within the JSON
  // do no harm. For 165 bytes the cut is 100: JSON in bytes 0 to 99, the line feed at 100, the 64
  // digits from 101.
  const std::size_t cut = datagram.size() - kDatagramTagBytes;
  if (datagram[cut] != '\n') return std::nullopt;
  // Both views point into the caller's buffer, which must outlive them.
  return OpenedDatagram{datagram.substr(0, cut), datagram.substr(cut + 1)};
}

bool VerifyDatagramTag(std::string_view key, std::string_view json, std::string_view tag_hex) {
  return ConstantTimeEquals(HexEncode(HmacSha256(key, json)), tag_hex);
}

}  // namespace quarn::session::lease
