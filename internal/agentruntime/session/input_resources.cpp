/*
 * Copies each input item of a prompt into its own folder under the work directory and records it
 * in the session database as a row with an event. Prepare finishes, checks and names the file
 * before it inserts the row, so a new row points at a complete file. Deletion and Cleanup run the
 * other way: the database changes first and the folder is removed after the transaction. A keyed
 * hash of an item's origin, identity and index lets a repeated item find its earlier row instead
 * of being stored twice. Rows hold paths relative to the work directory, and resourcePath turns
 * them back into usable paths.
 */
#include "internal/agentruntime/session/input_resources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/dao/input_resource_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/imageproc/codec.hpp"
#include "internal/session/input_resources.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/files.hpp"
#include "internal/util/id.hpp"
#include "internal/util/json.hpp"
#include "internal/util/mime_sniff.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/symlinks.hpp"

namespace quarn::agentruntime::session {
namespace fs = std::filesystem;
using quarn::session::kInputResourceDeleted;
using quarn::session::kInputResourceMissing;
using quarn::session::kInputResourcePrepared;
namespace {

constexpr std::string_view kKeyFileName = ".runtime-input-key";
// A key file of any other length is refused by installationKey.
constexpr std::size_t kKeyBytes = 32;
// Relative to the work directory. Each resource gets a folder below it, named by its ID, which is
// what allows RemoveResourceDir to delete a whole folder.
constexpr std::string_view kInputRootRel = ".quarn/tmp/inputs";

// The ID follows from the resource and the transition alone: resource "r1" with "deleted" gives
// "input-resource-r1-deleted", so the same transition of the same resource yields the same event
// ID.
std::string EventID(std::string_view resource_id, std::string_view suffix) {
  return "input-resource-" + std::string(resource_id) + "-" + std::string(suffix);
}

InputResource FromRecord(const dao::InputResourceRecord& row) {
  InputResource out;
  out.ID = row.ID;
  out.SessionID = row.SessionID;
  out.RunID = row.RunID;
  out.Origin = row.Origin;
  out.EventID = row.EventID;
  out.ItemIndex = row.ItemIndex;
  out.ItemKey = row.ItemKey;
  out.Kind = row.Kind;
  out.Filename = row.Filename;
  out.MediaType = row.MediaType;
  out.Bytes = row.Bytes;
  out.SHA256 = row.SHA256;
  out.RelativePath = row.RelativePath;
  out.Status = row.Status;
  // A creation time that does not parse becomes the zero time, so the row can still be used.
  auto created = ParseRFC3339(row.CreatedAt);
  out.CreatedAt = created ? created->UTC() : Time();
  return out;
}

// Reads up to `max` bytes from the start of the file.
Result<std::string> ReadPrefix(const std::string& path, std::size_t max) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::string out(max, '\0');
  std::size_t have = 0;
  // One read may return fewer bytes than asked for, so the loop goes on until the buffer is full
  // or the file ends. A read interrupted by a signal is repeated.
  while (have < max) {
    const ssize_t got = ::read(fd, out.data() + have, max - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path, err));
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // The buffer was created with `max` bytes, so the unused zero bytes must be cut off for short
  // files.
  out.resize(have);
  return out;
}

// The header of an image. Most headers lie in the first megabyte; a JPEG with large metadata
// segments may need the whole file, which is bounded by the image limit.
Result<imageproc::ImageInfo> InspectImageFile(const std::string& path) {
  constexpr std::size_t kHead = 1 << 20;
  auto head = QUARN_TRY(ReadPrefix(path, kHead));
  auto info = imageproc::Inspect(head);
  // A head shorter than 1 MiB (1 << 20 = 1048576 bytes) is already the whole file, so its failure
  // is final. Just a failure on a full head is worth a second, complete read.
  if (info || head.size() < kHead) return info;
  auto whole = QUARN_TRY(ReadFile(path));
  return imageproc::Inspect(whole);
}

// Reads the dimensions from the header and compares their product with the limit: 4000x3000 counts
// as 12000000 pixels. A product equal to the limit passes, and a zero or negative side is an
// error.
Status inspectImage(const std::string& path, std::int64_t max_pixels) {
  auto info = InspectImageFile(path);
  if (!info) return Fail(Errorf("inspect image input: %w", info.error()));
  if (info->Width > 0 && info->Height > 0) {
    const std::int64_t pixels = info->Width * info->Height;
    if (pixels > max_pixels) {
      return Fail(Sprintf("image input has %d pixels (max %d)", pixels, max_pixels));
    }
    return Ok();
  }
  return Fail(Sprintf("inspect image input: invalid dimensions %dx%d", info->Width, info->Height));
}

Status RemoveAll(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  // A folder that is already gone counts as removed, so a deletion can be repeated.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Sprintf("remove %s: %s", dir, ec.message()));
  }
  return Ok();
}

