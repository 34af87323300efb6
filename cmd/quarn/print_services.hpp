// What print mode calls on the session runtime and the execution runtime, as small
// interfaces: the command layer's set-up supplies the implementations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/agent.hpp"
#include "internal/config/allow.hpp"
#include "internal/config/settings.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/session/execution_intent.hpp"
#include "internal/session/run.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::cli {

/// The accepted input of one prompt.
struct printSubmission {
  std::string Text;
  std::vector<std::string> ResourceIDs;  // of the prepared resources, in order
};

/// What print mode sets when it builds the run's agent; the rest stays at zero.
struct printAgentOptions {
  std::shared_ptr<provider::Provider> Provider;
  std::string ProviderName;
  provider::ModelPtr Model;
  std::shared_ptr<const config::Settings> Settings;
  std::shared_ptr<config::AllowConfig> Allow;
  std::string Mode;
  std::string ExtraContext;
  std::string RuleContent;
  std::string ThinkingLevel;
  bool MultiAgent = false;
  bool DelegateMode = false;
  bool Workflows = false;
  std::string ConversationTurnID;
  std::string IntentID;
  std::string RunID;
  bool ConversationTurn = false;
};

/// Closes once: removes the run's artifact-publishing tool.
class printArtifactCollector {
 public:
  virtual ~printArtifactCollector() = default;
  virtual void Close() = 0;
};

/// The run row print mode begins, with its conversation turn.
struct printDurableRun {
  session::SessionRun Run;
  std::string ConversationTurnID;
  bool ConversationTurn = false;
};

/// A terminal run event: the run's last assistant entry, which the runtime owns, travels with
/// it (taken from the main agent's run-finished event).
struct printTerminalEvent {
  session::SessionRunEvent Event;
  std::string AssistantEntryID;
  std::optional<provider::Message> AssistantMessage;
  std::string StopReason;
};

/// The durable bookkeeping of one session's run. Safe from any thread.
class printExecution {
 public:
  virtual ~printExecution() = default;
  /// Writes intent, run and start event together and begins the execution; the result is a
  /// cancellable child of `ctx` that a stop request cancels.
  virtual Result<Context> BeginIntentDurable(const Context& ctx,
                                             const session::ExecutionIntent& intent,
                                             const printDurableRun& run,
                                             const session::SessionRunEvent& start) = 0;
  /// So that cancel and shutdown can abort it.
  virtual void SetAgent(std::shared_ptr<agent::Agent> agent) = 0;
  /// Finishes the durable run with `state` ("completed", "failed", "cancelled",
  /// "incomplete"); bounded in time, retrying persistence problems.
  virtual Status FinishDurableWithRetry(const Context& ctx, const std::string& run_id,
                                        const std::string& state, const std::string& error_text,
                                        const printTerminalEvent& terminal) = 0;
};

/// The session runtime as print mode uses it. Safe from any thread.
class printSessionRuntime {
 public:
  virtual ~printSessionRuntime() = default;
  virtual Result<printSubmission> AcceptInput(const Context& ctx, const std::string& run_id,
                                              const std::string& text) = 0;
  virtual Result<provider::Message> BuildUserMessage(const Context& ctx,
                                                     const printSubmission& submission) = 0;
  /// A new execution runtime for the session directory, attached to this runtime.
  virtual Result<std::shared_ptr<printExecution>> NewExecution(const std::string& session_dir) = 0;
  /// None when artifacts are disabled.
  virtual Result<std::unique_ptr<printArtifactCollector>> BeginArtifactCollection(
      const std::string& run_id) = 0;
  virtual Result<std::shared_ptr<agent::Agent>> BuildAgent(const printAgentOptions& options) = 0;
};

}  // namespace quarn::cli
