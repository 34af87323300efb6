/*
 * Drives whole agent sessions against a scripted provider and checks what the sub-agent tools
 * leave behind. Each route lambda decides its reply from the request alone (whose it is, what its
 * last message is), so a test's script is the order of its `if` lines. Some tests run the lead and
 * read its event stream; others call a tool directly under a caller's identity and follow the
 * child through the manager's status listener or the team mailbox. Child runs go on in the
 * background, so gates and bounded waits fix the order of steps before anything is checked. The
 * SubAgentRulesTest cases call the mode, tool, worktree and error rules as plain functions, with
 * no session.
 */
#include <gtest/gtest.h>

#include "internal/agent/subagent_relay.hpp"
#include "internal/agent/subagent_test_support.hpp"
#include "internal/agent/subagent_tools.hpp"
#include "internal/tools/builtin.hpp"

namespace quarn::agent::testing {
namespace {

// Runs the wrapped inner agent, which yields the internal `Event` type with the fields the checks
// need, and collects the stream into a vector so that they work on a finished list.
std::vector<Event> RunLead(const std::shared_ptr<sdk::Agent>& lead, const std::string& prompt) {
  auto inner = InnerAgent(lead.get());
  return Drain(inner->Run(Context::Background(), prompt));
}

// Finds the lead's own result of `tool`. A child's tool events are relayed into the same stream,
// so those stamped "agent-1" are skipped. The pointer refers into `events`, which must outlive it;
// null means no match, so callers assert on it before reading.
const Event* ToolResultOf(const std::vector<Event>& events, const std::string& tool) {
  for (const auto& e : events) {
    if (e.Type == EventType::kToolResult && e.ToolName == tool && e.AgentID != "agent-1") {
      return &e;
    }
  }
  return nullptr;
}

TEST(SubAgentToolsTest, LeadDelegatesAndTheChildsEventsCarryItsID) {
  auto provider = std::make_shared<RoutingProvider>(
      [](const Context&, const provider::ChatParams& p) {
        // The child test comes first: a child's opening request does not end in a tool result
        // either, so without this line it would fall through and be told to delegate again.
        if (IsChildRequest(p)) return Say("Result: 3 files");
        if (AfterToolResult(p)) return Say("lead done");
        // The blanks around the task are deliberate: the check on the child's first user text
        // below expects them trimmed.
        return UseTool("delegate_subagent", R"({"task":"  count the files  "})");
      });
  Session s(provider);
  auto lead = s.Lead("yolo");
  std::vector<Event> events = RunLead(lead, "go");

  const Event* result = ToolResultOf(events, "delegate_subagent");
  ASSERT_NE(result, nullptr);
  auto json = ordered_json::parse(result->ToolResult);
  EXPECT_EQ(json["handle"], "agent-1");
  EXPECT_EQ(json["status"], "done");
  EXPECT_EQ(json["result"], "Result: 3 files");
  // The child answered with text straight away, so its run counted no tool calls.
  EXPECT_EQ(json["tool_calls"], 0);
  EXPECT_FALSE(json.contains("error"));
  // Keys sorted, compact.
  EXPECT_EQ(result->ToolResult.rfind("{\"duration\":", 0), 0u) << result->ToolResult;

  // Each text event of the child overwrites the flag, so the last one decides. This works because
  // `Say` sends the whole answer as a single text event.
  bool forwarded = false;
  for (const auto& e : events) {
    if (e.Type == EventType::kTextDelta && e.AgentID == "agent-1") {
      forwarded = e.TextDelta == "Result: 3 files";
    }
  }
  EXPECT_TRUE(forwarded) << "the child's text reaches the lead's stream under the child's id";

  // The child got the wrapped task, never the question tool, and stays queryable.
  auto child_calls = provider->ChildCalls();
  // One request is the child's whole run: a text answer without a tool call ends it.
  ASSERT_EQ(child_calls.size(), 1u);
  EXPECT_EQ(FirstUserText(child_calls[0]).rfind("Delegated task:\ncount the files\n\n", 0), 0u);
  for (const auto& def : child_calls[0].Tools) {
    EXPECT_NE(def.Name, "question");
    // `rfind` with position 0 matches only at the start of the name, so this rejects tools whose
    // name begins with "subagent_", not those that merely contain it.
    EXPECT_NE(def.Name.rfind("subagent_", 0), 0u) << def.Name;
  }
  auto [rec, found] = s.manager->Status("agent-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(rec.State, "done");
  EXPECT_EQ(rec.ParentID, "lead");
  // The record still names its parent and can be looked up by handle, yet the parent's child list
  // leaves it out. A spawned child, in the next test, stays listed after it is done.
  EXPECT_TRUE(s.manager->Children("lead").empty()) << "a delegated child is detached";
}

TEST(SubAgentToolsTest, SpawnedChildReportsToTheMailboxAndWaitSeesIt) {
  // The child answers only once the lead waits, so the report arrives during the wait.
  auto gate = std::make_shared<Gate>();
  auto provider = std::make_shared<RoutingProvider>(
      [gate](const Context& ctx, const provider::ChatParams& p) {
        if (IsChildRequest(p)) {
          gate->Wait(ctx);
          return Say("Result: reviewed");
        }
        // Must come before the next line, which takes a request not ending in a tool result for
        // the start of the conversation and would spawn a second child.
        if (p.Messages.back().SystemInjected) return Say("lead done");  // the report came in
        if (!AfterToolResult(p)) return UseTool("subagent_spawn", R"({"task":"review"})");
        if (p.Messages.back().ToolName == "subagent_spawn") {
          // The child is held until this request, so its report cannot exist any earlier: the
          // spawn result is certain to say "running", and the lead is certain to get as far as
          // asking for the wait.
          gate->Open();
          return UseTool("subagent_wait", R"({"timeout_ms":120000})");
        }
        return Say("lead done");
      });
  Session s(provider);
  auto lead = s.Lead("yolo");
  std::vector<Event> events = RunLead(lead, "go");

  const Event* spawned = ToolResultOf(events, "subagent_spawn");
  ASSERT_NE(spawned, nullptr);
  // The result comes back while the child is still held at the gate, which shows that spawning
  // does not wait for the run. The timeout is the child's time limit in the compact duration form.
  EXPECT_EQ(spawned->ToolResult, R"({"handle":"agent-1","status":"running","timeout":"30m0s"})");
  const Event* waited = ToolResultOf(events, "subagent_wait");
  ASSERT_NE(waited, nullptr);
  // The member is empty because the spawn named none. The wait lists the report but does not use
  // it up: the same report is still injected into the lead's next request.
  EXPECT_EQ(waited->ToolResult,
            R"({"message":"Wait completed.","timed_out":false,"pending":[{"member":"","status":"done"}]})");

  // The report enters the lead's conversation after the wait's tool turn.
  EXPECT_TRUE(s.mailbox->DrainSteering().empty());
  std::vector<provider::ChatParams> lead_calls;
  for (auto& c : provider->Calls()) {
    if (!IsChildRequest(c)) lead_calls.push_back(c);
  }
  // The three requests are the one answered with the spawn, the one answered with the wait, and
  // the one that ends in the injected report.
  ASSERT_EQ(lead_calls.size(), 3u);
  const provider::Message& injected = lead_calls.back().Messages.back();
  EXPECT_TRUE(injected.SystemInjected);
  // The Chinese header tells the model that this is member status context injected by the system
  // and not user input.
  EXPECT_EQ(injected.Content,
            "[MEMBER_COMPLETION] 系统注入的成员状态上下文（非用户输入）。\nmember: \nstatus: "
            "done\npayload:\nResult: reviewed");
  EXPECT_EQ(s.manager->Status("agent-1").first.State, "done");
  EXPECT_EQ(s.manager->Children("lead"), std::vector<AgentID>{"agent-1"});
}

TEST(SubAgentToolsTest, MessageToARunningChildWaitsForItsRun) {
  auto entered = std::make_shared<Gate>();
  auto gate = std::make_shared<Gate>();
  auto provider = std::make_shared<RoutingProvider>(
      [entered, gate](const Context& ctx, const provider::ChatParams& p) {
        // The second run carries the first run's history, so its first user text still contains
        // "first". `HasAnswer` tells the two apart: the assistant message from run one sends the
        // later request to "second answer".
        if (FirstUserText(p).find("first") != std::string::npos && !HasAnswer(p)) {
          entered->Open();
          gate->Wait(ctx);
          return Say("first answer");
        }
        return Say("second answer");
      });
  Session s(provider);
  s.Lead("yolo");
  // The buffer lets the listener hand over a status without waiting for the test to read it. The
  // checks below rely on the listener reporting ends of runs, since the first status they receive
  // is already "done".
  auto terminal = MakeChannel<ManagedAgentStatus>(8);
  s.manager->AddStatusListener([terminal](const ManagedAgentStatus& st) { terminal->Send(st); });

  auto spawn = NewSubAgentSpawnTool(s.manager);
  auto send = NewSubAgentSendTool(s.manager);
  ASSERT_TRUE(s.Call(spawn, "lead", R"({"task":"first"})"));
  // Sent while the final answer streams: no steering point is left in this run.
  ASSERT_TRUE(entered->Wait(Context::Background()));
  // The gate is still closed here, so getting a result at all proves that sending does not block
  // until the child's run ends.
  auto sent = s.Call(send, "lead", R"({"handle":"agent-1","message":"also check the tests"})");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->Text, R"({"handle":"agent-1","status":"message_sent"})");
  gate->Open();

  // The time limit turns a status that never arrives into a failed assertion instead of a hang.
  auto first = terminal->RecvFor(std::chrono::seconds(60));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->State, "done");
  EXPECT_EQ(first->Result, "first answer");
  auto second = terminal->RecvFor(std::chrono::seconds(60));
  ASSERT_TRUE(second) << "the queued message starts the next run, which shows as a new run";
  EXPECT_EQ(second->State, "done");
  EXPECT_EQ(second->Result, "second answer");

