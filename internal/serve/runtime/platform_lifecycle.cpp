// Starting, swapping, rolling back and stopping the IM platforms of a serve run. A restart
// builds a candidate beside the running platform and swaps only once the candidate reports
// ready, so the chat never goes unanswered; every step is a "channel_status_changed" event.
#include <algorithm>
#include <condition_variable>

#include "internal/serve/channels/dispatcher.hpp"
#include "internal/serve/runtime/runtime.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::runtime {

// The end of one platform's Start, waited for by the thread that owns the platform.
struct channelRuntime::platformRun {
  std::mutex mu;
  std::condition_variable cv;
  // Empty until Start has returned. Reading leaves the value in place, so startPlatformCandidate
  // can peek at it and finishPlatform can later wait for the same result.
  std::optional<Status> result;  // mu

  void set(Status st) {
    {
      std::lock_guard lock(mu);
      result = std::move(st);
    }
    cv.notify_all();
  }
  Status wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return result.has_value(); });
    return *result;
  }
  std::optional<Status> peek() {
    std::lock_guard lock(mu);
    return result;
  }
  std::optional<Status> waitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return result.has_value(); });
    return result;
  }
};

namespace {

std::string ErrorText(const Status& st) { return st ? std::string() : st.error().message(); }

// A null config yields the same twelve keys, all false, so a reader of the status meets one shape.
ordered_json FeatureStatusFromConfig(const config::Config* c) {
  if (!c) {
    return {{"webUI", false},      {"openaiAPI", false}, {"wechat", false},    {"feishu", false},
            {"multiAgent", false}, {"delegate", false},  {"webSearch", false}, {"browser", false},
            {"a2aMaster", false},  {"workflows", false}, {"cron", false},      {"memory", false}};
  }
  return {{"webUI", c->Features.webUI},
          {"openaiAPI", c->Features.openaiAPI},
          {"wechat", c->Features.wechat},
          {"feishu", c->Features.feishu},
          {"multiAgent", c->Features.multiAgent},
          {"delegate", c->API.enableDelegate},
          {"webSearch", c->API.enableWebSearch},
          {"browser", c->API.enableBrowser},
          {"a2aMaster", c->API.enableA2AMaster},
          {"workflows", c->API.enableWorkflows},
          {"cron", c->Features.cron},
          {"memory", c->Features.memory}};
}

}  // namespace

// The WeChat row is at index 0 and the Feishu row at 1, whether or not a platform runs; others
// follow in snapshot order. The enabled field of these two comes from the config and connected
// from the live platform, so a row can be enabled and not connected. A null runtime gives both
// rows with false.
ordered_json channelStatusRows(const channelRuntime* rt) {
  auto cfg = rt ? rt->configSnapshot() : nullptr;
  ordered_json wechat = {
      {"name", "wechat"}, {"enabled", cfg && cfg->Channels.Wechat.Enabled}, {"connected", false}};
  ordered_json feishu = {
      {"name", "feishu"}, {"enabled", cfg && cfg->Channels.Feishu.Enabled}, {"connected", false}};
  ordered_json rows = ordered_json::array();
  ordered_json extra = ordered_json::array();
  if (rt) {
    for (const auto& p : rt->platformSnapshot()) {
      if (!p) continue;
      std::string name = p->Name();
      if (name == messaging::kPlatformWechat) {
        wechat["connected"] = p->IsConnected();
      } else if (name == messaging::kPlatformFeishu) {
        feishu["connected"] = p->IsConnected();
      } else {
        extra.push_back({{"name", name}, {"enabled", true}, {"connected", p->IsConnected()}});
      }
    }
  }
  rows.push_back(std::move(wechat));
  rows.push_back(std::move(feishu));
  for (auto& row : extra) rows.push_back(std::move(row));
  return rows;
}

std::vector<std::shared_ptr<messaging::Platform>> channelRuntime::platformSnapshot() const {
  return platforms ? platforms->Snapshot() : std::vector<std::shared_ptr<messaging::Platform>>{};
}

void channelRuntime::publishPlatformState(const std::string& name, const std::string& state,
                                          const std::string& error) {
  ordered_json data = {{"platform", name}, {"state", state}};
  // Every state but "starting" carries an error field, which is empty after a clean end.
  if (state != "starting") data["error"] = error;
  publishManagementEvent("channel_status_changed", data);
}

void channelRuntime::publishChannelStatus() {
  if (!hub) return;
  auto cfg = configSnapshot();
  ordered_json status = {{"status", "ok"},
                         {"listen", ""},
                         {"features", FeatureStatusFromConfig(cfg.get())},
                         {"webUI", {{"enabled", false}}},
                         {"channels", channelStatusRows(this)},
                         {"sessions", 0}};
  publishManagementEvent("channel_status_changed", {{"state", "updated"}}, status);
}

