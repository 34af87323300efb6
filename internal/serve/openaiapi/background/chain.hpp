// The chain of remote runs one background run drives: its first response, the continuations
// after each local tool round and the replays of a lost remote state. The run thread follows a
// chain from its start and the recovery's monitor from a reattachment; both build the agent,
// hold the local context, keep the deadlines, poll, settle a terminal response and finish the
// run through the one chain here.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/provider/chat.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/response_store.hpp"
#include "internal/serve/channels/background.hpp"
#include "internal/serve/openaiapi/background/background.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/util/context.hpp"
#include "internal/util/json.hpp"

namespace quarn::serve::openaiapi::background {

/// What one poll of the current remote run came to.
enum class pollAnswer {
  kPolled,    // the current run is the poll's answer
  kReplayed,  // the remote state was lost and the turn started again (once a chain)
  kStopped,   // the local context ended: the run is "cancelled"
  kFailed,    // the failure is recorded
};

/// Whether the chain goes on after a terminal response was settled.
enum class chainStep { kFollow, kDone };

/// How a terminal response is settled.
struct settleWay {
  /// The tools run as a recovery's, and a continuation chains on the settled response alone.
  bool Recovering = false;
  std::function<void(const std::string&)> Progress;
  /// Handed to the finalisation of a response without local calls.
  bool TranscriptDirect = false;
  /// What the replay of an expired response records as its reason.
  const char* ExpiredReason = "";
};

/// One background run's chain of remote runs, owned by the thread that follows it. Events it
/// records carry the background source, the run's model and its mode.
class remoteRunChain {
 public:
  remoteRunChain(Server& server, APISessionPtr session, std::string run_id, std::string model_id,
                 std::string mode);
  remoteRunChain(const remoteRunChain&) = delete;
  remoteRunChain& operator=(const remoteRunChain&) = delete;

  /// "failed" until the run ends otherwise.
  const std::string& Outcome() const { return status_; }
  void Stopped() { status_ = "cancelled"; }
  const std::string& Mode() const { return mode_; }
  void SetMode(std::string mode) { mode_ = std::move(mode); }
  const provider::ResponseRun& Current() const { return current_; }
  /// Follows `run` from here: the remote run a reattached chain stands at.
  void Follow(provider::ResponseRun run) { current_ = std::move(run); }

  /// Takes the server's background driver; false when it has none.
  bool TakeDriver();

  void Record(const std::string& type, const std::string& state, ordered_json data);
  /// Records the closing event, whose data a durable run's finish carries.
  void RecordClosing(const std::string& type, const std::string& state, ordered_json data);
  /// Closes the run as failed with `text`.
  void RecordFailure(const std::string& text);

  /// The run's agent on the server's provider, and on `model` when one is given; null with
  /// the failure recorded.
  std::shared_ptr<agent::Agent> BuildAgent(agentruntime::session::AgentBuildOptions options,
                                           const provider::ModelPtr& model);
  /// Starts the first remote run under the run's id; false with the failure recorded.
  bool Begin(const provider::ChatParams& params);
  /// Asks the driver to cancel the current remote run.
  void CancelRemote();
  /// The local context, ended by a stop of the run or by the server's shutdown once its grace
  /// has passed; its end aborts `agent` too. None when the session has let the run go
  /// meanwhile; else the agent is the run's and both stop roads are linked, `run_ctx` one.
  std::optional<Context> Attach(const std::shared_ptr<agent::Agent>& agent, const Context& run_ctx);

  /// The deadlines count from here.
  void StartClock();
  /// True once a deadline has passed: the remote run is cancelled and the run closed
  /// "incomplete".
  bool PastDeadline();

  /// Polls the current remote run under `local_ctx`; a lost remote state replays the turn
  /// once a chain, recording `replay_reason`.
  pollAnswer Poll(const Context& local_ctx, agent::Agent& agent, const char* replay_reason);
  /// Settles the terminal current run: an expired one is replayed once a chain; one stopped
  /// at local calls has them run and is continued with their outputs on `params`, or replayed
  /// when its remote state is lost; one without calls is finalised into the run's outcome.
  chainStep Settle(const Context& local_ctx, const std::shared_ptr<agent::Agent>& agent,
                   const provider::ChatParams& params, const settleWay& way);

  /// The first steps of every way out: the stop roads unlinked, the local context ended, the
  /// remote run cancelled when a stop asked for it, the durable finish (of source
  /// `durable_source`) when `durable`, then the web bookkeeping.
  void Finish(bool durable, const std::string& durable_source);

 private:
  Result<provider::ResponseRun> Start(const std::string& key, const provider::ChatParams& params);
  /// Starts `turn_id` again under `key` in place of the current run.
  bool Restart(agent::Agent& agent, const std::string& turn_id, const std::string& key,
               const char* reason);
  /// The one replay of the current turn a chain may take.
  bool ReplayOnce(agent::Agent& agent, const char* reason);

  Server& server_;
  APISessionPtr session_;
  std::string run_id_;
  std::string model_id_;
  std::string mode_;
  std::string status_ = "failed";
  std::shared_ptr<channels::BackgroundRunDriver> driver_;
  provider::ResponseRun current_;
  bool replayed_ = false;
  // A stop of the run: the local context ends and the remote run is cancelled on the way out.
  runStopLinks stops_;
  CancelFunc local_cancel_;
  CancelRegistration abort_agent_;
  // The data of the closing event: a durable run's log keeps only its finish event.
  ordered_json closing_ = ordered_json::object();
  std::optional<std::chrono::steady_clock::time_point> hosted_deadline_;
  std::chrono::steady_clock::time_point max_deadline_;
};

}  // namespace quarn::serve::openaiapi::background
