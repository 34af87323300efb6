// The session log manager: one session's header and entries in memory over the rows of a
// sessions database, with creation, opening, reloading, the append operations of the write
// path (fenced by the runtime lease and by the leaf of the stored chain), replay, usage rows
// and turn markers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/message.hpp"
#include "internal/provider/usage.hpp"
#include "internal/session/entry_log.hpp"
#include "internal/session/records.hpp"
#include "internal/session/replay.hpp"
#include "internal/util/error.hpp"

namespace quarn::session {

/// An append found the stored chain moved on since this manager last read it.
inline const ErrorKind ErrSessionModified{"session was modified by another process"};
/// A session row with the id already exists.
inline const ErrorKind ErrSessionIDExists{"session ID already exists"};

/// The payload of an AppendMessages error once some batches were committed: their ids, in
/// order (err.As<CommittedMessageIDs>()). They are in the manager and the database.
struct CommittedMessageIDs {
  std::vector<std::string> ids;
};

/// One session's log. Owned by whoever created or opened it; holds no connection of its own
/// (every operation looks up the process's cached connection). Every member is safe from any
/// thread: writers take the manager's lock exclusively for their whole database work, readers
/// take it shared. Lock order: the manager's lock, then the transaction, then the lease
/// table's mutex.
class Manager {
 public:
  /// An unbound manager for `cwd` in `session_dir` (the default folder when empty); its first
  /// append creates the session.
  static std::unique_ptr<Manager> New(std::string cwd, std::string session_dir);
  /// The same for a sub-agent, whose rows live in "sub_session" and "sub_entries".
  static std::unique_ptr<Manager> NewSubAgent(std::string cwd, std::string session_dir);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Creation. Each takes the lock for its whole run; on failure the manager is left unbound.
  /// A new local session with a generated id.
  [[nodiscard]] Status Init();
  /// A new local session with `id` (generated when empty). An id that has a row fails with
  /// ErrSessionIDExists (wrapped); 8 colliding generated ids fail with "generate unique
  /// session ID: %w".
  [[nodiscard]] Status InitWithID(std::string_view id);
  /// validateBinding first, then the session with that binding (the type stored as given).
  [[nodiscard]] Status InitWithBinding(std::string_view channel_type, std::string_view channel_id);
  [[nodiscard]] Status InitWithIDAndBinding(std::string_view id, std::string_view channel_type,
                                            std::string_view channel_id);

  /// Re-reads the header and entries; on failure the previous contents stay. Errors: "session
  /// manager is not initialized" and those of loading.
  [[nodiscard]] Status Reload();

  // Appends: the new entry's id. A failure writes nothing and leaves entries and leaf as
  // they were; ErrSessionModified when the stored leaf moved, the lease's ErrRuntimeLeaseLost
  // when another process holds the session.
  [[nodiscard]] Result<std::string> AppendMessage(const provider::Message& message);
  /// One "message" per element, in batches of at most 64 per transaction; the ids in input
  /// order. A failing batch returns its error carrying CommittedMessageIDs of the batches
  /// written before it.
  [[nodiscard]] Result<std::vector<std::string>> AppendMessages(
      const std::vector<provider::Message>& messages);
  [[nodiscard]] Result<std::string> AppendModelChange(std::string_view provider_name,
                                                      std::string_view model_id);
  [[nodiscard]] Result<std::string> AppendModeChange(std::string_view mode);
  [[nodiscard]] Result<std::string> AppendThinkingLevelChange(std::string_view level);
  /// A copy of the list; an empty list is stored as absent (null).
  [[nodiscard]] Result<std::string> AppendAdditionalDirectories(
      const std::vector<std::string>& directories);
  [[nodiscard]] Result<std::string> AppendCompaction(std::string_view summary,
                                                     std::string_view first_kept_entry_id,
                                                     std::int64_t tokens_before);
  /// Errors: "content override target entry ID is required", "content override target %s is
  /// not a message entry".
  [[nodiscard]] Result<std::string> AppendContentOverride(std::string_view target_entry_id,
                                                          std::string_view reason,
                                                          std::string_view code,
                                                          const provider::Message& message);
  /// `source` "manual" or "auto". Errors: "session title is required", "invalid session title
  /// source".
  [[nodiscard]] Result<std::string> AppendSessionTitle(std::string_view title,
                                                       std::string_view source);
  /// The same after the newest stored entry: catches up with entries written elsewhere (a run
  /// writes through the database) first, and again, a few times, when one lands in between.
  /// A title follows whatever precedes it. Errors: those of Reload and AppendSessionTitle.
  [[nodiscard]] Result<std::string> AppendSessionTitleAfterLatest(std::string_view title,
                                                                  std::string_view source);
  [[nodiscard]] Result<std::string> AppendSessionInfo(std::string_view title) {
    return AppendSessionTitle(title, "manual");
  }

