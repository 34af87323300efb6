// Connects the embedding API to the system: after Install, Builder::Build builds agents.
#pragma once

namespace quarn::sdk::bootstrap {

/// Registers the system's agent factory as the builder's build hook. Call once at start-up,
/// before the first Build; calling it again does no harm.
void Install();

}  // namespace quarn::sdk::bootstrap
