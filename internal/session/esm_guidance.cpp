/*
 * Moves guidance notes between ESMGuidance values and their database rows. Saving and consuming
 * take the same path: open the database, begin a transaction, validate the runtime lease inside
 * it, change the rows and commit. An error on the way returns before the commit. Listing only
 * reads, so it asks for neither a lease nor a transaction.
 */
#include "internal/session/esm_guidance.hpp"

#include "internal/dao/esm_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/text.hpp"

namespace quarn::session {

void to_json(ordered_json& j, const ESMGuidance& g) {
  j = ordered_json::object();
  j["id"] = g.ID;
  j["sessionId"] = g.SessionID;
  if (!g.ObjectiveVersion.empty()) j["objectiveVersion"] = g.ObjectiveVersion;
  j["guidance"] = g.Guidance;
  j["status"] = g.Status;
  j["createdAt"] = g.CreatedAt;
  if (g.ConsumedAt) j["consumedAt"] = *g.ConsumedAt;
}

Status SaveESMGuidance(std::string_view session_dir, ESMGuidance guidance) {
  const std::string text(TrimSpace(guidance.Guidance));
  // The trimmed text is tested, so a note of nothing but whitespace is refused before the database
  // is opened.
  if (guidance.ID.empty() || guidance.SessionID.empty() || text.empty()) {
    return Fail("ESM guidance ID, session ID, and guidance are required");
  }
  if (guidance.CreatedAt.IsZero()) guidance.CreatedAt = Time::Now().UTC();
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(db.Begin());
  // Checked in the transaction that does the insert, and ahead of it, so a caller that fails the
  // check writes no row.
  QUARN_TRY(lease::validateRuntimeLeaseTx(tx, session_dir, guidance.SessionID));
  dao::ESMGuidanceRecord row;
  row.ID = guidance.ID;
  row.SessionID = guidance.SessionID;
  row.ObjectiveVersion = guidance.ObjectiveVersion;
  row.Guidance = text;
  row.Status = guidance.Status.empty() ? "pending" : guidance.Status;
  row.CreatedAt = FormatRFC3339Nano(guidance.CreatedAt);
  if (guidance.ConsumedAt) row.ConsumedAt = FormatRFC3339Nano(*guidance.ConsumedAt);
  QUARN_TRY(dao::ESMGuidanceDAO::Insert(Context::Background(), tx, row));
  return tx.Commit();
}

Result<std::vector<ESMGuidance>> ListESMGuidance(std::string_view session_dir,
                                                 std::string_view session_id,
                                                 std::string_view status, int limit) {
  // A limit out of range falls back to 100 and is not cut to the nearest bound: 501 gives 100, as
  // do 0 and -3.
  if (limit < 1 || limit > 500) limit = 100;
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  std::vector<dao::ESMGuidanceRecord> rows =
      QUARN_TRY(dao::ESMGuidanceDAO(db).List(Context::Background(), session_id, status, limit));
  std::vector<ESMGuidance> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    ESMGuidance g;
    g.ID = r.ID;
    g.SessionID = r.SessionID;
    g.ObjectiveVersion = r.ObjectiveVersion;
    g.Guidance = r.Guidance;
    g.Status = r.Status;
    g.CreatedAt = parseSessionTimestamp(r.CreatedAt);
    // A note without a consumption time keeps the field absent, and to_json then leaves the key
    // out.
    if (r.ConsumedAt) g.ConsumedAt = parseSessionTimestamp(*r.ConsumedAt);
    out.push_back(std::move(g));
  }
  return out;
}

Status ConsumeESMGuidance(std::string_view session_dir, std::string_view session_id,
                          const std::vector<std::string>& ids) {
  // Returns before the lease check, so an empty list succeeds even for a caller without the lease.
  if (ids.empty()) return Ok();
  const std::string consumed_at = FormatRFC3339Nano(Time::Now().UTC());
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(db.Begin());
  QUARN_TRY(lease::validateRuntimeLeaseTx(tx, session_dir, session_id));
  for (const std::string& id : ids) {
    // Blank ids are passed over, but a list of only blank ids still has to pass the lease check.
    if (IsBlank(id)) continue;
    // A failure here returns before Commit, so the notes marked earlier in the loop are not kept
    // either.
    QUARN_TRY(dao::ESMGuidanceDAO::Consume(Context::Background(), tx, session_id, id, consumed_at));
  }
  return tx.Commit();
}

}  // namespace quarn::session
