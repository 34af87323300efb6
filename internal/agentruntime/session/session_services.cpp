#include "internal/agentruntime/session/session_services.hpp"

namespace quarn::agentruntime::session {

// Until the input handling lands a bound hub carries no input services; callers that need them
// report that the runtime has none.
Result<SessionInputServices> newSessionInputServices(const std::string&, const std::string&) {
  return SessionInputServices{};
}

}  // namespace quarn::agentruntime::session
