// Questions of the agent: shown one at a time as a numbered message; the next editor
// submission answers the current one.
#include <charconv>

#include "internal/tui/app/app.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tui::app {

namespace {

// The option a reply selects: a leading whole number from 1 to the option count.
std::optional<std::size_t> selectedOption(std::string_view reply, std::size_t options) {
  // A sign is allowed before the digits and any text may follow them, so "2nd one" selects the
  // second option. A reply that starts with a space or a word has no number here and stays free
  // text.
  std::size_t i = 0;
  if (i < reply.size() && (reply[i] == '+' || reply[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < reply.size() && reply[i] >= '0' && reply[i] <= '9') ++i;
  if (i == digits) return std::nullopt;
  long long n = 0;
  // from_chars accepts a leading minus but not a plus, so the plus is cut off first. At least one
  // digit was found above, which makes reply[0] valid.
  std::string_view number = reply.substr(reply[0] == '+' ? 1 : 0, i - (reply[0] == '+' ? 1 : 0));
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  // A number too large for long long sets ec and selects nothing. With three options, "3" returns
  // index 2, while "0" and "-1" fail the lower bound.
  if (ec != std::errc() || n < 1 || static_cast<unsigned long long>(n) > options) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(n - 1);
}

}  // namespace

// Moves the front of questionQueue_ into currentQuestion_, which answerQuestion reads later. An
// empty queue only clears the waiting state.
void App::showNextQuestion() {
  if (questionQueue_.empty()) {
    clearQuestionState();
    return;
  }
  currentQuestion_ = questionQueue_.front();
  questionQueue_.pop_front();
  waitingForQuestion_ = true;
  questionShownAt_ = clock_();
  const pendingQuestion& q = *currentQuestion_;
  const Styles& st = styles();
  std::vector<std::string> lines;
  if (!q.context.empty())
    lines.push_back(st.warning.Render("💬 " + renderutil::Sanitize(q.context)));
  lines.push_back(st.warning.Render("❓ " + renderutil::Sanitize(q.question)));
  for (std::size_t i = 0; i < q.options.size(); ++i) {
    lines.push_back(st.dim.Render(
        Sprintf("  [%d] %s", static_cast<int64_t>(i + 1), renderutil::Sanitize(q.options[i]))));
  }
  // This entry is numbered one past the last option: [3] after two options, [1] when there are
  // none.
  lines.push_back(
      st.dim.Render(Sprintf("  [%d] ✍️  %s", static_cast<int64_t>(q.options.size() + 1),
                            text("approval.custom_input"))));
  lines.push_back(st.warning.Render(text("approval.question_prompt")));
  std::string message;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) message += "\n";
    message += lines[i];
  }
  addMessage(std::move(message));
  scheduleRender();
}

void App::answerQuestion(const std::string& reply) {
  if (!currentQuestion_) {
    clearQuestionState();
    return;
  }
  const pendingQuestion q = *currentQuestion_;
  if (agent_) {
    std::string answer = reply;
    std::string shown;
    if (auto option = selectedOption(reply, q.options.size())) {
      answer = q.options[*option];
      shown = "✅ Selected: " + renderutil::Sanitize(answer);
    } else {
      shown = "✅ Answer: " + renderutil::Sanitize(answer);
    }
    // With a run and a question ID the answer goes through the run. The agent gets it directly
    // only when one of those is missing or the recording failed, so a failed recording still
    // delivers the answer.
    Status recorded = run_ && !q.questionID.empty()
                          ? run_->resolveDecision(q.questionID, "question", answer)
                          : Ok();
    if (!run_ || q.questionID.empty() || !recorded) {
      if (!recorded) addCommandError("Failed to record answer: " + recorded.error().message());
      agent_->HandleQuestionResponse(q.questionID, answer);
    }
    addMessage(styles().dim.RenderLines(shown));
  }
  // The run resumes only after the last queued question is answered; until then each answer brings
  // up the next one.
  if (!questionQueue_.empty()) {
    showNextQuestion();
    return;
  }
  clearQuestionState();
  if (run_) run_->resume();
}

void App::clearQuestionState() {
  waitingForQuestion_ = false;
  currentQuestion_.reset();
}

}  // namespace quarn::tui::app
