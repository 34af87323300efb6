/*
 * Runs a workflow from its source text to a final RunState. Runner::Run evaluates the source into
 * a tree of nodes, and a runtime object walks it: agent nodes call the host, phase and series
 * nodes run their children in order, and parallel nodes give each child a thread. The walk shares
 * one RunState behind one mutex, which is also held while progress is reported. The state is saved
 * after evaluation, after each agent result and at the end. The registry maps run ids to cancel
 * functions, so that a run can be stopped by its id.
 */
#include "internal/workflow/engine.hpp"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/util/duration.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/workflow/dsl.hpp"
#include "internal/workflow/js_eval.hpp"

namespace quarn::workflow {

// ----- Registry -----

Status ActiveRegistry::Register(std::string_view id, CancelFunc cancel) {
  const std::string_view trimmed = TrimSpace(id);
  if (trimmed.empty()) return Fail("workflow run id is required");
  if (!cancel) return Fail("workflow cancel function is required");
  std::unique_lock lock(mu_);
  // Registering an id again replaces its cancel function.
  cancels_.insert_or_assign(std::string(trimmed), std::move(cancel));
  return Ok();
}

bool ActiveRegistry::Cancel(std::string_view id) {
  const std::string_view trimmed = TrimSpace(id);
  if (trimmed.empty()) return false;
  CancelFunc cancel;
  {
    std::shared_lock lock(mu_);
    auto it = cancels_.find(trimmed);
    if (it == cancels_.end()) return false;
    // Copied so that the call happens after the lock is released; a cancel function that led to
    // Unregister would otherwise wait for a lock its own thread holds. The entry stays until
    // Unregister, and a true result means that cancellation was requested, not that the run has
    // ended.
    cancel = it->second;
  }
  cancel();
  return true;
}

void ActiveRegistry::Unregister(std::string_view id) {
  const std::string_view trimmed = TrimSpace(id);
  if (trimmed.empty()) return;
  std::unique_lock lock(mu_);
  if (auto it = cancels_.find(trimmed); it != cancels_.end()) cancels_.erase(it);
}

bool ActiveRegistry::IsActive(std::string_view id) const {
  const std::string_view trimmed = TrimSpace(id);
  if (trimmed.empty()) return false;
  std::shared_lock lock(mu_);
  return cancels_.find(trimmed) != cancels_.end();
}

// One registry for the whole process, used by runs whose Runner sets no Active.
ActiveRegistry& defaultActiveRegistry() {
  static ActiveRegistry registry;
  return registry;
}

// ----- Helpers -----

bool isCancellation(const Error& err) { return IsError(err, kCanceled); }

// Builds the id from a slug of the name and the UTC start time. Other characters become a dash
// unless one was just written, and dashes at both ends are cut: " My Flow: v2! " gives
// "my-flow-v2". Runs of the same name differ only in the time, which is why it goes down to
// nanoseconds.
std::string makeRunID(std::string_view name, const Time& started) {
  const std::string lowered = ToLowerASCII(TrimSpace(name));
  std::string slug;
  for (char c : lowered) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) {
      slug += c;
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  const size_t first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? "" : slug.substr(first);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // Reached when the name holds no ASCII letter, digit or underscore.
  if (slug.empty()) slug = "workflow";
  const Time utc = started.UTC();
  const std::time_t seconds = static_cast<std::time_t>(utc.Unix());
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return Sprintf("%s-%04d%02d%02dT%02d%02d%02d.%09d", slug, tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, utc.Nanosecond());
}

// Rounds to the nearest millisecond, halves away from zero: 1499999 ns gives 1 ms, 1500000 ns
// gives 2 ms and -1500000 ns gives -2 ms. The negative branch is needed because integer division
// truncates toward zero.
std::string taskDurationText(std::chrono::nanoseconds d) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const int64_t ns = d.count();
  const int64_t half = 500000;
  const int64_t ms = ns >= 0 ? (ns + half) / 1000000 : -((-ns + half) / 1000000);
  return FormatDuration(milliseconds(ms));
}

std::chrono::nanoseconds Runner::evalTimeout() const {
  // Zero and negative settings both mean the default of 30 seconds.
  return EvalTimeout > std::chrono::nanoseconds::zero() ? EvalTimeout : std::chrono::seconds(30);
}

