// The insert tool: text at one structural position of a UTF-8 file (head, tail, before or
// after a line), with strict arguments, dedupe, dry runs, and a streaming path for files too
// large to load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "internal/tools/args.hpp"
#include "internal/tools/atomic_write.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/file_diff.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/files.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::tools {
namespace {

// Inserts text at one byte offset of a file and replaces the file atomically. Execute checks the
// arguments before it touches the file, takes the registry's lock on the resolved path, and then
// chooses a route by size. A file of up to 32 MiB is loaded, compared for dedupe, diffed, and read
// again just before the write. A larger one goes to ExecuteLarge, which validates and scans it
// through one descriptor in fixed blocks, with no dedupe and no diff. Both routes find the offset
// first, then adjust newlines, then either report a dry run or write.
constexpr int64_t kLargeFileBytes = 33554432;  // 32 MiB
constexpr size_t kStreamBuffer = 131072;

constexpr std::string_view kInsertParameters =
    R"json({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"},"position":{"type":"object","properties":{"type":{"type":"string","enum":["head","tail","before_line","after_line"]},"line":{"type":"integer","minimum":1}},"required":["type"]},"create_if_missing":{"type":"boolean","default":false},"ensure_newline":{"type":"boolean","default":true},"dedupe":{"type":"object","properties":{"enabled":{"type":"boolean","default":false},"mode":{"type":"string","enum":["exact","trimmed","line"],"default":"exact"}}},"dry_run":{"type":"boolean","default":false}},"required":["path","content","position"]})json";

// `line` stays 0 for head and tail and is at least 1 for the two line types.
struct Position {
  std::string type;
  int64_t line = 0;
};

struct Dedupe {
  bool enabled = false;
  std::string mode = "exact";
};

Result<Position> ParsePosition(const ToolArgs& args) {
  auto it = args.find("position");
  if (it == args.end() || !it->is_object()) {
    return Fail("position is required and must be an object");
  }
  for (const auto& [key, value] : it->items()) {
    if (key != "type" && key != "line") return Fail(Sprintf("unsupported position field: %s", key));
  }
  Position pos;
  pos.type = StringArg(*it, "type").value_or("");
  if (pos.type != "head" && pos.type != "tail" && pos.type != "before_line" &&
      pos.type != "after_line") {
    return Fail(Sprintf("invalid position type: %s", pos.type));
  }
  auto line = it->find("line");
  if (pos.type == "head" || pos.type == "tail") {
    if (line != it->end()) return Fail(Sprintf("line is not allowed for position type %s", pos.type));
    return pos;
  }
  if (line == it->end()) return Fail(Sprintf("line is required for position type %s", pos.type));
  const Error bad_line("line must be an integer greater than or equal to 1");
  if (line->is_number_integer()) {
    // The unsigned kind is checked against INT64_MAX before the cast, which would otherwise turn a
    // huge value negative. A negative integer arrives as the signed kind and is caught by the test
    // for less than 1.
    if (line->is_number_unsigned()) {
      if (line->get<uint64_t>() > uint64_t(INT64_MAX)) return Fail(bad_line);
      pos.line = int64_t(line->get<uint64_t>());
    } else {
      pos.line = line->get<int64_t>();
    }
  } else if (line->is_number_float()) {
    double v = line->get<double>();
    // 3.0 is taken as 3; 3.5 differs from its floor and is refused, and so is a value above
    // 9.0e18, before the cast to int64_t.
    if (v != std::floor(v) || v > 9.0e18) return Fail(bad_line);
    pos.line = int64_t(v);
  } else {
    return Fail(bad_line);
  }
  if (pos.line < 1) return Fail(bad_line);
  return pos;
}