// The flag is tested and the thread added under one hold of threadsMu_. stop() sets the flag under
// the same mutex before it drains, so no thread is added behind the drain. On false nothing runs,
// and the caller has to undo any registration it made.
bool channelRuntime::spawnPlatformThread(std::function<void()> fn) {
  std::lock_guard lock(threadsMu_);
  if (stopping_) return false;
  threads_.Start([fn = std::move(fn)](std::stop_token) { fn(); });
  return true;
}

// Holds a reference to a started platform until stop() has waited for its handler threads, even
// after a swap has dropped it from the registry.
void channelRuntime::keepStarted(const std::shared_ptr<messaging::Platform>& platform) {
  std::lock_guard lock(threadsMu_);
  if (std::find(started_.begin(), started_.end(), platform) == started_.end()) {
    started_.push_back(platform);
  }
}

void channelRuntime::startPlatforms() {
  auto cfg = configSnapshot();
  for (const char* name : {messaging::kPlatformWechat, messaging::kPlatformFeishu}) {
    if (Status st = restartPlatform(name, cfg); !st) {
      // A failure is logged and the loop goes on, so Feishu still starts when WeChat cannot.
      log::Warn("serve", Sprintf("%s startup unavailable: %s", name, st.error().message()));
    }
  }
}

Status channelRuntime::restartPlatform(const std::string& name,
                                       std::shared_ptr<const config::Config> cfg) {
  // Held from the build until the registry is changed or the swap handed over, and let go before
  // Stop and before the readiness wait, since runPlatform and finishPlatform need it to unregister
  // a platform whose Start ends.
  std::unique_lock lock(platformMu);
  publishPlatformState(name, "starting", "");
  platformCandidate built =
      candidateBuilder
          ? candidateBuilder(*this, name, cfg.get())
          : buildPlatformCandidate(*this, name, cfg.get(), console ? *console : std::cerr);
  if (console) console->flush();
  auto current = platforms->Get(name);
  // Enabled without a platform leaves the running one alone; the caller gets the builder's error
  // if there is one, otherwise Ok.
  if (built.enabled && !built.platform) {
    if (built.error) return Fail(*built.error);
    return Ok();
  }
  if (!built.enabled) {
    // Unregistered before it is stopped, so RemoveIf on its run thread finds nothing: the platform
    // is not stopped twice, and finishPlatform does not bring its predecessor back.
    auto previous = platforms->Replace(name, nullptr);
    lock.unlock();
    if (previous) (void)previous->Stop();
    return Ok();
  }
  if (current) {
    lock.unlock();
    return startPlatformCandidate(name, std::move(built.platform), std::move(current));
  }
  auto candidate = built.platform;
  keepStarted(candidate);
  // Stored before its thread exists: a Start that returned at once would otherwise run its
  // RemoveIf too early, and the ended platform would then stay registered.
  platforms->Replace(name, candidate);
  lock.unlock();
  if (!spawnPlatformThread([this, candidate] { runPlatform(candidate); })) {
    platforms->RemoveIf(name, candidate);
  }
  return Ok();
}

// Runs the candidate beside current and waits up to readinessLimit without platformMu. An error
// return leaves the registry untouched, and the candidate takes the name only if current still
// holds it.
Status channelRuntime::startPlatformCandidate(const std::string& name,
                                              std::shared_ptr<messaging::Platform> candidate,
                                              std::shared_ptr<messaging::Platform> current) {
  auto run = std::make_shared<platformRun>();
  // Taken before Start, so that the value of this Start is the one read below.
  messaging::Readiness* readiness = messaging::AsReadiness(candidate.get());
  // A platform without Readiness gives null here; the wait is then skipped and the swap follows at
  // once.
  auto ready = readiness ? readiness->Ready() : nullptr;
  messaging::MessageHandler handler = messageHandler;
  keepStarted(candidate);
  bool started = spawnPlatformThread(
      [candidate, run, handler] { run->set(candidate->Start(Context::Background(), handler)); });
  if (!started) return Ok();  // the runtime is stopping: nothing to swap

  if (ready) {
    auto deadline = std::chrono::steady_clock::now() + readinessLimit;
    while (true) {
      // Looked at first in each pass, so a Start that has already failed is reported with its own
      // error and not as a timeout.
      if (auto ended = run->peek()) {
        if (*ended) return Ok();  // ended quietly before it was ready: nothing changes
        publishPlatformState(name, "rollback", ended->error().message());
        return *ended;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        // Neither ready nor ended: the candidate goes, the running platform stays.
        (void)candidate->Stop();
        Error err(Sprintf(
            "%s did not become ready within %s", name,
            FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(readinessLimit))));
        (void)run->waitFor(std::chrono::seconds(10));
        publishPlatformState(name, "rollback", err.message());
        return Fail(err);
      }
      // The wait is cut into steps of at most 25 ms so that the end of Start is noticed between
      // them; with 10 ms left to the deadline the step is 10 ms.
      auto step = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(25),
                                                                deadline - now);
      // No value means that the step ran out or the channel is drained; a value that holds an
      // error is a failed connection, and one without is the ready signal.
      if (auto value = ready->RecvFor(step)) {
        if (*value) {
          (void)run->waitFor(std::chrono::seconds(10));
          publishPlatformState(name, "rollback", (*value)->message());
          return Fail(**value);
        }
        break;  // connected
      }
      if (ready->IsDrained()) break;  // closed without a value: take it as ready
    }
  }

  bool swapped = false;
  {
    // Another restart may have swapped during the wait. If two restarts both read a as current and
    // the first stores b, ReplaceIf finds b instead of a for the second, whose candidate is then
    // stopped.
    std::lock_guard lock(platformMu);
    swapped = platforms->ReplaceIf(name, current, candidate);
  }
  if (swapped) {
    (void)current->Stop();
    if (!spawnPlatformThread(
            [this, candidate, run, current] { finishPlatform(candidate, run, current); })) {
      (void)candidate->Stop();
    }
  } else {
    (void)candidate->Stop();
  }
  return Ok();
}

