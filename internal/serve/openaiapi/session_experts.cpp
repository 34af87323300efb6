/*
 * Lists and inspects expert bundles, binds one to an API session or forks a session with one, and
 * shapes the results as JSON. Catalogue reads resolve the session id to a work directory and ask
 * that directory's expert center, while the other operations work on a session object and its
 * Runtime. A change takes the mutation lease, the pool pin and the session lock in that order,
 * then updates the Runtime before the session's copies of its state. Followers learn of the change
 * through an "expert_changed" record.
 */
#include "internal/serve/openaiapi/session_experts.hpp"

#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/expert.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/serve/openaiapi/skillhub_session.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi {

namespace execution = agentruntime::execution;
namespace rsession = agentruntime::session;

namespace {

// Both languages are written even when one is empty, so readers can rely on the two keys being
// present.
ordered_json localizedJSON(const expert::LocalizedText& t) { return {{"zh", t.zh}, {"en", t.en}}; }

}  // namespace

// "invalid" is always present, while "reason" is left out when empty.
void to_json(ordered_json& j, const ExpertSummary& s) {
  j = ordered_json::object();
  j["id"] = s.ID;
  j["expertType"] = s.ExpertType;
  j["displayName"] = localizedJSON(s.DisplayName);
  j["source"] = s.Source;
  j["invalid"] = s.Invalid;
  SetUnlessEmpty(j, "reason", s.Reason);
}

void to_json(ordered_json& j, const ExpertMember& m) {
  j = ordered_json::object();
  j["id"] = m.ID;
  j["name"] = localizedJSON(m.Name);
  j["profession"] = localizedJSON(m.Profession);
  SetUnlessEmpty(j, "avatar", m.Avatar);
  j["role"] = m.Role;
}

void to_json(ordered_json& j, const ExpertDetail& d) {
  j = ordered_json::object();
  j["id"] = d.ID;
  j["expertType"] = d.ExpertType;
  j["displayName"] = localizedJSON(d.DisplayName);
  SetUnlessEmpty(j, "categoryId", d.CategoryID);
  // Empty prompt and member lists are omitted, not sent as empty arrays.
  if (!d.QuickPrompts.empty()) {
    ordered_json a = ordered_json::array();
    for (const auto& p : d.QuickPrompts) a.push_back(localizedJSON(p));
    j["quickPrompts"] = std::move(a);
  }
  j["defaultInitPrompt"] = localizedJSON(d.DefaultInitPrompt);
  if (!d.Members.empty()) j["members"] = d.Members;
  j["invalid"] = d.Invalid;
  SetUnlessEmpty(j, "reason", d.Reason);
}

void to_json(ordered_json& j, const SessionExpertState& s) {
  j = ordered_json::object();
  j["sessionId"] = s.SessionID;
  // A session without an expert has no "expert" key at all; it is not sent as null.
  if (s.Expert) j["expert"] = *s.Expert;
}

// The id is the bundle's name, not a manifest field. Invalid bundles are converted too and carry
// their reason, so a client can show why one cannot be used.
ExpertDetail expertDetailOf(const expert::Bundle& bundle) {
  ExpertDetail d;
  d.ID = bundle.Name;
  d.ExpertType = bundle.Manifest.ExpertType;
  d.DisplayName = bundle.Manifest.DisplayName;
  d.CategoryID = bundle.Manifest.CategoryID;
  d.QuickPrompts = bundle.Manifest.QuickPrompts;
  d.DefaultInitPrompt = bundle.Manifest.DefaultInitPrompt;
  for (const auto& m : bundle.Manifest.Members) {
    // Filled by position, so the values must stay in the field order of ExpertMember.
    d.Members.push_back({m.ID, m.Name, m.Profession, m.Avatar, m.Role});
  }
  d.Invalid = bundle.Invalid;
  d.Reason = bundle.InvalidReason;
  return d;
}

// SetSessionExpert wraps any failure to get the lease in ErrSessionExpertIdentity and adds the
// cause only as text, so the first test covers those. The other kinds match errors that arrive
// unwrapped.
bool IsSessionExpertMutationBusy(const Error& err) {
  return IsError(err, ErrSessionExpertIdentity) ||
         IsError(err, quarn::session::lease::ErrRuntimeLeaseHeld) ||
         IsError(err, execution::ErrRecoverableDetachedRemoteExecution) ||
         IsError(err, quarn::session::lease::ErrSessionActiveDurableRun);
}

Result<std::string> Server::expertWorkDir(const std::string& session_id) {
  auto cfg = Config();
  if (!cfg) return Fail(ErrSessionNotFound);
  // A blank id means no session yet, and the configured directory is used. A non-blank id must
  // belong to a known session.
  if (TrimSpace(session_id).empty()) return cfg->GetWorkDir();
  auto found = QUARN_TRY(findSessionWorkDir(session_id));
  if (!found.second) return Fail(ErrSessionNotFound);
  return found.first;
}

Result<APISessionPtr> Server::sessionForExpertMutation(const std::string& session_id) {
  auto found = QUARN_TRY(findSessionWorkDir(session_id));
  if (found.second) return getOrCreateSession(session_id, found.first);
  auto cfg = Config();
  // An id this server allocated may have no session yet, so one is created in the configured
  // directory. Any other unknown id is refused.
  if (cfg && isAllocatedSessionID(session_id)) {
    return getOrCreateSession(session_id, cfg->GetWorkDir());
  }
  return Fail(ErrSessionNotFound);
}

