/*
 * Stores attachment content as files below a session directory, with one database row for each,
 * and reads it back only after checking it. acceptArtifact copies a source into a temporary file
 * while hashing it, renames that into place and then inserts the row; Open goes the other way,
 * from row to file, and compares size and SHA-256 before handing the file out. CleanupExpired
 * deletes files past their expiry and marks their rows, and acceptArtifact runs it first. The file
 * and database steps are not one transaction, so their order is what keeps rows and files in
 * agreement.
 */
#include "internal/agentruntime/session/attachment_service.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/agentruntime/session/maintenance.hpp"
#include "internal/dao/attachment_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/files.hpp"
#include "internal/util/id.hpp"
#include "internal/util/mime_sniff.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::agentruntime::session {
namespace {

class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Never more than what is left, so the end shows as a count of 0: five bytes read three at a
    // time give 3, 2, 0.
    const std::size_t take = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Owns its descriptor. Close may be called repeatedly, which acceptArtifact relies on: it closes
// the reader explicitly and the destructor then closes again.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override { Close(); }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (fd_ < 0) return Fail("read: file already closed");
    for (;;) {
      // A short count is passed on as it is and 0 means end of file; only an interrupted read is
      // repeated.
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", "", errno));
    }
  }
  void Close() override {
    // The member becomes -1 as the descriptor is closed, so a later call cannot close a number
    // that has since been reused.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// write may take fewer bytes than offered. If 4 of 10 are taken, the pointer moves on by 4 and the
// loop offers the remaining 6.
Status WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", "", errno));
    }
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return Ok();
}

std::string FormatStoredTime(const Time& t) { return FormatRFC3339Nano(t.UTC()); }

// Text that does not parse, an empty one included, becomes a default Time instead of an error.
Time ParseStoredTime(std::string_view text) {
  auto parsed = ParseRFC3339(text);
  return parsed ? *parsed : Time();
}

// The values are matched to the fields by position, so their order must follow the declaration of
// SessionAttachment.
SessionAttachment FromRecord(const dao::AttachmentRecord& row) {
  return SessionAttachment{row.ID,
                           row.SessionID,
                           row.RunID,
                           row.Origin,
                           row.Kind,
                           row.Filename,
                           row.MediaType,
                           row.Bytes,
                           row.SHA256,
                           row.StorageKey,
                           row.Status,
                           ParseStoredTime(row.CreatedAt),
                           ParseStoredTime(row.ExpiresAt)};
}

// For cleanup after a failure, where the error already in hand is the one to report.
void RemoveQuietly(const std::string& path) { ::unlink(path.c_str()); }

// Rows past their expiry that are not marked yet. The sweep lists only these, so that rows
// expired long ago are not counted and revisited on every acceptance. Times are compared as
// instants: their texts drop trailing zeros of the fraction, so text order is not time order.
Result<std::vector<dao::AttachmentStorageReference>> ListNewlyExpired(const Context& ctx,
                                                                      std::string_view session_dir,
                                                                      const Time& now) {
  return dao::QueryRootDatabase(
      session_dir, [&](db::Database& db) -> Result<std::vector<dao::AttachmentStorageReference>> {
        auto stmt =
            QUARN_TRY(db.Query(ctx,
                               "SELECT id, storage_key, expires_at FROM session_attachments "
                               "WHERE expires_at <> '' AND status <> ? ORDER BY id ASC",
                               {kAttachmentStatusExpired}));
        std::vector<dao::AttachmentStorageReference> out;
        while (QUARN_TRY(stmt.Step())) {
          auto expires = ParseRFC3339(stmt.Text(2));
          // A time that cannot be parsed leaves the row alone; an expiry equal to now already
          // counts as expired.
          if (!expires || *expires > now) continue;
          out.push_back({stmt.Text(0), stmt.Text(1)});
        }
        return out;
      });
}

}  // namespace

