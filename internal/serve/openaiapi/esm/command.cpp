// The web UI's "/esm" slash command over the session's objective: status, create, edit,
// pause, resume, clear and guidance, answered as text.
#include "internal/esm/objective.hpp"
#include "internal/esm/tools.hpp"
#include "internal/serve/openaiapi/esm/esm.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi::esm {

namespace qesm = quarn::esm;

namespace {

constexpr std::string_view kESMCommandFooter =
    "\n\nCommands: /esm edit <objective>, /esm pause, /esm resume, /esm clear, /esm guide <text>";

// Turns the known store errors into advice that names the command to use next; other errors keep
// their own message.
std::string esmCommandErrorText(const Error& err) {
  if (IsError(err, qesm::ErrObjectiveNotFound)) {
    return "No ESM objective. Create one with /esm <objective>.";
  }
  if (IsError(err, qesm::ErrObjectiveExists)) {
    return "An unfinished ESM objective already exists. Use /esm edit <objective> or /esm clear.";
  }
  if (IsError(err, qesm::ErrObjectiveEmpty)) return "ESM objective cannot be empty.";
  if (IsError(err, qesm::ErrInvalidTransition)) return "ESM status cannot be changed that way.";
  return err.message();
}

// The verb up to the first blank or tab, and the trimmed rest.
std::pair<std::string, std::string> splitESMCommand(std::string_view request) {
  request = TrimSpace(request);
  // The rest is trimmed again after the cut, so "edit  fix it" gives "edit" and "fix it".
  const size_t cut = request.find_first_of(" \t");
  if (cut == std::string_view::npos) return {std::string(request), ""};
  return {std::string(request.substr(0, cut)), std::string(TrimSpace(request.substr(cut)))};
}

}  // namespace

// Text whose first word is not a known verb becomes a new objective. "status" is recognised only
// as the whole request, so "status now" creates an objective with that text.
Result<std::string> RunESMCommand(ESMService& service, const std::string& session_id,
                                  std::string_view request) {
  auto store = service.store();
  if (!store) return Fail("ESM storage is unavailable.");
  // Reads the objective from the store again, so the reply shows the state after the change and
  // not the command's input.
  auto status_block = [&](std::string prefix) -> Result<std::string> {
    auto objective = store->Get(Context::Background(), session_id);
    if (!objective) return Fail(esmCommandErrorText(objective.error()));
    return prefix + qesm::FormatObjective(*objective) + std::string(kESMCommandFooter);
  };
  request = TrimSpace(request);
  if (request.empty() || request == "status") {
    auto objective = store->Get(Context::Background(), session_id);
    // Asking for the status with no objective is a normal answer, whereas the same error after
    // another command is a failure.
    if (!objective && IsError(objective.error(), qesm::ErrObjectiveNotFound)) {
      return std::string(
          "Enable Supervisor Mode\nStatus: none\n\nCreate one with /esm <objective>.");
    }
    if (!objective) return Fail(esmCommandErrorText(objective.error()));
    return qesm::FormatObjective(*objective) + std::string(kESMCommandFooter);
  }
  auto [verb, rest] = splitESMCommand(request);
  // Generic over the result type because only success or failure matters here; the snapshot inside
  // is dropped.
  auto done = [&](const auto& result, std::string prefix = "") -> Result<std::string> {
    if (!result) return Fail(esmCommandErrorText(result.error()));
    return status_block(std::move(prefix));
  };
  if (verb == "edit") {
    if (rest.empty()) return Fail("Usage: /esm edit <objective>");
    return done(service.EditESM(session_id, rest));
  }
  if (verb == "clear") {
    if (!rest.empty()) return Fail("Usage: /esm clear");
    // Does not go through done, which would read the objective just cleared and report its absence
    // as an error.
    if (Status st = service.ClearESM(session_id); !st) return Fail(esmCommandErrorText(st.error()));
    return std::string("Enable Supervisor Mode cleared.");
  }
  if (verb == "guide") {
    if (rest.empty()) return Fail("Usage: /esm guide <text>");
    // The empty version skips the version check, as a typed command has no snapshot version to
    // send.
    return done(service.AddESMGuidance(session_id, "", rest),
                "Guidance queued for the next ESM role run.\n");
  }
  if (verb == "pause") {
    if (!rest.empty()) return Fail("Usage: /esm pause");
    return done(service.PauseESM(session_id));
  }
  if (verb == "resume") {
    if (!rest.empty()) return Fail("Usage: /esm resume");
    return done(service.ResumeESM(session_id));
  }
  // Passes the whole request, not rest, because the first word belongs to the objective here.
  return done(service.CreateESM(session_id, std::string(request)));
}

}  // namespace quarn::serve::openaiapi::esm
