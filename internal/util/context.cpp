/*
 * Implements cancellation contexts as a tree of shared states that end once, by a cancel call, a
 * deadline or the end of their parent. Make builds each state, hooks it to its parent through an
 * OnCancel callback and hands its deadline to a single timer thread. All three causes meet in
 * ContextState::Finish, which records the error, wakes waiters and runs the callbacks, and so
 * passes the end on to children. A Context without a state is the background one, which never
 * ends. Callbacks run with no state's mutex held, because they lock states themselves.
 */
#include "internal/util/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace quarn {
namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                    // guarded by mu
  std::optional<Error> err;                             // guarded by mu
  std::optional<Error> cause;                           // guarded by mu
  std::optional<Context::Clock::time_point> deadline;   // immutable after creation
  // Starts at 1 because 0 means "no registration" in CancelRegistration and "none running" in
  // running_id.
  uint64_t next_id = 1;                                 // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t running_id = 0;                              // guarded by mu
  std::thread::id running_thread;                       // guarded by mu
  std::condition_variable callback_done;
  CancelRegistration parent_link;  // set once at creation, released when this ends

  void Finish(const Error& e, std::optional<Error> c);
};

namespace {

// One thread for all deadlines, started on first use and joined at exit. Holds weak
// references, so an abandoned context does not stay alive until its deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Context::Clock::time_point at, std::weak_ptr<ContextState> state) {
    bool earliest = false;
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
      queue_.push(Entry{at, std::move(state)});
      // True when the new entry is due first or ties. With 5 s at the top, adding 2 s wakes the
      // thread, adding 9 s does not.
      earliest = !(queue_.top().at < at);
    }
    // A later deadline than the one the thread waits for needs no wake-up: it looks again
    // when that one is due.
    if (earliest) cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) return;
      // Requested under mu_: Run checks for a stop while holding it and gives it up only by
      // waiting, so the notify below cannot fall between check and wait.
      thread_.request_stop();
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  struct Entry {
    Context::Clock::time_point at;
    std::weak_ptr<ContextState> state;
    // Used through std::greater, this turns the priority queue round so that the earliest deadline
    // is on top.
    bool operator>(const Entry& other) const { return at > other.at; }
  };

  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // A copy, since the wait releases mu_ and an Add meanwhile may move the queue's entries.
      // Every wake-up goes back to the loop's start, so a spurious or early one does no harm.
      auto at = queue_.top().at;
      if (Context::Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      // Finish runs callbacks on this thread, and one that creates a context with a deadline calls
      // Add, which needs mu_. A slow callback holds up the deadlines behind it.
      lock.unlock();
      state->Finish(Error(kDeadlineExceeded), std::nullopt);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::jthread thread_;
};

}  // namespace

// The first call wins; later ones return without touching err or cause. Without an explicit cause,
// the cause is the error itself. Callbacks run on the calling thread in order of registration, as
// the map is sorted by id.
void ContextState::Finish(const Error& e, std::optional<Error> c) {
  std::map<uint64_t, std::function<void()>> to_run;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = e;
    cause = c ? std::move(c) : std::optional<Error>(e);
    to_run.swap(callbacks);
  }
  cv.notify_all();
  for (auto& [id, fn] : to_run) {
    {
      std::lock_guard lock(mu);
      running_id = id;
      running_thread = std::this_thread::get_id();
    }
    // Called without mu: the callback Make registers locks this same mutex to read err and cause.
    fn();
    {
      std::lock_guard lock(mu);
      running_id = 0;
    }
    callback_done.notify_all();
  }
  // Detach from the parent so a long-lived parent does not collect dead children.
  parent_link.Release();
}

}  // namespace detail

using detail::ContextState;

void CancelFunc::operator()() const {
  if (state_) state_->Finish(Error(kCanceled), std::nullopt);
}

// Err() still reports kCanceled; only Cause() returns the error given here.
void CancelFunc::Cancel(Error cause) const {
  if (state_) state_->Finish(Error(kCanceled), std::move(cause));
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

// True means the callback was removed before Finish took it, so it will not run. The thread check
// lets a callback release its own registration without waiting for itself, which happens whenever
// a parent's end finishes a child and that child releases parent_link.
bool CancelRegistration::Release() {
  if (!state_ || id_ == 0) {
    state_.reset();
    return false;
  }
  // The local pointer keeps the state alive until the lock below is gone, as it is destroyed after
  // it.
  auto state = std::move(state_);
  uint64_t id = std::exchange(id_, 0);
  std::unique_lock lock(state->mu);
  if (state->callbacks.erase(id) > 0) return true;
  // Already taken for running: wait unless it is running on this very thread.
  if (state->running_thread != std::this_thread::get_id()) {
    state->callback_done.wait(lock, [&] { return state->running_id != id; });
  }
  return false;
}

std::pair<Context, CancelFunc> Context::Make(const Context& parent,
                                             std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<ContextState>();
  if (auto parent_deadline = parent.Deadline()) {
    // The earlier deadline holds: with a parent due in 5 s, a child asking for 10 s gets 5 and one
    // asking for 2 s keeps 2.
    if (!deadline || *parent_deadline < *deadline) deadline = parent_deadline;
  }
  state->deadline = deadline;
  if (parent.state_) {
    // Weak on both sides: the parent's state stores this callback, so a strong pointer would keep
    // an abandoned child alive or make the parent own itself.
    std::weak_ptr<ContextState> weak = state;
    std::weak_ptr<ContextState> weak_parent = parent.state_;
    // If the parent has already ended, OnCancel runs this at once and the child is done before
    // Make returns.
    auto link = parent.OnCancel([weak, weak_parent] {
      auto child = weak.lock();
      auto p = weak_parent.lock();
      if (!child || !p) return;
      std::optional<Error> err, cause;
      {
        std::lock_guard lock(p->mu);
        err = p->err;
        cause = p->cause;
      }
      child->Finish(err.value_or(Error(kCanceled)), std::move(cause));
    });
    std::lock_guard lock(state->mu);
    // Finish sets done under the same mutex, so the link is stored either before Finish releases
    // it or not at all.
    if (!state->done) state->parent_link = std::move(link);
  }
  if (deadline) {
    if (Clock::now() >= *deadline) {
      // Has no effect if the parent's end already finished the state, so the parent's error
      // stands.
      state->Finish(Error(kDeadlineExceeded), std::nullopt);
    } else {
      detail::DeadlineTimer::Get().Add(*deadline, state);
    }
  }
  return {Context(state, parent.values_), CancelFunc(state)};
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  return Make(parent, std::nullopt);
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point at) {
  return Make(parent, at);
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration after) {
  return Make(parent, Clock::now() + after);
}

bool Context::IsDone() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Error> Context::Cause() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  // Read without the mutex: Make sets it before any other thread can see the state and it does not
  // change afterwards.
  return state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    // The background context never ends; blocking forever is what was asked.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }

// True if the context has ended by `at`, false on timeout; the background context just sleeps
// until then.
bool Context::WaitUntil(Clock::time_point at) const {
  if (!state_) {
    std::this_thread::sleep_until(at);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, at, [&] { return state_->done; });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    // Checked and inserted under the mutex Finish uses to take the callbacks, so fn is either in
    // the map it takes or runs below; an end in between cannot lose it.
    if (!state_->done) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

// The fallback covers a context that has not ended and so has no cause yet.
Error ContextError(const Context& ctx) {
  if (auto cause = ctx.Cause()) return *cause;
  return Error(kCanceled);
}

}  // namespace quarn
