/*
 * Decides which files of a directory tree may enter a knowledge index and turns each one into
 * checked text with a media type, or into a short reason for leaving it out. Names are judged by
 * string checks alone; content goes through one function that checks size, link, bytes and
 * emptiness in that order. A reader object feeds that function from a relative path and keeps the
 * last directory's descriptor between calls. The parallel driver gives each thread its own reader,
 * so the threads share just an atomic index. Skip reasons travel inside a successful Result, apart
 * from failures.
 */
#include "internal/agentruntime/knowledge/admission.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agentruntime/knowledge/errors.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/symlinks.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::agentruntime::knowledge {

namespace {

// Entries must be lower-case because the name is lower-cased before the comparison: "Node_Modules"
// matches "node_modules", but an entry written "Build" would match nothing.
constexpr std::array<std::string_view, 11> kKnowledgeSkipDirs = {
    ".git", ".hg",   ".svn",     ".quarn", "node_modules", "vendor",
    "dist", "build", "coverage", ".next",  ".vite"};

// The extension lists need lower case and the leading dot, the form knowledgeLowerExtension
// returns.
constexpr std::array<std::string_view, 7> kKnowledgeDocumentExts = {
    ".md", ".mdx", ".txt", ".rst", ".adoc", ".html", ".htm"};
// ".md" is listed here too, so the code profile takes Markdown beside the sources.
constexpr std::array<std::string_view, 27> kKnowledgeCodeExts = {
    ".go",   ".ts",   ".tsx", ".js",   ".jsx", ".py",      ".java",  ".rs", ".c",
    ".h",    ".cpp",  ".hpp", ".cs",   ".rb",  ".php",     ".swift", ".kt", ".sql",
    ".json", ".yaml", ".yml", ".toml", ".xml", ".graphql", ".gql",   ".sh", ".md"};
constexpr std::array<std::string_view, 2> kKnowledgeNotesExts = {".md", ".txt"};

// Sorted by extension for a binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 49> kKnowledgeMediaTypes = {{
    {".adoc", "text/asciidoc"},
    {".bash", "application/x-sh"},
    {".c", "text/x-c"},
    {".cjs", "text/javascript"},
    {".cpp", "text/x-c++"},
    {".cs", "text/x-csharp"},
    {".css", "text/css"},
    {".csv", "text/csv"},
    {".gif", "image/gif"},
    {".go", "text/x-go"},
    {".gql", "application/graphql"},
    {".graphql", "application/graphql"},
    {".h", "text/x-c"},
    {".hpp", "text/x-c++"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".ini", "text/plain"},
    {".java", "text/x-java"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript"},
    {".json", "application/json"},
    {".jsx", "text/javascript"},
    {".kt", "text/x-kotlin"},
    {".markdown", "text/markdown"},
    {".md", "text/markdown"},
    {".mdx", "text/markdown"},
    {".mjs", "text/javascript"},
    {".pdf", "application/pdf"},
    {".php", "application/x-httpd-php"},
    {".png", "image/png"},
    {".py", "text/x-python"},
    {".rb", "text/x-ruby"},
    {".rs", "text/x-rust"},
    {".rst", "text/x-rst"},
    {".sh", "application/x-sh"},
    {".sql", "application/sql"},
    {".svg", "image/svg+xml"},
    {".swift", "text/x-swift"},
    {".toml", "application/toml"},
    {".ts", "text/x-typescript"},
    {".tsx", "text/x-typescript"},
    {".txt", "text/plain"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
}};

template <std::size_t N>
bool KnowledgeExtIn(const std::array<std::string_view, N>& list, std::string_view ext) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

// Lower-cases the first letter so that the text can follow a colon, as in "open a.md: no such file
// or directory".
std::string KnowledgeErrnoText(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return reason;
}

// Reads the whole regular file `name` of the open directory, refusing to follow a link.
Result<std::string> ReadKnowledgeFileAt(int dir_fd, const std::string& name,
                                        std::int64_t size_hint) {
  // The name is resolved against the open directory, so renaming a parent directory in the
  // meantime does not change which file is opened.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail("open " + name + ": " + KnowledgeErrnoText(errno));
  std::string data;
  // The spare byte leaves room for the read that reports the end: a 10-byte file gets 11 bytes,
  // the first read fills 10 and the second returns 0 without growing the buffer. A negative hint
  // counts as 0.
  data.resize(static_cast<std::size_t>(std::max<std::int64_t>(size_hint, 0)) + 1);
  std::size_t used = 0;
  while (true) {
    // A full buffer must grow before the next read, since a read of zero bytes returns 0 and would
    // pass for the end of the file. For example, 11 bytes become 4118.
    if (used == data.size()) data.resize(data.size() * 2 + 4096);
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      // The interrupted call transferred nothing, so repeating it neither loses nor doubles bytes.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail("read " + name + ": " + KnowledgeErrnoText(err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the zero-filled rest of the buffer, which the caller's NUL check would otherwise take
  // for binary content.
  data.resize(used);
  return data;
}

bool KnowledgeOnlySpace(std::string_view text) { return TrimSpace(text).empty(); }

// CR LF as LF; the runs between carriage returns are copied whole.
std::string KnowledgeTextWithoutCRLF(std::string_view data) {
  std::string text;
  text.reserve(data.size());
  std::size_t from = 0;
  for (std::size_t cr; (cr = data.find('\r', from)) != std::string_view::npos; from = cr + 1) {
    // A carriage return is dropped just before a line feed: "a\r\nb" becomes "a\nb", while the
    // lone one in "a\rb" stays.
    const bool before_lf = cr + 1 < data.size() && data[cr + 1] == '\n';
    text.append(data.substr(from, cr - from + (before_lf ? 0 : 1)));
  }
  text.append(data.substr(from));
  return text;
}

}  // namespace

bool knowledgeSkippedDirectory(std::string_view name) {
  const std::string lower = ToLowerASCII(name);
  return std::find(kKnowledgeSkipDirs.begin(), kKnowledgeSkipDirs.end(), lower) !=
         kKnowledgeSkipDirs.end();
}

// The directory part is cut off first so that a dot in it does not count: "v1.2/README" has no
// extension. "a.tar.GZ" gives ".gz", and a dot file such as ".gitignore" is its own extension.
std::string knowledgeLowerExtension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return ToLowerASCII(name.substr(dot));
}

