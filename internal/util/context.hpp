// Cancellation and deadlines shared across threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "internal/util/error.hpp"

namespace quarn {

/// Err() of a context cancelled by its own or a parent's cancel function.
inline const ErrorKind kCanceled{"context canceled"};
/// Err() of a context whose deadline passed.
inline const ErrorKind kDeadlineExceeded{"context deadline exceeded"};

namespace detail {
struct ContextState;
}

class Context;

/// Cancels its context (and every child) when called; later calls do nothing. Safe from any
/// thread. Cancel(cause) records `cause` as what Context::Cause() reports.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void Cancel(Error cause) const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

/// Keeps a callback registered on a context; destroying it (or calling Release) unregisters
/// the callback and waits for a run of it on another thread to finish, so the callback may
/// safely capture what the owner destroys next.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Release(); }

  /// Unregisters; true when the callback had not run (and now never will).
  bool Release();

 private:
  friend class Context;
  CancelRegistration(std::shared_ptr<detail::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

/// A cancellation scope, cheap to copy and safe to share between threads. The background
/// context is never cancelled; children end when their parent ends, when their cancel
/// function is called or when their deadline passes.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  /// The root: never done, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point at);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration after);

  /// True once cancelled or past the deadline.
  bool IsDone() const;
  /// kCanceled or kDeadlineExceeded once done, else nothing.
  std::optional<Error> Err() const;
  /// The cause given to CancelFunc::Cancel, else Err(); nothing while not done.
  std::optional<Error> Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  /// Blocks until done. Never returns for the background context.
  void Wait() const;
  /// Blocks until done or `timeout` passes; true when done.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point at) const;

  /// Runs `fn` once when the context ends, on the thread that ends it (the deadline timer's
  /// thread for a deadline), or at once on this thread when it has already ended. The
  /// callback must not block for long. Keep the registration alive as long as `fn` may run.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  static std::pair<Context, CancelFunc> Make(const Context& parent,
                                             std::optional<Clock::time_point> deadline);
  std::shared_ptr<detail::ContextState> state_;  // null for the background context
};

/// The error a cancelled operation reports: the context's cause, else "context canceled".
Error ContextError(const Context& ctx);

}  // namespace quarn