  EXPECT_EQ(provider->MaxChildrenInFlight(), 1) << "never two runs of one child at once";
  auto calls = provider->ChildCalls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& history = calls[1].Messages;
  // At least the task, the first answer and the new message. It is a lower bound because the loop
  // may also put a session context message in front.
  ASSERT_GE(history.size(), 3u) << "the second run continues the first run's conversation";
  EXPECT_EQ(TextOf(history.back()), "also check the tests");
}

TEST(SubAgentToolsTest, MessageToAChildBetweenItsTurnsIsSteeredIntoTheSameRun) {
  auto entered = std::make_shared<Gate>();
  auto gate = std::make_shared<Gate>();
  auto provider = std::make_shared<RoutingProvider>(
      [entered, gate](const Context& ctx, const provider::ChatParams& p) {
        // True for the opening request only. After the tool turn the last message is the steered
        // text and not a tool result, so `AfterToolResult` alone would send the child round again;
        // the assistant message that made the tool call is what stops it.
        if (!AfterToolResult(p) && !HasAnswer(p)) {
          entered->Open();
          gate->Wait(ctx);
          // The tool need not exist. A call to it still leaves a tool result in the conversation,
          // and that gives the run a second request for the message to join.
          return UseTool("no_such_tool", "{}");
        }
        // Echoes the last message, so the recorded result itself proves that the model saw the
        // steered text.
        return Say("answer with " + TextOf(p.Messages.back()));
      });
  Session s(provider);
  s.Lead("yolo");
  auto terminal = MakeChannel<ManagedAgentStatus>(8);
  s.manager->AddStatusListener([terminal](const ManagedAgentStatus& st) { terminal->Send(st); });

  ASSERT_TRUE(s.Call(NewSubAgentSpawnTool(s.manager), "lead", R"({"task":"first"})"));
  ASSERT_TRUE(entered->Wait(Context::Background()));
  ASSERT_TRUE(s.Call(NewSubAgentSendTool(s.manager), "lead",
                     R"({"handle":"agent-1","message":"also check the tests"})"));
  gate->Open();

  auto done = terminal->RecvFor(std::chrono::seconds(60));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->State, "done");
  EXPECT_EQ(done->Result, "answer with also check the tests");
  auto calls = provider->ChildCalls();
  ASSERT_EQ(calls.size(), 2u) << "one run: the message joined it after the tool turn";
  const auto& history = calls[1].Messages;
  ASSERT_GE(history.size(), 2u);
  // The message must follow the tool result, so that the result stays directly behind the call it
  // answers.
  EXPECT_EQ(history[history.size() - 2].Role, "toolResult");
  EXPECT_EQ(TextOf(history.back()), "also check the tests");
}