// A write may take only part of the data, so the view is advanced by what was accepted until it is
// empty. The descriptor stays open and belongs to the caller.
Status WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", "", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return Ok();
}

}  // namespace

// Entries without an ID are skipped, so the list can be shorter than Resources and positions need
// not match.
std::vector<std::string> InputSubmission::ResourceIDs() const {
  std::vector<std::string> out;
  for (const auto& r : Resources) {
    if (!r.ResourceID.empty()) out.push_back(r.ResourceID);
  }
  return out;
}

PreparedInput InputResource::Prepared() const {
  return PreparedInput{ID, Kind, RelativePath, Filename, MediaType, Bytes};
}

InputPolicy defaultInputPolicy() {
  return InputPolicy{kMaxImageBytes, kMaxFileBytes, kMaxImagePixels, kMaxInlineMediaBytes,
                     kDraftMaxAge};
}

Result<std::shared_ptr<InputMaterializer>> NewInputMaterializer(std::string_view session_dir,
                                                                std::string_view work_dir,
                                                                InputPolicy policy) {
  if (TrimSpace(session_dir).empty()) return Fail("input session directory is required");
  if (TrimSpace(work_dir).empty()) return Fail("input work directory is required");
  // The image, file and pixel limits must be given. The inline limit and the draft age are
  // optional: zero or less selects the default, so a zero age does not mean that drafts expire at
  // once.
  if (policy.MaxImageBytes <= 0 || policy.MaxFileBytes <= 0 || policy.MaxImagePixels <= 0) {
    return Fail("input resource limits must be positive");
  }
  if (policy.MaxInlineMediaBytes <= 0) policy.MaxInlineMediaBytes = kMaxInlineMediaBytes;
  if (policy.DraftMaxAge <= std::chrono::nanoseconds::zero()) policy.DraftMaxAge = kDraftMaxAge;
  return std::make_shared<InputMaterializer>(CleanPath(session_dir), CleanPath(work_dir), policy);
}

// Decides the type from the content. The sniffer needs no more than the first 512 bytes.
Result<std::string> detectInputMediaType(const std::string& path) {
  const std::string head = QUARN_TRY(ReadPrefix(path, 512));
  std::string sniffed = DetectContentType(head);
  // Only the two generic answers lead to a second try with the image decoder. If that fails, or
  // finds a format other than the four below, the generic answer stands.
  if (sniffed != "application/octet-stream" && sniffed != "application/zip") return sniffed;
  auto info = InspectImageFile(path);
  if (!info) return sniffed;
  const std::string format = asciiLower(info->Format);
  if (format == "gif" || format == "png" || format == "jpeg" || format == "webp") {
    return "image/" + format;
  }
  return sniffed;
}

// A declared audio, video or image kind is kept whatever the media type says. Any other kind is
// decided by the type: "file" with "audio/mpeg" becomes audio, while "file" with "image/png" stays
// a file.
std::string normalizedInputKind(std::string_view kind, std::string_view media_type) {
  if (kind == kKindAudio || kind == kKindVideo || kind == kKindImage) return std::string(kind);
  const std::string lower = asciiLower(TrimSpace(media_type));
  if (lower.starts_with("audio/")) return std::string(kKindAudio);
  if (lower.starts_with("video/")) return std::string(kKindVideo);
  return std::string(kKindFile);
}

std::string canonicalImageExtension(std::string_view media_type) {
  // Parameters after a semicolon are dropped, so "image/PNG; q=1" is compared as "image/png".
  // Without a semicolon, find returns npos and substr keeps the whole text.
  const std::string base = asciiLower(TrimSpace(media_type.substr(0, media_type.find(';'))));
  if (base == "image/gif") return ".gif";
  if (base == "image/png") return ".png";
  if (base == "image/jpeg") return ".jpg";
  if (base == "image/webp") return ".webp";
  return "";
}

