/*
 * Puts the system's agent factory into the builder's process-wide hook slot.
 */
#include "agent/bootstrap/install.hpp"

#include "agent/builder.hpp"
#include "internal/agent/factory.hpp"

namespace quarn::sdk::bootstrap {

void Install() { RegisterBuildHook(agent::buildFromPublicBuilder); }

}  // namespace quarn::sdk::bootstrap