MemberCompletion Notice(std::string member, std::string payload) {
  MemberCompletion item;
  item.MemberID = std::move(member);
  item.Status = "done";
  item.Payload = std::move(payload);
  return item;
}

TEST(SubAgentToolsTest, LeadTakesMemberReportsBetweenTurnsAndAsFollowUps) {
  // Captured by reference and empty at first, because the session that makes the mailbox needs the
  // provider to exist already. It is filled in below, before the first run can reach the route.
  std::shared_ptr<TeamMailbox> mailbox;
  auto provider = std::make_shared<RoutingProvider>(
      [&mailbox](const Context&, const provider::ChatParams& p) {
        if (!HasAnswer(p)) {
          // Arrives while the answer streams: too late for this request, in time for the
          // follow-up step.
          mailbox->Enqueue(Notice("critic", "looks fine"));
          return Say("first answer");
        }
        return Say("second answer");
      });
  Session s(provider);
  mailbox = s.mailbox;
  s.manager->SetMemberWaitEnabled(true);
  AgentOptions o;
  o.ID = "lead";
  o.WorkDir = s.WorkDir();
  // Built straight from the factory, with no delegate tool added and no registration by the test:
  // the reports have to reach this lead through the mailbox alone.
  auto lead = s.factory->Create(o);
  // Queued before the run starts, so the very first request must already carry it.
  s.mailbox->Enqueue(Notice("writer", "draft ready"));

  std::vector<Event> events = RunLead(lead, "go");
  EXPECT_EQ(Find(events, EventType::kRunFinished)->Status, "success");
  auto calls = provider->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // Only system-injected messages count, so the same words in a user message or an answer would
  // not satisfy the check.
  auto has = [](const provider::ChatParams& p, const std::string& text) {
    return std::any_of(p.Messages.begin(), p.Messages.end(), [&](const provider::Message& m) {
      return m.SystemInjected && m.Content.find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(has(calls[0], "member: writer\nstatus: done\npayload:\ndraft ready"));
  EXPECT_FALSE(has(calls[0], "looks fine"));
  EXPECT_TRUE(has(calls[1], "member: critic\nstatus: done\npayload:\nlooks fine"));
  EXPECT_EQ(OfType(events, EventType::kTurnEnd).size(), 1u) << "the first answer had follow-ups";
  EXPECT_FALSE(s.mailbox->HasPending());
}

TEST(SubAgentToolsTest, HandleToolsActOnlyOnTheCallersOwnChildren) {
  // Never opened in this test. The child stays in its first request until destroying it ends its
  // context, which makes `Wait` return.
  auto gate = std::make_shared<Gate>();
  auto provider = std::make_shared<RoutingProvider>([gate](const Context& ctx, const provider::ChatParams&) {
    gate->Wait(ctx);
    return Say("never");
  });
  Session s(provider);
  s.Lead("yolo");
  ASSERT_TRUE(s.Call(NewSubAgentSpawnTool(s.manager), "lead", R"({"task":"t"})"));

  // Each row is called as "intruder", which is not the parent of either handle. The "lead" row
  // names an agent that does exist and still gets the same "not found" text.
  struct Case {
    std::shared_ptr<tools::Tool> tool;
    std::string args;
    std::string error;
  } cases[] = {
      {NewSubAgentStatusTool(s.manager), R"({"handle":"agent-1"})", R"(sub-agent "agent-1" not found)"},
      {NewSubAgentStatusTool(s.manager), R"({"handle":"lead"})", R"(sub-agent "lead" not found)"},
      {NewSubAgentSendTool(s.manager), R"({"handle":"agent-1","message":"x"})",
       R"(sub-agent "agent-1" not found)"},
      {NewSubAgentAnswerTool(s.manager), R"({"handle":"agent-1","question_id":"q","answer":"a"})",
       R"(sub-agent "agent-1" not found)"},
      {NewSubAgentDestroyTool(s.manager), R"({"handle":"agent-1"})",
       "destroy sub-agent: agent agent-1 not found"},
  };
  for (const auto& c : cases) {
    auto r = s.Call(c.tool, "intruder", c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(s.manager->Get("agent-1").second) << "the child is untouched";

  // Its own parent reaches it; destroying a running child removes it for good, also after
  // its run thread has recorded how the run ended.
  auto st = s.Call(NewSubAgentStatusTool(s.manager), "lead", R"({"handle":"agent-1"})");
  ASSERT_TRUE(st);
  EXPECT_EQ(ordered_json::parse(st->Text)["status"], "running");
  auto destroyed = s.Call(NewSubAgentDestroyTool(s.manager), "lead", R"({"handle":"agent-1"})");
  ASSERT_TRUE(destroyed);
  EXPECT_EQ(destroyed->Text, R"({"handle":"agent-1","status":"destroyed"})");
  // The notice comes from the ended run, so waiting for it first gives the check below its
  // meaning: looked up sooner, the record could be absent merely because the run had not finished
  // yet.
  ASSERT_TRUE(s.mailbox->WaitForActivity(Context::Background(), std::chrono::seconds(60)));
  std::vector<MemberCompletion> notices = s.mailbox->PendingSummary();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Status, "canceled");
  EXPECT_FALSE(s.manager->Status("agent-1").second) << "a destroyed child does not reappear";
  // Only the lead is left.
  EXPECT_EQ(s.manager->Count(), 1u);
}

TEST(SubAgentToolsTest, ChildQuestionsReachTheLeadAndItsAnswerUnblocksTheChild) {
  auto provider = std::make_shared<RoutingProvider>(
      [](const Context&, const provider::ChatParams& p) {
        // The lead never runs here, so the route serves the child alone: it asks first, and once
        // the answer has come back as a tool result it repeats that text.
        if (AfterToolResult(p)) return Say("went with " + TextOf(p.Messages.back()));
        return UseTool("question", R"({"question":"Which branch?","options":["main","dev"]})");
      });
  Session s(provider);
  s.Lead("agent");
  // A child that can ask (the owner of a member registers the question tool).
  auto registry = tools::NewRegistry(s.WorkDir(), nullptr);
  registry->Register(tools::NewQuestionTool(*registry));
  AgentLoopConfig cfg;
  cfg.ID = "member-1";
  // Makes "lead" the owner of this hand-built child; the handle tools refuse callers that are not
  // the parent.
  cfg.ParentID = "lead";
  cfg.Provider = provider;
  cfg.Mode = "agent";
  cfg.Model = InnerAgent(s.manager->Get("lead").first.get())->LoopConfig().Model;
  s.manager->Register(std::make_shared<AgentAdapter>(Agent::NewWithLoopConfig(registry, cfg)));
  auto terminal = MakeChannel<ManagedAgentStatus>(4);
  s.manager->AddStatusListener([terminal](const ManagedAgentStatus& st) { terminal->Send(st); });

  Context as_lead = Session::As("lead");
  // The child is idle, so the message starts a run. The call returns although that run goes on to
  // block on its question; otherwise the test could never reach the answer below.
  ASSERT_TRUE(NewSubAgentSendTool(s.manager)->Execute(
      as_lead, ordered_json::parse(R"({"handle":"member-1","message":"pick a branch"})")));

  ASSERT_TRUE(s.mailbox->WaitForActivity(Context::Background(), std::chrono::seconds(60)));
  std::vector<MemberCompletion> pending = s.mailbox->PendingSummary();
  ASSERT_EQ(pending.size(), 1u);
  // Questions share the mailbox with completion notices and are told apart by `Kind`.
  EXPECT_EQ(pending[0].Kind, "question");
  EXPECT_EQ(pending[0].MemberID, "member-1");
  EXPECT_EQ(pending[0].Payload, "Which branch?");
  EXPECT_EQ(pending[0].Options, (std::vector<std::string>{"main", "dev"}));

  auto answer = NewSubAgentAnswerTool(s.manager);
  // The question id is made during the run, so the arguments are joined around it: the first raw
  // string ends with the opening JSON quote and the second begins with the closing one.
  std::string args = R"({"handle":"member-1","question_id":")" + pending[0].QuestionID +
                     R"(","answer":"dev"})";
  auto answered = answer->Execute(as_lead, ordered_json::parse(args));
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->Text, "Answered member-1's question " + pending[0].QuestionID + ".");
  // The first answer used the question up, so repeating the same call must fail and not reach the
  // child twice.
  auto again = answer->Execute(as_lead, ordered_json::parse(args));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "question " + pending[0].QuestionID +
                                         " is not pending on member-1: it was already answered, "
                                         "expired, or never belonged to that member");

  auto done = terminal->RecvFor(std::chrono::seconds(60));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->State, "done");
  EXPECT_EQ(done->Result, "went with User answered: dev\n");
}