// Makes the extension agree with the image type: for image/png, "photo.txt" becomes "photo.png"
// and "photo" becomes "photo.png". Names of other types are just sanitized.
std::string canonicalInputFilename(std::string_view name, std::string_view media_type) {
  const std::string safe = sanitizeAttachmentFilename(name);
  const std::string ext = canonicalImageExtension(media_type);
  if (ext.empty()) return safe;
  const auto dot = safe.rfind('.');
  const std::string current = dot == std::string::npos ? "" : asciiLower(safe.substr(dot));
  // The comparison ignores case and accepts both JPEG spellings, so "scan.JPEG" keeps its name.
  if (current == ext || (ext == ".jpg" && current == ".jpeg")) return safe;
  std::string stem = dot == std::string::npos ? safe : safe.substr(0, dot);
  // If the safe name is just an extension, such as ".gif" for a PNG, nothing is left before the
  // dot and the result is "image.png".
  if (stem.empty() || stem == ".") stem = "image";
  return stem + ext;
}

// Returns the key that itemKey hashes with, creating it on first use. The mutex is held
// throughout, so threads sharing this object load or create it once and later calls get the cached
// copy.
Result<std::string> InputMaterializer::installationKey() {
  std::lock_guard lock(key_mu_);
  if (!item_key_key_.empty()) return item_key_key_;
  if (auto made = EnsureDir(session_dir_, 0700); !made) {
    return Fail(Errorf("create Runtime key directory: %w", made.error()));
  }
  const std::string path = JoinPath(session_dir_, kKeyFileName);
  // The key is written to a temporary file and linked into place, so a reader either finds no
  // key file or a complete one; of two writers the first link wins and the other reads it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // This open tells whether the key exists: ENOENT alone leads on to creating it, and any other
    // error ends the call. With O_NOFOLLOW a symbolic link at this path is an error too.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      auto data = ReadFile(path);
      if (!data) return Fail(Errorf("read Runtime input key: %w", data.error()));
      // A key of the wrong length is reported and not replaced. A new key would change the item
      // keys, and repeated items would no longer match their stored rows.
      if (data->size() != kKeyBytes) {
        return Fail(Sprintf("Runtime input key has invalid length %d", data->size()));
      }
      item_key_key_ = *data;
      return item_key_key_;
    }
    if (errno != ENOENT) {
      return Fail(Errorf("open Runtime input key: %w", ErrnoError("open", path, errno)));
    }
    auto key = RandomBytes(kKeyBytes);
    if (!key) return Fail(Errorf("generate Runtime input key: %w", key.error()));
    auto tmp = createIncomingFile(session_dir_);
    if (!tmp) return Fail(Errorf("open Runtime input key: %w", tmp.error()));
    auto [tmp_fd, tmp_path] = *tmp;
    // The flag tells whether the descriptor is still open. After a failed close it must be false,
    // because the number may already belong to another file.
    auto abandon = [&, tmp_fd = tmp_fd, tmp_path = tmp_path](bool close_fd) {
      if (close_fd) ::close(tmp_fd);
      ::unlink(tmp_path.c_str());
    };
    if (auto written = WriteAllFd(tmp_fd, *key); !written) {
      abandon(true);
      return Fail(Errorf("write Runtime input key: %w", written.error()));
    }
    // The bytes are flushed before the final name exists, so a crash should not leave a key file
    // with that name but without its content.
    if (::fsync(tmp_fd) != 0) {
      const Error err = ErrnoError("fsync", tmp_path, errno);
      abandon(true);
      return Fail(Errorf("sync Runtime input key: %w", err));
    }
    if (::close(tmp_fd) != 0) {
      const Error err = ErrnoError("close", tmp_path, errno);
      abandon(false);
      return Fail(Errorf("close Runtime input key: %w", err));
    }
    // link fails with EEXIST when the name is taken, where rename would replace the other writer's
    // key.
    const int linked = ::link(tmp_path.c_str(), path.c_str());
    // Kept because the unlink below may change errno, and the code after it must tell EEXIST from
    // other failures.
    const int link_errno = errno;
    ::unlink(tmp_path.c_str());
    if (linked == 0) {
      item_key_key_ = *key;
      return item_key_key_;
    }
    if (link_errno != EEXIST) {
      return Fail(Errorf("write Runtime input key: %w", ErrnoError("link", path, link_errno)));
    }
    // Another writer won: read its key.
  }
  // Reached when both passes found no file on opening and yet lost the link, as happens if the key
  // file is removed between the two steps.
  return Fail("open Runtime input key: key file keeps changing");
}

