// Messages and commands of the model-update-view loop.
//
// A message is any copyable value (std::any); an empty Msg is "no message". A command is a
// deferred piece of work that the program runs off the update thread and whose message, if
// any, comes back to Update. Commands may block for as long as they need (waiting on a
// channel, serving a socket): the program gives each running command a thread of its own.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace quarn::tui::term {

using Msg = std::any;

/// The message of type T held by `msg`, or null.
template <class T>
const T* MsgAs(const Msg& msg) {
  return std::any_cast<T>(&msg);
}

/// Monotonic time, as delivered by Tick.
using TimePoint = std::chrono::steady_clock::time_point;

/// Ends the program (what Quit's command yields).
struct QuitMsg {};

class Cmd;
/// Several commands to run at once (what Batch's command yields).
struct BatchMsg {
  std::vector<Cmd> cmds;
};

class Cmd {
 public:
  /// No command.
  Cmd() = default;
  Cmd(std::nullptr_t) {}  // NOLINT: implicit, so that `return nullptr;` reads as "none"
  /// A command from a function run on a command thread; its result (possibly an empty Msg)
  /// goes to Update.
  template <class F>
  requires(std::is_invocable_r_v<Msg, F> && !std::is_same_v<std::decay_t<F>, Cmd>)
      Cmd(F fn)  // NOLINT: implicit, so lambdas are commands
      : node_(std::make_shared<Node>(
            Node{Kind::kFunc, std::function<Msg()>(std::move(fn)), {}, {}, {}})) {}

  explicit operator bool() const { return node_ != nullptr; }

  /// Runs the command here and now and returns its message: a function's result, a
  /// BatchMsg for a batch, QuitMsg for Quit, and for a tick the message made from the
  /// current time (without waiting). For tests and for callers that run commands
  /// themselves; the program schedules ticks on its timer wheel instead.
  Msg operator()() const;

  enum class Kind { kFunc, kBatch, kTick, kQuit };
  /// What the program looks at to schedule the command. Only for a non-empty command.
  Kind kind() const { return node_->kind; }
  const std::vector<Cmd>& batch() const { return node_->batch; }
  std::chrono::nanoseconds tick_after() const { return node_->after; }
  const std::function<Msg(TimePoint)>& tick_fn() const { return node_->tick; }
  const std::function<Msg()>& fn() const { return node_->fn; }

 private:
  friend Cmd Batch(std::vector<Cmd> cmds);
  friend Cmd Tick(std::chrono::nanoseconds after, std::function<Msg(TimePoint)> fn);
  friend Cmd Quit();

  struct Node {
    Kind kind;
    std::function<Msg()> fn;
    std::vector<Cmd> batch;
    std::chrono::nanoseconds after{};
    std::function<Msg(TimePoint)> tick;
  };
  explicit Cmd(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

/// The non-empty commands of `cmds`, run concurrently: none gives no command, one gives
/// that command itself.
Cmd Batch(std::vector<Cmd> cmds);
/// A one-shot timer: after `after`, `fn` is called with the firing time on the timer thread
/// (it must be quick) and its message goes to Update.
Cmd Tick(std::chrono::nanoseconds after, std::function<Msg(TimePoint)> fn);
/// Ends the program: the terminal is restored and Run returns.
Cmd Quit();

}  // namespace quarn::tui::term
