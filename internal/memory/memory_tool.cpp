/*
 * Turns the arguments of a memory tool call into one operation on the store, and the outcome into
 * text for the caller. The schema makes only the action mandatory, so the executor itself checks
 * what each action needs, and does so before it touches the store. A store call that fails ends
 * the function with an error through QUARN_TRY, so the success text appears only after the change
 * went through.
 */
#include "internal/memory/memory_tool.hpp"

#include "internal/util/sprintf.hpp"

namespace quarn::memory {
namespace {

// A missing key and a value of the wrong type both read as "", so callers need one test for "not
// given": an add with the number 5 as content fails with "content is required".
std::string StringArg(const ordered_json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

const ordered_json& MemoryToolParameters() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Nested braces become an object only if each item is a pair that starts with a string;
  // the four plain enum strings therefore form an array.
  static const ordered_json schema = {
      {"type", "object"},
      {"properties",
       {
           {"action",
            {{"type", "string"},
             {"enum", {"read", "add", "update", "delete"}},
             {"description", "The action to perform: read, add, update, delete"}}},
           {"section",
            {{"type", "string"},
             {"description",
              "The section name (e.g. 'User Profile', 'Working Memory', 'Lessons Learned'). "
              "Required for add/update/delete. Optional for read (omit to read all)."}}},
           {"content",
            {{"type", "string"},
             {"description",
              "The content to add or delete. Required for add and delete actions."}}},
           {"old",
            {{"type", "string"},
             {"description", "The old text to replace. Required for update action."}}},
           {"new",
            {{"type", "string"},
             {"description", "The new text to replace with. Required for update action."}}},
       }},
      {"required", {"action"}},
  };
  return schema;
}

Result<std::string> ExecuteMemoryTool(Store& store, const ordered_json& args) {
  const std::string action = StringArg(args, "action");
  const std::string section = StringArg(args, "section");
  const std::string content = StringArg(args, "content");
  if (action == "read") {
    if (section.empty()) {
      auto contents = QUARN_TRY(store.Read());
      // Having no memory yet is a normal answer with a hint, not an error.
      if (contents.path.empty() || contents.content.empty()) {
        return std::string(
            "No memory file found. Use memory(action=\"add\", section=\"...\", content=\"...\") "
            "to create one.");
      }
      return Sprintf("[source: %s — %s]\n\n", contents.source, contents.path) + contents.content;
    }
    std::string text = QUARN_TRY(store.ReadSection(section));
    if (text.empty()) return Sprintf("Section '%s' is empty or not found.", section);
    return text;
  }
  if (action == "add") {
    if (section.empty()) return Fail("section is required for add action");
    if (content.empty()) return Fail("content is required for add action");
    QUARN_TRY(store.Add(section, content));
    return Sprintf("Added to '%s': %s", section, content);
  }
  if (action == "update") {
    const std::string old_text = StringArg(args, "old");
    const std::string new_text = StringArg(args, "new");
    if (section.empty()) return Fail("section is required for update action");
    if (old_text.empty()) return Fail("old text is required for update action");
    // An update cannot blank out text, since an empty replacement looks the same as a missing one;
    // removal goes through delete.
    if (new_text.empty()) return Fail("new text is required for update action");
    QUARN_TRY(store.Update(section, old_text, new_text));
    return Sprintf("Updated in '%s': '%s' → '%s'", section, old_text, new_text);
  }
  if (action == "delete") {
    if (section.empty()) return Fail("section is required for delete action");
    if (content.empty()) return Fail("content is required for delete action");
    QUARN_TRY(store.Delete(section, content));
    return Sprintf("Deleted from '%s': %s", section, content);
  }
  // A missing action ends here too, as does one in other letter case, such as "Read".
  return Fail(Sprintf("unknown action: %s (use: read, add, update, delete)", action));
}

}  // namespace quarn::memory