  // Usage rows and turn markers.
  /// One "request_stats" row under the lease check, no entry.
  [[nodiscard]] Status RecordUsage(std::string_view provider_name, std::string_view protocol,
                                   std::string_view model, std::int64_t input_tokens,
                                   std::int64_t output_tokens, std::int64_t total_tokens,
                                   std::int64_t duration_ms);
  /// Nothing for an absent usage; otherwise RecordUsage with the input tokens derived from
  /// the record.
  [[nodiscard]] Status RecordUsageFromProviderUsage(std::string_view provider_name,
                                                    std::string_view protocol,
                                                    std::string_view model,
                                                    const provider::Usage* usage,
                                                    std::int64_t duration_ms);
  /// A "turn_start" entry (creating the session first when unsaved), then a reload. A failed
  /// reload ends the turn as "failed" with stop reason "turn_reload".
  [[nodiscard]] Status StartConversationTurn(std::string_view turn_id, std::string_view intent_id,
                                             std::string_view run_id);
  /// A "turn_end" entry, then a reload. Error: "session manager is not initialized" without a
  /// header.
  [[nodiscard]] Status EndConversationTurn(std::string_view turn_id, std::string_view status,
                                           std::string_view stop_reason);

  // Getters (copies; never fail).
  std::optional<std::string> GetLeafID() const;
  std::optional<CompactionEntry> GetLatestCompaction() const;
  std::optional<ModelChangeEntry> GetLatestModelChange() const;
  std::optional<ModeChangeEntry> GetLatestModeChange() const;
  std::optional<ThinkingLevelChangeEntry> GetLatestThinkingLevelChange() const;
  /// An empty stored list comes back as absent.
  std::optional<AdditionalDirectoriesEntry> GetLatestAdditionalDirectories() const;
  std::string GetFile() const;
  /// The folder given at construction, else that of the database the handle resolves to.
  std::string GetSessionDir() const;
  std::optional<Header> GetHeader() const;
  std::vector<Entry> GetEntries() const;
  std::string GetCwd() const;
  bool IsSubAgent() const { return sub_agent_; }

  // Header setters (header_setters.cpp): the bindings other subsystems hang on an open
  // session. Each setter holds the lock exclusively across its database write, so readers
  // never see a header that disagrees with a write in progress.
  /// Stores `expert_id` as given (empty clears it) in the header's row ("sub_session" for a
  /// sub-agent's log), then in the header. Errors: "session is not initialized", the
  /// database's (the header keeps its old id).
  [[nodiscard]] Status SetExpertBinding(std::string_view expert_id);
  /// The work directory trimmed and cleaned; when it differs from the header's, it is stored
  /// in the row first. Errors: "session work directory must be an absolute path" (nothing
  /// locked), "session is not initialized", the database's (nothing changes in memory).
  [[nodiscard]] Status SetWorkDir(std::string_view dir);
  /// The header's channel binding in memory only (the stored binding is the bindings
  /// store's). Errors: those of validateBinding, "session is not initialized".
  [[nodiscard]] Status SetSessionBinding(std::string_view channel_type,
                                         std::string_view channel_id);
  /// The header's expert id; empty without a header.
  std::string GetExpertID() const;

  /// The replayed conversation (fresh copies; summaries stamped now).
  ReplayState GetReplayState() const;
  std::vector<provider::Message> GetMessages() const;
  /// The replayed conversation handed to `fn` one message at a time, without copies where
  /// the log allows (see visitReplayMessages), with its entry id. `fn` runs under the read
  /// lock: it must not call back into this manager.
  void VisitMessages(const ReplayVisitor& fn) const;
  /// The same for the replay's messages [begin, end) only; the others are not decoded.
  void VisitMessages(std::size_t begin, std::size_t end, const ReplayVisitor& fn) const;
  /// Every message entry of the log in order, each as its latest override shows it, with no
  /// compaction folded (see visitLoggedMessages); `fn` runs under the read lock.
  void VisitLoggedMessages(const ReplayVisitor& fn) const;
  /// The number of messages of the replay (GetReplayState().Messages.size()), without copying
  /// or decoding them.
  std::size_t MessageCount() const;

  /// "sessions" / "sub_session" and "entries" / "sub_entries".
  std::string_view sessionTable() const { return sub_agent_ ? "sub_session" : "sessions"; }
  std::string_view entriesTable() const { return sub_agent_ ? "sub_entries" : "entries"; }

 private:
  friend Result<std::unique_ptr<Manager>> Open(std::string_view path);
  friend Result<std::unique_ptr<Manager>> openSessionFromDB(std::string_view id,
                                                            std::string_view session_dir);
  Manager(std::string cwd, std::string session_dir, bool sub_agent)
      : cwd_(std::move(cwd)), session_dir_(std::move(session_dir)), sub_agent_(sub_agent) {}

