/*
 * Installs a skill from a market into a target directory so that a failure on the way leaves the
 * previous state in place. Install asks the client for the detail, decides from the metadata file
 * of any existing directory whether it may go on, and then downloads into a staging directory
 * inside the target. There the archive is checked, unpacked, compared with the market's checksums
 * and given its own metadata file. The last step moves the finished tree into place by rename and
 * keeps the replaced one as a backup. Staging has to stay on the same file system as the target,
 * because these renames cannot cross from one to another.
 */
#include "internal/skillhub/installer.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::skillhub {
namespace {

constexpr size_t kCopyChunk = 64 << 10;

// Puts the general archive error in front of the detail and also attaches it as the cause, so the
// kind of failure survives next to the readable text.
Error ArchiveError(std::string_view detail) {
  return Error::WithCause(Sprintf("%s: %s", ErrInvalidSkillArchive.text, detail),
                          Error(ErrInvalidSkillArchive));
}

Error LinkError(std::string_view path) {
  return Errorf("refusing to write through a symbolic link %q", path);
}

// Closes a descriptor on every path.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take less than it was given. If 4096 of 65536 bytes go out, the loop moves on by 4096
// and tries again with 61440. An interrupted call is repeated and not reported.
Status WriteAll(int fd, const char* data, size_t size, std::string_view path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    data += n;
    size -= size_t(n);
  }
  return Ok();
}

// Removes the staging directory and everything below it when the install returns.
struct StagingDir {
  std::string path;
  ~StagingDir() {
    // An empty path means that no directory was created yet, so there is nothing to remove.
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// Takes the last path element of the slug, or of the requested id when there is no slug, so
// "team/tool" and "team\tool" both install as "tool". The result becomes a directory name under
// the target, which is why empty, "." and ".." are refused: they would point at the target itself
// or above it.
Result<std::string> installName(std::string_view id, const SkillDetail& detail) {
  std::string name = detail.Slug.empty() ? std::string(id) : detail.Slug;
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  std::string last = name.empty() ? "" : Base(name);
  if (last.empty() || last == "." || last == ".." || last != Base(last) ||
      last.find('/') != std::string::npos) {
    return Fail(Errorf("invalid skill name %q", last));
  }
  return last;
}

bool isWindowsDrivePath(std::string_view name) {
  return name.size() >= 2 &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
         name[1] == ':';
}

// Reads up to one byte more than the limit allows, which separates a body of exactly the limit
// from a longer one. With a limit of 10, a body of 10 bytes leaves room to ask for 1 more; the end
// of the stream answers 0 and the copy succeeds. An eleventh byte makes copied 11 and fails it.
// The file must not exist beforehand, because O_EXCL refuses to reuse one.
Status copyLimited(const std::string& path, HttpStream& stream, std::int64_t limit) {
  FdCloser file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (file.fd < 0) return Fail(ErrnoError("open", path, errno));
  std::vector<char> buffer(kCopyChunk);
  std::int64_t copied = 0;
  while (copied <= limit) {
    size_t want = size_t(std::min<std::int64_t>(std::int64_t(buffer.size()), limit + 1 - copied));
    auto n = stream.Read(std::span<char>(buffer.data(), want));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    QUARN_TRY(WriteAll(file.fd, buffer.data(), *n, path));
    copied += std::int64_t(*n);
  }
  if (copied > limit) return Fail(Errorf("download exceeds %d byte limit", limit));
  return Ok();
}

std::string ZipErrorText(zip_error_t* error) { return zip_error_strerror(error); }

// Discarding closes the archive without writing anything back, which suits one opened just for
// reading.
struct ZipCloser {
  zip_t* archive = nullptr;
  ~ZipCloser() {
    if (archive != nullptr) zip_discard(archive);
  }
};

struct ZipFileCloser {
  zip_file_t* file = nullptr;
  ~ZipFileCloser() {
    if (file != nullptr) zip_fclose(file);
  }
};

// The upper 16 bits hold the Unix mode. For 0xA1FF0000 the shift gives 0xA1FF, octal 120777, and
// its type bits are those of a symbolic link. An entry whose attributes cannot be read counts as
// no link; extraction creates regular files and directories, so it would still not become one.
bool EntryIsLink(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  // Only Unix-made entries carry a file type in the upper half of the attributes.
  if (opsys != ZIP_OPSYS_UNIX) return false;
  return ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

Status extractZip(const std::string& archive_path, const std::string& destination) {
  int code = 0;
  ZipCloser archive{zip_open(archive_path.c_str(), ZIP_RDONLY, &code)};
  if (archive.archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text has to be copied before zip_error_fini, which may free the string it comes from.
    std::string text = ZipErrorText(&error);
    zip_error_fini(&error);
    return Fail(ArchiveError(text));
  }
  zip_int64_t count = zip_get_num_entries(archive.archive, 0);
  if (count <= 0 || count > kMaxArchiveEntries) return Fail(ArchiveError("unsupported file count"));

  // First pass: judge the whole archive before a byte is written.
  std::int64_t declared_total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive.archive, zip_uint64_t(i), 0);
    // A missing name becomes an empty one, which archivePathSafe refuses. The second pass relies
    // on this when it builds a string from the name without a null check.
    std::string name = raw ? raw : "";
    if (!archivePathSafe(name)) return Fail(ArchiveError(Sprintf("unsafe path %q", name)));
    if (EntryIsLink(archive.archive, zip_uint64_t(i))) {
      return Fail(ArchiveError("symbolic links are not allowed"));
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.archive, zip_uint64_t(i), 0, &st) != 0) {
      return Fail(ArchiveError(ZipErrorText(zip_get_error(archive.archive))));
    }
    // An entry that does not state its size counts as zero here and is left to the counting in the
    // second pass.
    std::int64_t size = (st.valid & ZIP_STAT_SIZE) ? std::int64_t(st.size) : 0;
    if (size > kMaxEntryBytes) {
      return Fail(ArchiveError(Sprintf("file %q exceeds size limit", name)));
    }
    declared_total += size;
    if (declared_total > kMaxUnpackedBytes) {
      return Fail(ArchiveError("unpacked archive exceeds size limit"));
    }
  }

