// Cancellation and deadlines shared across threads.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/util/error.hpp"

namespace quarn {

/// Err() of a context cancelled by its own or a parent's cancel function.
inline const ErrorKind kCanceled{"context canceled"};
/// Err() of a context whose deadline passed.
inline const ErrorKind kDeadlineExceeded{"context deadline exceeded"};

namespace detail {
struct ContextState;
// One value carried by a context; immutable, shared by every context made from it.
struct ContextValue {
  const void* key;
  std::any value;
  std::shared_ptr<const ContextValue> next;
};
}  // namespace detail

/// The key of values of type T carried by contexts (Context::WithValue). Define each key
/// once with static storage, in the one place that sets and reads it; keys compare by
/// address, so two keys never clash whatever their names.
template <class T>
struct ContextKey {
  std::string_view name;
};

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

  /// A context that ends exactly when `parent` ends and also carries `value` under `key`,
  /// hiding a value of the same key further up. Every context made from it carries it too.
  template <class T>
  static Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
    Context out = parent;
    out.values_ = std::make_shared<const detail::ContextValue>(
        detail::ContextValue{&key, std::any(std::move(value)), parent.values_});
    return out;
  }

  /// The value under `key` nearest to this context, or null. The value lives as long as
  /// any context that carries it.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    for (const detail::ContextValue* node = values_.get(); node; node = node->next.get()) {
      if (node->key == &key) return std::any_cast<T>(&node->value);
    }
    return nullptr;
  }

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
  Context(std::shared_ptr<detail::ContextState> state,
          std::shared_ptr<const detail::ContextValue> values)
      : state_(std::move(state)), values_(std::move(values)) {}
  static std::pair<Context, CancelFunc> Make(const Context& parent,
                                             std::optional<Clock::time_point> deadline);
  std::shared_ptr<detail::ContextState> state_;  // null for the background context
  std::shared_ptr<const detail::ContextValue> values_;  // newest first; null: none
};

/// The error a cancelled operation reports: the context's cause, else "context canceled".
Error ContextError(const Context& ctx);

}  // namespace quarn
