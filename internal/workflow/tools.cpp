/*
 * Gives agents four tools for workflows: checking a source, running it, looking up runs and
 * cancelling one. Lint and run both hand the source to a Runner; lint supplies a host that only
 * records tasks, while run supplies one backed by the agent manager, along with a store and a
 * progress callback. The tools meet through shared objects: status reads the store that run was
 * given, and cancel reaches a run through the registry of active runs. RegisterTools wires them up
 * that way, and the tools answer with JSON text.
 */
#include "internal/workflow/tools.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "internal/agent/subagent_relay.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/workflow/host.hpp"
#include "internal/workflow/store.hpp"

namespace quarn::workflow {

namespace {

// The result text that each task of a lint run gets, so that later parts of the workflow have a
// non-empty result to refer to.
constexpr std::string_view kLintPlaceholder = "__workflow_lint_placeholder__";

// Arguments that are no object, a missing name, a value that is no string and blank text all come
// back as "", so callers need a single test. An id given as the number 42 counts as missing too.
std::string trimmedArg(const tools::ToolArgs& args, std::string_view name) {
  if (!args.is_object()) return "";
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return "";
  return std::string(TrimSpace(it->get_ref<const std::string&>()));
}

std::string compactJSON(const ordered_json& doc) { return WriteJSON(doc); }

// Records the tasks of a lint run and answers each at once.
class lintHost final : public Host {
 public:
  // The engine may call this from several threads at once. The key is built before the lock is
  // taken, so the lock covers only the append.
  Outcome RunAgent(const Context&, const AgentTask& task) override {
    const std::string key = StorageKey(task.Phase, task.Name, task.InstanceKey);
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(key);
    }
    // Echoes the task's identity with status "done". The times stay unset, which the Host contract
    // allows, as the engine fills them.
    AgentResult result;
    result.Key = key;
    result.Name = task.Name;
    result.Phase = task.Phase;
    result.InstanceKey = task.InstanceKey;
    result.Status = "done";
    result.Result = std::string(kLintPlaceholder);
    return {std::move(result), std::nullopt};
  }
  // Returns a copy made under the lock, which the caller can sort without touching the recorded
  // list.
  std::vector<std::string> tasks() {
    std::lock_guard lock(mu_);
    return tasks_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> tasks_;  // guarded by mu_
};

class LintTool final : public tools::Tool {
 public:
  std::string Name() const override { return "workflow_lint"; }
  std::string Description() const override {
    return "Validate workflow JavaScript DSL syntax and references without running worker "
           "agents.";
  }
  std::string PromptSnippet() const override {
    return "Validate workflow JavaScript DSL before workflow_run";
  }
  std::vector<std::string> PromptGuidelines() const override {
    return {
        "Use workflow_lint before workflow_run when generating or modifying non-trivial "
        "workflow DSL.",
        "workflow_lint validates JavaScript syntax, workflow/phase/agent calls, agent options, "
        "required prompts, and result references without invoking worker agents."};
  }
  std::string Parameters() const override {
    return R"({"type":"object","properties":{"source":{"type":"string","description":"Complete raw JavaScript workflow DSL source to validate. Do not pass Markdown fences."}},"required":["source"]})";
  }

  // Runs the workflow for real, but against lintHost, so control flow, prompts and result
  // references are exercised without a worker. A source that fails still makes a successful tool
  // call with "valid" false; only a missing source fails the tool itself.
  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override {
    const std::string source = trimmedArg(args, "source");
    if (source.empty()) return Fail("source is required");
    auto host = std::make_shared<lintHost>();
    // A registry of its own keeps the lint run out of the shared one, where workflow_cancel looks.
    // It is declared before the runner that points to it and so outlives it. No store is set on
    // the runner either.
    ActiveRegistry registry;
    Runner runner;
    runner.Host = host;
    runner.Active = &registry;
    // Tasks are answered at once and create no agents, so a high concurrency costs little here.
    runner.Concurrency = 100;
    runner.EvalTimeout = kLintEvalTimeout;
    Runner::Outcome run = runner.Run(ctx, source);
    std::string status;
    // The run's own status is preferred. A run may end without a state, and then the error alone
    // decides between "error" and "done".
    if (run.State && !run.State->Status.empty()) {
      status = run.State->Status;
    } else {
      status = run.Err ? "error" : "done";
    }
    std::vector<std::string> tasks = host->tasks();
    // Tasks are recorded in the order in which threads reach the host, which can change between
    // runs; sorting makes the answer repeatable.
    std::sort(tasks.begin(), tasks.end());
    std::vector<std::string> results;
    if (run.State) {
      // No sorting is needed here, as the results come from a std::map and are in key order
      // already.
      for (const auto& [key, result] : run.State->Results) results.push_back(key);
    }
    ordered_json out = ordered_json::object();
    out["valid"] = !run.Err.has_value();
    out["status"] = status;
    if (run.Err && !run.Err->message().empty()) out["error"] = run.Err->message();
    if (!tasks.empty()) out["tasks"] = tasks;
    if (!results.empty()) out["results"] = results;
    return tools::ToolResult{.Text = compactJSON(out)};
  }
};

// Runs a source with worker agents and waits for it to end. It also implements
// ExecutionTimeoutProvider, so that a call can set its own deadline through its arguments.
class RunTool final : public tools::Tool, public tools::ExecutionTimeoutProvider {
 public:
  RunTool(std::shared_ptr<agent::AgentManager> manager, std::shared_ptr<Store> store,
          ActiveRegistry* active)
      : manager_(std::move(manager)), store_(std::move(store)), active_(active) {}

