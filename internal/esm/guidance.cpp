/*
 * Queues user notes for a session and turns changes of its objective into steering messages. A
 * note is inserted as pending, listed, rendered as a prompt suffix and then consumed by its id.
 * Steering works by polling: a source reads the objective, compares a version text with the last
 * one it saw and answers with a message when an active objective has changed.
 */
#include "internal/esm/guidance.hpp"

#include "internal/dao/esm_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/esm/prompts.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/util/id.hpp"
#include "internal/util/strings.hpp"

namespace quarn::esm {

constexpr int kPendingGuidanceLimit = 100;

ObjectiveResult Store::AddGuidance(const Context& ctx, std::string_view session_id,
                                   std::string_view text) {
  // Trimming comes before the check, so a note of blanks is refused without opening the database.
  const std::string note(TrimSpace(text));
  if (note.empty()) return Error("guidance cannot be empty");
  if (session_id.empty()) return Error(ErrObjectiveNotFound);
  std::optional<Objective> read;
  // The objective's read, the lease check and the insert share one transaction, so a missing
  // objective or a failed lease check stores no note.
  quarn::Status done = dao::WriteRootDatabase(ctx, session_dir_, [&](db::Tx& tx) -> quarn::Status {
    read = QUARN_TRY(getObjective(ctx, tx, session_id));
    QUARN_TRY(session::lease::validateRuntimeLeaseTxContext(ctx, tx, session_dir_, session_id));
    dao::ESMGuidanceRecord row;
    row.ID = "guidance-" + GenerateID();
    row.SessionID = std::string(session_id);
    // Ties the note to the state it was written against; the objective's own row is not changed by
    // it.
    row.ObjectiveVersion = formatTime(read->UpdatedAt);
    row.Guidance = note;
    row.Status = "pending";
    row.CreatedAt = formatTime(now_());
    return dao::ESMGuidanceDAO::Insert(ctx, tx, row);
  });
  if (!done) return done.error();
  return *read;
}

Result<std::vector<session::ESMGuidance>> Store::PendingGuidance(
    const Context&, std::string_view session_id) const {
  return session::ListESMGuidance(session_dir_, session_id, "pending", kPendingGuidanceLimit);
}

quarn::Status Store::ConsumeGuidance(const Context&, std::string_view session_id,
                                     const std::vector<std::string>& ids) {
  return session::ConsumeESMGuidance(session_dir_, session_id, ids);
}

std::string FormatGuidanceSuffix(const std::vector<session::ESMGuidance>& notes) {
  if (notes.empty()) return "";
  std::string out = "\n\nUser guidance queued for this objective:\n";
  for (const auto& note : notes) out += "- " + note.Guidance + "\n";
  return out;
}

std::string steeringVersion(const std::optional<Objective>& o) {
  if (!o) return "";
  return o->ESMID + "|" + formatTime(o->UpdatedAt) + "|" + o->Status + "|" + o->Phase + "|" +
         o->Objective;
}

std::vector<provider::Message> SteeringSource::Next() {
  if (!store_ || session_id_.empty()) return {};
  std::lock_guard lock(mu_);
  Result<Objective> objective = store_->Get(Context::Background(), session_id_);
  // Leaves last_version_ alone, so a change hidden by a failed read is still reported by a later
  // call.
  if (!objective) return {};
  std::string version = steeringVersion(*objective);
  if (version == last_version_) return {};
  // Remembered before the status check: a paused state is recorded as seen even though it sends
  // nothing.
  last_version_ = std::move(version);
  if (objective->Status != kStatusActive) return {};
  return {SteeringMessage(*objective)};
}

agent::SteeringFunc SteeringFuncOf(std::shared_ptr<SteeringSource> source) {
  if (!source) return {};
  // The function shares ownership of the source, which keeps the remembered version alive between
  // calls.
  return [source = std::move(source)] { return source->Next(); };
}

agent::SteeringFunc SessionSteering(const std::string& session_dir, const std::string& session_id) {
  if (session_dir.empty() || session_id.empty()) return {};
  return SteeringFuncOf(
      std::make_shared<SteeringSource>(std::make_shared<Store>(session_dir), session_id));
}

}  // namespace quarn::esm
