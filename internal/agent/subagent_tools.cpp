/*
 * Gives a language model tools to start child agents, message them, answer them, wait for them and
 * destroy them, all on top of one AgentManager. Arguments are read and checked first; then a child
 * is created and its run claimed with beginChildRun, marked running and given a cancel function
 * before any work starts. A delegated child runs inside the tool call, while spawned and messaged
 * children run on a manager thread. When a run ends, that thread takes up the messages queued
 * meanwhile. The tools share only the manager, which they hold weakly, and tools that take a
 * handle accept only the caller's own children.
 */
#include "internal/agent/subagent_tools.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include "internal/agent/agent_adapter.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agent/subagent_relay.hpp"
#include "internal/tools/args.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agent {
namespace {

// ---------------------------------------------------------------------------------------
// Arguments

std::vector<std::string> StringListArg(const tools::ToolArgs& args, std::string_view name) {
  // A missing argument, a value that is not an array and an empty array all give the same empty
  // list, so callers cannot tell them apart. Elements that are not strings are dropped without an
  // error: ["read", 5, "grep"] gives read and grep.
  std::vector<std::string> out;
  auto it = args.find(name);
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A positive number, truncated; nothing otherwise.
std::optional<int64_t> PositiveIntArg(const tools::ToolArgs& args, std::string_view name) {
  // For example 12.9 gives 12, while 0, -3 or a missing argument gives no value, which lets
  // callers supply their own default with value_or.
  std::optional<double> n = tools::NumberArg(args, name);
  if (!n || *n <= 0) return std::nullopt;
  return static_cast<int64_t>(*n);
}

// The pointer points into args, so it is valid only while args lives unchanged. Null means the key
// is absent, which stays distinct from a key that is present with a JSON null.
const ordered_json* FindArg(const tools::ToolArgs& args, std::string_view name) {
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

// Tells whitespace-only text from real text without changing the string, so a caller that goes on
// to use the value still passes it on untrimmed.
bool IsBlank(const std::string& s) { return tools::TrimSpace(s).empty(); }

// An empty string means the context carries no agent id. OwnsHandle depends on that and refuses
// such a caller.
std::string CallerID(const Context& ctx) { return AgentIDFromContext(ctx).value_or(""); }

tools::ToolResult TextResult(std::string text) {
  tools::ToolResult r;
  r.Text = std::move(text);
  return r;
}

// A tool over the session's manager.
class SubAgentTool : public tools::Tool {
 public:
  // Takes a shared pointer but stores it weakly, so a tool does not keep the manager alive;
  // whoever creates the tools must hold the manager elsewhere.
  explicit SubAgentTool(std::shared_ptr<AgentManager> manager) : manager_(manager) {}
  // The default for tools that have no usage rules of their own; the others override it.
  std::vector<std::string> PromptGuidelines() const override { return {}; }

 protected:
  // Null once the manager is gone. Execute takes this pointer once and keeps it in a local, so
  // that the manager cannot disappear between the null test and a later call.
  std::shared_ptr<AgentManager> manager() const { return manager_.lock(); }

  // The caller's own child of that handle, live or not; handles of other agents (leads,
  // other parents' children, the caller itself) are not found.
  static bool OwnsHandle(const AgentManager& m, const Context& ctx, const AgentID& handle) {
    // The empty test comes first because a caller without an id would otherwise match any handle
    // whose owner also reads as empty.
    std::string caller = CallerID(ctx);
    return !caller.empty() && m.OwnerOf(handle) == caller;
  }

 private:
  std::weak_ptr<AgentManager> manager_;
};

// ---------------------------------------------------------------------------------------
// Background runs

// The run thread belongs to the manager, so it holds the manager weakly: a session that lets
// its manager go gets its children aborted instead of waiting for them.
struct BackgroundRun {
  // Locked only for short steps between runs and never across a run, so the run thread does not
  // extend the manager's life.
  std::weak_ptr<AgentManager> manager;
  std::shared_ptr<sdk::Agent> child;
  AgentID id;
  Context base;  // the child run context's base, for follow-up runs
  Context ctx;   // the first run's context
  // Belongs to ctx. RunOnce calls it when the first run is over; follow-up runs get a cancel
  // function of their own.
  CancelFunc cancel;
  // The prompt of the first run. Empty means there is no first run and the thread goes straight to
  // the queued messages, which is how the delegate tool uses it.
  std::string text;
  EventChannel parent;
  // Applies to the first run only; RunQueued passes kSend for the runs after it, whatever is
  // stored here.
  ChildLoopVariant variant = ChildLoopVariant::kSend;
  std::optional<MemberIdentity> identity;
  // Null unless the child was spawned. RunOnce hands the event loop a raw pointer to it, so this
  // struct must outlive the loop, which it does as part of the thread's closure.
  std::shared_ptr<memberNotifier> notifier;
};

// Performs one complete run on the current thread and returns when the event loop does. The caller
// must already have claimed the run, marked it running and registered the cancel function with the
// manager.
void RunOnce(const BackgroundRun& run, ChildLoopVariant variant, const Context& ctx,
             const CancelFunc& cancel, const std::string& text) {
  ChildLoopInput in;
  in.Variant = variant;
  in.Manager = run.manager;
  in.Child = run.child;
  in.ChildID = run.id;
  in.ChildCtx = ctx;
  in.Events = run.child->Run(ctx, text);
  in.Parent = run.parent;
  in.Identity = run.identity;
  // Only the spawned run itself gets the notifier. Follow-ups from RunQueued come in as kSend and
  // get null, even though run.notifier is still set.
  in.Notifier = variant == ChildLoopVariant::kSpawn ? run.notifier.get() : nullptr;
  runChildEventLoop(in);
  // The context is finished with once the loop has returned. The manager's copy of the cancel
  // function is then replaced by an empty one, so that it no longer refers to this run; if the
  // manager is gone by now, there is nothing to replace.
  cancel();
  if (auto m = run.manager.lock()) m->SetCancel(run.id, CancelFunc());
}

// Messages sent while a run was in progress start the next run, one at a time.
void RunQueued(const BackgroundRun& run) {
  // Each pass closes the run that just ended and, if messages were waiting, starts the next one.
  // The loop therefore has to be entered with a run still claimed through beginChildRun.
  for (;;) {
    std::shared_ptr<AgentManager> m = run.manager.lock();
    if (!m) return;
    // No value means nothing is left to run, and the thread ends. Otherwise the child stays
    // claimed, and this thread goes on without calling beginChildRun again.
    std::optional<std::vector<std::string>> queued = m->endChildRun(run.id);
    if (!queued) return;
    // Everything queued at this point becomes one prompt: the messages "a", "b" and "c" give
    // "a\n\nb\n\nc" and a single run, not three.
    std::string text;
    for (const auto& message : *queued) text += (text.empty() ? "" : "\n\n") + message;
    // The context is derived from base and not from the previous run's context, which RunOnce has
    // already cancelled. Each follow-up run thus gets the full policy timeout for itself.
    auto [ctx, cancel] = Context::WithTimeout(
        run.base,
        std::chrono::duration_cast<Context::Clock::duration>(DefaultSubAgentPolicy().Timeout));
    m->MarkRunning(run.id);
    m->SetCancel(run.id, cancel);
    // Drops the strong reference before the run blocks. Kept any longer, it would hold the manager
    // alive for the whole run and defeat the weak pointer in BackgroundRun.
    m.reset();
    RunOnce(run, ChildLoopVariant::kSend, ctx, cancel, text);
  }
}

// Requires a run already claimed with beginChildRun, because the RunQueued call at the end of the
// thread is what closes it. The closure owns the BackgroundRun, and m itself is not captured.
void StartBackgroundRun(const std::shared_ptr<AgentManager>& m, BackgroundRun run) {
  m->startChildThread([run = std::move(run)](std::stop_token) mutable {
    // With empty text there is no first run, and ctx and cancel are not used, so the delegate tool
    // can leave both default-constructed.
    if (!run.text.empty()) RunOnce(run, run.variant, run.ctx, run.cancel, run.text);
    RunQueued(run);
  });
}

// Prefers the parent's run context over that of the tool call, since a background child goes on
// after the call has returned. The fallback serves calls whose context carries no parent run.
Context RunBase(const Context& call_ctx, const Context& fallback) {
  std::optional<Context> run = ParentRunContextFromContext(call_ctx);
  return run ? *run : fallback;
}

// ---------------------------------------------------------------------------------------
// delegate_subagent

constexpr std::string_view kDelegateSchema = R"js({"type":"object","properties":{)js"
    R"js("task":{"type":"string","description":"A specific, bounded task description. Must include: (1) the exact goal or question, (2) relevant file paths or search patterns, (3) expected output format, (4) stop conditions. Example: 'List the source files of internal/serve that import the HTTP client library without calling its error-reply function; return file paths with line numbers.'"},)js"
    R"js("mode":{"type":"string","enum":["plan","agent","yolo","os"],"description":"Sub-agent execution mode. Defaults to the parent agent's mode; if unavailable, falls back to 'yolo'. 'agent' is balanced, 'yolo' is unrestricted, and 'plan' is read-only analysis."},)js"
    R"js("work_dir":{"type":"string","description":"Working directory for the sub-agent (defaults to the parent workspace). Set explicitly if the task targets a different directory."},)js"
    R"js("worktree":{"type":"string","description":"Run the delegated sub-agent in its own isolated git worktree. Pass \"true\" to create one, or a worktree name. Defaults to inheriting the parent workspace."},)js"
    R"js("tools":{"type":"array","items":{"type":"string"},"description":"Restrict sub-agent to specific tools (empty = all tools except nested sub-agent/delegate). Use to narrow scope, e.g. ['read', 'grep', 'find'] for investigation-only tasks."},)js"
    R"js("max_iterations":{"type":"integer","default":50,"description":"Maximum tool-call iterations. Lower for simple tasks (10-20), higher for complex exploration (50-100)."},)js"
    R"js("system_prompt_extra":{"type":"string","description":"Additional context or constraints for the sub-agent. Use to pass domain knowledge, coding conventions, or specific instructions not in the task description."}},)js"
    R"js("required":["task"]})js";

// Runs the child on the calling thread, so the tool result already holds the child's answer. It
// allows one such child at a time per tool object, tracked by busy_.
class DelegateSubAgentTool : public SubAgentTool {
 public:
  using SubAgentTool::SubAgentTool;
  std::string Name() const override { return "delegate_subagent"; }
  std::string Description() const override {
    return "Delegate one bounded independent subtask to a blocking sub-agent. Waits until "
           "completion and returns a summarized result.";
  }
  std::string PromptSnippet() const override {
    return "Delegate one bounded independent subtask to a blocking sub-agent";
  }
  std::vector<std::string> PromptGuidelines() const override {
    return {
        "Use delegate_subagent when the subtask requires multi-step exploration (grep many "
        "files, trace code paths, run multiple commands) but you only need the final answer — "
        "the intermediate steps would bloat your context",
        "Do NOT delegate single-tool tasks (read one file, run one command) — direct execution "
        "is cheaper",
        "Do NOT delegate tasks smaller than ~3 tool calls, tasks needing user clarification "
        "mid-way, or highly stateful work depending on conversation history",
        "Write a specific task: state the exact goal, list relevant file paths/names, specify "
        "expected output format, and include stop conditions",
        "Only one delegated sub-agent can run at a time; review its result before acting — "
        "treat the output as evidence, not ground truth"};
  }
  std::string Parameters() const override { return std::string(kDelegateSchema); }