TEST(SubAgentToolsTest, SpawnRefusesWhatThePolicyForbids) {
  auto provider = std::make_shared<RoutingProvider>(
      [](const Context&, const provider::ChatParams&) { return Say("ok"); });
  Session s(provider);
  s.Lead("agent");
  auto spawn = NewSubAgentSpawnTool(s.manager);
  // Built by hand because `Session::As` sets the parent mode to "yolo", under which the first
  // request below would not exceed the parent.
  Context agent_mode = ContextWithParentMode(ContextWithAgentID(Context::Background(), "lead"), "agent");

  auto yolo = spawn->Execute(agent_mode, ordered_json::parse(R"({"task":"t","mode":"yolo"})"));
  ASSERT_FALSE(yolo);
  EXPECT_EQ(yolo.error().message(),
            "create sub-agent: mode \"yolo\" exceeds the parent agent's mode \"agent\"; allowed: "
            "[agent plan]");
  auto outside = spawn->Execute(agent_mode, ordered_json::parse(R"({"task":"t","work_dir":"/"})"));
  ASSERT_FALSE(outside);
  // Only the start of the message is compared, as the rest is not fixed by this test.
  EXPECT_NE(outside.error().message().find("create sub-agent: invalid work_dir: path / escapes"),
            std::string::npos)
      << outside.error().message();
  EXPECT_EQ(spawn->Execute(agent_mode, ordered_json::parse(R"({"task":""})")).error().message(),
            "task is required");
  // The session is set up with an empty member registry, hence the empty list of known members.
  EXPECT_EQ(spawn->Execute(agent_mode, ordered_json::parse(R"({"task":"t","member":"x"})"))
                .error()
                .message(),
            "unknown member \"x\"; known members: []");
  EXPECT_EQ(s.manager->Count(), 1u) << "refused spawns leave no agent behind";
}

