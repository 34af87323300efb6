// What a front end hands the API server to run a prompt as a Responses background run, and
// the attachment list that closes a reply. Shared by the channel dispatcher (which submits)
// and the API server (which implements the submitter and drives the provider).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentruntime/session/input_resources.hpp"
#include "internal/provider/chat.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/response_store.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::serve::channels {

struct BackgroundRequest {
  Context context;  // of the submitting request
  std::string SessionID;
  std::string WorkDir;
  std::string Platform;
  std::string UserID;
  std::string ModelID;  // empty: the default model
  std::string Mode;
  std::string RunID;
  agentruntime::session::InputSubmission Input;
  std::vector<provider::Message> InitialHistory;
  std::string SystemPrompt;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  int64_t MaxTokens = 0;
  std::string IdempotencyKey;
  std::string IdempotencyScope;  // "channel" for channel messages
  /// Texts for the submitter's user, during and after the run (one chat message per call).
  std::function<void(const std::string&)> Progress;
  /// The run's answer, for the chat to get exactly once; null: it goes through Progress.
  std::function<void(const std::string&)> Deliver;
};

/// Queues `request`; returns the run id (an earlier run's for a repeated idempotent request).
using BackgroundSubmitter = std::function<Result<std::string>(BackgroundRequest)>;

/// How the API server drives background runs on a provider that supports them.
class BackgroundRunDriver {
 public:
  virtual ~BackgroundRunDriver() = default;
  virtual Status Cancel(const Context& ctx, const std::string& session_id,
                        const std::string& run_id) = 0;
  virtual Result<provider::ResponseRun> Continue(const Context& ctx, const std::string& session_id,
                                                 const std::string& run_id,
                                                 const provider::ResponseRun& current,
                                                 std::vector<provider::Message> messages,
                                                 provider::ChatParams params) = 0;
  virtual Result<provider::ResponseRun> Get(const Context& ctx, const std::string& session_id,
                                            const std::string& run_id) = 0;
  virtual Result<provider::ResponseRun> Start(const Context& ctx, const std::string& session_id,
                                              const std::string& run_id,
                                              provider::ChatParams params) = 0;
};

/// "Attachments:" and one "- label: reference" line per distinct listed attachment; empty
/// when no attachment has a reference.
std::string FormatAttachmentSummary(const std::vector<provider::Attachment>& attachments);

}  // namespace quarn::serve::channels
