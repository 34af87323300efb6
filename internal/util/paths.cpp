/*
 * Handles slash-separated paths as text; only Abs asks the system, for the current directory, so
 * symbolic links are not resolved. CleanPath gives the normal form: Rel and IsWithin clean both
 * paths, split them with Elements and compare element by element. Base and Ext read the path as
 * given.
 */
#include "internal/util/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/util/sprintf.hpp"

namespace quarn {
namespace {

// The elements of a cleaned path ("." has none; "/" has none but is rooted).
std::vector<std::string_view> Elements(std::string_view clean) {
  // The views point into the caller's string, so Rel and IsWithin keep the cleaned strings in
  // locals that live as long.
  std::vector<std::string_view> out;
  if (clean == "." || clean == "/") return out;
  if (!clean.empty() && clean[0] == '/') clean.remove_prefix(1);
  while (!clean.empty()) {
    std::size_t slash = clean.find('/');
    out.push_back(clean.substr(0, slash));
    if (slash == std::string_view::npos) break;
    clean.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

// Keeps a stack of names that ".." pops: "a/./b//../c" becomes "a/c", and "../../a/../b" becomes
// "../../b". At the root ".." has nowhere to go and is dropped, so "/../x" is "/x".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> kept;
  std::size_t leading_up = 0;  // ".." elements of a relative path that cannot be removed
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view element = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      } else if (!rooted) {
        ++leading_up;
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  for (std::size_t i = 0; i < leading_up; ++i) {
    if (i > 0) out += '/';
    out += "..";
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // A rooted path already has its slash, so the first name gets one only after leading ".."
    // elements.
    if (i > 0 || leading_up > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPathElements(std::span<const std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // Nothing to join gives "", where CleanPath would have made it ".".
  if (!any) return "";
  return CleanPath(joined);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return CleanPath(path);
  std::vector<char> buf(4096);
  // ERANGE means the buffer is too small, so it doubles and tries again; other errors are
  // returned.
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Errorf("get current directory: %s", std::strerror(errno)));
    buf.resize(buf.size() * 2);
  }
  return JoinPath(std::string_view(buf.data()), path);
}

// Climbs from base to the common part, then goes down to target: from "/a/b/c" to "/a/d" one
// element is shared, giving "../../d".
Result<std::string> Rel(std::string_view base, std::string_view target) {
  const std::string clean_base = CleanPath(base);
  const std::string clean_target = CleanPath(target);
  if (clean_base == clean_target) return std::string(".");
  auto impossible = [&] { return Fail(Errorf("cannot make %q relative to %q", target, base)); };
  if (IsAbs(clean_base) != IsAbs(clean_target)) return impossible();

  std::vector<std::string_view> from = Elements(clean_base);
  std::vector<std::string_view> to = Elements(clean_target);
  std::size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  // In a cleaned path ".." can only lead, so one left over in base means the way from base
  // back up to the common part passes through a directory whose name is unknown.
  if (common < from.size() && from[common] == "..") return impossible();

  std::string out;
  for (std::size_t i = common; i < from.size(); ++i) {
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (std::size_t i = common; i < to.size(); ++i) {
    if (!out.empty()) out += '/';
    out += to[i];
  }
  return out;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/" rather than "."; "a/b/" gives "a/b".
  return CleanPath(path.substr(0, slash + 1));
}

std::string Ext(std::string_view path) {
  // Searches from the end and stops at a slash: "x.tar.gz" gives ".gz", "a.b/c" gives "", and
  // ".profile" is returned whole.
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

// Compares whole elements after cleaning, so "/a/bc" is not within "/a/b", and "/a/b/../c" is
// judged as "/a/c". The root counts as within itself.
bool IsWithin(std::string_view root, std::string_view path) {
  const std::string clean_root = CleanPath(root);
  const std::string clean_path = CleanPath(path);
  if (IsAbs(clean_root) != IsAbs(clean_path)) return false;
  std::vector<std::string_view> r = Elements(clean_root);
  std::vector<std::string_view> p = Elements(clean_path);
  if (p.size() < r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r[i] != p[i]) return false;
  }
  // Past the root, a leading ".." climbs out of it ("../.." is not within "..").
  return p.size() == r.size() || p[r.size()] != "..";
}

}  // namespace quarn
