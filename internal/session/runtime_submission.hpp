// Runtime submissions: the idempotency keys of prompts, reserved per session and scope inside
// the transaction that creates the run, so that a repeated submission is refused with a
// reference to the run that already exists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/db/database.hpp"
#include "internal/session/run.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

/// One shared value each; the execution runtime and the HTTP API compare with them by
/// identity.
inline const ErrorKind ErrRuntimeSubmissionExists{"runtime submission already exists"};
inline const ErrorKind ErrRuntimeSubmissionKeyConflict{
    "runtime submission key conflicts with another request"};

struct RuntimeSubmission {
  std::string ID;
  std::string SessionID;
  std::string Scope;
  std::string KeyHash;
  std::string RequestFingerprint;
  std::string IntentID;
  std::string RunID;
  Time CreatedAt;
};

/// The payload of a refused reservation: the reservation already stored and whether the
/// earlier request had another fingerprint. The error itself is of kind
/// ErrRuntimeSubmissionKeyConflict (Conflict) or ErrRuntimeSubmissionExists, with the text
/// "<sentinel>: existing Run <id>" or "<sentinel>: Run <id>".
struct RuntimeSubmissionError {
  RuntimeSubmission Existing;
  bool Conflict = false;
};

/// The error for `existing` (the message of RuntimeSubmissionError).
Error MakeRuntimeSubmissionError(RuntimeSubmission existing, bool conflict);
/// The refusal carried by `err`, if it is one.
const RuntimeSubmissionError* AsRuntimeSubmissionError(const Error& err);

/// Inside the creation transaction: reserves the run's key hash (trimmed) in its trimmed
/// scope, or does nothing when the key hash is blank. Errors: "runtime submission scope is
/// required", the refusal above, database errors.
[[nodiscard]] Status reserveRuntimeSubmissionTx(const Context& ctx, db::Tx& tx,
                                                const SessionRun& run);
/// The reservation, or db::ErrNoRows.
[[nodiscard]] Result<RuntimeSubmission> getRuntimeSubmissionTx(const Context& ctx, db::Tx& tx,
                                                               std::string_view session_id,
                                                               std::string_view scope,
                                                               std::string_view key_hash);
/// The reservation (scope and key hash exactly as given), or none; none without opening the
/// database when an argument is blank.
[[nodiscard]] Result<std::optional<RuntimeSubmission>> GetRuntimeSubmission(
    const Context& ctx, std::string_view session_dir, std::string_view session_id,
    std::string_view scope, std::string_view key_hash);

}  // namespace quarn::session
