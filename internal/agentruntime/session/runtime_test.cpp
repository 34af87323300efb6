/*
 * Exercises the hooks that stand between an agent and its tools, and the closed state of a session
 * runtime. The ownership fence is built from a hub whose execution and lease are small fakes, and
 * each step changes one of them to show which condition refuses the call. In the hook results an
 * empty optional lets the call through, while a value with Block set stops it and carries the
 * reason. The remaining tests check that a blocking hook keeps the next one from running, both
 * when hooks are composed and when the channel policy screens a command.
 */
#include "internal/agentruntime/session/runtime.hpp"

#include <gtest/gtest.h>

namespace quarn::agentruntime::session {
namespace {

// Reports a run id and active flag fixed at construction, so a test changes the execution state by
// installing a new instance through SetExecution.
class FixedExecution : public ExecutionRuntime {
 public:
  FixedExecution(std::string run, bool active) : run_(std::move(run)), active_(active) {}
  std::pair<std::string, bool> Active() const override { return {run_, active_}; }
  Status ShutdownContext(const Context&, const std::string&) override { return Ok(); }

 private:
  std::string run_;
  bool active_;
};

// Answers like a lease layer whose lease is bound to one run; records what it was asked.
class BoundLease : public RuntimeLeaseValidator {
 public:
  explicit BoundLease(std::string run) : run_(std::move(run)) {}
  Status ValidateRuntimeLeaseContext(const Context&, const std::string& dir,
                                     const std::string& session, const std::string& run,
                                     const std::string& purpose) override {
    // Recorded before the run is compared, so a refused validation leaves its trace too. The run
    // itself is not part of the string.
    asked = dir + "|" + session + "|" + purpose;
    if (run != run_) return Fail("session runtime lease run does not match the active durable run");
    return Ok();
  }
  std::string asked;

