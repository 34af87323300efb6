// The plan tool: the model publishes a visible task plan; every call replaces the whole plan.
#include <algorithm>
#include <cctype>

#include "internal/tools/args.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tools {

// The JSON library calls this overload when a PlanStep is converted. ordered_json keeps insertion
// order, so Title is written before Status.
void to_json(ordered_json& j, const PlanStep& step) {
  j = ordered_json::object();
  j["Title"] = step.Title;
  j["Status"] = step.Status;
}

void to_json(ordered_json& j, const TaskPlan& plan) {
  j = ordered_json::object();
  j["Title"] = plan.Title;
  // Set explicitly so that a plan without steps is written as [] and not as null.
  j["Steps"] = ordered_json::array();
  // push_back converts each step through the overload above.
  for (const auto& step : plan.Steps) j["Steps"].push_back(step);
  j["Note"] = plan.Note;
}

namespace {

constexpr std::string_view kPlanParameters =
    R"json({"type":"object","properties":{"title":{"type":"string","description":"Short title for the current task plan"},"steps":{"type":"array","description":"Ordered task steps with statuses","items":{"type":"object","properties":{"title":{"type":"string","description":"Concise step description"},"status":{"type":"string","enum":["pending","running","done","failed"],"description":"Current step status"}},"required":["title","status"]}},"note":{"type":"string","description":"Optional short note about risks, blockers, or next action"}},"required":["steps"]})json";

// Builds one line per step with no newline at the end. A plan titled "Port" with one finished step
// "Read code" gives "Plan: Port" and then "- [done] Read code". Empty titles and notes leave no
// blank label behind.
std::string FormatPlan(const TaskPlan& plan) {
  std::string text = plan.Title.empty() ? "Plan updated:" : "Plan: " + plan.Title;
  for (const auto& step : plan.Steps) text += Sprintf("\n- [%s] %s", step.Status, step.Title);
  if (!plan.Note.empty()) text += "\nNote: " + plan.Note;
  return text;
}

// Has no fields: a plan comes wholly from the arguments of one call, so steps left out of the next
// call are gone from it.
class PlanTool final : public Tool {
 public:
  std::string Description() const override {
    return "Publish or update a structured task plan with step statuses.";
  }
  std::string Name() const override { return "plan"; }
  std::string Parameters() const override { return std::string(kPlanParameters); }
  std::vector<std::string> PromptGuidelines() const override {
    return {"Use plan before making code changes for multi-step tasks.",
            "Update plan step statuses as work progresses.",
            "Keep plan steps concise and actionable."};
  }
  std::string PromptSnippet() const override {
    return "Publish a visible task plan with pending, running, done, or failed steps";
  }

  // Checks the steps in order and returns at the first bad one, so a plan is either published
  // whole or not at all.
  Result<ToolResult> Execute(const Context&, const ToolArgs& args) override {
    auto steps = args.find("steps");
    if (steps == args.end() || !steps->is_array() || steps->empty()) {
      return Fail("steps array is required and must not be empty");
    }
    TaskPlan plan;
    // Title and note are optional; when missing they become empty strings, which FormatPlan
    // handles.
    plan.Title = TrimSpace(StringArg(args, "title").value_or(""));
    plan.Note = TrimSpace(StringArg(args, "note").value_or(""));
    for (size_t i = 0; i < steps->size(); ++i) {
      const auto& item = (*steps)[i];
      // Positions in the error texts count from zero, so a fault in the second step is reported as
      // "step 1".
      if (!item.is_object()) return Fail(Sprintf("step %d: invalid step format", i));
      PlanStep step;
      step.Title = TrimSpace(StringArg(item, "title").value_or(""));
      // Tested after trimming, so a title made only of spaces is refused too.
      if (step.Title.empty()) return Fail(Sprintf("step %d: title is required", i));
      std::string status = TrimSpace(StringArg(item, "status").value_or(""));
      // Together with the trimming this accepts " Done " as "done". The parameter is unsigned char
      // because tolower is undefined for negative values, which a plain char can hold.
      std::transform(status.begin(), status.end(), status.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // A missing status is an empty string by now and is refused here as well.
      if (status != "pending" && status != "running" && status != "done" && status != "failed") {
        return Fail(Sprintf("step %d: status must be pending, running, done, or failed", i));
      }
      step.Status = std::move(status);
      plan.Steps.push_back(std::move(step));
    }
    ToolResult result;
    // The text has to be made before the next line moves the plan away.
    result.Text = FormatPlan(plan);
    result.Plan = std::move(plan);
    return result;
  }
};

}  // namespace

// The registry parameter is unnamed because the tool needs nothing from it.
std::shared_ptr<Tool> NewPlanTool(Registry&) { return std::make_shared<PlanTool>(); }

}  // namespace quarn::tools
