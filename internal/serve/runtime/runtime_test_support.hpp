// Stand-ins for the serve runtime's tests: an IM platform that cannot run here, and a wait
// for a condition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/messaging/messaging.hpp"

namespace quarn::serve::runtime {

// An IM platform that cannot run here: it reports ready, fails, or stays silent as told, and
// serves until stopped (or ends with `endError` once `endNow` is called).
class fakeChatPlatform : public messaging::Platform, public messaging::Readiness {
 public:
  enum class Mode { ready, failConnect, failStart, silent, quietEnd };
  fakeChatPlatform(std::string name, Mode mode) : name_(std::move(name)), mode_(mode) {}

  bool IsConnected() override {
    std::lock_guard l(mu_);
    return running_;
  }
  std::string Name() override { return name_; }
  Status SendMessage(const Context&, const std::string& target, const std::string& text) override {
    std::lock_guard l(mu_);
    if (failSend) return Fail("send refused");
    sent.push_back(target + "|" + text);
    return Ok();
  }
  std::shared_ptr<Channel<std::optional<Error>>> Ready() override {
    std::lock_guard l(mu_);
    ready_ = std::make_shared<Channel<std::optional<Error>>>(1);
    return ready_;
  }
  Status Start(const Context&, messaging::MessageHandler) override {
    std::unique_lock l(mu_);
    ++starts;
    stopped_ = false;
    ended_ = false;
    auto ready = ready_;
    if (mode_ == Mode::failStart) return Fail("start refused");
    if (mode_ == Mode::quietEnd) return Ok();
    if (mode_ == Mode::failConnect) {
      if (ready) ready->Send(Error("handshake refused"));
      return Fail("handshake refused");
    }
    if (mode_ == Mode::ready && ready) ready->Send(std::nullopt);
    running_ = true;
    cv_.wait(l, [&] { return stopped_ || ended_; });
    running_ = false;
    if (ended_ && !stopped_) return endError ? Fail(*endError) : Ok();
    return Ok();
  }
  Status Stop() override {
    std::lock_guard l(mu_);
    stopped_ = true;
    ++stops;
    cv_.notify_all();
    return Ok();
  }
  // Ends the current run as if the connection was lost for good.
  void endNow(std::optional<Error> err) {
    std::lock_guard l(mu_);
    endError = std::move(err);
    ended_ = true;
    cv_.notify_all();
  }
  int startCount() {
    std::lock_guard l(mu_);
    return starts;
  }
  int stopCount() {
    std::lock_guard l(mu_);
    return stops;
  }
  bool running() { return IsConnected(); }

  std::vector<std::string> sent;
  bool failSend = false;

 private:
  std::string name_;
  Mode mode_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Channel<std::optional<Error>>> ready_;
  bool running_ = false, stopped_ = false, ended_ = false;
  int starts = 0, stops = 0;
  std::optional<Error> endError;
};

template <class F>
inline bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

}  // namespace quarn::serve::runtime
