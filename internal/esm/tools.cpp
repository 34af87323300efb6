/*
 * Gives the model two tools over one shared objective store: one prints the session's objective,
 * the other submits a completion or blocker claim. Each Execute asks its session callback for the
 * id at call time, hands it to the Store and turns the outcome into text. The tools keep no
 * objective state of their own; the Store decides which status a claim ends in, and updateTool
 * words its reply from that answer. stringParam flattens the model's JSON arguments on the way in,
 * and FormatObjective builds the status block on the way out.
 */
#include "internal/esm/tools.hpp"

#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::esm {
namespace {

constexpr std::string_view kNoObjective = "No ESM objective is available for this session.";
constexpr std::string_view kGetDescription =
    "Inspect the current Enable Supervisor Mode objective, status, and progress.";

class getTool : public tools::Tool {
 public:
  getTool(std::shared_ptr<Store> store, sessionIDFunc session_id)
      : store_(std::move(store)), session_id_(std::move(session_id)) {}

  std::string Name() const override { return "get_esm"; }
  std::string Description() const override { return std::string(kGetDescription); }
  std::string PromptSnippet() const override { return std::string(kGetDescription); }
  std::vector<std::string> PromptGuidelines() const override {
    return {
        "When an ESM objective is active, use get_esm if you need current status and update_esm "
        "only to propose complete with evidence or report a real blocker."};
  }
  // The session comes from the callback, so the schema takes no properties and gives the model no
  // way to name another session.
  std::string Parameters() const override {
    return R"({"type":"object","properties":{},"additionalProperties":false})";
  }

  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs&) override {
    tools::ToolResult out;
    // Calling an empty std::function throws, so the callback is tested first. A missing callback
    // and an empty id then lead to the same answer.
    const std::string session_id = session_id_ ? session_id_() : "";
    if (!store_ || session_id.empty()) {
      out.Text = kNoObjective;
      return out;
    }
    Result<Objective> objective = store_->Get(ctx, session_id);
    if (!objective) {
      // Having no objective is a normal answer to a read, so this one error becomes plain text,
      // while other store errors are passed on as failures.
      if (!IsError(objective.error(), ErrObjectiveNotFound)) return Fail(objective.error());
      out.Text = kNoObjective;
      return out;
    }
    out.Text = FormatObjective(*objective);
    return out;
  }

 private:
  std::shared_ptr<Store> store_;
  sessionIDFunc session_id_;
};

class updateTool : public tools::Tool {
 public:
  updateTool(std::shared_ptr<Store> store, sessionIDFunc session_id, runIDFunc run_id)
      : store_(std::move(store)), session_id_(std::move(session_id)), run_id_(std::move(run_id)) {}

  std::string Name() const override { return "update_esm"; }
  std::string Description() const override {
    return "Propose the current Enable Supervisor Mode objective as complete with "
           "requirement-by-requirement evidence, or report a concrete repeated blocker.";
  }
  std::string PromptSnippet() const override {
    return "Propose the current ESM objective complete with verification evidence, or report a "
           "blocker for the supervisor audit.";
  }
  // The "three" in the last entry is written out, while Execute uses kBlockedThreshold, so a
  // change to one needs a change to the other. The Definitions test also pins the number of
  // entries.
  std::vector<std::string> PromptGuidelines() const override {
    return {
        "Use update_esm status=complete only to submit a complete_candidate when current "
        "evidence appears to prove every objective requirement is satisfied and no required "
        "work remains; include that evidence in reason.",
        "status=complete is not terminal: ESM will run an independent audit before the "
        "objective can actually stop.",
        "Do not mark complete for a demo, partial implementation, narrow passing check, "
        "plausible final answer, or because this run is ending.",
        "Use update_esm status=blocked only after the same concrete blocker repeats across at "
        "least three consecutive ESM agent runs; include the blocker in reason."};
  }
  std::string Parameters() const override {
    return R"({"type":"object","properties":{"status":{"type":"string","enum":["complete","blocked"]},"reason":{"type":"string","description":"Required. For complete, provide concise verification evidence covering the full objective. For blocked, provide the repeated concrete blocker."}},"required":["status","reason"],"additionalProperties":false})";
  }

  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override {
    const std::string session_id = session_id_ ? session_id_() : "";
    // A read without a session gets an informative text, but a claim with nowhere to be recorded
    // is reported as a failure.
    if (!store_ || session_id.empty()) return Fail("no ESM session is available");
    // The values are not checked against the schema here. A missing or null argument arrives as an
    // empty string and a number as its digits, so status 1 reaches the Store as "1" and is refused
    // there.
    const std::string status(TrimSpace(stringParam(args, "status")));
    const std::string reason(TrimSpace(stringParam(args, "reason")));
    const std::string run_id = run_id_ ? run_id_() : "";
    ObjectiveResult updated =
        store_->UpdateFromModelForRun(ctx, session_id, status, reason, run_id);
    if (!updated.ok()) return Fail(*updated.err);
    tools::ToolResult out;
    const std::string returned = updated.objective ? updated.objective->Status : "";
    // The reply follows the status the Store returned before it looks at the one requested. A
    // complete request normally comes back as a candidate, and a blocked request below the
    // threshold comes back still active, which is why the requested status is consulted only after
    // these three cases.
    if (returned == kStatusComplete) {
      out.Text =
          "ESM objective marked complete. Report the verification evidence and final state to "
          "the user.";
    } else if (returned == kStatusCompleteCandidate) {
      out.Text =
          "ESM completion candidate recorded. An independent audit must pass before the "
          "objective is marked complete.";
    } else if (returned == kStatusBlocked) {
      out.Text = Sprintf("ESM objective marked blocked after %d matching blocker reports.",
                         kBlockedThreshold);
    } else if (status == kStatusBlocked) {
      out.Text = Sprintf(
          "Blocked audit recorded (%d/%d). ESM remains active until the same blocker repeats in "
          "%d consecutive agent runs.",
          updated.objective->BlockedCount, kBlockedThreshold, kBlockedThreshold);
    } else {
      // FormatObjective takes the optional itself, so an absent objective gives the kNoObjective
      // text here.
      out.Text = FormatObjective(updated.objective);
    }
    return out;
  }