namespace {

// A counting semaphore whose waits end with the waiter's context.
class taskSemaphore {
 public:
  explicit taskSemaphore(int64_t slots) : free_(slots) {}
  Status acquire(const Context& ctx) {
    auto wake = ctx.OnCancel([this] {
      // Without the lock, the signal could fall between a waiter's check of the context and its
      // wait, and that waiter would sleep on.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    while (free_ <= 0) {
      if (ctx.IsDone()) return Fail(ContextError(ctx));
      cv_.wait(lock);
    }
    // A cancelled context gets no slot even when one is free.
    if (ctx.IsDone()) return Fail(ContextError(ctx));
    --free_;
    return Ok();
  }
  void release() {
    std::lock_guard lock(mu_);
    ++free_;
    // All waiters are woken because one alone might have a cancelled context; it would leave
    // without using the slot while the others slept on.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;  // guarded by mu_
};

// The state of one run, shared by the threads of its parallel nodes. Methods ending in Locked
// expect the caller to hold mu_; the others that touch shared state lock it themselves. As
// std::mutex is not recursive, a method holding mu_ must call only the Locked ones.
class runtime final : public resultSource {
 public:
  runtime(const Runner& runner, CancelFunc cancel, int64_t concurrency)
      : runner_(runner), cancel_(std::move(cancel)), concurrency_(concurrency) {}

  RunState& stateLocked() { return state_; }
  std::mutex& mu() { return mu_; }
  // Has an effect only before the first agent runs, as semaphore() reads the value once.
  void setConcurrencyLocked(int64_t n) { concurrency_ = n; }

  // resultSource
  std::optional<AgentResult> lookupResult(const std::string& name,
                                          const std::string& key) override {
    // A keyed lookup is exact and has no fallback.
    if (!key.empty()) return resultByStorageKey(name + "[" + key + "]");
    if (auto found = resultByStorageKey(name)) return found;
    // The label is made from phase and name without the instance key, so a task that ran only
    // under keys is still found here, by its latest run.
    return latestResultForBase(name);
  }

  std::optional<AgentResult> latestResultForBase(const std::string& base) override {
    std::lock_guard lock(mu_);
    std::optional<AgentResult> choice;
    for (const auto& [key, result] : state_.Results) {
      if (TaskLabel(result.Phase, result.Name) != base && result.Key != base) continue;
      // The latest start wins, and the latest finish decides between equal starts. When both are
      // equal, the first one met stays.
      if (!choice || result.StartedAt > choice->StartedAt ||
          (result.StartedAt == choice->StartedAt && result.FinishedAt > choice->FinishedAt)) {
        choice = result;
      }
    }
    return choice;
  }

  std::string resultsText(const std::string& filter) override {
    std::vector<AgentResult> matches;
    {
      std::lock_guard lock(mu_);
      for (const auto& [key, result] : state_.Results) {
        // The filter may name a task label, a full result key or a whole phase. If nothing
        // matches, the text is empty and no error is raised.
        if (TaskLabel(result.Phase, result.Name) == filter || result.Key == filter ||
            result.Phase == filter) {
          matches.push_back(result);
        }
      }
    }
    // Ordered by start time and then key, so the text does not depend on which parallel task
    // finished first.
    std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
      if (a.StartedAt != b.StartedAt) return a.StartedAt < b.StartedAt;
      return a.Key < b.Key;
    });
    std::string out;
    for (size_t i = 0; i < matches.size(); ++i) {
      if (i > 0) out += "\n\n";
      out += matches[i].Key + ":\n" + matches[i].Result;
    }
    return out;
  }

  void appendLog(const std::string& message) override {
    std::lock_guard lock(mu_);
    const Time now = runner_.now();
    state_.Logs.push_back(WorkflowLog{now, message});
    state_.UpdatedAt = now;
    emitProgressLocked(ProgressEvent{.Status = "running", .Message = message});
  }

  // Tree walk.
  Status executeJSNodes(const Context& ctx, const std::vector<std::shared_ptr<const jsNode>>& nodes,
                        const std::string& phase, int64_t phase_index);

  void markError(const Error& err) {
    finish(isCancellation(err) ? "canceled" : "error", err.message());
  }

  // Changes only the state in memory; Run has to save afterwards for the outcome to reach the
  // store.
  void finish(const std::string& status, const std::string& error_text) {
    std::lock_guard lock(mu_);
    const Time now = runner_.now();
    state_.Status = status;
    state_.Error = error_text;
    state_.UpdatedAt = now;
    state_.FinishedAt = now;
    std::string message = "workflow " + status;
    if (!error_text.empty()) message += ": " + error_text;
    emitProgressLocked(ProgressEvent{.Status = status, .Message = message});
  }

