/*
 * Answers one tool call that asks for a reference file of a skill. The arguments are checked
 * first, then the manager is asked for the content; only when that fails are the skill's
 * references listed, so that the error shows the model which paths it can ask for.
 */
#include "internal/skills/skill_ref.hpp"

#include "internal/util/sprintf.hpp"

namespace quarn::skills {
namespace {

// A missing key, a value that is not a string and arguments that are not an object give "", so the
// caller needs just one emptiness check per parameter.
std::string StringArg(const ordered_json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string_view ReferenceState(const SkillReference& ref) {
  // Tested before AutoLoad, so an auto-load reference that has been read shows as "loaded".
  if (ref.Loaded) return "loaded";
  if (ref.AutoLoad) return "auto-loaded";
  return "on-demand";
}

}  // namespace

const ordered_json& SkillRefParameters() {
  static const ordered_json schema = {
      {"type", "object"},
      {"properties",
       {{"skill", {{"type", "string"}, {"description", "The skill name (directory name)"}}},
        {"ref",
         {{"type", "string"},
          {"description",
           "The reference file path relative to the skill directory (e.g. "
           "'references/audio.md')"}}}}},
      {"required", {"skill", "ref"}},
  };
  return schema;
}

Result<std::string> ExecuteSkillRef(Manager* manager, const ordered_json& args) {
  if (manager == nullptr) return Fail("no skills manager available");
  const std::string skill = StringArg(args, "skill");
  if (skill.empty()) return Fail("missing required parameter: skill");
  const std::string ref = StringArg(args, "ref");
  if (ref.empty()) return Fail("missing required parameter: ref");

  if (auto content = manager->LoadReference(skill, ref)) return std::move(*content);
  const std::vector<SkillReference> refs = manager->ListReferences(skill);
  // A skill that exists but has no references ends here too.
  if (refs.empty()) return Fail(Sprintf("skill '%s' not found", skill));
  std::string listing;
  for (const SkillReference& item : refs) {
    listing += Sprintf("  - %s (%s): %s\n", item.Path, ReferenceState(item), item.Label);
  }
  return Fail(Sprintf("reference '%s' not found in skill '%s'. Available references:\n%s", ref,
                      skill, listing));
}

}  // namespace quarn::skills
