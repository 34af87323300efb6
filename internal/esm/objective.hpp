// Supervisor mode: one long objective per session, kept in the sessions database and moved
// through its statuses by the store's operations. Every operation runs in one write
// transaction of the cached connection, so writers in several processes never overwrite
// each other's columns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/session/esm_guidance.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::esm {

inline const ErrorKind ErrObjectiveNotFound{"esm objective not found"};
inline const ErrorKind ErrObjectiveExists{"esm objective already exists"};
inline const ErrorKind ErrObjectiveEmpty{"esm objective cannot be empty"};
inline const ErrorKind ErrInvalidTransition{"invalid esm status transition"};

/// Statuses of an objective.
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusPaused = "paused";
inline constexpr std::string_view kStatusUsageLimited = "usage_limited";
inline constexpr std::string_view kStatusBlocked = "blocked";
inline constexpr std::string_view kStatusCompleteCandidate = "complete_candidate";
inline constexpr std::string_view kStatusComplete = "complete";

/// Phases: the role that runs next or now.
inline constexpr std::string_view kPhaseWorker = "worker";
inline constexpr std::string_view kPhaseCritic = "critic";
inline constexpr std::string_view kPhaseAudit = "audit";
inline constexpr std::string_view kPhaseComplete = "complete";

/// Matching blocker reports from different runs that turn an objective "blocked".
inline constexpr int kBlockedThreshold = 3;
/// Automatic recoveries in a row after which the objective is paused for the user: a role
/// that keeps timing out must not spend tokens for ever.
inline constexpr int kMaxConsecutiveRecoveries = 5;
/// Rejected worker reports or completion candidates in a row after which the objective is
/// paused: a model that never reports as asked must not be called for ever.
inline constexpr int kMaxConsecutiveRejections = 5;

struct Objective {
  std::string SessionID;
  std::string ESMID;
  std::string Objective;
  std::string Status;
  std::int64_t TokensUsed = 0;
  std::int64_t TimeUsedMS = 0;
  int BlockedCount = 0;
  std::string BlockedReason;
  std::string BlockedRunID;
  std::string CompletionReason;
  std::string CompletionRunID;
  std::string CompletionReview;
  std::string Phase;
  std::string ProgressSummary;
  std::vector<std::string> RemainingWork;
  int RejectionCount = 0;
  std::string RejectionRunID;
  int RecoveryCount = 0;
  std::string RecoveryReason;
  /// Why the supervisor paused the objective by itself; empty otherwise. Cleared when the
  /// user changes the status.
  std::string PauseReason;
  Time CreatedAt;
  Time UpdatedAt;

  friend bool operator==(const esm::Objective&, const esm::Objective&) = default;
};

bool HasObjective(const std::optional<Objective>& objective);
bool CanAutoRun(const std::optional<Objective>& objective);

/// What most operations give back: the objective (as written, or as read when the
/// operation refused) together with the operation's error. Either may be absent.
struct ObjectiveResult {
  std::optional<Objective> objective;
  std::optional<Error> err;

  ObjectiveResult() = default;
  ObjectiveResult(Objective o) : objective(std::move(o)) {}  // NOLINT: implicit
  ObjectiveResult(Error e) : err(std::move(e)) {}            // NOLINT: implicit
  ObjectiveResult(std::optional<Objective> o, std::optional<Error> e)
      : objective(std::move(o)), err(std::move(e)) {}

  bool ok() const { return !err.has_value(); }
};

/// Time text of the stored rows: RFC 3339 in UTC with up to nine fraction digits; the zero
/// time is empty text.
std::string formatTime(const Time& t);
/// Reads formatTime's text (or plain RFC 3339); empty or unreadable text is the zero time.
Time parseTime(std::string_view text);

/// Items trimmed, empty ones dropped.
std::vector<std::string> normalizeStringSlice(const std::vector<std::string>& items);

/// True when both texts, trimmed, are equal ignoring letter case and the first is not empty.
bool sameBlockedReason(std::string_view a, std::string_view b);
/// Whether a run failed because the provider reported a usage, rate or quota limit.
bool IsUsageLimitError(const std::optional<Error>& err);

class Store {
 public:
  using Clock = std::function<Time()>;

  /// An empty session directory is the platform's default one. Without a clock the store
  /// uses the current time in UTC.
  explicit Store(std::string session_dir, Clock now = {});

  const std::string& sessionDir() const { return session_dir_; }

  [[nodiscard]] Result<Objective> Get(const Context& ctx, std::string_view session_id) const;
  ObjectiveResult Create(const Context& ctx, std::string_view session_id, std::string_view text);
  ObjectiveResult Edit(const Context& ctx, std::string_view session_id, std::string_view text);
  [[nodiscard]] quarn::Status Clear(const Context& ctx, std::string_view session_id);

