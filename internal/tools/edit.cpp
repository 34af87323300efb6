// The edit tool: exact-text replacements in one file, located in the file as it was before
// the call, applied together in one atomic write.
#include <algorithm>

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

// The schema marks both texts as required, but Execute checks again for itself: an absent oldText
// is an error, an absent newText counts as empty.
constexpr std::string_view kEditParameters =
    R"json({"type":"object","properties":{"path":{"type":"string","description":"Path to the file to edit"},"edits":{"type":"array","description":"Array of edits. Each edit has oldText (exact match) and newText (replacement).","items":{"type":"object","properties":{"oldText":{"type":"string","description":"Exact text to find and replace"},"newText":{"type":"string","description":"Replacement text"}},"required":["oldText","newText"]}}},"required":["path","edits"]})json";

// One replacement. start and end are a half-open byte range in the unmodified content and mean
// nothing until Execute has located old_text.
struct Edit {
  std::string old_text;
  std::string new_text;
  size_t start = 0;
  size_t end = 0;
};

// Non-overlapping occurrences from left to right, and where the first one starts.
size_t CountOccurrences(std::string_view content, std::string_view needle, size_t& first) {
  // The needle must not be empty: the search would then resume at the same position and never end.
  // Execute refuses an empty oldText before it gets here. For "abab" and "ab" the hits are at 0
  // and 2, so the count is 2 and first is 0.
  size_t count = 0;
  size_t pos = content.find(needle);
  // Without a match this is npos, so callers must look at the count before using it.
  first = pos;
  while (pos != std::string_view::npos) {
    ++count;
    pos = content.find(needle, pos + needle.size());
  }
  return count;
}

// Keeps a reference to the registry for path resolution and file locks, so the registry has to
// outlive the tool.
class EditTool final : public Tool {
 public:
  explicit EditTool(Registry& registry) : registry_(registry) {}
  std::string Description() const override {
    return "Edit a file using exact text replacement. Each edit must match a unique, "
           "non-overlapping region of the file. For multiple changes to the same file, use "
           "multiple edits in one call.";
  }
  std::string Name() const override { return "edit"; }
  std::string Parameters() const override { return std::string(kEditParameters); }
  std::vector<std::string> PromptGuidelines() const override {
    return {"Use edit for precise changes (edits[].oldText must match exactly)",
            "When changing multiple separate locations in one file, use one edit call with "
            "multiple entries in edits[] instead of multiple edit calls",
            "Each edits[].oldText is matched against the original file, not after earlier edits "
            "are applied. Do not emit overlapping or nested edits. Merge nearby changes into one "
            "edit.",
            "Keep edits[].oldText as small as possible while still being unique in the file. Do "
            "not pad with large unchanged regions."};
  }
  std::string PromptSnippet() const override {
    return "Make precise file edits with exact text replacement, including multiple disjoint "
           "edits in one call";
  }

  // Works in stages: resolve and lock, read, parse the edits, locate them, check for overlap,
  // build the new text, write. A failure in any stage before the write returns with the file
  // untouched, so edits are never applied in part.
  Result<ToolResult> Execute(const Context& ctx, const ToolArgs& args) override {
    auto path = StringArg(args, "path");
    if (!path || path->empty()) return Fail("path is required");
    auto resolved = registry_.ResolvePath(*path);
    if (!resolved) return Fail(Errorf("invalid path: %w", resolved.error()));

    QUARN_TRY(RefuseSpecialFile(*resolved));
    // Taken before the read and held until after the write. Were it taken later, another holder of
    // the lock could change the file in between, and this write would discard that change.
    ReleaseFunc release = QUARN_TRY(registry_.AcquireFileLock(ctx, *resolved, "edit"));
    struct Releaser {
      ReleaseFunc& fn;
      ~Releaser() { fn(); }  // every return gives the lock up; a second release is a no-op
    } releaser{release};

    auto content = ReadFile(*resolved);
    if (!content) return Fail(Errorf("read file: %w", content.error()));
    auto edits_arg = args.find("edits");
    if (edits_arg == args.end() || !edits_arg->is_array() || edits_arg->empty()) {
      return Fail("edits array is required and must not be empty");
    }
    std::vector<Edit> edits;
    for (const auto& item : *edits_arg) {
      if (!item.is_object()) return Fail("invalid edit format");
      Edit edit;
      edit.old_text = StringArg(item, "oldText").value_or("");
      if (edit.old_text.empty()) return Fail("oldText is required for each edit");
      // A missing newText becomes an empty string, which turns the edit into a deletion.
      edit.new_text = StringArg(item, "newText").value_or("");
      edits.push_back(std::move(edit));
    }
    // Each search runs over the content as read, never over a partly edited text, so one edit's
    // newText cannot create or destroy a match for another. The match must be unique because the
    // call has no other way to say which occurrence is meant.
    for (size_t i = 0; i < edits.size(); ++i) {
      size_t first = 0;
      size_t count = CountOccurrences(*content, edits[i].old_text, first);
      if (count == 0) return Fail(Sprintf("edit %d: oldText not found in file", i));
      if (count > 1) {
        return Fail(Sprintf(
            "edit %d: oldText matches %d times (must be unique). Make the match text more "
            "specific",
            i, count));
      }
      edits[i].start = first;
      edits[i].end = first + edits[i].old_text.size();
    }
    // Both the neighbour check and the single forward copy below rely on ascending start
    // positions; callers may list their edits in any order.
    std::stable_sort(edits.begin(), edits.end(),
                     [](const Edit& a, const Edit& b) { return a.start < b.start; });
    // Once sorted, comparing neighbours is enough: if each range starts at or after the end of the
    // one before, no two can overlap. Ranges that merely touch are accepted, while two edits with
    // the same oldText share a start and are refused.
    for (size_t i = 1; i < edits.size(); ++i) {
      if (edits[i].start < edits[i - 1].end) {
        return Fail(Sprintf("edit %d and edit %d overlap", i - 1, i));
      }
    }
    // Copies the gap before each edit, then its replacement, then jumps past the old text. For "a
    // b c" with a to x at [0,1) and c to yy at [4,5), it appends "x", " b " and "yy", giving "x b
    // yy".
    std::string updated;
    updated.reserve(content->size());
    size_t pos = 0;
    for (const auto& edit : edits) {
      updated.append(*content, pos, edit.start - pos);
      updated += edit.new_text;
      pos = edit.end;
    }
    // The tail after the last edit; when that edit reaches the end of the file, pos equals the
    // size and nothing is added.
    updated.append(*content, pos);

    if (auto st = WriteFileAtomicKeepMode(*resolved, updated); !st) {
      return Fail(Errorf("write file: %w", st.error()));
    }
    // The diff needs only the two strings in memory, so other holders need not wait while it is
    // computed.
    release();
    FileDiff diff = BuildFileDiff(*resolved, *content, updated);
    ToolResult result;
    // The summary has to be formatted before the diff is moved into the result.
    result.Text = Sprintf("Applied %d edit(s) to %s\n%s", edits.size(), *resolved,
                          FormatFileDiffSummary(&diff));
    result.Diff = std::move(diff);
    return result;
  }

 private:
  Registry& registry_;
};

}  // namespace

std::shared_ptr<Tool> NewEditTool(Registry& registry) { return std::make_shared<EditTool>(registry); }

}  // namespace quarn::tools
