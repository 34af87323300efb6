// `doctor`: runs the diagnostics for the current directory and prints the report as an
// aligned text list or as one JSON object.
#pragma once

#include <ostream>
#include <string>

#include "internal/doctor/diagnostics.hpp"
#include "internal/util/error.hpp"

namespace quarn::cli {

using doctor::Check;
using doctor::Response;
using doctor::RunDiagnostics;

/// The text layout: title, one line per check ("    [ok] title - detail"), the summary.
std::string formatDoctorReport(const Response& report);

/// The JSON layout: one compact object and a line feed.
std::string formatDoctorJSON(const Response& report);

/// The command's run step for `version`: JSON to `out` with `json` (a write failure is the
/// error), else the text layout to `out` (always success: a report with errors still
/// succeeds).
Status runDoctor(std::ostream& out, bool json, const std::string& version);

}  // namespace quarn::cli