 private:
  std::shared_ptr<Store> store_;
  sessionIDFunc session_id_;
  runIDFunc run_id_;
};

// The separator goes before each item except the first, so {"a", "b"} with "; " gives "a; b" and
// an empty list gives an empty string.
std::string JoinWith(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::shared_ptr<tools::Tool> NewGetTool(std::shared_ptr<Store> store, sessionIDFunc session_id) {
  return std::make_shared<getTool>(std::move(store), std::move(session_id));
}

// With the default empty run_id the tool still works, and its claims reach the Store with an empty
// run id.
std::shared_ptr<tools::Tool> NewUpdateTool(std::shared_ptr<Store> store, sessionIDFunc session_id,
                                           runIDFunc run_id) {
  return std::make_shared<updateTool>(std::move(store), std::move(session_id), std::move(run_id));
}

// Arguments that are not an object, such as the null value of a call without arguments, read as if
// the key were missing. Callers therefore cannot tell absent, null and "" apart.
std::string stringParam(const tools::ToolArgs& args, std::string_view key) {
  if (!args.is_object()) return "";
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_float()) return FormatJSONNumber(it->get<double>());
  // What is left here is an array or object, which is returned as its JSON text.
  return WriteJSON(*it);
}

// Each step divides and drops the remainder, so durations round down: 59999 ms is 59 s, not 1m.
// Seconds vanish once a minute is reached, and values below 1000, negative ones included, are
// printed as milliseconds.
std::string formatDurationMS(std::int64_t ms) {
  if (ms < 1000) return Sprintf("%dms", ms);
  const std::int64_t seconds = ms / 1000;
  if (seconds < 60) return Sprintf("%ds", seconds);
  const std::int64_t minutes = seconds / 60;
  if (minutes < 60) return Sprintf("%dm", minutes);
  // 5400000 ms is 90 minutes, giving 90 / 60 = 1 and 90 % 60 = 30. A full hour keeps its zero
  // minutes, as in "1h0m".
  return Sprintf("%dh%dm", minutes / 60, minutes % 60);
}

std::string FormatObjective(const std::optional<Objective>& objective) {
  if (!objective) return std::string(kNoObjective);
  const Objective& o = *objective;
  std::string out;
  // Entries are ended with a newline, and the loop before the return strips the trailing ones.
  // That also removes newlines that ended the last field's own text, while line breaks inside a
  // field stay.
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line("Enable Supervisor Mode");
  line("Status: " + o.Status);
  if (!o.PauseReason.empty()) line("Paused because: " + o.PauseReason);
  if (!o.Phase.empty()) line("Phase: " + o.Phase);
  line("Objective: " + o.Objective);
  line(Sprintf("Tokens: %d", o.TokensUsed));
  if (o.TimeUsedMS > 0) line("Time: " + formatDurationMS(o.TimeUsedMS));
  // The count is shown only together with the reason it refers to; either one alone leaves the
  // line out.
  if (o.BlockedCount > 0 && !o.BlockedReason.empty()) {
    line(Sprintf("Blocked audit: %d/%d (%s)", o.BlockedCount, kBlockedThreshold, o.BlockedReason));
  }
  if (!o.ProgressSummary.empty()) line("Latest progress: " + o.ProgressSummary);
  if (!o.RemainingWork.empty()) {
    line(Sprintf("Remaining work (%d): %s", o.RemainingWork.size(),
                 JoinWith(o.RemainingWork, "; ")));
  }
  if (o.RejectionCount > 0) line(Sprintf("Completion rejections: %d", o.RejectionCount));
  if (!o.CompletionReason.empty()) line("Completion candidate: " + o.CompletionReason);
  if (!o.CompletionReview.empty()) line("Completion audit: " + o.CompletionReview);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace quarn::esm
