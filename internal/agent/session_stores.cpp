/*
 * Adapts the session storage to the interfaces that the agent and the provider layer call. The log
 * adapter forwards each call to the one session::Manager it shares, while the two store adapters
 * hold no state and hand the session directory to free functions on every call. Going down, agent
 * or provider records are rebuilt as session records; results are rebuilt the other way, and
 * absent rows stay absent. Row ids of turns, items and tool executions are text above this layer
 * and integers below it, so they pass through one pair of helpers.
 */
#include "internal/agent/session_stores.hpp"

#include <charconv>

#include "internal/session/manager.hpp"
#include "internal/session/response_runs.hpp"
#include "internal/session/response_store.hpp"
#include "internal/session/tool_executions.hpp"

namespace quarn::agent {
namespace {

// Row ids travel as text on the agent's side; 0 (a new row) for anything that is not one.
int64_t RowID(const std::string& id) {
  // An empty text, a leading space or plus sign, and a number too large for 64 bits all make
  // from_chars report an error, which ends in 0.
  int64_t value = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  // The second test rejects trailing characters: "42" gives 42, but "42x" parses 42, stops before
  // the x and so gives 0 instead of addressing row 42.
  if (ec != std::errc() || end != id.data() + id.size()) return 0;
  return value;
}

// The inverse of RowID: 0 becomes the empty text, which RowID reads as 0 again, so each integer
// survives the round trip. The other direction may change the text: "007" comes back as "7".
std::string RowIDText(int64_t id) { return id == 0 ? std::string() : std::to_string(id); }

}  // namespace

// ---------------------------------------------------------------------------------------
// The session log

ManagerSessionLog::ManagerSessionLog(std::shared_ptr<session::Manager> manager)
    : manager_(std::move(manager)) {}

// Reduces the manager's header to the id, the one field the agent's SessionHeader has. A missing
// header stays missing and does not turn into an empty id.
std::optional<SessionHeader> ManagerSessionLog::GetHeader() const {
  auto header = manager_->GetHeader();
  if (!header) return std::nullopt;
  return SessionHeader{header->ID};
}

std::string ManagerSessionLog::GetSessionDir() const { return manager_->GetSessionDir(); }

Result<std::string> ManagerSessionLog::AppendMessage(const provider::Message& message) {
  return manager_->AppendMessage(message);
}

Result<std::vector<std::string>> ManagerSessionLog::AppendMessages(
    const std::vector<provider::Message>& messages) {
  return manager_->AppendMessages(messages);
}

Result<std::string> ManagerSessionLog::AppendCompaction(const std::string& summary,
                                                        const std::string& first_kept_entry_id,
                                                        int64_t tokens_before) {
  return manager_->AppendCompaction(summary, first_kept_entry_id, tokens_before);
}

std::optional<CompactionEntry> ManagerSessionLog::GetLatestCompaction() const {
  auto latest = manager_->GetLatestCompaction();
  if (!latest) return std::nullopt;
  // The values are matched by position, and the first three are all strings. Reordering the
  // members of CompactionEntry would still compile and would silently swap the id, the summary or
  // the first kept entry, so change both places together.
  return CompactionEntry{latest->ID, latest->Summary, latest->FirstKeptEntry, latest->TokensBefore};
}

Status ManagerSessionLog::Reload() { return manager_->Reload(); }

// The usage pointer is handed on as it is, null included. Nothing is filtered here, so the
// interface's rule that an absent usage records nothing depends on the manager.
Status ManagerSessionLog::RecordUsageFromProviderUsage(const std::string& provider_name,
                                                       const std::string& api,
                                                       const std::string& model_id,
                                                       const provider::Usage* usage,
                                                       int64_t latency_ms) {
  return manager_->RecordUsageFromProviderUsage(provider_name, api, model_id, usage, latency_ms);
}

Status ManagerSessionLog::StartConversationTurn(const std::string& turn_id,
                                                const std::string& intent_id,
                                                const std::string& run_id) {
  return manager_->StartConversationTurn(turn_id, intent_id, run_id);
}

Status ManagerSessionLog::EndConversationTurn(const std::string& turn_id, const std::string& status,
                                              const std::string& reason) {
  return manager_->EndConversationTurn(turn_id, status, reason);
}

// With GetReplayState, this is what sessionRecoveryLog asks for beyond SessionLog. The target is
// an entry id, such as one from the list that GetReplayState returns.
Result<std::string> ManagerSessionLog::AppendContentOverride(const std::string& target_entry_id,
                                                             const std::string& reason,
                                                             const std::string& code,
                                                             const provider::Message& message) {
  return manager_->AppendContentOverride(target_entry_id, reason, code, message);
}

std::pair<std::vector<provider::Message>, std::vector<std::string>>
ManagerSessionLog::GetReplayState() const {
  // Messages and entry ids come from a single call, so they describe the same state of the log.
  // Fetching them separately could let an append fall in between and leave the two lists out of
  // step.
  session::ReplayState state = manager_->GetReplayState();
  // Moving is fine because `state` is a local object; the message contents are not copied a second
  // time.
  return {std::move(state.Messages), std::move(state.EntryIDs)};
}

std::optional<ModelChange> ManagerSessionLog::GetLatestModelChange() const {
  auto change = manager_->GetLatestModelChange();
  if (!change) return std::nullopt;
  // Filled by position with two strings: provider first, then model id.
  return ModelChange{change->Provider, change->ModelID};
}

// Gives the bare level. None means that no change was recorded, which a caller can tell apart from
// a recorded empty level.
std::optional<std::string> ManagerSessionLog::GetLatestThinkingLevelChange() const {
  auto change = manager_->GetLatestThinkingLevelChange();
  if (!change) return std::nullopt;
  return change->ThinkingLevel;
}

std::shared_ptr<ManagerSessionLog> NewManagerSessionLog(std::shared_ptr<session::Manager> manager) {
  // A null manager yields a null log, not an adapter around nothing: the methods above dereference
  // manager_ without checking it. Callers therefore have to test the returned pointer.
  if (!manager) return nullptr;
  return std::make_shared<ManagerSessionLog>(std::move(manager));
}

std::shared_ptr<session::Manager> SessionManagerOf(const std::shared_ptr<SessionLog>& log) {
  // A dynamic_cast of a null pointer is null, so an absent log and a log of another implementation
  // both end in a null manager. Callers can't tell the two apart.
  const auto* stored = dynamic_cast<const ManagerSessionLog*>(log.get());
  return stored ? stored->Manager() : nullptr;
}

// The returned function captures nothing, so it can be copied and can outlive its creator. The
// choice between a sub-agent session and an ordinary one is made anew at each call.
SessionFactory NewManagerSessionFactory() {
  return [](const std::string& work_dir, const std::string& session_dir,
            bool sub_agent) -> std::shared_ptr<SessionLog> {
    std::unique_ptr<session::Manager> manager =
        sub_agent ? session::Manager::NewSubAgent(work_dir, session_dir)
                  : session::Manager::New(work_dir, session_dir);
    // Ownership passes from the unique_ptr to the shared_ptr that the log holds. If the manager is
    // null, the factory returns null too.
    return NewManagerSessionLog(std::move(manager));
  };
}

// ---------------------------------------------------------------------------------------
// Responses storage

session::ResponseRun SessionResponseRun(const provider::ResponseRun& run) {
  // Here the id is copied unchanged, without RowID. Designated initializers leave an unnamed
  // member at its default, so a field added to both structs must be added here and in
  // ProviderResponseRun, or its value is lost on the way.
  return session::ResponseRun{
      .ID = run.ID,
      .SessionID = run.SessionID,
      .LocalRunID = run.LocalRunID,
      .LocalTurnID = run.LocalTurnID,
      .MessageID = run.MessageID,
      .ResponseID = run.ResponseID,
      .Provider = run.Provider,
      .API = run.API,
      .State = run.State,
      .PollingURL = run.PollingURL,
      .LastEventSequence = run.LastEventSequence,
      .CancelRequested = run.CancelRequested,
      .CreatedAt = run.CreatedAt,
      .UpdatedAt = run.UpdatedAt,
  };
}

// The mirror of SessionResponseRun, used when runs are read back. The two must list the same
// fields, or a run that is loaded, changed and saved again loses what one of them leaves out.
provider::ResponseRun ProviderResponseRun(const session::ResponseRun& run) {
  return provider::ResponseRun{
      .ID = run.ID,
      .SessionID = run.SessionID,
      .LocalRunID = run.LocalRunID,
      .LocalTurnID = run.LocalTurnID,
      .MessageID = run.MessageID,
      .ResponseID = run.ResponseID,
      .Provider = run.Provider,
      .API = run.API,
      .State = run.State,
      .PollingURL = run.PollingURL,
      .LastEventSequence = run.LastEventSequence,
      .CancelRequested = run.CancelRequested,
      .CreatedAt = run.CreatedAt,
      .UpdatedAt = run.UpdatedAt,
  };
}

namespace {

// The provider layer's view of the Responses tables. It has no members: the session directory in
// each call selects the storage, so one object can serve several sessions.
class SessionResponseStore final : public provider::ResponseStore {
 public:
  Status SaveResponseTurn(const std::string& session_dir,
                          const provider::ResponseTurn& turn) override {
    // An empty id, or one that is not a number, becomes 0 and so stands for a new row; "17"
    // addresses row 17.
    return session::SaveResponseTurn(session_dir, session::ResponseTurn{
                                                      .ID = RowID(turn.ID),
                                                      .SessionID = turn.SessionID,
                                                      .LocalTurnID = turn.LocalTurnID,
                                                      .MessageID = turn.MessageID,
                                                      .RequestID = turn.RequestID,
                                                      .ResponseID = turn.ResponseID,
                                                      .PreviousResponseID = turn.PreviousResponseID,
                                                      .ConversationID = turn.ConversationID,
                                                      .Provider = turn.Provider,
                                                      .API = turn.API,
                                                      .Model = turn.Model,
                                                      .StateMode = turn.StateMode,
                                                      .Status = turn.Status,
                                                      .IncompleteReason = turn.IncompleteReason,
                                                      .RequestSummary = turn.RequestSummary,
                                                      .ResponseSummary = turn.ResponseSummary,
                                                      .CreatedAt = turn.CreatedAt,
                                                      .CompletedAt = turn.CompletedAt,
                                                  });
  }

