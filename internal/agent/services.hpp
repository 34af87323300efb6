// What the agent needs of the subsystems that store sessions, runs and tool executions and
// that write the system prompt. The agent calls these interfaces only; the session log, the
// run storage and the prompt builder implement them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/prompt/system_prompt.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/usage.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agent {

/// Starts and ends the conversation turns of runs.
class conversationTurnStore {
 public:
  virtual ~conversationTurnStore() = default;
  virtual Status StartConversationTurn(const std::string& turn_id, const std::string& intent_id,
                                       const std::string& run_id) = 0;
  /// `status` is "completed", "cancelled", "incomplete" or "failed"; `reason` the run's stop
  /// reason.
  virtual Status EndConversationTurn(const std::string& turn_id, const std::string& status,
                                     const std::string& reason) = 0;
};

/// The header of a stored session.
struct SessionHeader {
  std::string ID;
};

/// A compaction record of the session log: the summary that stands for every entry before
/// the first kept one.
struct CompactionEntry {
  std::string id;
  std::string summary;
  /// Empty when nothing was kept or the first kept message had no entry of its own.
  std::string firstKeptEntryId;
  int64_t tokensBefore = 0;
};

/// The session log of one session: the persistent copy of the history. Every method is safe
/// from any thread and may block on storage.
class SessionLog : public conversationTurnStore {
 public:
  /// A copy of the header, or nothing before the session has one.
  virtual std::optional<SessionHeader> GetHeader() const = 0;
  /// The folder that holds the session's database.
  virtual std::string GetSessionDir() const = 0;
  /// Writes one "message" entry after the current leaf and returns its id; on failure writes
  /// nothing.
  virtual Result<std::string> AppendMessage(const provider::Message& message) = 0;
  /// Writes the messages in order, each the parent of the next; returns their ids in order.
  virtual Result<std::vector<std::string>> AppendMessages(
      const std::vector<provider::Message>& messages) = 0;
  /// Writes a "compaction" entry after the current leaf and returns its id; on failure
  /// writes nothing.
  virtual Result<std::string> AppendCompaction(const std::string& summary,
                                               const std::string& first_kept_entry_id,
                                               int64_t tokens_before) = 0;
  /// The latest compaction entry, or nothing when the session has none.
  virtual std::optional<CompactionEntry> GetLatestCompaction() const = 0;
  /// Re-reads the session from storage; the previous state stays on failure.
  virtual Status Reload() = 0;
  /// Records one usage-statistics row; nothing for an absent usage.
  virtual Status RecordUsageFromProviderUsage(const std::string& provider_name,
                                              const std::string& api, const std::string& model_id,
                                              const provider::Usage* usage,
                                              int64_t latency_ms) = 0;
};

/// "run-user-<run id>", or empty for an empty run id: the entry id of a run's user message
/// when the execution runtime writes it.
std::string RunUserEntryID(const std::string& run_id);
/// "run-assistant-<run id>", or empty for an empty run id.
std::string RunAssistantEntryID(const std::string& run_id);

/// A durable record that a tool call was claimed for execution.
struct ToolExecutionRecord {
  std::string ID;
  std::string SessionID;
  std::string LocalTurnID;
  std::string ExecutionKey;
  std::string Provider;
  std::string API;
  std::string ResponseID;
  std::string ProviderCallID;
  std::string ToolKind;
  std::string ToolName;
  std::string ArgsHash;
  /// "running", "completed", "interrupted", "retry_requested", ...
  std::string ExecutionState;
  std::string ResultSummary;     // JSON
  std::string ProviderMetadata;  // JSON
  bool SideEffecting = false;
  Time CreatedAt;
  std::optional<Time> CompletedAt;
};

/// The outcome of a claim: the stored record and whether this claim inserted it.
struct ToolExecutionClaim {
  ToolExecutionRecord Record;
  bool Claimed = false;
};

/// The exactly-once records of tool executions of a session's database. Safe from any thread;
/// each operation is one transaction.
class ToolExecutionStore {
 public:
  virtual ~ToolExecutionStore() = default;
  /// Inserts `record` unless one with its key exists and returns the stored record. A stored
  /// record whose session, turn, provider, API, tool name, arguments hash or (when given)
  /// provider call id differ is the error "execution key collision for %q".
  virtual Result<ToolExecutionClaim> ClaimToolExecutionRecord(const std::string& session_dir,
                                                              ToolExecutionRecord record) = 0;
  /// Writes state, summary, metadata and completion time while the stored state is "running"
  /// or "retry_requested"; otherwise "tool execution %q is no longer writable".
  virtual Status UpdateToolExecutionRecord(const std::string& session_dir,
                                           const ToolExecutionRecord& record) = 0;
  /// Sets a reclaimable record (not side-effecting and "running" or "interrupted", or
  /// "retry_requested") back to "running"; true when it did.
  virtual Result<bool> ReclaimInterruptedToolExecution(const std::string& session_dir,
                                                       const std::string& execution_key) = 0;
};

/// What the system prompt is written from: the prompt builder's own record.
using SystemPromptOptions = prompt::SystemPromptOptions;

/// Writes the system prompt from the mode, the tool names, the work directory, the project
/// rules and the options. Must not fail. The default is prompt::BuildSystemPromptWithOptions.
using SystemPromptBuilder = std::function<std::string(
    const std::string& mode, const std::vector<std::string>& tool_names,
    const std::string& work_dir, const std::string& rule_content, const SystemPromptOptions&)>;

}  // namespace quarn::agent