  // A child that fails or is cancelled still yields a normal tool result with the outcome in its
  // JSON. Errors are returned only when no child was started: no manager, another delegation in
  // progress, an empty task or a failed Create.
  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override {
    std::shared_ptr<AgentManager> m = manager();
    if (!m) return Fail("agent manager is not initialized");
    // Test and set happen in one atomic step, so of two simultaneous calls exactly one proceeds.
    // The other fails at once instead of waiting.
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true)) {
      return Fail("a delegated sub-agent is already running");
    }
    // Clears the flag on every way out, early failures included. It is constructed only after the
    // exchange has succeeded; placed earlier, a rejected call would clear the flag held by the
    // delegation still running.
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag.store(false); }
    } release{busy_};
    const auto start = std::chrono::steady_clock::now();

    // Trimmed before the test, so a task of nothing but spaces is refused too.
    std::string task = tools::TrimSpace(tools::StringArg(args, "task").value_or(""));
    if (task.empty()) return Fail("task is required");

    AgentOptions opts;
    // The requested mode wins over the parent's. If neither is set, the mode goes to Create empty.
    opts.Mode = tools::StringArg(args, "mode").value_or("");
    if (opts.Mode.empty()) opts.Mode = ParentModeFromContext(ctx).value_or("");
    std::string work_dir = tools::StringArg(args, "work_dir").value_or("");
    // A blank directory counts as not given and falls back to the parent's, or to an empty string
    // if the context has none.
    opts.WorkDir = !IsBlank(work_dir) ? work_dir : WorkDirFromContext(ctx).value_or("");
    opts.Worktree = parseWorktreeRequest(FindArg(args, "worktree"));
    opts.MaxIterations = PositiveIntArg(args, "max_iterations").value_or(50);
    opts.SystemPromptExtra = tools::StringArg(args, "system_prompt_extra").value_or("");
    opts.Tools = StringListArg(args, "tools");
    opts.ExcludeTools = {"question"};  // a delegated child never asks the user
    opts.ParentID = CallerID(ctx);
    EventChannel parent = EventChanFromContext(ctx);

    // The call's own context is passed for both arguments, because this tool waits for its child
    // within the call. The spawn and send tools pass Context::Background() as the second one,
    // since their children outlive the call.
    auto [child_ctx, cancel] = childRunContext(ctx, ctx);
    auto created = m->Create(opts);
    if (!created) {
      // No run will exist to release the context, so it has to be cancelled here.
      cancel();
      return Fail(Wrap(created.error(), "create delegated sub-agent"));
    }
    std::shared_ptr<sdk::Agent> child = *created;
    const AgentID id = child->ID();
    // Claims the run before it starts: a message arriving through subagent_send from now on is
    // queued instead of starting a second run beside this one. The empty text says there is no
    // message to queue.
    m->beginChildRun(id, "");
    m->MarkRunning(id);
    m->SetCancel(id, cancel);

    // Neither Identity nor Notifier is set, as a delegated child is not a team member and its
    // result goes back directly.
    ChildLoopInput in;
    in.Variant = ChildLoopVariant::kDelegate;
    in.Manager = m;
    in.Child = child;
    in.ChildID = id;
    in.ChildCtx = child_ctx;
    in.Events = child->Run(child_ctx, buildSubAgentTask(task));
    in.Parent = parent;
    // Blocks until the child's run is over; the steps below depend on that.
    ChildLoopResult out = runChildEventLoop(in);

    // The manager's copy of the cancel function goes first, then the context itself is cancelled.
    // The run claimed above is still open at this point; the background thread started next closes
    // it through RunQueued, and without that thread queued messages would stay unread.
    m->SetCancel(id, CancelFunc());
    m->DetachChild(id);
    cancel();
    // A message sent to the child meanwhile runs now, in the background.
    StartBackgroundRun(m, BackgroundRun{.manager = m,
                                     .child = child,
                                     .id = id,
                                     .base = RunBase(ctx, Context::Background()),
                                     .ctx = {},
                                     .cancel = {},
                                     .text = "",
                                     .parent = parent,
                                     .variant = ChildLoopVariant::kSend,
                                     .identity = std::nullopt,
                                     .notifier = nullptr});

    std::string response = lastAssistantResponse(*child);
    ordered_json result = ordered_json::object();
    result["handle"] = id;
    // Cancellation takes precedence: a run that was cancelled and also carries an error reports
    // "canceled", and the error text is still added below.
    result["status"] = out.Canceled ? "canceled" : (out.RunError ? "error" : "done");
    result["result"] = response;
    // Counted from just after the busy check, so it covers creating the child as well as running
    // it.
    result["duration"] = compactDuration(std::chrono::steady_clock::now() - start);
    result["tool_calls"] = out.ToolCalls;
    ordered_json breakdown = ordered_json::object();
    for (const auto& [name, count] : out.ToolBreakdown) breakdown[name] = count;
    result["tool_breakdown"] = breakdown;
    // On an error the last response appears twice, as result and as partial_result, and the second
    // key is left out when there is no response.
    if (out.RunError) {
      result["error"] = out.RunError->message();
      if (!response.empty()) result["partial_result"] = response;
    }
    return TextResult(encodeSubAgentResult(result));
  }

 private:
  // True while an Execute call on this object is in progress. It does not cover the background
  // thread, which may still be handling queued messages after the call has returned.
  std::atomic<bool> busy_{false};
};

