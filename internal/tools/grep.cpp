// The grep tool: a regular expression (or, when it does not compile, a literal text) in the
// files below a directory or in one file, answered one line per match as path:line:text.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "internal/tools/args.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/files.hpp"
#include "internal/util/sprintf.hpp"
#include "pkg/contentsearch/grep.hpp"

namespace quarn::tools {
namespace {

constexpr std::string_view kGrepParameters =
    R"json({"type":"object","properties":{"pattern":{"type":"string","description":"Regex pattern to search for. Invalid regex patterns automatically fall back to literal search."},"path":{"type":"string","description":"Directory or file to search in (default: current directory)"},"include":{"type":"string","description":"File pattern to include (e.g. '*.go')"},"maxResults":{"type":"integer","description":"Maximum number of results (default 100)"}},"required":["pattern"]})json";

// The workspace roots with their links resolved: a link met in the walk is followed only
// when its target lies inside one of them.
std::vector<std::string> CanonicalRoots(const Registry& registry) {
  std::vector<std::string> roots;
  std::vector<std::string> dirs = registry.GetAdditionalDirectories();
  dirs.insert(dirs.begin(), registry.GetWorkDir());
  for (const auto& dir : dirs) {
    char resolved[PATH_MAX];
    if (::realpath(dir.c_str(), resolved) != nullptr) roots.emplace_back(resolved);
  }
  return roots;
}

class GrepTool final : public Tool {
 public:
  explicit GrepTool(Registry& registry) : registry_(registry) {}
  std::string Description() const override {
    return "Search file contents using regex patterns. Returns matching lines with file paths "
           "and line numbers. If the pattern is an invalid regex, it automatically falls back "
           "to a literal search. Use for finding code patterns, function definitions, etc.";
  }
  std::string Name() const override { return "grep"; }
  std::string Parameters() const override { return std::string(kGrepParameters); }
  std::vector<std::string> PromptGuidelines() const override { return {}; }
  std::string PromptSnippet() const override {
    return "Search file contents for patterns (preferred for code search, respects .gitignore)";
  }

  Result<ToolResult> Execute(const Context& ctx, const ToolArgs& args) override {
    auto pattern = StringArg(args, "pattern");
    if (!pattern || pattern->empty()) return Fail("pattern is required");
    contentsearch::GrepRequest req;
    req.pattern = *pattern;
    req.root = registry_.GetWorkDir();
    if (auto path = StringArg(args, "path"); path && !path->empty()) {
      auto resolved = registry_.ResolvePath(*path);
      if (!resolved) return Fail(Errorf("invalid path: %w", resolved.error()));
      req.root = *resolved;
    }
    struct stat st {};
    if (::stat(req.root.c_str(), &st) != 0) {
      return Fail(Errorf("invalid path: %w", ErrnoError("stat", req.root, errno)));
    }
    req.include = StringArg(args, "include").value_or("");
    req.max_results = contentsearch::kGrepDefaultMaxResults;
    if (auto n = NumberArg(args, "maxResults"); n && *n > 0) {
      // The integer part; a value between 0 and 1 gives 0, no limit.
      req.max_results = *n >= 9e18 ? INT64_MAX : static_cast<int64_t>(std::trunc(*n));
    }
    req.allowed_roots = CanonicalRoots(registry_);
    ToolResult result;
    result.Text = QUARN_TRY(contentsearch::RunGrep(ctx, req));
    return result;
  }

 private:
  Registry& registry_;
};

}  // namespace

std::shared_ptr<Tool> NewGrepTool(Registry& registry) {
  return std::make_shared<GrepTool>(registry);
}

}  // namespace quarn::tools