// Builds the key that marks two submissions as the same item. The event ID identifies it, or the
// reference if that is blank. With neither, the key is empty and Prepare skips the search for an
// earlier copy.
Result<std::string> InputMaterializer::itemKey(const InputIngress& item) {
  std::string_view identity = TrimSpace(item.EventID);
  if (identity.empty()) identity = TrimSpace(item.Reference);
  if (identity.empty()) return std::string();
  const std::string key = QUARN_TRY(installationKey());
  std::string data(TrimSpace(item.Origin));
  // The zero bytes keep the parts apart: origin "a" with identity "bc" and origin "ab" with
  // identity "c" would otherwise hash the same text.
  data.push_back('\0');
  data.append(identity);
  data.push_back('\0');
  data.append(std::to_string(item.ItemIndex));
  return HexEncode(HmacSha256(key, data));
}

Result<std::string> InputMaterializer::inputRoot() const {
  auto resolved = EvalSymlinks(work_dir_);
  if (!resolved) return Fail(Errorf("resolve input work directory: %w", resolved.error()));
  const std::string root = JoinPath(*resolved, kInputRootRel);
  if (auto made = EnsureDir(root, 0700); !made) {
    return Fail(Errorf("create input root: %w", made.error()));
  }
  // Keeps stored inputs out of the user's commits.
  const std::string ignore = JoinPath(*resolved, ".quarn/tmp/.gitignore");
  struct stat st {};
  // The file is written only if nothing has that name, so one the user has edited stays. lstat
  // also counts a dangling link as present. A failed write is ignored because storing inputs does
  // not depend on it.
  if (::lstat(ignore.c_str(), &st) != 0 && errno == ENOENT) {
    (void)WriteFileAtomic(ignore, "*\n", AtomicWriteOptions{0644});
  }
  // The root is resolved again after it was created, because a folder on the way may be a symbolic
  // link. If ".quarn" in /w leads to /x, the relative path begins with "../" and the root is
  // refused.
  auto real_root = EvalSymlinks(root);
  if (!real_root) return Fail(Errorf("resolve input root: %w", real_root.error()));
  auto rel = Rel(*resolved, *real_root);
  if (!rel || *rel == ".." || rel->starts_with("../")) {
    return Fail("input root escaped Runtime work directory");
  }
  return *real_root;
}

Result<std::string> InputMaterializer::resourcePath(std::string_view relative_path) const {
  const std::string_view trimmed = TrimSpace(relative_path);
  if (trimmed.empty() || relative_path.starts_with("/")) {
    return Fail("invalid input relative path");
  }
  const std::string joined = JoinPath(work_dir_, relative_path);
  auto rel = Rel(work_dir_, joined);
  // The prefix test includes the slash, so a name like "..notes" is accepted while "a/../../b",
  // which leaves the work directory, is refused.
  if (!rel || *rel == ".." || rel->starts_with("../")) return Fail("invalid input relative path");
  return joined;
}

