/*
 * Picks the version text from values fixed at build time and names the compiler, system and
 * processor through predefined macros. Build holds the stamped values, and Current passes them to
 * CurrentFrom, which depends on its argument alone and so can be tested with made-up identities.
 */
#include "internal/version/version.hpp"

#include <string_view>

#include "build_stamp.inc"

namespace quarn::version {
namespace {

std::string Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

const BuildInfo& Build() {
  static const BuildInfo info{QUARN_STAMPED_VERSION, QUARN_MODULE_VERSION, QUARN_VCS_REVISION,
                              QUARN_VCS_MODIFIED};
  return info;
}

std::string Current() { return CurrentFrom(Build()); }

std::string CurrentFrom(const BuildInfo& info) {
  // Each field is trimmed before it is tested, so a stamp of only blanks counts as missing and the
  // next source is tried.
  if (std::string v = Trim(info.Stamped); !v.empty()) return v;
  if (std::string v = Trim(info.ModuleVersion); !v.empty() && v != "(devel)") return v;
  if (std::string rev = Trim(info.VCSRevision); !rev.empty()) {
    // Only the exact text "true" marks changes: revision "abc" with " true " gives "abc-dirty",
    // with "TRUE" just "abc".
    if (Trim(info.VCSModified) == "true") rev += "-dirty";
    return rev;
  }
  return "unknown";
}

std::string Toolchain() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("gcc ") + __VERSION__;
#else
  return "unknown";
#endif
}

std::string OS() {
#if defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace quarn::version