// Absent or null means off. The mode is checked even when `enabled` is false, so a misspelt one
// fails the call.
Result<Dedupe> ParseDedupe(const ToolArgs& args) {
  Dedupe dedupe;
  auto it = args.find("dedupe");
  if (it == args.end() || it->is_null()) return dedupe;
  if (!it->is_object()) return Fail("dedupe must be an object");
  for (const auto& [key, value] : it->items()) {
    if (key != "enabled" && key != "mode") return Fail(Sprintf("unsupported dedupe field: %s", key));
  }
  if (auto enabled = it->find("enabled"); enabled != it->end()) {
    if (!enabled->is_boolean()) return Fail("dedupe.enabled must be a boolean");
    dedupe.enabled = enabled->get<bool>();
  }
  std::string mode = StringArg(*it, "mode").value_or("");
  if (mode.empty()) mode = "exact";
  if (mode != "exact" && mode != "trimmed" && mode != "line") {
    return Fail(Sprintf("invalid dedupe mode: %s", mode));
  }
  dedupe.mode = std::move(mode);
  return dedupe;
}

// A value that is present must be a boolean: null and the string "true" are errors and do not give
// the fallback.
Result<bool> BoolOption(const ToolArgs& args, std::string_view name, bool fallback) {
  auto it = args.find(name);
  if (it == args.end()) return fallback;
  if (!it->is_boolean()) return Fail(Sprintf("%s must be a boolean", name));
  return it->get<bool>();
}

std::vector<std::string_view> SplitAtNewlines(std::string_view text) {
  // Dropping one final newline keeps it from adding an empty last line: "a\nb\n" gives a and b,
  // "a\n\n" gives a and an empty line, and empty text gives one empty line. The views point into
  // the caller's text.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Whether the content is already present; in "line" mode the content may shrink to the lines
// that are not.
bool ApplyDedupe(const std::string& mode, std::string_view old_content, std::string& content) {
  // A plain substring search, so "foo" counts as present in "foobar". The trimmed mode cuts white
  // space at the two ends of the file and of the content, not around each line.
  if (mode == "exact") return old_content.find(content) != std::string_view::npos;
  if (mode == "trimmed") {
    return TrimSpace(old_content).find(TrimSpace(content)) != std::string::npos;
  }
  std::set<std::string> existing;
  for (auto line : SplitAtNewlines(old_content)) {
    std::string trimmed = TrimSpace(line);
    if (!trimmed.empty()) existing.insert(std::move(trimmed));
  }
  std::vector<std::string_view> kept;
  for (auto line : SplitAtNewlines(content)) {
    // Blank lines are kept, so content that has one is not reported as present. With a file
    // "a\nb\n" and content " a\nc\n", the first line matches after trimming and c is left.
    if (line.empty() || !existing.contains(TrimSpace(line))) kept.push_back(line);
  }
  if (kept.empty()) return true;
  std::string joined;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += kept[i];
  }
  // The kept views point into `content`, so the new text is built in full before it replaces the
  // old. It carries no final newline unless the last kept line is empty.
  content = std::move(joined);
  return false;
}

// Lines end with "\n", or are a last run without one; an empty file has none.
int64_t CountLines(std::string_view content) {
  int64_t lines = std::count(content.begin(), content.end(), '\n');
  if (!content.empty() && content.back() != '\n') ++lines;
  return lines;
}

Result<int64_t> ComputeOffset(const Position& pos, std::string_view content) {
  if (pos.type == "head") return int64_t(0);
  if (pos.type == "tail") return int64_t(content.size());
  int64_t line = 1;
  size_t start = 0;
  while (line < pos.line && start < content.size()) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      start = content.size();
    } else {
      start = nl + 1;
    }
    ++line;
  }
  if (line < pos.line || start >= content.size()) {
    return Fail(Sprintf("line %d out of range; file has %d lines", pos.line, CountLines(content)));
  }
  if (pos.type == "before_line") return int64_t(start);
  size_t nl = content.find('\n', start);
  return int64_t(nl == std::string_view::npos ? content.size() : nl + 1);
}

