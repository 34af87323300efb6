/*
 * Exercises AgentHost and the run tool against a scripted model provider, so worker prompts,
 * modes, limits and endings can be checked without a real model. A route function gets each chat
 * request and tells a worker's request from the lead's with IsChildRequest. The tests drive
 * RunAgent directly or a whole workflow through the tool, then look at the outcome, the manager's
 * list of agents and the stored run. Cancellation tests hold a worker inside its provider call and
 * end the run from another thread.
 */
#include "internal/workflow/host.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/agent_adapter.hpp"
#include "internal/agent/subagent_test_support.hpp"
#include "internal/workflow/store.hpp"
#include "internal/workflow/tools.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::workflow {
namespace {

using agent::testing::IsChildRequest;
using agent::testing::RoutingProvider;
using agent::testing::Say;
using agent::testing::UseTool;

// Member order matters here: session is built from provider, and members are initialised in the
// order they are declared. The host's parent is the lead agent made in the constructor, because a
// worker whose parent the manager doesn't know is refused.
struct Fixture {
  explicit Fixture(RoutingProvider::Route route, const std::string& lead_mode = "yolo")
      : provider(std::make_shared<RoutingProvider>(std::move(route))), session(provider) {
    lead = session.Lead(lead_mode);
    host.Manager = session.manager;
    host.ParentID = "lead";
    host.ParentMode = lead_mode;
  }
  AgentTask Task(const std::string& name, const std::string& key = "") {
    AgentTask task;
    task.Name = name;
    task.Phase = "scan";
    task.InstanceKey = key;
    // The padding is deliberate: the prompt test expects "look around" with the outer spaces gone.
    task.Prompt = "  look around  ";
    task.WorkDir = session.WorkDir();
    return task;
  }
  std::shared_ptr<RoutingProvider> provider;
  agent::testing::Session session;
  std::shared_ptr<sdk::Agent> lead;
  AgentHost host;
};

TEST(AgentHost, WorkerModeIsCappedByTheParents) {
  struct Case {
    const char* parent;
    const char* task;
    const char* mode;
  };
  // A task can lower the parent's mode but not raise it: "agent" with "plan" gives "plan", while
  // "plan" with "yolo" stays "plan". An unknown mode such as "os" falls back to the parent's, and
  // two empty modes give "yolo".
  const Case cases[] = {
      {"plan", "", "plan"},     {"", "", "yolo"},         {"agent", "plan", "plan"},
      {"plan", "yolo", "plan"}, {"agent", "os", "agent"}, {"", "plan", "plan"},
  };
  for (const Case& c : cases) {
    AgentHost host;
    host.ParentMode = c.parent;
    EXPECT_EQ(host.workerMode(c.task), c.mode) << c.parent << " / " << c.task;
  }
  EXPECT_EQ(workflowAgentID(" review ", " r0 "), "agent-review[r0]");
  EXPECT_EQ(workflowAgentID("scan", "  "), "agent-scan");
  EXPECT_EQ(workflowAgentID("  ", "k"), "");
}

TEST(AgentHost, WorkerAnswersAndIsDestroyedWithItsEventsForwarded) {
  Fixture f([](const Context&, const provider::ChatParams& p) {
    if (IsChildRequest(p)) return Say("found three handlers");
    return Say("lead");
  });
  // The channel is read only after RunAgent has returned, so it is given a buffer large enough to
  // hold the worker's events until then.
  auto parent = MakeChannel<agent::Event>(1000);
  f.host.ParentEventCh = parent;
  auto outcome = f.host.RunAgent(Context::Background(), f.Task("api", "k1"));
  ASSERT_FALSE(outcome.error) << outcome.error->message();
  EXPECT_EQ(outcome.result.Status, "done");
  EXPECT_EQ(outcome.result.Result, "found three handlers");
  EXPECT_EQ(outcome.result.Name, "api");
  EXPECT_EQ(outcome.result.InstanceKey, "k1");
  EXPECT_EQ(outcome.result.Key, "");
  EXPECT_FALSE(f.session.manager->Get("agent-api[k1]").second);
  EXPECT_FALSE(f.session.manager->Status("agent-api[k1]").second);
  // The worker got the task text, and its events reached the parent under its id.
  auto child_calls = f.provider->ChildCalls();
  ASSERT_FALSE(child_calls.empty());
  EXPECT_EQ(agent::testing::FirstUserText(child_calls[0]),
            "Workflow task: api\nInstance key: k1\nPhase: scan\n\nlook around\n\nReturn a concise "
            "final result with evidence and risks.");
  // Closing the channel first lets the loop below finish once the buffered events are drained.
  parent->Close();
  bool saw_text = false;
  while (auto ev = parent->Recv()) {
    EXPECT_EQ(ev->AgentID, "agent-api[k1]");
    if (ev->Type == agent::EventType::kTextDelta) saw_text = true;
  }
  EXPECT_TRUE(saw_text);
}

// Asking for more than the parent allows is not an error: the mode is capped to "plan" and the
// worker still runs to "done".
TEST(AgentHost, PlanParentStillRunsATaskThatAsksForMore) {
  Fixture f(
      [](const Context&, const provider::ChatParams& p) {
        if (IsChildRequest(p)) return Say("read only answer");
        return Say("lead");
      },
      "plan");
  AgentTask task = f.Task("escalate");
  task.Mode = "yolo";
  auto outcome = f.host.RunAgent(Context::Background(), task);
  ASSERT_FALSE(outcome.error) << outcome.error->message();
  EXPECT_EQ(outcome.result.Status, "done");
  EXPECT_EQ(outcome.result.Result, "read only answer");
}

// The first child answer holds text and a tool call, the second a tool call alone, and the limit
// of two iterations stops the loop there. The result must be empty, so the earlier "looking first"
// may not be passed off as the final answer.
TEST(AgentHost, OnlyToolCallsInTheLastAnswerGiveAnEmptyResult) {
  Fixture f([](const Context&, const provider::ChatParams& p) {
    if (!IsChildRequest(p)) return Say("lead");
    auto events = UseTool("ls", R"({"path":"."})");
    events.insert(events.begin(), agent::testing::Text("looking first"));
    if (!agent::testing::AfterToolResult(p)) return events;
    return UseTool("ls", R"({"path":"."})");
  });
  AgentTask task = f.Task("lister");
  task.MaxIterations = 2;
  auto outcome = f.host.RunAgent(Context::Background(), task);
  EXPECT_EQ(outcome.result.Result, "");
  EXPECT_NE(outcome.result.Status, "done");
  EXPECT_FALSE(f.session.manager->Get("agent-lister").second);
}

TEST(AgentHost, ParentRunEndingCancelsTheWorker) {
  agent::testing::Gate never;
  Fixture f([&never](const Context& ctx, const provider::ChatParams& p) {
    if (IsChildRequest(p)) never.Wait(ctx);
    return Say("late");
  });
  // RunAgent itself gets a background context, so ending the parent's run is the only thing that
  // can cancel this worker.
  auto [parent_run, end_parent] = Context::WithCancel(Context::Background());
  f.host.ParentRunCtx = parent_run;
  std::jthread ender([&f, end = end_parent] {
    // Waits up to 400 x 25 ms, about 10 seconds, for the worker to appear. The parent run is ended
    // even if it never does, so a failure can't leave RunAgent blocked on the gate.
    for (int i = 0; i < 400 && !f.session.manager->Get("agent-waiter").second; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The worker is registered before it reaches the provider, so this pause gives it time to get
    // into the gated call.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    end();
  });
  auto outcome = f.host.RunAgent(Context::Background(), f.Task("waiter"));
  // Cancellation is reported through the result's status and error text, while outcome.error stays
  // empty.
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.result.Status, "canceled");
  EXPECT_FALSE(outcome.result.Error.empty());
  EXPECT_FALSE(f.session.manager->Get("agent-waiter").second);
}

// Both failures come back in outcome.error: a parent id the manager doesn't know, and a host whose
// Manager was never set.
TEST(AgentHost, RefusedWorkerAndMissingManager) {
  Fixture f([](const Context&, const provider::ChatParams&) { return Say("x"); });
  f.host.ParentID = "nobody";
  auto refused = f.host.RunAgent(Context::Background(), f.Task("a"));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(), "create workflow worker: parent agent nobody not found");
  AgentHost empty;
  EXPECT_EQ(empty.RunAgent(Context::Background(), f.Task("a")).error->message(),
            "agent manager is not initialized");
}

}  // namespace
}  // namespace quarn::workflow

