/*
 * Answers requests for the web UI from a pack linked into the program or from a folder on disk,
 * both behind one small source interface. `handleWebUI` reads the configuration on each request
 * and gets a handler from `uiHandler`; `uiFSHandler` then turns the path into a file name, or
 * falls back to the index page so that the front end's own routes load. Other files go through
 * `ServeFile`, with dates, ranges and gzip twins, while the index goes through `serveUIIndex`,
 * with an ETag and a content policy. `ParsePack` cuts the linked pack into views that stay valid
 * as long as the process runs.
 */
#include "internal/serve/webui/handler.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "internal/util/crypto.hpp"
#include "internal/util/embed.hpp"
#include "internal/util/httpserver/compress.hpp"
#include "internal/util/mime_sniff.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/url.hpp"

namespace quarn::serve::webui {

namespace fs = std::filesystem;
using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

// Headers have to be set before WriteHeader sends the status. `ServeFile` may already have set the
// type of the file it meant to send, and the plain text type set here takes its place.
void WritePlain(ResponseWriter& w, int status, std::string_view text) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

// One file as a source hands it out: its bytes and, for files on disk, when it changed.
struct UIFile {
  std::string data;
  // Unset for built-in files, which therefore get no Last-Modified and skip the If-Modified-Since
  // check.
  std::optional<time_t> modified;
};

enum class EntryKind { kMissing, kFile, kDirectory };

// Names passed in are cleaned and relative, with no leading slash. A name that `Kind` calls a file
// can still fail in `Read`, for example when it is deleted in between, so callers check both.
class FileSource {
 public:
  virtual ~FileSource() = default;
  virtual EntryKind Kind(const std::string& name) const = 0;
  virtual std::optional<UIFile> Read(const std::string& name) const = 0;
  virtual std::string_view MissingMessage() const = 0;
};

class EmbeddedSource final : public FileSource {
 public:
  // The pack lists files only, so a folder is inferred from the names: "assets" is one because
  // "assets/app.js" starts with "assets/". The added slash keeps "asset" from matching too.
  EntryKind Kind(const std::string& name) const override {
    if (name.empty() || name == ".") return EntryKind::kDirectory;
    std::string prefix = name + "/";
    for (const auto& f : EmbeddedFiles()) {
      if (f.name == name) return EntryKind::kFile;
      if (f.name.starts_with(prefix)) return EntryKind::kDirectory;
    }
    return EntryKind::kMissing;
  }
  std::optional<UIFile> Read(const std::string& name) const override {
    for (const auto& f : EmbeddedFiles()) {
      if (f.name == name) return UIFile{std::string(f.data), std::nullopt};
    }
    return std::nullopt;
  }
  std::string_view MissingMessage() const override { return kEmbeddedMissing; }
};

class DiskSource final : public FileSource {
 public:
  explicit DiskSource(std::string root) : root_(std::move(root)) {}

  EntryKind Kind(const std::string& name) const override {
    auto path = Inside(name);
    if (!path) return EntryKind::kMissing;
    std::error_code ec;
    auto st = fs::status(*path, ec);
    // A path that leads out of the folder and one that does not exist both end as kMissing, so a
    // client cannot tell them apart.
    if (ec || !fs::exists(st)) return EntryKind::kMissing;
    return fs::is_directory(st) ? EntryKind::kDirectory : EntryKind::kFile;
  }
  std::optional<UIFile> Read(const std::string& name) const override {
    auto path = Inside(name);
    if (!path) return std::nullopt;
    std::error_code ec;
    // Leaves out folders, pipes and devices, on which the read below could fail or block.
    if (!fs::is_regular_file(*path, ec)) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    // Only `in` is tested. Copying an empty file sets the fail bit on `out`, and that must not
    // turn an empty file into a missing one.
    if (in.bad()) return std::nullopt;
    struct stat st {};
    std::optional<time_t> modified;
    if (::stat(path->c_str(), &st) == 0) modified = st.st_mtime;
    return UIFile{std::move(out).str(), modified};
  }
  std::string_view MissingMessage() const override { return kDiskMissing; }

