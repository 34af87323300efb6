/*
 * Each id in running_ has one thread looping in drain; a wake for it only marks dirty_, so ten
 * wakes during one run cause a single further run.
 */
#include "internal/session/lease/wake_coalescer.hpp"

namespace quarn::session::lease {

void SessionWakeCoalescer::Wake(std::string_view session_id) {
  if (!handler_) return;
  if (session_id.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return;
  std::string id(session_id);
  {
    std::lock_guard lock(mu_);
    if (running_.contains(id)) {
      dirty_.insert(id);
      return;
    }
    running_.insert(id);
  }
  threads_.Start([this, id](std::stop_token) { drain(id); });
}

void SessionWakeCoalescer::drain(const std::string& session_id) {
  for (;;) {
    handler_(session_id);
    std::lock_guard lock(mu_);
    // Checked under the same lock as the erase below, so no wake can slip between them and be
    // lost.
    if (dirty_.erase(session_id) > 0) continue;
    running_.erase(session_id);
    return;
  }
}

}  // namespace quarn::session::lease