namespace quarn::workflow {
namespace {

TEST(RunTool, RunsWorkersAndACancelledRunAnswersWithItsRecord) {
  agent::testing::Gate never;
  Fixture f([&never](const Context& ctx, const provider::ChatParams& p) {
    if (!IsChildRequest(p)) return Say("lead");
    // Only the task named slow blocks, so phase p completes and phase q is the one being
    // cancelled.
    if (agent::testing::FirstUserText(p).starts_with("Workflow task: slow")) never.Wait(ctx);
    return Say("fast answer");
  });
  testsupport::TempDir dir;
  auto store = std::make_shared<FileStore>((dir.path() / "runs").string());
  ActiveRegistry registry;
  auto tool = NewRunTool(f.session.manager, store, &registry);
  Context call = agent::ContextWithParentMode(
      agent::ContextWithAgentID(Context::Background(), "lead"), "yolo");
  // Starts as a failure, so the checks below can't pass unless Execute has stored its answer. The
  // run thread writes it, and the test reads it only after the join.
  Result<tools::ToolResult> answer = Fail("not run");
  std::jthread run([&] {
    answer = tool->Execute(call, {{"source", R"(workflow("Cancel Me", [
      phase("p", [agent("fast", {prompt: "x"})]),
      phase("q", [agent("slow", {prompt: "y"})])]))"}});
  });
  // Once the fast task is recorded, the run is registered and the slow worker is waiting.
  std::string id;
  for (int i = 0; i < 800 && id.empty(); ++i) {
    auto runs = store->List(Context::Background());
    // Results are keyed by phase and task name, so agent "fast" in phase "p" is found under
    // "p.fast".
    if (runs && !runs->empty() && runs->front().Results.contains("p.fast")) {
      id = runs->front().ID;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ASSERT_FALSE(id.empty());
  for (int i = 0; i < 800 && !f.session.manager->Get("agent-slow").second; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(registry.Cancel(id));
  run.join();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(
      answer->Text,
      R"({"id":")" + id +
          R"(","name":"Cancel Me","status":"canceled","results":{"p.fast":"done","q.slow":"canceled"}})");
  auto saved = store->Load(Context::Background(), id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Status, "canceled");
  EXPECT_EQ(saved->Phases.at(1).Status, "canceled");
  EXPECT_EQ(saved->Results.at("p.fast").Result, "fast answer");
  EXPECT_FALSE(registry.IsActive(id));
}

}  // namespace
}  // namespace quarn::workflow

namespace quarn::workflow {
namespace {

TEST(AgentHost, WorkersGetFiftyIterationsUnlessTheTaskSetsMore) {
  std::mutex mu;
  std::map<std::string, int64_t> seen;  // worker id -> its loop's iteration limit
  // The route is built before the fixture has a manager, so this is filled in afterwards. Holding
  // it weakly also keeps the route from extending the manager's life.
  std::weak_ptr<agent::AgentManager> manager;
  Fixture f([&](const Context&, const provider::ChatParams& p) {
    if (!IsChildRequest(p)) return Say("lead");
    if (auto m = manager.lock()) {
      for (const auto& id : m->List()) {
        auto [worker, ok] = m->Get(id);
        if (!ok || id == "lead") continue;
        std::lock_guard lock(mu);
        seen[id] = agent::InnerAgent(worker.get())->LoopConfig().MaxIterations;
      }
    }
    return Say("ok");
  });
  manager = f.session.manager;
  // Zero and negative limits both fall back to 50, while 120 is taken as given. The sign is
  // dropped for the name, so -3 runs as "agent-it3".
  for (int64_t asked : {0, -3, 120}) {
    AgentTask task = f.Task("it" + std::to_string(asked < 0 ? -asked : asked));
    task.MaxIterations = asked;
    ASSERT_FALSE(f.host.RunAgent(Context::Background(), task).error);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::map<std::string, int64_t>{
                      {"agent-it0", 50}, {"agent-it120", 120}, {"agent-it3", 50}}));
}

}  // namespace
}  // namespace quarn::workflow