// ---------------------------------------------------------------------------------------
// subagent_spawn

constexpr std::string_view kSpawnSchema = R"js({"type":"object","properties":{)js"
    R"js("task":{"type":"string","description":"Focused task for the sub-agent, including scope, relevant paths/context, expected artifact, and stop conditions"},)js"
    R"js("member":{"type":"string","description":"Member definition id from the bound expert team roster (see system prompt roster). Resolves the member persona and capability overrides."},)js"
    R"js("mode":{"type":"string","enum":["plan","agent","yolo","os"],"description":"Sub-agent execution mode. Defaults to the parent agent's mode; if unavailable, falls back to 'yolo'."},)js"
    R"js("work_dir":{"type":"string","description":"Working directory for the sub-agent (defaults to the parent workspace)"},)js"
    R"js("worktree":{"type":"string","description":"Run this sub-agent in its own isolated git worktree. Pass \"true\" to create one, or a worktree name. Defaults to inheriting the parent workspace."},)js"
    R"js("tools":{"type":"array","items":{"type":"string"},"description":"Allowed tools (empty = all)"},)js"
    R"js("max_iterations":{"type":"integer","default":50,"description":"Maximum iterations"},)js"
    R"js("system_prompt_extra":{"type":"string","description":"Extra context for the sub-agent"}},)js"
    R"js("required":["task"]})js";