// The inserted text after newline normalisation. `old_empty` and `prev` (the byte before the
// offset, when there is one) describe the file.
std::string NormalizeContent(const std::string& type, std::string content, bool old_empty,
                             int64_t offset, std::optional<char> prev) {
  // True when the insertion point follows text with no newline, which would run into the new text.
  // With a file "a" and content "b", tail gives "\nb" and after_line 1 gives "\nb\n". Tail adds no
  // newline at the end, and head leaves the content alone when the file is empty.
  const bool after_partial_line = offset > 0 && prev && *prev != '\n';
  if (type == "head" || type == "before_line") {
    if (!old_empty && !content.ends_with('\n')) content += '\n';
  } else if (type == "tail") {
    if (after_partial_line) content.insert(content.begin(), '\n');
  } else {  // after_line
    if (after_partial_line) content.insert(content.begin(), '\n');
    if (!content.ends_with('\n')) content += '\n';
  }
  return content;
}

// Returns what one read gives, which may be less than `size`; 0 means the end of the file. A read
// interrupted by a signal is tried again.
Result<int64_t> ReadSome(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return int64_t(n);
    if (errno != EINTR) return Fail(ErrnoError("read", "", errno));
  }
}

// The offset of the first byte that is not ASCII, eight bytes at a time; the size when none.
size_t FirstNonASCII(std::string_view text) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // The mask tests the top bit of all eight bytes at once, whatever the byte order. The loop
    // below then finds the exact byte, and also covers a tail shorter than eight.
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

bool IsValidUTF8Fast(std::string_view text) {
  // An ASCII byte is a whole sequence in itself, so skipping a leading run of them cannot change
  // the verdict.
  return IsValidUTF8(text.substr(FirstNonASCII(text)));
}

// Every line valid UTF-8 and free of zero bytes. A sequence cut by a block boundary is carried
// into the next block; a newline never falls inside a valid sequence, so this judges each
// line as a whole.
Status ValidateLargeText(int fd) {
  // The spare bytes leave room for a full read behind a carry of up to three.
  std::vector<char> buf(kStreamBuffer + 4);
  size_t carry = 0;
  for (;;) {
    int64_t n = QUARN_TRY(ReadSome(fd, buf.data() + carry, kStreamBuffer));
    size_t have = carry + size_t(n);
    std::string_view block(buf.data(), have);
    if (std::memchr(block.data(), 0, block.size())) return Fail("refusing to modify binary file");
    // At the end of the file the block is just the carry: empty if the last sequence was complete,
    // otherwise a sequence cut short, which fails.
    if (n == 0) {
      if (!IsValidUTF8Fast(block)) return Fail("file is not valid UTF-8");
      return Ok();
    }
    // Keep back an incomplete sequence at the end (at most three bytes).
    size_t cut = have;
    for (size_t back = 1; back <= 3 && back <= have; ++back) {
      unsigned char c = static_cast<unsigned char>(block[have - back]);
      if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
      if (c >= 0xC0) {
        size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        // If a block ends in E2 82, the search passes 82 and finds E2 at `back` 2. E2 starts a
        // sequence of three, so both bytes are held back. With E2 82 AC the lead byte is at 3,
        // nothing is missing, and the block is judged whole.
        if (need > back) cut = have - back;
      }
      break;
    }
    if (!IsValidUTF8Fast(block.substr(0, cut))) return Fail("file is not valid UTF-8");
    carry = have - cut;
    // The ranges can overlap after a very short read, which memmove allows and memcpy does not.
    std::memmove(buf.data(), buf.data() + cut, carry);
  }
}