bool knowledgeBaseAllowedFile(std::string_view profile, std::string_view path) {
  const std::string ext = knowledgeLowerExtension(path);
  // Names without an extension, such as "Makefile", are refused under every profile.
  if (ext.empty()) return false;
  if (profile == "documents") return KnowledgeExtIn(kKnowledgeDocumentExts, ext);
  if (profile == "code") return KnowledgeExtIn(kKnowledgeCodeExts, ext);
  if (profile == "mixed") {
    return KnowledgeExtIn(kKnowledgeDocumentExts, ext) || KnowledgeExtIn(kKnowledgeCodeExts, ext);
  }
  if (profile == "notes") return KnowledgeExtIn(kKnowledgeNotesExts, ext);
  // An unknown profile admits nothing.
  return false;
}

Result<std::string> knowledgeRelativePath(std::string_view root, std::string_view path) {
  std::string rel = QUARN_TRY(Rel(root, path));
  // The slash is part of the test so that a child whose name merely starts with two dots, such as
  // "..notes", still counts as below the root.
  if (rel == ".." || rel.starts_with("../")) {
    return Fail(Sprintf("%s is not below %s", path, root));
  }
  return rel;
}

std::string knowledgeMediaType(std::string_view path) {
  const std::string ext = knowledgeLowerExtension(path);
  // The binary search holds only while the table stays sorted by extension, so a new entry must go
  // in at its place and the array size must grow with it.
  const auto it = std::lower_bound(kKnowledgeMediaTypes.begin(), kKnowledgeMediaTypes.end(), ext,
                                   [](const auto& entry, const std::string& key) {
                                     return entry.first < std::string_view(key);
                                   });
  // lower_bound gives the first entry not less than the key, which may be a different extension,
  // so equality is checked as well.
  if (it == kKnowledgeMediaTypes.end() || it->first != ext) return "text/plain";
  std::string_view type = it->second;
  if (const std::size_t semi = type.find(';'); semi != std::string_view::npos) {
    type = TrimSpace(type.substr(0, semi));
  }
  return std::string(type);
}

