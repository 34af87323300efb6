// The knowledge-base store's records and errors, under a short name: inside
// quarn::agentruntime, "session" names the session runtime, not the store.
#pragma once

#include "internal/session/knowledge_bases.hpp"
#include "internal/session/knowledge_database.hpp"
#include "internal/session/run.hpp"

namespace quarn::agentruntime::knowledge {
namespace store = ::quarn::session;
}  // namespace quarn::agentruntime::knowledge
