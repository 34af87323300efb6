// Small operations the chat road shares with the other run paths of the API server: the text a
// client is shown for a failed run, the model list of an error message, the supervisor store
// and steering of a session, and whether Responses background runs could be started.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/follow_ups.hpp"
#include "internal/provider/model.hpp"
#include "internal/serve/openaiapi/run_executor.hpp"
#include "internal/serve/openaiapi/server.hpp"

namespace quarn::esm {
class Store;
}

namespace quarn::serve::openaiapi::completions {

/// "The run could not be completed." without a result; else the classified error's text, a
/// time-out or cancellation text, or the error text classified as a model failure.
std::string safeRunResultMessage(const RunResult* result);
/// The models' ids joined with ", ".
std::string modelIDs(const std::vector<provider::ModelPtr>& models);
/// The supervisor objective store of the server's session folder; null without settings.
std::shared_ptr<esm::Store> esmStore(const Server& server);
/// The steering function that keeps the session's agent aware of an active objective; empty
/// without a store.
agent::SteeringFunc esmSteering(const Server& server, const std::string& session_id);
/// A background-run driver is held and the current provider serves background Responses runs.
bool responsesBackgroundEnabled(const Server& server);

}  // namespace quarn::serve::openaiapi::completions