  // All of these run with mu_ held exclusively (or on a manager no other thread sees).
  Status load();
  // Reads the rows written since the last read onto the stored entries, in place of the
  // entries this process appended since; fails (changing nothing) when the rows read before
  // are not the file's any more, for a full load to decide.
  Status reloadTailLocked();
  Status initWithBindingLocked(std::string_view id, std::string_view channel_type,
                               std::string_view channel_id);
  Status ensureSessionLocked();
  Result<std::string> appendLocked(Entry entry);
  struct WriteTarget {
    std::string db_path;
    std::string session_id;
  };
  Result<WriteTarget> resolveEntryWriteTarget() const;
  Status writeEntry(const LogRecord& record);
  Status writeEntries(const std::vector<MessageEntry>& records);
  std::string sessionDirLocked() const;
  EntryBase NewEnvelope(std::string_view type) const;

  mutable std::shared_mutex mu_;
  std::string file_;                    // guarded by mu_
  std::optional<Header> header_;        // guarded by mu_
  EntryLog entries_;                    // guarded by mu_
  std::optional<std::string> leaf_id_;  // guarded by mu_
  std::string cwd_;                     // guarded by mu_
  // The last entry row read from the file (0: none) and that row's id; entries_ holds its
  // stored rows up to there, then what this process appended since.
  std::int64_t read_seq_ = 0;  // guarded by mu_
  std::string read_seq_id_;    // guarded by mu_
  // Bumped whenever entries_ is rebuilt or its order may have changed.
  std::uint64_t log_generation_ = 0;  // guarded by mu_

  // The replay of the first `entries` entries of generation `generation` of the log of
  // session `session_id`: a log asked for its replay again and again (once per run in a
  // server) decodes only what was added since. Kept from the second replay on, so that a
  // process asking once holds no second copy of a long history.
  struct ReplayCache {
    std::uint64_t generation = 0;
    std::string session_id;
    std::size_t entries = 0;
    bool overrides = false;  // the cached part holds a content override
    ReplayState state;
  };
  mutable std::mutex replay_mu_;
  mutable std::optional<ReplayCache> replay_cache_;  // guarded by replay_mu_
  mutable int replay_builds_ = 0;                    // guarded by replay_mu_
  const std::string session_dir_;       // fixed at construction
  const bool sub_agent_;
};

/// Checks a channel binding: an empty type counts as "local"; "local session cannot have
/// channel ID", "unsupported channel type %q", "channel ID is required for %s session".
[[nodiscard]] Status validateBinding(std::string_view channel_type, std::string_view channel_id);

// Opening: each returns a new manager with its header and entries loaded.
/// The session of a handle path. Errors: "read session handle file: %w", "could not
/// determine session ID from %s", "session %q not registered in DB".
[[nodiscard]] Result<std::unique_ptr<Manager>> Open(std::string_view path);
/// A handle path when `value` ends with ".db" or contains "/", else OpenByID.
[[nodiscard]] Result<std::unique_ptr<Manager>> OpenByPathOrID(std::string_view cwd,
                                                              std::string_view session_dir,
                                                              std::string_view value);
/// A session of `cwd` by exact id or unique prefix (ASCII letters without case). Errors:
/// "session %s not found for cwd %s", "session ID %s is ambiguous for cwd %s".
[[nodiscard]] Result<std::unique_ptr<Manager>> OpenByID(std::string_view cwd,
                                                        std::string_view session_dir,
                                                        std::string_view id_or_prefix);
/// A session of any work directory by exact id. Errors: "session id is empty", "session %s
/// not found" (no database), and those of loading.
[[nodiscard]] Result<std::unique_ptr<Manager>> OpenByIDExact(std::string_view session_dir,
                                                             std::string_view id);
/// The stored header of a session by exact id, without loading its log; none when the
/// sessions database or the session is absent. Errors: "session id is empty", an invalid id,
/// and read errors.
[[nodiscard]] Result<std::optional<Header>> ReadHeaderByIDExact(std::string_view session_dir,
                                                                std::string_view id);
/// The shared path of OpenByID and OpenByIDExact.
[[nodiscard]] Result<std::unique_ptr<Manager>> openSessionFromDB(std::string_view id,
                                                                 std::string_view session_dir);
/// The most recently active session of `cwd`, or a new one when it has none.
[[nodiscard]] Result<std::unique_ptr<Manager>> ContinueRecent(std::string_view cwd,
                                                              std::string_view session_dir);

/// The directory list of the session's newest additional-directories entry (empty when none).
[[nodiscard]] Result<std::vector<std::string>> LatestAdditionalDirectoriesByID(
    std::string_view session_dir, std::string_view id);
/// The session's newest model change, if any.
[[nodiscard]] Result<std::optional<ModelChangeEntry>> LatestModelChangeByID(
    std::string_view session_dir, std::string_view id);

namespace detail {
/// For tests: the generator of new session ids (empty restores GenerateID).
void SetSessionIDGeneratorForTest(std::function<std::string()> generate);
}  // namespace detail

}  // namespace quarn::session