  QUARN_TRY(EnsureDir(destination, 0755));
  // Second pass. Sizes may lie: every entry and the whole archive are also counted as written.
  std::vector<char> buffer(kCopyChunk);
  std::int64_t written_total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    std::string name = zip_get_name(archive.archive, zip_uint64_t(i), 0);
    std::string target = JoinPath(destination, name);
    if (name.ends_with('/')) {
      QUARN_TRY(EnsureDir(target, 0755));
      continue;
    }
    // Archives may list "docs/a.md" without an entry for "docs/", so the parent is created for
    // each file.
    QUARN_TRY(EnsureDir(Dir(target), 0755));
    ZipFileCloser entry{zip_fopen_index(archive.archive, zip_uint64_t(i), 0)};
    if (entry.file == nullptr) {
      return Fail(ArchiveError(ZipErrorText(zip_get_error(archive.archive))));
    }
    // O_EXCL makes a second entry with the same name fail the install where it would otherwise
    // overwrite the first.
    FdCloser out{
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644)};
    if (out.fd < 0) return Fail(ErrnoError("open", target, errno));
    std::int64_t written = 0;
    // Works like copyLimited, with one byte of room beyond the limit to notice an entry that is
    // too long. The chunk that crosses either limit is counted but not written.
    while (written <= kMaxEntryBytes) {
      zip_uint64_t want = zip_uint64_t(
          std::min<std::int64_t>(std::int64_t(buffer.size()), kMaxEntryBytes + 1 - written));
      zip_int64_t n = zip_fread(entry.file, buffer.data(), want);
      if (n < 0) return Fail(ArchiveError(ZipErrorText(zip_file_get_error(entry.file))));
      if (n == 0) break;
      written += n;
      written_total += n;
      if (written > kMaxEntryBytes) break;
      if (written_total > kMaxUnpackedBytes) {
        return Fail(ArchiveError("unpacked archive exceeds size limit"));
      }
      QUARN_TRY(WriteAll(out.fd, buffer.data(), size_t(n), target));
    }
    if (written > kMaxEntryBytes) {
      return Fail(ArchiveError(Sprintf("file %q exceeds size limit", name)));
    }
    // Closed by hand because close can report a write error that the destructor would swallow. The
    // descriptor is given up first so that it is not closed twice.
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) return Fail(ErrnoError("close", target, errno));
  }
  return Ok();
}

// Accepts SKILL.md at the top, or inside a single wrapping directory: "tool/SKILL.md" alone gives
// "tool" as the root. A second entry beside "tool" makes the root ambiguous, and the archive is
// refused. The link check is separate because is_directory follows links.
Result<std::string> skillRoot(const std::string& dir) {
  if (hasSkillFile(dir)) return dir;
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Fail(ErrnoError("open", dir, ec.value()));
  if (entries.size() == 1 && entries[0].is_directory(ec) && !entries[0].is_symlink(ec) &&
      hasSkillFile(entries[0].path().string())) {
    return entries[0].path().string();
  }
  return Fail(ArchiveError("SKILL.md is missing from archive root"));
}