// The byte offset of a line position, reading the file from its start.
Result<int64_t> ScanLargeOffset(int fd, const Position& pos) {
  if (pos.type == "head") return int64_t(0);
  if (pos.type == "tail") {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", "", errno));
    return int64_t(st.st_size);
  }
  // ValidateLargeText has read the descriptor to its end, so the scan must go back to the start.
  if (::lseek(fd, 0, SEEK_SET) < 0) return Fail(ErrnoError("seek", "", errno));
  const bool before = pos.type == "before_line";
  std::vector<char> buf(kStreamBuffer);
  int64_t offset = 0;      // bytes read so far
  int64_t line_start = 0;  // where the current line starts
  int64_t line = 1;        // the current line's number
  int64_t newlines = 0;
  bool last_was_newline = true;
  for (;;) {
    int64_t n = QUARN_TRY(ReadSome(fd, buf.data(), buf.size()));
    if (n == 0) break;
    size_t i = 0;
    // When a newline is the last byte of a block, the line after it is not settled until the next
    // read: a further byte proves that it exists, and the end of the file means that it does not.
    while (i < size_t(n)) {
      if (before && line == pos.line) return line_start;  // the line has a byte: it exists
      const void* hit = std::memchr(buf.data() + i, '\n', size_t(n) - i);
      if (!hit) break;
      size_t at = size_t(static_cast<const char*>(hit) - buf.data());
      ++newlines;
      // `at` counts within the block and `offset` is the block's place in the file; adding 1 steps
      // past the newline. In "a\nb\n", after_line 1 gives 0 + 1 + 1 = 2.
      if (line == pos.line) return offset + int64_t(at) + 1;  // after_line
      ++line;
      line_start = offset + int64_t(at) + 1;
      i = at + 1;
    }
    offset += n;
    last_was_newline = buf[size_t(n - 1)] == '\n';
  }
  // The end of the file: a last line without a newline still counts.
  const bool partial_last = offset > 0 && !last_was_newline;
  if (line == pos.line && partial_last) {
    return pos.type == "before_line" ? line_start : offset;
  }
  return Fail(Sprintf("line %d out of range; file has %d lines", pos.line,
                      newlines + (partial_last ? 1 : 0)));
}

class InsertTool final : public Tool {
 public:
  explicit InsertTool(Registry& registry) : registry_(registry) {}
  std::string Description() const override {
    return "Insert content into an existing UTF-8 text file at the beginning, end, before a "
           "line, or after a line. Only inserts at one structural position; use edit for exact "
           "text replacement or deletion and write for whole-file creation or overwrite.";
  }
  std::string Name() const override { return "insert"; }
  std::string Parameters() const override { return std::string(kInsertParameters); }
  std::vector<std::string> PromptGuidelines() const override {
    return {"Use insert only for one insertion at the file head, tail, before a 1-based line, or "
            "after a 1-based line",
            "Use edit for exact text replacements, deletions, or text-matched insertions",
            "Use write for creating or completely rewriting a file"};
  }
  std::string PromptSnippet() const override {
    return "Insert content at a structural file position";
  }

