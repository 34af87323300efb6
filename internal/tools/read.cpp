// The read tool: a text file as numbered lines; image files by extension take the image road.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <vector>

#include "internal/tools/args.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/file_kind.hpp"
#include "internal/tools/read_image.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::tools {
namespace {

constexpr size_t kMaxText = 50000;

constexpr std::string_view kReadParameters =
    R"json({"type":"object","properties":{"path":{"type":"string","description":"Path to the file to read"},"offset":{"type":"integer","description":"Line number to start reading from (1-indexed)"},"limit":{"type":"integer","description":"Maximum number of lines to read"},"imageMode":{"type":"string","enum":["auto","fast","detail","raw"],"description":"Image processing mode for image files. auto balances quality and request size; fast uses lower resolution; detail preserves more detail; raw sends the original file after safety checks."},"maxLongEdge":{"type":"integer","description":"Optional maximum long edge in pixels for image resizing"},"crop":{"type":"object","description":"Optional crop rectangle in source image pixels before resizing","properties":{"x":{"type":"integer"},"y":{"type":"integer"},"width":{"type":"integer"},"height":{"type":"integer"}},"required":["x","y","width","height"]}},"required":["path"]})json";

// The MIME type of an image file by its lower-cased extension, or empty for text.
std::string_view ImageMimeType(std::string_view path) {
  std::string ext = Ext(path);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<std::string_view, std::string_view> kImages[] = {
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},
      {".gif", "image/gif"},  {".webp", "image/webp"}};
  for (const auto& [e, mime] : kImages) {
    if (ext == e) return mime;
  }
  return {};
}

// Numbers the lines of the file from `start` (0-based), at most `count` of them, streaming it
// so that no more than the text cap and one read block are held however large the file is;
// past the cap only newlines are counted (for the total in the truncation note).
Result<std::string> ReadNumbered(const std::string& path, size_t start,
                                 std::optional<size_t> count) {
  // Non-blocking, so that a FIFO swapped in after the caller's check cannot hang the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  if (struct stat st{}; ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(Sprintf("path is not a regular file: %s", path));
  }
  std::string out;
  constexpr size_t kKeep = kMaxText + 4;  // enough to cut on a character boundary
  size_t line = 0;                        // index of the line being read
  bool line_open = false;                 // its number has been written
  auto in_range = [&] { return line >= start && (!count || line - start < *count); };
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path, err));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), size_t(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (in_range() && out.size() < kKeep) {
        if (!line_open) {
          out += std::to_string(line + 1);
          out += '\t';
          line_open = true;
        }
        out.append(piece.substr(0, std::min(piece.size(), kKeep - std::min(kKeep, out.size()))));
      }
      if (nl == std::string_view::npos) break;
      if (in_range() && out.size() < kKeep) {
        if (!line_open) out += std::to_string(line + 1) + "\t";
        out += '\n';
      }
      ++line;
      line_open = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  // The last line (empty after a final newline, or an empty file's only line).
  const size_t total = line + 1;
  if (start >= total) return std::string("(end of file)");
  if (in_range() && out.size() < kKeep) {
    if (!line_open) out += std::to_string(line + 1) + "\t";
    out += '\n';
  }
  if (out.size() > kMaxText) {
    std::string cut(TruncateUTF8(out, kMaxText));
    cut += Sprintf("\n... (truncated, total %d lines)", total);
    return cut;
  }
  return out;
}

class ReadTool final : public Tool {
 public:
  explicit ReadTool(Registry& registry) : registry_(registry) {}
  std::string Description() const override {
    return "Read the contents of a file. Supports text files and images (jpg, png, gif, webp). "
           "For text files, output is truncated at 2000 lines or 50KB. Use offset/limit for "
           "large files. For images, use imageMode=detail when OCR, screenshots, diagrams, or "
           "small text require more visual detail.";
  }
  std::string Name() const override { return "read"; }
  std::string Parameters() const override { return std::string(kReadParameters); }
  std::vector<std::string> PromptGuidelines() const override {
    return {"Use read to examine files instead of cat or sed.",
            "For image OCR, screenshots, diagrams, or small UI text, use read with "
            "imageMode=\"detail\".",
            "For localized image questions, use the crop parameter in source image pixels "
            "before reading the full image at high detail."};
  }
  std::string PromptSnippet() const override {
    return "Read file contents (preferred for inspecting files)";
  }

  Result<ToolResult> Execute(const Context&, const ToolArgs& args) override {
    auto path = StringArg(args, "path");
    if (!path || path->empty()) return Fail("path is required");
    auto resolved = registry_.ResolvePath(*path);
    if (!resolved) return Fail(Errorf("invalid path: %w", resolved.error()));
    if (auto mime = ImageMimeType(*resolved); !mime.empty()) {
      return ReadImageFile(registry_, *resolved, mime, args);
    }
    QUARN_TRY(RefuseSpecialFile(*resolved));
    size_t start = 0;
    if (auto offset = NumberArg(args, "offset"); offset && std::trunc(*offset) >= 1) {
      start = size_t(std::trunc(*offset)) - 1;
    }
    std::optional<size_t> count;
    if (auto limit = NumberArg(args, "limit"); limit && *limit > 0 && std::trunc(*limit) >= 1) {
      count = size_t(std::trunc(*limit));
    } else if (limit && *limit > 0) {
      count = 0;  // a fraction below one line
    }
    auto text = ReadNumbered(*resolved, start, count);
    if (!text) return Fail(Errorf("cannot read file: %w", text.error()));
    ToolResult result;
    result.Text = std::move(*text);
    return result;
  }

 private:
  Registry& registry_;
};

}  // namespace

std::shared_ptr<Tool> NewReadTool(Registry& registry) {
  return std::make_shared<ReadTool>(registry);
}

}  // namespace quarn::tools