Result<std::string> FileSha256Hex(const std::string& path) {
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.fd < 0) return Fail(ErrnoError("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(kCopyChunk);
  while (true) {
    ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buffer.data(), size_t(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, then the low one: the byte 0xAF becomes "af". VerifyChecksums depends on
    // these lowercase digits.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// Each listed file that the archive holds must match the market's checksum. Unsafe or
// missing paths are skipped: the list only vouches for what it names.
Status VerifyChecksums(const std::string& root, const std::vector<SkillFile>& files) {
  for (const auto& file : files) {
    if (file.SHA256.empty() || !archivePathSafe(file.Path)) continue;
    std::string path = JoinPath(root, file.Path);
    struct stat st;
    // lstat does not follow links, so a link or a directory under a listed path is skipped like a
    // missing file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto hex = QUARN_TRY(FileSha256Hex(path));
    // The market's value may have blanks around it or uppercase digits; " AB12" is compared as
    // "ab12".
    if (ToLowerASCII(TrimSpace(file.SHA256)) != hex) {
      return Fail(ArchiveError(Sprintf("file %q does not match the market's checksum", file.Path)));
    }
  }
  return Ok();
}

// Writes the record that later makes the directory recognisable as managed. O_TRUNC replaces a
// file of the same name that came with the archive, so an archive cannot bring its own record.
Status writeMetadata(const std::string& dir, const InstallMetadata& metadata) {
  ordered_json j = metadata;
  JSONWriteOptions options = kIndentedJSON;
  options.trailing_newline = true;
  std::string text = WriteJSON(j, options);
  std::string path = JoinPath(dir, kMetadataFileName);
  FdCloser file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644)};
  if (file.fd < 0) return Fail(ErrnoError("open", path, errno));
  QUARN_TRY(WriteAll(file.fd, text.data(), text.size(), path));
  int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return Fail(ErrnoError("close", path, errno));
  return Ok();
}

// Keeps the first 19 characters and drops dashes and colons, then adds the nanoseconds:
// 2024-01-02T03:04:05 with 5 ns gives 20240102T030405.000000005. The padding to nine digits keeps
// names of the same skill in time order when sorted as text.
std::string BackupStamp() {
  Time now = Time::Now().UTC();
  std::string text = FormatRFC3339(now);  // "2006-01-02T15:04:05Z"
  std::string digits;
  for (char c : text.substr(0, 19)) {
    if (c != '-' && c != ':') digits += c;
  }
  return digits + Sprintf(".%09d", now.Nanosecond());
}

bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Puts `prepared` at `destination`. An existing destination is swapped out in one step
// (so no moment exists without a skill directory) and then moved to ".backup".
Status replaceDirectory(const std::string& destination, const std::string& prepared) {
  std::string parent = Dir(destination);
  QUARN_TRY(EnsureDir(parent, 0755));
  struct stat st;
  if (::lstat(destination.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(ErrnoError("lstat", destination, errno));
    if (::rename(prepared.c_str(), destination.c_str()) != 0) {
      return Fail(ErrnoError("rename", prepared, errno));
    }
    return Ok();
  }
  std::string backup_dir = JoinPath(parent, kBackupDirName);
  // Following a link here would move the old skill to wherever the link points.
  if (IsLink(backup_dir)) return Fail(LinkError(backup_dir));
  QUARN_TRY(EnsureDir(backup_dir, 0755));
  std::string backup = JoinPath(backup_dir, Base(destination) + "-" + BackupStamp());

  if (::renameat2(AT_FDCWD, prepared.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) ==
      0) {
    // `prepared` now holds the previous directory.
    if (::rename(prepared.c_str(), backup.c_str()) != 0) {
      // Saved before the swap back, which may overwrite errno; the message should name the first
      // failure.
      int err = errno;
      ::renameat2(AT_FDCWD, prepared.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE);
      return Fail(ErrnoError("rename", destination, err));
    }
    return Ok();
  }
  // These three codes mean that the kernel or file system lacks the exchange. Any other one is a
  // real failure and must not lead into the fallback.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return Fail(ErrnoError("rename", prepared, errno));
  }
  // A file system without the exchange: two renames, undoing the first when the second fails.
  if (::rename(destination.c_str(), backup.c_str()) != 0) {
    return Fail(ErrnoError("rename", destination, errno));
  }
  if (::rename(prepared.c_str(), destination.c_str()) != 0) {
    int err = errno;
    ::rename(backup.c_str(), destination.c_str());
    return Fail(ErrnoError("rename", prepared, err));
  }
  return Ok();
}

// Stops at the first field that fails, with the earlier ones already set, so the caller must drop
// the result on error. The keys have to match those written by to_json for InstallMetadata, or an
// installed skill would no longer be recognised.
Status ReadOverMetadata(const ordered_json& object, InstallMetadata& out) {
  QUARN_TRY(ReadField(object, "market", out.Market));
  QUARN_TRY(ReadField(object, "id", out.ID));
  QUARN_TRY(ReadField(object, "slug", out.Slug));
  QUARN_TRY(ReadField(object, "version", out.Version));
  QUARN_TRY(ReadField(object, "installedAt", out.InstalledAt));
  QUARN_TRY(ReadField(object, "sourceURL", out.SourceURL));
  return Ok();
}

}  // namespace

void to_json(ordered_json& j, const InstallResult& v) {
  j = ordered_json::object();
  j["name"] = v.Name;
  j["market"] = v.Market;
  j["version"] = v.Version;
  j["scope"] = v.Scope;
  j["dir"] = v.Dir;
  j["installed"] = v.Installed;
  SetUnlessEmpty(j, "alreadyInstalled", v.AlreadyInstalled);
  if (!v.Warnings.empty()) j["warnings"] = v.Warnings;
}

void to_json(ordered_json& j, const InstallMetadata& v) {
  j = ordered_json::object();
  j["market"] = v.Market;
  j["id"] = v.ID;
  j["slug"] = v.Slug;
  j["version"] = v.Version;
  // Written in UTC with fractions of a second, whatever zone the value carries.
  j["installedAt"] = FormatRFC3339Nano(v.InstalledAt.UTC());
  j["sourceURL"] = v.SourceURL;
}

// Judges an archive name by its text alone, without touching the disk. Backslashes, a leading
// slash and drive prefixes such as "C:" are refused outright. Climbing is judged on the cleaned
// path, so "../x" fails while a file called "..notes" passes, since it is neither ".." nor starts
// with "../".
bool archivePathSafe(std::string_view name) {
  if (name.empty() || name.find('\\') != std::string_view::npos || name.starts_with('/') ||
      isWindowsDrivePath(name)) {
    return false;
  }
  std::string clean = CleanPath(name);
  return clean != "." && clean != ".." && !clean.starts_with("../");
}

bool hasSkillFile(std::string_view dir) {
  struct stat st;
  return ::lstat(JoinPath(dir, "SKILL.md").c_str(), &st) == 0 ||
         ::lstat(JoinPath(dir, "skill.md").c_str(), &st) == 0;
}

Result<InstallMetadata> readMetadata(std::string_view skill_dir) {
  auto text = QUARN_TRY(ReadFile(JoinPath(skill_dir, kMetadataFileName)));
  auto document = QUARN_TRY(ParseJSON(text));
  InstallMetadata metadata;
  // A document that is just null is read as empty metadata and so ends as ErrInvalidMetadata
  // below, while any other non-object is a decode error. Install treats the two differently: the
  // first can mean an unmanaged directory, the second may be passed on as it is.
  if (!document.is_object()) {
    if (!document.is_null())
      return Fail(Errorf("decode metadata: expected an object, got %s", JSONTypeName(document)));
  } else {
    QUARN_TRY(ReadOverMetadata(document, metadata));
  }
  if (metadata.Market.empty() || TrimSpace(metadata.ID).empty()) {
    return Fail(Error(ErrInvalidMetadata));
  }
  return metadata;
}

// Settles everything that can be decided locally before the download starts: a link at the
// destination, a skill from another source, a version already present or a missing overwrite flag
// all return while the disk is still untouched. From there the work happens in staging, and the
// skill directory changes only in replaceDirectory at the end. On each return StagingDir removes
// what is left there.
Result<InstallResult> Install(const Context& ctx, const MarketClient* client,
                              const InstallRequest& request) {
  if (client == nullptr) return Fail("missing marketplace client");
  std::string client_market = client->Market().ID;
  std::string market = request.Market.empty() ? client_market : request.Market;
  if (market != client_market) {
    return Fail(
        Errorf("client market %q does not match requested market %q", client_market, market));
  }
  if (request.ID.empty() || request.TargetDir.empty()) {
    return Fail("skill id and target directory are required");
  }
  SkillID id{market, request.ID};
  auto detail = QUARN_TRY(client->Detail(ctx, id));
  auto name = QUARN_TRY(installName(request.ID, detail));
  std::string skill_dir = JoinPath(request.TargetDir, name);
  // An empty request takes the version from the detail. This resolved value is used for the
  // comparison, the download and the stored record alike.
  std::string version = request.Version.empty() ? detail.Version : request.Version;

  InstallResult result;
  result.Name = name;
  result.Market = market;
  result.Version = version;
  result.Scope = request.Scope;
  result.Dir = skill_dir;
  result.Installed = true;
  // A suspicious skill is still installed; the result just carries the warning.
  if (detail.Suspicious) result.Warnings.emplace_back(kSuspiciousSkillWarning);

  struct stat st;
  bool exists = ::lstat(skill_dir.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Fail(ErrnoError("lstat", skill_dir, errno));
  if (exists && S_ISLNK(st.st_mode)) return Fail(LinkError(skill_dir));
  auto metadata = readMetadata(skill_dir);
  if (metadata) {
    // The id is compared as written. A skill stored under "tool" therefore refuses a request for
    // "@bob/tool", even when both would land in the same directory.
    if (metadata->Market != market || metadata->ID != request.ID) {
      return Fail(Errorf("skill %q is managed by %s/%s, not %s/%s", name, metadata->Market,
                         metadata->ID, market, request.ID));
    }
    // Comes before the overwrite check, so asking for the installed version again succeeds without
    // a download, with or without overwrite.
    if (metadata->Version == version) {
      result.AlreadyInstalled = true;
      return result;
    }
    if (!request.Overwrite) {
      return Fail(Errorf("skill %q is already installed; set overwrite to update", name));
    }
  } else if (IsError(metadata.error(), kNotExist) ||
             IsError(metadata.error(), ErrInvalidMetadata)) {
    // A directory without a usable record was not put there by this code and is left alone, even
    // when overwrite is set. If there is no directory, this is a fresh install and goes on.
    if (exists) return Fail(Error(ErrUnmanagedSkillDirectory));
  } else {
    return Fail(metadata.error());
  }

  QUARN_TRY(EnsureDir(request.TargetDir, 0755));
  auto archive = QUARN_TRY(client->Download(ctx, id, version));

  StagingDir staging;
  std::string pattern = JoinPath(request.TargetDir, std::string(kStagingPrefix) + "XXXXXX");
  // mkdtemp fills in the X characters in place, so it needs a writable copy that ends in a zero
  // byte.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return Fail(ErrnoError("mkdtemp", pattern, errno));
  // Set only once the directory exists, which is what arms the cleanup.
  staging.path = buffer.data();
  ::chmod(staging.path.c_str(), 0755);

  std::string zip_path = JoinPath(staging.path, "skill.zip");
  QUARN_TRY(copyLimited(zip_path, *archive.body, kMaxDownloadBytes));
  // The stream is finished with, while archive.meta is still needed for the record below.
  archive.body.reset();
  std::string extract = JoinPath(staging.path, "extract");
  QUARN_TRY(extractZip(zip_path, extract));
  auto root = QUARN_TRY(skillRoot(extract));

  if (client->Market().Capabilities.FileList) {
    // A failed list leaves nothing to check against; the archive is then taken as it is.
    if (auto files = client->Files(ctx, id, version)) {
      // Runs on the unpacked tree before the record is written and before anything moves into
      // place, so a mismatch leaves the installed skill as it was.
      QUARN_TRY(VerifyChecksums(root, *files));
    }
  }

  // The root may be "extract" itself or a directory inside it. Moving it to one fixed name leaves
  // any wrapping directory behind.
  std::string install = JoinPath(staging.path, "install");
  if (::rename(root.c_str(), install.c_str()) != 0) {
    return Fail(ErrnoError("rename", root, errno));
  }
  InstallMetadata written{.Market = market,
                          .ID = request.ID,
                          .Slug = detail.Slug,
                          .Version = version,
                          .InstalledAt = Time::Now().UTC(),
                          .SourceURL = archive.meta.SourceURL};
  QUARN_TRY(writeMetadata(install, written));
  // After this the staging directory holds neither the new tree nor the replaced one, so its
  // removal cannot take either away.
  QUARN_TRY(replaceDirectory(skill_dir, install));
  return result;
}

}  // namespace quarn::skillhub
