/*
 * Pins both doctor layouts byte for byte against one hand-built report, without running any
 * diagnostics.
 */
#include "cmd/quarn/doctor.hpp"

#include <gtest/gtest.h>

namespace quarn::cli {
namespace {

TEST(DoctorReport, TextAndJSONLayouts) {
  Response r;
  r.OK = false;
  r.Version = "1.0.0";
  r.Summary = "settings: <broken> & more";
  // The second check has an unknown status and no detail: the text shows [skip] with no dash,
  // while the JSON keeps "weird" and drops the empty detail and fix.
  r.Checks = {{"cli", "ok", "quarn CLI", "1.0.0", ""},
              {"a", "weird", "Odd", "", ""},
              {"config", "error", "settings", "<broken> & more", "Fix it"}};
  EXPECT_EQ(formatDoctorReport(r),
            "\n  Quarn Doctor\n  ------------\n"
            "    [ok] quarn CLI - 1.0.0\n"
            "    [skip] Odd\n"
            "    [error] settings - <broken> & more\n"
            "\n  Result: settings: <broken> & more\n\n");
  EXPECT_EQ(
      formatDoctorJSON(r),
      R"({"ok":false,"version":"1.0.0","summary":"settings: \u003cbroken\u003e \u0026 more",)"
      R"("checks":[{"id":"cli","status":"ok","title":"quarn CLI","detail":"1.0.0"},)"
      R"({"id":"a","status":"weird","title":"Odd"},)"
      R"({"id":"config","status":"error","title":"settings","detail":"\u003cbroken\u003e \u0026 more","fix":"Fix it"}]})"
      "\n");
}

}  // namespace
}  // namespace quarn::cli
