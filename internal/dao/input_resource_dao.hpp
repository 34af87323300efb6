// The statements on "input_resources" and "input_resource_events": the user files a prompt
// carries into a session and the append-only log of what happened to each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::dao {

/// One row of "input_resources", columns in table order (byte_size is `Bytes`).
struct InputResourceRecord {
  std::string ID;
  std::string SessionID;
  std::string RunID;
  std::string Origin;
  std::string EventID;
  std::int64_t ItemIndex = 0;
  std::string ItemKey;
  std::string Kind;
  std::string Filename;
  std::string MediaType;
  std::int64_t Bytes = 0;
  std::string SHA256;
  std::string RelativePath;
  std::string Status;
  std::string CreatedAt;
  std::string Metadata = "{}";
};

/// One row of "input_resource_events".
struct InputResourceEventRecord {
  std::string ID;
  std::string SessionID;
  std::string ResourceID;
  std::string RunID;
  std::string EventType;
  std::string Status;
  std::string Timestamp;
  std::string Data = "{}";

  /// The data column as a raw JSON value.
  ordered_json JSON() const;
};

/// The resource statements over one database handle. FindByItemKey runs on the held handle;
/// every other operation on the executor it is given (the database or an open transaction).
/// Single-row reads fail with db::ErrNoRows when nothing matches; updates of a missing row
/// are no error. Cheap to copy; safe from any thread as the handle is.
class InputResourceDAO {
 public:
  explicit InputResourceDAO(db::Database db) : db_(std::move(db)) {}

  /// Plain insert: a duplicate id, or a second non-empty item key in the session, fails with
  /// the constraint error.
  [[nodiscard]] static Status Insert(const Context& ctx, db::Executor& ex,
                                     const InputResourceRecord& row);
  [[nodiscard]] static Result<InputResourceRecord> Find(const Context& ctx, db::Executor& ex,
                                                        std::string_view session_id,
                                                        std::string_view resource_id);
  [[nodiscard]] Result<InputResourceRecord> FindByItemKey(const Context& ctx,
                                                          std::string_view session_id,
                                                          std::string_view item_key) const;
  /// The session's resources by created_at, then id.
  [[nodiscard]] static Result<std::vector<InputResourceRecord>> List(const Context& ctx,
                                                                     db::Executor& ex,
                                                                     std::string_view session_id);
  /// run_id = the run, status = "attached".
  [[nodiscard]] static Status UpdateAttachment(const Context& ctx, db::Executor& ex,
                                               std::string_view session_id,
                                               std::string_view resource_id,
                                               std::string_view run_id);
  [[nodiscard]] static Status UpdateStatus(const Context& ctx, db::Executor& ex,
                                           std::string_view session_id,
                                           std::string_view resource_id, std::string_view status);
  /// "deleted", but only for an unattached "prepared" resource.
  [[nodiscard]] static Status DeleteDraft(const Context& ctx, db::Executor& ex,
                                          std::string_view session_id,
                                          std::string_view resource_id);
  [[nodiscard]] static Result<std::string> CreatedAt(const Context& ctx, db::Executor& ex,
                                                     std::string_view session_id,
                                                     std::string_view resource_id);
  /// Inserts the event; an id already stored is left as first written (no error).
  [[nodiscard]] static Status AppendEvent(const Context& ctx, db::Executor& ex,
                                          const InputResourceEventRecord& row);
  /// The resource's events in timestamp, then id order.
  [[nodiscard]] static Result<std::vector<InputResourceEventRecord>> ListEvents(
      const Context& ctx, db::Executor& ex, std::string_view session_id,
      std::string_view resource_id);

  struct Owner {
    std::string RunID;
    std::string Status;
  };
  /// The run id and status of the resource within the session, or db::ErrNoRows.
  [[nodiscard]] static Result<Owner> OwnerRun(const Context& ctx, db::Executor& ex,
                                              std::string_view resource_id,
                                              std::string_view session_id);
  /// The intent id of the run within the session, or db::ErrNoRows.
  [[nodiscard]] static Result<std::string> OwnerIntent(const Context& ctx, db::Executor& ex,
                                                       std::string_view run_id,
                                                       std::string_view session_id);

 private:
  mutable db::Database db_;
};

}  // namespace quarn::dao