// Returns a handle as soon as the child's thread is started. A member id adds limits and defaults
// from the team's definition, which are merged with the call's arguments before the child is
// created.
class SubAgentSpawnTool : public SubAgentTool {
 public:
  using SubAgentTool::SubAgentTool;
  std::string Name() const override { return "subagent_spawn"; }
  std::string Description() const override {
    return "Create and start a bounded sub-agent task. Returns a handle for status/result "
           "polling.";
  }
  std::string PromptSnippet() const override {
    return "Create a bounded sub-agent task for independent work";
  }
  std::vector<std::string> PromptGuidelines() const override {
    return {
        "Use subagent_spawn only for independent subtasks with clear scope, expected output, "
        "and stop conditions",
        "Spawn multiple sub-agents in parallel for independent investigation or review work, "
        "then reconcile their results in the main agent",
        "Use subagent_status to poll results and verify important claims before acting on them",
        "Use subagent_destroy to clean up finished sub-agents",
        "When an expert team roster is present in the system prompt, dispatch members by their "
        "id via the member parameter instead of restating personas in the task"};
  }
  std::string Parameters() const override { return std::string(kSpawnSchema); }

  // Settings are resolved before Create, so a rejected argument leaves no child behind. The
  // manager may be null until the check further down, which is why earlier uses of m test it
  // first.
  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override {
    std::string task = tools::StringArg(args, "task").value_or("");
    if (task.empty()) return Fail("task is required");
    std::shared_ptr<AgentManager> m = manager();

    std::string member_id = tools::TrimSpace(tools::StringArg(args, "member").value_or(""));
    // Stays empty when no member was named, and each later step that applies a team setting tests
    // it. An unknown id fails with the list of known ones, so the model can correct itself.
    std::optional<MemberDef> def;
    if (!member_id.empty()) {
      std::shared_ptr<MemberDefRegistry> members = m ? m->Members() : nullptr;
      if (!members) return Fail("no expert team is bound to this session");
      def = members->Get(member_id);
      if (!def) {
        return Fail(Errorf("unknown member %q; known members: %v", member_id, members->IDs()));
      }
    }

    AgentOptions opts;
    const std::string parent_mode = ParentModeFromContext(ctx).value_or("");
    const std::string requested_mode = tools::StringArg(args, "mode").value_or("");
    // For a member, resolveMemberMode weighs the three modes and may refuse, in which case
    // QUARN_TRY returns its error from here. Without a member the requested mode simply replaces
    // the parent's.
    if (def) {
      opts.Mode = QUARN_TRY(resolveMemberMode(parent_mode, requested_mode, *def));
    } else {
      opts.Mode = !requested_mode.empty() ? requested_mode : parent_mode;
    }

    std::string work_dir = tools::StringArg(args, "work_dir").value_or("");
    if (IsBlank(work_dir)) work_dir = WorkDirFromContext(ctx).value_or("");
    if (def && !def->WorkDir.empty()) {
      if (!work_dir.empty() && work_dir != def->WorkDir) {
        return Fail(Errorf("member %q work_dir is fixed to %q", member_id, def->WorkDir));
      }
      work_dir = def->WorkDir;
      opts.WorkDirTrusted = true;  // from the team's configuration, not the model
    }
    opts.WorkDir = work_dir;

    opts.Worktree = parseWorktreeRequest(FindArg(args, "worktree"));
    // A definition that asks for a worktree gets a default one unless the call named its own,
    // which is kept. A definition with both a fixed directory and a worktree contradicts itself
    // and is refused whatever the call asked for.
    if (def && def->Worktree) {
      if (!def->WorkDir.empty()) {
        return Fail(Errorf("member %q declares both work_dir and worktree", member_id));
      }
      if (!opts.Worktree) opts.Worktree = WorktreeSpec{};
    }

    // The member's limit is both ceiling and default. With a limit of 30, a request for 20 gives
    // 20, while a request for 80 or no request gives 30. Without such a limit the request is used
    // as it is, or 50 if there is none.
    std::optional<int64_t> requested_iters = PositiveIntArg(args, "max_iterations");
    if (def && def->MaxIterations >= 1) {
      opts.MaxIterations = requested_iters && *requested_iters <= def->MaxIterations
                               ? *requested_iters
                               : def->MaxIterations;
    } else {
      opts.MaxIterations = requested_iters.value_or(50);
    }

    std::string extra = tools::StringArg(args, "system_prompt_extra").value_or("");
    // The member's prompt comes first and the call's extra text follows after a blank line, so the
    // call can add to the persona but not replace it.
    if (def && !def->Prompt.empty()) extra = extra.empty() ? def->Prompt : def->Prompt + "\n\n" + extra;
    opts.SystemPromptExtra = extra;

    opts.Tools = StringListArg(args, "tools");
    if (def && !def->Tools.empty()) opts.Tools = restrictMemberTools(opts.Tools, def->Tools);

    // The same identity goes two ways: into the options for Create, and into the background run
    // for its event loop. The expert id is filled in even when no member was named.
    MemberIdentity identity;
    identity.MemberID = member_id;
    identity.ExpertID = m ? m->ExpertID() : "";
    if (def) {
      identity.MemberDisplayName = def->DisplayName;
      identity.MemberEmoji = def->Emoji;
      identity.MemberRole = def->Role;
    }
    opts.MemberID = identity.MemberID;
    opts.ExpertID = identity.ExpertID;
    opts.MemberDisplayName = identity.MemberDisplayName;
    opts.MemberEmoji = identity.MemberEmoji;
    opts.MemberRole = identity.MemberRole;
    opts.ParentID = CallerID(ctx);
    EventChannel parent = EventChanFromContext(ctx);

    if (!m) return Fail(Wrap(Error("agent manager is not initialized"), "create sub-agent"));
    // Kept apart from child_ctx because child_ctx is cancelled when the first run ends; follow-up
    // runs need a parent context that is still alive.
    Context base = RunBase(ctx, Context::Background());
    auto [child_ctx, cancel] = childRunContext(ctx, Context::Background());
    auto created = m->Create(opts);
    if (!created) {
      cancel();
      return Fail(Wrap(created.error(), "create sub-agent"));
    }
    std::shared_ptr<sdk::Agent> child = *created;
    const AgentID id = child->ID();
    // All three steps must precede the thread. Were the cancel function set after it, a quick run
    // could already have cleared its entry, and the stale function would be put back.
    m->beginChildRun(id, "");
    m->MarkRunning(id);
    m->SetCancel(id, cancel);
    // The notifier is built on the same mailbox that subagent_wait watches.
    StartBackgroundRun(m, BackgroundRun{
        .manager = m,
        .child = child,
        .id = id,
        .base = base,
        .ctx = child_ctx,
        .cancel = cancel,
        .text = buildSubAgentTask(task),
        .parent = parent,
        .variant = ChildLoopVariant::kSpawn,
        .identity = identity,
        .notifier = std::make_shared<memberNotifier>(m->Mailbox(), member_id,
                                                     identity.MemberDisplayName)});

    // The status is fixed text and not a lookup: the thread has been started, and how it ends is
    // learned later through subagent_status.
    ordered_json result = ordered_json::object();
    result["handle"] = id;
    result["status"] = "running";
    result["timeout"] = compactDuration(DefaultSubAgentPolicy().Timeout);
    return TextResult(encodeSubAgentResult(result));
  }
};