  // Lifecycle operations.
  ObjectiveResult Pause(const Context& ctx, std::string_view session_id);
  ObjectiveResult MarkUsageLimited(const Context& ctx, std::string_view session_id);
  ObjectiveResult Resume(const Context& ctx, std::string_view session_id);
  ObjectiveResult SetPhase(const Context& ctx, std::string_view session_id, std::string_view phase);
  ObjectiveResult RecordWorkerProgress(const Context& ctx, std::string_view session_id,
                                       std::string_view summary,
                                       const std::vector<std::string>& remaining);
  /// Without a list the objective keeps its remaining work; an empty list empties it. The
  /// recovery that reaches kMaxConsecutiveRecoveries also pauses the objective, with the
  /// pause reason "5 automatic recoveries in a row".
  ObjectiveResult RecordRecovery(const Context& ctx, std::string_view session_id,
                                 std::string_view reason, std::string_view summary,
                                 const std::optional<std::vector<std::string>>& remaining);
  ObjectiveResult AccountUsage(const Context& ctx, std::string_view session_id, std::int64_t tokens,
                               std::int64_t ms);
  ObjectiveResult UpdateFromModel(const Context& ctx, std::string_view session_id,
                                  std::string_view status, std::string_view reason);
  ObjectiveResult UpdateFromModelForRun(const Context& ctx, std::string_view session_id,
                                        std::string_view status, std::string_view reason,
                                        std::string_view run_id);
  ObjectiveResult MarkCompleteFromAudit(const Context& ctx, std::string_view session_id,
                                        std::string_view review);
  /// The three rejections advance the rejection streak; the one that reaches
  /// kMaxConsecutiveRejections also pauses the objective, with the pause reason "5 rejected
  /// passes in a row".
  ObjectiveResult RejectCompletionCandidate(const Context& ctx, std::string_view session_id,
                                            std::string_view review);
  ObjectiveResult RejectCompletionCandidateForRun(const Context& ctx, std::string_view session_id,
                                                  std::string_view run_id, std::string_view review,
                                                  const std::vector<std::string>& remaining);
  ObjectiveResult RejectWorkerReport(const Context& ctx, std::string_view session_id,
                                     std::string_view run_id, std::string_view review,
                                     const std::vector<std::string>& remaining);
  ObjectiveResult RecordCompletionReview(const Context& ctx, std::string_view session_id,
                                         std::string_view review);
  ObjectiveResult FinishRun(const Context& ctx, std::string_view session_id,
                            std::string_view run_id);

  // Guidance notes queued by the user for the next roles.
  /// The objective as read before the note was added.
  ObjectiveResult AddGuidance(const Context& ctx, std::string_view session_id,
                              std::string_view text);
  /// Pending notes, oldest first, at most 100.
  [[nodiscard]] Result<std::vector<session::ESMGuidance>> PendingGuidance(
      const Context& ctx, std::string_view session_id) const;
  [[nodiscard]] quarn::Status ConsumeGuidance(const Context& ctx, std::string_view session_id,
                                              const std::vector<std::string>& ids);

  /// The store clock's current time as time text.
  std::string timestamp() const;

  /// What a change function decides about the objective it was given.
  enum class Change { kSave, kKeep, kRefuse };
  using ChangeFunc = std::function<Result<Change>(Objective&)>;

 private:
  /// One read-modify-write in one transaction: reads, lets `change` decide, saves with a
  /// fresh UpdatedAt on kSave (then returns a fresh Get), returns the objective as read on
  /// kKeep, and rolls back with ErrInvalidTransition on kRefuse.
  ObjectiveResult mutate(const Context& ctx, std::string_view session_id, const ChangeFunc& change);
  /// Without a run id, the objective's CompletionRunID.
  ObjectiveResult recordCompletionRejection(const Context& ctx, std::string_view session_id,
                                            std::optional<std::string_view> run_id,
                                            std::string_view review,
                                            const std::vector<std::string>& remaining,
                                            std::string_view expected_status);
  ObjectiveResult setUserStatus(const Context& ctx, std::string_view session_id,
                                std::string_view status);
  ObjectiveResult setRuntimeStatus(const Context& ctx, std::string_view session_id,
                                   std::string_view status);

  std::string session_dir_;
  Clock now_;
};

/// Reads the session's objective on `ex` (the database or an open transaction).
[[nodiscard]] Result<Objective> getObjective(const Context& ctx, db::Executor& ex,
                                             std::string_view session_id);
/// Writes every column but the session id and creation time; no row is db::ErrNoRows.
[[nodiscard]] quarn::Status saveObjective(const Context& ctx, db::Executor& ex,
                                          const Objective& objective);

}  // namespace quarn::esm
