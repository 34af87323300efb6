// The memory tool: the model reads and edits the memory file by section.
#include "internal/memory/store.hpp"
#include "internal/tools/args.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tools {
namespace {

// The schema can only demand "action"; what each action needs besides is checked in Run.
constexpr std::string_view kMemoryParameters =
    R"json({"type":"object","properties":{"action":{"type":"string","enum":["read","add","update","delete"],"description":"The action to perform: read, add, update, delete"},"section":{"type":"string","description":"The section name (e.g. 'User Profile', 'Working Memory', 'Lessons Learned'). Required for add/update/delete. Optional for read (omit to read all)."},"content":{"type":"string","description":"The content to add or delete. Required for add and delete actions."},"old":{"type":"string","description":"The old text to replace. Required for update action."},"new":{"type":"string","description":"The new text to replace with. Required for update action."}},"required":["action"]})json";

// Turns the model's calls into operations on a shared memory store and keeps no memory text of its
// own.
class MemoryTool final : public Tool {
 public:
  explicit MemoryTool(std::shared_ptr<memory::Store> store) : store_(std::move(store)) {}

  std::string Description() const override {
    return "Read and write persistent memory (memory.md). Use to recall user preferences, "
           "project context, and lessons learned. Memory persists across sessions.";
  }
  std::string Name() const override { return "memory"; }
  std::string Parameters() const override { return std::string(kMemoryParameters); }
  std::vector<std::string> PromptGuidelines() const override {
    return {
        "A persistent memory file (memory.md) is available via the `memory` tool. Read it at "
        "the start of complex tasks to recall user preferences and prior context. Update it "
        "when you learn important facts about the user or project."};
  }
  std::string PromptSnippet() const override {
    return "Read/write persistent memory across sessions";
  }

  // Run does the work with plain strings; this only wraps its text in a ToolResult and passes its
  // error on unchanged.
  Result<ToolResult> Execute(const Context&, const ToolArgs& args) override {
    auto text = Run(args);
    if (!text) return Fail(text.error());
    ToolResult result;
    result.Text = std::move(*text);
    return result;
  }

 private:
  // Missing arguments become empty strings, so one emptiness test per argument covers them, and a
  // number given as content is refused the same way. The tests come before the store is called, so
  // a refused call changes nothing.
  Result<std::string> Run(const ToolArgs& args) {
    const std::string action = StringArg(args, "action").value_or("");
    const std::string section = StringArg(args, "section").value_or("");
    const std::string content = StringArg(args, "content").value_or("");
    if (action == "read") {
      if (section.empty()) {
        // QUARN_TRY leaves Run with the store's error on failure and otherwise yields the value.
        auto contents = QUARN_TRY(store_->Read());
        // Having no memory yet is a normal reply, not an error; the text shows the model the call
        // that creates the file.
        if (contents.path.empty() || contents.content.empty()) {
          return std::string(
              "No memory file found. Use memory(action=\"add\", section=\"...\", "
              "content=\"...\") to create one.");
        }
        return Sprintf("[source: %s — %s]\n\n", contents.source, contents.path) + contents.content;
      }
      std::string text = QUARN_TRY(store_->ReadSection(section));
      // An empty result does not say whether the section is absent or merely blank, so the message
      // names both.
      if (text.empty()) return Sprintf("Section '%s' is empty or not found.", section);
      return text;
    }
    if (action == "add") {
      // The section is tested first, so a call lacking both arguments is told about the section
      // only.
      if (section.empty()) return Fail("section is required for add action");
      if (content.empty()) return Fail("content is required for add action");
      QUARN_TRY(store_->Add(section, content));
      // Quotes the content as it was given: " port parser " keeps its spaces here although the
      // stored entry reads "- port parser".
      return Sprintf("Added to '%s': %s", section, content);
    }
    if (action == "update") {
      const std::string old_text = StringArg(args, "old").value_or("");
      const std::string new_text = StringArg(args, "new").value_or("");
      if (section.empty()) return Fail("section is required for update action");
      if (old_text.empty()) return Fail("old text is required for update action");
      // An empty replacement is refused, so update cannot be used to blank out text; removal goes
      // through delete.
      if (new_text.empty()) return Fail("new text is required for update action");
      QUARN_TRY(store_->Update(section, old_text, new_text));
      return Sprintf("Updated in '%s': '%s' → '%s'", section, old_text, new_text);
    }
    if (action == "delete") {
      if (section.empty()) return Fail("section is required for delete action");
      // A section name alone is not enough to delete something; the call must also say which
      // content is meant.
      if (content.empty()) return Fail("content is required for delete action");
      QUARN_TRY(store_->Delete(section, content));
      return Sprintf("Deleted from '%s': %s", section, content);
    }
    // The comparison is exact, so "READ" ends up here. A missing action does too and leaves a gap
    // after the colon.
    return Fail(Sprintf("unknown action: %s (use: read, add, update, delete)", action));
  }

  // The pointer cannot be changed after construction, but the store behind it can still be
  // modified.
  const std::shared_ptr<memory::Store> store_;
};

}  // namespace

std::shared_ptr<Tool> NewMemoryTool(std::shared_ptr<memory::Store> store) {
  return std::make_shared<MemoryTool>(std::move(store));
}

}  // namespace quarn::tools
