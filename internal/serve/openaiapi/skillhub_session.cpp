/*
 * Reports and changes the skills that are active in a session. The changing operations hand a
 * small function to changeSkillHubSession, which resolves the directory, fetches or creates the
 * live session, pins and locks it, runs the function and returns a snapshot taken under the same
 * lock. Those functions edit ActiveSkills and then call refreshSessionContext, so that the context
 * matches the map. When a step fails they undo their edit and return the first error.
 */
#include "internal/serve/openaiapi/skillhub_session.hpp"

#include "internal/serve/openaiapi/server.hpp"
#include "internal/skills/manager.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi {

void to_json(ordered_json& j, const SkillHubSessionState& s) {
  j = ordered_json::object();
  j["sessionId"] = s.SessionID;
  j["workDir"] = s.WorkDir;
  // null and [] differ for the client: null means that no live session was consulted, [] that
  // there is one with no active skill.
  if (s.ActiveSkills) {
    j["activeSkills"] = *s.ActiveSkills;
  } else {
    j["activeSkills"] = nullptr;
  }
}

namespace {

// Reads ActiveSkills without locking, so the caller must hold the session's lock.
SkillHubSessionState skillHubSessionState(const APISessionPtr& s) {
  SkillHubSessionState st;
  st.SessionID = s->ID;
  st.WorkDir = s->WorkDir;
  // Creates the list even when nothing will be added, so that a live session yields [] and not
  // null.
  st.ActiveSkills.emplace();
  for (const auto& [name, active] : s->ActiveSkills) {
    if (active) st.ActiveSkills->push_back(name);
  }
  return st;
}

// A disabled skill counts as unknown, and a session without a skills manager knows none.
bool sessionKnowsSkill(const APISessionPtr& s, const std::string& name) {
  return s->SkillsMgr && s->SkillsMgr->Get(name) && !s->SkillsMgr->IsSkillDisabled(name);
}

}  // namespace

SkillHubRuntimeInfo Server::SkillHubRuntime() const {
  SkillHubRuntimeInfo out;
  {
    // The lock covers just the copying; the defaults below work on the local copy. They also apply
    // when there are no settings at all, because the fields are then still empty.
    std::shared_lock lock(mu_);
    if (settings_) {
      out.GlobalSkillsDir = settings_->GetGlobalSkillsDir();
      out.DefaultMarket = settings_->skillHub.defaultMarket;
      out.DefaultScope = settings_->skillHub.defaultInstallScope;
      out.OfficialHandles = settings_->skillHub.officialHandles;
    }
    if (cfg_) out.DefaultWorkDir = cfg_->GetWorkDir();
  }
  if (out.DefaultMarket.empty())
    out.DefaultMarket = std::string(quarn::config::kDefaultSkillMarket);
  if (out.DefaultScope.empty()) out.DefaultScope = "project";
  if (out.OfficialHandles.empty()) {
    out.OfficialHandles.push_back(std::string(quarn::config::kOfficialSkillHandle));
  }
  return out;
}

// A session that is found has the last word: its own directory is returned, and a different
// work_dir is an error instead of an override. For an unknown or empty id the order is work_dir,
// then the configured default.
Result<std::string> Server::ResolveSkillHubWorkDir(const std::string& session_id,
                                                   const std::string& work_dir) {
  auto cfg = Config();
  if (!cfg) return Fail("API server not ready");
  const std::string default_dir = cfg->GetWorkDir();
  if (!session_id.empty()) {
    auto found = QUARN_TRY(findSessionWorkDir(session_id));
    if (found.second) {
      if (!work_dir.empty() && !sameWorkDir(work_dir, found.first)) {
        return Fail(Sprintf("workDir %q does not match session %q workDir %q", work_dir, session_id,
                            found.first));
      }
      QUARN_TRY(validatePersistedSessionWorkDir(found.first));
      return CleanPath(found.first);
    }
  }
  std::string dir = work_dir.empty() ? default_dir : work_dir;
  // The configured default is accepted as it is; another directory has to pass ValidateWorkDir
  // first.
  if (!sameWorkDir(dir, default_dir)) QUARN_TRY(cfg->ValidateWorkDir(dir));
  return CleanPath(dir);
}

// For a session that is found this is more than a read: it goes through RefreshSkillHubSession
// with no skill, which locks the session and rebuilds its context. An id that is not found is
// echoed back without creating a session.
Result<SkillHubSessionState> Server::InspectSkillHubSession(const std::string& session_id,
                                                            const std::string& work_dir) {
  std::string dir = QUARN_TRY(ResolveSkillHubWorkDir(session_id, work_dir));
  if (session_id.empty()) return SkillHubSessionState{.WorkDir = dir};
  auto found = QUARN_TRY(findSessionWorkDir(session_id));
  if (found.second) return RefreshSkillHubSession(session_id, dir, "");
  return SkillHubSessionState{.SessionID = session_id, .WorkDir = dir};
}