// Stores one item as an unattached draft and returns its row. The order matters: look for an
// earlier copy, write and check a temporary file, rename it, then insert the row.
Result<InputResource> InputMaterializer::Prepare(const Context& ctx, std::string_view session_id,
                                                 std::string_view /*run_id*/,
                                                 const InputIngress& item) {
  QUARN_TRY(validatePathComponent(session_id));
  if (!item.Open) return Fail("input source is not readable");
  if (!isAttachmentKind(item.Kind)) return Fail(Sprintf("unsupported input kind %q", item.Kind));

  const std::string key = QUARN_TRY(itemKey(item));
  auto find_by_key = [&]() -> Result<dao::InputResourceRecord> {
    return dao::QueryRootDatabase(session_dir_, [&](db::Database& db) {
      return dao::InputResourceDAO(db).FindByItemKey(ctx, session_id, key);
    });
  };
  // A repeated item returns its stored row without opening the source again. "No rows" is the one
  // error that lets the work continue; other database errors are returned.
  if (!key.empty()) {
    auto found = find_by_key();
    if (found) return FromRecord(*found);
    if (!IsError(found.error(), db::ErrNoRows)) return Fail(found.error());
  }

  const std::int64_t limit = item.Kind == kKindImage ? policy_.MaxImageBytes : policy_.MaxFileBytes;
  const std::string too_large = Sprintf("input exceeds %d bytes", limit);
  // A declared size over the limit is refused before anything is created. A hint that is too small
  // does no harm, since copyWithDigest gets the same limit for the actual bytes.
  if (item.SizeHint > limit) return Fail(too_large);

  const std::string root = QUARN_TRY(inputRoot());
  const std::string id = GenerateID();
  QUARN_TRY(validatePathComponent(id));
  const std::string dir = JoinPath(root, id);
  // mkdir fails if the folder exists, so two resources cannot share one. It also comes before the
  // `fail` helper, which therefore removes only a folder made by this call.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return Fail(Errorf("create input resource directory: %w", ErrnoError("mkdir", dir, errno)));
  }
  // From here on every failure removes the resource folder.
  auto fail = [&](Error err) -> Result<InputResource> {
    (void)RemoveAll(dir);
    return Fail(std::move(err));
  };

  auto incoming = createIncomingFile(dir);
  if (!incoming) return fail(Errorf("create input temporary file: %w", incoming.error()));
  auto [fd, tmp_path] = *incoming;
  bool fd_open = true;
  // Closes the descriptor on the early returns. The flag is shared by pointer so that the explicit
  // close below can switch this off.
  struct CloseFd {
    int fd;
    bool* open;
    ~CloseFd() {
      if (*open) ::close(fd);
    }
  } close_fd{fd, &fd_open};

  auto stream = item.Open(ctx);
  if (!stream) return fail(Errorf("open %s input: %w", item.Origin, stream.error()));
  if (!stream->Reader) return fail(Error(Sprintf("open %s input: empty reader", item.Origin)));
  // Declared after the stream, so it is destroyed first and the reader still exists when Close is
  // called on it.
  struct CloseReader {
    ByteReader* reader;
    ~CloseReader() { reader->Close(); }
  } close_reader{stream->Reader.get()};

  auto copied = copyWithDigest(*stream->Reader, fd, limit);
  if (!copied) return fail(Errorf("read input: %w", copied.error()));
  if (copied->OverLimit) return fail(Error(too_large));
  if (::fsync(fd) != 0) return fail(Errorf("sync input: %w", ErrnoError("fsync", tmp_path, errno)));
  // Cleared before the close, not after it: even when close reports an error the descriptor must
  // not be closed a second time.
  fd_open = false;
  if (::close(fd) != 0)
    return fail(Errorf("close input: %w", ErrnoError("close", tmp_path, errno)));

  auto detected = detectInputMediaType(tmp_path);
  if (!detected) return fail(Errorf("detect input media type: %w", detected.error()));
  std::string media_type = *detected;
  // A declared image must look like one from its bytes and stay within the pixel limit. The
  // caller's type hint is not consulted for images.
  if (item.Kind == kKindImage) {
    if (!asciiLower(media_type).starts_with("image/")) {
      return fail(Error(Sprintf("image input has detected media type %q", media_type)));
    }
    if (auto ok = inspectImage(tmp_path, policy_.MaxImagePixels); !ok) return fail(ok.error());
  } else if (media_type == "application/octet-stream" && !TrimSpace(item.MediaTypeHint).empty()) {
    // The hint counts only where the content gave no answer. A file detected as "text/plain" keeps
    // that type whatever the hint says.
    media_type = std::string(TrimSpace(item.MediaTypeHint));
  }

  const std::string kind = normalizedInputKind(item.Kind, media_type);
  if (kind == kKindAudio || kind == kKindVideo) {
    // A plain file promoted to audio or video matches by construction. This stops an item declared
    // as audio whose content is, for example, "text/plain".
    if (!asciiLower(media_type).starts_with(kind + "/")) {
      return fail(Error(Sprintf("%s input has detected media type %q", kind, media_type)));
    }
  }

  // The caller's name has priority over the one the opened stream reports. canonicalInputFilename
  // needs the final media type, so the name is chosen after detection.
  std::string_view name = TrimSpace(item.FilenameHint);
  if (name.empty()) name = TrimSpace(stream->Filename);
  const std::string filename = canonicalInputFilename(name, media_type);
  const std::string stored = JoinPath(dir, filename);
  // Source and target lie in the same folder, so the rename is atomic and the final name never
  // shows a partly written file.
  if (::rename(tmp_path.c_str(), stored.c_str()) != 0) {
    return fail(Errorf("commit input: %w", ErrnoError("rename", tmp_path, errno)));
  }

  // `stored` lies under the resolved root, so it must be compared with the resolved work
  // directory. If /w is a link to /data/w, the result is ".quarn/tmp/inputs/<id>/a.png"; measured
  // from /w it would start with "../".
  auto resolved_work = EvalSymlinks(work_dir_);
  Result<std::string> rel = resolved_work ? Rel(*resolved_work, stored)
                                          : Result<std::string>(Fail(resolved_work.error()));
  if (!rel || *rel == ".." || rel->starts_with("../")) {
    return fail(Error("input path escaped Runtime work directory"));
  }

  InputResource resource;
  resource.ID = id;
  resource.SessionID = std::string(session_id);
  resource.Origin = std::string(TrimSpace(item.Origin));
  resource.EventID = std::string(TrimSpace(item.EventID));
  resource.ItemIndex = item.ItemIndex;
  resource.ItemKey = key;
  resource.Kind = kind;
  resource.Filename = filename;
  resource.MediaType = media_type;
  resource.Bytes = copied->Bytes;
  resource.SHA256 = copied->SHA256;
  resource.RelativePath = *rel;
  resource.Status = std::string(kInputResourcePrepared);
  resource.CreatedAt = Time::Now().UTC();

  const std::string created = FormatRFC3339Nano(resource.CreatedAt);
  // The fields are given by position and must follow the record's order. The empty third value is
  // the run ID, which marks the resource as not yet attached.
  dao::InputResourceRecord row{resource.ID,
                               resource.SessionID,
                               "",
                               resource.Origin,
                               resource.EventID,
                               resource.ItemIndex,
                               resource.ItemKey,
                               resource.Kind,
                               resource.Filename,
                               resource.MediaType,
                               resource.Bytes,
                               resource.SHA256,
                               resource.RelativePath,
                               resource.Status,
                               created,
                               "{}"};
  ordered_json data = ordered_json::object();
  data["kind"] = resource.Kind;
  data["filename"] = resource.Filename;
  data["mediaType"] = resource.MediaType;
  data["bytes"] = resource.Bytes;
  data["sha256"] = resource.SHA256;
  data["relativePath"] = resource.RelativePath;
  dao::InputResourceEventRecord event{EventID(id, "prepared"),
                                      resource.SessionID,
                                      id,
                                      "",
                                      "input_resource_prepared",
                                      std::string(kInputResourcePrepared),
                                      created,
                                      WriteJSON(data)};
  // The row and its event are written in one transaction, so neither is stored without the other.
  Status persisted = dao::WriteRootDatabase(ctx, session_dir_, [&](db::Tx& tx) -> Status {
    QUARN_TRY(dao::InputResourceDAO::Insert(ctx, tx, row));
    QUARN_TRY(dao::InputResourceDAO::AppendEvent(ctx, tx, event));
    return Ok();
  });
  // The folder goes whether the insert failed or another call stored the item first, because the
  // winning row refers to its own folder.
  if (!persisted) {
    (void)RemoveAll(dir);
    if (!key.empty()) {
      // A concurrent preparation of the same item won the unique key.
      if (auto winner = find_by_key()) return FromRecord(*winner);
    }
    return Fail(Errorf("persist input resource: %w", persisted.error()));
  }
  return resource;
}