  RunState snapshot() {
    std::lock_guard lock(mu_);
    return state_;  // a deep copy: phases, logs and results are values
  }

  Status save(const Context& ctx) {
    if (!runner_.Store) return Ok();
    // The store works on a copy, so mu_ is free during the write and other tasks can go on
    // recording.
    RunState copy = snapshot();
    return runner_.Store->Save(ctx, copy);
  }

  ActiveRegistry& registry() const {
    return runner_.Active ? *runner_.Active : defaultActiveRegistry();
  }

  Status registerActive() {
    std::string id;
    {
      std::lock_guard lock(mu_);
      if (!activeID_.empty() && activeID_ == state_.ID) return Ok();
      activeID_ = state_.ID;
      id = activeID_;
    }
    // Called after mu_ is released, so the run's lock and the registry's are not held together.
    return registry().Register(id, cancel_);
  }

  void unregisterActive() {
    std::string id;
    {
      std::lock_guard lock(mu_);
      id = std::move(activeID_);
      activeID_.clear();
    }
    // The id is blank for a run that ended before registration, and Unregister ignores blank ids.
    registry().Unregister(id);
  }

 private:
  Status runAgent(const Context& ctx, int64_t phase_index, const AgentTask& task);
  Status runParallel(const Context& ctx, const jsNode& node, const std::string& phase,
                     int64_t phase_index);

  // Created on first use because the workflow's own concurrency is known only after evaluation,
  // when the runtime already exists.
  taskSemaphore& semaphore() {
    std::lock_guard lock(mu_);
    if (!sem_) sem_ = std::make_unique<taskSemaphore>(concurrency_);
    return *sem_;
  }

  int64_t startPhase(const std::string& name) {
    std::lock_guard lock(mu_);
    const Time now = runner_.now();
    state_.Phases.push_back(PhaseState{.Name = name, .Status = "running", .StartedAt = now});
    state_.UpdatedAt = now;
    emitProgressLocked(ProgressEvent{
        .Phase = name, .Status = "running", .Message = Sprintf("phase %q started", name)});
    // An index is handed out because parallel phases may grow the vector and move its elements,
    // which would break a reference.
    return static_cast<int64_t>(state_.Phases.size()) - 1;
  }

  void finishPhase(int64_t index, const std::string& status, const std::string& error_text) {
    std::lock_guard lock(mu_);
    const Time now = runner_.now();
    if (index >= 0 && static_cast<size_t>(index) < state_.Phases.size()) {
      PhaseState& phase = state_.Phases[static_cast<size_t>(index)];
      phase.Status = status;
      phase.FinishedAt = now;
      phase.Error = error_text;
      emitProgressLocked(ProgressEvent{.Phase = phase.Name,
                                       .Status = status,
                                       .Message = Sprintf("phase %q %s", phase.Name, status)});
    }
    state_.UpdatedAt = now;
  }

  void recordTaskStart(int64_t phase_index, const std::string& key) {
    std::lock_guard lock(mu_);
    // Tasks outside any phase come with index -1 and are listed under no phase.
    if (phase_index >= 0 && static_cast<size_t>(phase_index) < state_.Phases.size()) {
      state_.Phases[static_cast<size_t>(phase_index)].Tasks.push_back(key);
    }
    state_.UpdatedAt = runner_.now();
  }

  void recordResult(const AgentResult& result, const AgentTask& task) {
    std::lock_guard lock(mu_);
    // A task that runs again under the same key replaces its earlier result.
    state_.Results.insert_or_assign(result.Key, result);
    state_.UpdatedAt = runner_.now();
    emitProgressLocked(ProgressEvent{.Phase = task.Phase,
                                     .Task = task.Name,
                                     .Status = result.Status,
                                     .Message = Sprintf("task %s %s", result.Key, result.Status)});
  }

  void emitProgress(ProgressEvent ev) {
    std::lock_guard lock(mu_);
    emitProgressLocked(std::move(ev));
  }

  // Callbacks run while mu_ is held, so within one run they do not overlap and they follow the
  // order of the state changes. A slow callback therefore holds up every task that needs the
  // state. Empty run id, name and time are filled in here.
  void emitProgressLocked(ProgressEvent ev) {
    if (!runner_.Progress) return;
    if (ev.RunID.empty()) ev.RunID = state_.ID;
    if (ev.Name.empty()) ev.Name = state_.Name;
    if (ev.Time.IsZero()) ev.Time = runner_.now();
    runner_.Progress(ev);
  }

