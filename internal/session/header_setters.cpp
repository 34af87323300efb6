// The setters of the header fields by which other subsystems bind things to an open session.
#include <mutex>

#include "internal/dao/session_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/strings.hpp"

namespace quarn::session {

// The write lock is held across the database update and the header change. The row is written
// first, so a failed update returns early and leaves the header as it was.
Status Manager::SetExpertBinding(std::string_view expert_id) {
  std::unique_lock lock(mu_);
  if (!header_) return Fail("session is not initialized");
  db::Database database = QUARN_TRY(dao::cachedDB(resolveDBPath(file_)));
  QUARN_TRY(
      dao::SessionDAO::UpdateSessionExpertID(database, sessionTable(), header_->ID, expert_id));
  header_->ExpertID = std::string(expert_id);
  return Ok();
}

// Blanks around the path are removed before the check, so " /a " is accepted while "a" is not.
Status Manager::SetWorkDir(std::string_view dir) {
  const std::string_view trimmed = TrimSpace(dir);
  if (trimmed.empty() || !trimmed.starts_with('/')) {
    return Fail("session work directory must be an absolute path");
  }
  const std::string cleaned = CleanPath(trimmed);
  std::unique_lock lock(mu_);
  if (!header_) return Fail("session is not initialized");
  // An unchanged path skips the database, but cwd_ is still set because it is a separate copy.
  if (cleaned == header_->Cwd) {
    cwd_ = cleaned;
    return Ok();
  }
  db::Database database = QUARN_TRY(dao::cachedDB(resolveDBPath(file_)));
  QUARN_TRY(dao::SessionDAO::UpdateSessionCWD(database, sessionTable(), header_->ID, cleaned));
  header_->Cwd = cleaned;
  cwd_ = cleaned;
  return Ok();
}

// Changes just the header in memory, after validating the pair; this method writes nothing to the
// database.
Status Manager::SetSessionBinding(std::string_view channel_type, std::string_view channel_id) {
  QUARN_TRY(validateBinding(channel_type, channel_id));
  std::unique_lock lock(mu_);
  if (!header_) return Fail("session is not initialized");
  header_->ChannelType = std::string(channel_type);
  header_->ChannelID = std::string(channel_id);
  return Ok();
}

// An empty result means either no binding or no initialized session.
std::string Manager::GetExpertID() const {
  std::shared_lock lock(mu_);
  return header_ ? header_->ExpertID : std::string();
}

}  // namespace quarn::session
