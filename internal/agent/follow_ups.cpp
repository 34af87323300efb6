/*
 * Feeds outside messages into a running agent and decides whether a final answer is followed by
 * more work. ComposeFollowUps builds a source that injectFollowUpMessages can call; it drains
 * steering, then the mailbox, and holds the answer open while members run. Steering and follow-ups
 * both enter the run through injectMessages.
 */
#include "internal/agent/follow_ups.hpp"

#include "internal/agent/agent.hpp"

namespace quarn::agent {

std::vector<provider::Message> drainAdapterSteering(const SteeringFunc& steering) {
  if (!steering) return {};
  return steering();
}

FollowUpFunc ComposeFollowUps(SteeringFunc steering, std::shared_ptr<MemberMailbox> mailbox,
                              FollowUpWait wait) {
  if (!mailbox) return {};
  if (!wait.Now) wait.Now = [] { return std::chrono::steady_clock::now(); };
  return [steering = std::move(steering), mailbox = std::move(mailbox),
          wait = std::move(wait)](const Context& ctx) -> std::vector<provider::Message> {
    if (auto queued = drainAdapterSteering(steering); !queued.empty()) return queued;
    // Reached only when steering is empty; otherwise the reports stay queued for a later call.
    if (auto reports = mailbox->DrainSteering(); !reports.empty()) return reports;
    if (!mailbox->RunningChildren()) return {};
    const auto deadline = wait.Now() + wait.Hold;
    while (wait.Now() < deadline) {
      // A failed wait, as when the run's context ends, gives up with no messages; a timeout only
      // leads to another look at both sources.
      if (!mailbox->WaitForActivity(ctx, wait.Poll)) return {};
      if (auto queued = drainAdapterSteering(steering); !queued.empty()) return queued;
      if (auto reports = mailbox->DrainSteering(); !reports.empty()) return reports;
      if (!mailbox->RunningChildren()) return {};
    }
    // The hold ran out with members still running: by default 2100 s, or 1050 silent polls of 2 s.
    return {};
  };
}

// ---------------------------------------------------------------------------------------
// Injection into a run

void Agent::injectMessages(const EventChannel& ch, const std::vector<provider::Message>& messages) {
  for (const auto& message : messages) {
    sendEvent(ch, Event{.Type = EventType::kMessageStart, .Message = message});
    sendEvent(ch, Event{.Type = EventType::kMessageEnd, .Message = message});
    injectTransientMessage(message);
  }
}

void Agent::injectSteeringMessages(const EventChannel& ch) {
  if (!config_.GetSteeringMessages) return;
  injectMessages(ch, config_.GetSteeringMessages());
}

bool Agent::injectFollowUpMessages(const Context& ctx, const EventChannel& ch) {
  if (!config_.GetFollowUpMessages) return false;
  std::vector<provider::Message> messages = config_.GetFollowUpMessages(ctx);
  if (messages.empty()) return false;
  injectMessages(ch, messages);
  return true;
}

}  // namespace quarn::agent