// ---------------------------------------------------------------------------------------
// Handle tools

std::string HandleSchema(std::string_view props, std::string_view required) {
  // Both parts are pasted in as raw JSON. props must be comma-separated members without outer
  // braces, and required a list of names already in quotes: "handle" in quotes ends the schema
  // with "required":["handle"]}.
  return std::string(R"js({"type":"object","properties":{)js") + std::string(props) +
         R"js(},"required":[)js" + std::string(required) + "]}";
}

// A bare member, not an object, so that a tool can append further members to it, as subagent_send
// does with a leading comma.
constexpr std::string_view kHandleProp =
    R"js("handle":{"type":"string","description":"The sub-agent handle ID"})js";

// Reads without changing anything: it combines the manager's stored record with the live agent,
// either of which may be missing.
class SubAgentStatusTool : public SubAgentTool {
 public:
  using SubAgentTool::SubAgentTool;
  std::string Name() const override { return "subagent_status"; }
  std::string Description() const override {
    return "Query the status and results of a sub-agent.";
  }
  std::string PromptSnippet() const override { return "Check sub-agent status and get results"; }
  std::string Parameters() const override { return HandleSchema(kHandleProp, R"js("handle")js"); }

  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override {
    std::string handle = tools::StringArg(args, "handle").value_or("");
    if (handle.empty()) return Fail("handle is required");
    std::shared_ptr<AgentManager> m = manager();
    // A handle that belongs to someone else gives the same message as one that does not exist, so
    // the reply does not reveal other agents.
    if (!m || !OwnsHandle(*m, ctx, handle)) return Fail(Errorf("sub-agent %q not found", handle));
    // Two separate lookups. The handle counts as unknown only if both come back empty; a record
    // alone is enough to report on a child that is no longer live.
    auto [rec, has_record] = m->Status(handle);
    auto [agent, live] = m->Get(handle);
    if (!has_record && !live) return Fail(Errorf("sub-agent %q not found", handle));

    // Zero for a child that is not live, since only the agent itself holds the messages.
    int64_t message_count = live ? static_cast<int64_t>(agent->GetMessages().size()) : 0;
    // The recorded result comes first. Until there is one, a live child's latest response stands
    // in for it, so polling can show intermediate text.
    std::string last = rec.Result;
    if (last.empty() && live) last = lastAssistantResponse(*agent);

    ordered_json result = ordered_json::object();
    result["handle"] = handle;
    // The state is empty when a live child has no record, and is then reported as "unknown".
    result["status"] = rec.State.empty() ? "unknown" : rec.State;
    result["message_count"] = message_count;
    if (!last.empty()) result["last_response"] = last;
    if (!rec.Error.empty()) result["error"] = rec.Error;
    if (has_record && !rec.UpdatedAt.IsZero()) {
      result["updated_at"] = FormatRFC3339(rec.UpdatedAt.Local());
    }
    return TextResult(encodeSubAgentResult(result));
  }
};