 private:
  // The file for a cleaned name, unless a link leads it out of the folder.
  std::optional<fs::path> Inside(const std::string& name) const {
    std::error_code ec;
    // The root is resolved as well as the file. If the root were itself reached through a link, a
    // resolved file would otherwise never seem to lie inside it.
    fs::path root = fs::weakly_canonical(fs::path(root_), ec);
    if (ec) return std::nullopt;
    fs::path full = fs::weakly_canonical(root / name, ec);
    if (ec) return std::nullopt;
    auto rel = full.lexically_relative(root);
    if (rel.empty()) return std::nullopt;
    // Compares the first path component, not the first characters, so a file named "..x" is
    // allowed. With root /srv/ui, a link to /srv/secret.txt gives "../secret.txt" and is refused.
    if (rel != "." && *rel.begin() == "..") return std::nullopt;
    return full;
  }
  std::string root_;
};

std::string_view Extension(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/app" has no extension. "app.js.gz"
  // gives ".gz", with the dot included.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot);
}

// Looks the lowercased extension up in a fixed table, so the types do not depend on the machine's
// own MIME files. An empty result tells `ServeFile` to look at the bytes instead.
std::string TypeByExtension(std::string_view name) {
  std::string ext(Extension(name));
  // `tolower` is undefined for negative values, which a plain char above 127 may be; hence the
  // cast.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return {};
}

// Spells the names out because strftime would take them from the locale, while HTTP dates are in
// English. 1700000000 becomes "Tue, 14 Nov 2023 22:13:20 GMT".
std::string HTTPDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<time_t> ParseHTTPDate(const std::string& text) {
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // A missing header arrives as empty text and fails here too. The caller then ignores the
  // condition and sends the file.
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

struct ByteRange {
  size_t start = 0, length = 0;
};

// One "bytes=" range of a body of `size` bytes. nullopt with `bad` false: serve it all
// (no range, or several, which we do not split into parts).
std::optional<ByteRange> ParseRange(std::string_view header, size_t size, bool& bad) {
  // There are three outcomes: a range, nullopt with `bad` false for the whole body, and nullopt
  // with `bad` true, which the caller answers with 416.
  bad = false;
  if (header.empty()) return std::nullopt;
  if (!header.starts_with("bytes=")) {
    bad = true;
    return std::nullopt;
  }
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) {
    bad = true;
    return std::nullopt;
  }
  // The whole piece has to be digits. Signs, inner spaces, an empty piece and numbers too large
  // for size_t are all refused.
  auto number = [](std::string_view s, size_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
  ByteRange r;
  // "-3" asks for the last three bytes: with 14 in all, start is 11 and length 3. A count larger
  // than the body means all of it.
  if (first.empty()) {
    size_t n = 0;
    if (!number(last, n) || n == 0 || size == 0) {
      bad = true;
      return std::nullopt;
    }
    if (n > size) n = size;
    r.start = size - n;
    r.length = n;
    return r;
  }
  size_t start = 0;
  // An empty body ends here for any start, so `size - 1` below cannot wrap around.
  if (!number(first, start) || start >= size) {
    bad = true;
    return std::nullopt;
  }
  size_t end = size - 1;
  if (!last.empty()) {
    if (!number(last, end) || end < start) {
      bad = true;
      return std::nullopt;
    }
    // An end past the body is cut back: "10-100" of 14 bytes ends at 13 and has length 4.
    if (end >= size) end = size - 1;
  }
  r.start = start;
  r.length = end - start + 1;
  return r;
}

// The bundler writes everything under assets/ with a hash of its content in the name: such a
// name never changes its bytes, so browsers may keep it for good.
bool ContentHashed(std::string_view name) { return name.starts_with("assets/"); }

// The gzip twin the build wrote beside `name`, when the request takes gzip and asks for no
// range (ranges count the raw bytes). A twin on disk older than its file is stale and unused.
std::optional<UIFile> GzipTwin(const Request& r, const FileSource& source, const std::string& name,
                               const UIFile& file) {
  if (!r.Header("Range").empty() || !httpserver::AcceptsGzip(r)) return std::nullopt;
  if (source.Kind(name + ".gz") != EntryKind::kFile) return std::nullopt;
  auto twin = source.Read(name + ".gz");
  // Times are compared only when both are known, so a built-in twin always counts as fresh. Equal
  // times count as fresh too.
  if (!twin || (file.modified && twin->modified && *twin->modified < *file.modified)) {
    return std::nullopt;
  }
  return twin;
}

// Asks only whether the twin exists, not whether it is fresh or wanted. The Vary header is needed
// on the uncompressed answer as well, or a cache could hand one encoding to every client.
bool HasGzipTwin(const FileSource& source, const std::string& name) {
  return source.Kind(name + ".gz") == EntryKind::kFile;
}

// Whether an If-None-Match list names `etag` (weak or strong) or is "*".
bool NoneMatchNames(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view one = header.substr(0, comma);
    // Without a comma, `one` already holds the entire rest, and emptying the header ends the loop.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == "*" || one == etag) return true;
  }
  return false;
}

void ServeFile(ResponseWriter& w, const Request& r, const FileSource& source,
               const std::string& name, const UIFile& file) {
  std::string type = TypeByExtension(name);
  if (type.empty()) {
    // Sniffing sees only the first 512 bytes, and only when the extension is unknown or absent.
    type = DetectContentType(std::string_view(file.data).substr(0, 512));
  }
  w.SetHeader("Content-Type", type);
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Accept-Ranges", "bytes");
  // 31536000 seconds are 365 days.
  if (ContentHashed(name)) w.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
  if (HasGzipTwin(source, name)) httpserver::AddVary(w, "Accept-Encoding");
  if (file.modified) {
    w.SetHeader("Last-Modified", HTTPDate(*file.modified));
    auto since = ParseHTTPDate(r.Header("If-Modified-Since"));
    // Both times are in whole seconds, and a file as old as the client's copy counts as unchanged.
    // Vary and the cache headers are already set, so the 304 carries them.
    if (since && (r.method == "GET" || r.method == "HEAD") && *file.modified <= *since) {
      w.WriteHeader(304);
      return;
    }
  }
  // Comes before the range handling, which is possible because `GzipTwin` refuses any request with
  // a Range header. Content-Type stays that of the original file.
  if (auto twin = GzipTwin(r, source, name, file)) {
    w.SetHeader("Content-Encoding", "gzip");
    w.WriteHeader(200);
    // HEAD gets the same status and headers as GET, without the body.
    if (r.method != "HEAD") w.Write(twin->data);
    return;
  }
  bool bad = false;
  auto range = ParseRange(r.Header("Range"), file.data.size(), bad);
  if (bad) {
    w.SetHeader("Content-Range", "bytes */" + std::to_string(file.data.size()));
    WritePlain(w, 416, "invalid range");
    return;
  }
  std::string_view body = file.data;
  if (range) {
    // The last position is inclusive, hence the minus one: start 0 and length 7 of 14 bytes give
    // "bytes 0-6/14".
    w.SetHeader("Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                     std::to_string(range->start + range->length - 1) + "/" +
                                     std::to_string(file.data.size()));
    body = body.substr(range->start, range->length);
    w.WriteHeader(206);
  } else {
    w.WriteHeader(200);
  }
  if (r.method != "HEAD") w.Write(body);
}

// The index page is asked for anew every time (no-cache) and answered 304 while its ETag, a
// hash of its bytes (and of the encoding sent), still matches.
void serveUIIndex(ResponseWriter& w, const Request& r, const FileSource& source) {
  auto index = source.Read("index.html");
  // The caller has already seen an index file, so this is reached when the file cannot be read or
  // has just vanished.
  if (!index) return WritePlain(w, 503, kIndexMissing);
  auto twin = GzipTwin(r, source, "index.html", *index);
  // The tag comes from the raw bytes in both cases. The "-gz" suffix keeps a client that holds one
  // encoding from getting a 304 meant for the other. The quotes are part of the tag, as
  // `NoneMatchNames` expects.
  std::string etag = "\"" + Sha256Hex(index->data).substr(0, 32) + (twin ? "-gz" : "") + "\"";
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Content-Security-Policy", std::string(kContentSecurityPolicy));
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("ETag", etag);
  if (HasGzipTwin(source, "index.html")) httpserver::AddVary(w, "Accept-Encoding");
  if ((r.method == "GET" || r.method == "HEAD") && NoneMatchNames(r.Header("If-None-Match"), etag)) {
    w.WriteHeader(304);
    return;
  }
  if (twin) w.SetHeader("Content-Encoding", "gzip");
  w.WriteHeader(200);
  if (r.method != "HEAD") w.Write(twin ? twin->data : index->data);
}

void uiFSHandler(ResponseWriter& w, const Request& r, const FileSource& source) {
  auto decoded = PathUnescape(r.path);
  // A NUL would cut the name short in the system calls that take C strings, so that a different
  // file would be opened than the one checked.
  if (!decoded || decoded->find('\0') != std::string::npos) {
    return WritePlain(w, 400, "invalid path");
  }
  // Decoding has to come first, so that "%2e%2e" is seen as "..". The leading slash then stops
  // ".." at the root: "/assets/../../x" becomes "/x" and, once stripped, "x".
  std::string name = CleanPath("/" + *decoded);
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (name.empty()) name = "index.html";
  // A folder is not listed; it falls through to the index like an unknown name, and so does a file
  // whose read fails.
  if (source.Kind(name) == EntryKind::kFile) {
    if (name == "index.html") return serveUIIndex(w, r, source);
    auto file = source.Read(name);
    if (file) return ServeFile(w, r, source, name, *file);
  }
  // Unknown names get the index with status 200, since a path such as /sessions/abc exists only
  // inside the front end.
  if (source.Kind("index.html") == EntryKind::kFile) return serveUIIndex(w, r, source);
  WritePlain(w, 503, source.MissingMessage());
}

// Relies on Linux's /proc. Where the link cannot be read the result is empty, and
// `resolveWebUIDir` leaves out the folders based on it.
std::string ExecutableDir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path().string();
}

}  // namespace

