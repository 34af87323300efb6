// The write tool: creates a file or replaces its whole content.
#include "internal/tools/args.hpp"
#include "internal/tools/atomic_write.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/file_diff.hpp"
#include "internal/tools/file_kind.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/files.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tools {
namespace {

constexpr std::string_view kWriteParameters =
    R"json({"type":"object","properties":{"path":{"type":"string","description":"Path to the file to write"},"content":{"type":"string","description":"Content to write to the file"}},"required":["path","content"]})json";

class WriteTool final : public Tool {
 public:
  explicit WriteTool(Registry& registry) : registry_(registry) {}
  std::string Description() const override {
    return "Write content to a file. Creates the file if it doesn't exist, overwrites if it "
           "does. Automatically creates parent directories.";
  }
  std::string Name() const override { return "write"; }
  std::string Parameters() const override { return std::string(kWriteParameters); }
  std::vector<std::string> PromptGuidelines() const override {
    return {"Use write only for new files or complete rewrites."};
  }
  std::string PromptSnippet() const override { return "Create or overwrite files"; }

  Result<ToolResult> Execute(const Context& ctx, const ToolArgs& args) override {
    // A present but empty content passes and writes a file of zero bytes, while an empty path is
    // refused below.
    auto content = StringArg(args, "content");
    if (!content) return Fail("content is required");
    auto path = StringArg(args, "path");
    if (!path || path->empty()) return Fail("path is required");
    auto resolved = registry_.ResolvePath(*path);
    if (!resolved) return Fail(Errorf("invalid path: %w", resolved.error()));

    // This comes before the lock and the read, so a refused path is neither locked nor opened
    // here.
    QUARN_TRY(RefuseSpecialFile(*resolved));
    // The lock spans both the read of the old text and the write. Otherwise another holder could
    // change the file between them and the diff would start from text that this call did not
    // replace.
    ReleaseFunc release = QUARN_TRY(registry_.AcquireFileLock(ctx, *resolved, "write"));
    std::optional<std::string> old_text;
    // A failed read is not reported: the old text stays unset, as for a new file. An existing
    // empty file differs, since its old text is set and empty.
    if (auto old = ReadFile(*resolved)) old_text = std::move(*old);
    auto written = WriteFileAtomicKeepMode(*resolved, *content);
    // Released before the result is looked at, so the failure return gives the lock back too. The
    // diff needs only the texts in memory.
    release();
    if (!written) return Fail(Errorf("write file: %w", written.error()));

    FileDiff diff = BuildFileDiff(*resolved, old_text, *content);
    ToolResult result;
    result.Text = Sprintf("File written: %s (%d bytes)\n%s", *resolved, content->size(),
                          FormatFileDiffSummary(&diff));
    result.Diff = std::move(diff);
    return result;
  }

 private:
  // Not owned: the registry must outlive the tool.
  Registry& registry_;
};

}  // namespace

std::shared_ptr<Tool> NewWriteTool(Registry& registry) {
  return std::make_shared<WriteTool>(registry);
}

}  // namespace quarn::tools
