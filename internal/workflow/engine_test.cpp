/*
 * Checks the run engine end to end by feeding it small workflow sources and inspecting the
 * returned RunState, the tasks that reached the host, and the progress messages. RecordingHost
 * stands in for real agents and answers with numbered text, so a test can tell which call produced
 * a result. It can also hold tasks until several overlap, which makes the concurrency and
 * cancellation tests independent of thread speed. Harness ties one such host to a registry and an
 * event list of its own, so tests share no state. Tests that need a store, a fixed clock or no
 * progress callback build a Runner directly.
 */
#include "internal/workflow/engine.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "internal/util/files.hpp"
#include "internal/workflow/store.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::workflow {
namespace {

using std::chrono::seconds;

// Answers each task with "out:<key>", counting how many run at once. A task named in
// `fail` fails with "<name> failed"; one named in `block` waits for its context to end; with
// `target` set, tasks hold until that many run at once (or a few seconds pass).
class RecordingHost final : public Host {
 public:
  std::set<std::string> fail;
  std::set<std::string> block;
  int target = 0;
  // When set, it is returned as the result's Key; otherwise Key stays unset and the engine has to
  // form the storage key itself.
  std::string own_key;

  // Works in three steps: record the task and pass the gate under mu_, block outside the lock,
  // then build the answer. Calls arrive from several threads at once when the workflow has
  // parallel children.
  Outcome RunAgent(const Context& ctx, const AgentTask& task) override {
    {
      std::unique_lock lock(mu_);
      tasks_.push_back(task);
      // Count and peak change under one lock, so max_ is the exact peak and not a sample.
      max_ = std::max(max_, ++in_flight_);
      cv_.notify_all();
      if (target > 0) {
        // The wait gives up mu_, which lets further tasks enter and raise in_flight_. With target
        // 2, the first task sleeps here and the second finds the count at 2 and passes at once.
        // The time limit keeps a run that never reaches the target from hanging.
        cv_.wait_for(lock, seconds(3), [&] { return in_flight_ >= target || reached_; });
        // Latches the gate open. A sleeper may regain the lock only after others have left and
        // lowered in_flight_; without the latch it would sit out the full timeout, as would tasks
        // starting after the peak.
        if (in_flight_ >= target) reached_ = true;
      }
    }
    // Must stay outside the lock: other tasks and WaitForTasks need mu_ while this one is held up.
    if (block.contains(task.Name)) ctx.WaitFor(seconds(30));
    {
      // The count drops before the call returns, so a task started after this one's return is
      // never counted together with it.
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    AgentResult result;
    // The number after '#' rises by one per answered call across the whole host, so when tasks run
    // in order it tells repeated runs of the same key apart.
    result.Result = "out:" + StorageKey(task.Phase, task.Name, task.InstanceKey) + "#" +
                    std::to_string(++counter_);
    if (!own_key.empty()) result.Key = own_key;
    if (fail.contains(task.Name)) return {result, Error(task.Name + " failed")};
    // A blocked task whose wait simply ran out, with its context still live, falls through to
    // success.
    if (block.contains(task.Name) && ctx.IsDone()) return {result, ContextError(ctx)};
    return {result, std::nullopt};
  }

  // Returns a copy made under the lock, so the caller can read it while tasks are still arriving.
  std::vector<AgentTask> Tasks() {
    std::lock_guard lock(mu_);
    return tasks_;
  }
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return max_;
  }
  // Waits until `n` tasks have reached the host.
  void WaitForTasks(size_t n) {
    std::unique_lock lock(mu_);
    // Gives up silently after the timeout; the caller's later checks have to notice that tasks are
    // missing.
    cv_.wait_for(lock, seconds(20), [&] { return tasks_.size() >= n; });
  }

 private:
  // Guards tasks_, in_flight_, max_ and reached_. counter_ is atomic because it is advanced
  // outside the lock.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<AgentTask> tasks_;
  int in_flight_ = 0;
  int max_ = 0;
  bool reached_ = false;
  std::atomic<int> counter_{0};
};

// Wires a runner to a recording host, a private registry and an event list. The runner holds the
// address of registry and a callback capturing this, so the object must stay in place and outlive
// its runs.
struct Harness {
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  ActiveRegistry registry;
  std::mutex mu;
  std::vector<ProgressEvent> events;
  Runner runner;