// The names and bytes in the result are views into `pack`, so its memory has to outlive them.
std::vector<EmbeddedFile> ParsePack(std::string_view pack) {
  std::vector<EmbeddedFile> files;
  // Takes one line off the front of `pack`, so that after the last index line `pack` begins at the
  // first file's bytes. A line without its newline counts as malformed.
  auto line = [&pack](std::string_view& out) {
    auto nl = pack.find('\n');
    if (nl == std::string_view::npos) return false;
    out = pack.substr(0, nl);
    pack.remove_prefix(nl + 1);
    return true;
  };
  std::string_view head;
  if (!line(head) || !head.starts_with("QUARNUI1 ")) return {};
  size_t count = 0;
  head.remove_prefix(9);
  if (std::from_chars(head.data(), head.data() + head.size(), count).ec != std::errc()) return {};
  std::vector<std::pair<size_t, std::string_view>> index;
  for (size_t i = 0; i < count; ++i) {
    std::string_view entry;
    if (!line(entry)) return {};
    auto space = entry.find(' ');
    size_t size = 0;
    if (space == std::string_view::npos ||
        std::from_chars(entry.data(), entry.data() + space, size).ec != std::errc()) {
      return {};
    }
    index.emplace_back(size, entry.substr(space + 1));
  }
  // Sizes are taken off one after another: with "3 a", "2 b" and "abcde", a gets "abc" and b gets
  // "de". One size beyond what is left discards the whole pack, including the files already cut.
  for (const auto& [size, name] : index) {
    if (size > pack.size()) return {};
    files.push_back({name, pack.substr(0, size)});
    pack.remove_prefix(size);
  }
  return files;
}