  std::optional<AgentResult> resultByStorageKey(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = state_.Results.find(key);
    if (it == state_.Results.end()) return std::nullopt;
    return it->second;
  }

  // Held by reference: the Runner must outlive this object, which holds because Run keeps it on
  // its own stack.
  const Runner& runner_;
  CancelFunc cancel_;
  std::mutex mu_;
  RunState state_;                      // guarded by mu_
  std::string activeID_;                // guarded by mu_
  int64_t concurrency_;                 // guarded by mu_
  std::unique_ptr<taskSemaphore> sem_;  // created under mu_
};

// Runs the nodes in order and stops at the first failure. Null nodes are skipped. Children of
// series and parallel nodes keep the surrounding phase, while a phase node replaces it for its own
// children instead of joining the two names.
Status runtime::executeJSNodes(const Context& ctx,
                               const std::vector<std::shared_ptr<const jsNode>>& nodes,
                               const std::string& phase, int64_t phase_index) {
  for (const auto& node : nodes) {
    if (!node) continue;
    if (node->kind == "agent") {
      AgentTask task;
      task.Name = node->name;
      task.Phase = phase;
      for (const auto& [option, raw] : node->opts) {
        // Resolved just before the agent runs, so an option can use the results of nodes that came
        // earlier.
        Value resolved = QUARN_TRY(resolveJSValue(*this, ctx, raw));
        QUARN_TRY(applyJSAgentOption(task, option, resolved));
      }
      if (task.Prompt.empty()) return Fail(Sprintf("agent %q requires prompt", task.Name));
      QUARN_TRY(runAgent(ctx, phase_index, task));
    } else if (node->kind == "phase") {
      const int64_t index = startPhase(node->name);
      Status done = executeJSNodes(ctx, node->children, node->name, index);
      if (!done) {
        // The phase is closed before the error moves up, so it does not stay "running" in the
        // saved state.
        finishPhase(index, isCancellation(done.error()) ? "canceled" : "error",
                    done.error().message());
        return done;
      }
      finishPhase(index, "done", "");
    } else if (node->kind == "series") {
      QUARN_TRY(executeJSNodes(ctx, node->children, phase, phase_index));
    } else if (node->kind == "parallel") {
      QUARN_TRY(runParallel(ctx, *node, phase, phase_index));
    }
  }
  return Ok();
}

// Starts one thread for each child; the semaphore limits agents, not threads. With 20 agent
// children and 5 slots, 20 threads exist and at most 5 agents run. The first failure cancels the
// siblings, and the method returns only after all of them have ended.
Status runtime::runParallel(const Context& ctx, const jsNode& node, const std::string& phase,
                            int64_t phase_index) {
  auto [branch, cancel_branch] = Context::WithCancel(ctx);
  std::mutex failures_mu;
  std::vector<Error> failures;  // guarded by failures_mu, in queue order
  {
    // The inner scope joins the threads before failures is read without its lock, and while
    // everything they capture by reference is still alive.
    std::vector<std::jthread> children;
    children.reserve(node.children.size());
    for (const auto& child : node.children) {
      if (!child) continue;
      children.emplace_back([&, child, branch_ctx = branch, cancel = cancel_branch] {
        Status done = executeJSNodes(branch_ctx, {child}, phase, phase_index);
        if (done) return;
        {
          std::lock_guard lock(failures_mu);
          // Recorded before cancel(), so the cause stands ahead of the cancellations it sets off
          // in the siblings.
          failures.push_back(done.error());
        }
        cancel();
      });
    }
  }  // joins every child
  cancel_branch();
  if (failures.empty()) return Ok();
  if (failures.size() >= 2) {
    std::vector<Error> kept;
    for (const auto& err : failures) {
      // Cancellations are dropped when a real error is present: one error and two cancellations
      // return just that error. If all are cancellations, they are kept and joined.
      if (!isCancellation(err)) kept.push_back(err);
    }
    if (!kept.empty()) failures = std::move(kept);
  }
  if (failures.size() == 1) return Fail(failures.front());
  return Fail(Error::Join(std::move(failures)));
}

// Takes a slot, runs the task through the host, and records and saves the result before any error
// is returned, so failed tasks also appear in the state. Only agents hold slots; phase, series and
// parallel nodes hold none while their children run, so nesting cannot use them up.
Status runtime::runAgent(const Context& ctx, int64_t phase_index, const AgentTask& task) {
  if (auto valid = validateInstanceKey(task.InstanceKey); !valid) {
    return Fail(Errorf("agent %q :key: %w", task.Name, valid.error()));
  }
  taskSemaphore& sem = semaphore();
  QUARN_TRY(sem.acquire(ctx));
  // Gives the slot back on every way out, including the early returns inside QUARN_TRY.
  struct slotGuard {
    taskSemaphore& sem;
    ~slotGuard() { sem.release(); }
  } slot{sem};

  const std::string key = StorageKey(task.Phase, task.Name, task.InstanceKey);
  // Taken after the slot is acquired, so the duration leaves out the time spent queueing.
  const Time started = runner_.now();
  recordTaskStart(phase_index, key);
  emitProgress(ProgressEvent{.Phase = task.Phase,
                             .Task = task.Name,
                             .Status = "running",
                             .Message = Sprintf("task %s started", key)});

  Host::Outcome outcome = runner_.Host->RunAgent(ctx, task);
  const Time finished = runner_.now();
  AgentResult& result = outcome.result;
  // A key and times set by the host are kept, whereas name, phase and instance key are always
  // overwritten from the task.
  if (result.Key.empty()) result.Key = key;
  result.Name = task.Name;
  result.Phase = task.Phase;
  result.InstanceKey = task.InstanceKey;
  if (result.StartedAt.IsZero()) result.StartedAt = started;
  if (result.FinishedAt.IsZero()) result.FinishedAt = finished;
  result.Duration = taskDurationText(result.FinishedAt - result.StartedAt);
  if (outcome.error) {
    // An error decides the status, whatever the host put there.
    result.Status = isCancellation(*outcome.error) ? "canceled" : "error";
    result.Error = outcome.error->message();
  } else if (result.Status.empty()) {
    result.Status = "done";
  }
  recordResult(result, task);
  QUARN_TRY(save(ctx));
  if (outcome.error) return Fail(*outcome.error);
  // A host may end a cancelled task without an error; the run must still stop as cancelled
  // rather than go on and finish "done".
  if (ctx.IsDone()) return Fail(ContextError(ctx));
  return Ok();
}

}  // namespace