  std::string Name() const override { return "workflow_run"; }
  std::string Description() const override {
    return "Run a JavaScript workflow DSL script that orchestrates worker agents.";
  }
  std::string PromptSnippet() const override {
    return "Run a multi-phase JavaScript workflow with worker agents";
  }
  std::vector<std::string> PromptGuidelines() const override {
    return {
        "Use workflow_lint before workflow_run when generating or modifying non-trivial "
        "workflow DSL.",
        "Use workflow_run for multi-phase tasks with independent worker-agent branches and "
        "fan-in verification.",
        "Write workflow DSL using plain JavaScript syntax; do not use Markdown code fences.",
        "Before calling workflow_run, ensure the source is one complete workflow(\"name\", body) "
        "form with valid JavaScript and closed strings.",
        "Use plain JavaScript arrays for tools, for example tools: [\"read\", \"grep\"].",
        "Use key for repeated logical agents, especially inside loops; keyed results are stored "
        "as phase.agent[key].",
        "Keep worker prompts explicit and bounded; use result to pass prior phase outputs into "
        "later phases.",
        "Set timeoutSeconds to the expected workflow duration; use 0 only for intentional "
        "continuous workflows that must not hit the default tool deadline."};
  }
  std::string Parameters() const override {
    return R"({"type":"object","properties":{"source":{"type":"string","description":"Complete raw JavaScript workflow DSL source. Must call workflow(\"name\", body) with valid JavaScript; do not pass Markdown fences."},"timeoutSeconds":{"type":"integer","minimum":0,"description":"Agent-level timeout for this workflow_run call in seconds. Omit to use the default tool timeout; set to 0 for intentional continuous workflows with no agent-level deadline."}},"required":["source"]})";
  }

  // The return value has three meanings: nullopt leaves the default tool timeout in place, zero
  // means no deadline, and a positive value is the limit. So 600 gives ten minutes, 0 gives no
  // deadline, and -5 or 1.5 falls back to the default.
  std::optional<std::chrono::nanoseconds> ExecutionTimeout(
      const tools::ToolArgs& args) const override {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find("timeoutSeconds");
    if (it == args.end()) return std::nullopt;
    std::optional<int64_t> seconds = numericParam(*it);
    if (!seconds || *seconds < 0) return std::nullopt;
    if (*seconds == 0) return std::chrono::nanoseconds::zero();
    // Beyond about 292 years the count of nanoseconds overflows; that is "no deadline" too.
    constexpr int64_t kMaxSeconds = std::chrono::nanoseconds::max().count() / 1000000000;
    // The bound works out at 9223372036 seconds. That value still converts, while 9223372037 would
    // overflow in the conversion to nanoseconds below and is returned as zero instead.
    if (*seconds > kMaxSeconds) return std::chrono::nanoseconds::zero();
    return std::chrono::seconds(*seconds);
  }

  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override {
    const std::string source = trimmedArg(args, "source");
    if (source.empty()) return Fail("source is required");
    // Takes a strong reference from the weak one for this call; it is null when the manager is
    // already gone.
    auto host = AgentHost::FromContext(manager_.lock(), ctx);
    Runner runner;
    runner.Host = host;
    runner.Store = store_;
    runner.Active = active_;
    // Workers past the sub-agent limit could not be created.
    runner.MaxConcurrency = agent::DefaultSubAgentPolicy().MaxChildren;
    // The callback sends progress to the parent's event channel, if the host found one.
    runner.Progress = progressForwarder(ctx, host->ParentEventCh, host->ParentRunCtx);
    Runner::Outcome run = runner.Run(ctx, source);
    // A cancelled run that has a state is not treated as a failure: the caller gets its id, status
    // and the results so far. Any other error, or a cancellation before a state existed, fails the
    // tool. The lines below rely on State being set whenever there is no error.
    if (run.Err && !(isCancellation(*run.Err) && run.State)) return Fail(*run.Err);
    ordered_json out = ordered_json::object();
    out["id"] = run.State->ID;
    out["name"] = run.State->Name;
    out["status"] = run.State->Status;
    ordered_json results = ordered_json::object();
    // Only the status of each task is returned, which keeps the answer short; the result texts are
    // in the stored record that workflow_status shows.
    for (const auto& [key, result] : run.State->Results) results[key] = result.Status;
    out["results"] = std::move(results);
    return tools::ToolResult{.Text = compactJSON(out)};
  }

 private:
  // Builds the callback that turns a run's progress events into agent events for the parent.
  // Without a channel it returns an empty function.
  static std::function<void(const ProgressEvent&)> progressForwarder(
      const Context& call_ctx, agent::EventChannel parent, std::optional<Context> parent_run) {
    if (!parent) return nullptr;
    // The parent run's context is preferred over that of the tool call. The closure holds copies
    // of both context and channel, so it does not depend on this function's locals.
    const Context send_ctx = parent_run ? *parent_run : call_ctx;
    return [send_ctx, parent](const ProgressEvent& ev) {
      // The run id forms the sender's label below, so an event without one cannot be attributed
      // and is dropped.
      if (ev.RunID.empty()) return;
      std::string message(TrimSpace(ev.Message));
      if (message.empty()) {
        // Phase "scan", task "api" and status "running" give "scan api running". For an event with
        // a status only, the trim removes the two leading spaces.
        message = std::string(TrimSpace(ev.Phase + " " + ev.Task + " " + ev.Status));
      }
      sdk::Event out;
      out.Type = sdk::EventType::kStatusMessage;
      out.StatusMessage = message;
      // An event without phase and task concerns the whole run, and only such an event may become
      // done or error. A finished or failed task stays a status message, so the parent does not
      // take it for the end of the workflow.
      if (ev.Phase.empty() && ev.Task.empty()) {
        if (ev.Status == "done") {
          out.Type = sdk::EventType::kDone;
        } else if (ev.Status == "error" || ev.Status == "canceled") {
          out.Type = sdk::EventType::kError;
          if (!message.empty()) out.Error = Error(message);
        }
      }
      (void)agent::ForwardChildAgentEvent(send_ctx, parent, "workflow:" + ev.RunID, out,
                                          std::nullopt);
    };
  }

  // Weak: the manager owns the agents whose registries hold this tool.
  std::weak_ptr<agent::AgentManager> manager_;
  std::shared_ptr<Store> store_;
  // Not owned, so the registry must outlive the tool.
  ActiveRegistry* active_;
};