// Either queues the message behind the current run or starts a new background run with it; the
// reply is the same in both cases.
class SubAgentSendTool : public SubAgentTool {
 public:
  using SubAgentTool::SubAgentTool;
  std::string Name() const override { return "subagent_send"; }
  std::string Description() const override {
    return "Send a follow-up message to a running sub-agent.";
  }
  std::string PromptSnippet() const override { return "Send follow-up instructions to a sub-agent"; }
  std::string Parameters() const override {
    return HandleSchema(std::string(kHandleProp) +
                            R"js(,"message":{"type":"string","description":"The follow-up message"})js",
                        R"js("handle","message")js");
  }

  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override {
    std::string handle = tools::StringArg(args, "handle").value_or("");
    std::string message = tools::StringArg(args, "message").value_or("");
    if (handle.empty() || message.empty()) return Fail("handle and message are required");
    std::shared_ptr<AgentManager> m = manager();
    std::shared_ptr<sdk::Agent> child;
    // The child stays null with no manager, with a foreign handle and with a handle that is no
    // longer live, and one check covers all three.
    if (m && OwnsHandle(*m, ctx, handle)) child = m->Get(handle).first;
    if (!child) return Fail(Errorf("sub-agent %q not found", handle));

    // Built up front because both paths below return it. A false beginChildRun means a run is in
    // progress and the message was left for RunQueued; true means this call now owns the run and
    // has to start it.
    const std::string reply = Sprintf("{\"handle\":%q,\"status\":\"message_sent\"}", handle);
    // A child runs one run at a time: during a run the message waits for it.
    if (!m->beginChildRun(handle, message)) return TextResult(reply);

    // Fresh contexts are needed, as those of the child's earlier runs were cancelled when they
    // ended.
    Context base = RunBase(ctx, Context::Background());
    auto [child_ctx, cancel] = childRunContext(ctx, Context::Background());
    m->MarkRunning(handle);
    m->SetCancel(handle, cancel);
    // Identity and notifier stay empty, so a follow-up started here runs as a plain send even if
    // the child was spawned as a member.
    StartBackgroundRun(m, BackgroundRun{.manager = m,
                                     .child = child,
                                     .id = handle,
                                     .base = base,
                                     .ctx = child_ctx,
                                     .cancel = cancel,
                                     .text = message,
                                     .parent = EventChanFromContext(ctx),
                                     .variant = ChildLoopVariant::kSend,
                                     .identity = std::nullopt,
                                     .notifier = nullptr});
    return TextResult(reply);
  }
};