 private:
  std::string run_;
};

// Log with a constant header and directory. The writing methods succeed and store nothing, so just
// the session id and directory can influence a test.
class HeaderLog : public agent::SessionLog {
 public:
  std::optional<agent::SessionHeader> GetHeader() const override {
    return agent::SessionHeader{"sess-1"};
  }
  std::string GetSessionDir() const override { return "/tmp/sessions"; }
  Result<std::string> AppendMessage(const provider::Message&) override { return ""; }
  Result<std::vector<std::string>> AppendMessages(const std::vector<provider::Message>&) override {
    return std::vector<std::string>{};
  }
  Result<std::string> AppendCompaction(const std::string&, const std::string&, int64_t) override {
    return "";
  }
  std::optional<agent::CompactionEntry> GetLatestCompaction() const override { return {}; }
  Status Reload() override { return Ok(); }
  Status RecordUsageFromProviderUsage(const std::string&, const std::string&, const std::string&,
                                      const provider::Usage*, int64_t) override {
    return Ok();
  }
  Status StartConversationTurn(const std::string&, const std::string&,
                               const std::string&) override {
    return Ok();
  }
  Status EndConversationTurn(const std::string&, const std::string&, const std::string&) override {
    return Ok();
  }
};

// Side-effecting by default because the fence lets read-only calls pass, which would hide the
// condition under test.
agent::BeforeToolExecuteContext Call(std::string run, bool side_effecting = true) {
  agent::BeforeToolExecuteContext ctx;
  ctx.RunID = std::move(run);
  ctx.SideEffecting = side_effecting;
  return ctx;
}

TEST(OwnershipFence, RefusesWithoutTheActiveRunOrItsLease) {
  auto lease = std::make_shared<BoundLease>("run-1");
  // The hub gets an empty session id on purpose: the lease check further down must then take
  // "sess-1" from the log's header.
  auto hub =
      std::make_shared<SessionRuntime>("", "tui", "/w", std::make_shared<HeaderLog>(), lease);
  auto fence = beforeToolExecuteForRuntime(hub);

  EXPECT_FALSE(fence(Call("run-1"))) << "no execution runtime attached";
  hub->SetExecution(std::make_shared<FixedExecution>("run-1", false));
  auto result = fence(Call("run-1"));
  // ASSERT rather than EXPECT, since the next check dereferences the result and must not run on an
  // empty optional.
  ASSERT_TRUE(result && result->Block);
  EXPECT_EQ(result->Reason,
            "tool execution blocked by Runtime ownership fence: the local execution is no longer "
            "active");
  // An active execution is not enough; its run id must equal the call's. Here "run-2" is active
  // while the call belongs to "run-1".
  hub->SetExecution(std::make_shared<FixedExecution>("run-2", true));
  EXPECT_TRUE(fence(Call("run-1"))->Block) << "another run is active";

  // Execution and lease now both agree on "run-1", so this is the first side-effecting call that
  // passes with an active execution attached.
  hub->SetExecution(std::make_shared<FixedExecution>("run-1", true));
  EXPECT_FALSE(fence(Call("run-1")));
  EXPECT_EQ(lease->asked, "/tmp/sessions|sess-1|execution") << "session id from the header";
  EXPECT_FALSE(fence(Call("run-1", false))) << "read-only tools pass";
  EXPECT_FALSE(fence(Call("  "))) << "a run without id passes";

  // The execution matches the call here, which leaves the lease bound to "other" as the one cause
  // of refusal. The validator's own error text must appear after the fence's prefix.
  auto mismatched = std::make_shared<SessionRuntime>(
      "s", "tui", "/w", std::make_shared<HeaderLog>(), std::make_shared<BoundLease>("other"));
  mismatched->SetExecution(std::make_shared<FixedExecution>("run-1", true));
  EXPECT_EQ(beforeToolExecuteForRuntime(mismatched)(Call("run-1"))->Reason,
            "tool execution blocked by Runtime ownership fence: session runtime lease run does "
            "not match the active durable run");

  // The hub still has "run-1" active under a matching lease, so the cancelled context alone
  // explains this refusal.
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto call = Call("run-1");
  call.ExecutionContext = cancelled;
  EXPECT_EQ(fence(call)->Reason,
            "tool execution blocked by Runtime ownership fence: context canceled");

  // The fence does not keep its runtime alive, and a side effect after it is gone is refused.
  std::weak_ptr<SessionRuntime> weak = hub;
  // Drops the test's strong reference. The weak pointer expires only if neither the fence nor
  // anything else still owns the hub.
  hub.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(fence(Call("run-1"))->Reason,
            "tool execution blocked by Runtime ownership fence: the local execution is no longer "
            "active");
  EXPECT_FALSE(beforeToolExecuteForRuntime(nullptr)(Call("run-1"))) << "no runtime, no fence";
}

TEST(OwnershipFence, ABlockingFenceSkipsTheCallersHook) {
  bool second_ran = false;
  auto block = [](const agent::BeforeToolExecuteContext&) {
    // The blank reason makes blockToolExecutionFence fall back to its general text about the
    // lease, which the last expectation checks.
    return std::optional<agent::ToolCallBlockResult>(blockToolExecutionFence(" "));
  };
  auto second = [&](const agent::BeforeToolExecuteContext&) {
    second_ran = true;
    return std::optional<agent::ToolCallBlockResult>();
  };
  auto result = composeBeforeToolExecute(block, second)(Call("r"));
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(result->Reason,
            "tool execution blocked by Runtime ownership fence: the execution lease could not be "
            "revalidated");
}

TEST(SessionRuntimeRecord, ClosedHubRefusesButStillTakesAttachments) {
  // A null runtime yields an error value instead of being dereferenced.
  EXPECT_EQ(ensureOpen(nullptr).error().message(), "agent runtime is nil");
  SessionRuntime hub("s", "cli", "/w", nullptr, nullptr);
  EXPECT_TRUE(ensureOpen(&hub));
  hub.Close();
  EXPECT_TRUE(IsError(ensureOpen(&hub).error(), kRuntimeClosed));
  // There is no expectation after this call: the test only requires that attaching an execution to
  // a closed hub compiles and returns normally.
  hub.SetExecution(std::make_shared<FixedExecution>("r", true));
}

TEST(ChannelScreening, BlocksBeforeTheInnerHook) {
  bool inner_ran = false;
  auto inner = [&](const agent::BeforeToolCallContext&) {
    inner_ran = true;
    return std::optional<agent::ToolCallBlockResult>();
  };
  agent::BeforeToolCallContext ctx;
  ctx.ToolCall.Name = "bash";
  ctx.Args = {{"command", "rm -rf /"}};
  // The same command goes through two policies: "feishu" blocks it before the inner hook, "tui"
  // hands it on.
  auto result = beforeToolCallForPolicy(PolicyFor("feishu"), inner)(ctx);
  ASSERT_TRUE(result && result->Block);
  // Must be checked before the "tui" call below, which runs the same inner hook and sets the flag.
  EXPECT_FALSE(inner_ran);
  EXPECT_FALSE(beforeToolCallForPolicy(PolicyFor("tui"), inner)(ctx));
  EXPECT_TRUE(inner_ran);
}

}  // namespace
}  // namespace quarn::agentruntime::session
