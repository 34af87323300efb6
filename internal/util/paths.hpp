// Lexical path rules for slash-separated paths: cleaning, joining, relative paths.
// Nothing here touches the file system except Abs, which reads the current directory.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace quarn {

/// The shortest path equal to `path` by lexical rules alone: repeated slashes become one,
/// "." elements go, ".." removes the element before it (at the root it stays at "/", in a
/// relative path leading ".." are kept), a trailing slash is dropped; empty gives ".".
/// Symbolic links are not considered, so "a/link/.." becomes "a".
std::string CleanPath(std::string_view path);

/// The elements joined with "/" and cleaned; empty elements are skipped, and no elements
/// (or only empty ones) give "". Absolute later elements do not reset the path:
/// JoinPath("a", "/b") is "a/b".
std::string JoinPathElements(std::span<const std::string_view> elements);
template <class... Parts>
std::string JoinPath(const Parts&... parts) {
  const std::array<std::string_view, sizeof...(Parts)> list{std::string_view(parts)...};
  return JoinPathElements(list);
}

/// True when `path` starts with "/".
bool IsAbs(std::string_view path);

/// `path` made absolute against the current directory, and cleaned. Fails only when the
/// current directory cannot be read (it was removed, for example).
Result<std::string> Abs(std::string_view path);

/// A relative path that, joined to `base`, gives `target` after both are cleaned. Fails
/// when one is absolute and the other is not, or when `base` has ".." elements that
/// `target` lacks (the way up cannot be known without the file system).
Result<std::string> Rel(std::string_view base, std::string_view target);

/// The last element, trailing slashes ignored: Base("a/b/") is "b", Base("/") "/",
/// Base("") ".".
std::string Base(std::string_view path);
/// Everything but the last element, cleaned: Dir("a/b") is "a", Dir("a") ".", Dir("/a") "/".
std::string Dir(std::string_view path);
/// The extension of the last element from its last dot on (".gz" of "x.tar.gz"); empty when
/// the last element has no dot.
std::string Ext(std::string_view path);

/// True when `path` is `root` or lies beneath it, both compared after cleaning and both
/// relative or both absolute: IsWithin("/a", "/a/b") but not IsWithin("/a", "/ab") nor
/// IsWithin("/a", "/a/../b").
bool IsWithin(std::string_view root, std::string_view path);

}  // namespace quarn