  Result<ToolResult> Execute(const Context& ctx, const ToolArgs& args) override {
    auto path = StringArg(args, "path");
    if (!path || path->empty()) return Fail("path is required");
    auto content_arg = StringArg(args, "content");
    if (!content_arg || content_arg->empty()) {
      return Fail("content is required and must not be empty");
    }
    std::string content = std::move(*content_arg);
    if (!IsValidUTF8(content)) return Fail("content is not valid UTF-8");
    Position pos = QUARN_TRY(ParsePosition(args));
    const bool create = QUARN_TRY(BoolOption(args, "create_if_missing", false));
    const bool ensure_newline = QUARN_TRY(BoolOption(args, "ensure_newline", true));
    // A new file has no lines to count from, so a line position could not be met.
    if (create && pos.type != "head" && pos.type != "tail") {
      return Fail("create_if_missing only supports head or tail");
    }
    Dedupe dedupe = QUARN_TRY(ParseDedupe(args));
    const bool dry_run = QUARN_TRY(BoolOption(args, "dry_run", false));
    for (std::string_view name : {"match", "match_mode", "occurrence"}) {
      if (args.contains(name)) {
        return Fail(Sprintf("%s is not supported; use edit for text-matched insertion", name));
      }
    }
    auto resolved_or = registry_.ResolvePath(*path);
    if (!resolved_or) return Fail(Errorf("invalid path: %w", resolved_or.error()));
    const std::string resolved = std::move(*resolved_or);

    // The lock goes by the resolved path and is taken before the first stat, so the checks, the
    // reads and the write all happen under it.
    ReleaseFunc release = QUARN_TRY(registry_.AcquireFileLock(ctx, resolved, "insert"));
    // Releases the lock on each return below, including the early ones inside QUARN_TRY.
    struct Releaser {
      ReleaseFunc& fn;
      ~Releaser() { fn(); }
    } releaser{release};

    struct stat first {};
    const bool first_ok = ::stat(resolved.c_str(), &first) == 0;
    // The comparison is strict: a file of exactly 33554432 bytes is still loaded into memory.
    if (first_ok && S_ISREG(first.st_mode) && first.st_size > kLargeFileBytes) {
      return ExecuteLarge(ctx, resolved, pos, content, create, ensure_newline, dedupe, dry_run,
                          first);
    }
    if (first_ok && !S_ISREG(first.st_mode) && !S_ISDIR(first.st_mode)) {
      // Reading a pipe or a device could block for ever.
      return Fail(Sprintf("path is not a regular file: %s", resolved));
    }

    std::string old_content;
    bool existed = true;
    mode_t mode = 0644;
    auto read = ReadFile(resolved);
    if (!read) {
      // A missing file is accepted only with `create_if_missing`; it then counts as empty and gets
      // mode 0644. Other read errors fail even with that option.
      if (!(create && IsError(read.error(), kNotExist))) {
        return Fail(Errorf("read file: %w", read.error()));
      }
      existed = false;
    } else {
      struct stat st {};
      if (::stat(resolved.c_str(), &st) != 0) {
        return Fail(Errorf("stat file: %w", ErrnoError("stat", resolved, errno)));
      }
      if (!S_ISREG(st.st_mode)) return Fail(Sprintf("path is not a regular file: %s", resolved));
      old_content = std::move(*read);
      if (!IsValidUTF8(old_content)) return Fail(Sprintf("file is not valid UTF-8: %s", resolved));
      // A zero byte is valid UTF-8, so the check above lets it through and this one is needed as
      // well.
      if (old_content.find('\0') != std::string::npos) {
        return Fail(Sprintf("refusing to modify binary file: %s", resolved));
      }
      mode = st.st_mode & 0777;
    }

    ToolResult result;
    // Dedupe runs before the offset is worked out, so content already present succeeds even when
    // the line is out of range. In "line" mode it may also shorten `content`, and the newlines,
    // diff and byte count below go by the shorter text.
    if (dedupe.enabled && ApplyDedupe(dedupe.mode, old_content, content)) {
      result.Text = Sprintf("Content already exists; no changes made to %s", resolved);
      InsertResult deduped;
      deduped.Path = resolved;
      deduped.Deduped = true;
      result.Insert = std::move(deduped);
      return result;
    }
    const int64_t offset = QUARN_TRY(ComputeOffset(pos, old_content));
    std::optional<char> prev;
    if (offset > 0) prev = old_content[size_t(offset - 1)];
    if (ensure_newline) {
      content = NormalizeContent(pos.type, std::move(content), old_content.empty(), offset, prev);
    }
    std::string updated = old_content.substr(0, size_t(offset)) + content +
                          old_content.substr(size_t(offset));
    FileDiff diff =
        BuildFileDiff(resolved, existed ? std::optional<std::string>(old_content) : std::nullopt,
                      updated);
    // `InsertedBytes` includes newlines added by NormalizeContent. `Changed` is true for a dry run
    // too, where it stands for what the insert would do.
    InsertResult insert{.Path = resolved,
                        .Changed = true,
                        .DryRun = dry_run,
                        .InsertedBytes = int64_t(content.size()),
                        .Position = pos.type,
                        .Line = pos.line,
                        .Offset = offset};
    if (dry_run) {
      result.Text = Sprintf("Would insert %d bytes into %s\n%s", content.size(), resolved,
                            FormatFileDiffSummary(&diff));
      result.Diff = std::move(diff);
      result.Insert = std::move(insert);
      return result;
    }
    if (existed) {
      struct stat now {};
      // `updated` was built from the first read, so writing it would undo a change made since then
      // by a program that does not take this lock. Different content or permission bits here fail
      // the call.
      auto again = ReadFile(resolved);
      if (::stat(resolved.c_str(), &now) != 0 || !again || *again != old_content ||
          (now.st_mode & 0777) != mode) {
        return Fail(Sprintf("concurrent modification detected: %s", resolved));
      }
    }
    if (auto st = WriteFileAtomicWithMode(resolved, updated, mode); !st) {
      return Fail(Errorf("atomic write failed: %w", st.error()));
    }
    result.Text = Sprintf("Inserted %d bytes into %s\n%s", content.size(), resolved,
                          FormatFileDiffSummary(&diff));
    result.Diff = std::move(diff);
    result.Insert = std::move(insert);
    return result;
  }

