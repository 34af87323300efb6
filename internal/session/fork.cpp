// The entry point of session fork: option checks, request idempotency, the fork lease, the
// refusals, and the two transactions with the snapshot comparison between them.
#include "internal/session/fork.hpp"

#include <set>

#include "internal/dao/conversation_turn_dao.hpp"
#include "internal/dao/run_event_dao.hpp"
#include "internal/dao/run_status.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/platform/platform.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::session {
namespace {

// Filled in before the fingerprint is taken, so a request without a title mode and one that says
// "increment" count as identical.
constexpr std::string_view kDefaultTitleMode = "increment";

// Absent parent and kind columns become empty strings, since ForkResult has no way to express
// null.
ForkResult ResultFromRecord(const ForkSessionRecord& row) {
  return ForkResult{.SessionID = row.ID,
                    .ParentSessionID = row.ParentSession.value_or(""),
                    .ForkKind = row.ForkKind.value_or(""),
                    .BoundarySeq = row.ForkBoundary,
                    .SeedLength = row.SeedLength};
}

Result<ForkResult> forkResultByID(const Context& ctx, db::Executor& ex, std::string_view child_id) {
  const ForkSessionRecord row = QUARN_TRY(ForkDAO::FindSession(ctx, ex, child_id));
  return ResultFromRecord(row);
}

// The child of an earlier identical request, nullopt when the request is new, or
// ErrForkIdempotencyConflict when the request id was used with other options.
Result<std::optional<ForkResult>> earlierFork(const Context& ctx, db::Executor& ex,
                                              std::string_view key_hash, std::string_view source_id,
                                              std::string_view fingerprint) {
  // The lookup uses the key hash together with the source, so one request id used on two sources
  // names two independent requests.
  Result<ForkRequestRecord> found = ForkDAO::FindRequest(ctx, ex, key_hash, source_id);
  if (!found) {
    if (IsError(found.error(), db::ErrNoRows)) return std::optional<ForkResult>();
    return Fail(found.error());
  }
  // For example, a request first made as "s1|5|increment" and repeated with seq 7 gives
  // "s1|7|increment" and is refused, not answered with a child cut at another place.
  if (found->RequestFingerprint != fingerprint) return Fail(ErrForkIdempotencyConflict);
  // If the recorded child's row is gone, its lookup error is returned; the request is not treated
  // as new, so no second child is made.
  ForkResult result = QUARN_TRY(forkResultByID(ctx, ex, found->ChildSessionID));
  return std::optional<ForkResult>(std::move(result));
}

// Keeps the order in which ListEntries returns the rows. absorbForkMetadata stops at the first
// later turn start and the seed must be ascending, so both depend on rising seq.
Result<std::vector<forkSourceEntry>> loadForkEntriesTx(const Context& ctx, db::Tx& tx,
                                                       std::string_view source_id) {
  const std::vector<ForkEntryRecord> rows = QUARN_TRY(ForkDAO::ListEntries(ctx, tx, source_id));
  std::vector<forkSourceEntry> out;
  out.reserve(rows.size());
  for (const ForkEntryRecord& row : rows) {
    out.push_back(forkSourceEntry{.Seq = row.Seq,
                                  .ID = row.ID,
                                  .Type = row.Type,
                                  .ParentID = row.ParentID,
                                  .Timestamp = row.Timestamp,
                                  .Data = row.Data});
  }
  return out;
}

// The order is kept as well: the default boundary is found by walking this list from its end.
Result<std::vector<ConversationTurn>> loadForkTurnsTx(const Context& ctx, db::Tx& tx,
                                                      std::string_view source_id) {
  const std::vector<dao::ConversationTurnRecord> rows =
      QUARN_TRY(dao::ConversationTurnDAO::ListFrom(ctx, tx, source_id));
  std::vector<ConversationTurn> out;
  out.reserve(rows.size());
  for (const dao::ConversationTurnRecord& r : rows) {
    out.push_back(scanConversationTurnRecord(r.ID, r.SessionID, r.IntentID, r.Kind, r.Status,
                                             r.StartSeq, r.EndSeq, r.StartedAt, r.EndedAt));
  }
  return out;
}

// Both transactions must take the fingerprint through this helper with the same list of statuses,
// or their comparison would mean nothing.
Result<ForkFingerprintRecord> forkSourceFingerprintTx(const Context& ctx, db::Tx& tx,
                                                      std::string_view source_id) {
  return ForkDAO::Fingerprint(ctx, tx, source_id, dao::NonTerminalSessionRunStatuses());
}

// The "decision" object of a decision event's data: its id and status, or nullopt when the
// data does not hold one.
struct decisionRecord {
  std::string ID;
  std::string Status;
};
// A missing or null "decision" gives an empty record, while malformed data gives nullopt.
// pendingDecisionsTx skips both, the first because its id is empty.
std::optional<decisionRecord> DecisionOf(std::string_view data) {
  Result<ordered_json> parsed = ParseJSON(data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const ordered_json* decision = FindKeyFold(*parsed, "decision");
  if (decision == nullptr || decision->is_null()) return decisionRecord{};
  if (!decision->is_object()) return std::nullopt;
  decisionRecord out;
  if (const ordered_json* id = FindKeyFold(*decision, "id")) {
    if (!ReadJSONValue(*id, out.ID)) return std::nullopt;
  }
  if (const ordered_json* status = FindKeyFold(*decision, "status")) {
    if (!ReadJSONValue(*status, out.Status)) return std::nullopt;
  }
  return out;
}

// The "sessions" row of the source exists and it is quiet: no active run, open turn or
// pending decision.
Status checkSourceQuietTx(const Context& ctx, db::Tx& tx, std::string_view source_id) {
  Result<ForkSessionRecord> source = ForkDAO::FindSession(ctx, tx, source_id);
  if (!source) {
    if (IsError(source.error(), db::ErrNoRows)) return Fail(ErrForkSourceNotFound);
    return Fail(source.error());
  }
  const std::int64_t runs =
      QUARN_TRY(ForkDAO::ActiveRunCount(ctx, tx, source_id, dao::NonTerminalSessionRunStatuses()));
  if (runs > 0) return Fail(ErrForkSourceActive);
  const std::int64_t open = QUARN_TRY(ForkDAO::OpenTurnCount(ctx, tx, source_id));
  if (open > 0) return Fail(ErrForkSourceActive);
  // Replaying the whole event list comes last, so it is not done when a run or an open turn has
  // already settled the answer.
  if (QUARN_TRY(pendingDecisionsTx(ctx, tx, source_id))) return Fail(ErrForkSourceActive);
  return Ok();
}

// Carries the first transaction's findings out of its scope: the seed to write and the snapshot to
// compare with before writing it.
struct firstPass {
  std::optional<ForkResult> earlier;  // an identical request committed meanwhile
  forkSeed seed;
  ForkFingerprintRecord snapshot;
};

}  // namespace

void to_json(ordered_json& j, const ForkResult& v) {
  // Starting from a fresh object drops whatever `j` held before; ordered_json then keeps the keys
  // in the order they are assigned.
  j = ordered_json::object();
  j["sessionId"] = v.SessionID;
  j["parentSessionId"] = v.ParentSessionID;
  j["forkKind"] = v.ForkKind;
  j["boundarySeq"] = v.BoundarySeq;
  j["seedLength"] = v.SeedLength;
}

std::string hashForkRequest(std::string_view request_id) { return Sha256Hex(request_id); }

// Source "s1" without a seq gives "s1||increment"; expert id "ab" adds "|expert:6162". A present
// but empty expert id still adds "|expert:", so it differs from an absent one. Hex keeps a "|"
// inside the expert id from looking like a separator.
std::string forkFingerprint(const ForkOptions& options) {
  std::string out =
      Sprintf("%s|%s|%s", options.SourceSessionID,
              options.AtSeq ? std::to_string(*options.AtSeq) : std::string(), options.TitleMode);
  if (options.ExpertID) out += "|expert:" + HexEncode(*options.ExpertID);
  return out;
}

// Replays the decision events in list order, and the last status of each id wins. With d1 pending,
// d2 pending, then d1 in another status, the set ends as {d2} and the result is true. Events whose
// decision can't be read or has no id are passed over and do not block a fork.
Result<bool> pendingDecisionsTx(const Context& ctx, db::Tx& tx, std::string_view source_id) {
  const std::vector<dao::SessionRunEventRecord> events =
      QUARN_TRY(dao::RunEventDAO::ListForSession(ctx, tx, source_id));
  std::set<std::string> pending;
  for (const dao::SessionRunEventRecord& event : events) {
    if (!IsDecisionEventType(event.EventType)) continue;
    const std::optional<decisionRecord> decision = DecisionOf(event.Data);
    if (!decision || decision->ID.empty()) continue;
    if (decision->Status == "pending") {
      pending.insert(decision->ID);
    } else {
      pending.erase(decision->ID);
    }
  }
  return !pending.empty();
}

Result<ForkResult> ForkSession(const Context& ctx, std::string_view dir_in, ForkOptions options) {
  // Trimming serves only the emptiness tests; the ids are used below exactly as given.
  if (TrimSpace(options.SourceSessionID).empty()) return Fail(ErrForkSourceNotFound);
  if (TrimSpace(options.RequestID).empty()) return Fail(ErrForkRequestIDRequired);
  if (options.RequestID.size() > kMaxForkRequestIDBytes) return Fail(ErrForkRequestIDTooLong);
  if (options.TitleMode.empty()) options.TitleMode = std::string(kDefaultTitleMode);
  const std::string dir = dir_in.empty() ? platform::SessionDir() : std::string(dir_in);
  // A reference into `options`, so the source id must not be changed or moved from while the rest
  // of the function runs.
  const std::string& source_id = options.SourceSessionID;

  db::Database database = QUARN_TRY(dao::OpenRootDB(dir));
  const std::string key_hash = hashForkRequest(options.RequestID);
  const std::string fingerprint = forkFingerprint(options);

  // A request that already made its child needs neither a lease nor a write.
  if (auto earlier = QUARN_TRY(earlierFork(ctx, database, key_hash, source_id, fingerprint))) {
    return *earlier;
  }

  // Taken before the first transaction and held past the second, so one lease covers both reading
  // the source and writing the child.
  Result<lease::GuardPtr> guard = lease::AcquireFork(dir, source_id);
  if (!guard) {
    // Lease errors are turned into the fork's own refusals: a missing session reads as not found,
    // and a held lease or an active durable run reads as active. Anything else is passed on
    // unchanged.
    if (IsError(guard.error(), lease::ErrRuntimeLeaseSessionMissing)) {
      return Fail(ErrForkSourceNotFound);
    }
    if (IsError(guard.error(), lease::ErrRuntimeLeaseHeld) ||
        IsError(guard.error(), lease::ErrSessionActiveDurableRun)) {
      return Fail(ErrForkSourceActive);
    }
    return Fail(guard.error());
  }
  // The guard releases the lease when this function returns, whatever the outcome.

  // First transaction: read and decide.
  firstPass first;
  {
    // The inner scope ends this transaction before the second one begins on the same database.
    db::Tx tx = QUARN_TRY(database.BeginTx(ctx));
    QUARN_TRY(lease::validateRuntimeLeaseTxContext(ctx, tx, dir, source_id));
    // Looked up again because an identical request may have committed between the first lookup and
    // the lease being acquired. Without this, the repeat would go on to build a second child.
    first.earlier = QUARN_TRY(earlierFork(ctx, tx, key_hash, source_id, fingerprint));
    if (first.earlier) return *first.earlier;
    QUARN_TRY(checkSourceQuietTx(ctx, tx, source_id));
    std::vector<forkSourceEntry> entries = QUARN_TRY(loadForkEntriesTx(ctx, tx, source_id));
    std::vector<ConversationTurn> turns = QUARN_TRY(loadForkTurnsTx(ctx, tx, source_id));
    // Must run before the loop below, which moves entries out of the list that this call reads.
    const forkBoundary boundary =
        QUARN_TRY(resolveForkBoundaryTx(ctx, tx, source_id, entries, options.AtSeq, turns));
    std::vector<forkSourceEntry> seed;
    for (forkSourceEntry& entry : entries) {
      // With seqs 1 to 8 and a boundary of 6, entries 1 to 6 form the seed and SeedLength becomes
      // 6.
      if (entry.Seq <= boundary.Seq) seed.push_back(std::move(entry));
    }
    if (boundary.Seq < 1 || seed.empty()) return Fail(ErrForkNoCompletedTurn);
    // Every turn goes along, including those that start after the boundary, so writeForkChildTx
    // has to allow for turns outside the copied range.
    first.seed = forkSeed{.SourceID = source_id,
                          .ExpertID = options.ExpertID,
                          .Boundary = boundary,
                          .Entries = std::move(seed),
                          .Turns = std::move(turns)};
    // Taken in the same transaction as the entries and turns, so it describes the state the seed
    // was read from.
    first.snapshot = QUARN_TRY(forkSourceFingerprintTx(ctx, tx, source_id));
    QUARN_TRY(tx.Commit());
  }

  // Second transaction: the source must be as the first one saw it; then write the child.
  db::Tx tx = QUARN_TRY(database.BeginTx(ctx));
  // The lease is checked anew, since it may have been lost between the two transactions.
  QUARN_TRY(lease::validateRuntimeLeaseTxContext(ctx, tx, dir, source_id));
  const ForkFingerprintRecord second = QUARN_TRY(forkSourceFingerprintTx(ctx, tx, source_id));
  if (second != first.snapshot) {
    // Tells two kinds of change apart. If the counts of open turns and active runs are unchanged,
    // something else in the source moved and the snapshot is stale; if either count differs, the
    // source is reported as active.
    if (second.OpenTurns == first.snapshot.OpenTurns &&
        second.ActiveRuns == first.snapshot.ActiveRuns) {
      return Fail(Errorf("%w: source changed during fork snapshot", Error(ErrSessionModified)));
    }
    return Fail(ErrForkSourceActive);
  }
  const std::string child_id = QUARN_TRY(writeForkChildTx(ctx, tx, first.seed));
  // Recorded in the same transaction as the child. A retry therefore finds both and returns that
  // child, or finds neither and starts afresh; a request row without its child can't be left by a
  // failure here.
  QUARN_TRY(
      ForkDAO::InsertForkRequest(ctx, tx,
                                 ForkRequestRecord{.RequestKeyHash = key_hash,
                                                   .RequestFingerprint = fingerprint,
                                                   .SourceSessionID = source_id,
                                                   .ChildSessionID = child_id,
                                                   .CreatedAt = FormatRFC3339Nano(Time::Now())}));
  QUARN_TRY(tx.Commit());
  // Built from the seed in memory; a repeat of the request builds its answer from the child's
  // stored row instead, so the values written there must agree with these.
  return ForkResult{.SessionID = child_id,
                    .ParentSessionID = source_id,
                    .ForkKind = first.seed.Boundary.Kind,
                    .BoundarySeq = first.seed.Boundary.Seq,
                    .SeedLength = static_cast<std::int64_t>(first.seed.Entries.size())};
}

}  // namespace quarn::session