// Matches exact lower-case names only. "auto" is not among them, so a caller must settle the kind
// before acceptArtifact.
bool isAttachmentKind(std::string_view kind) {
  return kind == kKindImage || kind == kKindFile || kind == kKindAudio || kind == kKindVideo;
}

// Changes only the letters A to Z, whatever the locale; bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

AttachmentPolicy defaultAttachmentPolicy() {
  return AttachmentPolicy{kMaxImageBytes, kMaxFileBytes, kAttachmentRetention};
}

std::unique_ptr<ByteReader> NewStringReader(std::string data) {
  return std::make_unique<StringReader>(std::move(data));
}

// The reader takes over the descriptor, so the caller must not close it as well.
std::unique_ptr<ByteReader> NewFdReader(int fd) { return std::make_unique<FdReader>(fd); }

AttachmentFile::~AttachmentFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads from the current offset to the end, so a second call returns an empty string unless the
// file is rewound.
Result<std::string> AttachmentFile::ReadAll() {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd_, buf, sizeof buf);
    if (got == 0) return out;
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", "", errno));
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
}

// Copies the reader to fd and hashes the same bytes on the way, so the digest describes exactly
// what was written. When OverLimit is set, both the file and the digest cover only a prefix and
// must be discarded.
Result<CopiedContent> copyWithDigest(ByteReader& reader, int fd, std::int64_t limit) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256 unavailable");
  }
  CopiedContent out;
  // One byte beyond the limit is enough to tell too large from just fitting. With a limit of 10
  // the budget is 11: a 10-byte source ends with Bytes 10 and passes, a longer one stops at 11 and
  // is over. The limit must be below INT64_MAX for the sum to fit.
  const std::int64_t budget = limit + 1;
  char buf[65536];
  while (out.Bytes < budget) {
    // The last request shrinks to the rest of the budget, so an endless source cannot run past it.
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(sizeof buf), budget - out.Bytes));
    const std::size_t got = QUARN_TRY(reader.Read(buf, want));
    if (got == 0) break;
    QUARN_TRY(WriteAll(fd, buf, got));
    EVP_DigestUpdate(md.get(), buf, got);
    out.Bytes += static_cast<std::int64_t>(got);
  }
  out.OverLimit = out.Bytes > limit;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  out.SHA256 = HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
  return out;
}

// Creates a new file and returns its open descriptor and path; the caller owns both. O_EXCL makes
// an existing name fail instead of being reused, and mode 0600 keeps the content to the owner.
Result<std::pair<int, std::string>> createIncomingFile(const std::string& dir) {
  for (int attempt = 0;; ++attempt) {
    auto suffix = RandomBytes(8);
    std::uint64_t n = 0;
    if (suffix) {
      // Packs the eight random bytes into one number, first byte highest: six zeros followed by 1
      // and 2 give 1 * 256 + 2 = 258.
      for (unsigned char c : *suffix) n = (n << 8) | c;
    } else {
      // Without random bytes the clock serves, and the attempt number helps set a retry apart from
      // the name before it.
      n = static_cast<std::uint64_t>(Time::Now().UnixNano()) + static_cast<std::uint64_t>(attempt);
    }
    std::string path = JoinPath(dir, ".incoming-" + std::to_string(n));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair<int, std::string>{fd, std::move(path)};
    // Only a name collision is worth another try. Attempts count from 0, so the eleventh collision
    // is returned as an error.
    if (errno != EEXIST || attempt >= 10) return Fail(ErrnoError("open", path, errno));
  }
}

Result<std::shared_ptr<AttachmentService>> NewAttachmentService(
    std::string_view session_dir, std::int64_t max_image_bytes, std::int64_t max_file_bytes,
    std::chrono::nanoseconds retention) {
  if (TrimSpace(session_dir).empty()) return Fail("attachment session directory is required");
  if (max_image_bytes <= 0 || max_file_bytes <= 0) {
    return Fail("attachment size limits must be positive");
  }
  if (retention <= std::chrono::nanoseconds::zero()) {
    return Fail("attachment retention must be positive");
  }
  // The directory is cleaned once here, because storagePath later measures keys relative to it.
  return std::make_shared<AttachmentService>(
      CleanPath(session_dir), AttachmentPolicy{max_image_bytes, max_file_bytes, retention});
}