 private:
  Result<ToolResult> ExecuteLarge(const Context& ctx, const std::string& path, const Position& pos,
                                  std::string content, bool create, bool ensure_newline,
                                  const Dedupe& dedupe, bool dry_run, const struct stat& first) {
    if (create) return Fail("large-file create_if_missing is not supported");
    // Dedupe compares against the whole text, which this route does not hold in memory.
    if (dedupe.enabled) {
      return Fail(Sprintf("dedupe is not supported for files larger than %d bytes",
                          kLargeFileBytes));
    }
    if (ctx.IsDone()) return Fail(*ctx.Err());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open", path, errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};

    // Validation covers the whole file before an offset is sought, so a bad byte after the
    // insertion point also stops the insert.
    QUARN_TRY(ValidateLargeText(fd));
    const int64_t offset = QUARN_TRY(ScanLargeOffset(fd, pos));
    std::optional<char> prev;
    if (offset > 0) {
      char byte = 0;
      // pread leaves the descriptor's position alone. Reading nothing, as when the file has become
      // shorter, leaves `prev` empty and so counts as no partial line.
      ssize_t n = ::pread(fd, &byte, 1, offset - 1);
      if (n < 0) return Fail(ErrnoError("read", path, errno));
      if (n == 1) prev = byte;
    }
    if (ensure_newline) {
      content = NormalizeContent(pos.type, std::move(content), first.st_size == 0, offset, prev);
    }
    InsertResult insert{.Path = path,
                        .Changed = true,
                        .DryRun = dry_run,
                        .InsertedBytes = int64_t(content.size()),
                        .Position = pos.type,
                        .Line = pos.line,
                        .Offset = offset};
    ToolResult result;
    if (dry_run) {
      result.Text = Sprintf("Would insert %d bytes into %s (large file; diff omitted)",
                            content.size(), path);
      result.Insert = std::move(insert);
      return result;
    }
    // Validation and the scan have moved the descriptor, so it is put back to byte 0 before the
    // copy. The permission bits passed below come from the stat in Execute.
    if (::lseek(fd, 0, SEEK_SET) < 0) return Fail(ErrnoError("seek", path, errno));
    if (auto st = StreamAtomicInsert(path, fd, offset, content, first.st_mode & 0777); !st) {
      return Fail(Errorf("atomic write failed: %w", st.error()));
    }
    result.Text =
        Sprintf("Inserted %d bytes into %s (large file; diff omitted)", content.size(), path);
    result.Insert = std::move(insert);
    return result;
  }

  // Held by reference, so the registry must outlive the tool.
  Registry& registry_;
};

}  // namespace

std::shared_ptr<Tool> NewInsertTool(Registry& registry) {
  return std::make_shared<InsertTool>(registry);
}

}  // namespace quarn::tools
