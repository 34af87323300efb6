/*
 * Tracks questions put to a user from registration to their final answer. A request is registered
 * as pending, may get a callback bound to it, and is then resolved with an answer or cancelled
 * together with its run. All the maps are guarded by one mutex, but callbacks and hooks run with
 * it released; meanwhile the id sits in resolving_, which keeps other resolutions and
 * cancellations away. A failed callback or hook takes the id out of resolving_ again, so the
 * decision can be retried.
 */
#include "internal/agentruntime/execution/decision.hpp"

#include "internal/util/sprintf.hpp"

namespace quarn::agentruntime::execution {

Status DecisionService::Register(DecisionRequest request) {
  if (request.ID.empty() || request.RunID.empty()) {
    return Fail("decision ID and run ID are required");
  }
  if (request.Kind != kDecisionApproval && request.Kind != kDecisionQuestion) {
    return Fail(Errorf("unsupported decision kind: %s", request.Kind));
  }
  std::lock_guard lock(mu_);
  if (pending_.contains(request.ID)) {
    return Fail(Errorf("decision already pending: %s", request.ID));
  }
  // An id stays used after its decision is settled, so a late answer can never reach a newer
  // request with the same id.
  if (auto it = resolved_.find(request.ID); it != resolved_.end()) {
    return Fail(Errorf("decision was already resolved: %s (%s)", request.ID, it->second.Status));
  }
  // Copied out first, so that the key does not depend on when the request is moved from.
  std::string id = request.ID;
  pending_.emplace(std::move(id), std::move(request));
  return Ok();
}

Status DecisionService::Bind(std::string_view id, DecisionResolveFunc resolve) {
  if (id.empty() || !resolve) return Fail("decision ID and resolve callback are required");
  std::lock_guard lock(mu_);
  if (!pending_.contains(id)) return Fail(Errorf("decision is not pending: %s", id));
  // A later callback replaces the earlier one, but a resolution already running goes on with the
  // copy it took.
  resolvers_.insert_or_assign(std::string(id), std::move(resolve));
  return Ok();
}

std::pair<DecisionRequest, Status> DecisionService::Resolve(std::string_view id,
                                                            std::string_view kind,
                                                            std::string_view status,
                                                            std::string_view value) {
  return ResolveWith(id, kind, status, value, nullptr);
}

// Moves a decision from pending to resolved in one step; the caller holds mu_. The request must be
// a copy and not a reference into pending_, since it is still read after the erase.
void DecisionService::commitLocked(const DecisionRequest& request, DecisionResolution resolution) {
  resolving_.erase(request.ID);
  pending_.erase(request.ID);
  resolvers_.erase(request.ID);
  resolved_.insert_or_assign(request.ID, std::move(resolution));
  resolved_requests_.insert_or_assign(request.ID, request);
}

// Works in three phases: claim the id under the lock, deliver the answer and run the hook without
// it, then lock again to commit.
std::pair<DecisionRequest, Status> DecisionService::ResolveWith(std::string_view id,
                                                                std::string_view kind,
                                                                std::string_view status,
                                                                std::string_view value,
                                                                const DecisionCommitHook& hook) {
  std::string resolved_status =
      status.empty() ? std::string(kDecisionStatusResolved) : std::string(status);
  DecisionRequest request;
  DecisionResolveFunc resolver;
  {
    std::lock_guard lock(mu_);
    auto pending = pending_.find(id);
    if (pending == pending_.end()) {
      auto done = resolved_.find(id);
      if (done == resolved_.end()) {
        return {{}, Fail(Errorf("decision is no longer pending: %s", id))};
      }
      const DecisionResolution& stored = done->second;
      bool same_kind = kind.empty() || kind == stored.Kind;
      // Repeating the same answer succeeds without calling the resolver or hook again. After "yes"
      // with an empty status, a second "yes" returns the stored request, while "no" is refused.
      if (same_kind && resolved_status == stored.Status && value == stored.Value) {
        if (auto req = resolved_requests_.find(id); req != resolved_requests_.end()) {
          return {req->second, Ok()};
        }
        return {DecisionRequest{.ID = std::string(id), .Kind = stored.Kind}, Ok()};
      }
      return {{}, Fail(Errorf("decision was already resolved: %s", id))};
    }
    if (!kind.empty() && kind != pending->second.Kind) {
      return {{}, Fail(Errorf("decision kind mismatch: %s", id))};
    }
    if (resolving_.contains(id)) {
      return {{}, Fail(Errorf("decision resolution is already in progress: %s", id))};
    }
    request = pending->second;
    if (auto it = resolvers_.find(id); it != resolvers_.end()) resolver = it->second;
    // From here until commit or reopen this call owns the decision; it stays in pending_, so a
    // failure loses nothing.
    resolving_.emplace(id);
  }

  // Gives up the claim only; the request and its bound callback are still in place for another
  // attempt.
  auto reopen = [&](Error err) -> std::pair<DecisionRequest, Status> {
    std::lock_guard lock(mu_);
    resolving_.erase(request.ID);
    return {request, Fail(std::move(err))};
  };
  std::string answer(value);
  if (resolver) {
    // The mutex is free here, so the callback may use the service itself; resolving the same id
    // again from inside is refused as in progress.
    if (Status st = resolver(answer); !st) return reopen(std::move(st).error());
  }
  // Runs after the resolver has accepted and before anything is recorded, so a failing hook keeps
  // the decision from being marked resolved.
  if (hook) {
    if (Status st = hook(request); !st) return reopen(std::move(st).error());
  }
  std::lock_guard lock(mu_);
  commitLocked(request, DecisionResolution{.ID = request.ID,
                                           .Kind = std::string(kind),
                                           .Status = std::move(resolved_status),
                                           .Value = std::move(answer)});
  return {request, Ok()};
}

// Cancels the run's pending decisions by delivering the value to their callbacks, and returns
// those that were closed.
std::vector<DecisionRequest> DecisionService::ClearRunWithValue(std::string_view run_id,
                                                                std::string_view value) {
  if (run_id.empty()) return {};
  std::vector<std::pair<DecisionRequest, DecisionResolveFunc>> collected;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, request] : pending_) {
      // A resolution already running owns its decision: never deliver a second answer.
      if (request.RunID != run_id || resolving_.contains(id)) continue;
      DecisionResolveFunc resolver;
      if (auto it = resolvers_.find(id); it != resolvers_.end()) resolver = it->second;
      collected.emplace_back(request, std::move(resolver));
    }
    // Claimed under the same lock as the search, so no other resolution can slip in before
    // delivery.
    for (const auto& entry : collected) resolving_.insert(entry.first.ID);
  }
  std::vector<DecisionRequest> closed;
  std::string answer(value);
  for (auto& [request, resolver] : collected) {
    // A decision with no callback counts as delivered. One whose callback fails stays pending and
    // is left out of the result.
    bool delivered = !resolver || resolver(answer).has_value();
    std::lock_guard lock(mu_);
    if (!delivered) {
      resolving_.erase(request.ID);
      continue;
    }
    commitLocked(request, DecisionResolution{.ID = request.ID,
                                             .Kind = request.Kind,
                                             .Status = std::string(kDecisionStatusCancelled),
                                             .Value = answer});
    // Moved only after the commit, which still reads the request.
    closed.push_back(std::move(request));
  }
  return closed;
}

// Cancels without telling anyone: the bound callbacks are dropped uncalled, so the whole pass can
// stay under one lock.
std::vector<DecisionRequest> DecisionService::ClearRun(std::string_view run_id) {
  if (run_id.empty()) return {};
  std::lock_guard lock(mu_);
  std::vector<DecisionRequest> closed;
  for (const auto& [id, request] : pending_) {
    if (request.RunID == run_id && !resolving_.contains(id)) closed.push_back(request);
  }
  // A second loop, because committing erases from pending_ and would invalidate the iterator of
  // the first.
  for (const DecisionRequest& request : closed) {
    commitLocked(request, DecisionResolution{.ID = request.ID,
                                             .Kind = request.Kind,
                                             .Status = std::string(kDecisionStatusCancelled)});
  }
  return closed;
}

// Returns copies, including decisions whose resolution is under way, since those leave pending_
// only on commit.
std::vector<DecisionRequest> DecisionService::Pending() const {
  std::lock_guard lock(mu_);
  std::vector<DecisionRequest> out;
  out.reserve(pending_.size());
  for (const auto& [id, request] : pending_) out.push_back(request);
  return out;
}

}  // namespace quarn::agentruntime::execution