// Answers from the store alone, so it can also show runs that are no longer active.
class StatusTool final : public tools::Tool {
 public:
  explicit StatusTool(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  std::string Name() const override { return "workflow_status"; }
  std::string Description() const override {
    return "Show workflow run status. Pass an id for details, or omit id to list recent runs.";
  }
  std::string PromptSnippet() const override { return "Inspect workflow run status and results"; }
  std::vector<std::string> PromptGuidelines() const override {
    return {"Use workflow_status to inspect workflow run state without invoking the LLM."};
  }
  std::string Parameters() const override {
    return R"({"type":"object","properties":{"id":{"type":"string","description":"Workflow run id. Omit to list recent runs."}}})";
  }
  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override {
    // A blank id, or one that is not a string, counts as omitted and lists the runs instead of
    // failing.
    const std::string id = trimmedArg(args, "id");
    if (!id.empty()) {
      RunState state = QUARN_TRY(store_->Load(ctx, id));
      return tools::ToolResult{.Text = compactJSON(RunStateJSON(state))};
    }
    std::vector<RunState> runs = QUARN_TRY(store_->List(ctx));
    // With no runs the answer is the JSON text null, not an empty array; a reader of the output
    // must accept both forms.
    if (runs.empty()) return tools::ToolResult{.Text = "null"};
    // The store lists the newest runs first, so cutting off the tail drops the oldest.
    if (runs.size() > kRecentRunsListed) runs.resize(kRecentRunsListed);
    ordered_json list = ordered_json::array();
    for (const auto& run : runs) list.push_back(RunStateJSON(run));
    return tools::ToolResult{.Text = compactJSON(list)};
  }

 private:
  std::shared_ptr<Store> store_;
};

// Cancels through the registry of active runs and does not touch the store.
class CancelTool final : public tools::Tool {
 public:
  explicit CancelTool(ActiveRegistry* active) : active_(active) {}
  std::string Name() const override { return "workflow_cancel"; }
  std::string Description() const override { return "Cancel an active workflow run by id."; }
  std::string PromptSnippet() const override { return "Cancel an active workflow run"; }
  std::vector<std::string> PromptGuidelines() const override {
    return {"Use workflow_cancel only for active workflow runs that should be interrupted."};
  }
  std::string Parameters() const override {
    return R"({"type":"object","properties":{"id":{"type":"string","description":"Workflow run id"}},"required":["id"]})";
  }
  Result<tools::ToolResult> Execute(const Context&, const tools::ToolArgs& args) override {
    const std::string id = trimmedArg(args, "id");
    if (id.empty()) return Fail("id is required");
    // A null pointer selects the process-wide registry. It must be the one the run was started
    // with, or the id is not found.
    ActiveRegistry& registry = active_ ? *active_ : defaultActiveRegistry();
    if (!registry.Cancel(id)) return Fail(Sprintf("workflow run %q is not active", id));
    ordered_json out = ordered_json::object();
    out["id"] = id;
    // This is a fixed answer to an accepted request and is not read from the run's record.
    out["status"] = "canceled";
    return tools::ToolResult{.Text = compactJSON(out)};
  }