std::string knowledgeFileTitle(std::string_view path, std::string_view text) {
  std::size_t start = 0;
  // The bound includes the size so that empty text and the empty piece after a final line feed
  // take one ordinary pass and leave through the break.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimSpace(text.substr(start, end - start));
    if (line.starts_with('#')) {
      // For a line of "#" alone find_first_not_of returns npos, and the minimum turns that into
      // the whole line; the search then goes on. "## Setup" yields "Setup".
      line.remove_prefix(std::min(line.find_first_not_of('#'), line.size()));
      line = TrimSpace(line);
      if (!line.empty()) return std::string(line);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return Base(path);
}

std::string knowledgeSHA256(std::string_view bytes) { return Sha256Hex(bytes); }

// Failing to get the file's information is an error, whereas failing to open or read it is the
// skip reason "unreadable". The entry's descriptor is borrowed and stays open.
Result<knowledgeAdmission> readIndexableKnowledgeFile(const Context& ctx, const std::string& root,
                                                      const KnowledgeWalkEntry& entry,
                                                      std::int64_t max_file_bytes) {
  if (ctx.IsDone()) return Fail(ContextError(ctx));
  const std::string name(entry.name);
  struct stat st {};
  // Looks at the entry itself and not at a link's target, which the link test below depends on.
  if (::fstatat(entry.dirFD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail("lstat " + std::string(entry.path) + ": " + KnowledgeErrnoText(errno));
  }
  // Refuses by the reported size before anything is read into memory; a file of exactly the limit
  // passes.
  if (static_cast<std::int64_t>(st.st_size) > max_file_bytes) {
    return knowledgeAdmission{std::nullopt, "too_large"};
  }
  // The walk never follows links and starts at the resolved root, so a regular entry is its
  // own resolved location. Only an entry that turned into a link since the walk met it needs
  // resolving, and then it must still lie inside the root.
  std::string relative(entry.relativePath);
  // A link is not admitted in either case: a target outside the root fails the call, and one
  // inside is skipped as "unreadable".
  if (S_ISLNK(st.st_mode)) {
    Result<std::string> resolved = EvalSymlinks(entry.path);
    if (!resolved) return knowledgeAdmission{std::nullopt, "unreadable"};
    Result<std::string> rel = Rel(root, *resolved);
    if (!rel || *rel == ".." || rel->starts_with("../")) {
      return Fail(Errorf("%w: path escaped root", Error(kKnowledgeBaseRootUnavailable)));
    }
    return knowledgeAdmission{std::nullopt, "unreadable"};
  }
  Result<std::string> data = ReadKnowledgeFileAt(entry.dirFD, name, st.st_size);
  if (!data) return knowledgeAdmission{std::nullopt, "unreadable"};
  // A file that grew past the limit after the size check is still refused.
  if (static_cast<std::int64_t>(data->size()) > max_file_bytes) {
    return knowledgeAdmission{std::nullopt, "too_large"};
  }
  // Checks the raw bytes, before any clean-up. NUL needs its own test because it is valid UTF-8.
  if (data->find('\0') != std::string::npos || !IsValidUTF8(*data)) {
    return knowledgeAdmission{std::nullopt, "binary_or_non_utf8"};
  }
  std::string text = KnowledgeTextWithoutCRLF(*data);
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  // Tested after the byte-order mark is gone, so a file holding nothing but the mark counts as
  // empty.
  if (KnowledgeOnlySpace(text)) return knowledgeAdmission{std::nullopt, "empty"};
  knowledgeSourceFile file;
  // The media type is taken before `relative` is moved from on the next line.
  file.mediaType = knowledgeMediaType(relative);
  file.relativePath = std::move(relative);
  file.data = std::move(*data);
  file.text = std::move(text);
  return knowledgeAdmission{std::move(file), ""};
}

knowledgeFileReader::knowledgeFileReader(std::string root, std::int64_t max_file_bytes)
    : root_(std::move(root)), max_file_bytes_(max_file_bytes) {}

knowledgeFileReader::~knowledgeFileReader() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

Result<knowledgeAdmission> knowledgeFileReader::Read(const Context& ctx,
                                                     const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  const std::string_view dir =
      slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash);
  // The descriptor test is needed besides the name: a new reader has an empty `dir_`, which equals
  // the directory of a file directly in the root. After a failed open the descriptor is negative,
  // so the next call tries again.
  if (dir_fd_ < 0 || dir != dir_) {
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = OpenBelowRoot(dir);
    dir_ = dir;
    if (dir_fd_ < 0) return knowledgeAdmission{std::nullopt, "unreadable"};
  }
  const std::string path = root_ + "/" + relative;
  KnowledgeWalkEntry entry;
  entry.relativePath = relative;
  // "a/b/c.md" splits into the directory "a/b" and the name "c.md"; without a slash the whole path
  // is the name.
  entry.name = std::string_view(relative).substr(slash == std::string::npos ? 0 : slash + 1);
  entry.path = path;
  entry.dirFD = dir_fd_;
  entry.type = KnowledgeWalkType::kRegular;
  return readIndexableKnowledgeFile(ctx, root_, entry, max_file_bytes_);
}

// Each directory on the way is opened without following a link.
int knowledgeFileReader::OpenBelowRoot(std::string_view dir) const {
  // The root itself may be a link, as it is opened without O_NOFOLLOW. An empty `dir` returns this
  // descriptor, and the caller owns whatever is returned.
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t start = 0; fd >= 0 && start < dir.size();) {
    std::size_t slash = dir.find('/', start);
    if (slash == std::string_view::npos) slash = dir.size();
    const std::string part(dir.substr(start, slash - start));
    // Opens one part relative to the last, so "docs/api" takes two steps. The parent is closed
    // whether or not this succeeds, and a failure ends the loop with a negative result.
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    start = slash + 1;
  }
  return fd;
}