Result<InputResource> InputMaterializer::Get(const Context& ctx, std::string_view session_id,
                                             std::string_view resource_id) const {
  QUARN_TRY(validatePathComponent(session_id));
  QUARN_TRY(validatePathComponent(resource_id));
  return dao::QueryRootDatabase(session_dir_, [&](db::Database& db) -> Result<InputResource> {
    auto row = QUARN_TRY(dao::InputResourceDAO::Find(ctx, db, session_id, resource_id));
    return FromRecord(row);
  });
}

// Removes the folder that holds the file, not just the file: ".quarn/tmp/inputs/r1/a.png" removes
// ".quarn/tmp/inputs/r1". A blank path means there is nothing to remove and succeeds.
Status InputMaterializer::RemoveResourceDir(std::string_view relative_path) const {
  if (TrimSpace(relative_path).empty()) return Ok();
  const std::string path = QUARN_TRY(resourcePath(relative_path));
  return RemoveAll(Dir(path));
}

Status InputMaterializer::deleteResource(const Context& ctx, std::string_view session_id,
                                         std::string_view resource_id, bool force) {
  QUARN_TRY(validatePathComponent(session_id));
  QUARN_TRY(validatePathComponent(resource_id));
  std::string relative;
  QUARN_TRY(dao::WriteRootDatabase(ctx, session_dir_, [&](db::Tx& tx) -> Status {
    auto row = QUARN_TRY(dao::InputResourceDAO::Find(ctx, tx, session_id, resource_id));
    // Copied out before the early return, so deleting a resource that is already marked deleted
    // adds no second event but still tries to remove its folder.
    relative = row.RelativePath;
    if (row.Status == kInputResourceDeleted) return Ok();
    // A resource attached to a run is protected from Discard. Delete passes `force` and removes it
    // anyway.
    if (!row.RunID.empty() && !force) {
      return Fail(Sprintf("input resource %s is attached to Run %s", resource_id, row.RunID));
    }
    QUARN_TRY(dao::InputResourceDAO::UpdateStatus(ctx, tx, session_id, resource_id,
                                                  kInputResourceDeleted));
    return dao::InputResourceDAO::AppendEvent(
        ctx, tx,
        dao::InputResourceEventRecord{
            EventID(resource_id, "deleted"), std::string(session_id), std::string(resource_id),
            row.RunID, "input_resource_deleted", std::string(kInputResourceDeleted),
            FormatRFC3339Nano(Time::Now().UTC()), R"({"reason":"runtime_discard"})"});
  }));
  // The folder is removed once the status change has succeeded. If this step fails, the row stays
  // marked deleted and a later Cleanup finds the leftover folder.
  return RemoveResourceDir(relative);
}

