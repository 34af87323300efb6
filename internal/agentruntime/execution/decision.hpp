// The decisions a run waits for (tool approvals and questions): which are open, which run they
// belong to, and the callback that delivers the answer. Memory only; the durable form is the
// decision run event (decision_records.hpp), from which Rehydrate rebuilds the open set.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/error.hpp"

namespace quarn::agentruntime::execution {

struct DecisionRecord;

/// "approval" or "question".
using DecisionKind = std::string;
inline constexpr std::string_view kDecisionApproval = "approval";
inline constexpr std::string_view kDecisionQuestion = "question";

inline constexpr std::string_view kDecisionStatusResolved = "resolved";
inline constexpr std::string_view kDecisionStatusCancelled = "cancelled";

/// Delivers an answer to whoever waits for it; an error keeps the decision open.
using DecisionResolveFunc = std::function<Status(const std::string& value)>;

struct DecisionRequest {
  std::string ID{};
  std::string RunID{};
  std::string SessionID{};
  DecisionKind Kind{};
  /// Kept with the request for its registering front end; the service never calls it.
  DecisionResolveFunc Resolve{};
};

struct DecisionResolution {
  std::string ID{};
  DecisionKind Kind{};  // as the answering call gave it, possibly empty
  std::string Status{};
  std::string Value{};
};

/// Runs after the answer was delivered and before the decision counts as resolved (for
/// example to record the answer); an error keeps the decision open.
using DecisionCommitHook = std::function<Status(const DecisionRequest&)>;

/// The open and answered decisions of one owner (a session runtime or one terminal-UI run).
/// Thread-safe: one mutex guards the maps and is never held while a callback or hook runs, so
/// callbacks may call back into the service. A decision is answered at most once; an id once
/// resolved can never be registered again while the service lives.
class DecisionService {
 public:
  /// Opens a decision without a bound callback. Errors: "decision ID and run ID are required",
  /// "unsupported decision kind: %s", "decision already pending: %s", "decision was already
  /// resolved: %s (%s)".
  [[nodiscard]] Status Register(DecisionRequest request);
  /// Binds (or replaces) the delivery callback of an open decision. Errors: "decision ID and
  /// resolve callback are required", "decision is not pending: %s".
  [[nodiscard]] Status Bind(std::string_view id, DecisionResolveFunc resolve);

  /// Answers a decision: calls its bound callback with `value`, then commits. An empty status
  /// is "resolved". Repeating the committed answer returns the request again without calling
  /// anything. Returns the request (empty on errors, except a failing callback or hook, which
  /// return the still-open request with their error unchanged). Other errors: "decision kind
  /// mismatch: %s", "decision resolution is already in progress: %s", "decision was already
  /// resolved: %s", "decision is no longer pending: %s".
  [[nodiscard]] std::pair<DecisionRequest, Status> Resolve(std::string_view id,
                                                           std::string_view kind,
                                                           std::string_view status,
                                                           std::string_view value);
  /// Resolve with a commit hook called after the callback succeeded.
  [[nodiscard]] std::pair<DecisionRequest, Status> ResolveWith(std::string_view id,
                                                               std::string_view kind,
                                                               std::string_view status,
                                                               std::string_view value,
                                                               const DecisionCommitHook& hook);

  /// Closes every open decision of the run as "cancelled" with `value`, delivering it to each
  /// bound callback first; a failing callback leaves its decision open and out of the result.
  /// Decisions whose resolution is running are left to that resolution. No defined order.
  std::vector<DecisionRequest> ClearRunWithValue(std::string_view run_id, std::string_view value);
  /// The same without calling callbacks: closes the run's open decisions as "cancelled".
  std::vector<DecisionRequest> ClearRun(std::string_view run_id);
  /// Copies of the open decisions, in no defined order.
  std::vector<DecisionRequest> Pending() const;

  /// Reopens the decisions that the records leave open now (ascending id order), without
  /// callbacks; an id already open with the same run, session and kind keeps its request.
  /// Error: "rehydrated decision conflicts with pending decision: %s" (ids before it stay).
  /// Defined with the records in decision_records.cpp.
  [[nodiscard]] std::pair<std::vector<DecisionRequest>, Status> Rehydrate(
      const std::vector<DecisionRecord>& records);

 private:
  mutable std::mutex mu_;
  // All guarded by mu_. An id is in at most one of pending_ and resolved_.
  std::map<std::string, DecisionRequest, std::less<>> pending_;
  std::map<std::string, DecisionResolveFunc, std::less<>> resolvers_;
  std::set<std::string, std::less<>> resolving_;
  std::map<std::string, DecisionResolution, std::less<>> resolved_;
  std::map<std::string, DecisionRequest, std::less<>> resolved_requests_;

  void commitLocked(const DecisionRequest& request, DecisionResolution resolution);
};

}  // namespace quarn::agentruntime::execution