  // The archived item gets the same id conversion as a turn. SanitizedJSON is passed on as
  // received; no sanitizing happens at this level.
  Status SaveResponseItem(const std::string& session_dir,
                          const provider::ResponseItemArchive& item) override {
    return session::SaveResponseItem(session_dir, session::ResponseItemArchive{
                                                      .ID = RowID(item.ID),
                                                      .SessionID = item.SessionID,
                                                      .LocalTurnID = item.LocalTurnID,
                                                      .ResponseID = item.ResponseID,
                                                      .ItemID = item.ItemID,
                                                      .OutputIndex = item.OutputIndex,
                                                      .ItemType = item.ItemType,
                                                      .ItemStatus = item.ItemStatus,
                                                      .ItemKey = item.ItemKey,
                                                      .SanitizedJSON = item.SanitizedJSON,
                                                      .CreatedAt = item.CreatedAt,
                                                  });
  }

  Status SaveResponseRun(const std::string& session_dir,
                         const provider::ResponseRun& run) override {
    return session::SaveResponseRun(session_dir, SessionResponseRun(run));
  }

  // The result has two layers: an error means that the lookup failed, while a success holding an
  // empty optional means that there is no such run.
  Result<std::optional<provider::ResponseRun>> GetResponseRun(
      const std::string& session_dir, const std::string& session_id,
      const std::string& local_run_id) override {
    auto run = QUARN_TRY(session::GetResponseRun(session_dir, session_id, local_run_id));
    // The optional type is written out so that the Result is built as a success with no run
    // inside.
    if (!run) return std::optional<provider::ResponseRun>();
    return std::optional<provider::ResponseRun>(ProviderResponseRun(*run));
  }