// Follows a platform that was swapped in until its Start ends. A failure puts the previous
// platform back through runPlatform, which knows no predecessor, so a further failure ends as
// "disconnected" and does not roll back again.
void channelRuntime::finishPlatform(std::shared_ptr<messaging::Platform> platform,
                                    std::shared_ptr<platformRun> run,
                                    std::shared_ptr<messaging::Platform> previous) {
  Status result = run->wait();
  std::string name = platform->Name();
  bool removed = false;
  bool restored = false;
  {
    std::lock_guard lock(platformMu);
    removed = platforms->RemoveIf(name, platform);
    bool stopping;
    {
      // threadsMu_ is taken inside platformMu, as it is when restartPlatform calls keepStarted;
      // taking the two the other way round could deadlock.
      std::lock_guard tl(threadsMu_);
      stopping = stopping_;
    }
    if (removed && !result && previous && !stopping) {
      // Done under the same hold as the removal, so a concurrent restart does not find the name
      // vacant in between.
      platforms->Replace(name, previous);
      restored = true;
    }
  }
  if (removed) (void)platform->Stop();
  if (restored && !spawnPlatformThread([this, previous] { runPlatform(previous); })) {
    platforms->RemoveIf(name, previous);
  }
  publishPlatformState(name, !result && previous ? "rollback" : "disconnected", ErrorText(result));
  publishChannelStatus();
}

void channelRuntime::runPlatform(std::shared_ptr<messaging::Platform> platform) {
  Status result = platform->Start(Context::Background(), messageHandler);
  std::string name = platform->Name();
  if (!result) log::Warn("serve", Sprintf("%s stopped: %s", name, result.error().message()));
  bool removed = false;
  {
    std::lock_guard lock(platformMu);
    // False when a swap, a disabling or StopAll has already taken the platform out; whoever did
    // that stops it.
    removed = platforms->RemoveIf(name, platform);
  }
  if (removed) (void)platform->Stop();
  publishPlatformState(name, "disconnected", ErrorText(result));
  publishChannelStatus();
}

void channelRuntime::stop() {
  // The destructor and Run's release step may call this again; the later call returns at once.
  if (stopped_.exchange(true)) return;
  stopCronScheduler();
  // A pass in progress ends before the platforms it executes on stop.
  stopDeliveryRecovery();
  cancelWechatLogin();
  {
    std::lock_guard lock(threadsMu_);
    stopping_ = true;
  }
  if (platforms) (void)platforms->StopAll();
  // The run threads end once their Start returns; a restored platform is never started again.
  threads_.Drain();
  // Catches a platform registered after the first pass, such as one that a restart stored just
  // before its thread was refused.
  if (platforms) (void)platforms->StopAll();
  std::shared_ptr<channels::Dispatcher> d;
  {
    // The dispatcher is moved out under the lock but closed after it is released, so readers of mu
    // do not wait for Close.
    std::unique_lock lock(mu);
    d = std::move(channelDispatcher);
    dispatcher = nullptr;
  }
  // Closing the dispatcher cancels its runs, so the adapters' handler threads, which go on
  // after Stop to deliver what their runs return, come to their end.
  if (d) d->Close();
  std::vector<std::shared_ptr<messaging::Platform>> started;
  {
    std::lock_guard lock(threadsMu_);
    started.swap(started_);
  }
  // One deadline for all the platforms together, so a slow one uses up the time of those after it.
  auto deadline = std::chrono::steady_clock::now() + handlerJoinLimit;
  for (const auto& p : started) {
    auto* handlers = messaging::AsHandlerThreads(p.get());
    if (handlers && !handlers->WaitHandlers(deadline)) {
      log::Warn("serve", Sprintf("%s handler threads still running at shutdown", p->Name()));
    }
  }
  started.clear();  // the last references: a platform's destructor joins what is left
  d.reset();
  publishManagementEvent("channel_status_changed", {{"state", "stopped"}});
}

}  // namespace quarn::serve::runtime
