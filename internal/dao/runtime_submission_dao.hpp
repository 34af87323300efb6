// The statements on "runtime_submissions": the idempotency keys admitted per session and
// scope, with the intent and run each produced.
#pragma once

#include <string>
#include <string_view>

#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

/// One row of "runtime_submissions"; created_at as stored text.
struct RuntimeSubmissionRecord {
  std::string ID;
  std::string SessionID;
  std::string Scope;
  std::string KeyHash;
  std::string RequestFingerprint;
  std::string IntentID;
  std::string RunID;
  std::string CreatedAt;
};

/// Both operations run on the executor given (the database or an open transaction). Safe
/// from any thread as the executors are.
class RuntimeSubmissionDAO {
 public:
  /// The reservation of (session, scope, key hash), or db::ErrNoRows.
  [[nodiscard]] static Result<RuntimeSubmissionRecord> Find(const Context& ctx, db::Executor& ex,
                                                            std::string_view session_id,
                                                            std::string_view scope,
                                                            std::string_view key_hash);
  /// A plain insert: a second row for the same (session, scope, key hash) fails with the
  /// unique-constraint error.
  [[nodiscard]] static Status Insert(const Context& ctx, db::Executor& ex,
                                     const RuntimeSubmissionRecord& row);
};

}  // namespace quarn::dao