  Result<std::vector<provider::ResponseRun>> ListResponseRuns(const std::string& session_dir,
                                                              const std::string& session_id,
                                                              int limit) override {
    // The limit is not checked or clamped here, and the loop below keeps the order in which
    // storage returned the runs.
    auto runs = QUARN_TRY(session::ListResponseRuns(session_dir, session_id, limit));
    std::vector<provider::ResponseRun> out;
    out.reserve(runs.size());
    for (const auto& run : runs) out.push_back(ProviderResponseRun(run));
    return out;
  }

  // Row and version are read together. The version is what a caller can later give as
  // `expected_version` to CompareAndSwapResponseSessionState.
  Result<std::optional<provider::ResponseSessionState>> GetResponseSessionState(
      const std::string& session_dir, const std::string& session_id) override {
    auto row = QUARN_TRY(session::GetResponseSessionState(session_dir, session_id));
    if (!row) return std::optional<provider::ResponseSessionState>();
    return std::optional<provider::ResponseSessionState>(provider::ResponseSessionState{
        .SessionID = row->SessionID,
        .StateMode = row->StateMode,
        .PreviousResponseID = row->PreviousResponseID,
        .ConversationID = row->ConversationID,
        .Provider = row->Provider,
        .API = row->API,
        .Model = row->Model,
        .Version = row->Version,
        .UpdatedAt = row->UpdatedAt,
    });
  }

  Result<bool> CompareAndSwapResponseSessionState(
      const std::string& session_dir, int64_t expected_version,
      const provider::ResponseSessionState& state) override {
    // The expected version and state.Version are separate inputs, and neither is computed from the
    // other here. The comparison and the write are left to one storage call; a read and check at
    // this level would let another writer slip in between.
    return session::CompareAndSwapResponseSessionState(
        session_dir, expected_version,
        session::ResponseSessionState{
            .SessionID = state.SessionID,
            .StateMode = state.StateMode,
            .PreviousResponseID = state.PreviousResponseID,
            .ConversationID = state.ConversationID,
            .Provider = state.Provider,
            .API = state.API,
            .Model = state.Model,
            .Version = state.Version,
            .UpdatedAt = state.UpdatedAt,
        });
  }

