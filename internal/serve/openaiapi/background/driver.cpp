/*
 * Puts the Responses run manager behind the driver interface and supplies the call limits and stop
 * handling that a chain of remote runs needs. The driver's methods forward to the manager, with
 * Get also turning an absent run into an error. runStopLinks joins two sources of a stop, the
 * run's context and the run manager's hook, into one flag and one local cancel; Link sets this up,
 * and Release unhooks both before the chain reads the flag.
 */
#include "internal/provider/openai/responses_runtime.hpp"
#include "internal/serve/openaiapi/background/background.hpp"
#include "internal/serve/openaiapi/run_manager.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::openaiapi::background {

namespace {

class responsesDriver final : public channels::BackgroundRunDriver {
 public:
  explicit responsesDriver(std::shared_ptr<provider::openai::ResponsesRunManager> runs)
      : runs_(std::move(runs)) {}

  Status Cancel(const Context& ctx, const std::string& session_id,
                const std::string& run_id) override {
    return runs_->Cancel(ctx, session_id, run_id);
  }
  Result<provider::ResponseRun> Continue(const Context& ctx, const std::string& session_id,
                                         const std::string& run_id,
                                         const provider::ResponseRun& current,
                                         std::vector<provider::Message> messages,
                                         provider::ChatParams params) override {
    return runs_->Continue(ctx, session_id, run_id, &current, std::move(messages), params);
  }
  Result<provider::ResponseRun> Get(const Context& ctx, const std::string& session_id,
                                    const std::string& run_id) override {
    auto got = runs_->Get(ctx, session_id, run_id);
    // Two ways to fail: the lookup's own error, and a lookup that worked but found nothing.
    if (!got) return Fail(got.error());
    if (!*got) return Fail(Sprintf("background run %q not found", run_id));
    return std::move(**got);
  }
  Result<provider::ResponseRun> Start(const Context& ctx, const std::string& session_id,
                                      const std::string& run_id,
                                      provider::ChatParams params) override {
    return runs_->Start(ctx, session_id, run_id, params);
  }

 private:
  std::shared_ptr<provider::openai::ResponsesRunManager> runs_;
};

}  // namespace

std::shared_ptr<channels::BackgroundRunDriver> NewResponsesDriver(
    std::shared_ptr<provider::openai::ResponsesRunManager> runs) {
  // A null manager gives a null driver, which TakeDriver reports as false.
  if (!runs) return nullptr;
  return std::make_shared<responsesDriver>(std::move(runs));
}

std::shared_ptr<channels::BackgroundRunDriver> backgroundDriver(Server& server) {
  return NewResponsesDriver(server.responsesRuns());
}

std::pair<Context, CancelFunc> driverCallContext() {
  return driverCallContext(Context::Background());
}

// Ends at the limit or with the parent, whichever comes first.
std::pair<Context, CancelFunc> driverCallContext(const Context& parent) {
  return Context::WithTimeout(parent, kDriverCallLimit);
}

void runStopLinks::Link(Server& server, const std::string& run_id, const std::string& session_id,
                        const std::string& remote_run_id, const Context& run_ctx,
                        CancelFunc local_cancel) {
  // The flag is raised before the cancel, so a thread woken by the end of the local context
  // already sees that the remote run is to be cancelled.
  auto stop = [remote = remote_, local_cancel] {
    remote->store(true);
    local_cancel();
  };
  // The manager gets the cancel of a separate hook context, whose end runs stop. If one of the ids
  // is empty, only run_ctx is linked.
  if (!run_id.empty() && !session_id.empty() && !remote_run_id.empty()) {
    auto [hook_ctx, cancel_hook] = Context::WithCancel(Context::Background());
    hook_cancel_ = cancel_hook;
    hook_link_ = hook_ctx.OnCancel(stop);
    (void)server.runManager().Attach(run_id, session_id, cancel_hook);
  }
  run_link_ = run_ctx.OnCancel(stop);
}

void runStopLinks::Release() {
  // Both links go before the hook context is cancelled; otherwise that cancel would run stop, and
  // an ordinary finish would ask for the remote run to be cancelled.
  run_link_.Release();
  hook_link_.Release();
  if (hook_cancel_) hook_cancel_();
}

void cancelRemoteRun(const std::shared_ptr<channels::BackgroundRunDriver>& driver,
                     const std::string& session_id, const std::string& local_run_id) {
  if (!driver || local_run_id.empty()) return;
  auto [ctx, cancel] = driverCallContext();
  (void)driver->Cancel(ctx, session_id, local_run_id);
  cancel();
}

}  // namespace quarn::serve::openaiapi::background
