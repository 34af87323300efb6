// The statements of IM channel bindings (two columns of "sessions") and of the per-session
// channel tool settings with their generation counter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

struct BindingRecord {
  std::string SessionID;
  std::string ChannelType;
  std::string ChannelID;
};

struct ChannelToolRecord {
  std::string SessionID;
  std::string ToolName;
  bool Enabled = true;
};

struct ChannelToolGenerationRecord {
  std::string SessionID;
  std::int64_t Generation = 0;
  std::string UpdatedAt;
};

/// The columns of a new "sessions" row written by a rotation.
struct sessionBindingInsert {
  std::string ID;
  std::string CWD;
  std::string Timestamp;
  std::string ParentSession;
  std::int64_t Version = 3;
  std::string ChannelType;
  std::string ChannelID;
};

/// Statements on the executor given; the multi-step changes (Bind, Transfer, Rotate,
/// SetChannelTools) must be given a write transaction. Safe from any thread as the
/// executors are.
class BindingDAO {
 public:
  /// Every bound session, by channel type and id.
  [[nodiscard]] static Result<std::vector<BindingRecord>> List(const Context& ctx,
                                                               db::Executor& ex);
  /// The session bound to the identity, or db::ErrNoRows.
  [[nodiscard]] static Result<BindingRecord> Find(const Context& ctx, db::Executor& ex,
                                                  std::string_view channel_type,
                                                  std::string_view channel_id);
  /// The session's binding when it is bound, else db::ErrNoRows.
  [[nodiscard]] static Result<BindingRecord> FindBySession(const Context& ctx, db::Executor& ex,
                                                           std::string_view session_id);
  /// The session's binding columns whatever they hold, or db::ErrNoRows.
  [[nodiscard]] static Result<BindingRecord> SessionRow(const Context& ctx, db::Executor& ex,
                                                        std::string_view session_id);
  /// Makes the session local. Error: "session %q not found".
  [[nodiscard]] static Status Unbind(const Context& ctx, db::Executor& ex,
                                     std::string_view session_id);
  /// Binds a local session to a free identity (in the transaction given).
  [[nodiscard]] static Status Bind(const Context& ctx, db::Tx& tx, std::string_view session_id,
                                   std::string_view channel_type, std::string_view channel_id);
  /// Moves the identity from the bound source to the local target.
  [[nodiscard]] static Status Transfer(const Context& ctx, db::Tx& tx,
                                       std::string_view channel_type, std::string_view channel_id,
                                       std::string_view source_id, std::string_view target_id);
  /// Makes the currently bound session local and inserts `fresh` bound to the identity.
  [[nodiscard]] static Status Rotate(const Context& ctx, db::Tx& tx, std::string_view current_id,
                                     const sessionBindingInsert& fresh);
  [[nodiscard]] static Result<std::vector<ChannelToolRecord>> ListChannelTools(
      const Context& ctx, db::Executor& ex, std::string_view session_id);
  /// Replaces the session's tool rows and advances its generation.
  [[nodiscard]] static Status SetChannelTools(const Context& ctx, db::Tx& tx,
                                              std::string_view session_id,
                                              const std::vector<ChannelToolRecord>& rows,
                                              std::string_view first_updated_at);
  /// The session's counter; 0 when it has none.
  [[nodiscard]] static Result<std::int64_t> ChannelToolGeneration(const Context& ctx,
                                                                  db::Executor& ex,
                                                                  std::string_view session_id);
};

}  // namespace quarn::dao