Result<knowledgeAdmission> readIndexableKnowledgeFileBelow(const Context& ctx,
                                                           const std::string& root,
                                                           const std::string& relative,
                                                           std::int64_t max_file_bytes) {
  // The temporary reader closes its directory at the end of this statement, so nothing is reused
  // between calls.
  return knowledgeFileReader(root, max_file_bytes).Read(ctx, relative);
}

void readKnowledgeFilesInParallel(
    const Context& ctx, const std::string& root, std::int64_t max_file_bytes, std::size_t count,
    const std::function<const std::string&(std::size_t)>& path,
    const std::function<void(std::size_t, Result<knowledgeAdmission>)>& fn) {
  // Hands out each index once, so no file is read twice. Results arrive in no fixed order, and
  // `path` and `fn` must bear calls from several threads at once.
  std::atomic<std::size_t> next{0};
  auto reader = [&] {
    knowledgeFileReader files(root, max_file_bytes);
    // An index taken after the context is done gets no call of `fn`, so a caller cannot count on
    // `count` results.
    for (std::size_t i; (i = next.fetch_add(1)) < count && !ctx.IsDone();) {
      fn(i, files.Read(ctx, path(i)));
    }
  };
  // hardware_concurrency may return 0 when the number is unknown; the clamp makes that 1.
  const unsigned threads = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1,
                                                kKnowledgeFileReaders);
  // Declared after `next` and `reader`, so its destructor joins the threads before the state they
  // use by reference goes away.
  std::vector<std::jthread> others;
  // Starts at 1 because the caller is a reader too: two files on four threads start one extra
  // thread, and a count of 0 starts none.
  for (std::size_t t = 1; t < std::min<std::size_t>(threads, count); ++t) {
    others.emplace_back(reader);
  }
  reader();
}

}  // namespace quarn::agentruntime::knowledge