TEST(SubAgentRulesTest, MemberModesToolsAndWorktreeArguments) {
  // `want` and `error` exclude each other: an empty `error` means the call must succeed. The
  // effective cap is the lower of parent and member, so "yolo" with "plan" gives "plan" in either
  // order. A request above the cap is refused, not lowered, and when both are empty the request
  // stands as it is.
  struct ModeCase {
    std::string parent, member, requested, want, error;
  } modes[] = {
      {"yolo", "plan", "", "plan", ""},
      {"yolo", "plan", "agent", "", R"(requested mode "agent" exceeds member/session capability "plan")"},
      {"plan", "yolo", "", "plan", ""},
      {"", "", "agent", "agent", ""},
      {"os", "", "yolo", "", R"(requested mode "yolo" exceeds member/session capability "os")"},
  };
  for (const auto& c : modes) {
    MemberDef def;
    def.Mode = c.member;
    auto got = resolveMemberMode(c.parent, c.requested, def);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.parent << "/" << c.member << "/" << c.requested;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }

  using V = std::vector<std::string>;
  // An empty list on either side means no restriction, so the other list passes through. With both
  // given, the result is what they share, without duplicates: grep, bash, grep against read, grep
  // leaves one grep.
  EXPECT_EQ(restrictMemberTools({}, {"read", "grep"}), (V{"read", "grep"}));
  EXPECT_EQ(restrictMemberTools({"grep", "bash", "grep"}, {"read", "grep"}), (V{"grep"}));
  EXPECT_EQ(restrictMemberTools({"bash"}, {}), (V{"bash"}));

  // Three outcomes: no value means no worktree, an empty name means a new unnamed one, and a text
  // names one. Texts are trimmed and the switch words ignore case, so "TRUE" asks for a new
  // worktree, while "  Feature-X " keeps its capitals as a name.
  struct WtCase {
    ordered_json value;
    std::optional<std::string> name;  // nothing: no worktree
  } worktrees[] = {
      {"  Feature-X ", "Feature-X"}, {"TRUE", ""}, {true, ""}, {"off", std::nullopt},
      {false, std::nullopt},         {3, std::nullopt}, {" none ", std::nullopt},
  };
  for (const auto& c : worktrees) {
    auto spec = parseWorktreeRequest(&c.value);
    EXPECT_EQ(spec.has_value(), c.name.has_value()) << c.value.dump();
    if (spec && c.name) {
      EXPECT_EQ(spec->Name, *c.name);
    }
  }
  // A null pointer stands for an argument that was not given.
  EXPECT_FALSE(parseWorktreeRequest(nullptr));
}

