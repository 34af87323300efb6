// The mailbox and steering sources of agents the factory builds.
#include "internal/agent/factory.hpp"
#include "internal/agent/follow_ups.hpp"
#include "internal/agent/mailbox.hpp"

namespace quarn::agent {
namespace {

// `first`'s messages, then `second`'s; either may be absent.
SteeringFunc ChainSteering(SteeringFunc first, SteeringFunc second) {
  // Returning the other source as it is keeps an absent result absent, so the loop's check for a
  // missing source still holds when neither is given.
  if (!first) return second;
  if (!second) return first;
  return [first = std::move(first), second = std::move(second)] {
    std::vector<provider::Message> out = first();
    std::vector<provider::Message> more = second();
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
    return out;
  };
}

}  // namespace

void attachMailbox(AgentLoopConfig& cfg, std::shared_ptr<TeamMailbox> mailbox,
                   bool wait_for_members) {
  if (!mailbox) return;
  // Chained behind whatever cfg already has, so the order of the attach calls sets the order of
  // the messages.
  cfg.GetSteeringMessages = ChainSteering(std::move(cfg.GetSteeringMessages),
                                          [mailbox] { return mailbox->DrainSteering(); });
  // Replaces any follow-up source set before. With no steering passed, this one draws on the
  // mailbox alone.
  if (wait_for_members) cfg.GetFollowUpMessages = ComposeFollowUps(nullptr, mailbox);
}

void attachSteering(AgentLoopConfig& cfg,
                    std::function<std::vector<provider::Message>()> steering) {
  cfg.GetSteeringMessages = ChainSteering(std::move(cfg.GetSteeringMessages), std::move(steering));
}

}  // namespace quarn::agent
