// Session attachments: the files a session hands back to its user (published artifacts,
// provider-made files), copied into managed storage below the sessions folder, recorded with
// size, digest and expiry, and verified again whenever they are opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agentruntime::session {

/// "image", "file", "audio" or "video" (exact, lower case).
using AttachmentKind = std::string;
inline constexpr std::string_view kKindImage = "image";
inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindAudio = "audio";
inline constexpr std::string_view kKindVideo = "video";
bool isAttachmentKind(std::string_view kind);
/// `text` with ASCII letters in lower case (media types and kinds are compared this way).
std::string asciiLower(std::string_view text);

inline constexpr std::string_view kAttachmentStatusAccepted = "accepted";
inline constexpr std::string_view kAttachmentStatusGenerated = "generated";
inline constexpr std::string_view kAttachmentStatusExpired = "expired";
inline constexpr std::string_view kPublishArtifactOrigin = "tool:publish_artifact";

inline const ErrorKind kInvalidPathComponent{"invalid attachment path component"};
inline const ErrorKind kAttachmentServiceNil{"attachment service is nil"};

/// The limits the session runtime gives every service it creates.
inline constexpr std::int64_t kMaxImageBytes = 20971520;
inline constexpr std::int64_t kMaxFileBytes = 52428800;
inline constexpr std::chrono::hours kAttachmentRetention{7 * 24};

struct AttachmentPolicy {
  std::int64_t MaxImageBytes = 0;
  std::int64_t MaxFileBytes = 0;
  std::chrono::nanoseconds Retention{0};
};

/// The policy of every session runtime: 20 MiB images, 50 MiB other files, 7 days.
AttachmentPolicy defaultAttachmentPolicy();

struct SessionAttachment {
  std::string ID;
  std::string SessionID;
  std::string RunID;
  std::string Origin;
  AttachmentKind Kind;
  std::string Filename;
  std::string MediaType;
  std::int64_t Bytes = 0;
  std::string SHA256;
  std::string StorageKey;
  std::string Status;
  Time CreatedAt;
  Time ExpiresAt;
};

/// A readable byte stream that must be closed. Used by one thread at a time.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  /// Up to `n` bytes into `buf`; 0 at the end. A failure is returned as an error.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  /// Releases the source; later calls do nothing.
  virtual void Close() {}
};

/// A reader over bytes in memory; closing does nothing.
std::unique_ptr<ByteReader> NewStringReader(std::string data);
/// A reader that owns the open descriptor `fd` and closes it.
std::unique_ptr<ByteReader> NewFdReader(int fd);

/// What an opener hands back: the stream and what it knows about it.
struct OpenedSource {
  std::unique_ptr<ByteReader> Reader;
  std::string Filename;
  std::string MediaType;
  std::int64_t Size = 0;
};

struct artifactSource {
  std::string Origin;
  AttachmentKind Kind;
  std::string Filename;
  std::string MediaType;
  std::int64_t Size = 0;  // declared; 0 when unknown
  std::function<Result<OpenedSource>(const Context&)> Opener;
};

/// An open, verified attachment file positioned at its start. Owns the descriptor.
class AttachmentFile {
 public:
  explicit AttachmentFile(int fd) : fd_(fd) {}
  AttachmentFile(AttachmentFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AttachmentFile& operator=(AttachmentFile&&) = delete;
  AttachmentFile(const AttachmentFile&) = delete;
  ~AttachmentFile();
  int fd() const { return fd_; }
  /// The remaining content in full.
  Result<std::string> ReadAll();

 private:
  int fd_ = -1;
};

/// The outcome of Open: the record (set whenever the row was found) and, on success, the file.
struct OpenedAttachment {
  SessionAttachment Record;
  std::unique_ptr<AttachmentFile> File;
};

/// The attachment store of one sessions folder. Holds no state besides its configuration and
/// no lock: every operation runs on the caller's thread, and each row change is one
/// transaction on the sessions database.
class AttachmentService {
 public:
  AttachmentService(std::string session_dir, AttachmentPolicy policy)
      : session_dir_(std::move(session_dir)), policy_(policy) {}

  const std::string& SessionDir() const { return session_dir_; }
  AttachmentPolicy Policy() const { return policy_; }

  /// Copies the source into artifacts/<id>/content and writes its row ("accepted"). Runs the
  /// expiry sweep and the opportunistic storage reconciliation first. Errors name the step;
  /// no failure leaves a row without its file.
  [[nodiscard]] Result<SessionAttachment> acceptArtifact(const Context& ctx,
                                                         std::string_view session_id,
                                                         std::string_view run_id,
                                                         const artifactSource& source);
  /// The stored row; the store's not-found error when there is none.
  [[nodiscard]] Result<SessionAttachment> Get(const Context& ctx, std::string_view session_id,
                                              std::string_view attachment_id) const;
  /// The row and its content, after checking expiry, that it is a regular file (a link is
  /// refused), its size and its SHA-256. Once the row is found, a failure still carries the
  /// record in `record_out`.
  [[nodiscard]] Result<OpenedAttachment> Open(const Context& ctx, std::string_view session_id,
                                              std::string_view attachment_id,
                                              SessionAttachment* record_out = nullptr) const;
  [[nodiscard]] Status SetStatus(const Context& ctx, std::string_view session_id,
                                 std::string_view attachment_id, std::string_view status);
  /// Marks every attachment whose expiry passed and removes its file; returns how many rows
  /// it newly expired.
  [[nodiscard]] Result<int> CleanupExpired(const Context& ctx);
  /// The content path of a storage key, refused when it would leave the sessions folder.
  [[nodiscard]] Result<std::string> storagePath(std::string_view storage_key) const;

 private:
  std::string session_dir_;
  AttachmentPolicy policy_;
};

/// Checks order: "attachment session directory is required", "attachment size limits must be
/// positive", "attachment retention must be positive".
[[nodiscard]] Result<std::shared_ptr<AttachmentService>> NewAttachmentService(
    std::string_view session_dir, std::int64_t max_image_bytes, std::int64_t max_file_bytes,
    std::chrono::nanoseconds retention);

/// What copyWithDigest read.
struct CopiedContent {
  std::int64_t Bytes = 0;
  std::string SHA256;  // lower-case hexadecimal
  bool OverLimit = false;  // more than the limit arrived (the copy stopped one byte past it)
};
/// Streams at most limit + 1 bytes from `reader` into `fd`, hashing the same bytes. A read or
/// write failure is returned as it is.
[[nodiscard]] Result<CopiedContent> copyWithDigest(ByteReader& reader, int fd, std::int64_t limit);
/// Creates ".incoming-<random>" in `dir` exclusively with mode 0600; its descriptor and path.
[[nodiscard]] Result<std::pair<int, std::string>> createIncomingFile(const std::string& dir);

/// Non-empty, not "." or "..", no "/": else kInvalidPathComponent.
[[nodiscard]] Status validatePathComponent(std::string_view text);
/// The last path element with control characters as "_", cut after 255 bytes; "attachment"
/// when nothing usable is left.
std::string sanitizeAttachmentFilename(std::string_view name);
/// The sniffed media type of the file's first 512 bytes.
[[nodiscard]] Result<std::string> detectAttachmentMediaType(const std::string& path);

}  // namespace quarn::agentruntime::session
