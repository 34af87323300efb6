/*
 * Pins the prompt texts, since their wording, order and blank lines are what the models receive.
 * One test compares a whole worker prompt; the others search for longer runs of text that span
 * several sections, which checks order and spacing as well as content. Each test starts from a
 * fresh objective and sets just the fields whose effect it looks at. A change of wording in the
 * rule lists or builders therefore has to be matched here.
 */
#include "internal/esm/prompts.hpp"

#include <gtest/gtest.h>

#include "internal/util/json.hpp"

namespace quarn::esm {
namespace {

// Counts stay zero and optional texts empty, so prompts built from this record have no optional
// sections. The ids and the phase do not show up in any prompt, and the status only in the
// steering text.
Objective Fresh(std::string text = "Port the parser to C++") {
  Objective o;
  o.SessionID = "s1";
  o.ESMID = "esm-0123456789abcdef";
  o.Objective = std::move(text);
  o.Status = kStatusActive;
  o.Phase = kPhaseWorker;
  return o;
}

// The schema line of a prompt (the line after "Schema:").
std::string SchemaLine(const std::string& prompt) {
  const std::string marker = "Schema:\n";
  auto at = prompt.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  // Takes the text up to the next line break. If there were none, the oversized length would be
  // cut by substr to the end of the prompt.
  return prompt.substr(at, prompt.find('\n', at) - at);
}

// Compares the entire text, so a stray blank line or an optional section that appears for an empty
// record fails here.
TEST(Prompts, FreshWorkerPrompt) {
  EXPECT_EQ(
      WorkerTaskPrompt(Fresh()),
      "You are the ESM worker sub-agent for one isolated run.\n"
      "\n"
      "Objective:\n"
      "<objective>\n"
      "Port the parser to C++\n"
      "</objective>\n"
      "\n"
      "Rules:\n"
      "- Work toward the full objective, not a demo or minimal slice.\n"
      "- The repository state and your tools are the source of truth.\n"
      "- If the objective is not fully done, make concrete progress and report continue.\n"
      "- Before choosing complete_candidate, enumerate all remaining work; if any item or "
      "blocker remains, report continue or blocked_candidate instead.\n"
      "- Use complete_candidate only after inspecting the current state with tools, "
      "completing the real objective and gathering validation evidence that matches it.\n"
      "- complete_candidate requires both remaining_work and blockers to be empty. The "
      "supervisor rejects contradictory reports before critic review.\n"
      "- Do not use complete_candidate for scaffolding, demos, partial slices, plausible "
      "answers or unverified claims.\n"
      "- Do not call get_esm or update_esm; this worker does not own ESM state.\n"
      "\n"
      "Final response format:\n"
      "Return exactly one JSON object and no markdown. Schema:\n"
      R"({"status":"continue|complete_candidate|blocked_candidate","summary":"what changed or was learned","evidence":["files, commands, tests, observations"],"remaining_work":["work still required, or empty if complete_candidate"],"blockers":["concrete blockers, or empty"]})"
      "\n");
}

// Fills every field that opens an optional worker section, then checks all of them in one string.
TEST(Prompts, WorkerSectionsFollowTheRecordedState) {
  Objective o = Fresh();
  o.CompletionReview = "audit: tests missing";
  o.ProgressSummary = "parser half done";
  o.RemainingWork = {"lexer", "tests"};
  o.RejectionCount = 2;
  o.BlockedCount = 2;
  o.BlockedReason = "no compiler";
  o.RecoveryCount = 1;
  o.RecoveryReason = "worker timed out";
  const std::string prompt = WorkerTaskPrompt(o);
  // One continuous run from the first section to the schema heading: it fixes the order and shows
  // exactly one blank line between neighbours. The 3 in "2/3" is kBlockedThreshold, so changing
  // that constant changes this text.
  const std::string sections =
      "\nPrevious failed completion audit:\naudit: tests missing\n"
      "\nLatest persisted worker progress:\nparser half done\n"
      "\nPersisted remaining work (2):\n- lexer\n- tests\n"
      "\nConsecutive completion rejections: 2. Resolve the recorded gaps before proposing "
      "completion again.\n"
      "\nRepeated blocker audit so far: 2/3 (no compiler)\n"
      "\nLatest automatic recovery (1): worker timed out\n"
      "\nFinal response format:\n";
  EXPECT_NE(prompt.find(sections), std::string::npos) << prompt;

  // Only the reasons are cleared while the counts stay at 2 and 1, which shows that a count alone
  // does not open either section.
  o.BlockedReason.clear();
  o.RecoveryReason.clear();
  const std::string quiet = WorkerTaskPrompt(o);
  EXPECT_EQ(quiet.find("Repeated blocker"), std::string::npos);
  EXPECT_EQ(quiet.find("Latest automatic recovery"), std::string::npos);
}

TEST(Prompts, EscapingOfObjectiveAndCandidateOnly) {
  // The entity at the end of the input shows that existing entities are escaped once more, while
  // those just written are not.
  EXPECT_EQ(escapeXMLText("a<b & c>d &amp;"), "a&lt;b &amp; c&gt;d &amp;amp;");
  EXPECT_EQ(escapeXMLText(R"("quoted" 'x')"), R"("quoted" 'x')");
  Objective o = Fresh("make <b> & </b> work");
  o.Status = kStatusCompleteCandidate;
  o.CompletionReason = "1 < 2 & done";
  // Progress text is expected back exactly as stored, unlike the objective and the candidate
  // evidence.
  o.ProgressSummary = "kept <raw> & as is";
  const std::string worker = WorkerTaskPrompt(o);
  EXPECT_NE(worker.find("<objective>\nmake &lt;b&gt; &amp; &lt;/b&gt; work\n</objective>\n"),
            std::string::npos);
  EXPECT_NE(worker.find("\nkept <raw> & as is\n"), std::string::npos);
  const std::string critic = CriticTaskPrompt(o);
  // Runs on into the critic's heading, so the blank line that the candidate block adds is checked
  // too.
  EXPECT_NE(critic.find("Completion candidate evidence:\n<candidate>\n1 &lt; 2 &amp; done\n"
                        "</candidate>\n\nCritic rules:\n"),
            std::string::npos)
      << critic;
  // The angle brackets in the cause show that the caller's text is escaped as well.
  const std::string observer = RecoveryObserverTaskPrompt(o, "worker", "deadline <x>");
  EXPECT_NE(observer.find("Interrupted role: worker\nInterruption: deadline &lt;x&gt;\n\nRules:\n"),
            std::string::npos)
      << observer;
  EXPECT_NE(observer.find("\nLast persisted progress:\nkept <raw> & as is\n"), std::string::npos);
}

// Parses the schema out of each role prompt, so a broken quote or bracket in the raw strings is
// caught here.
TEST(Prompts, SchemasAreOneJSONLineWithTheirKeysInOrder) {
  Objective o = Fresh();
  struct Case {
    const char* name;
    std::string prompt;
    std::vector<std::string> keys;
    std::string review_placeholder;
  };
  const std::vector<Case> cases = {
      {"worker",
       WorkerTaskPrompt(o),
       {"status", "summary", "evidence", "remaining_work", "blockers"},
       ""},
      {"critic",
       CriticTaskPrompt(o),
       {"verdict", "review", "requirements_checked", "missing_work", "evidence"},
       "concise skeptical conclusion"},
      {"audit",
       AuditTaskPrompt(o),
       {"verdict", "review", "requirements_checked", "missing_work", "evidence"},
       "concise audit conclusion"},
      {"observer",
       RecoveryObserverTaskPrompt(o, "worker", "x"),
       {"decision", "summary", "evidence", "remaining_work", "blockers"},
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The prompt must stop right after the schema's closing brace and one line break, with nothing
    // behind it.
    EXPECT_TRUE(tc.prompt.ends_with("}\n"));
    // The ordered JSON type keeps keys as written, which the comparison of key order below depends
    // on; a sorting object type would hide a swap.
    Result<ordered_json> schema = ParseJSON(SchemaLine(tc.prompt));
    ASSERT_TRUE(schema) << schema.error().message();
    std::vector<std::string> keys;
    for (const auto& [key, value] : schema->items()) keys.push_back(key);
    EXPECT_EQ(keys, tc.keys);
    // Worker and observer schemas have no "review" key, so their cases leave the placeholder empty
    // and skip this check.
    if (!tc.review_placeholder.empty()) {
      EXPECT_EQ((*schema)["review"], tc.review_placeholder);
    }
  }
  EXPECT_EQ(ParseJSON(SchemaLine(WorkerTaskPrompt(o)))->at("status"),
            "continue|complete_candidate|blocked_candidate");
  // The list holds functions of one type, so the recovery observer, which takes two more
  // arguments, cannot be in it.
  for (const auto& builder :
       {WorkerTaskPrompt, CriticTaskPrompt, AuditTaskPrompt, SteeringPrompt}) {
    EXPECT_EQ(builder(std::nullopt), "");
  }
}

TEST(Prompts, SteeringStatusLines) {
  Objective o = Fresh();
  const std::string fresh = SteeringPrompt(o);
  EXPECT_TRUE(fresh.starts_with("## Enable Supervisor Mode\n\n"));
  // The section heading follows straight after the two fixed status lines, which proves that a
  // fresh objective adds no optional line.
  EXPECT_NE(fresh.find("</objective>\n\nCurrent ESM status:\n- status: active\n- tokens used: 0\n\n"
                       "Continuation behavior:\n"),
            std::string::npos)
      << fresh;
  EXPECT_TRUE(fresh.ends_with(
      "- Do not create, pause, resume, or clear the ESM objective; those controls belong to the "
      "user via /esm.\n"));

  o.TimeUsedMS = 1500;
  o.BlockedCount = 2;
  o.BlockedReason = "no key";
  o.RecoveryCount = 1;
  o.RemainingWork = {"a", "b"};
  o.CompletionReview = "too thin";
  const std::string busy = SteeringPrompt(o);
  // Checks the order of the optional lines together with the gaps: the rejection count is still
  // zero, so recoveries come directly after the remaining work. The 1500 milliseconds are printed
  // as they are, not turned into seconds.
  EXPECT_NE(busy.find("- tokens used: 0\n- time used: 1500 ms\n- repeated blocker audit: 2/3 (no "
                      "key)\n- remaining work (2): a; b\n- consecutive automatic recoveries: 1\n"
                      "- latest completion audit: too thin\n\n"),
            std::string::npos)
      << busy;
  // The recovery count is 1 but no reason was set, so the count line stands alone.
  EXPECT_EQ(busy.find("latest recovery reason"), std::string::npos);

  provider::Message message = SteeringMessage(o);
  EXPECT_EQ(message.Role, "user");
  EXPECT_TRUE(message.SystemInjected);
  // The message must carry the same text as a direct call, with nothing wrapped around it.
  EXPECT_EQ(message.Content, busy);
  EXPECT_EQ(SteeringMessage(std::nullopt).Content, "");
}

}  // namespace
}  // namespace quarn::esm