// Guards IDs that become one element of a path: an empty text, a dot name or one with a slash
// would lead to another directory.
Status validatePathComponent(std::string_view text) {
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string_view::npos ||
      Base(text) != text) {
    return Fail(kInvalidPathComponent);
  }
  return Ok();
}

// Reduces a name to its last path element and makes it printable. "a/b/chart.png" gives
// "chart.png" and "reports/" gives "reports"; "/" leaves nothing and falls back to "attachment".
std::string sanitizeAttachmentFilename(std::string_view name) {
  std::string_view trimmed = TrimSpace(name);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (const auto slash = trimmed.rfind('/'); slash != std::string_view::npos) {
    trimmed = trimmed.substr(slash + 1);
  }
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return "attachment";
  std::string out;
  std::size_t pos = 0;
  // The length is tested before each rune, so the last one is written whole: at 254 bytes a
  // four-byte rune still goes in and gives 258.
  while (pos < trimmed.size() && out.size() < 255) {
    const DecodedRune decoded = DecodeRune(trimmed.substr(pos));
    const char32_t rune = decoded.rune;
    // Covers the ASCII control characters, DEL and the range 0x80 to 0x9F, so "a", tab, "b"
    // becomes "a_b".
    const bool control = rune <= 0x1F || (rune >= 0x7F && rune <= 0x9F);
    if (control) {
      out += '_';
    } else {
      AppendRune(out, rune);
    }
    // Advances by the bytes consumed from the input, which need not equal the bytes appended.
    pos += decoded.size;
  }
  return out.empty() ? "attachment" : out;
}

Result<std::string> detectAttachmentMediaType(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  char buf[512];
  ssize_t got;
  do {
    got = ::read(fd, buf, sizeof buf);
  } while (got < 0 && errno == EINTR);
  // Kept before the close, which may change errno.
  const int read_errno = errno;
  ::close(fd);
  if (got < 0) return Fail(ErrnoError("read", path, read_errno));
  return DetectContentType(std::string_view(buf, static_cast<std::size_t>(got)));
}

// Turns a stored key into a path and refuses one that climbs out of the session directory, such as
// "../x". Open and CleanupExpired both go through it, so a bad key in a row leads to no file
// access.
Result<std::string> AttachmentService::storagePath(std::string_view storage_key) const {
  if (TrimSpace(storage_key).empty()) return Fail("invalid attachment storage key");
  const std::string joined = JoinPath(session_dir_, storage_key);
  auto rel = Rel(session_dir_, joined);
  if (!rel || *rel == ".." || rel->starts_with("../")) {
    return Fail("invalid attachment storage key");
  }
  return joined;
}