Status InputMaterializer::Discard(const Context& ctx, std::string_view session_id,
                                  std::string_view resource_id) {
  return deleteResource(ctx, session_id, resource_id, false);
}

Status InputMaterializer::Delete(const Context& ctx, std::string_view session_id,
                                 std::string_view resource_id) {
  return deleteResource(ctx, session_id, resource_id, true);
}

// Walks the rows of one session, marks vanished files as missing, expires old drafts and returns
// how many expired. Missing files and leftover folders are not counted.
Result<int> InputMaterializer::Cleanup(const Context& ctx, std::string_view session_id, Time now) {
  QUARN_TRY(validatePathComponent(session_id));
  if (now.IsZero()) now = Time::Now().UTC();
  const std::string stamp = FormatRFC3339Nano(now.UTC());
  std::vector<std::string> expired_paths;
  std::vector<std::string> leftover_paths;
  int expired = 0;
  QUARN_TRY(dao::WriteRootDatabase(ctx, session_dir_, [&](db::Tx& tx) -> Status {
    // The results live outside the callback, so they are reset at its start and describe a single
    // run of it.
    expired_paths.clear();
    leftover_paths.clear();
    expired = 0;
    auto rows = QUARN_TRY(dao::InputResourceDAO::List(ctx, tx, session_id));
    for (auto& row : rows) {
      auto path = resourcePath(row.RelativePath);
      if (row.Status == kInputResourceDeleted) {
        // A folder whose removal failed after an earlier delete is removed now.
        struct stat st {};
        if (path && ::lstat(Dir(*path).c_str(), &st) == 0)
          leftover_paths.push_back(row.RelativePath);
        continue;
      }
      if (path && row.Status != kInputResourceMissing) {
        struct stat st {};
        // Only ENOENT proves the file is gone. After any other error, such as a denied permission,
        // the status stays as it is.
        if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) {
          QUARN_TRY(dao::InputResourceDAO::UpdateStatus(ctx, tx, session_id, row.ID,
                                                        kInputResourceMissing));
          QUARN_TRY(dao::InputResourceDAO::AppendEvent(
              ctx, tx,
              dao::InputResourceEventRecord{EventID(row.ID, "missing"), row.SessionID, row.ID,
                                            row.RunID, "input_resource_missing",
                                            std::string(kInputResourceMissing), stamp,
                                            R"({"reason":"file_missing"})"}));
          // The local copy must follow the database, because the next test reads it: a draft just
          // marked missing is then not expired in the same pass.
          row.Status = std::string(kInputResourceMissing);
        }
      }
      // Expiry applies to drafts that belong to no run; everything else is kept whatever its age.
      if (row.Status != kInputResourcePrepared || !row.RunID.empty()) continue;
      const std::string created_text =
          QUARN_TRY(dao::InputResourceDAO::CreatedAt(ctx, tx, session_id, row.ID));
      auto created = ParseRFC3339(created_text);
      // Without a usable creation time the age is unknown, so the draft is kept.
      if (!created || created->IsZero()) continue;
      // A draft exactly as old as the limit expires: with a limit of 24 hours, one of 23 hours
      // stays and one of 24 goes.
      if (now - *created < policy_.DraftMaxAge) continue;
      QUARN_TRY(dao::InputResourceDAO::DeleteDraft(ctx, tx, session_id, row.ID));
      QUARN_TRY(dao::InputResourceDAO::AppendEvent(
          ctx, tx,
          dao::InputResourceEventRecord{EventID(row.ID, "deleted"), row.SessionID, row.ID,
                                        row.RunID, "input_resource_deleted",
                                        std::string(kInputResourceDeleted), stamp,
                                        R"({"reason":"draft_expired"})"}));
      expired_paths.push_back(row.RelativePath);
      ++expired;
    }
    return Ok();
  }));
  for (const auto& rel : expired_paths) {
    if (auto removed = RemoveResourceDir(rel); !removed) return Fail(removed.error());
  }
  // Errors are ignored here because these rows remain marked deleted, so the next Cleanup sees the
  // folder and tries again.
  for (const auto& rel : leftover_paths) (void)RemoveResourceDir(rel);
  return expired;
}

