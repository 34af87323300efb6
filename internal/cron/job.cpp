/*
 * Converts a CronJob to and from JSON, makes job identifiers and turns times into database text
 * and back. to_json and ReadOver use the same keys, so a new field has to be added to both to
 * survive a round trip.
 */
#include "internal/cron/job.hpp"

#include <atomic>

#include "internal/util/id.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::cron {

void to_json(ordered_json& j, const CronJob& job) {
  j = ordered_json::object();
  j["id"] = job.ID;
  SetUnlessEmpty(j, "session_id", job.SessionID);
  j["name"] = job.Name;
  j["prompt"] = job.Prompt;
  j["schedule"] = job.Schedule;
  SetUnlessEmpty(j, "oneshot", job.OneShot);
  j["mode"] = job.Mode;
  SetUnlessEmpty(j, "work_dir", job.WorkDir);
  SetUnlessEmpty(j, "a2a_target", job.A2ATarget);
  SetUnlessEmpty(j, "a2a_token", job.A2AToken);
  j["enabled"] = job.Enabled;
  j["created_at"] = job.CreatedAt;
  // A time never counts as empty: both keys are always written.
  j["last_run"] = job.LastRun;
  j["next_run"] = job.NextRun;
  j["run_count"] = job.RunCount;
  SetUnlessEmpty(j, "last_status", job.LastStatus);
  SetUnlessEmpty(j, "last_error", job.LastError);
}

// Reads straight into `job`, so when a field fails, those before it are already replaced. Start
// from a fresh CronJob to restore a job exactly: to_json leaves out false and empty values, so a
// OneShot that was true would stay true.
Status ReadOver(const ordered_json& j, CronJob& job) {
  QUARN_TRY(ReadField(j, "id", job.ID));
  QUARN_TRY(ReadField(j, "session_id", job.SessionID));
  QUARN_TRY(ReadField(j, "name", job.Name));
  QUARN_TRY(ReadField(j, "prompt", job.Prompt));
  QUARN_TRY(ReadField(j, "schedule", job.Schedule));
  QUARN_TRY(ReadField(j, "oneshot", job.OneShot));
  QUARN_TRY(ReadField(j, "mode", job.Mode));
  QUARN_TRY(ReadField(j, "work_dir", job.WorkDir));
  QUARN_TRY(ReadField(j, "a2a_target", job.A2ATarget));
  QUARN_TRY(ReadField(j, "a2a_token", job.A2AToken));
  QUARN_TRY(ReadField(j, "enabled", job.Enabled));
  QUARN_TRY(ReadField(j, "created_at", job.CreatedAt));
  QUARN_TRY(ReadField(j, "last_run", job.LastRun));
  QUARN_TRY(ReadField(j, "next_run", job.NextRun));
  QUARN_TRY(ReadField(j, "run_count", job.RunCount));
  QUARN_TRY(ReadField(j, "last_status", job.LastStatus));
  QUARN_TRY(ReadField(j, "last_error", job.LastError));
  return Ok();
}

std::string newCronID() {
  static std::atomic<std::uint64_t> sequence{0};
  if (Result<std::string> hex = RandomHex(16); hex) return "cron-" + *hex;
  // The counter tells apart identifiers made within the same nanosecond. fetch_add returns the old
  // value, so the first number is 1, and it advances only when the random source fails.
  const std::uint64_t seq = sequence.fetch_add(1) + 1;
  return Sprintf("cron-%d-%d", Time::Now().UnixNano(), seq);
}

std::string formatCronTime(const Time& t) {
  if (t.IsZero()) return "";
  return FormatRFC3339Nano(t.UTC());
}

Time parseCronTime(std::string_view text) {
  if (text.empty()) return Time();
  Result<Time> t = ParseRFC3339(text);
  if (!t) return Time();
  return t->UTC();
}

}  // namespace quarn::cron
