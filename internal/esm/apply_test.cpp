/*
 * Applies model answers to objectives in a real store and checks both the returned outcome and the
 * row read back afterwards. Worker answers start from an active objective and turn it into a
 * completion candidate, record progress or a blocker, or get rejected. Critic and audit answers
 * start from a candidate: a critic pass leaves it for the audit, an audit pass completes it, and a
 * refused pass or a fail sends it back to active. Rejections and blockers are counted per run, so
 * the run ids passed in are part of what is tested.
 */
#include "internal/esm/apply.hpp"

#include <gtest/gtest.h>

#include "internal/esm/esm_test_support.hpp"

namespace quarn::esm {
namespace {

using testing::StoreTest;

// A role result with `calls` tool calls of which `failed` failed.
RoleResult Answer(std::string response, int calls = 1, int failed = 0) {
  RoleResult r;
  r.Response = std::move(response);
  r.ToolCalls = calls;
  // Every failure gets its own key, because failures are entries of a map and a repeated key would
  // count once: failed = 2 yields "call-0" and "call-1".
  for (int i = 0; i < failed; ++i) r.ToolError["call-" + std::to_string(i)] = true;
  return r;
}

// Has a summary and evidence and no remaining work, so the cases built on it differ just in their
// tool counts.
constexpr const char* kValidCompletion =
    R"({"status":"complete_candidate","summary":"parser ported","evidence":["ctest green","diff reviewed"]})";

// The claim is judged on two sides: the tool calls behind the answer and the content of the report
// itself.
TEST_F(StoreTest, WorkerCompletionClaimsNeedToolBackedEvidence) {
  struct Case {
    const char* name;
    RoleResult result;
    std::string want_reason;  // empty: accepted
  };
  // One success is enough: 3 calls with 2 failed is accepted, 3 with 3 failed is not. The content
  // cases use the default of one successful call, so a refusal there comes from the report. A
  // summary of a single space counts as missing.
  const std::vector<Case> cases = {
      {"no tool calls", Answer(kValidCompletion, 0),
       "worker proposed completion without any tool-backed inspection or validation"},
      {"all calls failed", Answer(kValidCompletion, 3, 3),
       "worker proposed completion but all inspection or validation tool calls failed"},
      {"one call succeeded", Answer(kValidCompletion, 3, 2), ""},
      {"no summary", Answer(R"({"status":"complete_candidate","summary":" ","evidence":["x"]})"),
       "worker proposed completion without a summary"},
      {"no evidence", Answer(R"({"status":"complete_candidate","summary":"done"})"),
       "worker proposed completion without evidence"},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A session per case keeps the rejection streak apart; with a shared one the RejectionCount of
    // 1 below would grow from case to case.
    const std::string id = "s" + std::to_string(++n);
    MakeActive(id);
    ApplyResult got = ApplyWorkerResult(ctx(), &store(), id, "run-1", tc.result);
    ASSERT_FALSE(got.err) << got.err->message();
    // A rejected claim still counts as applied, since the rejection itself is stored; err is for
    // an answer that could not be recorded.
    EXPECT_TRUE(got.applied);
    EXPECT_EQ(got.outcome.Subject, "worker completion candidate");
    Objective after = Read(id);
    if (tc.want_reason.empty()) {
      EXPECT_FALSE(got.outcome.Rejected);
      EXPECT_EQ(after.Status, kStatusCompleteCandidate);
      EXPECT_EQ(after.Phase, kPhaseCritic);
      // The stored reason is built from the parsed report, with the two evidence items joined by
      // "; ", and not from the raw JSON.
      EXPECT_EQ(after.CompletionReason,
                "summary: parser ported\nevidence: ctest green; diff reviewed");
      continue;
    }
    EXPECT_TRUE(got.outcome.Rejected);
    EXPECT_EQ(got.outcome.Detail, tc.want_reason);
    // A rejected claim leaves the objective active so that work can go on, with the reason kept as
    // the review text.
    EXPECT_EQ(after.Status, kStatusActive);
    EXPECT_EQ(after.CompletionReview, tc.want_reason);
    EXPECT_EQ(after.RejectionCount, 1);
  }
}

// Five reports go to the same session under run-1 to run-5, so each step starts from what the
// previous ones stored and the order of the blocks matters.
TEST_F(StoreTest, WorkerReportsOfEveryKind) {
  MakeActive("s1");
  ApplyResult contradictory =
      ApplyWorkerResult(ctx(), &store(), "s1", "run-1",
                        Answer(R"({"status":"complete_candidate","summary":"s","evidence":["e"],)"
                               R"("remaining_work":["docs"],"blockers":["no key"]})"));
  EXPECT_EQ(contradictory.outcome.Detail,
            "worker proposed completion while reporting remaining work (1): docs; blockers (1): "
            "no key");
  // Remaining work and blockers end up in one list; the "blocker: " prefix is what tells them
  // apart afterwards.
  EXPECT_EQ(Read("s1").RemainingWork, (std::vector<std::string>{"docs", "blocker: no key"}));

  ApplyResult prose = ApplyWorkerResult(ctx(), &store(), "s1", "run-2", Answer("I am done!"));
  EXPECT_TRUE(prose.applied);
  EXPECT_EQ(prose.outcome.Subject, "worker report");
  EXPECT_EQ(prose.outcome.Detail,
            "worker report was not structured: report does not contain a json object");
  // A rejection replaces the list instead of adding to it: the prose names no work, so the two
  // entries of run-1 are gone, while the count goes from 1 to 2.
  EXPECT_TRUE(Read("s1").RemainingWork.empty());
  EXPECT_EQ(Read("s1").RejectionCount, 2);

  // Remaining work does not stand in for a blocker: the status says blocked, but the blockers list
  // is absent.
  ApplyResult blank_blocker = ApplyWorkerResult(
      ctx(), &store(), "s1", "run-3",
      Answer(R"({"status":"blocked_candidate","summary":"stuck","remaining_work":["x"]})"));
  EXPECT_EQ(blank_blocker.outcome.Subject, "worker blocker report");
  EXPECT_EQ(blank_blocker.outcome.Detail,
            "worker blocked_candidate report did not include a concrete blocker");
  EXPECT_TRUE(blank_blocker.outcome.Rejected);

  ApplyResult blocker = ApplyWorkerResult(
      ctx(), &store(), "s1", "run-4",
      Answer(R"({"status":"blocked_candidate","summary":"stuck","blockers":["no key","no net"]})"));
  EXPECT_EQ(blocker.outcome.Subject, "worker blocker");
  EXPECT_FALSE(blocker.outcome.Rejected);
  // Both blockers form one reason text, which is what the streak compares between runs.
  EXPECT_EQ(blocker.outcome.Objective->BlockedReason, "no key; no net");
  EXPECT_EQ(blocker.outcome.Objective->BlockedCount, 1);
  // An accepted blocker ends the rejection streak that the earlier runs had built up.
  EXPECT_EQ(blocker.outcome.Objective->RejectionCount, 0);

  ApplyResult more = ApplyWorkerResult(
      ctx(), &store(), "s1", "run-5",
      Answer(
          R"({"status":"continue","summary":"lexer done","remaining_work":["parser","tests"]})"));
  EXPECT_EQ(more.outcome.Message,
            "ESM worker reported more work remains; progress: lexer done; remaining work (2): "
            "parser; tests");
  Objective after = Read("s1");
  EXPECT_EQ(after.ProgressSummary, "lexer done");
  EXPECT_EQ(after.BlockedCount, 0) << "a run without the blocker breaks the streak";

  // A null store comes back as an error in the result, before any objective is touched.
  EXPECT_EQ(ApplyWorkerResult(ctx(), nullptr, "s1", "r", Answer("{}")).err->message(),
            "esm store is nil");
}

TEST_F(StoreTest, ReviewVerdicts) {
  // Writes the candidate state straight into the row, so the reviews can be tested without a
  // worker report that passes its own checks first.
  auto candidate = [&](const std::string& id) {
    Objective o = MakeActive(id);
    o.Status = kStatusCompleteCandidate;
    o.CompletionReason = "summary: done";
    Put(o);
  };
  // Meets all the demands on a pass: requirements checked, evidence present and missing_work
  // empty. With the default single tool call it is accepted for both roles.
  const std::string good_pass =
      R"({"verdict":"pass","review":"solid","requirements_checked":["parser -> tests"],)"
      R"("missing_work":[],"evidence":["ran ctest"]})";

  candidate("s1");
  ApplyResult critic =
      ApplyReviewResult(ctx(), &store(), "s1", "run-1", "critic", Answer(good_pass));
  EXPECT_TRUE(critic.applied);
  // A critic pass changes no status, so the outcome carries no objective and the row is still a
  // candidate when the audit runs next.
  EXPECT_FALSE(critic.outcome.Objective);
  EXPECT_EQ(critic.outcome.Message, "ESM critic found no hard blocker; verifier will audit");
  EXPECT_EQ(Read("s1").Status, kStatusCompleteCandidate);

  ApplyResult audit = ApplyReviewResult(ctx(), &store(), "s1", "run-1", "audit", Answer(good_pass));
  EXPECT_EQ(audit.outcome.Subject, "audit");
  EXPECT_EQ(audit.outcome.Objective->Status, kStatusComplete);
  // The stored review leaves out the empty missing_work and does not list the evidence.
  EXPECT_EQ(audit.outcome.Objective->CompletionReview,
            "review: solid\nrequirements: parser -> tests");

  struct Case {
    const char* name;
    std::string role;
    RoleResult result;
    std::string want_review;
    std::vector<std::string> want_remaining;
  };
  // The refused passes each break one demand, and the review text names it after the role. The
  // fails show the text that is stored instead: the formatted report parts, or the trimmed whole
  // answer when the report has none.
  const std::vector<Case> rejections = {
      {"pass with missing work",
       "audit",
       Answer(R"({"verdict":"pass","review":"ok","requirements_checked":["a"],)"
              R"("missing_work":["docs"],"evidence":["e"]})"),
       "audit pass rejected: missing_work (1): docs",
       {"docs"}},
      {"pass without inspection",
       "critic",
       Answer(good_pass, 0),
       "critic pass rejected: no independent tool-backed inspection was performed",
       {}},
      {"pass with failed inspection",
       "critic",
       Answer(good_pass, 2, 2),
       "critic pass rejected: all independent inspection tool calls failed",
       {}},
      {"pass without requirements",
       "audit",
       Answer(R"({"verdict":"pass","review":"ok","evidence":["e"]})"),
       "audit pass rejected: requirements_checked is empty",
       {}},
      {"pass without evidence",
       "audit",
       Answer(R"({"verdict":"pass","review":"ok","requirements_checked":["a"]})"),
       "audit pass rejected: evidence is empty",
       {}},
      {"fail with an empty report",
       "audit",
       Answer("  Verdict: {\"verdict\":\"fail\"}  "),
       "Verdict: {\"verdict\":\"fail\"}",
       {}},
      {"fail with missing work",
       "critic",
       Answer(R"({"verdict":"fail","review":"thin","missing_work":["tests"]})"),
       "review: thin\nmissing_work (1): tests",
       {"tests"}},
      {"unreadable", "critic", Answer("```\n{\"verdict\": pass}\n```"), "", {}},
  };
  // Starts at 1 so that the first case uses "s2"; "s1" was completed above.
  int n = 1;
  for (const Case& tc : rejections) {
    SCOPED_TRACE(tc.name);
    const std::string id = "s" + std::to_string(++n);
    candidate(id);
    ApplyResult got = ApplyReviewResult(ctx(), &store(), id, "run-1", tc.role, tc.result);
    ASSERT_FALSE(got.err) << got.err->message();
    EXPECT_TRUE(got.applied);
    EXPECT_TRUE(got.outcome.Rejected);
    EXPECT_EQ(got.outcome.Subject, tc.role + " completion candidate");
    Objective after = Read(id);
    EXPECT_EQ(after.Status, kStatusActive);
    // An empty want_review marks the unreadable answer. Just the fixed start is compared there,
    // because the rest is the parser's own message.
    if (tc.want_review.empty()) {
      EXPECT_TRUE(after.CompletionReview.starts_with(
          "Critic report was not structured; completion candidate rejected: parse report json: "))
          << after.CompletionReview;
    } else {
      EXPECT_EQ(after.CompletionReview, tc.want_review);
    }
    // The missing_work of a review becomes the worker's remaining work, including that of a pass
    // refused because of it.
    EXPECT_EQ(after.RemainingWork, tc.want_remaining);
    EXPECT_EQ(after.RejectionCount, 1);
  }
}

TEST_F(StoreTest, ApplyReturnsTheStoreRefusal) {
  MakeActive("s1");
  // Progress is accepted for an active objective, so the pause makes the store refuse an otherwise
  // valid report; the refusal must reach the caller as ErrInvalidTransition.
  ASSERT_TRUE(store().Pause(ctx(), "s1").ok());
  ApplyResult got = ApplyWorkerResult(ctx(), &store(), "s1", "run-1",
                                      Answer(R"({"status":"continue","summary":"x"})"));
  EXPECT_FALSE(got.applied);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(IsError(*got.err, ErrInvalidTransition));
}

TEST(ApplyTexts, ReportParts) {
  EXPECT_EQ(FormatItemDetail("blockers", {"a", "b"}), "blockers (2): a; b");
  // A blank summary and empty lists yield no parts, so the last argument is returned, trimmed, in
  // their place.
  EXPECT_EQ(FormatReportParts("summary", "  ", "evidence", {}, "x", {}, "  whole answer \n"),
            "whole answer");
  EXPECT_EQ(RoleTitle("critic"), "Critic");
  EXPECT_EQ(RoleTitle(""), "ESM");
}

}  // namespace
}  // namespace quarn::esm