Runner::Outcome Runner::Run(const Context& ctx, std::string_view source) const {
  if (!Host) return {std::nullopt, Error("workflow host is required")};
  auto [run_ctx, cancel] = Context::WithCancel(ctx);
  const Time started = now();
  int64_t concurrency = Concurrency > 0 ? Concurrency : 5;
  // The limit caps the Runner's setting and later the workflow's own: with MaxConcurrency 4, a
  // setting of 8 gives 4, a workflow asking for 10 gets 4, and one asking for 2 gets 2.
  if (MaxConcurrency > 0) concurrency = std::min(concurrency, MaxConcurrency);
  runtime rt(*this, cancel, concurrency);
  {
    std::lock_guard lock(rt.mu());
    rt.stateLocked().Status = "running";
    rt.stateLocked().StartedAt = started;
    rt.stateLocked().UpdatedAt = started;
  }

  std::optional<Error> err;
  auto evaluated = evalJSWorkflowWithin(run_ctx, source, evalTimeout());
  if (evaluated) {
    {
      std::lock_guard lock(rt.mu());
      rt.stateLocked().Name = evaluated->name;
      rt.stateLocked().ID = makeRunID(evaluated->name, started);
      if (evaluated->concurrency > 0) {
        int64_t n = evaluated->concurrency;
        if (MaxConcurrency > 0) n = std::min(n, MaxConcurrency);
        rt.setConcurrencyLocked(n);
      }
    }
    if (auto saved = rt.save(run_ctx); !saved) err = saved.error();
  } else {
    err = evaluated.error();
  }
  if (!err) {
    if (auto registered = rt.registerActive(); !registered) err = registered.error();
  }
  if (!err) {
    // The empty phase name and index -1 mark the top level, outside any phase.
    if (auto done = rt.executeJSNodes(run_ctx, evaluated->children, "", -1); !done) {
      err = done.error();
    }
  }
  if (err) {
    rt.markError(*err);
  } else {
    rt.finish("done", "");
  }
  // The last save must happen also for a cancelled run, so it gets a context of its own.
  (void)rt.save(Context::Background());
  RunState final_state = rt.snapshot();
  // Done after the last save, so the id counts as active until that save has been attempted.
  rt.unregisterActive();
  cancel();
  // A failed run returns both its state and the error; only a missing host gives no state.
  return {std::move(final_state), std::move(err)};
}

}  // namespace quarn::workflow
