/*
 * Pins down the schedule language, the job check built on it, and the text and JSON forms of cron
 * times and jobs. The ParseSchedule tests are tables of cases run in a loop, with SCOPED_TRACE
 * naming the schedule that failed. `now` is passed in as a fixed instant, so results do not depend
 * on when the tests run. The daylight-saving test also changes the process's time zone and has to
 * put it back.
 */
#include "internal/cron/schedule.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "internal/cron/job.hpp"
#include "testsupport/scoped_env.hpp"

namespace quarn::cron {
namespace {

// An unreadable time marks the calling test as failed without ending it; the zero Time returned
// then lets it carry on.
Time CheckedAt(std::string_view rfc3339) {
  Result<Time> t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time();
}

TEST(ParseSchedule, NextRunForEveryForm) {
  struct Case {
    std::string_view schedule;
    std::string_view now;
    std::string_view next;  // empty: one-shot
  };
  const Case cases[] = {
      {"", "2026-01-05T10:17:42Z", ""},
      {"@once", "2026-01-05T10:17:42Z", ""},
      {"  @once ", "2026-01-05T10:17:42Z", ""},
      {"@every 90m", "2026-01-05T10:17:42Z", "2026-01-05T11:47:42Z"},
      {"@every 2d", "2026-01-05T10:17:42Z", "2026-01-07T10:17:42Z"},
      {"@every 1h30m", "2026-01-05T10:17:42.5Z", "2026-01-05T11:47:42.5Z"},
      {"@hourly", "2026-01-05T10:17:42Z", "2026-01-05T11:17:42Z"},
      {"@DAILY", "2026-01-05T10:17:42Z", "2026-01-06T00:00:00Z"},
      {"  @daily  ", "2026-12-31T23:59:59Z", "2027-01-01T00:00:00Z"},
      // Calendar keywords follow the offset the time carries.
      {"@daily", "2026-01-05T23:30:00+08:00", "2026-01-06T00:00:00+08:00"},
      {"@monthly", "2026-01-31T12:00:00Z", "2026-02-01T00:00:00Z"},
      {"@monthly", "2026-12-15T12:00:00Z", "2027-01-01T00:00:00Z"},
      // 2026-01-05 is a Monday, 2026-01-04 a Sunday.
      {"@weekly", "2026-01-05T00:00:00Z", "2026-01-12T00:00:00Z"},
      {"@weekly", "2026-01-04T18:00:00Z", "2026-01-05T00:00:00Z"},
      {"@weekly", "2026-01-07T09:00:00Z", "2026-01-12T00:00:00Z"},
      {"*/15 * * * *", "2026-01-05T10:07:30Z", "2026-01-05T10:15:00Z"},
      {"*/15 * * * *", "2026-01-05T10:15:00Z", "2026-01-05T10:30:00Z"},
      {"30 2 * * *", "2026-01-05T10:15:00+02:00", "2026-01-06T02:30:00+02:00"},
      // Day of month and day of week both given: either matches (2026-02-06 is a Friday).
      {"0 9 13 * 5", "2026-02-01T00:00:00Z", "2026-02-06T09:00:00Z"},
      {"0 9 13 * 5", "2026-02-07T00:00:00Z", "2026-02-13T09:00:00Z"},
      // The weekday alternative ignores the month: every Friday, not only in June.
      {"0 9 13 6 5", "2026-02-01T00:00:00Z", "2026-02-06T09:00:00Z"},
      // Day of month "*": weekday and month must both match (first Sunday of February 2027).
      {"0 0 * 2 0", "2026-03-01T00:00:00Z", "2027-02-07T00:00:00Z"},
      {"0 0 29 2 *", "2026-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      // 7 and 0 are both Sunday.
      {"0 12 * * 7", "2026-01-05T00:00:00Z", "2026-01-11T12:00:00Z"},
      {"0 12 * * 0", "2026-01-05T00:00:00Z", "2026-01-11T12:00:00Z"},
      {"5,10-20/5 * * * *", "2026-01-05T10:06:00Z", "2026-01-05T10:10:00Z"},
      {"5,10-20/5 * * * *", "2026-01-05T10:20:00Z", "2026-01-05T11:05:00Z"},
      // A base with a step marks only the base.
      {"5/15 * * * *", "2026-01-05T10:06:00Z", "2026-01-05T11:05:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.schedule) + " at " + std::string(c.now));
    Result<ScheduleOutcome> got = ParseSchedule(c.schedule, CheckedAt(c.now));
    ASSERT_TRUE(got) << got.error().message();
    if (c.next.empty()) {
      EXPECT_TRUE(got->OneShot);
      EXPECT_TRUE(got->Next.IsZero());
      continue;
    }
    EXPECT_FALSE(got->OneShot);
    // The result is moved to the expected text's offset before it is formatted, so comparing the
    // strings compares instants, fractions of a second included, whichever zone the result is
    // shown in.
    EXPECT_EQ(FormatRFC3339Nano(got->Next.In(CheckedAt(c.next).OffsetSeconds())), c.next);
  }
}

// In the local zone the wall clock follows daylight-saving changes.
TEST(ParseSchedule, LocalZoneFollowsDaylightSaving) {
  // Without the zone file the name in TZ would not bring Berlin's rules, so the test is skipped
  // rather than failed.
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "no tzdata";
  // Declared before `tz` on purpose: locals are destroyed in reverse order, so this tzset runs
  // after `tz` is gone and reads the environment as it is then.
  struct RestoreZone {
    ~RestoreZone() { tzset(); }
  } restore;
  testsupport::ScopedEnv tz("TZ", "Europe/Berlin");
  tzset();
  // Clocks went from 02:00 to 03:00 on 2026-03-29.
  const Time saturday = CheckedAt("2026-03-28T12:00:00+01:00").Local();
  struct Case {
    std::string_view schedule;
    std::string_view next;
  };
  // On that Sunday 01:59 at +01:00 is followed by 03:00 at +02:00, so "0 3" matches in the very
  // next minute while "30 2" has to wait a day. Midnight on the 29th still lies before the change,
  // midnight on the 30th after it.
  const Case cases[] = {
      {"@daily", "2026-03-29T00:00:00+01:00"},
      {"@weekly", "2026-03-30T00:00:00+02:00"},
      {"0 3 * * *", "2026-03-29T03:00:00+02:00"},
      // 02:30 does not exist on the day of the change.
      {"30 2 * * *", "2026-03-30T02:30:00+02:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schedule);
    Result<ScheduleOutcome> got = ParseSchedule(c.schedule, saturday);
    ASSERT_TRUE(got) << got.error().message();
    // Formatted without moving it to another offset, so the side of the change the result lies on
    // is checked too.
    EXPECT_EQ(FormatRFC3339(got->Next), c.next);
  }
}

// Whole messages are compared, so rewording one in the parser means changing it here as well.
TEST(ParseSchedule, ErrorsNameTheProblem) {
  const Time now = CheckedAt("2026-01-05T10:17:42Z");
  const std::string unsupported_tail =
      " (use @every Xm, @hourly, @daily, @weekly, @monthly, or 5-field cron)";
  struct Case {
    std::string_view schedule;
    std::string message;
  };
  // "@ONCE" and "@Every 5m" fail because those two forms are matched in lower case. In "20-10"
  // both ends lie within 0-23 and the order is what fails. "0 0 30 2 *" has five valid fields and
  // fails only when the search runs out.
  const Case cases[] = {
      {"@ONCE", "unsupported schedule format: \"@ONCE\"" + unsupported_tail},
      {"@Every 5m", "unsupported schedule format: \"@Every 5m\"" + unsupported_tail},
      {"* * * *", "unsupported schedule format: \"* * * *\"" + unsupported_tail},
      {"* * * * * *", "unsupported schedule format: \"* * * * * *\"" + unsupported_tail},
      {"@every 0s", "@every duration must be positive"},
      {"@every -5m", "@every duration must be positive"},
      {"@every -1d", "@every duration must be positive"},
      {"60 * * * *", "invalid cron field 1 (\"60\"): value out of range 0-59"},
      {"0 0 1 JAN *", "invalid cron field 4 (\"JAN\"): invalid value"},
      {"0 0 1 JAN-MAR *", "invalid cron field 4 (\"JAN-MAR\"): invalid range"},
      {"*/0 * * * *", "invalid cron field 1 (\"*/0\"): step must be positive"},
      {"1//2 * * * *", "invalid cron field 1 (\"1//2\"): invalid step"},
      {"1/ * * * *", "invalid cron field 1 (\"1/\"): invalid step"},
      {"1,,2 * * * *", "invalid cron field 1 (\"1,,2\"): empty value"},
      {"1- * * * *", "invalid cron field 1 (\"1-\"): invalid range"},
      {"0 0 0 * *", "invalid cron field 3 (\"0\"): value out of range 1-31"},
      {"0 0 * * 8", "invalid cron field 5 (\"8\"): value out of range 0-7"},
      {"0 20-10 * * *", "invalid cron field 2 (\"20-10\"): value out of range 0-23"},
      {"0 0 30 2 *", "cron expression has no occurrence within five years"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schedule);
    Result<ScheduleOutcome> got = ParseSchedule(c.schedule, now);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
  // Durations that do not read keep the reader's own text after the prefix.
  for (std::string_view bad : {"@every 1.5d", "@every 5", "@every  5m", "@every 1d12h"}) {
    // "1.5d" takes the whole-day path and fails at the point, "1d12h" ends in "h" and so goes to
    // ParseDuration, and the doubled space leaves a blank in front of "5m".
    SCOPED_TRACE(bad);
    Result<ScheduleOutcome> got = ParseSchedule(bad, now);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("invalid @every duration: "))
        << got.error().message();
  }
}

TEST(NormalizeJobSchedule, SetsModeAndNextRun) {
  const Time now = CheckedAt("2026-01-05T10:17:42Z");
  CronJob periodic;
  periodic.Schedule = "@hourly";
  ASSERT_TRUE(NormalizeJobSchedule(&periodic, now));
  EXPECT_EQ(periodic.Mode, "yolo");
  EXPECT_FALSE(periodic.OneShot);
  EXPECT_EQ(periodic.NextRun, CheckedAt("2026-01-05T11:17:42Z"));

  // The flag wins over a periodic schedule.
  CronJob flagged;
  flagged.Schedule = "@daily";
  flagged.OneShot = true;
  flagged.Mode = "agent";
  // Set to a real instant beforehand, so that the check below shows it being cleared.
  flagged.NextRun = now;
  ASSERT_TRUE(NormalizeJobSchedule(&flagged, now));
  EXPECT_TRUE(flagged.OneShot);
  EXPECT_TRUE(flagged.NextRun.IsZero());
  EXPECT_EQ(flagged.Mode, "agent");

  // An untouched job has an empty schedule, which reads as one-shot.
  CronJob once;
  ASSERT_TRUE(NormalizeJobSchedule(&once, now));
  EXPECT_TRUE(once.OneShot);

  CronJob capital;
  // The mode is compared exactly, and before the schedule is looked at.
  capital.Mode = "Agent";
  Status st = NormalizeJobSchedule(&capital, now);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mode must be agent or yolo");

  CronJob bad;
  bad.Schedule = "nope";
  st = NormalizeJobSchedule(&bad, now);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("unsupported schedule format"));

  st = NormalizeJobSchedule(nullptr, now);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cron job required");
}

// The zero time is written as empty text. Reading back empty or unreadable text gives the zero
// time instead of an error.
TEST(CronTime, TextFormRoundTripsInUTC) {
  EXPECT_EQ(formatCronTime(Time()), "");
  EXPECT_TRUE(parseCronTime("").IsZero());
  EXPECT_TRUE(parseCronTime("yesterday").IsZero());

  // 18:17:42.120 at +08:00 is 10:17:42.12 in UTC: the text form shifts to UTC and drops the
  // fraction's trailing zero.
  const Time shown = CheckedAt("2026-01-05T18:17:42.120+08:00");
  const std::string text = formatCronTime(shown);
  EXPECT_EQ(text, "2026-01-05T10:17:42.12Z");
  const Time back = parseCronTime(text);
  // Equality is about the instant: `shown` is at +08:00 and `back` at offset 0, yet they compare
  // equal.
  EXPECT_EQ(back, shown);
  EXPECT_EQ(back.OffsetSeconds(), 0);
  EXPECT_EQ(formatCronTime(CheckedAt("2026-01-05T10:17:42Z")), "2026-01-05T10:17:42Z");
}

TEST(CronJobJSON, KeysInFieldOrderWithEmptyOnesLeftOut) {
  CronJob job;
  job.ID = "cron-1";
  job.Name = "n";
  job.Prompt = "p";
  job.Mode = "yolo";
  job.Enabled = true;
  job.CreatedAt = CheckedAt("2026-01-05T10:17:42Z");
  ordered_json j = job;
  // "schedule", "run_count" and the two unset times are written although empty or zero, while
  // session_id, oneshot and last_status are left out.
  EXPECT_EQ(WriteJSON(j),
            R"({"id":"cron-1","name":"n","prompt":"p","schedule":"","mode":"yolo","enabled":true,)"
            R"("created_at":"2026-01-05T10:17:42Z","last_run":"0001-01-01T00:00:00Z",)"
            R"("next_run":"0001-01-01T00:00:00Z","run_count":0})");

  // Keys absent from the input, such as name and created_at, do not make the read fail.
  CronJob read;
  ASSERT_TRUE(ReadJSONValue(
      ordered_json::parse(R"({"id":"x","session_id":"s","oneshot":true,"run_count":3,)"
                          R"("next_run":"2026-01-05T10:17:42Z","last_status":"failed"})"),
      read));
  EXPECT_EQ(read.ID, "x");
  EXPECT_EQ(read.SessionID, "s");
  EXPECT_TRUE(read.OneShot);
  EXPECT_EQ(read.RunCount, 3);
  EXPECT_EQ(read.NextRun, CheckedAt("2026-01-05T10:17:42Z"));
  EXPECT_EQ(read.LastStatus, "failed");
}

TEST(NewCronID, HasTheDocumentedForm) {
  const std::string a = newCronID();
  const std::string b = newCronID();
  // Five characters of prefix and 32 hexadecimal digits. The search below starts at 5 because the
  // prefix has letters outside that set.
  ASSERT_EQ(a.size(), 5u + 32u);
  EXPECT_TRUE(a.starts_with("cron-"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quarn::cron
