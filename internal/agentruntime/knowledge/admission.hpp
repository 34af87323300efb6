// Which files a knowledge base admits and how one file is read: the profile's file kinds,
// the size limit, containment in the root, UTF-8 text without NUL, and emptiness.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agentruntime/knowledge/tree_walk.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::agentruntime::knowledge {

/// One admitted file as the graph builder gets it.
struct knowledgeSourceFile {
  std::string relativePath;
  std::string data;  // the bytes as read
  std::string text;  // CR LF turned into LF, a leading byte-order mark removed
  std::string mediaType;
};

/// The fixed list of directory names that are never entered (compared lower-cased).
bool knowledgeSkippedDirectory(std::string_view name);

/// Whether the profile indexes files of this kind (by lower-cased extension).
bool knowledgeBaseAllowedFile(std::string_view profile, std::string_view path);

/// A file, or the reason it is not admitted ("too_large", "unreadable",
/// "binary_or_non_utf8", "empty"). An error stops the scan: the context's, unreadable file
/// information, or "knowledge base root directory is unavailable: path escaped root".
struct knowledgeAdmission {
  std::optional<knowledgeSourceFile> file;
  std::string skipReason;
};
[[nodiscard]] Result<knowledgeAdmission> readIndexableKnowledgeFile(const Context& ctx,
                                                                    const std::string& root,
                                                                    const KnowledgeWalkEntry& entry,
                                                                    std::int64_t max_file_bytes);

/// readIndexableKnowledgeFile for paths the scan listed: each directory on the way below
/// the root is opened without following a link, so that a path cannot lead out of the root
/// since; one that no longer opens is "unreadable". The directory of the last file stays
/// open for the next, as files of one directory follow each other in walk order. One thread.
class knowledgeFileReader {
 public:
  knowledgeFileReader(std::string root, std::int64_t max_file_bytes);
  ~knowledgeFileReader();
  knowledgeFileReader(const knowledgeFileReader&) = delete;
  knowledgeFileReader& operator=(const knowledgeFileReader&) = delete;

  [[nodiscard]] Result<knowledgeAdmission> Read(const Context& ctx, const std::string& relative);

 private:
  int OpenBelowRoot(std::string_view dir) const;

  std::string root_;
  std::int64_t max_file_bytes_;
  std::string dir_;  // relative path of the directory open as dir_fd_
  int dir_fd_ = -1;
};

/// One file read through a knowledgeFileReader of its own.
[[nodiscard]] Result<knowledgeAdmission> readIndexableKnowledgeFileBelow(
    const Context& ctx, const std::string& root, const std::string& relative,
    std::int64_t max_file_bytes);

/// Files are read on up to this many threads.
inline constexpr unsigned kKnowledgeFileReaders = 4;

/// Reads the files `path(0)` .. `path(count - 1)` below `root` on up to kKnowledgeFileReaders
/// threads (the caller's among them, each with its own reader) and hands each result to `fn`
/// on the thread that read it, with its index; every thread has ended when this returns.
/// Once `ctx` is done no further file is read.
void readKnowledgeFilesInParallel(
    const Context& ctx, const std::string& root, std::int64_t max_file_bytes, std::size_t count,
    const std::function<const std::string&(std::size_t)>& path,
    const std::function<void(std::size_t, Result<knowledgeAdmission>)>& fn);
/// The path of `path` relative to `root`, "/"-separated. Error when it is not below it.
[[nodiscard]] Result<std::string> knowledgeRelativePath(std::string_view root,
                                                        std::string_view path);

/// From a table built into the program (never the machine's), so that the same file gives
/// the same answer on every run and machine; "text/plain" when the extension is not listed.
std::string knowledgeMediaType(std::string_view path);
/// The first Markdown-style heading line's text, else the last element of the path.
std::string knowledgeFileTitle(std::string_view path, std::string_view text);
/// Lower-case hexadecimal SHA-256.
std::string knowledgeSHA256(std::string_view bytes);
/// The lower-cased extension from the last "." of the last element, dot included; empty
/// without one.
std::string knowledgeLowerExtension(std::string_view path);

}  // namespace quarn::agentruntime::knowledge
