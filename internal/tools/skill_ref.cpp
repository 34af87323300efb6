// The skill_ref tool: the model fetches one reference file of a skill by skill name and path.
#include "internal/skills/manager.hpp"
#include "internal/tools/args.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tools {
namespace {

constexpr std::string_view kSkillRefParameters =
    R"json({"type":"object","properties":{"skill":{"type":"string","description":"The skill name (directory name)"},"ref":{"type":"string","description":"The reference file path relative to the skill directory (e.g. 'references/audio.md')"}},"required":["skill","ref"]})json";

// Loaded is tested first, so a reference that was loaded and is also marked for automatic loading
// reads "loaded".
std::string_view ReferenceState(const skills::SkillReference& ref) {
  if (ref.Loaded) return "loaded";
  if (ref.AutoLoad) return "auto-loaded";
  return "on-demand";
}

// Holds no state besides the shared manager and asks it on every call, so answers follow whatever
// the manager has loaded or disabled by then.
class SkillRefTool final : public Tool {
 public:
  explicit SkillRefTool(std::shared_ptr<skills::Manager> skills) : skills_(std::move(skills)) {}

  std::string Description() const override {
    return "Load a reference file from an active skill. Use this to access on-demand knowledge "
           "from skills that have reference files (e.g. references/audio.md).";
  }
  std::string Name() const override { return "skill_ref"; }
  std::string Parameters() const override { return std::string(kSkillRefParameters); }
  std::vector<std::string> PromptGuidelines() const override { return {}; }
  std::string PromptSnippet() const override { return "Load reference files from skills"; }

  // The checks run in a fixed order, manager, skill, then ref, so a call with several faults
  // reports the first one.
  Result<ToolResult> Execute(const Context&, const ToolArgs& args) override {
    if (!skills_) return Fail("no skills manager available");
    // An argument that is absent, empty or not a string ends up as "" and gets the same message.
    const std::string skill = StringArg(args, "skill").value_or("");
    if (skill.empty()) return Fail("missing required parameter: skill");
    const std::string ref = StringArg(args, "ref").value_or("");
    if (ref.empty()) return Fail("missing required parameter: ref");

    if (auto content = skills_->LoadReference(skill, ref)) {
      ToolResult result;
      result.Text = std::move(*content);
      return result;
    }
    // The listing lets the model retry with a path that exists.
    const std::vector<skills::SkillReference> refs = skills_->ListReferences(skill);
    // An empty list covers more than an unknown name: a skill that exists but has no references is
    // also reported as not found.
    if (refs.empty()) return Fail(Sprintf("skill '%s' not found", skill));
    std::string listing;
    for (const auto& item : refs) {
      // Gives lines such as "  - references/a.md (auto-loaded): Guide"; each ends in a newline,
      // and so does the whole error.
      listing += Sprintf("  - %s (%s): %s\n", item.Path, ReferenceState(item), item.Label);
    }
    return Fail(Sprintf("reference '%s' not found in skill '%s'. Available references:\n%s", ref,
                        skill, listing));
  }

 private:
  const std::shared_ptr<skills::Manager> skills_;  // may be null
};

}  // namespace

// A null manager is accepted here and turns into an error only when the tool is executed.
std::shared_ptr<Tool> NewSkillRefTool(std::shared_ptr<skills::Manager> skills) {
  return std::make_shared<SkillRefTool>(std::move(skills));
}

}  // namespace quarn::tools
