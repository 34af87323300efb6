/*
 * Turns the content blocks of a prompt into joined text plus a list of ingresses whose content is
 * opened later through a callback. Inline media is decoded from base64 at once and kept in memory,
 * while a local resource is resolved, opened and checked against the workspace roots at once and
 * read from that descriptor afterwards. Both routes give an ingress the same origin and index
 * scheme, so later stages need not know where the bytes came from. Two separate helpers render the
 * editor's context as prompt text and serialize a submission, with hashes standing in for
 * knowledge texts and file contents.
 */
#include "internal/acp/server/prompt_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "internal/acp/server/update_stream.hpp"
#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/symlinks.hpp"
#include "internal/util/url.hpp"

namespace quarn::acp::server {

namespace hub = agentruntime::session;

namespace {

// A missing key and a value of another type both read as an empty string, so callers need only one
// emptiness test. `block` must be an object.
std::string blockString(const ordered_json& block, const char* key) {
  auto it = block.find(key);
  return it != block.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so decoded output is not examined again: "%2541" becomes "%41", not
// "A". A malformed escape fails the whole path instead of being kept literally. "+" stays a plus
// sign.
Result<std::string> percentDecodePath(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow the percent sign. For "%4" at i = 0, 2 >= 2 fails here, while
    // "%41" has size 3 and decodes to 4 * 16 + 1 = 65, "A".
    if (i + 2 >= text.size()) {
      return Fail(Sprintf("invalid URL escape %q", std::string(text.substr(i))));
    }
    const int hi = hexDigit(text[i + 1]);
    const int lo = hexDigit(text[i + 2]);
    if (hi < 0 || lo < 0)
      return Fail(Sprintf("invalid URL escape %q", std::string(text.substr(i, 3))));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Compares by relative path because a plain prefix test would accept "/work2" for root "/work";
// here that gives "../work2" and is refused. A name that merely begins with two dots, such as
// "/work/..notes", gives "..notes" and is accepted. Both arguments should already have their
// symlinks resolved.
bool insideRoot(const std::string& root, const std::string& path) {
  auto rel = Rel(root, path);
  if (!rel) return false;
  return *rel != ".." && !rel->starts_with("../") && !IsAbs(*rel);
}

// Reads the descriptor taken at resolution from its start, whatever the path names now.
class fdReader : public hub::ByteReader {
 public:
  explicit fdReader(std::shared_ptr<int> fd) : fd_(std::move(fd)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      // pread leaves the descriptor's shared position alone, and each reader keeps its own offset.
      // Several streams opened from one ingress can therefore each read the file from the start. A
      // return of 0 means end of file.
      ssize_t got = ::pread(*fd_, buf, n, static_cast<off_t>(offset_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(Sprintf("read resource: %s", std::strerror(errno)));
      offset_ += static_cast<size_t>(got);
      return static_cast<std::size_t>(got);
    }
  }

 private:
  std::shared_ptr<int> fd_;
  size_t offset_ = 0;
};

Result<hub::InputIngress> encodedACPIngress(const std::string& origin, int64_t index,
                                            const ordered_json& block) {
  const std::string type = blockString(block, "type");
  std::string data(TrimSpace(blockString(block, "data")));
  if (data.empty()) return Fail(Sprintf("prompt content type %q requires base64 data", type));
  // Accepts a data URI as well as bare base64: "data:image/png;base64,AAAA" is cut to "AAAA". The
  // media type in the prefix is dropped, since only mimeType is consulted below. Without a comma
  // the text goes to the decoder unchanged.
  if (ToLowerASCII(data).starts_with("data:")) {
    if (auto comma = data.find(','); comma != std::string::npos) data = data.substr(comma + 1);
  }
  auto decoded = Base64Decode(data);
  if (!decoded) {
    return Fail(
        Error::WithCause(Sprintf("decode %s content: %v", type, decoded.error()), decoded.error()));
  }
  if (decoded->empty()) return Fail(Sprintf("prompt content type %q is empty", type));
  std::string media(TrimSpace(blockString(block, "mimeType")));
  // Only an image block gets a default media type; audio and resource blocks without mimeType keep
  // an empty hint.
  if (media.empty() && type == "image") media = "image/png";
  std::string name(TrimSpace(blockString(block, "name")));
  if (name.empty()) name = Sprintf("acp-%d", index);
  hub::InputIngress item;
  item.Origin = "acp";
  item.EventID = Sprintf("%s:%d", origin, index);
  item.ItemIndex = index;
  item.Kind = acpAttachmentKind(type, media);
  item.FilenameHint = name;
  item.MediaTypeHint = media;
  item.SizeHint = static_cast<int64_t>(decoded->size());
  // The callback may be copied along with the ingress, so the decoded bytes sit behind a shared
  // pointer and the copies share one buffer.
  auto bytes = std::make_shared<const std::string>(std::move(*decoded));
  item.Open = [bytes, name, media](const Context&) -> Result<hub::InputStream> {
    hub::InputStream stream;
    stream.Reader = hub::NewStringReader(*bytes);
    stream.Filename = name;
    stream.MediaType = media;
    stream.ContentSize = static_cast<int64_t>(bytes->size());
    return stream;
  };
  return item;
}

hub::InputIngress localACPIngress(const resolvedResource& file, const ordered_json& block,
                                  const std::string& origin, int64_t index) {
  const std::string name = blockString(block, "name");
  const std::string media = blockString(block, "mimeType");
  hub::InputIngress item;
  item.Origin = "acp";
  item.EventID = Sprintf("%s:%d", origin, index);
  item.ItemIndex = index;
  item.Reference = blockString(block, "uri");
  // The block type is passed as empty, so the kind follows from mimeType alone: "image/png" gives
  // image, and a missing type gives file.
  item.Kind = acpAttachmentKind("", media);
  item.FilenameHint = TrimSpace(name).empty() ? Base(file.path) : name;
  item.MediaTypeHint = media;
  item.SizeHint = file.size;
  // Capturing `file` by value copies its shared descriptor, which keeps the file open for as long
  // as the ingress or a copy of it exists. The size is the one measured at resolution, so a file
  // that grows or shrinks later no longer matches ContentSize.
  item.Open = [file, hint = item.FilenameHint, media](const Context&) -> Result<hub::InputStream> {
    hub::InputStream stream;
    stream.Reader = std::make_unique<fdReader>(file.fd);
    stream.Filename = hint;
    stream.MediaType = media;
    stream.ContentSize = file.size;
    return stream;
  };
  return item;
}

}  // namespace

// An image or audio block type wins over the media type. Otherwise parameters are cut off and case
// is ignored, so "Video/MP4; codecs=x" gives video. Anything unrecognised, including empty input,
// is a file.
std::string acpAttachmentKind(std::string_view block_type, std::string_view media_type) {
  const std::string type = ToLowerASCII(TrimSpace(block_type));
  if (type == "image") return "image";
  if (type == "audio") return "audio";
  std::string_view media = media_type.substr(0, media_type.find(';'));
  const std::string lower = ToLowerASCII(TrimSpace(media));
  if (lower.starts_with("image/")) return "image";
  if (lower.starts_with("audio/")) return "audio";
  if (lower.starts_with("video/")) return "video";
  return "file";
}

// Accepts a file URI or a bare path, with a relative path taken from `root`. The order matters:
// symlinks are resolved first, the result is opened, and containment is judged on the resolved
// path. A link inside the workspace that leads outside is thus refused by its target.
Result<resolvedResource> resolveACPResourcePath(std::string_view uri, const std::string& root,
                                                const std::vector<std::string>& additional) {
  auto parsed = ParseURL(TrimSpace(uri));
  if (!parsed) {
    return Fail(
        Error::WithCause(Sprintf("invalid resource URI: %v", parsed.error()), parsed.error()));
  }
  if (!parsed->Scheme.empty() && ToLowerASCII(parsed->Scheme) != "file") {
    return Fail(
        Sprintf("resource URI scheme %q is not an authenticated local source", parsed->Scheme));
  }
  if (!parsed->Host.empty() && ToLowerASCII(parsed->Host) != "localhost") {
    return Fail("resource URI host is not allowed");
  }
  // The parsed path keeps its escapes: decoded once here, so "%25" names a file with "%".
  auto decoded = percentDecodePath(parsed->Path);
  if (!decoded) {
    return Fail(
        Error::WithCause(Sprintf("decode resource URI: %v", decoded.error()), decoded.error()));
  }
  std::string path = *decoded;
  if (path.empty()) return Fail("resource URI path is empty");
  if (!path.starts_with("/")) path = JoinPath(root, path);
  auto abs = Abs(path);
  if (!abs)
    return Fail(Error::WithCause(Sprintf("resolve resource path: %v", abs.error()), abs.error()));
  auto resolved = EvalSymlinks(*abs);
  if (!resolved) {
    return Fail(
        Error::WithCause(Sprintf("resolve resource path: %v", resolved.error()), resolved.error()));
  }
  // Opened now, without following a link put in its place, and read from this descriptor
  // later: a path swapped after the check is never read.
  int fd = ::open(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // With O_NOFOLLOW, ELOOP here means that the last component became a symlink after resolution,
    // so it is answered like any other non-regular file.
    if (errno == ELOOP) return Fail("resource path is not a regular file");
    return Fail(Sprintf("stat resource path: %s: %s", *resolved, std::strerror(errno)));
  }
  // From here the holder owns the descriptor, so each early return below closes it without further
  // code.
  auto holder = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  // Type and size come from the descriptor, not the path, so they describe the very file that will
  // be read.
  if (::fstat(fd, &st) != 0) {
    return Fail(Sprintf("stat resource path: %s", std::strerror(errno)));
  }
  // O_NONBLOCK lets the open return at once on a FIFO that has no writer; this test then rejects
  // it, along with directories and devices.
  if (!S_ISREG(st.st_mode)) return Fail("resource path is not a regular file");
  std::vector<std::string> roots{root};
  roots.insert(roots.end(), additional.begin(), additional.end());
  for (const auto& r : roots) {
    if (TrimSpace(r).empty()) continue;
    auto r_abs = Abs(r);
    if (!r_abs) continue;
    // Roots need the same symlink resolution as the file. If root "/w" links to "/data/w", the
    // file resolves to "/data/w/a" and would look outside an unresolved "/w". A root that can't be
    // resolved is skipped, leaving the others to match.
    auto r_real = EvalSymlinks(*r_abs);
    if (!r_real) continue;
    if (insideRoot(*r_real, *resolved)) {
      return resolvedResource{*resolved, holder, static_cast<int64_t>(st.st_size)};
    }
  }
  return Fail("resource path is outside the negotiated workspace");
}

Result<promptIngresses> promptToIngresses(const ordered_json& blocks, const std::string& root,
                                          const std::vector<std::string>& additional,
                                          const std::string& origin) {
  promptIngresses out;
  std::vector<std::string> texts;
  if (!blocks.is_array()) return out;
  int64_t index = 0;
  for (const auto& block : blocks) {
    // The index counts every block, text included, so it names the position in the prompt. For
    // text, image, text, image the items get the indexes 1 and 3.
    const int64_t i = index++;
    const std::string type = block.is_object() ? blockString(block, "type") : std::string();
    if (type == "text") {
      // Empty texts are dropped so that the join below adds no blank lines for them.
      if (auto t = blockString(block, "text"); !t.empty()) texts.push_back(std::move(t));
      continue;
    }
    if (type == "image" || type == "audio") {
      auto item = QUARN_TRY(encodedACPIngress(origin, i, block));
      out.items.push_back(std::move(item));
      continue;
    }
    if (type == "resource" || type == "resource_link") {
      // A resource with both data and uri uses its inline data; the uri is followed only when data
      // is blank. A resource_link is local regardless of any data it carries.
      const bool local =
          type == "resource_link" || (TrimSpace(blockString(block, "data")).empty() &&
                                      !TrimSpace(blockString(block, "uri")).empty());
      if (type == "resource_link" && (TrimSpace(blockString(block, "name")).empty() ||
                                      TrimSpace(blockString(block, "uri")).empty())) {
        return Fail("resource_link requires name and uri");
      }
      if (!local) {
        auto item = QUARN_TRY(encodedACPIngress(origin, i, block));
        out.items.push_back(std::move(item));
        continue;
      }
      auto file = QUARN_TRY(resolveACPResourcePath(blockString(block, "uri"), root, additional));
      out.items.push_back(localACPIngress(file, block, origin, i));
      continue;
    }
    return Fail(Sprintf("unsupported prompt content type: %s", type));
  }
  // Texts are joined with one newline between them. Where attachments stood among the texts is
  // visible only through their indexes.
  for (size_t k = 0; k < texts.size(); ++k) {
    if (k) out.text += "\n";
    out.text += texts[k];
  }
  return out;
}

namespace {

// Returns 0 for a missing or non-integer value, including a float such as 3.0; callers treat 0 as
// "not given".
int64_t intMember(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

std::string formatEditorContext(const ordered_json* ec) {
  if (!ec || !ec->is_object()) return "";
  std::vector<std::string> lines;
  const std::string path(TrimSpace(blockString(*ec, "path")));
  const std::string uri(TrimSpace(blockString(*ec, "uri")));
  if (!path.empty()) {
    lines.push_back("Path: " + path);
  } else if (!uri.empty()) {
    lines.push_back("URI: " + uri);
  }
  if (const std::string lang(TrimSpace(blockString(*ec, "language"))); !lang.empty()) {
    lines.push_back("Language: " + lang);
  }
  if (auto sel = ec->find("selection"); sel != ec->end() && sel->is_object()) {
    std::string text = blockString(*sel, "text");
    // The limit counts bytes, and the cut falls on a code point boundary so that no UTF-8 sequence
    // is split. The marker is added after the cut, so the result can be slightly longer than
    // 80000.
    if (text.size() > 80000) {
      text = std::string(cutAtCodePoint(text, 80000)) + "\n[selection truncated]";
    }
    if (!TrimSpace(text).empty()) {
      lines.push_back(Sprintf("Selection (lines %d-%d):\n%s", intMember(*sel, "startLine"),
                              intMember(*sel, "endLine"), text));
    }
  }
  if (auto diags = ec->find("diagnostics"); diags != ec->end() && diags->is_array()) {
    for (const auto& d : *diags) {
      if (!d.is_object()) continue;
      const std::string message(TrimSpace(blockString(d, "message")));
      if (message.empty()) continue;
      int64_t start = intMember(d, "startLine");
      if (start == 0) start = intMember(d, "line");
      int64_t end = intMember(d, "endLine");
      if (end == 0) end = start;
      lines.push_back(Sprintf("Diagnostic (%s, lines %d-%d): %s", blockString(d, "severity"), start,
                              end, message));
    }
  }
  // The heading is added only when at least one line was collected, so callers can test the result
  // for emptiness.
  if (lines.empty()) return "";
  std::string out = "## Editor context (untrusted metadata)\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

Result<std::string> acpPromptRequestSnapshot(const Context& ctx, hub::SessionRuntime& runtime,
                                             std::string_view text,
                                             const hub::InputSubmission& sub) {
  std::map<std::string, const hub::KnowledgeCapsule*> capsules;
  // The map points into `sub`, which must stay unchanged during the call. If two capsules share a
  // knowledge base id, the later one wins.
  for (const auto& c : sub.KnowledgeCapsules) capsules[c.KnowledgeBaseID] = &c;
  ordered_json knowledge = ordered_json::array();
  // Each reference is recorded even without a matching capsule; its snapshotId and textSha256 are
  // then empty strings.
  for (const auto& ref : sub.KnowledgeBaseReferences) {
    auto it = capsules.find(ref.KnowledgeBaseID);
    knowledge.push_back(
        {{"knowledgeBaseId", ref.KnowledgeBaseID},
         {"snapshotId", it != capsules.end() ? it->second->SnapshotID : std::string()},
         {"required", ref.Required},
         {"textSha256", it != capsules.end() ? Sha256Hex(it->second->Text) : std::string()}});
  }
  ordered_json resources = ordered_json::array();
  auto inputs = runtime.Inputs();
  // The input store is required only when the submission has resources, so a text-only prompt
  // succeeds without one.
  if (!sub.Resources.empty() && !inputs) return Fail("snapshot input materializer is unavailable");
  for (const auto& r : sub.Resources) {
    // The metadata comes from the stored record, not the submission. One failed lookup fails the
    // snapshot, so it never lists only part of the resources.
    auto stored = inputs->Get(ctx, runtime.ID(), r.ResourceID);
    if (!stored) {
      return Fail(Error::WithCause(
          Sprintf("snapshot input resource %s: %v", r.ResourceID, stored.error()), stored.error()));
    }
    resources.push_back({{"id", stored->ID},
                         {"kind", stored->Kind},
                         {"filename", stored->Filename},
                         {"mediaType", stored->MediaType},
                         {"bytes", stored->Bytes},
                         {"relativePath", stored->RelativePath},
                         {"sha256", stored->SHA256}});
  }
  ordered_json snapshot = {
      {"knowledge", std::move(knowledge)}, {"resources", std::move(resources)}, {"text", text}};
  return WriteJSON(snapshot);
}

}  // namespace quarn::acp::server