Result<std::string> InputMaterializer::readInlineData(const InputResource& resource) const {
  const std::int64_t limit = policy_.MaxInlineMediaBytes;
  // The recorded size settles the common case without touching the file. A size equal to the limit
  // is allowed.
  if (resource.Bytes > limit) {
    return Fail(
        Sprintf("media is %d bytes, above the %d-byte inline limit", resource.Bytes, limit));
  }
  const std::string path = QUARN_TRY(resourcePath(resource.RelativePath));
  // At most one byte past the limit is read, so a file that grew costs no more.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("read media file: %w", ErrnoError("open", path, errno)));
  auto reader = NewFdReader(fd);
  std::string data;
  char buf[65536];
  while (static_cast<std::int64_t>(data.size()) <= limit) {
    auto got = reader->Read(buf, sizeof buf);
    if (!got) return Fail(Errorf("read media file: %w", got.error()));
    if (*got == 0) break;
    data.append(buf, *got);
  }
  // The file may have changed since its size was recorded, so the bytes actually read are checked
  // against the limit as well.
  if (static_cast<std::int64_t>(data.size()) > limit) {
    return Fail(Sprintf("media is %d bytes, above the %d-byte inline limit", data.size(), limit));
  }
  return data;
}

// Writes the text that tells the model which files it has. The status comes from the disk at this
// moment and not from the Status field, so a file removed since the row was read shows as missing.
std::string InputMaterializer::buildManifest(
    const std::vector<InputResource>& resources,
    const std::map<std::string, std::string>& delivery) const {
  std::string out = "[Runtime-managed input files for this request]\n";
  for (const auto& r : resources) {
    std::string status = "available";
    auto path = resourcePath(r.RelativePath);
    if (!path) {
      status = "invalid";
    } else {
      struct stat st {};
      // Anything that is not a regular file, such as a folder with that name, is also reported as
      // missing.
      if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) status = "missing";
    }
    out += Sprintf("- path: %s\n  name: %s\n  mediaType: %s\n  bytes: %d\n  status: %s\n",
                   r.RelativePath, r.Filename, r.MediaType, r.Bytes, status);
    // `delivery` is keyed by resource ID. A resource with no entry or an empty one gets no
    // "delivered" line.
    if (auto line = delivery.find(r.ID); line != delivery.end() && !line->second.empty()) {
      out += Sprintf("  delivered: %s\n", line->second);
    }
  }
  out += "\nDecide whether a file needs inspection. Use read for files you choose to read,\n";
  out += "or use an appropriate available Skill/tool when specialized parsing is useful.\n";
  out += "Do not claim to have examined a file that you did not read.";
  return out;
}

}  // namespace quarn::agentruntime::session
