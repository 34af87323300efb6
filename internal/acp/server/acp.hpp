// `quarn acp`: the editor server on standard input and output. Run is the whole life of the
// command: start-up, the read loop until the end of input, and shutdown. A failure before the
// editor's `initialize` succeeded is reported as one coded line on standard error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acp/server/run_options.hpp"
#include "internal/doctor/diagnostics.hpp"
#include "internal/util/error.hpp"

namespace quarn::config {
struct Settings;
}

namespace quarn::acp::server {

/// Where the server reads, writes and reports; the process's own streams by default.
struct ServerIO {
  int in = 0;
  int out = 1;
  int err = 2;
};

/// A coded start-up failure. Its text is the cause's text when there is a cause, else
/// Message.
struct startupError {
  std::string Code;
  std::string Message;
  std::string Fix;
  std::optional<Error> Cause;
  std::string Text() const;
};

/// The kind of every error Run gives back for a failure before `initialize`; the record is
/// the error's payload (`err.As<startupError>()`).
inline const ErrorKind kStartupError{"ACP startup failed"};
Error StartupFailure(startupError record);

/// Runs the server until the end of `io.in`. Errors: the start-up record (of kind
/// kStartupError, already written as the start-up line) or, after `initialize`, the error
/// that ended the read loop. No thread started here outlives the call.
Status Run(const RunOptions& opts, ServerIO io = {});

/// None for no error; the record an error is or carries; else classified by its text.
std::optional<startupError> classifyACPStartupError(const std::optional<Error>& err);
/// The first check in state "error" as a record; none without one.
std::optional<startupError> startupErrorFromDoctor(const std::vector<doctor::Check>& checks);
std::string doctorStartupMessage(std::string_view detail);
/// "QUARN_ACP_ERROR " and the record's JSON as one line on `fd`.
void writeACPStartupError(int fd, const Error& err);

/// The pair of ROVUDE_ACP_REQUESTED_MODEL (`requested`, set or not) and the run options.
Result<std::pair<std::string, std::string>> resolveACPModelSelection(std::string_view requested,
                                                                     bool set,
                                                                     const RunOptions& opts);
/// The above, then the settings' defaults (`settings` may be null).
Result<std::pair<std::string, std::string>> resolveACPProviderSelection(
    const config::Settings* settings, std::string_view requested, bool set, const RunOptions& opts);

}  // namespace quarn::acp::server
