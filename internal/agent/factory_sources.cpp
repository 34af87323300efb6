// The mailbox and steering sources of agents the factory builds.
#include "internal/agent/factory.hpp"

#include "internal/agent/mailbox.hpp"

namespace quarn::agent {

// The loop in this tree takes no steering or follow-up sources yet: a lead reads its
// mailbox through subagent_wait, and a message sent to a running child starts the child's
// next run when the current one ends (AgentManager::endChildRun).
void attachMailbox(AgentLoopConfig&, std::shared_ptr<TeamMailbox>, bool) {}

void attachSteering(AgentLoopConfig&, std::function<std::vector<provider::Message>()>) {}

}  // namespace quarn::agent
