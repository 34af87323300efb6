/*
 * Finds which front end a stored session belongs to and which mode it runs in, by replacing
 * caller-supplied candidates with stored facts before the conflict check. The manager variants
 * take the header from the manager and, for a saved session, continue into the database lookup
 * that supplies the binding. The policy variants feed the source result through modeFor. Errors
 * travel as the second half of a pair, so a conflict still carries the resolution behind it.
 */
#include "internal/agentruntime/session/session_source.hpp"

#include "internal/session/bindings.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::session {
namespace {

SourceOutcome resolveCandidates(const SourceCandidates& candidates) {
  SourceResolution resolution = ResolveSource(candidates);
  if (resolution.Conflicted) {
    // Built before the return because the next line moves the resolution, and its diagnostics,
    // away.
    Error err = MakeSourceConflictError(resolution.Diagnostics);
    return {std::move(resolution), std::move(err)};
  }
  return {std::move(resolution), std::nullopt};
}

PolicyOutcome modeFor(SourceOutcome source, std::string_view current_mode,
                      std::string_view requested_mode, std::string_view default_mode) {
  PolicyResolution out;
  out.Resolution = std::move(source.first);
  // A failed source ends here with an empty mode, but its resolution is still handed on, so
  // callers can read what conflicted.
  if (source.second) return {std::move(out), std::move(source.second)};
  ExecutionPolicy policy =
      PolicyFor(out.Resolution.Source, std::string(TrimSpace(default_mode)));
  auto mode = policy.ResolveMode(current_mode, requested_mode);
  if (!mode) return {std::move(out), mode.error()};
  out.Mode = *mode;
  return {std::move(out), std::nullopt};
}

}  // namespace

SourceOutcome ResolveSourceFromSession(const std::string& sessions_dir,
                                       const std::string& session_id,
                                       SourceCandidates candidates) {
  if (TrimSpace(session_id).empty()) return {{}, Error("session ID is required")};
  if (auto valid = validateSourceCandidates(candidates); !valid) return {{}, valid.error()};
  auto binding = quarn::session::FindBindingBySessionID(sessions_dir, session_id);
  if (!binding) return {{}, Wrap(binding.error(), "find session binding")};
  // The caller's binding is dropped first, so a session with no stored binding resolves without
  // one instead of keeping the value passed in.
  candidates.BindingChannelType.reset();
  if (*binding) candidates.BindingChannelType = (*binding)->ChannelType;
  return resolveCandidates(candidates);
}

PolicyOutcome ResolvePolicyFromSession(const std::string& sessions_dir,
                                       const std::string& session_id,
                                       std::string_view current_mode,
                                       std::string_view requested_mode,
                                       SourceCandidates candidates,
                                       std::string_view default_mode) {
  return modeFor(ResolveSourceFromSession(sessions_dir, session_id, std::move(candidates)),
                 current_mode, requested_mode, default_mode);
}

SourceOutcome resolveManagerSource(const quarn::session::Manager* manager,
                                   SourceCandidates candidates) {
  if (auto valid = validateSourceCandidates(candidates); !valid) return {{}, valid.error()};
  if (manager) {
    // With a manager the caller's header is discarded even when the manager has none.
    candidates.HeaderChannelType.reset();
    auto header = manager->GetHeader();
    if (header) candidates.HeaderChannelType = header->ChannelType;
    std::string dir = manager->GetSessionDir();
    // Without a header ID or a directory no lookup is made, and the binding candidate passed in is
    // used as it is.
    if (header && !header->ID.empty() && !dir.empty()) {
      return ResolveSourceFromSession(dir, header->ID, std::move(candidates));
    }
  }
  return resolveCandidates(candidates);
}

PolicyOutcome resolveManagerPolicy(const quarn::session::Manager* manager,
                                   const SourceCandidates& candidates,
                                   std::string_view current_mode, std::string_view requested_mode,
                                   std::string_view default_mode) {
  return modeFor(resolveManagerSource(manager, candidates), current_mode, requested_mode,
                 default_mode);
}

}  // namespace quarn::agentruntime::session