TEST(SubAgentRulesTest, RunErrorsNameTheChild) {
  // A zero timeout has run out as soon as it is made, so the time limit case needs no waiting. The
  // message still says 30 minutes, as its text does not depend on this context's own limit.
  auto [timed, cancel_t] = Context::WithTimeout(Context::Background(), std::chrono::nanoseconds(0));
  auto [stopped, cancel_s] = Context::WithCancel(Context::Background());
  cancel_s();
  EXPECT_EQ(normalizeSubAgentRunError("agent-3", timed, Error("x"))->message(),
            "sub-agent agent-3 timed out after 30 minutes; the parent agent will continue. Check "
            "subagent_status for partial results");
  EXPECT_EQ(normalizeSubAgentRunError("agent-3", stopped, Error("x"))->message(),
            "sub-agent agent-3 stopped before completion; the parent agent will continue");
  // With a live context the child's own error passes through unchanged.
  EXPECT_EQ(normalizeSubAgentRunError("agent-3", Context::Background(), Error("boom"))->message(),
            "boom");
  // A cancelled context alone does not make an error: a run that ended without one stays
  // successful.
  EXPECT_FALSE(normalizeSubAgentRunError("agent-3", stopped, std::nullopt));
  cancel_t();
}

}  // namespace
}  // namespace quarn::agent::testing
