// The agent tool "cron": lists, creates, enables, disables, removes and triggers the scheduled
// background tasks of the calling session. It only changes job records; the scheduler of the
// process (or of any process over the same database) runs them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/cron/scheduler.hpp"
#include "internal/cron/store.hpp"
#include "internal/tools/tool.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::cron {

/// Keeps no state of its own; Execute may run on many threads at once.
class CronTool final : public tools::Tool {
 public:
  /// `store` is the session-scoped view (must not be null); `scheduler` is held, not called,
  /// and may be null. `clock` (tests) replaces Time::Now() for the next run of new jobs.
  CronTool(std::shared_ptr<CronStore> store, std::shared_ptr<Scheduler> scheduler,
           std::function<Time()> clock = {});

  std::string Name() const override;
  std::string Description() const override;
  std::string Parameters() const override;
  std::vector<std::string> PromptGuidelines() const override;
  std::string PromptSnippet() const override;
  /// The reply text of the action, or its error. The context is read only for the calling
  /// agent's mode, which bounds the mode of the jobs it creates.
  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override;

 private:
  Result<std::string> executeList();
  Result<std::string> executeCreate(const std::string& name, const std::string& prompt,
                                    const std::string& schedule, bool oneshot,
                                    const std::string& mode);
  Result<std::string> executeSetEnabled(const std::string& id, const std::string& name,
                                        bool enabled);
  Result<std::string> executeRemove(const std::string& id, const std::string& name);
  Result<std::string> executeRun(const std::string& id, const std::string& name);
  Result<CronJob> findJob(const std::string& id, const std::string& name);

  const std::shared_ptr<CronStore> store_;
  const std::shared_ptr<Scheduler> scheduler_;
  const std::function<Time()> clock_;
};

/// `prompt` whole when at most `limit` bytes, else cut before the character that would cross
/// the limit and followed by "...".
std::string shortenPrompt(std::string_view prompt, size_t limit);

}  // namespace quarn::cron
