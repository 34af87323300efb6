// Responses background runs of the API server: one user turn handed to the provider in
// background mode and followed from here to its end. A run thread starts the remote response,
// polls it every second, runs the local tool calls it stops at, continues or replays it, and
// writes the answer into the session. The external submission queues such a run for callers
// other than the web UI (IM channels, chat completions with "x_background").
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/provider/message.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/response_store.hpp"
#include "internal/serve/channels/background.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/session/response_store.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::agent {
class Agent;
}
namespace quarn::agentruntime::session {
struct AgentBuildOptions;
}

namespace quarn::serve::openaiapi::background {

/// The source of session runs that drive a remote background response.
inline constexpr std::string_view kBackgroundSource = "responses_background";
/// Every driver call gets a context of its own with this limit.
inline constexpr auto kDriverCallLimit = std::chrono::seconds(30);
/// Without a configured maximum a run may last 16 hours.
inline constexpr auto kDefaultBackgroundRunMax = std::chrono::seconds(57600);

/// The agent options of a background run of the session: the model and mode given, a copy
/// of the server's settings with the session's web-search switch, the allow list, the
/// default thinking level and the session's tool switches.
agentruntime::session::AgentBuildOptions backgroundAgentOptions(Server& server,
                                                                const APISessionPtr& session,
                                                                const provider::ModelPtr& model,
                                                                const std::string& mode);

/// A context of its own for one driver call: a stop of the run must not cut a call short.
std::pair<Context, CancelFunc> driverCallContext();
/// The same, also ended with `parent`: a poll that a stop of the run or the server's shutdown
/// must not wait out.
std::pair<Context, CancelFunc> driverCallContext(const Context& parent);
/// Asks the driver to cancel the remote run; nothing without a driver or a run id.
void cancelRemoteRun(const std::shared_ptr<channels::BackgroundRunDriver>& driver,
                     const std::string& session_id, const std::string& local_run_id);

/// How a stop reaches a run thread. Two roads lead here: the run manager's cancel hook and the
/// end of the durable run's context (a session stop, a run cancel, a watchdog or worktree
/// stop). Either ends the thread's local context at once and asks for the remote run to be
/// cancelled on the way out. Linked once per run; continuations and replays keep the links.
/// Owned by the run thread.
class runStopLinks {
 public:
  runStopLinks() = default;
  runStopLinks(const runStopLinks&) = delete;
  runStopLinks& operator=(const runStopLinks&) = delete;
  ~runStopLinks() { Release(); }

  /// Links `run_ctx` (may be the background context: no link) and, given a run manager entry
  /// (run, session and remote run ids all set), the manager's cancel hook to `local_cancel`.
  /// A context that has ended already stops the run at once.
  void Link(Server& server, const std::string& run_id, const std::string& session_id,
            const std::string& remote_run_id, const Context& run_ctx, CancelFunc local_cancel);
  /// True once a stop came through either road.
  bool RemoteCancelRequested() const { return remote_->load(); }
  /// Unregisters both roads; the first step of the way out.
  void Release();

