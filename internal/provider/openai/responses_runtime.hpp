// Background Responses runs of one provider: submission, polling, continuation, cancellation
// and recovery after a restart, with a local run record per submission and the archive of
// every finished response in the session store.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/chat.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/openai/adapter.hpp"
#include "internal/provider/openai/provider.hpp"
#include "internal/provider/openai/responses_codec.hpp"
#include "internal/provider/response_store.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::provider::openai {

/// "failed", "expired", "canceled", "cancelled", "completed" or "incomplete", in any case.
bool isTerminalResponsesRunState(std::string_view state);

/// Drives background responses for one provider and one session directory. Every call runs
/// on the caller's thread and blocks for its HTTP exchanges, bounded by the caller's
/// context; the manager keeps no state of its own, so several threads may share it.
class ResponsesRunManager {
 public:
  /// `provider_id` names the provider in the stored runs (the settings' id, such as
  /// "local"); empty stores the adapter's name.
  ResponsesRunManager(std::shared_ptr<const Provider> provider, std::string session_dir,
                      std::shared_ptr<ResponseStore> store, std::string provider_id = "");

  /// Submits the turn as a background request. The run is stored ("queued") before anything
  /// is sent; a failed submission leaves it "failed". A response that is already finished is
  /// archived at once. When that archive fails the run is returned with its response id
  /// and its earlier state, so that the next Get fetches and archives it again.
  Result<ResponseRun> Start(const Context& ctx, const std::string& session_id,
                            const std::string& local_turn_id, const ChatParams& params);
  /// A new background run chained to `previous` by its response id: the messages replace
  /// those of `params`, whose options lose their replay items (the caller's record changes).
  Result<ResponseRun> Continue(const Context& ctx, const std::string& session_id,
                               const std::string& local_turn_id, const ResponseRun* previous,
                               std::vector<Message> messages, ChatParams& params);
  /// The run, refreshed from the provider unless it is finished or has no response id; a
  /// finished response is archived before its state is saved. None for an unknown run.
  Result<std::optional<ResponseRun>> Get(const Context& ctx, const std::string& session_id,
                                         const std::string& local_run_id);
  /// Asks the provider to cancel; the final state arrives with a later Get.
  Status Cancel(const Context& ctx, const std::string& session_id,
                const std::string& local_run_id);
  /// The session's runs (at most 500), the unfinished ones refreshed; the first failing
  /// refresh fails the whole recovery.
  Result<std::vector<ResponseRun>> Recover(const Context& ctx, const std::string& session_id);

  /// One exchange with retries: the response object of a 2xx answer (empty for an empty
  /// body).
  Result<responsesCompletedObject> doJSON(const Context& ctx, const Adapter& adapter,
                                          std::string_view method, std::string_view path,
                                          std::string_view idempotency_key,
                                          std::string_view body) const;

 private:
  std::shared_ptr<const Provider> provider_;
  std::string session_dir_;
  std::shared_ptr<ResponseStore> store_;
  std::string provider_id_;
};

/// A manager bound to `provider` (the Responses provider of the HTTP server).
std::unique_ptr<ResponsesRunManager> NewResponsesRunManager(std::shared_ptr<const Provider> provider,
                                                            std::string session_dir,
                                                            std::shared_ptr<ResponseStore> store,
                                                            std::string provider_id = "");

/// Waits for the retry delay of `attempt`, or returns the context's error if it ends first.
Status waitForBackgroundRetry(const Context& ctx, int64_t attempt, int64_t base_delay_ms);
/// Takes the response's id and status when they are not empty; stamps the update time.
void applyResponsesRemoteState(ResponseRun& run, const responsesCompletedObject& response);
/// True when the finished response holds more code-interpreter calls than the policy allows.
bool responsesHostedPolicyExceeded(const responsesCompletedObject* response,
                                   const responsesNormalizer::Policies& policies);
/// Writes the turn summary and the output items of a finished response.
Status archiveBackgroundResponseWithPolicy(ResponseStore& store, const std::string& session_dir,
                                           const responsesCompletedObject* response,
                                           const responsesNormalizer::Policies& policies,
                                           const ResponseRun& run);

}  // namespace quarn::provider::openai