// Delivers the answer straight to the child instead of going through beginChildRun: the question
// belongs to a run in progress, and a queued message would wait for that very run to end.
class SubAgentAnswerTool : public SubAgentTool {
 public:
  using SubAgentTool::SubAgentTool;
  std::string Name() const override { return "subagent_answer"; }
  std::string Description() const override {
    return "Answer a question a running sub-agent asked you (the lead). Use the member handle "
           "and question_id from the [MEMBER_QUESTION] message; the member unblocks and "
           "continues its task.";
  }
  std::string PromptSnippet() const override {
    return "Answer a member's blocking question so it can continue";
  }
  std::vector<std::string> PromptGuidelines() const override {
    return {
        "When a [MEMBER_QUESTION] message or a subagent_wait entry with status \"question\" "
        "appears, answer it with subagent_answer instead of ignoring it",
        "Pass the exact question_id from the message; use the member handle as the target"};
  }
  std::string Parameters() const override {
    return HandleSchema(
        R"js("handle":{"type":"string","description":"The sub-agent handle ID that asked the question"},)js"
        R"js("question_id":{"type":"string","description":"The question_id from the [MEMBER_QUESTION] message"},)js"
        R"js("answer":{"type":"string","description":"The answer for the member to continue with"})js",
        R"js("handle","question_id","answer")js");
  }

  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override {
    std::string handle = tools::StringArg(args, "handle").value_or("");
    std::string question_id = tools::StringArg(args, "question_id").value_or("");
    std::string answer = tools::StringArg(args, "answer").value_or("");
    // Blank values are refused, but the strings are passed on untrimmed, so question_id has to
    // match exactly.
    if (IsBlank(handle) || IsBlank(question_id) || IsBlank(answer)) {
      return Fail("handle, question_id and answer are required");
    }
    std::shared_ptr<AgentManager> m = manager();
    if (!m) return Fail("sub-agent manager is not available");
    std::shared_ptr<sdk::Agent> child;
    if (OwnsHandle(*m, ctx, handle)) child = m->Get(handle).first;
    if (!child) return Fail(Errorf("sub-agent %q not found", handle));
    // Taking answers is an optional ability of an agent, found by a cast to the handler interface,
    // so a child without it gets an error of its own.
    auto* handler = dynamic_cast<sdk::QuestionHandler*>(child.get());
    if (!handler) return Fail(Errorf("sub-agent %q does not accept answers", handle));
    // The adapter reports whether the question was still pending, which lets a late or wrong
    // answer fail visibly. Other handlers return nothing, so for them the reply below means only
    // that the answer was handed over.
    if (auto* adapter = dynamic_cast<AgentAdapter*>(child.get())) {
      if (!adapter->DeliverQuestionAnswer(question_id, answer)) {
        return Fail(Errorf(
            "question %s is not pending on %s: it was already answered, expired, or never "
            "belonged to that member",
            question_id, handle));
      }
    } else {
      handler->HandleQuestionResponse(question_id, answer);
    }
    return TextResult(Sprintf("Answered %s's question %s.", handle, question_id));
  }
};

class SubAgentDestroyTool : public SubAgentTool {
 public:
  using SubAgentTool::SubAgentTool;
  std::string Name() const override { return "subagent_destroy"; }
  std::string Description() const override { return "Destroy a sub-agent and release resources."; }
  std::string PromptSnippet() const override { return "Destroy a finished sub-agent"; }
  std::string Parameters() const override { return HandleSchema(kHandleProp, R"js("handle")js"); }

  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override {
    std::string handle = tools::StringArg(args, "handle").value_or("");
    if (handle.empty()) return Fail("handle is required");
    std::shared_ptr<AgentManager> m = manager();
    // Worded like the failure for a handle the caller does not own, so a missing manager and a
    // foreign handle read the same.
    if (!m) return Fail(Wrap(Errorf("agent %s not found", handle), "destroy sub-agent"));
    // Another agent's handle reads as unknown.
    Status st = OwnsHandle(*m, ctx, handle) ? m->Destroy(handle)
                                            : Fail(Errorf("agent %s not found", handle));
    // Errors from Destroy and the ownership failure above both pass through here and get the same
    // prefix.
    if (!st) return Fail(Wrap(st.error(), "destroy sub-agent"));
    return TextResult(Sprintf("{\"handle\":%q,\"status\":\"destroyed\"}", handle));
  }
};

// ---------------------------------------------------------------------------------------
// subagent_wait

class SubAgentWaitTool : public SubAgentTool {
 public:
  using SubAgentTool::SubAgentTool;
  std::string Name() const override { return "subagent_wait"; }
  std::string Description() const override {
    return "Wait for expert-team member activity: blocks until a spawned member or sub-agent "
           "completion lands in the session mailbox, or the bounded timeout elapses. Returns "
           "only a pending summary (member id, status); completion content is delivered "
           "automatically at the next iteration boundary.";
  }
  std::string PromptSnippet() const override {
    return "Wait for a member completion when the critical path is blocked";
  }
  std::vector<std::string> PromptGuidelines() const override {
    return {
        "Use subagent_wait only when the critical path is blocked on a member's result; do "
        "non-overlapping local work while members run",
        "Completion content is delivered automatically after the wait returns; never call "
        "subagent_wait again immediately after a wait (no reflexive waiting)"};
  }
  std::string Parameters() const override {
    return R"js({"type":"object","properties":{"timeout_ms":{"type":"integer","description":"Maximum wait time in milliseconds (clamped to 2500-120000, default 30000)"}}})js";
  }

  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override {
    // Used when the argument is missing. The range is applied further down, and only if the call
    // really waits.
    int64_t timeout_ms = 30000;
    if (std::optional<double> n = tools::NumberArg(args, "timeout_ms")) {
      timeout_ms = static_cast<int64_t>(*n);
    }
    std::shared_ptr<AgentManager> m = manager();
    std::shared_ptr<TeamMailbox> mailbox = m ? m->Mailbox() : nullptr;
    // A session without a mailbox gets an ordinary reply with timed_out false, not an error, as
    // there is nothing to wait for.
    if (!mailbox) return TextResult(Encode("no member mailbox is bound to this session", false, {}));
    bool timed_out = false;
    // If something is already pending, the call returns at once and the timeout plays no part.
    // Waiting regardless could sit out the full time with a completion in hand.
    if (!mailbox->HasPending()) {
      // For example 1000 becomes 2500 and 300000 becomes 120000; zero and negative values also
      // become 2500.
      timeout_ms = std::clamp<int64_t>(timeout_ms, 2500, 120000);
      auto waited = mailbox->WaitForActivity(ctx, std::chrono::milliseconds(timeout_ms));
      if (!waited) return Fail(Wrap(waited.error(), "subagent_wait"));
      // The value tells whether the time ran out, not whether something arrived. A wait that fails
      // has already returned as an error.
      timed_out = *waited;
    }
    return TextResult(Encode(timed_out ? "Wait timed out." : "Wait completed.", timed_out,
                             mailbox->PendingSummary()));
  }

