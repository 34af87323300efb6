// The find tool: files and directories below a directory whose names match a glob.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>

#include "internal/tools/args.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/files.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/utf8.hpp"
#include "pkg/filefinder/finder.hpp"

namespace quarn::tools {
namespace {

constexpr std::string_view kFindParameters =
    R"json({"type":"object","properties":{"pattern":{"type":"string","description":"Glob pattern to match file names (e.g. '*.go', '*.test.*')"},"path":{"type":"string","description":"Directory to search in (default: current directory)"},"maxDepth":{"type":"integer","description":"Maximum directory depth (default: unlimited)"},"maxResults":{"type":"integer","description":"Maximum number of results (default 100)"}},"required":["pattern"]})json";

constexpr int kDefaultMaxResults = 100;

// A number above 0 truncated to an int; `otherwise` for anything else.
int PositiveInt(const ToolArgs& args, std::string_view name, int otherwise) {
  auto n = NumberArg(args, name);
  if (!n || !(*n > 0)) return otherwise;
  return *n >= INT_MAX ? INT_MAX : static_cast<int>(std::trunc(*n));
}

class FindTool final : public Tool {
 public:
  explicit FindTool(Registry& registry) : registry_(registry) {}
  std::string Description() const override {
    return "Search for files by name pattern. Supports glob patterns. Use for finding files by "
           "name, extension, or path pattern.";
  }
  std::string Name() const override { return "find"; }
  std::string Parameters() const override { return std::string(kFindParameters); }
  std::vector<std::string> PromptGuidelines() const override { return {}; }
  std::string PromptSnippet() const override {
    return "Find files by glob pattern (preferred for locating files, respects .gitignore)";
  }

  Result<ToolResult> Execute(const Context& ctx, const ToolArgs& args) override {
    auto pattern = StringArg(args, "pattern");
    if (!pattern || pattern->empty()) return Fail("pattern is required");
    std::string root = registry_.GetWorkDir();
    if (auto path = StringArg(args, "path"); path && !path->empty()) {
      auto resolved = registry_.ResolvePath(*path);
      if (!resolved) return Fail(Errorf("invalid path: %w", resolved.error()));
      root = *resolved;
    }
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      return Fail(Errorf("invalid path: %w", ErrnoError("stat", root, errno)));
    }
    const int max_depth = PositiveInt(args, "maxDepth", 0);
    const int max_results = PositiveInt(args, "maxResults", kDefaultMaxResults);
    filefinder::Options options;
    options.Glob = true;
    options.Pattern = *pattern;
    options.SearchPaths = {root};
    options.MaxDepth = max_depth;
    // One path more than the answer lists tells whether the list is cut. The finder keeps the
    // first paths in sorted order, so the answer is the same on every run.
    options.MaxResults = max_results > 0 && max_results < INT_MAX ? max_results + 1 : max_results;
    auto paths = filefinder::Find(ctx, options);
    if (!paths) return Fail(Errorf("find search failed: %w", paths.error()));
    ToolResult result;
    if (paths->empty()) {
      result.Text = "(no files found)";
      return result;
    }
    bool cut = max_results > 0 && paths->size() > static_cast<size_t>(max_results);
    if (cut) paths->resize(static_cast<size_t>(max_results));
    for (size_t i = 0; i < paths->size(); ++i) {
      if (i > 0) result.Text += '\n';
      // Listed as ls's names reach the model: each byte that is not UTF-8 as U+FFFD.
      result.Text += ToValidUTF8((*paths)[i]);
    }
    if (cut) result.Text += Sprintf("\n... (truncated, showing first %d results)", max_results);
    return result;
  }

 private:
  Registry& registry_;
};

}  // namespace

std::shared_ptr<Tool> NewFindTool(Registry& registry) {
  return std::make_shared<FindTool>(registry);
}

}  // namespace quarn::tools