 private:
  std::shared_ptr<std::atomic<bool>> remote_ = std::make_shared<std::atomic<bool>>(false);
  CancelRegistration run_link_, hook_link_;
  CancelFunc hook_cancel_;
};

/// Runs the steps in reverse order of registration on every way out.
class exitSteps {
 public:
  exitSteps() = default;
  exitSteps(const exitSteps&) = delete;
  exitSteps& operator=(const exitSteps&) = delete;
  void Add(std::function<void()> fn) { steps_.push_back(std::move(fn)); }
  ~exitSteps() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

/// The driver of the server's Responses run manager; null when the provider has none.
std::shared_ptr<channels::BackgroundRunDriver> backgroundDriver(Server& server);
/// A driver over `runs` (for tests that bring their own manager).
std::shared_ptr<channels::BackgroundRunDriver> NewResponsesDriver(
    std::shared_ptr<provider::openai::ResponsesRunManager> runs);

/// What a caller hands the run thread besides the session and the run id.
struct responsesBackgroundRunConfig {
  provider::Message Message;
  /// None: built for the session.
  std::shared_ptr<agentruntime::session::AgentBuildOptions> Options;
  /// Loaded when the session log holds no history yet.
  std::vector<provider::Message> InitialHistory;
  /// Final text, final attachments, and an error unless the run ended "completed" or
  /// "incomplete".
  std::function<void(const std::string&, const std::vector<provider::Attachment>&,
                     const std::optional<Error>&)>
      OnDone;
  std::function<void(const std::string&)> Progress;
  /// The durable run's context: its end stops the run and cancels the remote response.
  Context RunContext;
};

/// The run thread. The caller holds the session's run lock; the loop unlocks it on its way
/// out and calls `release` last.
void executeResponsesBackgroundRunWithConfig(Server& server, const APISessionPtr& session,
                                             const std::string& run_id,
                                             std::function<void()> release,
                                             provider::ModelPtr model, const std::string& mode,
                                             bool transcript_direct,
                                             responsesBackgroundRunConfig config);
void executeResponsesBackgroundRun(Server& server, const APISessionPtr& session,
                                   const std::string& run_id, std::function<void()> release,
                                   provider::ModelPtr model, const std::string& mode,
                                   bool transcript_direct, provider::Message message,
                                   Context run_ctx);

/// The configured maximum run duration, else 16 hours.
std::chrono::seconds backgroundRunMaxDuration(Server& server);
/// Now plus the provider's hosted code-interpreter time-out; none without a positive one.
std::optional<std::chrono::steady_clock::time_point> responsesHostedDeadline(
    const std::shared_ptr<provider::Provider>& p);
/// The local turn key of a replay of `current_turn_id`.
std::string replayTurnKey(const std::string& run_id, const std::string& current_turn_id);

// ---- the archive of a settled remote response ----

/// The local calls the response stopped at, in archive order.
[[nodiscard]] Result<std::vector<provider::ToolCallBlock>> responsesBackgroundFunctionCallsForRun(
    const std::string& session_dir, const std::string& session_id,
    const std::string& local_turn_id);
struct backgroundText {
  std::string text;
  bool unhandledCall = false;
};
[[nodiscard]] Result<backgroundText> responsesBackgroundText(
    const std::vector<quarn::session::ResponseItemArchive>& items);
struct backgroundDetails {
  std::optional<ordered_json> usage;  // the stored usage record
  std::vector<provider::Attachment> attachments;
};
[[nodiscard]] Result<backgroundDetails> responsesBackgroundDetails(
    const std::string& session_dir, const std::string& session_id,
    const std::string& local_turn_id);

/// Turns a terminal remote run without local calls into the run's outcome: "completed",
/// "incomplete", "cancelled" or "failed". `closing_data`, when given, receives the data of the
/// closing event, which a durable run's finish carries (its log keeps no terminal event else).
std::string finalizeResponsesBackgroundResult(Server& server, const APISessionPtr& session,
                                              const std::string& run_id,
                                              const std::string& model_id, const std::string& mode,
                                              const provider::ResponseRun* remote,
                                              bool transcript_direct,
                                              ordered_json* closing_data = nullptr);

// ---- local tool rounds ----

/// Runs the calls as one batch and returns their outputs in call order; false when any call
/// has no output or was interrupted, or the session log refused a message.
std::pair<std::vector<provider::Message>, bool> executeResponsesBackgroundToolsWithProgress(
    Server& server, const Context& ctx, const APISessionPtr& session,
    const std::shared_ptr<agent::Agent>& agent, const std::string& run_id,
    const std::string& local_turn_id, const std::vector<provider::ToolCallBlock>& calls,
    bool recovering, const std::function<void(const std::string&)>& progress);

// ---- external submission ----

/// Queues `request` as a background run and returns its id (an earlier run's for a repeated
/// idempotent request). Nothing is held after an error.
[[nodiscard]] Result<std::string> SubmitExternalResponsesBackground(
    Server& server, channels::BackgroundRequest request);
/// The submission bound to `server`, for the channel dispatcher.
channels::BackgroundSubmitter BindSubmitter(Server& server);

/// Lets the server's web UI runs take the background loop when its provider offers it.
void InstallBackgroundRuns(Server& server);

}  // namespace quarn::serve::openaiapi::background