  Result<std::vector<provider::ResponseReplayTurn>> ListResponseReplayTurns(
      const std::string& session_dir, const std::string& session_id, int limit) override {
    auto turns = QUARN_TRY(session::ListResponseReplayTurns(session_dir, session_id, limit));
    std::vector<provider::ResponseReplayTurn> out;
    out.reserve(turns.size());
    // The reference is deliberately not const: with a const one the moves below would quietly
    // become copies.
    for (auto& turn : turns) {
      // Positional again: turn id, then items. `turns` is local and not read after the loop, so
      // emptying its elements does no harm.
      out.push_back({std::move(turn.LocalTurnID), std::move(turn.Items)});
    }
    return out;
  }
};

// ---------------------------------------------------------------------------------------
// Tool-execution records

session::ToolExecutionRecord ToSession(const ToolExecutionRecord& r) {
  // Only the id changes its type; the other fields are copied as they are. Claims and updates both
  // go through here, so a field left out would be missing from both writes.
  return session::ToolExecutionRecord{
      .ID = RowID(r.ID),
      .SessionID = r.SessionID,
      .LocalTurnID = r.LocalTurnID,
      .ExecutionKey = r.ExecutionKey,
      .Provider = r.Provider,
      .API = r.API,
      .ResponseID = r.ResponseID,
      .ProviderCallID = r.ProviderCallID,
      .ToolKind = r.ToolKind,
      .ToolName = r.ToolName,
      .ArgsHash = r.ArgsHash,
      .ExecutionState = r.ExecutionState,
      .ResultSummary = r.ResultSummary,
      .ProviderMetadata = r.ProviderMetadata,
      .SideEffecting = r.SideEffecting,
      .CreatedAt = r.CreatedAt,
      .CompletedAt = r.CompletedAt,
  };
}

ToolExecutionRecord FromSession(const session::ToolExecutionRecord& r) {
  // The reverse of ToSession, needed for the answer to a claim. A stored row 42 gets the id "42",
  // which ToSession turns back into 42 when the same record is updated later.
  return ToolExecutionRecord{
      .ID = RowIDText(r.ID),
      .SessionID = r.SessionID,
      .LocalTurnID = r.LocalTurnID,
      .ExecutionKey = r.ExecutionKey,
      .Provider = r.Provider,
      .API = r.API,
      .ResponseID = r.ResponseID,
      .ProviderCallID = r.ProviderCallID,
      .ToolKind = r.ToolKind,
      .ToolName = r.ToolName,
      .ArgsHash = r.ArgsHash,
      .ExecutionState = r.ExecutionState,
      .ResultSummary = r.ResultSummary,
      .ProviderMetadata = r.ProviderMetadata,
      .SideEffecting = r.SideEffecting,
      .CreatedAt = r.CreatedAt,
      .CompletedAt = r.CompletedAt,
  };
}

// Tool-execution records for the agent, again without state of its own. The rules about keys,
// collisions and writable states are enforced by the session functions, not by this class.
class SessionToolExecutionStore final : public ToolExecutionStore {
 public:
  Result<ToolExecutionClaim> ClaimToolExecutionRecord(const std::string& session_dir,
                                                      ToolExecutionRecord record) override {
    // The pair holds the stored record and whether this call inserted it. For a key that already
    // exists, the caller gets the earlier record with its id and state, not the one it passed in,
    // and Claimed is false.
    auto claim = QUARN_TRY(session::ClaimToolExecutionRecord(session_dir, ToSession(record)));
    return ToolExecutionClaim{FromSession(claim.first), claim.second};
  }
  Status UpdateToolExecutionRecord(const std::string& session_dir,
                                   const ToolExecutionRecord& record) override {
    return session::UpdateToolExecutionRecord(session_dir, ToSession(record));
  }
  Result<bool> ReclaimInterruptedToolExecution(const std::string& session_dir,
                                               const std::string& execution_key) override {
    // Addressed by the execution key, so no row id conversion is needed. A false result is a
    // success: the call worked but the record was not set back to running.
    return session::ReclaimInterruptedToolExecution(session_dir, execution_key);
  }
};

}  // namespace

// Each call makes a new object. As the store keeps nothing between calls, several of them behave
// like one.
std::shared_ptr<provider::ResponseStore> NewSessionResponseStore() {
  return std::make_shared<SessionResponseStore>();
}

std::shared_ptr<ToolExecutionStore> NewSessionToolExecutionStore() {
  return std::make_shared<SessionToolExecutionStore>();
}

}  // namespace quarn::agent
