// User guidance queued for the supervisor's roles, and the steering source that keeps the
// session's own agent aware of an active objective.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/follow_ups.hpp"
#include "internal/esm/objective.hpp"
#include "internal/provider/message.hpp"
#include "internal/session/esm_guidance.hpp"

namespace quarn::esm {

/// Empty for no notes; otherwise an empty line, the heading and one "- " line per note.
std::string FormatGuidanceSuffix(const std::vector<session::ESMGuidance>& notes);

/// "ESMID|UpdatedAt|Status|Phase|Objective"; empty for a missing objective.
std::string steeringVersion(const std::optional<Objective>& objective);

/// One steering message per observed change of an active objective. Serves one session;
/// safe from any thread.
class SteeringSource {
 public:
  SteeringSource(std::shared_ptr<Store> store, std::string session_id)
      : store_(std::move(store)), session_id_(std::move(session_id)) {}

  /// Nothing, or exactly one message. Never fails: a read error yields nothing.
  std::vector<provider::Message> Next();

 private:
  std::shared_ptr<Store> store_;
  std::string session_id_;
  std::mutex mu_;
  std::string last_version_;  // guarded by mu_
};

/// The source as the agent's steering function; nothing when `source` is null.
agent::SteeringFunc SteeringFuncOf(std::shared_ptr<SteeringSource> source);

/// The steering function of one session over the objective store in `session_dir` (a
/// source of its own, so it sees the objective's next change itself); nothing when either
/// is empty.
agent::SteeringFunc SessionSteering(const std::string& session_dir, const std::string& session_id);

}  // namespace quarn::esm
