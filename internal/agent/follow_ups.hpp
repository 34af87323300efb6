// Messages from outside the conversation that enter a running agent: steering (taken at the
// top of every attempt and after every tool turn) and follow-ups (taken after a final
// answer; any that arrive keep the run going), including the reports of member sub-agents.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "internal/provider/message.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::agent {

/// Called on the run thread; returns what is queued (possibly nothing). Must not block.
using SteeringFunc = std::function<std::vector<provider::Message>()>;
/// Called on the run thread after a final answer with the run context; may wait for
/// messages as long as that context lives.
using FollowUpFunc = std::function<std::vector<provider::Message>(const Context& ctx)>;

/// The queue through which member sub-agents report completions and questions to the agent
/// that runs them. Written by the members' threads and read by the run thread: every
/// method is safe from any thread.
class MemberMailbox {
 public:
  virtual ~MemberMailbox() = default;
  /// Takes every queued report (leaving the queue empty, clearing a pending activity
  /// signal), one system-injected user message per report.
  virtual std::vector<provider::Message> DrainSteering() = 0;
  /// Whether members still run.
  virtual bool RunningChildren() const = 0;
  /// Waits for the activity signal (false) or `timeout` (true), or the end of `ctx` (the
  /// error "wait for member activity: %w").
  virtual Result<bool> WaitForActivity(const Context& ctx, std::chrono::nanoseconds timeout) = 0;
};

/// What `steering` returns, nothing when it is absent.
std::vector<provider::Message> drainAdapterSteering(const SteeringFunc& steering);

/// How long a final answer is held open for running members, and how often they are
/// polled. `now` is the clock (steady clock when absent), replaceable for tests.
struct FollowUpWait {
  std::chrono::nanoseconds Hold = std::chrono::seconds(2100);
  std::chrono::nanoseconds Poll = std::chrono::seconds(2);
  std::function<std::chrono::steady_clock::time_point()> Now;
};

/// A follow-up source over the adapter's steering and the mailbox: what either holds now;
/// else, while members run, waits for their reports up to the hold time. Absent (an empty
/// function) without a mailbox.
FollowUpFunc ComposeFollowUps(SteeringFunc steering, std::shared_ptr<MemberMailbox> mailbox,
                              FollowUpWait wait = {});

}  // namespace quarn::agent
