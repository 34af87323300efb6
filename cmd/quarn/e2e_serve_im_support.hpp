// What the end-to-end tests of `quarn serve` with IM platforms share: waiting on a condition,
// WeChat updates and what the bot sent back, and a reader of the "/ws/logs" stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "internal/util/json.hpp"
#include "internal/util/websocket/websocket.hpp"
#include "testsupport/wechat/fake_ilink.hpp"

namespace quarn::cli::e2e_serve {

inline bool imEventually(const std::function<bool()>& f,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    if (f()) return true;
  }
  return f();
}

// One text message of `from` as the iLink service delivers it.
inline nlohmann::ordered_json imWechatText(int64_t id, const std::string& from,
                                           const std::string& text) {
  return {{"message_id", id},
          {"from_user_id", from},
          {"to_user_id", "owner@im"},
          {"message_type", 1},
          {"context_token", "ctx-" + from},
          {"create_time_ms", 1700000000000 + id},
          {"item_list", {{{"type", 1}, {"text_item", {{"text", text}}}}}}};
}

// Everything the bot sent to `user`, its text items joined (long replies come in pieces).
inline std::string imWechatSentTo(const testsupport::FakeILink& fake, const std::string& user) {
  std::string out;
  for (const auto& msg : fake.SentMessages()) {
    if (msg.value("to_user_id", "") != user) continue;
    for (const auto& item : msg.value("item_list", nlohmann::ordered_json::array())) {
      if (item.contains("text_item")) out += item["text_item"].value("text", "") + "\n";
    }
  }
  return out;
}

// "/ws/logs" of the serve on `port` with the test token, from `origin` (none: no header).
inline Result<std::unique_ptr<websocket::Conn>> DialServeLogs(int port, const std::string& origin,
                                                              std::string_view token = kToken) {
  websocket::DialOptions o;
  if (!origin.empty()) o.headers.push_back({"Origin", origin});
  o.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  return websocket::Conn::Dial(Context::Background(),
                               "ws://127.0.0.1:" + std::to_string(port) + "/ws/logs", o);
}

// Every message of one "/ws/logs" stream, read on a thread of its own until the stream ends.
class serveLogFollower {
 public:
  explicit serveLogFollower(std::unique_ptr<websocket::Conn> conn) : conn_(std::move(conn)) {
    reader_ = std::thread([this] {
      while (true) {
        auto msg = conn_->Read();
        std::lock_guard lock(mu_);
        if (!msg) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        auto doc = ParseJSON(*msg);
        messages_.push_back(doc ? *doc : ordered_json(nullptr));
        cv_.notify_all();
      }
    });
  }
  ~serveLogFollower() {
    conn_->CloseTransport();
    reader_.join();
  }
  // Waits until some message satisfies `pred`; its index, or -1 after `timeout`.
  template <class P>
  int WaitFor(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    int found = -1;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = 0; i < messages_.size(); ++i) {
        if (pred(messages_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool WaitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  std::vector<ordered_json> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::unique_ptr<websocket::Conn> conn_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ordered_json> messages_;
  bool ended_ = false;
};

}  // namespace quarn::cli::e2e_serve