  Harness() {
    runner.Host = host;
    runner.Active = &registry;
    runner.Progress = [this](const ProgressEvent& ev) {
      // Events are added by the run's threads while the test thread may be reading, hence a lock.
      // It is separate from the host's lock, and the callback makes no call back into the run, as
      // Runner::Progress demands.
      std::lock_guard lock(mu);
      events.push_back(ev);
    };
  }
  // Uses a background context and no store, so a run started here can be cancelled from outside
  // only through the registry, and nothing is saved.
  Runner::Outcome Run(std::string_view source) { return runner.Run(Context::Background(), source); }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& ev : events) out.push_back(ev.Message);
    return out;
  }
};

// Builds n comma-separated agent calls for use inside parallel(...): agents(2) gives "agent('a0',
// {prompt: 'p'}), agent('a1', {prompt: 'p'})".
std::string agents(int n, const std::string& prefix = "a") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += "agent('" + prefix + std::to_string(i) + "', {prompt: 'p'})";
  }
  return out;
}

TEST(Runner, ConcurrencyComesFromTheRunnerTheWorkflowAndTheCap) {
  struct Case {
    std::string body;
    int64_t max_concurrency;
    int expected;
  };
  // In order: the workflow's 2 replaces the default; with none given the default 5 holds; -3
  // counts as not given; 9 is cut to the runner's cap of 5. Each case has more agents than its
  // expected limit, so a limit set too high could show up as a larger peak.
  const Case cases[] = {
      {"{concurrency: 2, phases: [parallel(" + agents(5) + ")]}", 0, 2},
      {"[parallel(" + agents(7) + ")]", 0, 5},
      {"{concurrency: -3, phases: [parallel(" + agents(7) + ")]}", 0, 5},
      {"{concurrency: 9, phases: [parallel(" + agents(8) + ")]}", 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Harness h;
    // Holding tasks until the expected number overlap makes the peak reach the limit even on a
    // slow machine; a limit set too low shows up as a timeout and a smaller peak.
    h.host->target = c.expected;
    h.runner.MaxConcurrency = c.max_concurrency;
    auto run = h.Run("workflow('w', " + c.body + ")");
    ASSERT_FALSE(run.Err) << run.Err->message();
    EXPECT_EQ(h.host->MaxInFlight(), c.expected);
    EXPECT_EQ(run.State->Status, "done");
  }
}

TEST(Runner, AtConcurrencyOneWaitingTasksStartOnlyWithTheirSlot) {
  Harness h;
  auto run =
      h.Run("workflow('w', {concurrency: 1, phases: [phase('p', [parallel(" + agents(3) + ")])]})");
  ASSERT_FALSE(run.Err) << run.Err->message();
  EXPECT_EQ(h.host->MaxInFlight(), 1);
  // Every task's start is followed by its own end before another task starts.
  std::vector<std::string> task_events;
  for (const auto& m : h.Messages()) {
    if (m.starts_with("task ")) task_events.push_back(m);
  }
  // Three tasks with a start and an end each. The size is asserted because the loop below reads i
  // + 1.
  ASSERT_EQ(task_events.size(), 6u);
  for (size_t i = 0; i < task_events.size(); i += 2) {
    // Skips the five characters of "task " and takes the text up to the next space: "task p.a0
    // started" yields "p.a0".
    const std::string key = task_events[i].substr(5, task_events[i].find(' ', 5) - 5);
    EXPECT_EQ(task_events[i], "task " + key + " started");
    EXPECT_EQ(task_events[i + 1], "task " + key + " done");
  }
  EXPECT_EQ(h.Messages().front(), "phase \"p\" started");
  EXPECT_EQ(h.Messages().back(), "workflow done");
}

TEST(Runner, ParallelFailureCancelsSiblingsAndJoinsOnlyRealErrors) {
  {
    Harness h;
    h.host->fail = {"a"};
    h.host->block = {"b"};
    // Ensures b is already inside the host when a fails, so b ends as a cancelled task and not as
    // one that never started.
    h.host->target = 2;
    auto run = h.Run(
        "workflow('w', [phase('p', [parallel(agent('a', {prompt: 'x'}), "
        "agent('b', {prompt: 'y'}))])])");
    ASSERT_TRUE(run.Err);
    // The cancellation of b is a consequence of a's failure, so it is left out of the run's error
    // and survives only in b's own record below.
    EXPECT_EQ(run.Err->message(), "a failed");
    EXPECT_EQ(run.State->Status, "error");
    EXPECT_EQ(run.State->Error, "a failed");
    ASSERT_EQ(run.State->Phases.size(), 1u);
    EXPECT_EQ(run.State->Phases[0].Status, "error");
    EXPECT_EQ(run.State->Results.at("p.a").Status, "error");
    EXPECT_EQ(run.State->Results.at("p.b").Status, "canceled");
    EXPECT_EQ(run.State->Results.at("p.b").Error, "context canceled");
  }
  {
    Harness h;
    h.host->fail = {"a", "b"};
    h.host->target = 2;  // both reach the host before either fails
    auto run =
        h.Run("workflow('w', [parallel(agent('a', {prompt: 'x'}), agent('b', {prompt: 'y'}))])");
    ASSERT_TRUE(run.Err);
    const std::string text = run.Err->message();
    // Both orders are accepted because the two tasks finish on separate threads. The host does not
    // look at the context for tasks in fail, so each returns its own error even after the other
    // has failed.
    EXPECT_TRUE(text == "a failed\nb failed" || text == "b failed\na failed") << text;
    EXPECT_FALSE(isCancellation(*run.Err));
  }
}

TEST(Runner, CancelByIdEndsTheRunCanceledOnce) {
  Harness h;
  // Matching is by task name, so both agents below block; their instance keys alone keep them
  // apart.
  h.host->block = {"slow"};
  Runner::Outcome run;
  // Run returns only when the run is over, so it needs its own thread. The thread is declared
  // after h and run, so on an early test exit it is joined before they are destroyed. run is read
  // only after the join.
  std::jthread runner_thread([&] {
    run = h.Run(
        "workflow('Long Job', [phase('p', [parallel(agent('slow', {prompt: 'x'}), "
        "agent('slow', {prompt: 'y', key: 'k2'}))])])");
  });
  // Both tasks must be in the host before cancelling; this also ensures the run has an id and has
  // reported events.
  h.host->WaitForTasks(2);
  std::string id;
  {
    std::lock_guard lock(h.mu);
    id = h.events.front().RunID;
  }
  ASSERT_TRUE(id.starts_with("long-job-")) << id;
  EXPECT_TRUE(h.registry.IsActive(id));
  EXPECT_FALSE(h.registry.Cancel("   "));
  // Surrounding spaces in the id are ignored, while the all-blank id above matches no run.
  EXPECT_TRUE(h.registry.Cancel("  " + id + " "));
  runner_thread.join();
  ASSERT_TRUE(run.Err);
  EXPECT_TRUE(isCancellation(*run.Err));
  EXPECT_EQ(run.State->Status, "canceled");
  EXPECT_EQ(run.State->Phases.at(0).Status, "canceled");
  // With no real failure to report, the cancellations are kept, one line for each of the two
  // tasks.
  EXPECT_EQ(run.State->Error, "context canceled\ncontext canceled");
  EXPECT_EQ(run.State->Results.size(), 2u);
  // The finished run has left the registry, so a second cancel finds nothing.
  EXPECT_FALSE(h.registry.Cancel(id));
  EXPECT_FALSE(h.registry.IsActive(id));
}

TEST(Runner, FailedEvaluationLeavesAnUnnamedErrorRecord) {
  Harness h;
  // The closing square bracket is missing, so evaluation stops before a workflow is defined. That
  // is why id and name stay empty and no task reaches the host.
  auto run = h.Run("workflow('w', [agent('a', {prompt: 'x'})");
  ASSERT_TRUE(run.Err);
  EXPECT_EQ(run.State->Status, "error");
  EXPECT_EQ(run.State->ID, "");
  EXPECT_EQ(run.State->Name, "");
  EXPECT_TRUE(run.State->Error.starts_with("SyntaxError")) << run.State->Error;
  EXPECT_TRUE(h.host->Tasks().empty());
  EXPECT_EQ(Runner{}.Run(Context::Background(), "workflow('w', [])").Err->message(),
            "workflow host is required");
}

TEST(Runner, OptionsAreResolvedWhenTheTaskIsBuilt) {
  struct Case {
    const char* agents;
    const char* error;  // empty: the run succeeds
  };
  // These errors appear when the second phase builds its task, after first.a has finished.
  // results('nothing') matches no phase, so the complaint is about the missing prompt. The last
  // case succeeds and covers conversions.
  const Case cases[] = {
      {"agent('b', {prompt: result()})", "result expects a string"},
      {"agent('b', {prompt: resultKey('first.a')})", "resultKey expects a string"},
      {"agent('b', {prompt: resultKey('first.a', 3)})", "resultKey expects a string"},
      {"agent('b', {prompt: resultKey('first.a', ' r0')})",
       "must not have leading or trailing whitespace"},
      {"agent('b', {prompt: 'x', key: 'a[1]'})", "must not contain brackets or control whitespace"},
      {"agent('b', {prompt: 'x', tools: 'read'})", "tools expects an array"},
      {"agent('b', {Prompt: 'x'})", "unknown agent option Prompt"},
      {"agent('b', {prompt: results('nothing')})", "agent \"b\" requires prompt"},
      {"agent('b', {prompt: result('missing')})", "workflow result \"missing\" not found"},
      {"agent('b', {prompt: resultKey('first.a', 'zz')})",
       "workflow result \"first.a\" with key \"zz\" not found"},
      {"agent('b', {prompt: result(resultLatest('names.pick'))})",
       "workflow result \"names.pick\" not found"},
      {"agent('b', {prompt: result('first.a'), maxIterations: '12', key: 3})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agents);
    Harness h;
    auto run = h.Run(std::string("workflow('w', [phase('first', [agent('a', {prompt: 'x'})]), ") +
                     "phase('second', [" + c.agents + "])])");
    if (*c.error) {
      ASSERT_TRUE(run.Err);
      EXPECT_EQ(run.Err->message(), c.error);
      EXPECT_EQ(run.State->Status, "error");
      EXPECT_EQ(run.State->Phases.at(1).Status, "error");
      EXPECT_EQ(run.State->Phases.at(1).Error, c.error);
      continue;
    }
    ASSERT_FALSE(run.Err) << run.Err->message();
    // Index 0 is first.a, so index 1 is the task under test.
    const AgentTask task = h.host->Tasks().at(1);
    EXPECT_TRUE(task.Prompt.starts_with("out:first.a#")) << task.Prompt;
    // A string is not accepted as a count: '12' leaves the field at 0, whereas the numeric key 3
    // is turned into text.
    EXPECT_EQ(task.MaxIterations, 0);
    EXPECT_EQ(task.InstanceKey, "3");
    EXPECT_TRUE(run.State->Results.contains("second.b[3]"));
  }
}

TEST(Runner, ValuesReachTheTaskByTheTextRule) {
  Harness h;
  auto run = h.Run(R"(
    workflow('w', [agent('a', {
      prompt: ['n', 1234567.5, 1e6, 0.25, null, true, {b: 1, a: [1, 2]}],
      tools: ['read', 2],
      maxIterations: concurrency(7.9),
      systemPromptExtra: log('extra', 1.5e-7),
      mode: 'plan', workDir: 'sub'
    })]))");
  ASSERT_FALSE(run.Err) << run.Err->message();
  const AgentTask task = h.host->Tasks().at(0);
  // Arrays print in brackets with spaces, null as <nil>, and object keys are sorted, so {b, a}
  // comes out as a, b. 1e6 prints as a whole number, but 1234567.5 takes exponent form.
  EXPECT_EQ(task.Prompt, "[n 1.2345675e+06 1000000 0.25 <nil> true map[a:[1 2] b:1]]");
  EXPECT_EQ(task.Tools, (std::vector<std::string>{"read", "2"}));
  // concurrency(7.9) hands back 7, without the fraction, so it can serve as an option value.
  EXPECT_EQ(task.MaxIterations, 7);
  // log returns the text it records, its arguments joined by a space, so the same string appears
  // here and in Logs.
  EXPECT_EQ(task.SystemPromptExtra, "extra 1.5e-07");
  EXPECT_EQ(task.Mode, "plan");
  EXPECT_EQ(task.WorkDir, "sub");
  ASSERT_EQ(run.State->Logs.size(), 1u);
  EXPECT_EQ(run.State->Logs[0].Message, "extra 1.5e-07");
}

TEST(Runner, RepeatedKeysPhasesAndResultFilters) {
  Harness h;
  auto run = h.Run(R"(
    const again = [];
    for (let i = 0; i < 2; i++) again.push(agent('w', {prompt: 'x'}));
    workflow('w', [
      agent('top', {prompt: 'x'}),
      phase('loop', again),
      phase('loop', [agent('v', {prompt: 'x'})]),
      agent('sum', {prompt: results('loop')}),
      agent('outside', {prompt: results('')}),
      agent('latest', {prompt: resultLatest('loop.w')})
    ]))");
  ASSERT_FALSE(run.Err) << run.Err->message();
  const RunState& state = *run.State;
  ASSERT_EQ(state.Phases.size(), 2u);
  EXPECT_EQ(state.Phases[0].Tasks, (std::vector<std::string>{"loop.w", "loop.w"}));
  EXPECT_EQ(state.Phases[1].Tasks, (std::vector<std::string>{"loop.v"}));
  // Both runs of w share one key, so the second answer, #3, replaces #2 in Results, while the
  // phase's task list above keeps both entries.
  EXPECT_EQ(state.Results.at("loop.w").Result, "out:loop.w#3");
  const auto tasks = h.host->Tasks();
  // Two phases are named loop and both contribute; the repeated key loop.w appears once, with its
  // latest result.
  EXPECT_EQ(tasks.at(4).Prompt, "loop.w:\nout:loop.w#3\n\nloop.v:\nout:loop.v#4");
  // Gathers top and sum, the finished tasks that ran outside a phase; those of loop are left out.
  EXPECT_EQ(tasks.at(5).Prompt, "top:\nout:top#1\n\nsum:\n" + state.Results.at("sum").Result);
  EXPECT_EQ(tasks.at(6).Prompt, "out:loop.w#3");
}

TEST(Runner, HostKeyIsKeptAndNoStoreOrProgressIsNeeded) {
  auto host = std::make_shared<RecordingHost>();
  host->own_key = "custom";
  ActiveRegistry registry;
  Runner runner;
  runner.Host = host;
  runner.Active = &registry;
  auto run = runner.Run(Context::Background(), "workflow('w', [agent('a', {prompt: 'x'})])");
  ASSERT_FALSE(run.Err);
  ASSERT_EQ(run.State->Results.size(), 1u);
  // The key chosen by the host replaces the one the engine would form, while the record keeps the
  // task's name.
  EXPECT_EQ(run.State->Results.begin()->first, "custom");
  EXPECT_EQ(run.State->Results.at("custom").Name, "a");
  EXPECT_FALSE(run.State->FinishedAt.IsZero());
}

TEST(Runner, RunIDsAndDurations) {
  const Time at = Time::FromUnix(1773479702, 123456789);  // 2026-03-14T09:15:02.123456789Z
  // Names are lowercased and outer dashes trimmed. "a - b" keeps a double dash, and a name that
  // leaves no usable characters becomes "workflow".
  const std::pair<const char*, const char*> ids[] = {
      {" Auth Audit! ", "auth-audit-20260314T091502.123456789"},
      {"Review: API & DB", "review-api-db-20260314T091502.123456789"},
      {"a - b", "a--b-20260314T091502.123456789"},
      {"审计", "workflow-20260314T091502.123456789"},
      {"--x__y--", "x__y-20260314T091502.123456789"},
  };
  for (const auto& [name, id] : ids) EXPECT_EQ(makeRunID(name, at), id);
  // The fraction is padded to nine digits, so 5 ns is written as 000000005.
  EXPECT_EQ(makeRunID("n", Time::FromUnix(1773479702, 5)), "n-20260314T091502.000000005");
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  EXPECT_EQ(taskDurationText(nanoseconds(0)), "0s");
  // 249.5 ms rounds up to 250, while 1.499999 ms on the next line rounds down to 1.
  EXPECT_EQ(taskDurationText(nanoseconds(249500000)), "250ms");
  EXPECT_EQ(taskDurationText(nanoseconds(1499999)), "1ms");
  EXPECT_EQ(taskDurationText(milliseconds(123250)), "2m3.25s");
  EXPECT_EQ(taskDurationText(std::chrono::hours(1) + milliseconds(1)), "1h0m0.001s");
  EXPECT_EQ(taskDurationText(std::chrono::hours(3)), "3h0m0s");
}

TEST(Runner, RunFileIsWrittenByteForByte) {
  testsupport::TempDir dir;
  auto store = std::make_shared<FileStore>((dir.path() / "runs").string());
  auto host = std::make_shared<RecordingHost>();
  ActiveRegistry registry;
  Runner runner;
  runner.Host = host;
  runner.Store = store;
  runner.Active = &registry;
  // Atomic because the clock may be read from more than one thread.
  std::atomic<int64_t> tick{0};
  // Each reading of the clock is 250 ms after the previous one.
  runner.Now = [&] {
    return Time::FromUnix(1773479702, 0).Add(std::chrono::milliseconds(250) * tick++);
  };
  auto run = runner.Run(Context::Background(),
                        "workflow('Check <it> & go', [phase('p', [agent('a', {prompt: 'x', key: "
                        "'k1', systemPromptExtra: log('line\u2028two')})])])");
  ASSERT_FALSE(run.Err) << run.Err->message();
  const std::string id = "check-it-go-20260314T091502.000000000";
  ASSERT_EQ(run.State->ID, id);
  auto text = ReadFile(dir.path() / "runs" / (id + ".json"));
  ASSERT_TRUE(text) << text.error().message();
  const std::string expected = R"({
  "id": "check-it-go-20260314T091502.000000000",
  "name": "Check \u003cit\u003e \u0026 go",
  "status": "done",
  "startedAt": "2026-03-14T09:15:02Z",
  "updatedAt": "2026-03-14T09:15:04Z",
  "finishedAt": "2026-03-14T09:15:04Z",
  "phases": [
    {
      "name": "p",
      "status": "done",
      "startedAt": "2026-03-14T09:15:02.25Z",
      "finishedAt": "2026-03-14T09:15:03.75Z",
      "tasks": [
        "p.a[k1]"
      ]
    }
  ],
  "results": {
    "p.a[k1]": {
      "key": "p.a[k1]",
      "name": "a",
      "phase": "p",
      "instanceKey": "k1",
      "status": "done",
      "result": "out:p.a[k1]#1",
      "startedAt": "2026-03-14T09:15:02.75Z",
      "finishedAt": "2026-03-14T09:15:03.25Z",
      "duration": "500ms"
    }
  },
  "logs": [
    {
      "time": "2026-03-14T09:15:02.5Z",
      "message": "line\u2028two"
    }
  ]
})";
  EXPECT_EQ(*text, expected);
  auto loaded = store->Load(Context::Background(), id);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Loading the file and writing it again must give the same bytes, so no field is lost or
  // reformatted on the way.
  EXPECT_EQ(WriteJSON(RunStateJSON(*loaded), kIndentedJSON), expected);
}

}  // namespace
}  // namespace quarn::workflow
