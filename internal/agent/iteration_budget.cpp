/*
 * Holds the turn limit of a run and decides whether a request may raise it. A policy is normalised
 * first and then copied into an iterationBudget, which travels in the run's Context so that a tool
 * can find it. The run reports its turn through setTurn, and Request measures the remaining turns
 * and the gap between renewals from that value, so the turn must be set before a request is
 * judged.
 */
#include "internal/agent/iteration_budget.hpp"

#include <cmath>
#include <limits>

#include "internal/agent/text.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::agent {
namespace {

const ContextKey<std::shared_ptr<iterationBudget>> kIterationBudgetKey{"iteration budget"};

constexpr std::chrono::nanoseconds kDefaultMaxWallClock = std::chrono::hours(16);

}  // namespace

bool IterationBudgetPolicy::Enabled() const { return Soft > 0 && Soft < Hard; }

IterationBudgetPolicy IterationBudgetPolicy::Normalize(int64_t max_iterations) const {
  IterationBudgetPolicy p = *this;
  // Soft comes first because the defaults of Hard and MinInterval are worked out from it.
  if (p.Soft <= 0) p.Soft = max_iterations > 0 ? max_iterations : 200;
  if (p.Hard < p.Soft) {
    // Doubling a Soft above half the int64_t maximum would overflow, so Hard becomes the maximum
    // instead.
    p.Hard = p.Soft > std::numeric_limits<int64_t>::max() / 2 ? std::numeric_limits<int64_t>::max()
                                                               : p.Soft * 2;
  }
  if (!(p.RenewFactor > 0)) p.RenewFactor = 0.5;  // also NaN
  if (p.RenewFactor > 1) p.RenewFactor = 1;
  if (p.MaxRenewals <= 0) p.MaxRenewals = 2;
  if (p.MinInterval < 0) p.MinInterval = 0;
  // Soft 40 gives 4 turns; Soft 5 divides to 0 and is raised to 1.
  if (p.MinInterval == 0) p.MinInterval = std::max<int64_t>(p.Soft / 10, 1);
  if (p.MaxWallClock <= std::chrono::nanoseconds::zero()) p.MaxWallClock = kDefaultMaxWallClock;
  return p;
}

iterationBudget::iterationBudget(const IterationBudgetPolicy& policy, int64_t max_iterations) {
  // An already normalised policy passes through unchanged. MaxWallClock is not kept here, so it
  // has to be read from the policy.
  IterationBudgetPolicy p = policy.Normalize(max_iterations);
  soft_ = p.Soft;
  hard_ = p.Hard;
  limit_ = p.Soft;
  renew_factor_ = p.RenewFactor;
  max_renewals_ = p.MaxRenewals;
  min_interval_ = p.MinInterval;
}

int64_t iterationBudget::Limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}
int64_t iterationBudget::Soft() const {
  std::lock_guard lock(mu_);
  return soft_;
}
int64_t iterationBudget::Hard() const {
  std::lock_guard lock(mu_);
  return hard_;
}
int64_t iterationBudget::Renewals() const {
  std::lock_guard lock(mu_);
  return renewals_;
}
bool iterationBudget::CanRenew() const {
  std::lock_guard lock(mu_);
  // The minimum interval is not considered, so a true result does not promise that a request made
  // now succeeds.
  return renewals_ < max_renewals_ && limit_ < hard_;
}
void iterationBudget::setTurn(int64_t turn) {
  std::lock_guard lock(mu_);
  turn_ = turn;
}

IterationBudgetGrant iterationBudget::Request(int64_t requested, const std::string& reason) {
  // This refusal happens before any budget state is read, so its counts are all 0.
  if (Trim(reason).empty()) return {.Err = Error("reason is required to request more turns")};
  std::lock_guard lock(mu_);
  // Remaining goes negative once the turn has passed the limit: limit 15 at turn 100 gives -85.
  IterationBudgetGrant refused{.Remaining = limit_ - turn_, .Renewals = renewals_, .Err = {}};
  if (renewals_ >= max_renewals_) {
    refused.Err = Errorf("iteration budget renewal limit reached (%d/%d)", renewals_,
                         max_renewals_);
    return refused;
  }
  // A last_renewal_ of -1 means no renewal yet, so the first one never waits. With a renewal at
  // turn 35 and an interval of 4, turn 37 is told to wait 4 + 35 - 37 = 2 turns.
  if (last_renewal_ >= 0 && turn_ - last_renewal_ < min_interval_) {
    refused.Err = Errorf("iteration budget was renewed too recently (wait %d more turns)",
                         min_interval_ + last_renewal_ - turn_);
    return refused;
  }
  if (limit_ >= hard_) {
    refused.Err = Errorf("iteration budget is already at its hard ceiling (%d)", hard_);
    return refused;
  }
  if (requested < 1) {
    // Soft 40 with factor 0.5 grants 20; a product that rounds to 0 still grants 1 turn.
    requested = std::max<int64_t>(
        static_cast<int64_t>(std::round(static_cast<double>(soft_) * renew_factor_)), 1);
  }
  // limit_ < hard_ here, so the difference cannot overflow; a request past it is capped.
  const int64_t new_limit = requested >= hard_ - limit_ ? hard_ : limit_ + requested;
  if (new_limit - limit_ < 1) return refused;
  const int64_t old_limit = limit_;
  limit_ = new_limit;
  ++renewals_;
  last_renewal_ = turn_;
  return {.Granted = new_limit - old_limit, .Remaining = new_limit - turn_, .Renewals = renewals_,
          .Err = {}};
}

std::shared_ptr<iterationBudget> newIterationBudget(const IterationBudgetPolicy& policy,
                                                    int64_t max_iterations) {
  return std::make_shared<iterationBudget>(policy, max_iterations);
}

Context contextWithIterationBudget(const Context& ctx, std::shared_ptr<iterationBudget> budget) {
  return Context::WithValue(ctx, kIterationBudgetKey, std::move(budget));
}

std::shared_ptr<iterationBudget> iterationBudgetFromContext(const Context& ctx) {
  if (const auto* budget = ctx.Value(kIterationBudgetKey)) return *budget;
  return nullptr;
}

}  // namespace quarn::agent
