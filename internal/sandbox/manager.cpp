/*
 * Turns a project directory and raw sandbox options into one checked policy, builds the sandboxes
 * from it and picks which one is active. NormalizeOptions resolves the project path first, because
 * the path lists are joined to it and later compared with it as plain text. The Manager
 * constructor stores a policy failure instead of reporting it; SetLevel and GetForLevel read that
 * stored error before they look up a sandbox.
 */
#include "internal/sandbox/manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <vector>

#include "internal/sandbox/bwrap.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/symlinks.hpp"

namespace quarn::sandbox {
namespace {

std::string_view TrimView(std::string_view text) { return TrimASCIISpace(text); }

// Entries keep the order of their first appearance, and the first path that cannot be resolved
// fails the whole list.
Result<std::vector<std::string>> NormalizeList(const std::string& project,
                                               const std::vector<std::string>& paths,
                                               std::string_view name) {
  std::vector<std::string> out;
  for (const auto& entry : paths) {
    std::string joined = IsAbs(entry) ? entry : JoinPath(project, entry);
    if (joined.empty()) joined = project;
    auto canonical = CanonicalSandboxPath(joined);
    if (!canonical) {
      return Fail(Errorf("normalize sandbox.%s path %q: %w", name, joined, canonical.error()));
    }
    if (std::find(out.begin(), out.end(), *canonical) == out.end()) out.push_back(*canonical);
  }
  return out;
}

Error AvailabilityFailure(Level level, Sandbox& sandbox) {
  if (auto* provider = dynamic_cast<AvailabilityErrorProvider*>(&sandbox)) {
    if (auto err = provider->AvailabilityError()) {
      return Errorf("sandbox %s not available: %w", LevelText(level), *err);
    }
  }
  return Errorf("sandbox %s not available", LevelText(level));
}

}  // namespace

Result<std::string> CanonicalSandboxPath(std::string_view path) {
  if (path.empty()) return std::string();
  std::string current = QUARN_TRY(Abs(path));
  auto resolved = EvalSymlinks(current);
  if (resolved) return *resolved;
  // Only a missing path goes on to the ancestor walk; other errors are returned as they are.
  if (!IsError(resolved.error(), kNotExist)) return Fail(resolved.error());
  std::vector<std::string> missing;  // nearest to the existing ancestor last
  for (;;) {
    struct stat st {};
    // lstat does not follow a final link, so a dangling link counts as existing and ends the walk,
    // leaving EvalSymlinks below to judge it instead of its name being treated as a plain missing
    // directory.
    if (::lstat(current.c_str(), &st) == 0) break;
    std::string parent = Dir(current);
    if (parent == current) return Fail("no existing parent");
    missing.push_back(Base(current));
    current = std::move(parent);
  }
  std::string out = QUARN_TRY(EvalSymlinks(current));
  // The names were gathered from the leaf upwards, so they go back in reverse: if only /a exists,
  // /a/x/y leaves y, x in the list and x is joined first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = JoinPath(out, *it);
  return out;
}

bool PathContains(std::string_view parent, std::string_view path) {
  // The character after the prefix must be a slash, otherwise /data/ab would count as lying inside
  // /data/a.
  return path == parent || (path.size() > parent.size() && path.starts_with(parent) &&
                            path[parent.size()] == '/');
}

bool PathsOverlap(std::string_view a, std::string_view b) {
  return PathContains(a, b) || PathContains(b, a);
}

Result<uint64_t> ParseTmpSize(std::string_view text) {
  std::string lower(TrimView(text));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = lower;
  uint64_t factor = 1;
  static constexpr std::pair<std::string_view, uint64_t> kSuffixes[] = {
      {"kb", 1024}, {"mb", 1048576}, {"gb", 1073741824},
      {"k", 1024},  {"m", 1048576},  {"g", 1073741824}};
  for (const auto& [suffix, value] : kSuffixes) {
    if (rest.ends_with(suffix)) {
      rest.remove_suffix(suffix.size());
      rest = TrimView(rest);
      factor = value;
      break;
    }
  }
  uint64_t number = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  // The number must use up the whole text: "1.5" stops at the dot, and a bare "kb" leaves nothing
  // to parse. Digits that exceed 64 bits are still consumed to the end, so they pass this test and
  // get the range message below.
  if (rest.empty() || ec == std::errc::invalid_argument || end != rest.data() + rest.size()) {
    return Fail(Errorf("parse %q: invalid syntax", rest));
  }
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("parse %q: value out of range", rest));
  // Dividing the limit avoids a product that would wrap: with a g suffix the largest accepted
  // number is 17179869183.
  if (number > std::numeric_limits<uint64_t>::max() / factor) return Fail("size overflows bytes");
  return number * factor;
}

Result<std::string> NormalizeTmpSize(std::string_view text) {
  if (TrimView(text).empty()) return std::string("100000000");
  auto size = ParseTmpSize(text);
  if (!size) return Fail(Errorf("invalid sandbox tmpSize %q: %w", text, size.error()));
  if (*size == 0) {
    return Fail(Errorf("invalid sandbox tmpSize %q: %w", text,
                       Error("size must be greater than zero")));
  }
  return std::to_string(*size);
}