// The returned record has status accepted; the artifact collector raises it to generated itself.
// The expiry sweep is housekeeping whose result is dropped, so a failed sweep does not block a new
// attachment.
Result<SessionAttachment> AttachmentService::acceptArtifact(const Context& ctx,
                                                            std::string_view session_id,
                                                            std::string_view run_id,
                                                            const artifactSource& source) {
  if (TrimSpace(session_id).empty()) return Fail("attachment session ID is required");
  if (!source.Opener) return Fail("attachment source is not readable");
  if (!isAttachmentKind(source.Kind)) {
    return Fail(Sprintf("unsupported attachment kind %q", source.Kind));
  }
  (void)CleanupExpired(ctx);
  reconcileArtifactStorageOpportunistic(session_dir_, policy_);

  const std::int64_t limit =
      source.Kind == kKindImage ? policy_.MaxImageBytes : policy_.MaxFileBytes;
  const std::string too_large = Sprintf("attachment exceeds %d bytes", limit);
  // Turns away a source that admits to being too large before anything is created. Size is only a
  // claim, so the copy below enforces the limit again on the real bytes.
  if (source.Size > limit) return Fail(too_large);

  const std::string id = GenerateID();
  QUARN_TRY(validatePathComponent(session_id));
  QUARN_TRY(validatePathComponent(id));

  const std::string dir = JoinPath(session_dir_, "artifacts", id);
  if (auto made = EnsureDir(dir, 0700); !made) {
    return Fail(Errorf("create attachment directory: %w", made.error()));
  }
  // The temporary file lies in the attachment's own directory, so the later rename stays within
  // one directory and needs no copying.
  auto incoming = createIncomingFile(dir);
  if (!incoming) return Fail(Errorf("create attachment temporary file: %w", incoming.error()));
  auto [fd, tmp_path] = *incoming;
  // Pass true while the descriptor is open and false once close has been tried. Closing again
  // could hit a number that another thread has received meanwhile.
  auto discard = [&, fd = fd, tmp_path = tmp_path](bool close_fd) {
    if (close_fd) ::close(fd);
    RemoveQuietly(tmp_path);
  };

  auto opened = source.Opener(ctx);
  if (!opened) {
    discard(true);
    return Fail(Errorf("open %s attachment: %w", source.Origin, opened.error()));
  }
  if (!opened->Reader) {
    discard(true);
    return Fail(Sprintf("open %s attachment: empty reader", source.Origin));
  }
  // Declared after opened, so it is destroyed first and the reader still exists when it is closed,
  // on success and on each early return.
  struct CloseReader {
    ByteReader* reader;
    ~CloseReader() { reader->Close(); }
  } close_reader{opened->Reader.get()};

  auto copied = copyWithDigest(*opened->Reader, fd, limit);
  if (!copied) {
    discard(true);
    return Fail(Errorf("read attachment: %w", copied.error()));
  }
  if (copied->OverLimit) {
    discard(true);
    return Fail(too_large);
  }
  // The data is flushed before the rename, so the final name is not given to content still waiting
  // to be written out.
  if (::fsync(fd) != 0) {
    const Error err = ErrnoError("fsync", tmp_path, errno);
    discard(true);
    return Fail(Errorf("sync attachment: %w", err));
  }
  // close can report a write error late, so its result decides whether the attachment goes on.
  if (::close(fd) != 0) {
    const Error err = ErrnoError("close", tmp_path, errno);
    discard(false);
    return Fail(Errorf("close attachment: %w", err));
  }

  std::string filename = !TrimSpace(source.Filename).empty() ? source.Filename : opened->Filename;
  filename = sanitizeAttachmentFilename(filename);
  // The declared type, from the source or else from its opener, is used for kinds other than
  // image; an image takes its type from the bytes.
  std::string declared(TrimSpace(source.MediaType));
  if (declared.empty()) declared = std::string(TrimSpace(opened->MediaType));

  // Sniffed while the file still has its temporary name, so a refused image never appears as
  // content. A failed sniff is fatal only for images; other kinds then keep the declared type or
  // an empty one.
  auto sniffed = detectAttachmentMediaType(tmp_path);
  std::string media_type;
  if (source.Kind == kKindImage) {
    if (!sniffed) {
      discard(false);
      return Fail(Errorf("detect image attachment: %w", sniffed.error()));
    }
    std::string lower = asciiLower(*sniffed);
    if (!lower.starts_with("image/")) {
      discard(false);
      return Fail(Sprintf("image attachment has detected media type %q", *sniffed));
    }
    media_type = *sniffed;
  } else if (!declared.empty()) {
    media_type = declared;
  } else if (sniffed) {
    media_type = *sniffed;
  }

  const std::string content = JoinPath(dir, "content");
  if (::rename(tmp_path.c_str(), content.c_str()) != 0) {
    const Error err = ErrnoError("rename", tmp_path, errno);
    discard(false);
    return Fail(Errorf("commit attachment: %w", err));
  }

  SessionAttachment record;
  record.ID = id;
  record.SessionID = std::string(session_id);
  record.RunID = std::string(run_id);
  record.Origin = source.Origin;
  record.Kind = source.Kind;
  record.Filename = filename;
  record.MediaType = media_type;
  record.Bytes = copied->Bytes;
  record.SHA256 = copied->SHA256;
  // Relative to the session directory, so storagePath can rebuild the full path from it.
  record.StorageKey = "artifacts/" + id + "/content";
  record.Status = std::string(kAttachmentStatusAccepted);
  record.CreatedAt = Time::Now().UTC();
  record.ExpiresAt = record.CreatedAt + policy_.Retention;

  // Filled by position like the record in FromRecord. Both times are written as UTC text.
  dao::AttachmentRecord row{record.ID,
                            record.SessionID,
                            record.RunID,
                            record.Origin,
                            record.Kind,
                            record.Filename,
                            record.MediaType,
                            record.Bytes,
                            record.SHA256,
                            record.StorageKey,
                            record.Status,
                            FormatStoredTime(record.CreatedAt),
                            FormatStoredTime(record.ExpiresAt),
                            "{}"};
  // The row is inserted last, when the content is already in place, so a reader that finds the row
  // can find its file. If the insert fails, the content is removed again.
  Status stored = dao::WriteRootDatabase(
      ctx, session_dir_, [&](db::Tx& tx) { return dao::AttachmentDAO::Insert(ctx, tx, row); });
  if (!stored) {
    RemoveQuietly(content);
    return Fail(Errorf("persist attachment: %w", stored.error()));
  }
  return record;
}

