/*
 * Turns run results and server state into small answers for the API's run paths. The functions
 * keep no state: each reads the server or result it is given at the moment of the call. Store and
 * steering are chained, so a missing store comes out of esmSteering as an empty function.
 */
#include "internal/serve/openaiapi/completions/helpers.hpp"

#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/esm/guidance.hpp"
#include "internal/esm/objective.hpp"
#include "internal/provider/openai/provider.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi::completions {

namespace ex = agentruntime::execution;

std::string safeRunResultMessage(const RunResult* result) {
  if (result == nullptr) return "The run could not be completed.";
  // Classified information wins over the status; a text that is blank after trimming falls through
  // to the checks below.
  if (result->ErrorInfo) {
    std::string shown(TrimSpace(ex::DisplayErrorMessage(*result->ErrorInfo)));
    if (!shown.empty()) return shown;
  }
  if (result->Status == "canceled" || result->Status == "cancelled") {
    std::string lower = ToLowerASCII(result->Error);
    // Matched in lower case, so a cancelled run whose error is "Deadline exceeded" reads as timed
    // out.
    if (lower.find("deadline") != std::string::npos || lower.find("timeout") != std::string::npos) {
      return "The run timed out.";
    }
    return "The run was cancelled.";
  }
  ex::ErrorClassificationOptions opts;
  opts.Phase = "model";
  opts.SideEffectState = "unknown";
  std::optional<Error> err;
  // An empty error text leaves err unset, so the classifier gets no error instead of a blank one.
  if (!result->Error.empty()) err = Error(result->Error);
  return ex::DisplayErrorMessage(ex::ClassifyError(err, opts));
}

std::string modelIDs(const std::vector<provider::ModelPtr>& models) {
  std::string out;
  for (const auto& m : models) {
    if (!out.empty()) out += ", ";
    if (m) out += m->ID;
  }
  return out;
}

std::shared_ptr<esm::Store> esmStore(const Server& server) {
  auto settings = server.Settings();
  if (!settings) return nullptr;
  return std::make_shared<esm::Store>(settings->GetSessionDir());
}

agent::SteeringFunc esmSteering(const Server& server, const std::string& session_id) {
  auto store = esmStore(server);
  if (!store || session_id.empty()) return {};
  return esm::SteeringFuncOf(std::make_shared<esm::SteeringSource>(store, session_id));
}

bool responsesBackgroundEnabled(const Server& server) {
  if (!server.hasResponsesRuns()) return false;
  // The cast yields null for another provider type or no provider, and the answer is then false.
  auto* p = dynamic_cast<provider::openai::Provider*>(server.Provider().get());
  return p != nullptr && p->ResponsesBackgroundEnabled();
}

}  // namespace quarn::serve::openaiapi::completions