Result<std::vector<ExpertSummary>> Server::ListExperts(const std::string& session_id) {
  std::string dir = QUARN_TRY(expertWorkDir(session_id));
  std::vector<ExpertSummary> out;
  // Without services the list is empty and the call succeeds, whereas InspectExpert fails in the
  // same situation.
  if (!services_) return out;
  for (const auto& s : rsession::ExpertCenterFor(*services_, dir)->List()) {
    out.push_back({s.name, s.expertType, s.displayName, s.source, s.invalid, s.invalidReason});
  }
  return out;
}

Result<std::optional<ExpertDetail>> Server::InspectExpert(const std::string& session_id,
                                                          const std::string& expert_id) {
  std::string dir = QUARN_TRY(expertWorkDir(session_id));
  if (!services_) return Fail(ErrSessionNotFound);
  auto bundle =
      QUARN_TRY(rsession::InspectExpert(*rsession::ExpertCenterFor(*services_, dir), expert_id));
  // No bundle is a successful result holding an empty optional, which callers can tell apart from
  // an error.
  if (!bundle) return std::optional<ExpertDetail>{};
  return std::optional<ExpertDetail>(expertDetailOf(*bundle));
}

namespace {

SessionExpertState expertStateOf(const APISessionPtr& s) {
  SessionExpertState st;
  st.SessionID = s->ID;
  // A missing runtime, binding or bundle all lead to a state that holds just the session id.
  if (!s->Runtime) return st;
  auto [binding, mailbox] = s->Runtime->ExpertState();
  if (binding && binding->Bundle) st.Expert = expertDetailOf(*binding->Bundle);
  return st;
}

}  // namespace

// Shares the lookup of the mutating calls, so even this read can create the session for an
// allocated id.
Result<SessionExpertState> Server::GetSessionExpert(const std::string& session_id) {
  auto s = QUARN_TRY(sessionForExpertMutation(session_id));
  return expertStateOf(s);
}

Result<SessionExpertState> Server::SetSessionExpert(const Context& ctx,
                                                    const std::string& session_id,
                                                    const std::string& expert_id) {
  auto s = QUARN_TRY(sessionForExpertMutation(session_id));
  if (!s->Runtime || !s->Manager || !Settings()) return Fail(ErrSessionNotFound);
  // A blank id skips the check and reaches SetExpert as an empty string. An invalid bundle is
  // refused here, before any lease or lock is taken.
  if (!TrimSpace(expert_id).empty()) {
    auto bundle = QUARN_TRY(s->Runtime->InspectExpert(expert_id));
    if (bundle && bundle->Invalid) {
      return Fail(Sprintf("expert bundle %q is invalid: %s", bundle->Name, bundle->InvalidReason));
    }
  }
  // Kept in a local until the function returns. Locals are destroyed in reverse order, so the
  // session is unlocked first, then unpinned, and the lease goes last.
  auto lease = execution::AcquireSessionMutation(ctx, SessionDir(), s->ID);
  if (!lease) return Fail(Errorf("%w: %v", Error(ErrSessionExpertIdentity), lease.error()));
  if (!pool().Pin(s)) return Fail(ErrSessionNotFound);
  // Created only after Pin succeeded, so a refused pin is never undone. It covers every early
  // return below.
  struct unpinAtEnd {
    SessionPool& pool;
    APISessionPtr s;
    ~unpinAtEnd() { pool.Unpin(s); }
  } unpin{pool(), s};
  s->Lock();
  struct unlockAtEnd {
    APISessionPtr s;
    ~unlockAtEnd() { s->Unlock(); }
  } unlock{s};
  // Checked under the session lock, and reported with a kind that IsSessionExpertMutationBusy
  // recognizes.
  if (s->IsRunning()) return Fail(ErrSessionExpertIdentity);
  QUARN_TRY(s->Runtime->SetExpert(TrimSpace(expert_id)));
  // The session holds its own copies of these Runtime values, so they are read again after
  // SetExpert; otherwise it would keep those of the previous expert. This and dropping AgentMgr
  // come before the tools are synced.
  s->SkillsMgr = s->Runtime->SkillsMgr();
  s->ExtraContext = s->Runtime->ExtraContext();
  s->RuleContent = s->Runtime->RuleContent();
  s->AgentMgr.reset();
  QUARN_TRY(syncSessionTools(s, false));
  SessionExpertState state = expertStateOf(s);
  s->Touch();
  // Published with the session lock still held, so successive changes to this session are
  // announced in the order they were made.
  publishSessionStreamRecord(s->ID, "expert_changed", ordered_json(state));
  return state;
}

// Takes no lease, pin or lock itself: it checks the bundle through the source session's Runtime
// and hands the work to ForkWithExpert.
Result<rsession::ForkResult> Server::ForkSessionWithExpert(const Context& ctx,
                                                           const std::string& session_id,
                                                           rsession::ForkOptions options,
                                                           const std::string& expert_id) {
  auto s = QUARN_TRY(sessionForExpertMutation(session_id));
  if (!s->Runtime || !services_) return Fail(ErrSessionNotFound);
  if (!TrimSpace(expert_id).empty()) {
    auto bundle = QUARN_TRY(s->Runtime->InspectExpert(expert_id));
    if (bundle && bundle->Invalid) {
      return Fail(Sprintf("expert bundle %q is invalid: %s", bundle->Name, bundle->InvalidReason));
    }
  }
  // Overwrites whatever source the caller put in the options, so the fork always starts from the
  // session addressed by session_id.
  options.SourceSessionID = s->ID;
  return rsession::ForkWithExpert(*services_, ctx, SessionDir(), expert_id, std::move(options));
}

}  // namespace quarn::serve::openaiapi
