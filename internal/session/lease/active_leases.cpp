/*
 * Reads the held lease rows of a sessions folder into plain structs and turns such a struct into a
 * one-line sentence for people. The database is listed and closed before the rows are converted,
 * so the results keep no tie to it. Describing a lease needs only the struct and a point in time,
 * and does not ask the database again.
 */
#include "internal/session/lease/active_leases.hpp"

#include <cmath>

#include "internal/dao/runtime_lease_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session::lease {

std::string ActiveRuntimeLease::Describe() const { return DescribeAt(Time::Now()); }

std::string ActiveRuntimeLease::DescribeAt(const Time& now) const {
  std::string out = Sprintf("session %s holds an active %s lease owned by %s (pid %d)", SessionID,
                            Purpose, OwnerKind, OwnerPID);
  if (!RunID.empty()) out += Sprintf(", run %s", RunID);
  // An expired lease gets no expiry part. The rest is rounded to the nearest second: 13.6 s left
  // is shown as 14 s, 0.4 s as 0 s.
  if (ExpiresAt > now) {
    const double seconds = std::chrono::duration<double>(ExpiresAt - now).count();
    const auto left = std::chrono::seconds(static_cast<std::int64_t>(std::llround(seconds)));
    out += Sprintf(", still renewing (expires in %s)", FormatDuration(left));
  }
  return out;
}

Result<std::vector<ActiveRuntimeLease>> ActiveRuntimeLeases(std::string_view session_dir) {
  Result<std::optional<db::Database>> opened = dao::openExistingSessionDBReadOnly(session_dir);
  if (!opened) return Fail(Errorf("inspect session leases: %w", opened.error()));
  // There are two layers here: the Result tells whether opening failed, the optional whether there
  // was a database to open.
  if (!opened->has_value()) return std::vector<ActiveRuntimeLease>();
  db::Database database = std::move(**opened);
  Result<std::vector<dao::RuntimeLeaseRecord>> rows =
      dao::RuntimeLeaseDAO::ListHeld(Context::Background(), database);
  (void)database.Close();
  if (!rows) return Fail(Errorf("list active session leases: %w", rows.error()));
  std::vector<ActiveRuntimeLease> out;
  for (const auto& row : *rows) {
    ActiveRuntimeLease a;
    a.SessionID = row.SessionID;
    a.OwnerID = row.OwnerID;
    a.OwnerPID = row.OwnerPID;
    a.OwnerKind = row.OwnerKind;
    a.RunID = row.RunID;
    a.Purpose = row.Purpose;
    a.ExpiresAt = Time::FromUnix(row.ExpiresAt).Local();
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace quarn::session::lease