Result<SessionAttachment> AttachmentService::Get(const Context& ctx, std::string_view session_id,
                                                 std::string_view attachment_id) const {
  // Both IDs are checked before the database is touched, and both go into the lookup, which ties
  // the attachment to its session.
  QUARN_TRY(validatePathComponent(session_id));
  QUARN_TRY(validatePathComponent(attachment_id));
  return dao::QueryRootDatabase(session_dir_, [&](db::Database& db) -> Result<SessionAttachment> {
    auto row = QUARN_TRY(dao::AttachmentDAO(db).Find(ctx, session_id, attachment_id));
    return FromRecord(row);
  });
}

Result<OpenedAttachment> AttachmentService::Open(const Context& ctx, std::string_view session_id,
                                                 std::string_view attachment_id,
                                                 SessionAttachment* record_out) const {
  SessionAttachment record = QUARN_TRY(Get(ctx, session_id, attachment_id));
  // Filled before the checks that follow, so a caller also gets the record when Open then fails,
  // for example on expiry.
  if (record_out) *record_out = record;
  // A zero expiry means there is no time limit.
  if (!record.ExpiresAt.IsZero() && Time::Now() > record.ExpiresAt) {
    return Fail(Sprintf("attachment %s has expired", record.ID));
  }
  const std::string path = QUARN_TRY(storagePath(record.StorageKey));
  struct stat st {};
  // lstat looks at the link itself, so a link in place of the content fails the regular file test
  // below.
  if (::lstat(path.c_str(), &st) != 0) {
    return Fail(Errorf("open attachment: %w", ErrnoError("lstat", path, errno)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Sprintf("attachment %s is not a regular file", record.ID));
  // The cheap comparison comes first and spares hashing a file whose size already differs.
  if (st.st_size != record.Bytes) {
    return Fail(Sprintf("attachment %s failed integrity check: size mismatch", record.ID));
  }
  // No-follow open and a second look at the opened file: a link swapped in after the lstat
  // is refused rather than followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open attachment: %w", ErrnoError("open", path, errno)));
  // From here the object owns fd, so the error returns below close it without further code.
  auto file = std::make_unique<AttachmentFile>(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino ||
      opened.st_dev != st.st_dev) {
    return Fail(Sprintf("attachment %s is not a regular file", record.ID));
  }
  // The reader closes its own duplicate and leaves fd open for the caller. Both share one offset,
  // which is why the file is rewound after hashing.
  FdReader reader(::dup(fd));
  // copyWithDigest writes what it hashes; the null device takes the bytes, as only the digest is
  // wanted.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The largest limit for which limit + 1 still fits in 64 bits, so in practice the whole file is
  // hashed.
  auto digest = copyWithDigest(reader, null_fd, INT64_MAX - 1);
  ::close(null_fd);
  if (!digest) return Fail(Errorf("verify attachment %s: %w", record.ID, digest.error()));
  if (digest->SHA256 != TrimSpace(record.SHA256)) {
    return Fail(Sprintf("attachment %s failed integrity check: hash mismatch", record.ID));
  }
  // Hashing left the shared offset at the end; without this seek ReadAll would return an empty
  // string.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return Fail(Errorf("rewind attachment %s: %w", record.ID, ErrnoError("lseek", path, errno)));
  }
  return OpenedAttachment{record, std::move(file)};
}

Status AttachmentService::SetStatus(const Context& ctx, std::string_view session_id,
                                    std::string_view attachment_id, std::string_view status) {
  QUARN_TRY(validatePathComponent(session_id));
  QUARN_TRY(validatePathComponent(attachment_id));
  if (status != kAttachmentStatusAccepted && status != kAttachmentStatusGenerated &&
      status != kAttachmentStatusExpired) {
    return Fail(Sprintf("invalid attachment status %q", status));
  }
  auto changed = dao::WriteRootDatabase(ctx, session_dir_, [&](db::Tx& tx) {
    return dao::AttachmentDAO::SetStatus(ctx, tx, session_id, attachment_id, status);
  });
  if (!changed) return Fail(changed.error());
  // A count other than 1 means that no row matched this pair of IDs, so an attachment of another
  // session is reported as not found.
  if (*changed != 1) return Fail(Sprintf("attachment %s not found for session", attachment_id));
  return Ok();
}

Result<int> AttachmentService::CleanupExpired(const Context& ctx) {
  auto listed = ListNewlyExpired(ctx, session_dir_, Time::Now());
  if (!listed) return Fail(Errorf("expire attachments: %w", listed.error()));
  // Files go first and a row is marked only once its file is gone, so a failed removal is
  // tried again by the next sweep.
  std::vector<std::string> removed;
  // Kept instead of returned at once, so files already deleted still get their rows marked. If the
  // second of three removals fails, the first row is marked, the third is left for a later sweep,
  // and the error is returned at the end.
  std::optional<Error> failure;
  for (const auto& ref : *listed) {
    auto path = storagePath(ref.StorageKey);
    if (!path) {
      failure = path.error();
      break;
    }
    // A file that is already gone counts as removed. That lets a sweep finish the job when an
    // earlier one deleted the file but could not mark the row.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      failure =
          Errorf("remove expired attachment %s: %w", ref.ID, ErrnoError("remove", *path, errno));
      break;
    }
    ::rmdir(Dir(*path).c_str());
    // Reached whether or not the directory could be removed: rmdir takes only an empty one, and
    // its result is ignored.
    removed.push_back(ref.ID);
  }
  if (!removed.empty()) {
    // All marks go through one write call, which is skipped when nothing was removed.
    Status marked = dao::WriteRootDatabase(ctx, session_dir_, [&](db::Tx& tx) -> Status {
      for (const auto& id : removed) {
        // The status condition leaves alone a row that has been marked since it was listed.
        QUARN_TRY(tx.Exec(ctx,
                          "UPDATE session_attachments SET status = ? WHERE id = ? AND status <> ?",
                          {kAttachmentStatusExpired, id, kAttachmentStatusExpired}));
      }
      return Ok();
    });
    if (!marked) return Fail(Errorf("expire attachments: %w", marked.error()));
  }
  if (failure) return Fail(*failure);
  // Counts the attachments handled, including those whose file had already disappeared.
  return static_cast<int>(removed.size());
}

}  // namespace quarn::agentruntime::session