Result<Options> NormalizeOptions(std::string_view project_dir, const Options& options) {
  auto project = CanonicalSandboxPath(project_dir);
  if (!project) return Fail(Errorf("normalize project directory: %w", project.error()));
  if (project->empty()) return Fail("sandbox project directory is required");

  Options out = options;
  out.AllowedRead = QUARN_TRY(NormalizeList(*project, options.AllowedRead, "allowedRead"));
  out.AllowedWrite = QUARN_TRY(NormalizeList(*project, options.AllowedWrite, "allowedWrite"));
  std::vector<std::string> denied =
      QUARN_TRY(NormalizeList(*project, options.DeniedPaths, "deniedPaths"));
  out.TmpSize = QUARN_TRY(NormalizeTmpSize(options.TmpSize));

  out.DeniedPaths.clear();
  for (auto& d : denied) {
    if (IsGitDeniedPath(d)) continue;  // Git metadata has its own protection
    // This has to come before the containment check below, which would otherwise refuse a project
    // under /home. Only the exact entry /home is excused; a denied folder further down that holds
    // the project still fails.
    if (d == "/home" && PathContains("/home", *project)) continue;
    out.DeniedPaths.push_back(std::move(d));
  }
  for (const auto& d : out.DeniedPaths) {
    if (PathContains(d, *project)) {
      return Fail(Errorf("sandbox denied path %q contains project directory %q", d, *project));
    }
    for (const auto* list : {&out.AllowedRead, &out.AllowedWrite}) {
      for (const auto& allowed : *list) {
        // Overlap is refused in both directions: an allowed /x/data/inner under a denied /x/data
        // fails just like the reverse.
        if (PathsOverlap(d, allowed)) {
          return Fail(Errorf("sandbox denied path %q overlaps allowed path %q", d, allowed));
        }
      }
    }
  }
  return out;
}

Manager::Manager(std::string_view project_dir, const Options& options) {
  Options policy = options;
  if (auto normalized = NormalizeOptions(project_dir, options)) {
    policy = std::move(*normalized);
  } else {
    // The sandboxes are still built, from the options as given, but this error keeps SetLevel and
    // GetForLevel from handing out any except the none sandbox.
    init_err_ = normalized.error();
  }
  sandboxes_[Level::kNone] = NewNoneSandbox();
  sandboxes_[Level::kStandard] = std::make_shared<BwrapSandbox>(project_dir, Level::kStandard, policy);
  sandboxes_[Level::kStrict] = std::make_shared<BwrapSandbox>(project_dir, Level::kStrict, policy);
}

Status Manager::SetLevel(Level level) {
  // Cleared on entry, so a refused strict request also wipes the reason left by an earlier
  // standard fall-back.
  fallback_err_.reset();
  auto fall_back = [&](Error why) {
    // The caller reports the fall-back: each front end words its own warning.
    active_ = sandboxes_[Level::kNone];
    fallback_err_ = std::move(why);
  };
  // The none level does not depend on the policy, so it stays selectable when the policy is bad.
  if (init_err_ && level != Level::kNone) {
    Error err = Errorf("invalid sandbox policy: %w", *init_err_);
    if (level != Level::kStandard) return Fail(err);
    fall_back(std::move(err));
    return Ok();
  }
  auto it = sandboxes_.find(level);
  if (it == sandboxes_.end()) return Fail(Errorf("no sandbox for level %s", LevelText(level)));
  if (it->second->IsAvailable()) {
    active_ = it->second;
    return Ok();
  }
  Error err = AvailabilityFailure(level, *it->second);
  if (level != Level::kStandard) return Fail(err);
  fall_back(std::move(err));
  return Ok();
}

std::shared_ptr<Sandbox> Manager::GetActive() const {
  if (active_) return active_;
  // Reached until a SetLevel call has chosen a sandbox; the constructor fills this entry, so the
  // lookup succeeds.
  return sandboxes_.at(Level::kNone);
}

Result<std::shared_ptr<Sandbox>> Manager::GetForLevel(Level level) const {
  if (init_err_ && level != Level::kNone) {
    return Fail(Errorf("invalid sandbox policy: %w", *init_err_));
  }
  auto it = sandboxes_.find(level);
  if (it == sandboxes_.end()) return Fail(Errorf("no sandbox for level %s", LevelText(level)));
  // Unlike SetLevel, this does not fall back for standard, and the message leaves out the reason.
  if (!it->second->IsAvailable()) return Fail(Errorf("sandbox %s not available", LevelText(level)));
  return it->second;
}

std::shared_ptr<Manager> NewManagerWithOptions(std::string_view project_dir,
                                               const Options& options) {
  return std::make_shared<Manager>(project_dir, options);
}

}  // namespace quarn::sandbox