namespace {

// The common frame of the changing operations: directory, live session, pin, lock.
template <class Change>
Result<SkillHubSessionState> changeSkillHubSession(Server& server, const std::string& session_id,
                                                   const std::string& work_dir, Change change) {
  std::string dir = QUARN_TRY(server.ResolveSkillHubWorkDir(session_id, work_dir));
  APISessionPtr s = QUARN_TRY(server.getOrCreateSession(session_id, dir));
  // The pin comes before the lock, so that the session stays in the pool while this call waits for
  // its turn. A failed pin ends the call with nothing to release.
  if (!s || !server.pool().Pin(s)) return Fail("session is no longer active");
  // Undoes both steps in reverse order, unlocking before unpinning, on the error return as well.
  // It must be created after Lock(), since its destructor unlocks unconditionally.
  struct release {
    Server& server;
    APISessionPtr s;
    ~release() {
      s->Unlock();
      server.pool().Unpin(s);
    }
  };
  s->Lock();
  release guard{server, s};
  QUARN_TRY(change(s));
  // The snapshot is built before the guard is destroyed, so it shows exactly the state that this
  // change left.
  return skillHubSessionState(s);
}

}  // namespace

Result<SkillHubSessionState> Server::RefreshSkillHubSession(const std::string& session_id,
                                                            const std::string& work_dir,
                                                            const std::string& skill) {
  return changeSkillHubSession(*this, session_id, work_dir, [&](const APISessionPtr& s) {
    if (!skill.empty()) return activateSkillForSession(s, skill);
    return refreshSessionContext(s);
  });
}

Result<SkillHubSessionState> Server::DeactivateSkillHubSkill(const std::string& session_id,
                                                             const std::string& work_dir,
                                                             const std::string& skill) {
  return changeSkillHubSession(*this, session_id, work_dir, [&](const APISessionPtr& s) -> Status {
    // Kept so that a failed refresh can be undone: the old map goes back and the context is
    // rebuilt from it. The result of that second refresh is ignored, and the caller gets the
    // original error.
    auto saved = s->ActiveSkills;
    if (!skill.empty()) s->ActiveSkills.erase(skill);
    if (Status st = refreshSessionContext(s); !st) {
      s->ActiveSkills = std::move(saved);
      (void)refreshSessionContext(s);
      return st;
    }
    return Ok();
  });
}

Result<SkillHubSessionState> Server::RefreshSkillHubSessionMany(
    const std::string& session_id, const std::string& work_dir,
    const std::vector<std::string>& skills) {
  return changeSkillHubSession(*this, session_id, work_dir, [&](const APISessionPtr& s) -> Status {
    auto saved = s->ActiveSkills;
    for (const auto& name : skills) {
      if (TrimSpace(name).empty()) continue;
      if (!sessionKnowsSkill(s, name)) {
        // Earlier names may already be set: with a known name followed by an unknown one, the
        // first is undone here. The context has not been rebuilt yet, so restoring the map is
        // enough.
        s->ActiveSkills = saved;
        return Fail("skill not found: " + name);
      }
      s->ActiveSkills[name] = true;
    }
    if (Status st = refreshSessionContext(s); !st) {
      s->ActiveSkills = saved;
      (void)refreshSessionContext(s);
      return st;
    }
    return Ok();
  });
}

// Replaces the active set, whereas RefreshSkillHubSessionMany adds to it. With a and b active,
// passing b and c leaves b and c here but a, b and c there.
Result<SkillHubSessionState> Server::SetActiveSkillsForSession(
    const std::string& session_id, const std::string& work_dir,
    const std::vector<std::string>& skills) {
  return changeSkillHubSession(*this, session_id, work_dir, [&](const APISessionPtr& s) {
    return setActiveSkillsLocked(s, skills);
  });
}

Status Server::setActiveSkillsLocked(const APISessionPtr& s,
                                     const std::vector<std::string>& skills) {
  if (!s) return Fail("no active session");
  // The new set is completed before the session is touched, so an unknown name returns with
  // nothing to undo. Blank names are skipped, duplicates collapse in the map, and an empty list
  // switches all skills off. The caller must hold the session's lock.
  std::map<std::string, bool> next;
  for (const auto& raw : skills) {
    std::string name(TrimSpace(raw));
    if (name.empty()) continue;
    if (!sessionKnowsSkill(s, name)) return Fail("skill not found: " + name);
    next[name] = true;
  }
  auto saved = std::move(s->ActiveSkills);
  s->ActiveSkills = std::move(next);
  if (Status st = refreshSessionContext(s); !st) {
    s->ActiveSkills = std::move(saved);
    (void)refreshSessionContext(s);
    return st;
  }
  return Ok();
}

// Marks the skill and refreshes first, then checks that it is known, so the check sees the skills
// as they are after the refresh. A skill that was not active before is removed again on failure;
// one that was active keeps its entry even when the call reports it as not found.
Status Server::activateSkillForSession(const APISessionPtr& s, const std::string& skill) {
  if (!s) return Fail("no active session");
  auto it = s->ActiveSkills.find(skill);
  const bool was_active = it != s->ActiveSkills.end() && it->second;
  s->ActiveSkills[skill] = true;
  if (Status st = refreshSessionContext(s); !st) {
    if (!was_active) s->ActiveSkills.erase(skill);
    return st;
  }
  if (sessionKnowsSkill(s, skill)) return Ok();
  if (!was_active) {
    s->ActiveSkills.erase(skill);
    (void)refreshSessionContext(s);
  }
  return Fail("skill not found: " + skill);
}

}  // namespace quarn::serve::openaiapi