 private:
  ActiveRegistry* active_;
};

}  // namespace

// Reads a whole number from a JSON value. Numbers too large for int64_t are clamped to its ends,
// while fractions and values that are not numeric give nullopt, which ExecutionTimeout treats as
// not given.
std::optional<int64_t> numericParam(const ordered_json& value) {
  if (value.is_number_integer()) {
    // The JSON library keeps parsed non-negative integers as unsigned, so an ordinary 5 takes this
    // branch. Reading 18446744073709551615 as signed would turn it into -1; it becomes INT64_MAX
    // instead.
    if (value.is_number_unsigned()) {
      const uint64_t u = value.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
      return static_cast<int64_t>(u);
    }
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 600.0 is accepted as 600 and 1.5 is refused. Infinity has to be ruled out separately,
    // because truncating it gives an equal value.
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    // Casting a double outside the int64_t range is undefined. The cut at 9.2e18 lies a little
    // below 2^63, about 9.22e18, so any value that reaches the cast fits.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (auto raw = RawJSONText(value)) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), n, 10);
    // The whole text must be a decimal integer: "12" is taken, while "12s" and "1e3" stop early
    // and are refused. Here a number out of range gives nullopt and is not clamped.
    if (ec == std::errc() && end == raw->data() + raw->size()) return n;
  }
  return std::nullopt;
}

std::shared_ptr<tools::Tool> NewLintTool() { return std::make_shared<LintTool>(); }

// The tool keeps only a weak reference to the manager, so the caller must hold it for as long as
// runs are to work.
std::shared_ptr<tools::Tool> NewRunTool(std::shared_ptr<agent::AgentManager> manager,
                                        std::shared_ptr<Store> store, ActiveRegistry* active) {
  return std::make_shared<RunTool>(std::move(manager), std::move(store), active);
}

std::shared_ptr<tools::Tool> NewStatusTool(std::shared_ptr<Store> store) {
  return std::make_shared<StatusTool>(std::move(store));
}

std::shared_ptr<tools::Tool> NewCancelTool(ActiveRegistry* active) {
  return std::make_shared<CancelTool>(active);
}

// Registers the four tools so that they work together: run and status share one store, and run and
// cancel share one registry. Giving either pair separate objects would leave runs that cannot be
// looked up or cancelled.
void RegisterTools(const std::shared_ptr<tools::Registry>& registry,
                   const std::shared_ptr<agent::AgentManager>& manager,
                   std::shared_ptr<Store> store) {
  // Without a registry or a manager nothing is registered, not even the tools that need no
  // manager.
  if (!registry || !manager) return;
  // Filled in once, before the tools are made, so that both of them hold the same store object.
  if (!store) store = DefaultStore();
  registry->Register(NewLintTool());
  registry->Register(NewRunTool(manager, store, &defaultActiveRegistry()));
  registry->Register(NewStatusTool(store));
  registry->Register(NewCancelTool(&defaultActiveRegistry()));
}

}  // namespace quarn::workflow
