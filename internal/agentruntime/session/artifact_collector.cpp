/*
 * Takes a finished file from a session's work directory and stores it as a generated attachment of
 * one run. BeginArtifactCollection creates a collector and registers a tool bound to it; the
 * tool's Execute turns the model's arguments into a Register call, which checks the path, opens
 * the file, sniffs its type through that descriptor and hands an opener to the attachment service.
 * The tool holds its collector weakly and the collector its runtime weakly, so the caller must
 * keep the returned collector alive for publishing to work. Close ends registration and takes the
 * tool out of the registry.
 */
#include "internal/agentruntime/session/artifact_collector.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/agentruntime/session/runtime.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/files.hpp"
#include "internal/util/mime_sniff.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/symlinks.hpp"

namespace quarn::agentruntime::session {
namespace {

// Opens `rel` below the folder `root` one element at a time without following any symbolic
// link, so a link swapped in after the path was checked cannot lead outside the folder.
Result<int> OpenBeneath(const std::string& root, const std::string& rel) {
  // A link at the root itself is followed here, so Register passes a root that is already
  // resolved. For out/chart.png the loop opens out as a directory, then chart.png relative to it.
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail(ErrnoError("open", root, errno));
  std::string_view rest = rel;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string element(rest.substr(0, slash));
    const bool last = slash == std::string_view::npos;
    // O_NONBLOCK keeps the open from waiting for a writer if the last element is a FIFO; the
    // caller checks the file type afterwards.
    const int flags = last ? (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                           : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int next = ::openat(dir, element.c_str(), flags);
    // Saved at once because the close that follows can overwrite errno.
    const int open_errno = errno;
    ::close(dir);
    if (next < 0) return Fail(ErrnoError("open", JoinPath(root, rel), open_errno));
    if (last) return next;
    dir = next;
    rest.remove_prefix(slash + 1);
  }
}

// Reads up to 512 bytes with pread, which leaves the descriptor's offset where it was. An empty
// file is classified from an empty view.
Result<std::string> SniffFd(int fd) {
  char buf[512];
  ssize_t got;
  do {
    got = ::pread(fd, buf, sizeof buf, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Fail(ErrnoError("read", "", errno));
  return DetectContentType(std::string_view(buf, static_cast<std::size_t>(got)));
}

// Closes the descriptor on every way out of the scope, including the early returns hidden in
// QUARN_TRY.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// A missing key and a value of another type both read as empty, so a path of 42 ends in Register's
// "path is required" error.
std::string StringArg(const tools::ToolArgs& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

Result<std::string> classifyArtifactMediaType(std::string_view media_type, std::string_view kind) {
  const std::string requested = asciiLower(TrimSpace(kind));
  const std::string lower = asciiLower(media_type);
  // The slash is part of the prefix, so the whole top-level type must match: application/ogg is
  // refused for audio although it can hold sound.
  auto expect = [&](std::string_view want) -> Result<std::string> {
    if (lower.starts_with(std::string(want) + "/")) return std::string(want);
    return Fail(Sprintf("artifact requested as %s but detected %q", want, media_type));
  };
  // Auto tells only images from the rest; audio/mpeg comes out as file unless audio is asked for
  // by name.
  if (requested.empty() || requested == "auto") {
    return std::string(lower.starts_with("image/") ? kKindImage : kKindFile);
  }
  if (requested == kKindFile) return std::string(kKindFile);
  if (requested == kKindImage) return expect(kKindImage);
  if (requested == kKindAudio) return expect(kKindAudio);
  if (requested == kKindVideo) return expect(kKindVideo);
  return Fail(Sprintf("unsupported artifact kind %q", requested));
}

// Works from a path and opens the file anew, whereas Register sniffs the descriptor it has already
// checked.
Result<std::pair<std::string, std::string>> classifyArtifact(const std::string& path,
                                                             std::string_view kind) {
  auto sniffed = detectAttachmentMediaType(path);
  if (!sniffed) return Fail(Errorf("detect artifact media type: %w", sniffed.error()));
  std::string resolved_kind = QUARN_TRY(classifyArtifactMediaType(*sniffed, kind));
  return std::pair<std::string, std::string>{std::move(resolved_kind), *sniffed};
}

void ArtifactCollector::SetObserver(Observer observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

std::vector<SessionAttachment> ArtifactCollector::Artifacts() const {
  std::lock_guard lock(mu_);
  return items_;
}

void ArtifactCollector::Close() {
  auto runtime = runtime_.lock();
  {
    std::lock_guard lock(mu_);
    // The flag is tested and set under one lock, so of several concurrent calls only one goes on
    // to the registry.
    if (closed_) return;
    closed_ = true;
  }
  if (!runtime) return;
  auto registry = runtime->Registry();
  if (!registry) return;
  // A later collector may have registered its own tool under the same name. The cast yields null
  // for a missing or foreign tool, and BoundTo keeps another collector's tool in place.
  auto tool =
      std::dynamic_pointer_cast<PublishArtifactTool>(registry->Get(kPublishArtifactToolName));
  if (tool && tool->BoundTo(this)) registry->Remove(kPublishArtifactToolName);
}

Result<SessionAttachment> ArtifactCollector::Register(const Context& ctx, std::string_view path,
                                                      std::string_view filename,
                                                      std::string_view kind) {
  auto runtime = runtime_.lock();
  if (!runtime) return Fail("artifact collector is unavailable");
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("artifact collector is closed");
  }
  const std::string trimmed(TrimSpace(path));
  if (trimmed.empty()) return Fail("artifact path is required");
  // One copy of the binding serves the whole call, so the checks and the storing use the same
  // session, directory and service.
  const auto bound = runtime->inputBinding();
  if (!bound.attachments || bound.id.empty() || bound.work_dir.empty()) {
    return Fail("artifact runtime is not bound to a session");
  }
  // Both the work directory and the file are resolved before they are compared. If only the file
  // were, a work directory reached through a link would make its own files look outside.
  auto work = EvalSymlinks(bound.work_dir);
  if (!work) return Fail(Errorf("resolve artifact work directory: %w", work.error()));
  const std::string joined = IsAbs(trimmed) ? trimmed : JoinPath(*work, trimmed);
  auto resolved = EvalSymlinks(joined);
  if (!resolved) return Fail(Errorf("resolve artifact path: %w", resolved.error()));
  auto rel = Rel(*work, *resolved);
  // Testing for exactly ".." or a leading "../" still admits a file whose name merely begins with
  // two dots, such as ..notes.
  if (!rel || *rel == ".." || rel->starts_with("../")) {
    return Fail("artifact path must stay within the Runtime work directory");
  }
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) {
    return Fail(Errorf("stat artifact: %w", ErrnoError("stat", *resolved, errno)));
  }
  if (!S_ISREG(st.st_mode) || *rel == ".") return Fail("artifact path must be a regular file");

  // What is stored is the file opened here, checked to be the one inspected above.
  auto opened = OpenBeneath(*work, *rel);
  if (!opened) return Fail(Errorf("resolve artifact path: %w", opened.error()));
  FdCloser fd{*opened};
  struct stat fst {};
  if (::fstat(fd.fd, &fst) != 0) {
    return Fail(Errorf("stat artifact: %w", ErrnoError("fstat", *resolved, errno)));
  }
  // Inode and device together identify a file, so this refuses one that was swapped in between the
  // stat and the open.
  if (!S_ISREG(fst.st_mode) || fst.st_ino != st.st_ino || fst.st_dev != st.st_dev) {
    return Fail("artifact path must be a regular file");
  }
  // Non-blocking mode was needed only for the open; reads go on in the ordinary mode.
  if (int flags = ::fcntl(fd.fd, F_GETFL); flags >= 0) ::fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK);

  auto sniffed = SniffFd(fd.fd);
  if (!sniffed) return Fail(Errorf("detect artifact media type: %w", sniffed.error()));
  const std::string resolved_kind = QUARN_TRY(classifyArtifactMediaType(*sniffed, kind));
  const std::string media_type = *sniffed;
  // Without a given name the resolved path supplies it, so a link called latest that points to
  // out/chart.png is published as chart.png.
  const std::string name = !TrimSpace(filename).empty() ? std::string(filename) : Base(*resolved);
  const std::int64_t size = fst.st_size;

  artifactSource source;
  source.Origin = std::string(kPublishArtifactOrigin);
  source.Kind = resolved_kind;
  source.Filename = name;
  source.MediaType = media_type;
  source.Size = size;
  const int source_fd = fd.fd;
  // The opener captures the bare descriptor number, which fd closes when Register returns, so it
  // must not be called after that.
  source.Opener = [source_fd, name, media_type, size](const Context&) -> Result<OpenedSource> {
    // The duplicate gives the reader a descriptor of its own to close. It shares its file offset
    // with the source, hence the seek to the start.
    const int dup_fd = ::fcntl(source_fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return Fail(ErrnoError("dup", "", errno));
    if (::lseek(dup_fd, 0, SEEK_SET) != 0) {
      const Error err = ErrnoError("lseek", "", errno);
      ::close(dup_fd);
      return Fail(err);
    }
    return OpenedSource{NewFdReader(dup_fd), name, media_type, size};
  };
  SessionAttachment record =
      QUARN_TRY(bound.attachments->acceptArtifact(ctx, bound.id, run_id_, source));
  // The service stores new rows as accepted. SetStatus changes only the row, so the local record
  // is updated by hand afterwards.
  QUARN_TRY(bound.attachments->SetStatus(ctx, bound.id, record.ID, kAttachmentStatusGenerated));
  record.Status = std::string(kAttachmentStatusGenerated);

  Observer observer;
  {
    std::lock_guard lock(mu_);
    // Checked a second time because the storing ran without the lock and Close may have come in
    // meanwhile; such a record is not collected.
    if (closed_) return Fail("artifact collector closed while registering artifact");
    items_.push_back(record);
    observer = observer_;
  }
  // The copy is called outside the lock, so an observer can call Artifacts without deadlocking on
  // the mutex.
  if (observer) {
    try {
      observer(record);
    } catch (...) {
      // An observer's fault must not fail the registration.
    }
  }
  return record;
}

std::string PublishArtifactTool::Description() const {
  return "Publish a regular file that you created in the current working directory as a "
         "generated attachment. Use this only after the file is complete. The file is copied to "
         "Runtime-managed storage and may be delivered by the active channel.";
}

std::string PublishArtifactTool::Parameters() const {
  // The kind values here must stay in step with those classifyArtifactMediaType accepts; another
  // value is refused there.
  return R"({"type":"object","properties":{"path":{"type":"string","description":"Path to a completed regular file, relative to the current working directory"},"filename":{"type":"string","description":"Optional user-facing attachment filename"},"kind":{"type":"string","enum":["auto","image","file","audio","video"],"description":"Optional attachment kind; auto detects an image from its bytes"}},"required":["path"]})";
}

std::vector<std::string> PublishArtifactTool::PromptGuidelines() const {
  return {
      "When you create a file intended for the user, call publish_artifact with its "
      "work-directory-relative path. Do not claim a file is deliverable merely because you "
      "mentioned its path."};
}

std::string PublishArtifactTool::PromptSnippet() const {
  return "Publish a completed work-directory file as a channel artifact";
}

Result<tools::ToolResult> PublishArtifactTool::Execute(const Context& ctx,
                                                       const tools::ToolArgs& args) {
  // The shared pointer keeps the collector alive until the call ends, even if its owner lets go
  // meanwhile.
  auto collector = collector_.lock();
  if (!collector) return Fail("artifact publisher is unavailable");
  const SessionAttachment record = QUARN_TRY(collector->Register(
      ctx, StringArg(args, "path"), StringArg(args, "filename"), StringArg(args, "kind")));
  tools::ToolResult result;
  result.Text = Sprintf("Published generated %s %q as attachment %s.", record.Kind, record.Filename,
                        record.ID);
  return result;
}

// Success can carry a null pointer: with artifacts disabled there is no collector and no error, so
// callers test both the result and the pointer. A blank run ID is refused even when artifacts are
// disabled.
Result<std::shared_ptr<ArtifactCollector>> SessionRuntime::BeginArtifactCollection(
    std::string_view run_id) {
  QUARN_TRY(ensureOpen());
  if (TrimSpace(run_id).empty()) return Fail("artifact run ID is required");
  const InputBinding bound = inputBinding();
  if (!bound.artifact_enabled) return std::shared_ptr<ArtifactCollector>();
  if (!bound.attachments || !bound.registry || bound.id.empty() || bound.work_dir.empty()) {
    return Fail("artifact runtime is not bound to a session and registry");
  }
  auto collector = std::make_shared<ArtifactCollector>(weak_from_this(), std::string(run_id));
  // The tool gets only a weak reference; once the returned pointer and its copies are gone,
  // Execute reports the publisher as unavailable.
  bound.registry->Register(std::make_shared<PublishArtifactTool>(collector));
  return collector;
}

}  // namespace quarn::agentruntime::session
