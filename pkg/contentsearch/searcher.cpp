/*
 * Searches one file or byte stream and collects the selected lines with their numbers, match spans
 * and context. A stream is read piece by piece into a buffer kept per thread; the whole lines in
 * it go to a fast road, which asks the matcher where to look next, or to a slow road, which tests
 * one line after another. Both roads share the running line number and the count of selected
 * lines, so regions must come in stream order. Compressed files and zip entries are wrapped as
 * byte readers and take the same path.
 */
#include "pkg/contentsearch/searcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "pkg/contentsearch/bytes.hpp"
#include "pkg/contentsearch/readers.hpp"

namespace quarn::contentsearch {

// Each call cuts the bytes it hands out from the front of the view, so an exhausted text gives 0.
// The text is not copied and must outlive the reader.
Result<size_t> StringReader::Read(char* buffer, size_t size) {
  size_t n = std::min(size, text_.size());
  std::memcpy(buffer, text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

std::optional<Error> Searcher::checkCancelled() const {
  if (!Ctx || !Ctx->IsDone()) return std::nullopt;
  return Ctx->Err();
}

namespace {

constexpr size_t kChunk = 64 * 1024;
// How many lines the line-by-line road handles between two looks at the context.
constexpr int kLinesPerPoll = 1024;

// A read buffer kept per thread, so a worker that searches many files allocates once.
struct Scratch {
  std::unique_ptr<char[]> data;
  size_t cap = 0;

  // Only the first `keep` bytes survive a growth, and pointers into the old buffer become invalid.
  void Reserve(size_t want, size_t keep) {
    if (cap >= want) return;
    size_t next = std::max(want, cap * 2);
    auto grown = std::make_unique_for_overwrite<char[]>(next);
    if (keep) std::memcpy(grown.get(), data.get(), keep);
    data = std::move(grown);
    cap = next;
  }
  // A buffer grown for one very long line is given back afterwards.
  void Trim() {
    if (cap > 4 * kChunk) {
      data.reset();
      cap = 0;
    }
  }
};

thread_local Scratch tls_scratch;

// A last line without a line feed still counts: "a\nb" and "a\nb\n" both give 2.
size_t CountLines(std::string_view text) {
  if (text.empty()) return 0;
  return CountByte(text, '\n') + (text.back() != '\n' ? 1 : 0);
}

// The search of one stream: the working state of the line reader and of the selection.
class StreamSearch {
 public:
  StreamSearch(const Searcher& s, std::string_view path) : s_(s) {
    result_.Path = path;
    if (s_.ContextBefore > 0) window_.resize(static_cast<size_t>(s_.ContextBefore));
    // The fast road does not look at the lines it skips, so it cannot serve context lines or an
    // inverted search, which need the lines without a match.
    fast_ = s_.ContextBefore <= 0 && s_.ContextAfter <= 0 && !s_.Invert;
  }

  Result<FileResult> Run(ByteReader& reader);

 private:
  std::optional<Error> Cancelled() const {
    if (!s_.Ctx || !s_.Ctx->IsDone()) return std::nullopt;
    return s_.Ctx->Err();
  }
  bool Done() const { return s_.MaxMatches > 0 && selected_ >= s_.MaxMatches; }

  // Handles [text) of whole lines; false when the search is to stop.
  bool Region(std::string_view text);
  bool FastRegion(std::string_view text);
  bool SlowRegion(std::string_view text);
  void ProcessLine(std::string_view raw, int64_t num);
  void Select(std::string_view text, int64_t num);

  const Searcher& s_;
  FileResult result_;
  int64_t line_no_ = 0;
  int64_t selected_ = 0;
  int64_t after_owed_ = 0;
  // Highest line number already in the result. Lines up to it are not added again, which keeps
  // overlapping contexts from listing a line twice.
  int64_t last_emitted_ = 0;
  bool fast_ = false;
  // Before-context: a ring of reused strings, `window_len_` of them filled.
  struct Buffered {
    int64_t num = 0;
    std::string text;
  };
  std::vector<Buffered> window_;
  size_t window_head_ = 0;
  size_t window_len_ = 0;
  int poll_countdown_ = kLinesPerPoll;
  std::optional<Error> error_;
};

void StreamSearch::Select(std::string_view text, int64_t num) {
  ++selected_;
  if (s_.ContextBefore > 0) {
    for (size_t k = 0; k < window_len_; ++k) {
      // The oldest buffered line sits at window_head_, so counting up from there modulo the size
      // gives rising line numbers: with size 3 and head 2 the slots are 2, 0, 1.
      Buffered& b = window_[(window_head_ + k) % window_.size()];
      if (b.num > last_emitted_) {
        result_.Matches.push_back(SearchMatch{b.text, b.num, true, {}});
        last_emitted_ = b.num;
      }
    }
    window_len_ = 0;
  }
  SearchMatch match;
  match.LineNum = num;
  if (!s_.Invert) {
    if (s_.UseReplacement) {
      Replaced r = s_.Matcher->Replace(text, s_.Replacement);
      match.Line = std::move(r.line);
      for (const Span& sp : r.spans) {
        // With a replacement the spans are offsets into the rewritten line, so the text is cut
        // from match.Line and not from the input.
        match.Submatches.push_back(Submatch{static_cast<int64_t>(sp.start),
                                            static_cast<int64_t>(sp.end),
                                            match.Line.substr(sp.start, sp.end - sp.start)});
      }
    } else {
      match.Line = text;
      for (const Span& sp : s_.Matcher->FindSpans(text)) {
        match.Submatches.push_back(Submatch{static_cast<int64_t>(sp.start),
                                            static_cast<int64_t>(sp.end),
                                            std::string(text.substr(sp.start, sp.end - sp.start))});
      }
    }
  } else {
    match.Line = text;
  }
  if (num > last_emitted_) {
    result_.Matches.push_back(std::move(match));
    last_emitted_ = num;
  }
  after_owed_ = s_.ContextAfter > 0 ? s_.ContextAfter : 0;
}

void StreamSearch::ProcessLine(std::string_view raw, int64_t num) {
  std::string_view text = StripEnd(raw);
  // The two differ for a matching line in a normal search and for a non-matching line in an
  // inverted one.
  if (s_.Matcher->Match(text) != s_.Invert) {
    Select(text, num);
    return;
  }
  if (after_owed_ > 0) {
    if (num > last_emitted_) {
      result_.Matches.push_back(SearchMatch{std::string(text), num, true, {}});
      last_emitted_ = num;
    }
    --after_owed_;
    // A line reported as after-context does not enter the window, so it is not offered again as
    // before-context.
    return;
  }
  if (s_.ContextBefore > 0) {
    size_t cap = window_.size();
    if (window_len_ == cap) {  // drop the oldest
      window_head_ = (window_head_ + 1) % cap;
      --window_len_;
    }
    Buffered& b = window_[(window_head_ + window_len_) % cap];
    b.num = num;
    b.text.assign(text);
    ++window_len_;
  }
}

bool StreamSearch::SlowRegion(std::string_view text) {
  size_t p = 0;
  while (p < text.size()) {
    if (--poll_countdown_ <= 0) {
      poll_countdown_ = kLinesPerPoll;
      if ((error_ = Cancelled())) return false;
    }
    const void* nl = std::memchr(text.data() + p, '\n', text.size() - p);
    size_t end = nl ? static_cast<const char*>(nl) - text.data() + 1 : text.size();
    ProcessLine(text.substr(p, end - p), ++line_no_);
    if (Done()) return false;
    p = end;
  }
  return true;
}

bool StreamSearch::FastRegion(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    std::string_view rest = text.substr(pos);
    size_t cand = s_.Matcher->FindCandidate(rest);
    // This matcher cannot scan a block, so the rest goes line by line; line_no_ already covers the
    // lines before `rest`.
    if (cand == Matcher::kNoScan) return SlowRegion(rest);
    // A hit at the very end, behind the last line feed, belongs to no line, so the remaining lines
    // are just counted.
    if (cand == std::string_view::npos || (cand >= rest.size() && rest.back() == '\n')) {
      line_no_ += static_cast<int64_t>(CountLines(rest));
      return true;
    }
    cand = std::min(cand, rest.size());
    size_t start = 0;
    if (cand > 0) {
      const void* prev = memrchr(rest.data(), '\n', cand);
      if (prev) start = static_cast<const char*>(prev) - rest.data() + 1;
    }
    const void* nl = std::memchr(rest.data() + cand, '\n', rest.size() - cand);
    size_t end = nl ? static_cast<const char*>(nl) - rest.data() + 1 : rest.size();
    // For "a\nb\nxx\n" with the candidate at 4, start is 4 and end is 7; two line feeds lie before
    // start, so the number grows by 3 and names the third line.
    line_no_ += static_cast<int64_t>(CountByte(rest.substr(0, start), '\n')) + 1;
    std::string_view line = StripEnd(rest.substr(start, end - start));
    // The candidate only says where to look: the line is tested again without its terminator, as
    // on the slow road.
    if (s_.Matcher->Match(line)) {
      Select(line, line_no_);
      if (Done()) return false;
    }
    pos += end;
  }
  return true;
}

bool StreamSearch::Region(std::string_view text) {
  // Only the first line of a region can be longer than the cap (it was the tail of the
  // previous reads); cut it to the cap.
  const void* nl = std::memchr(text.data(), '\n', std::min(text.size(), kMaxLineBytes + 1));
  if (nl == nullptr && text.size() > kMaxLineBytes) {
    const void* real = std::memchr(text.data(), '\n', text.size());
    size_t end = real ? static_cast<const char*>(real) - text.data() + 1 : text.size();
    ProcessLine(text.substr(0, kMaxLineBytes), ++line_no_);
    if (Done()) return false;
    // The whole line is dropped, not just the part searched, so its tail is not taken for a line
    // of its own.
    text.remove_prefix(end);
    if (text.empty()) return true;
  }
  return fast_ ? FastRegion(text) : SlowRegion(text);
}

Result<FileResult> StreamSearch::Run(ByteReader& reader) {
  // The buffer belongs to the thread, so a reader must not start another search on the same thread
  // while this one runs.
  Scratch& buf = tls_scratch;
  buf.Reserve(2 * kChunk, 0);
  size_t len = 0;
  size_t start = 0;
  bool eof = false;
  auto fill = [&]() -> Status {
    if (auto err = Cancelled()) return Fail(*err);
    auto n = reader.Read(buf.data.get() + len, buf.cap - len);
    if (!n) return Fail(n.error());
    if (*n == 0) eof = true;
    len += *n;
    return Ok();
  };
  while (len < kBinaryProbeBytes && !eof) QUARN_TRY(fill());
  // Read may return less than asked, hence the loop above. A zero byte after the probed range does
  // not make the stream binary.
  if (std::memchr(buf.data.get(), 0, std::min(len, kBinaryProbeBytes)) != nullptr) {
    buf.Trim();
    FileResult binary;
    binary.Path = std::move(result_.Path);
    return binary;
  }
  // At the top of each round data[start, len) holds the bytes not yet searched, and start is the
  // beginning of a line.
  while (true) {
    char* data = buf.data.get();
    if (len > start) {
      const void* last = memrchr(data + start, '\n', len - start);
      if (last) {
        size_t end = static_cast<const char*>(last) - data + 1;
        bool go_on = Region(std::string_view(data + start, end - start));
        // Region returns false both for a cancelled search and for a reached limit, so the error
        // is looked at first.
        if (error_) return Fail(*error_);
        if (!go_on) break;
        start = end;
      }
    }
    if (eof) {
      if (start < len) {
        Region(std::string_view(data + start, len - start));
        if (error_) return Fail(*error_);
      }
      break;
    }
    size_t tail = len - start;
    // The finished lines are gone by now, so the tail has no line feed and is the beginning of one
    // line.
    if (tail > kMaxLineBytes) {
      // An over-long line: keep its first part, drop the rest up to its line feed.
      ProcessLine(std::string_view(data + start, kMaxLineBytes), ++line_no_);
      if (Done()) break;
      bool found = false;
      while (!found) {
        len = 0;
        start = 0;
        eof = false;
        auto n = reader.Read(buf.data.get(), buf.cap);
        if (!n) return Fail(n.error());
        if (*n == 0) {
          eof = true;
          break;
        }
        len = *n;
        const void* nl = std::memchr(buf.data.get(), '\n', len);
        if (nl) {
          start = static_cast<const char*>(nl) - buf.data.get() + 1;
          found = true;
        }
      }
      if (eof) break;
      // What follows the line feed is already in the buffer, so it is searched before the next
      // read.
      continue;
    }
    if (start > 0) {
      std::memmove(data, data + start, tail);
      len = tail;
      start = 0;
    }
    // Keeps at least 32 KiB free for the read. With no space left Read could return 0, which fill
    // takes for the end of the stream.
    if (buf.cap - len < kChunk / 2) buf.Reserve(len + kChunk, len);
    QUARN_TRY(fill());
  }
  buf.Trim();
  result_.Stats.SearchedLines = line_no_;
  result_.Stats.Matches = selected_;
  return std::move(result_);
}

std::string LowerExt(std::string_view path) {
  std::string ext = Ext(path);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return ext;
}

}  // namespace

Result<FileResult> Searcher::SearchReader(ByteReader& reader, std::string_view path) const {
  if (auto err = checkCancelled()) return Fail(*err);
  StreamSearch search(*this, path);
  return search.Run(reader);
}

Result<std::vector<FileResult>> Searcher::SearchFile(std::string_view path) const {
  if (auto err = checkCancelled()) return Fail(*err);
  std::vector<FileResult> out;
  if (SearchCompressed) {
    std::string ext = LowerExt(path);
    if (ext == ".gz" || ext == ".bz2") {
      // Declared before the decoder that reads from it, so it is destroyed after the decoder.
      auto file = QUARN_TRY(FileReader::Open(path));
      std::unique_ptr<ByteReader> decoder;
      if (ext == ".gz") {
        decoder = QUARN_TRY(NewGzipReader(*file));
      } else {
        decoder = NewBzip2Reader(*file);
      }
      out.push_back(QUARN_TRY(SearchReader(*decoder, path)));
      return out;
    }
    if (ext == ".zip") {
      auto archive = QUARN_TRY(ZipArchive::Open(path));
      for (int64_t i = 0; i < archive->Entries(); ++i) {
        if (auto err = checkCancelled()) return Fail(*err);
        std::string name = archive->Name(i);
        if (name.empty() || name.back() == '/') continue;
        auto entry = archive->OpenEntry(i);
        if (!entry) continue;
        std::string entry_path(path);
        // An entry b.txt of x.zip is reported as "x.zip//b.txt".
        entry_path.append("//").append(name);
        auto result = SearchReader(**entry, entry_path);
        if (!result) continue;  // an entry that cannot be searched is skipped
        out.push_back(std::move(*result));
      }
      return out;
    }
  }
  auto file = QUARN_TRY(FileReader::Open(path));
  out.push_back(QUARN_TRY(SearchReader(*file, path)));
  return out;
}

}  // namespace quarn::contentsearch
