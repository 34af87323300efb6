// The iteration budget of a run: a soft turn limit that the model may raise, a bounded
// number of times and never past a hard ceiling, plus the run's wall-clock limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::agent {

struct IterationBudgetPolicy {
  /// Initial turn limit.
  int64_t Soft = 0;
  /// Ceiling that renewals cannot pass.
  int64_t Hard = 0;
  /// Share of Soft granted by a renewal that names no amount.
  double RenewFactor = 0;
  int64_t MaxRenewals = 0;
  /// Turns that must pass between two renewals.
  int64_t MinInterval = 0;
  std::chrono::nanoseconds MaxWallClock{0};

  /// Soft > 0 and Soft < Hard.
  bool Enabled() const;
  /// Every unset or out-of-range field defaulted, in field order: Soft from
  /// `max_iterations` (200 when that is not positive), Hard twice Soft, RenewFactor 0.5 (at
  /// most 1), MaxRenewals 2, MinInterval Soft/10 (at least 1), MaxWallClock 16 hours.
  IterationBudgetPolicy Normalize(int64_t max_iterations) const;
  friend bool operator==(const IterationBudgetPolicy&, const IterationBudgetPolicy&) = default;
};

/// What a renewal request gave: the turns granted, the turns remaining after it, the
/// renewals used, and why it was refused (the budget is then unchanged).
struct IterationBudgetGrant {
  int64_t Granted = 0;
  int64_t Remaining = 0;
  int64_t Renewals = 0;
  std::optional<Error> Err;
};

/// One run's budget. The run thread moves the turn and reads the limit; the extend-budget
/// tool may request renewals from a tool thread at the same time. Every method takes the
/// budget's lock for its whole work.
class iterationBudget {
 public:
  /// Normalises `policy` with `max_iterations`; the limit starts at the soft limit.
  iterationBudget(const IterationBudgetPolicy& policy, int64_t max_iterations);

  int64_t Limit() const;
  int64_t Soft() const;
  int64_t Hard() const;
  int64_t Renewals() const;
  /// Renewals remain and the limit is below the hard ceiling.
  bool CanRenew() const;
  /// The index of the current turn (0 for the first).
  void setTurn(int64_t turn);
  /// Raises the limit by `requested` turns (the default grant when below 1), up to the hard
  /// ceiling. Refused without a reason, after the last renewal, too soon after the previous
  /// one or at the ceiling.
  IterationBudgetGrant Request(int64_t requested, const std::string& reason);

 private:
  mutable std::mutex mu_;
  // All guarded by mu_.
  int64_t soft_ = 0;
  int64_t hard_ = 0;
  int64_t limit_ = 0;
  double renew_factor_ = 0;
  int64_t max_renewals_ = 0;
  int64_t min_interval_ = 0;
  int64_t turn_ = 0;
  int64_t renewals_ = 0;
  int64_t last_renewal_ = -1;
};

std::shared_ptr<iterationBudget> newIterationBudget(const IterationBudgetPolicy& policy,
                                                    int64_t max_iterations);

/// The run context with the run's budget, for the tools of that run.
Context contextWithIterationBudget(const Context& ctx, std::shared_ptr<iterationBudget> budget);
/// The budget the context carries, or null (also for a null budget stored).
std::shared_ptr<iterationBudget> iterationBudgetFromContext(const Context& ctx);

}  // namespace quarn::agent