const std::vector<EmbeddedFile>& EmbeddedFiles() {
  // Parsed once, on the first call; C++ makes that initialisation safe between threads.
  static const std::vector<EmbeddedFile> files = ParsePack(QUARN_EMBEDDED(webui_pack));
  return files;
}

bool hasUIIndex(const std::string& dir) {
  std::error_code ec;
  auto st = fs::status(fs::path(dir) / "index.html", ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::string resolveWebUIDir(const std::string& given) {
  std::string dir = given.empty() ? "ui/dist" : given;
  if (dir.starts_with("/")) return dir;
  std::vector<std::string> candidates;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  bool have_cwd = !ec;
  if (have_cwd) candidates.push_back((cwd / dir).string());
  if (auto exe = ExecutableDir(); !exe.empty()) {
    candidates.push_back((fs::path(exe) / dir).string());
    candidates.push_back((fs::path(exe) / ".." / "share" / "quarn" / dir).string());
  }
  for (const auto& c : candidates) {
    if (hasUIIndex(c)) return c;
  }
  // With no index anywhere, the current folder's candidate is returned all the same; it was pushed
  // first, so it is the front. Its requests then end in the 503 message, or in whatever files the
  // folder does hold.
  return have_cwd ? candidates.front() : dir;
}

httpserver::Handler uiHandler(const std::string& dir) {
  std::shared_ptr<FileSource> source;
  // "./ui/dist/" also cleans to "ui/dist" and means the bundle. To serve a folder of that name
  // from disk, it has to be given by its absolute path.
  if (dir.empty() || CleanPath(dir) == "ui/dist") {
    source = std::make_shared<EmbeddedSource>();
  } else {
    source = std::make_shared<DiskSource>(resolveWebUIDir(dir));
  }
  // The copied pointer keeps the source alive as long as any copy of the handler.
  return [source](ResponseWriter& w, const Request& r) { uiFSHandler(w, r, *source); };
}

httpserver::Handler handleWebUI(ConfigSnapshot snapshot) {
  // The source is picked again on each request, so a changed folder or switch takes effect on the
  // next one. `cfg` holds its snapshot until the answer is written, even if the configuration is
  // replaced meanwhile. An empty snapshot function counts as no configuration.
  return [snapshot = std::move(snapshot)](ResponseWriter& w, const Request& r) {
    auto cfg = snapshot ? snapshot() : nullptr;
    if (!cfg || !cfg->WebUI.Enabled) return WritePlain(w, 404, "404 page not found");
    uiHandler(cfg->WebUI.Dir)(w, r);
  };
}

}  // namespace quarn::serve::webui
