// One asynchronous index job of a knowledge base: its live progress and its result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/agentruntime/knowledge/store.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agentruntime::knowledge {

struct KnowledgeIndexProgress {
  bool Running = false;
  std::string Phase;  // "scanning", "indexing", "enriching", "committing"; empty at first
  std::int64_t FilesTotal = 0;
  std::int64_t FilesDone = 0;
  std::int64_t Chunks = 0;
  Time StartedAt;
  std::string RunID;
  std::string Error;
};

void to_json(ordered_json& j, const KnowledgeIndexProgress& p);

/// A job is created running and finishes once; its result stays readable afterwards. Every
/// method is safe from any thread; the job thread moves the progress through update().
class KnowledgeIndexJob {
 public:
  KnowledgeIndexJob();

  /// A copy of the progress; empty for an absent job.
  static KnowledgeIndexProgress Progress(const KnowledgeIndexJob* job);
  KnowledgeIndexProgress Progress() const { return Progress(this); }
  /// A context that ends when the job finishes (after its result is stored).
  const Context& Done() const { return done_; }
  /// The stored snapshot and error once finished, or the context's error when `ctx` ends
  /// first (the job goes on). An absent job gives an empty snapshot and no error.
  static Result<store::KnowledgeSnapshot> Wait(const KnowledgeIndexJob* job, const Context& ctx);
  Result<store::KnowledgeSnapshot> Wait(const Context& ctx) const { return Wait(this, ctx); }

  /// Applies a small change to the progress under the job's lock; never blocks for long.
  /// Does nothing for an absent job or change.
  static void update(KnowledgeIndexJob* job,
                     const std::function<void(KnowledgeIndexProgress&)>& change);
  /// Stores the result and fires the completion signal; later calls do nothing.
  void finish(std::optional<Error> err, store::KnowledgeSnapshot snapshot);

 private:
  mutable std::mutex mu_;
  KnowledgeIndexProgress progress_;    // guarded by mu_
  bool finished_ = false;              // guarded by mu_
  store::KnowledgeSnapshot snapshot_;  // guarded by mu_
  std::optional<Error> err_;           // guarded by mu_
  Context done_;
  CancelFunc fire_done_;
};

}  // namespace quarn::agentruntime::knowledge