 private:
  // The pending key is left out when the list is empty, and so are display_name and question_id
  // when they have no value. A reader must therefore treat a missing key as none.
  static std::string Encode(const std::string& message, bool timed_out,
                            const std::vector<MemberCompletion>& pending) {
    ordered_json out = ordered_json::object();
    out["message"] = message;
    out["timed_out"] = timed_out;
    if (!pending.empty()) {
      ordered_json list = ordered_json::array();
      for (const auto& item : pending) {
        ordered_json entry = ordered_json::object();
        entry["member"] = item.MemberID;
        entry["status"] = item.Status;
        if (!item.DisplayName.empty()) entry["display_name"] = item.DisplayName;
        // Together with the member's handle, this is what subagent_answer needs to address the
        // question.
        if (!item.QuestionID.empty()) entry["question_id"] = item.QuestionID;
        list.push_back(std::move(entry));
      }
      out["pending"] = std::move(list);
    }
    return WriteJSON(out);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Member rules and registration

Result<std::string> resolveMemberMode(const std::string& parent_mode, const std::string& requested,
                                      const MemberDef& def) {
  // The parent's mode sets the outer limit, and a blank one counts as "yolo". The member's mode
  // can narrow that limit, and the requested mode must then fit under the result.
  std::string capability = tools::TrimSpace(parent_mode);
  if (capability.empty()) capability = "yolo";
  std::string member_mode = tools::TrimSpace(def.Mode);
  // A member mode that the parent does not allow is ignored without an error, and the parent's
  // limit stays. Only a requested mode that does not fit is refused.
  if (!member_mode.empty() && ModeAllowedUnder(capability, member_mode)) capability = member_mode;
  std::string want = tools::TrimSpace(requested);
  // With parent "agent", member "plan" and no request, the result is "plan", provided
  // ModeAllowedUnder accepts "plan" under "agent".
  if (want.empty()) return capability;
  if (ModeAllowedUnder(capability, want)) return want;
  return Fail(Errorf("requested mode %q exceeds member/session capability %q", want, capability));
}

std::vector<std::string> restrictMemberTools(const std::vector<std::string>& requested,
                                             const std::vector<std::string>& member_tools) {
  // An empty list on either side means that side sets no restriction, so the other list is
  // returned as it is, including its order and any duplicates.
  if (member_tools.empty()) return requested;
  if (requested.empty()) return member_tools;
  std::vector<std::string> out;
  // Keeps the order of the request while dropping repeats: a request for grep, read, grep against
  // member tools read, grep, find gives grep, read.
  std::set<std::string> seen;
  for (const auto& name : requested) {
    if (std::find(member_tools.begin(), member_tools.end(), name) == member_tools.end()) continue;
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

// Here as in the functions below, the pointer passed in is released once the tool is built, since
// the tool keeps only a weak reference.
std::shared_ptr<tools::Tool> NewDelegateSubAgentTool(std::shared_ptr<AgentManager> manager) {
  return std::make_shared<DelegateSubAgentTool>(std::move(manager));
}
std::shared_ptr<tools::Tool> NewSubAgentSpawnTool(std::shared_ptr<AgentManager> manager) {
  return std::make_shared<SubAgentSpawnTool>(std::move(manager));
}
std::shared_ptr<tools::Tool> NewSubAgentStatusTool(std::shared_ptr<AgentManager> manager) {
  return std::make_shared<SubAgentStatusTool>(std::move(manager));
}
std::shared_ptr<tools::Tool> NewSubAgentSendTool(std::shared_ptr<AgentManager> manager) {
  return std::make_shared<SubAgentSendTool>(std::move(manager));
}
std::shared_ptr<tools::Tool> NewSubAgentAnswerTool(std::shared_ptr<AgentManager> manager) {
  return std::make_shared<SubAgentAnswerTool>(std::move(manager));
}
std::shared_ptr<tools::Tool> NewSubAgentDestroyTool(std::shared_ptr<AgentManager> manager) {
  return std::make_shared<SubAgentDestroyTool>(std::move(manager));
}
std::shared_ptr<tools::Tool> NewSubAgentWaitTool(std::shared_ptr<AgentManager> manager) {
  return std::make_shared<SubAgentWaitTool>(std::move(manager));
}

// Does nothing when either pointer is null. The delegate tool is not among those added here; it is
// available through NewDelegateSubAgentTool.
void RegisterSubAgentTools(const std::shared_ptr<tools::Registry>& registry,
                           const std::shared_ptr<AgentManager>& manager) {
  if (!registry || !manager) return;
  registry->Register(NewSubAgentSpawnTool(manager));
  registry->Register(NewSubAgentStatusTool(manager));
  registry->Register(NewSubAgentSendTool(manager));
  registry->Register(NewSubAgentAnswerTool(manager));
  registry->Register(NewSubAgentDestroyTool(manager));
  registry->Register(NewSubAgentWaitTool(manager));
}

}  // namespace quarn::agent
