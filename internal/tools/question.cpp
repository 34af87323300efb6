// The question tool: the model asks the user a multiple-choice question and waits.
#include "internal/tools/args.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tools {
namespace {

constexpr std::string_view kQuestionParameters =
    R"json({"type":"object","properties":{"question":{"type":"string","description":"The question to ask the user"},"options":{"type":"array","items":{"type":"string"},"description":"Predefined options for the user to choose from"},"context":{"type":"string","description":"Optional context or explanation for why you're asking this question"}},"required":["question","options"]})json";

// Keeps no state; the question comes from the arguments, and the one who puts it to the user comes
// from the call's context.
class QuestionTool final : public Tool {
 public:
  std::string Description() const override {
    return "Ask the user a question with predefined options to clarify requirements before "
           "forming a plan. The user selects an option or provides a custom answer.";
  }
  std::string Name() const override { return "question"; }
  std::string Parameters() const override { return std::string(kQuestionParameters); }
  std::vector<std::string> PromptGuidelines() const override {
    return {"Use question when you need the user to make a decision or clarify requirements "
            "before planning",
            "Provide clear, concise options that cover the main choices",
            "The last option is always 'Custom input' — the user can type their own answer",
            "Use context to explain why you're asking and what each option means",
            "Ask one question at a time for clarity"};
  }
  std::string PromptSnippet() const override {
    return "Ask the user a multiple-choice question to clarify requirements";
  }

  // The arguments are checked before the asker is looked up, so a malformed call never reaches the
  // user. The question and context are passed on as given, while the options are trimmed.
  Result<ToolResult> Execute(const Context& ctx, const ToolArgs& args) override {
    auto question = StringArg(args, "question");
    if (!question || question->empty()) return Fail("question is required");
    auto options_arg = args.find("options");
    if (options_arg == args.end() || !options_arg->is_array() || options_arg->empty()) {
      return Fail("options array is required and must not be empty");
    }
    std::vector<std::string> options;
    for (size_t i = 0; i < options_arg->size(); ++i) {
      const auto& option = (*options_arg)[i];
      // One option of another type refuses the whole call rather than being skipped. Positions
      // count from zero, so the second option is reported as "option 1".
      if (!option.is_string()) return Fail(Sprintf("option %d must be a string", i));
      // get_ref reads the string without an extra copy, but throws on a type mismatch, so the test
      // above has to come first.
      options.push_back(TrimSpace(option.get_ref<const std::string&>()));
    }
    const std::string context = StringArg(args, "context").value_or("");
    // Looked up on each call, so the same tool can serve contexts with different askers. Where
    // nobody can be asked, the null pointer becomes an error for the model.
    QuestionAsker* asker = QuestionAskerFromContext(ctx);
    if (!asker) return Fail("question tool: no question handler available in context");
    std::string answer = asker->AskQuestion(ctx, *question, options, context);
    // An empty string is the only sign that no answer came, so an asker must return some text for
    // every real answer.
    if (answer.empty()) return Fail("no answer received (user may have aborted)");
    ToolResult result;
    result.Text = Sprintf("User answered: %s\n", answer);
    return result;
  }
};

}  // namespace

// The registry is ignored, since all that the tool uses arrives with each call.
std::shared_ptr<Tool> NewQuestionTool(Registry&) { return std::make_shared<QuestionTool>(); }

}  // namespace quarn::tools
