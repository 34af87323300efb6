// One scheduled job as it is stored in the sessions database and exchanged as JSON, its
// identifiers and the text form of its times in the database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::cron {

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailed = "failed";

/// A scheduled job: an agent prompt run in a session, or a message to a remote A2A agent.
/// A plain value; copies are independent.
struct CronJob {
  std::string ID;
  /// The session the job belongs to and runs in; empty for jobs of no session.
  std::string SessionID;
  std::string Name;
  /// The prompt of a fresh agent, or the text sent to the A2A target.
  std::string Prompt;
  /// Schedule text, kept exactly as given (see ParseSchedule).
  std::string Schedule;
  bool OneShot = false;
  /// "agent" or "yolo".
  std::string Mode;
  /// Empty means the session's working directory.
  std::string WorkDir;
  std::string A2ATarget;
  std::string A2AToken;
  bool Enabled = false;
  Time CreatedAt;
  /// When the last run was claimed; zero when the job never ran.
  Time LastRun;
  /// Due from this instant; zero means due only while the job has never run.
  Time NextRun;
  std::int64_t RunCount = 0;
  /// Empty (never ran), "running", "success" or "failed".
  std::string LastStatus;
  std::string LastError;
};

/// Keys in field order; empty strings and false are left out, the times always written.
void to_json(ordered_json& j, const CronJob& job);
/// Reads a job's JSON over `job` (present keys replace, absent keys keep).
Status ReadOver(const ordered_json& j, CronJob& job);

/// "cron-" and 32 lower-case hex digits from the secure random source; when that fails,
/// "cron-<unix nanos>-<sequence>". Safe from any thread.
std::string newCronID();

/// The database text of a time: empty for the zero time, else UTC RFC 3339 with the
/// fraction's trailing zeros dropped.
std::string formatCronTime(const Time& t);
/// Reads the database text back (in UTC); empty or unreadable text is the zero time.
Time parseCronTime(std::string_view text);

}  // namespace quarn::cron
