/*
 * Gathers the diagnostics report once and renders it through one of two formatters, which take a
 * finished report and touch no stream.
 */
#include "cmd/quarn/doctor.hpp"

namespace quarn::cli {

std::string formatDoctorReport(const Response& report) {
  std::string out = "\n  Quarn Doctor\n  ------------\n";
  for (const Check& c : report.Checks) {
    // Any status outside the three below, an empty one included, keeps this tag.
    std::string tag = "[skip]";
    if (c.Status == "ok") tag = "[ok]";
    if (c.Status == "warn") tag = "[warn]";
    if (c.Status == "error") tag = "[error]";
    out += "    " + tag + " " + c.Title;
    if (!c.Detail.empty()) out += " - " + c.Detail;
    out += "\n";
  }
  out += "\n  Result: " + report.Summary + "\n\n";
  return out;
}

std::string formatDoctorJSON(const Response& report) {
  return WriteJSON(ToJSON(report), {.trailing_newline = true});
}

Status runDoctor(std::ostream& out, bool json, const std::string& version) {
  Response report = RunDiagnostics("", version, /*check_database=*/true);
  if (json) {
    out << formatDoctorJSON(report);
    // Buffered bytes may fail only when flushed, so the stream is tested after this.
    out.flush();
    if (!out) return Fail("write doctor report: output failed");
    return Ok();
  }
  out << formatDoctorReport(report);
  out.flush();
  return Ok();
}

}  // namespace quarn::cli
